/* SPDX-License-Identifier: Apache-2.0 */
// policy.h: the one TrustPolicy of a run, built from --publisher, --trust,
// --trust-pem, --builtin-roots, --min-digest, --min-rsa-bits, --min-ec-bits, --signatures,
// --deny and --strict (or the built-in policy when no trust option is given),
// owned by the tool for the whole run and only read by the verifications, on
// any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.h"
#include "quarnel.h"

namespace qv {

// A SHA-1 (40 hex digits) or SHA-256 (64) thumbprint; colons and spaces
// between the digits are allowed, and so is the "SHA1 Fingerprint=" or
// "sha256 Fingerprint=" that openssl x509 puts first (its length must then
// agree). False for anything else.
bool ParseThumbprint(std::string_view text, std::vector<uint8_t> *out);

// A --deny digest: 40, 64, 96 or 128 hex digits, written as ParseThumbprint
// takes them. False for anything else.
bool ParseDenyDigest(std::string_view text, std::vector<uint8_t> *out);

// The HashType of a --min-digest name (md5, sha1, sha256, sha384, sha512, any
// case); false for another name.
bool ParseDigestName(std::string_view text, HashType *out);

// A --time value: auto, none, now or signing (*pValueSet false), or a time given
// as Unix seconds or YYYY-MM-DDTHH:MM:SSZ (TIME_AT, *pValue set). False for
// anything else.
bool ParseTimeOption(std::string_view text, int32_t *pPolicy, int64_t *pValue, bool *pValueSet);

class Policy {
public:
    // Builds the policy of |options|; false with |error| set for a bad
    // thumbprint, floor, or a PEM file that cannot be read or holds no
    // certificate the library can use.
    bool Load(const Options &options, std::string *error);

    const TrustPolicy *Get() const { return m_policy.get(); }

    // The --trust-pem file that the policy's anchor |index| came from; empty
    // for an index the policy does not have.
    std::string AnchorSource(int32_t index) const;

private:
    struct Free {
        void operator()(TrustPolicy *p) const { TrustPolicyFree(p); }
    };
    std::unique_ptr<TrustPolicy, Free> m_policy;
    std::vector<std::pair<uint32_t, std::string>> m_anchorFiles;  // anchors added so far, and the file added then
};

}  // namespace qv
