/* SPDX-License-Identifier: Apache-2.0 */
// ec_check.cpp: EC keys, Ecdsa-Sig-Values and ECDSA verification (see
// ec_check.h). Only named curves are taken: explicit parameters are how a
// forged key can claim a trusted key's point on a curve of its own making.
#include "ec_check.h"

#include <cstring>
#include <span>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <atomic>
#include <iterator>

#include "bytes.h"
#include "certificate.h"
#include "tags.h"

namespace {
namespace ec_check {

using quarnel::ByteReader;
using quarnel::EcAlgorithm;
using quarnel::EcKeyRead;
using quarnel::EcSignatureForm;

using quarnel::Child;
using quarnel::IsTag;
using quarnel::kTagBitString;
using quarnel::kTagInteger;
using quarnel::kTagNull;
using quarnel::kTagOid;
using quarnel::kTagSequence;
using quarnel::ValueIs;

constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};  // 1.2.840.10045.2.1

// The curves taken, by namedCurve identifier (bodies).
struct Curve {
    std::span<const uint8_t> oid;
    const char *name;      // OpenSSL's group name and the report's
    uint32_t bits;
    uint32_t fieldBytes;   // size of one coordinate
    int nid;               // OpenSSL's number of the curve
};
constexpr uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};  // 1.2.840.10045.3.1.7
constexpr uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};                    // 1.3.132.0.34
constexpr uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};                    // 1.3.132.0.35
constexpr Curve kCurves[] = {
    {kOidP256, "P-256", 256, 32, NID_X9_62_prime256v1},
    {kOidP384, "P-384", 384, 48, NID_secp384r1},
    {kOidP521, "P-521", 521, 66, NID_secp521r1},
};

// ecdsa-with-SHA1 (1.2.840.10045.4.1) and ecdsa-with-SHA256/384/512
// (1.2.840.10045.4.3.2-4), bodies and dotted texts.
struct EcdsaOid {
    std::span<const uint8_t> oid;
    const char *text;
    HashType type;
};
constexpr uint8_t kOidEcdsaSha1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x01};
constexpr uint8_t kOidEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidEcdsaSha384[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
constexpr uint8_t kOidEcdsaSha512[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};
constexpr EcdsaOid kEcdsaOids[] = {
    {kOidEcdsaSha1, "1.2.840.10045.4.1", HASH_SHA1},
    {kOidEcdsaSha256, "1.2.840.10045.4.3.2", HASH_SHA256},
    {kOidEcdsaSha384, "1.2.840.10045.4.3.3", HASH_SHA384},
    {kOidEcdsaSha512, "1.2.840.10045.4.3.4", HASH_SHA512},
};

// Parameters absent or NULL, and nothing after them.
bool NoParameters(const ASN *pAlgorithm)
{
    const ASN *pParameters = Child(pAlgorithm, 1);
    return (pParameters == nullptr || (pParameters->m_nTag == kTagNull && pParameters->m_aValueSize == 0)) &&
           Child(pAlgorithm, 2) == nullptr;
}

// One DER header: the tag and a definite length in its shortest form; the
// contents go to |pContents|. kNotMinimal for a long form that a shorter
// one could say, kNotSequence for anything unreadable.
EcSignatureForm ReadHeader(ByteReader *pIn, uint8_t tag, ByteReader *pContents)
{
    uint8_t got = 0;
    uint8_t first = 0;
    if (!pIn->ReadU8(&got) || got != tag || !pIn->ReadU8(&first))
        return EcSignatureForm::kNotSequence;
    uint32_t length = first;
    if (first & 0x80) {
        const size_t nBytes = first & 0x7F;
        if (nBytes == 0 || nBytes > 2 || !pIn->ReadBE(nBytes, &length))
            return EcSignatureForm::kNotSequence;
        if (length < 0x80 || (nBytes == 2 && length < 0x100))
            return EcSignatureForm::kNotMinimal;
    }
    return pIn->Take(length, pContents) ? EcSignatureForm::kOk : EcSignatureForm::kNotSequence;
}

// INTEGER, minimal and positive.
EcSignatureForm ReadPositiveInteger(ByteReader *pIn)
{
    ByteReader value;
    if (const EcSignatureForm form = ReadHeader(pIn, kTagInteger, &value); form != EcSignatureForm::kOk)
        return form;
    uint8_t b0 = 0;
    uint8_t b1 = 0;
    if (!value.At(0, &b0))
        return EcSignatureForm::kNotSequence;  // an INTEGER has at least one byte
    if ((b0 & 0x80) != 0)
        return EcSignatureForm::kNotPositive;
    if (b0 == 0 && value.Remaining() == 1)
        return EcSignatureForm::kNotPositive;
    if (b0 == 0 && value.At(1, &b1) && (b1 & 0x80) == 0)
        return EcSignatureForm::kNotMinimal;
    return EcSignatureForm::kOk;
}

const Curve *CurveNamed(const ASN *pOid)
{
    for (const Curve &c : kCurves)
        if (ValueIs(pOid, c.oid))
            return &c;
    return nullptr;
}

// The description of |curve|, made once per process and kept (only read
// afterwards, by any number of threads), or null when it cannot be made.
const EC_GROUP *GroupOf(const Curve &curve)
{
    static std::atomic<EC_GROUP *> s_groups[std::size(kCurves)];
    std::atomic<EC_GROUP *> &slot = s_groups[static_cast<size_t>(&curve - kCurves)];
    EC_GROUP *group = slot.load(std::memory_order_acquire);
    if (group != nullptr)
        return group;
    EC_GROUP *made = EC_GROUP_new_by_curve_name(curve.nid);
    if (made == nullptr)
        return nullptr;
    // Another thread may have made it meanwhile: keep the first, free ours.
    if (!slot.compare_exchange_strong(group, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        EC_GROUP_free(made);
        return group;
    }
    return made;
}

}  // namespace ec_check
}  // namespace

