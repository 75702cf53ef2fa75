/* SPDX-License-Identifier: Apache-2.0 */
// certificate.h: what the driver adds to the certificate records: a policy's
// anchor is parsed like an embedded certificate, but its own signature is
// never checked, so a signature algorithm the library does not verify is
// only traced for it, not reported as an error.
#pragma once

#include "quarnel.h"

#include <cstdint>
#include <span>

namespace quarnel {

// AddCertificate as exported; |nUnknownAlgorithmPriority| is the priority of
// the record for a signature algorithm without a digest (2 for embedded
// certificates, 9 for anchors). |bEcdsa| also takes ecdsa-with-SHA1/256/384/512
// as signature algorithms with a digest (prepared policies only).
// |bExactTree| says the tree re-encodes to exactly the bytes it was decoded
// from (ElementEncoding): the TBSCertificate's digest is then taken over its
// header and contents as decoded instead of a re-encoding.
int32_t AddCertificate(X509Collection *pCollection, ASN *pCertASN, uint32_t index, int nUnknownAlgorithmPriority,
                       bool bEcdsa = false, bool bExactTree = false);

// ---- Fields of a certificate's decoded tree ----
//
// The one reading of the TBSCertificate's positions that the chain checks,
// the policy's anchors and the report share.

// TBSCertificate ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//     serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo,
//     issuerUniqueID [1] IMPLICIT OPTIONAL, subjectUniqueID [2] IMPLICIT OPTIONAL,
//     extensions [3] EXPLICIT Extensions OPTIONAL }
// The TBSCertificate, or null; *pBase is the position of serialNumber: 1
// after a [0] version that holds an element, else 0, as the certificate
// records count it.
const ASN *TbsOf(const X509Certificate *pCert, int32_t *pBase);

// The TBSCertificate's field |offset| places after serialNumber when it is
// a SEQUENCE, else null: the issuer (2), validity (3) and subject (4).
const ASN *TbsSequence(const X509Certificate *pCert, int32_t offset);
inline const ASN *IssuerName(const X509Certificate *pCert) { return TbsSequence(pCert, 2); }
inline const ASN *SubjectName(const X509Certificate *pCert) { return TbsSequence(pCert, 4); }

enum class Extension { kAbsent, kFound, kUnreadable };

// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
// The list in *ppList: kAbsent without an extensions field, kUnreadable when
// the field holds no SEQUENCE.
Extension ExtensionsOf(const X509Certificate *pCert, const ASN **ppList);

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER,
//     critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
// The extnValue OCTET STRING (with its bytes) of the extension |oid| in
// *ppValue. A list that cannot be walked, one with a cell of another shape
// (a criticality of other than one octet, no value, anything after it), one
// that names |oid| twice, or an extension without its value is unreadable.
Extension FindExtensionValue(const X509Certificate *pCert, std::span<const uint8_t> oid, const ASN **ppValue);

}  // namespace quarnel
