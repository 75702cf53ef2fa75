/* SPDX-License-Identifier: Apache-2.0 */
// rsa_check.h: what the RSA checks share: the RSA key owner, the one reader
// of a certificate's RSA public key (every RSA check and the key's size read
// it), the digest number RSA_verify takes for each HashType, and the
// thumbprint lookup against a policy's list.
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

// subjectPublicKey BIT STRING: one unused-bits byte (not examined), then
// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
// A certificate's RSA key as every RSA check reads it: the bytes after the
// unused-bits byte decoded as FillASN1 decodes them (its return in nFill),
// the modulus and the exponent the first two children of what it made,
// whatever their tags (each check says which it requires), or null. The key
// algorithm's identifier is not read: a key is RSA when it reads as one.
struct RsaKeyRead {
    ScopedAsn key;
    int32_t nFill = -1;
    const ASN *pModulus = nullptr;
    const ASN *pExponent = nullptr;
    // The decoder made an element (its head is set).
    [[nodiscard]] bool Decoded() const { return key.asn.m_pHead != nullptr; }
};

// Reads |pCert|'s key into *pOut. Without an unused-bits byte nothing is
// decoded, unless |bDecodeEmpty|: the signer check has always handed the
// decoder the empty rest, and traced what it answered.
void ReadRsaKey(const X509Certificate *pCert, RsaKeyRead *pOut, bool bDecodeEmpty = false);

// The bits of an INTEGER modulus (leading zero bytes not counted), or 0 when
// it is no INTEGER or not positive.
uint32_t ModulusBits(const ASN *pModulus);

// The key object of a modulus and an exponent (each an INTEGER's content
// bytes), or null when either cannot be made.
RsaPtr RsaKeyOf(const ASN *pModulus, const ASN *pExponent);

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