namespace quarnel {

bool HasEcKey(const X509Certificate *pCert)
{
    return pCert != nullptr && pCert->publicKeyAlgorithm != nullptr &&
           std::strcmp(pCert->publicKeyAlgorithm, ec_check::kEcPublicKeyOid) == 0;
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//     subjectPublicKey BIT STRING }
// AlgorithmIdentifier ::= SEQUENCE { id-ecPublicKey, ECParameters }
// ECParameters ::= CHOICE { namedCurve OBJECT IDENTIFIER, implicitCurve NULL,
//     specifiedCurve SpecifiedECDomain }
// ECPoint: 04 || X || Y, or 02/03 || X (compressed).
EcKeyRead ReadEcKey(const X509Certificate *pCert, EcKey *pKey, bool bBuild)
{
    if (!HasEcKey(pCert))
        return EcKeyRead::kNotEc;
    const ASN *pSpki = TbsSequence(pCert, 5);
    const ASN *pAlgorithm = Child(pSpki, 0);
    const ASN *pBits = Child(pSpki, 1);
    const ASN *pOid = Child(pAlgorithm, 0);
    if (!IsTag(pAlgorithm, kTagSequence) || !IsTag(pOid, kTagOid) ||
        !ValueIs(pOid, ec_check::kOidEcPublicKey) || !IsTag(pBits, kTagBitString) ||
        Child(pSpki, 2) != nullptr || Child(pAlgorithm, 2) != nullptr)
        return EcKeyRead::kUnreadable;
    const ASN *pParameters = Child(pAlgorithm, 1);
    if (pParameters == nullptr || pParameters->m_nTag == kTagNull)
        return EcKeyRead::kNoCurve;
    if (pParameters->m_nTag == kTagSequence)
        return EcKeyRead::kExplicitCurve;
    if (pParameters->m_nTag != kTagOid)
        return EcKeyRead::kUnreadable;
    ConvertToOid(pParameters->m_aValue, pParameters->m_aValueSize, pKey->curveOid);
    const ec_check::Curve *pCurve = ec_check::CurveNamed(pParameters);
    if (pCurve == nullptr)
        return EcKeyRead::kOtherCurve;
    pKey->curve = pCurve->name;
    pKey->bits = pCurve->bits;

    ec_check::ByteReader bits(pBits->m_aValue, pBits->m_aValueSize);
    uint8_t unused = 0xFF;
    uint8_t form = 0;
    if (!bits.ReadU8(&unused) || unused != 0)
        return EcKeyRead::kUnreadable;
    const size_t n = bits.Remaining();
    if (!bits.At(0, &form) || !((form == 0x04 && n == 1 + 2 * size_t{pCurve->fieldBytes}) ||
                                ((form == 0x02 || form == 0x03) && n == 1 + size_t{pCurve->fieldBytes})))
        return EcKeyRead::kPointSize;
    if (!bBuild)
        return EcKeyRead::kOk;

    struct CtxFree {
        void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
    };
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return EcKeyRead::kNoMemory;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(pCurve->name), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(bits.Data()), n),
        OSSL_PARAM_construct_end(),
    };
    // The import decodes the point, which fails for one off its curve.
    EVP_PKEY *pPkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pPkey, EVP_PKEY_PUBLIC_KEY, params) != 1 || pPkey == nullptr) {
        ERR_clear_error();
        return EcKeyRead::kOffCurve;
    }
    pKey->pkey.reset(pPkey);
    return EcKeyRead::kOk;
}

