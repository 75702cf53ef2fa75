/* SPDX-License-Identifier: Apache-2.0 */
// tags.h: the DER tags and object identifiers (content octets) the
// verification reads, and the small helpers every layer walks a decoded
// element with. Holds no check of its own.
#pragma once

#include "quarnel.h"

#include <cstdint>
#include <cstring>
#include <span>

namespace quarnel {

inline constexpr uint8_t kTagBoolean = 0x01;
inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagBitString = 0x03;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagOid = 0x06;
inline constexpr uint8_t kTagUtf8String = 0x0C;
inline constexpr uint8_t kTagPrintableString = 0x13;
inline constexpr uint8_t kTagTeletexString = 0x14;
inline constexpr uint8_t kTagIa5String = 0x16;
inline constexpr uint8_t kTagUtcTime = 0x17;
inline constexpr uint8_t kTagGeneralizedTime = 0x18;
inline constexpr uint8_t kTagUniversalString = 0x1C;
inline constexpr uint8_t kTagBmpString = 0x1E;
inline constexpr uint8_t kTagSequence = 0x30;
inline constexpr uint8_t kTagSet = 0x31;
inline constexpr uint8_t kTagSubjectKeyId = 0x80;  // SignerIdentifier's [0] subjectKeyIdentifier
inline constexpr uint8_t kTagIssuerUid = 0x81;     // TBSCertificate's issuerUniqueID [1] IMPLICIT
inline constexpr uint8_t kTagSubjectUid = 0x82;    // TBSCertificate's subjectUniqueID [2] IMPLICIT
inline constexpr uint8_t kTagContext0 = 0xA0;
inline constexpr uint8_t kTagContext1 = 0xA1;
inline constexpr uint8_t kTagContext3 = 0xA3;      // TBSCertificate's extensions [3] EXPLICIT

// ---- Object identifiers, as content octets ----

// Certificate extensions and key purposes.
inline constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};                                    // 2.5.29.15
inline constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};                            // 2.5.29.19
inline constexpr uint8_t kOidExtKeyUsage[] = {0x55, 0x1D, 0x25};                                 // 2.5.29.37
inline constexpr uint8_t kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};                                // 2.5.29.14
inline constexpr uint8_t kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};                              // 2.5.29.35
inline constexpr uint8_t kOidCertificatePolicies[] = {0x55, 0x1D, 0x20};                         // 2.5.29.32
inline constexpr uint8_t kOidNetscapeCertType[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x01};  // 2.16.840.1.113730.1.1
inline constexpr uint8_t kOidAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};                   // 2.5.29.37.0
inline constexpr uint8_t kOidCodeSigning[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x03};  // 1.3.6.1.5.5.7.3.3
inline constexpr uint8_t kOidTimeStamping[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08};  // 1.3.6.1.5.5.7.3.8
inline constexpr uint8_t kOidLifetimeSigning[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0A, 0x03, 0x0D};  // 1.3.6.1.4.1.311.10.3.13

// rsaEncryption and the sha*WithRSAEncryption identifiers of PKCS #1: the
// arc 1.2.840.113549.1.1 and the last subidentifiers it takes.
inline constexpr uint8_t kOidRsaPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
inline constexpr uint8_t kRsaArcs[] = {1, 4, 5, 11, 12, 13};

// PKCS #7 and PKCS #9, Authenticode's attributes.
inline constexpr uint8_t kOidSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};        // 1.2.840.113549.1.7.2
inline constexpr uint8_t kOidContentTypeAttr[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};   // 1.2.840.113549.1.9.3
inline constexpr uint8_t kOidMessageDigestAttr[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04}; // 1.2.840.113549.1.9.4
inline constexpr uint8_t kOidSigningTimeAttr[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};   // 1.2.840.113549.1.9.5
inline constexpr uint8_t kOidCounterSignature[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};  // 1.2.840.113549.1.9.6
inline constexpr uint8_t kOidTstInfo[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};  // 1.2.840.113549.1.9.16.1.4
inline constexpr uint8_t kOidTimestampToken[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};  // 1.3.6.1.4.1.311.3.3.1
inline constexpr uint8_t kOidNestedSignature[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01}; // 1.3.6.1.4.1.311.2.4.1

// ---- Walking a decoded element ----

// A decoded element on the caller's frame, released with FreeASN on every path.
struct ScopedAsn {
    ASN asn{};
    ScopedAsn() = default;
    ScopedAsn(const ScopedAsn &) = delete;
    ScopedAsn &operator=(const ScopedAsn &) = delete;
    ~ScopedAsn() { FreeASN(&asn); }
};


// n bytes equal; empty runs are equal whatever the pointers.
inline bool SameBytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    return n == 0 || (a != nullptr && b != nullptr && std::memcmp(a, b, n) == 0);
}

// The element's contents are exactly |want|.
inline bool ValueIs(const ASN *pElement, std::span<const uint8_t> want)
{
    return pElement != nullptr && pElement->m_aValueSize == want.size() &&
           SameBytes(pElement->m_aValue, want.data(), want.size());
}

// The child of |pParent| at |index|, or null (also for a null parent).
inline ASN *Child(const ASN *pParent, int32_t index)
{
    return pParent != nullptr ? GetPointerForIndex(pParent, index) : nullptr;
}

// The last element of a list, or null.
inline const ASN *LastChild(const ASN *pParent)
{
    return pParent != nullptr && pParent->m_pTail != nullptr ? pParent->m_pTail->oASN : nullptr;
}

// The number of children, counted along the list.
inline uint32_t CountOf(const ASN *pElement)
{
    uint32_t n = 0;
    for (const ASNNode *pCell = pElement != nullptr ? pElement->m_pHead : nullptr; pCell != nullptr;
         pCell = pCell->next)
        ++n;
    return n;
}

inline bool IsTag(const ASN *pElement, uint8_t tag) { return pElement != nullptr && pElement->m_nTag == tag; }

// Same tag and contents: two AlgorithmIdentifiers as encoded.
inline bool SameElement(const ASN *a, const ASN *b)
{
    return a != nullptr && b != nullptr && a->m_nTag == b->m_nTag && a->m_aValueSize == b->m_aValueSize &&
           SameBytes(a->m_aValue, b->m_aValue, a->m_aValueSize);
}

}  // namespace quarnel
