/* SPDX-License-Identifier: Apache-2.0 */
// rsa_check.h: what the certificate-link check and the signer check share:
// the RSA key owner, the digest number RSA_verify takes for each HashType, a
// temporary decoded element (the RSAPublicKey) released however a check
// ends, and the thumbprint lookup against a policy's list. Included only by the two files that make those checks.
#pragma once

#include "quarnel.h"

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "ossl.h"
#include "digests.h"
#include "tags.h"

namespace quarnel {

using RsaPtr = std::unique_ptr<RSA, Deleter<RSA_free>>;


// A BIGNUM from an INTEGER's content bytes (big-endian, unsigned), or null.
inline BignumPtr BignumOf(const ASN *pInteger)
{
    if (pInteger->m_aValueSize > static_cast<uint32_t>(INT32_MAX))
        return nullptr;
    return BignumPtr(BN_bin2bn(pInteger->m_aValue, static_cast<int>(pInteger->m_aValueSize), nullptr));
}

// OpenSSL's digest number for RSA_verify, or 0 for an unsupported type.
inline int RsaDigestNid(HashType iHashType)
{
    const DigestFacts *pDigest = DigestOf(iHashType);
    return pDigest != nullptr ? pDigest->nid : 0;
}

// A PKCS #1 v1.5 signature block that holds a bare digest, without the
// DigestInfo around it, as some timestamp authorities' countersignatures
// do: |nSignature| bytes, the length of |pSigner|'s RSA modulus, that
// decrypt to exactly 00 01, at least 8 bytes FF, 00 and the |nDigest| bytes
// of |pDigest|. 0 when they do; -1 (traced) otherwise.
int32_t VerifyBareDigestSignature(const X509Certificate *pSigner, const uint8_t *pSignature, uint32_t nSignature,
                                  const uint8_t *pDigest, uint32_t nDigest);

// IsValidRoot as exported, against |keys| instead of TRUSTED_KEYS: 0 when
// the 20-byte |pThumbprint| is one of them, else -1 and "Root is not trusted".
int32_t IsValidRoot(const uint8_t *pThumbprint, std::span<const uint8_t[20]> keys);

}  // namespace quarnel