EcKeyRead CheckEcKey(const X509Certificate *pCert)
{
    EcKey key;
    const EcKeyRead read = ReadEcKey(pCert, &key, false);
    if (read != EcKeyRead::kOk)
        return read;
    const ASN *pBits = Child(TbsSequence(pCert, 5), 1);
    const ec_check::Curve *pCurve = nullptr;
    for (const ec_check::Curve &c : ec_check::kCurves)
        if (c.name == key.curve)
            pCurve = &c;
    ec_check::ByteReader bits(pBits != nullptr ? pBits->m_aValue : nullptr, pBits != nullptr ? pBits->m_aValueSize : 0);
    if (pCurve == nullptr || !bits.Skip(1))
        return EcKeyRead::kUnreadable;
    const EC_GROUP *group = ec_check::GroupOf(*pCurve);
    if (group == nullptr)
        return EcKeyRead::kNoMemory;
    struct PointFree {
        void operator()(EC_POINT *p) const { EC_POINT_free(p); }
    };
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group));
    if (!point)
        return EcKeyRead::kNoMemory;
    // The point after the BIT STRING's unused-bits byte, which ReadEcKey
    // found to be 0; decoding it fails for one off its curve, as the key's
    // import does.
    if (EC_POINT_oct2point(group, point.get(), bits.Data(), bits.Remaining(), nullptr) != 1) {
        ERR_clear_error();
        return EcKeyRead::kOffCurve;
    }
    return EcKeyRead::kOk;
}

EcSignatureForm CheckEcdsaSignatureForm(const uint8_t *pSig, size_t nSig)
{
    ec_check::ByteReader in(pSig, nSig);
    ec_check::ByteReader body;
    const EcSignatureForm outer = ec_check::ReadHeader(&in, kTagSequence, &body);
    if (outer != EcSignatureForm::kOk)
        return outer;
    for (int i = 0; i < 2; ++i)
        if (const EcSignatureForm form = ec_check::ReadPositiveInteger(&body); form != EcSignatureForm::kOk)
            return form;
    if (!body.Empty())
        return EcSignatureForm::kNotSequence;
    return in.Empty() ? EcSignatureForm::kOk : EcSignatureForm::kTrailing;
}

EcAlgorithm EcdsaAlgorithm(const ASN *pAlgorithm, HashType *pNamed)
{
    *pNamed = HASH_NONE;
    const ASN *pOid = Child(pAlgorithm, 0);
    if (!IsTag(pAlgorithm, kTagSequence) || !IsTag(pOid, kTagOid))
        return EcAlgorithm::kNotEc;
    bool bEcdsa = ValueIs(pOid, ec_check::kOidEcPublicKey);
    for (const ec_check::EcdsaOid &row : ec_check::kEcdsaOids)
        if (ValueIs(pOid, row.oid)) {
            bEcdsa = true;
            *pNamed = row.type;
        }
    if (!bEcdsa)
        return EcAlgorithm::kNotEc;
    return ec_check::NoParameters(pAlgorithm) ? EcAlgorithm::kEcdsa : EcAlgorithm::kBadParameters;
}

HashType EcdsaSignatureDigest(const char *oid)
{
    if (oid == nullptr)
        return HASH_NONE;
    for (const ec_check::EcdsaOid &row : ec_check::kEcdsaOids)
        if (std::strcmp(oid, row.text) == 0)
            return row.type;
    return HASH_NONE;
}

int VerifyEcdsa(const EcKey &key, const uint8_t *pDigest, size_t nDigest, const uint8_t *pSig, size_t nSig)
{
    if (!key.pkey || pDigest == nullptr || nDigest == 0 || pSig == nullptr || nSig == 0)
        return 0;
    struct CtxFree {
        void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
    };
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return 0;
    if (EVP_PKEY_verify(ctx.get(), pSig, nSig, pDigest, nDigest) == 1)
        return 1;
    ERR_clear_error();
    return 0;
}

}  // namespace quarnel
