/* SPDX-License-Identifier: Apache-2.0 */
// ec_check.h: the ECDSA checks the prepared entry points share: reading an
// EC SubjectPublicKeyInfo (named curves P-256, P-384 and P-521 only), the
// strict DER form of an Ecdsa-Sig-Value, the ECDSA signature identifiers and
// the verification of a signature over a digest. Silent: callers log and
// refuse in their own words. The seed's entry points never call it.
#pragma once

#include "quarnel.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "ossl.h"

namespace quarnel {

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// What reading a certificate's EC key found.
enum class EcKeyRead {
    kOk,
    kNotEc,          // the key is not id-ecPublicKey
    kUnreadable,     // the SubjectPublicKeyInfo or its BIT STRING cannot be read
    kNoCurve,        // parameters absent or implicitCurve (NULL)
    kExplicitCurve,  // specifiedCurve: the curve's parameters spelled out
    kOtherCurve,     // a named curve other than P-256, P-384 and P-521
    kPointSize,      // the point does not have the size of a point of its curve
    kOffCurve,       // the point is not on its curve
    kNoMemory,
};

// A certificate's EC key, read and checked.
struct EcKey {
    EvpPkeyPtr pkey;              // set by ReadEcKey with |bBuild|
    const char *curve = nullptr;  // "P-256", "P-384", "P-521"
    uint32_t bits = 0;            // 256, 384, 521
    char curveOid[128] = {};      // the namedCurve's dotted text, when one was read
};

// HasEcKey: |pCert|'s key algorithm is id-ecPublicKey (1.2.840.10045.2.1).
bool HasEcKey(const X509Certificate *pCert);

// ReadEcKey reads |pCert|'s SubjectPublicKeyInfo as an EC key into *pKey:
// id-ecPublicKey with a namedCurve of P-256, P-384 or P-521 and a point of
// that curve. With |bBuild| the OpenSSL key is made as well, which is what
// proves the point on its curve; without it only the curve and the point's
// size are checked (for the report).
EcKeyRead ReadEcKey(const X509Certificate *pCert, EcKey *pKey, bool bBuild = true);

// CheckEcKey: ReadEcKey's answer without the OpenSSL key: the point is
// decoded on its curve, whose description is made once per process and
// kept. For a policy's anchors, whose keys are only kept if usable.
EcKeyRead CheckEcKey(const X509Certificate *pCert);

// What the strict reading of an Ecdsa-Sig-Value found.
enum class EcSignatureForm {
    kOk,
    kNotSequence,  // not a DER SEQUENCE of two INTEGERs
    kNotMinimal,   // a length or an INTEGER not in its shortest form
    kNotPositive,  // an INTEGER zero or negative
    kTrailing,     // bytes after the SEQUENCE
};

// Ecdsa-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }
// CheckEcdsaSignatureForm reads the signature value |pSig|[0, nSig) strictly.
EcSignatureForm CheckEcdsaSignatureForm(const uint8_t *pSig, size_t nSig);

// What a signature AlgorithmIdentifier says about ECDSA.
enum class EcAlgorithm {
    kNotEc,     // some other algorithm
    kEcdsa,     // ECDSA; *pNamed the digest its identifier names, HASH_NONE for id-ecPublicKey
    kBadParameters,  // an ECDSA identifier with parameters other than absent or NULL
};

// EcdsaAlgorithm: whether the AlgorithmIdentifier |pAlgorithm| is
// id-ecPublicKey or ecdsa-with-SHA1/256/384/512, and the digest it names.
EcAlgorithm EcdsaAlgorithm(const ASN *pAlgorithm, HashType *pNamed);

// EcdsaSignatureDigest: the digest of the dotted certificate signature
// algorithm |oid| when it is ecdsa-with-SHA1/256/384/512, else HASH_NONE.
HashType EcdsaSignatureDigest(const char *oid);

// VerifyEcdsa: 1 when |pSig| (an Ecdsa-Sig-Value) is |key|'s signature of
// the digest |pDigest|[0, nDigest), else 0.
int VerifyEcdsa(const EcKey &key, const uint8_t *pDigest, size_t nDigest, const uint8_t *pSig, size_t nSig);

}  // namespace quarnel
