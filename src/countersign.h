/* SPDX-License-Identifier: Apache-2.0 */
// countersign.h: the countersignatures of one signature (RFC 3161 tokens
// and PKCS #9 countersignatures), each judged whole in an outcome of its
// own, and the time policy that dates the signature's accepted chain.
// Built on the chain's silent primitives: nothing here logs the records
// the signer check logs for the file's own signature.
#pragma once

#include "quarnel.h"

#include <cstdint>

#include "chain.h"
#include "trust.h"

namespace quarnel {

// Countersignatures and the time policy log under this name.
inline constexpr char kVerifyTimestamp[] = "VerifyTimestamp";

enum { kCountersignatureRfc3161 = TIMESTAMP_RFC3161, kCountersignaturePkcs9 = TIMESTAMP_PKCS9 };

// One countersignature of a signature, as read and judged.
struct Countersignature {
    int32_t kind;        // kCountersignature...
    int64_t time;        // genTime or signingTime; 0 when unread
    bool bVerified;      // verified and trusted
    int32_t status;      // VERIFY_OK, or why it does not verify
    char reason[512];
    char tsa[512];       // the subject of its signing certificate, "" when none was found
    ReportTimestampChain chain;  // its chain as records, made only when a report is being built
};

struct Countersignatures {
    Countersignature items[kMaxCountersignatures];
    uint32_t n = 0;
    Countersignatures() = default;
    Countersignatures(const Countersignatures &) = delete;
    Countersignatures &operator=(const Countersignatures &) = delete;
    ~Countersignatures();
    // The first verified, trusted one, or null.
    const Countersignature *Verified() const;
};

// Every countersignature in the unsigned attributes of |pSigner| (a
// SignerInfo element) over its signature value, judged under |trust|, into
// |pOut|. |pCollection| is the signature's bag. Refuses nothing: each one's
// verdict stays in its record.
void JudgeCountersignatures(Verification &v, const ASN *pSigner, const ASN *pEncryptedDigest,
                            const X509Collection *pCollection, const Trust &trust, Countersignatures *pOut);

// When a signature's chain was judged, and why no timestamp served.
struct ChainTime {
    int64_t checkedAt = 0;   // 0: no date checked
    int32_t timeSource = 0;  // TIME_SOURCE_ value of checkedAt
    char timeNote[256] = {};
};

// Under a time policy, every certificate of the accepted chain valid at its
// time: the current or given time, or the time of the signature's verified
// timestamp. A lifetime-signing signer is checked at the current or given
// time whatever the timestamp says. Under TIME_AUTO an EFI image
// (|bEfiImage|) is judged without dates, as firmware judges it, and any
// other image at its signing time, as Windows judges it. What was checked
// goes to |pTime|.
int32_t CheckTimePolicy(Verification &v, const X509Certificate *pSigner, const ClimbPath &path, const ChainEnd &end,
                        const Countersignatures &counters, const Trust &trust, bool bEfiImage, ChainTime *pTime);

}  // namespace quarnel
