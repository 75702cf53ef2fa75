/* SPDX-License-Identifier: Apache-2.0 */
// report.h: the report made while a verification runs. The verification
// calls these at each step it takes (when a report was asked for); the
// records are built in report.cpp from what the step already holds, so that
// nothing is read from the file a second time. A sink that runs out of
// memory stops recording; the verdict never depends on it.
#pragma once

#include "quarnel.h"

#include <cstdint>

namespace quarnel {

struct PeLayout;
struct Outcome;
class ReportSink;
class CertFactsTable;

// A new, empty sink, or null without memory.
ReportSink *NewReportSink();
// Releases a sink and what it has not handed out (null allowed).
void FreeReportSink(ReportSink *pSink);
// Hands out the report built so far (the sink keeps nothing of it), or null
// when the sink ran out of memory.
SignatureReport *TakeReport(ReportSink *pSink);

// The file: its layout and findings, its optional-header magic and Machine.
void ReportLayout(ReportSink *pSink, const PeLayout &layout, uint16_t optionalMagic, uint16_t machine);

// A new signature, numbered as the verification numbers them; the calls
// below describe the latest one begun.
void ReportBeginSignature(ReportSink *pSink, int32_t index, int32_t parent);
// The signature's certificates, in stored order (their records' index
// fields are their positions), each from its facts.
void ReportCertificates(ReportSink *pSink, CertFactsTable &facts, const X509Collection *pCollection);
// The signed image digest, the one computed to compare with it, and
// whether the comparison found them equal.
void ReportDigest(ReportSink *pSink, HashType type, const uint8_t *pSigned, uint32_t nSigned, const uint8_t *pComputed,
                  uint32_t nComputed, bool bBySections, bool bMatches);
// The signing certificate, by its index in the signature's certificates.
void ReportSigner(ReportSink *pSink, uint32_t certificate);
// The chain as climbed, from the signer up (indices into the signature's
// certificates), how it ended (a CHAIN_ value) and the anchor, or -1; and
// whether the certificate it ends at is one of TRUSTED_KEYS.
void ReportChain(ReportSink *pSink, const uint32_t *pChain, uint32_t nChain, int32_t chainEnd, int32_t anchor);
// The chain as the verification climbed it, in plain terms: the
// certificates from the signer up to where the climb stood
// (pClimbed[0, nClimbed)), how it ended (a CHAIN_ value) and the policy's
// anchor that ended it (its index and certificate, or -1 and null).
struct ClimbReport {
    const X509Certificate *const *pClimbed = nullptr;
    uint32_t nClimbed = 0;
    int32_t chainEnd = CHAIN_LINK_FAILED;
    int32_t anchor = -1;
    const X509Certificate *pAnchor = nullptr;
};
// The latest signature's chain (ReportChain) and the anchor that ended it
// (ReportAnchor), from |climb|.
void ReportClimb(ReportSink *pSink, CertFactsTable &facts, const ClimbReport &climb);
// The latest signature's countersignatures (copied).
void ReportTimestamps(ReportSink *pSink, const ReportTimestamp *pRecords, uint32_t nRecords);
// The time of the latest signature's countersignature that serves as its
// signing time (0: none).
void ReportSigningTime(ReportSink *pSink, int64_t signingTime);
// The latest signature's verdict: its status and deciding message ("" when it verifies).
void ReportSignatureVerdict(ReportSink *pSink, int32_t status, const char *reason);
// The latest signature's verdict as its judge returned it (|ret| 0 or -1,
// the refusal in |outcome|) and its findings (ReportSignatureFound).
void ReportVerdict(ReportSink *pSink, int32_t ret, const Outcome &outcome);
// The latest signature's findings kept in its outcome: the signer's
// commonName and the time its chain was checked at.
void ReportSignatureFound(ReportSink *pSink, const Outcome &outcome);
// The anchor that ended the latest signature's chain.
void ReportAnchor(ReportSink *pSink, CertFactsTable &facts, const X509Certificate *pAnchor);
// A countersignature's chain as records, from its signing certificate up,
// into *pOut (empty first), for ReportTsaChain. Without memory the sink
// stops recording and *pOut is left empty.
void MakeChainRecords(ReportSink *pSink, CertFactsTable &facts, const X509Certificate *const *pChain,
                      uint32_t nChain, ReportTimestampChain *pOut);
// Releases what MakeChainRecords made and empties *pChain.
void FreeChainRecords(ReportTimestampChain *pChain);
// Hands the chain records of the latest signature's countersignature
// |timestamp| to the report (after ReportTimestamps); *pChain is left empty.
void ReportTsaChain(ReportSink *pSink, uint32_t timestamp, ReportTimestampChain *pChain);
// The time the file's deciding signature was checked at.
void ReportFileTime(ReportSink *pSink, int64_t checkedAt, int32_t timeSource);
// The file's verdict and the signature that decided (-1: none).
void ReportFileVerdict(ReportSink *pSink, int32_t status, const char *reason, int32_t signature);
// The SIGNATURES_ rule the file is decided by.
void ReportSignatureRule(ReportSink *pSink, int32_t rule);

}  // namespace quarnel
