/* SPDX-License-Identifier: Apache-2.0 */
// statustext.cpp: the short English phrase of each verification status, for
// tools and bindings. The phrases are part of the interface: once given,
// a code's phrase never changes.

#include "quarnel.h"

#include <cstdint>

namespace {

// Indexed by the VERIFY_ code.
constexpr const char *kStatusTexts[] = {
    "verified",                                  // VERIFY_OK
    "cannot be read",                            // VERIFY_ERR_IO
    "not a PE file",                             // VERIFY_ERR_NOT_PE
    "not signed",                                // VERIFY_ERR_NO_SIGNATURE
    "the signature is malformed",                // VERIFY_ERR_MALFORMED
    "over a limit on hostile input",             // VERIFY_ERR_LIMIT
    "the image digest does not match",           // VERIFY_ERR_DIGEST
    "the signer's signature does not verify",    // VERIFY_ERR_SIGNER
    "not from an accepted publisher",            // VERIFY_ERR_PUBLISHER
    "the certificate's usage does not allow code signing",  // VERIFY_ERR_USAGE
    "the certificate chain is invalid",          // VERIFY_ERR_CHAIN
    "untrusted chain",                           // VERIFY_ERR_UNTRUSTED
    "on the deny list",                          // VERIFY_ERR_DENIED
    "below the policy's algorithm floor",        // VERIFY_ERR_WEAK
    "the policy is unusable",                    // VERIFY_ERR_POLICY
    "out of memory",                             // VERIFY_ERR_MEMORY
    "bytes the signature does not cover",        // VERIFY_ERR_UNSIGNED_DATA
    "a certificate is not valid at the time checked",  // VERIFY_ERR_TIME
};
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == VERIFY_ERR_TIME + 1, "one phrase per status");

}  // namespace

extern "C" const char *VerifyStatusText(int32_t status)
{
    if (status < 0 || static_cast<uint32_t>(status) >= sizeof kStatusTexts / sizeof kStatusTexts[0])
        return "unknown status";
    return kStatusTexts[status];
}
