/* SPDX-License-Identifier: Apache-2.0 */
// pkcs7_rules.h: the SignedData walk's rules beyond the elements it has
// always read: the shape of each certificate and of the signer, the issuer's
// encoding, and the agreement of the algorithm identifiers with what they
// label. Each refuses under the walk's name.
#pragma once

#include "quarnel.h"

#include <cstdint>

#include "trust.h"

namespace quarnel {

// The walk and its rules log under this name.
inline constexpr char kWalk[] = "GetPKCS7ContentInfo";

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm AlgorithmIdentifier,
//                            signatureValue BIT STRING }
// What the certificate records leave unread: exactly three elements, a
// signature BIT STRING without unused bits, and the same algorithm outside
// as inside the signed part (TBSCertificate's signature field).
int32_t CheckCertificateShape(const X509Certificate *pCert, uint32_t i);

// CertificateChoices ::= CHOICE { certificate Certificate,
//     extendedCertificate [0] IMPLICIT, v1AttrCert [1] IMPLICIT,
//     v2AttrCert [2] IMPLICIT, other [3] IMPLICIT OtherCertificateFormat }
// A choice other than a certificate (Microsoft's timestamp tokens carry an
// attribute certificate) is passed over: no chain is built from it. Any
// other element claims to be a certificate and must read as one.
bool OtherCertificateChoice(const ASN *pElement, uint32_t i, const char *what, const char *op);

// The shape of the first signer of |pSignerInfos|, whose fields the signer
// record reads.
int32_t CheckSignerShape(const ASN *pSignerInfos);

// The certificates the signer check would take for the signer's (same
// issuer text, same serial number) must carry the very issuer Name the
// signer names: text that reads the same from another encoding (another
// string type, say) names no certificate.
int32_t CheckSignerIssuerEncoding(const ASN *pSignerInfos, const SignerInfo *pSignerInfo,
                                  const X509Collection *pCollection);

// An RSA AlgorithmIdentifier: rsaEncryption or sha*WithRSAEncryption, with
// parameters absent or NULL.
bool IsRsaAlgorithm(const ASN *pAlgorithm);

// DigestAlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER,
//     parameters NULL OPTIONAL }
bool IsDigestAlgorithm(const ASN *pAlgorithm);

// The digest algorithm named for the signer is the one of the signed image
// digest and is listed by SignedData, and it names a digest of the signed
// digest's length (the length alone picks the hash later); the signature is
// RSA (or ECDSA under a prepared policy); the digest is not below the
// policy's floor. Identifiers are compared, parameters are not (NULL or
// absent alike). The digest named goes to *pNamed (HASH_NONE when none).
int32_t CheckSignerAlgorithms(const ASN *pSignedData, const ASN *pSignerInfos, const ASN *pIndirectData,
                              const Trust &trust, HashType *pNamed);

}  // namespace quarnel
