// SPDX-License-Identifier: Apache-2.0
// rsakey.cpp: the one reader of a certificate's RSA public key, which every
// RSA check and the key's size read (rsa_check.h), and the key object made
// from what it read.
// RSA_* are the deprecated calls the key object is made with.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "rsa_check.h"

#include "bytes.h"

void quarnel::ReadRsaKey(const X509Certificate *pCert, RsaKeyRead *pOut, bool bDecodeEmpty)
{
    const ASN *pKeyBits = pCert != nullptr ? pCert->subjectPublicKey : nullptr;
    ByteReader bits(pKeyBits != nullptr ? pKeyBits->m_aValue : nullptr,
                    pKeyBits != nullptr ? pKeyBits->m_aValueSize : 0);
    if (bits.Skip(1))
        pOut->nFill = FillASN1(bits.Data(), static_cast<uint32_t>(bits.Remaining()), &pOut->key.asn);
    else if (bDecodeEmpty)
        pOut->nFill = FillASN1(nullptr, 0, &pOut->key.asn);
    pOut->pModulus = GetPointerForIndex(&pOut->key.asn, 0);
    pOut->pExponent = GetPointerForIndex(&pOut->key.asn, 1);
}

uint32_t quarnel::ModulusBits(const ASN *pModulus)
{
    if (!IsTag(pModulus, kTagInteger))
        return 0;
    ByteReader modulus(pModulus->m_aValue, pModulus->m_aValueSize);
    uint8_t first = 0;
    while (modulus.Remaining() > 1 && modulus.At(0, &first) && first == 0)
        (void)modulus.Skip(1);
    if (!modulus.At(0, &first) || first == 0 || modulus.Remaining() > UINT32_MAX / 8)
        return 0;
    uint32_t nBits = static_cast<uint32_t>(modulus.Remaining()) * 8;
    for (uint8_t mask = 0x80; (first & mask) == 0; mask >>= 1)
        --nBits;
    return nBits;
}

quarnel::RsaPtr quarnel::RsaKeyOf(const ASN *pModulus, const ASN *pExponent)
{
    if (pModulus == nullptr || pExponent == nullptr)
        return nullptr;
    BignumPtr modulus = BignumOf(pModulus);
    BignumPtr exponent = BignumOf(pExponent);
    RsaPtr rsa(RSA_new());
    if (!modulus || !exponent || !rsa || RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr) != 1)
        return nullptr;
    (void)modulus.release();  // the key object owns the numbers now
    (void)exponent.release();
    return rsa;
}
