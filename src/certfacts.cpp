// SPDX-License-Identifier: Apache-2.0
// certfacts.cpp: each certificate's facts (certfacts.h), each group read
// once from the certificate's decoded tree, and the table of one
// verification's records. Extension values are read in place (derview.h)
// and the key's size under a decode of its own, so that who asks for a fact
// first changes nothing of what the verification may decode.
// rsa_check.h names RSA_free for its key owner.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "certfacts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decode.h"
#include "derview.h"
#include "digests.h"
#include "ossl.h"
#include "rsa_check.h"
#include "tags.h"
#include "timestamp.h"

namespace quarnel {
namespace {

// Key algorithms whose key is an RSAPublicKey: rsaEncryption, RSASSA-PSS.
constexpr const char *kRsaKeyAlgorithms[] = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.10"};

// The largest subjectPublicKey whose RSA size is read. The DER of a
// 16384-bit key, the largest OpenSSL verifies, is about 2 KB (4 KB with an
// exponent as long as a 3072-bit modulus); a larger key reads as 0 bits
// without being decoded.
constexpr uint32_t kMaxRsaKeyBytes = 16 * 1024;

// The extension |oid|'s extnValue as one strict DER element: its tag and
// contents. An extension list that cannot be walked, one that names |oid|
// twice, or a value that is not exactly one strict element is unreadable.
Extension ReadExtension(const X509Certificate *pCert, std::span<const uint8_t> oid, uint8_t *pTag,
                        ByteReader *pContents)
{
    const ASN *pValue = nullptr;
    const Extension found = FindExtensionValue(pCert, oid, &pValue);
    if (found != Extension::kFound)
        return found;
    return ReadStrictDer(ByteReader(pValue->m_aValue, pValue->m_aValueSize), pTag, pContents) ? Extension::kFound
                                                                                              : Extension::kUnreadable;
}

// A named-bit BIT STRING's contents (the unused-bits count, then the bits):
// bit n set is 1 << n, for the first 32; the unused bits that pad the last
// octet are never set. False for a count over 7, or a count above 0 with no
// octet to pad.
bool NamedBits(ByteReader contents, uint32_t *pBits)
{
    *pBits = 0;
    uint8_t unused = 0xFF;
    if (!contents.ReadU8(&unused) || unused > 7 || (unused != 0 && contents.Empty()))
        return false;
    const size_t nBits = contents.Remaining() * 8 - unused;
    for (size_t n = 0; n < nBits && n < 32; ++n) {
        uint8_t b = 0;
        if (contents.At(n / 8, &b) && (b & (0x80u >> (n % 8))) != 0)
            *pBits |= 1u << n;
    }
    return true;
}

// A named-bit extension (keyUsage, Netscape Cert Type).
Extension ReadNamedBits(const X509Certificate *pCert, std::span<const uint8_t> oid, uint32_t *pBits)
{
    uint8_t tag = 0;
    ByteReader contents;
    Extension found = ReadExtension(pCert, oid, &tag, &contents);
    if (found == Extension::kFound && (tag != kTagBitString || !NamedBits(contents, pBits)))
        found = Extension::kUnreadable;
    if (found != Extension::kFound)
        *pBits = 0;
    return found;
}

// pathLenConstraint INTEGER (0..MAX); a value beyond 32 bits is no limit.
bool ReadPathLen(ByteReader bytes, uint32_t *pMax)
{
    uint8_t b = 0;
    if (!bytes.At(0, &b) || (b & 0x80) != 0)
        return false;
    while (bytes.Remaining() > 1 && bytes.At(0, &b) && b == 0)
        (void)bytes.Skip(1);
    if (bytes.Remaining() > 4) {
        *pMax = UINT32_MAX;
        return true;
    }
    return bytes.ReadBE(bytes.Remaining(), pMax);
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
//                                 pathLenConstraint INTEGER (0..MAX) OPTIONAL }
void ReadBasicConstraints(const X509Certificate *pCert, ExtensionFacts *pOut)
{
    uint8_t tag = 0;
    ByteReader fields;
    pOut->basicConstraints = ReadExtension(pCert, kOidBasicConstraints, &tag, &fields);
    if (pOut->basicConstraints == Extension::kFound && tag != kTagSequence)
        pOut->basicConstraints = Extension::kUnreadable;
    if (pOut->basicConstraints != Extension::kFound)
        return;
    ByteReader value;
    bool bMore = NextDer(&fields, &tag, &value);
    if (bMore && tag == kTagBoolean) {
        uint8_t b = 0;
        pOut->bCa = value.Remaining() == 1 && value.At(0, &b) && b != 0;
        bMore = NextDer(&fields, &tag, &value);
    }
    if (bMore && tag == kTagInteger) {
        pOut->pathLen = ReadPathLen(value, &pOut->pathLenMax) ? PathLen::kLimit : PathLen::kInvalid;
        bMore = NextDer(&fields, &tag, &value);
    }
    // Anything else, or more, is not this extension: a pathLenConstraint of
    // another type must not pass for no limit.
    if (bMore) {
        pOut->basicConstraints = Extension::kUnreadable;
        pOut->bCa = false;
        pOut->pathLen = PathLen::kNone;
    }
}

// An OBJECT IDENTIFIER's contents in DER: at least one subidentifier, each
// in base 128 with no leading 0x80 byte, the last byte of each below 0x80.
bool WellFormedOid(uint8_t tag, ByteReader bytes)
{
    if (tag != kTagOid || bytes.Empty())
        return false;
    bool bStart = true;
    uint8_t b = 0;
    while (bytes.ReadU8(&b)) {
        if (bStart && b == 0x80)
            return false;
        bStart = (b & 0x80) == 0;
    }
    return bStart;
}

// PolicyInformation ::= SEQUENCE { policyIdentifier OBJECT IDENTIFIER,
//     policyQualifiers SEQUENCE SIZE (1..MAX) OF PolicyQualifierInfo OPTIONAL }
// PolicyQualifierInfo ::= SEQUENCE { policyQualifierId OBJECT IDENTIFIER,
//     qualifier ANY DEFINED BY policyQualifierId }
// Of that form, with its identifier into |pId|. Qualifiers are informative
// only: their form is read, not their text.
bool ReadPolicy(uint8_t tag, ByteReader info, ByteReader *pId)
{
    uint8_t idTag = 0;
    if (tag != kTagSequence || !NextDer(&info, &idTag, pId) || !WellFormedOid(idTag, *pId))
        return false;
    uint8_t qualifiersTag = 0;
    ByteReader qualifiers;
    if (!NextDer(&info, &qualifiersTag, &qualifiers))
        return true;
    if (!info.Empty() || qualifiersTag != kTagSequence || qualifiers.Empty())
        return false;
    uint8_t qTag = 0;
    ByteReader qualifier;
    while (NextDer(&qualifiers, &qTag, &qualifier)) {
        uint8_t fieldTag = 0;
        ByteReader field;
        if (qTag != kTagSequence || !NextDer(&qualifier, &fieldTag, &field) || !WellFormedOid(fieldTag, field) ||
            !NextDer(&qualifier, &fieldTag, &field) || !qualifier.Empty())
            return false;
    }
    return true;
}

// Identifier contents ordered by length, then bytes.
bool OidBefore(const ByteReader &a, const ByteReader &b)
{
    if (a.Remaining() != b.Remaining())
        return a.Remaining() < b.Remaining();
    return a.Remaining() != 0 && std::memcmp(a.Data(), b.Data(), a.Remaining()) < 0;
}

// certificatePolicies ::= SEQUENCE SIZE (1..MAX) OF PolicyInformation
// The number of policies, no policy named twice; 0 when the extension is
// absent, unreadable or not of this form (or there is no memory to look
// for twins, which are found sorted: n log n whatever their number).
uint32_t CertificatePolicyCount(const X509Certificate *pCert)
{
    uint8_t tag = 0;
    ByteReader policies;
    if (ReadExtension(pCert, kOidCertificatePolicies, &tag, &policies) != Extension::kFound || tag != kTagSequence)
        return 0;
    uint32_t n = 0;
    ByteReader info;
    ByteReader id;
    for (ByteReader in = policies; NextDer(&in, &tag, &info); ++n)
        if (!ReadPolicy(tag, info, &id))
            return 0;
    if (n == 0)
        return 0;
    MallocPtr<ByteReader> ids(static_cast<ByteReader *>(std::calloc(n, sizeof(ByteReader))));
    if (!ids)
        return 0;
    uint32_t i = 0;
    for (ByteReader in = policies; i < n && NextDer(&in, &tag, &info); ++i)
        (void)ReadPolicy(tag, info, &ids.get()[i]);
    std::sort(ids.get(), ids.get() + n, OidBefore);
    for (i = 1; i < n; ++i)
        if (!OidBefore(ids.get()[i - 1], ids.get()[i]))
            return 0;
    return n;
}

// The identifiers of the extensions the checks read; a critical extension
// of any other kind is not processed. Key identifiers only link
// certificates and never restrict them. certificatePolicies is read as a
// verifier that requires no policy reads it (initial policy set anyPolicy,
// no explicit policy required): a well-formed one never restricts the
// chain. The library builds no policy tree, so policyConstraints
// (2.5.29.36), inhibitAnyPolicy (2.5.29.54) and policyMappings (2.5.29.33),
// which can require an explicit policy or change which policies hold below,
// stay unprocessed.
constexpr std::span<const uint8_t> kProcessedExtensions[] = {
    kOidBasicConstraints, kOidKeyUsage, kOidExtKeyUsage, kOidSubjectKeyId, kOidAuthorityKeyId, kOidNetscapeCertType,
    kOidCertificatePolicies,
};

// Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }
// The critical extensions in the order listed, up to the first that stops
// the reading. Cells of another shape are passed over: the extension
// readers find the list unreadable.
void ReadCritical(const X509Certificate *pCert, ExtensionFacts *pOut)
{
    const ASN *pList = nullptr;
    if (ExtensionsOf(pCert, &pList) == Extension::kAbsent)
        return;
    for (const ASNNode *pCell = pList != nullptr ? pList->m_pHead : nullptr; pCell != nullptr; pCell = pCell->next) {
        const ASN *pId = Child(pCell->oASN, 0);
        const ASN *pCritical = Child(pCell->oASN, 1);
        if (!IsTag(pId, kTagOid))
            continue;
        const bool bCritical = IsTag(pCritical, kTagBoolean) && pCritical->m_aValueSize == 1 &&
                               pCritical->m_aValue != nullptr && pCritical->m_aValue[0] != 0;
        if (!bCritical)
            continue;
        bool bProcessed = false;
        for (std::span<const uint8_t> oid : kProcessedExtensions)
            bProcessed = bProcessed || ValueIs(pId, oid);
        if (!bProcessed) {
            pOut->critical = Critical::kUnprocessed;
            if (pId->m_aValue != nullptr)
                ConvertToOid(pId->m_aValue, pId->m_aValueSize, pOut->unprocessedOid);
            return;
        }
        if (ValueIs(pId, kOidCertificatePolicies)) {
            pOut->nCriticalPolicies = CertificatePolicyCount(pCert);
            if (pOut->nCriticalPolicies == 0) {
                pOut->critical = Critical::kUnreadablePolicies;
                return;
            }
        }
    }
}

}  // namespace

// ---- One certificate ----

CertFacts::CertFacts(const X509Certificate *pCert, bool bExactTree) : m_pCert(pCert), m_bExactTree(bExactTree)
{
    if (pCert == nullptr) {
        // Knows nothing: every group read as unreadable, once.
        m_bTexts = m_bThumbprints = m_bKey = m_bValidity = m_bCommonName = m_bEcBuilt = m_bRsaBits = true;
        m_bExtensions = true;
        m_extensions.basicConstraints = m_extensions.keyUsage = m_extensions.extKeyUsage =
            m_extensions.netscapeCertType = Extension::kUnreadable;
        m_commonName = CommonNameFind::kNone;
        m_ecBuilt = EcKeyRead::kUnreadable;
        return;
    }
    m_pIssuer = IssuerName(pCert);
    m_pSubject = SubjectName(pCert);
}

CertFacts::~CertFacts() { std::free(m_pTexts); }

const char *CertFacts::IssuerText()
{
    if (!m_bTexts) {
        m_bTexts = true;
        m_pTexts = static_cast<char *>(std::calloc(2, kTextSize));
        if (m_pTexts != nullptr) {
            if (m_pIssuer != nullptr)
                (void)NameDisplayText(m_pIssuer, m_pTexts, kTextSize);
            if (m_pSubject != nullptr)
                (void)NameDisplayText(m_pSubject, m_pTexts + kTextSize, kTextSize);
        }
    }
    return m_pTexts != nullptr ? m_pTexts : "";
}

const char *CertFacts::SubjectText()
{
    (void)IssuerText();
    return m_pTexts != nullptr ? m_pTexts + kTextSize : "";
}

CommonNameFind CertFacts::CommonName(const char **ppText, size_t *pSize)
{
    if (!m_bCommonName) {
        m_bCommonName = true;
        m_commonName = FindCommonName(m_pSubject, m_commonNameText, sizeof m_commonNameText, &m_nCommonName);
    }
    *ppText = m_commonNameText;
    *pSize = m_nCommonName;
    return m_commonName;
}

const uint8_t (&CertFacts::Sha1())[20]
{
    if (m_bSha1 || m_bThumbprints)
        return m_thumbprints.sha1;
    m_bSha1 = true;
    const ElementEncoding der(m_pCert->certASN, m_bExactTree);
    uint8_t sha1[65] = {};
    m_bSha1Ok = ElementDigest(der, HASH_SHA1, sha1, nullptr) == 0;
    if (m_bSha1Ok)
        std::memcpy(m_thumbprints.sha1, sha1, sizeof m_thumbprints.sha1);
    return m_thumbprints.sha1;
}

const CertThumbprints &CertFacts::Thumbprints()
{
    if (m_bThumbprints)
        return m_thumbprints;
    m_bThumbprints = true;
    const ElementEncoding der(m_pCert->certASN, m_bExactTree);
    if (!der.Ok())
        return m_thumbprints;
    uint8_t sha1[65] = {};
    uint8_t sha256[65] = {};
    // A SHA-1 already taken is kept rather than taken again.
    const bool bSha1 = m_bSha1 ? m_bSha1Ok : ElementDigest(der, HASH_SHA1, sha1, nullptr) == 0;
    const bool bSha256 = ElementDigest(der, HASH_SHA256, sha256, nullptr) == 0;
    if (bSha1 && !m_bSha1)
        std::memcpy(m_thumbprints.sha1, sha1, sizeof m_thumbprints.sha1);
    m_bSha1 = true;
    m_bSha1Ok = bSha1;
    if (bSha256)
        std::memcpy(m_thumbprints.sha256, sha256, sizeof m_thumbprints.sha256);
    m_thumbprints.bOk = bSha1 && bSha256;
    return m_thumbprints;
}

const KeyFacts &CertFacts::Key()
{
    if (m_bKey)
        return m_key;
    m_bKey = true;
    const char *algorithm = m_pCert->publicKeyAlgorithm;
    for (const char *oid : kRsaKeyAlgorithms)
        m_key.bRsaAlgorithm = m_key.bRsaAlgorithm || (algorithm != nullptr && std::strcmp(algorithm, oid) == 0);
    m_key.bEc = HasEcKey(m_pCert);
    if (m_key.bEc) {
        EcKey ec;
        m_key.ecShape = ReadEcKey(m_pCert, &ec, false);
        if (m_key.ecShape == EcKeyRead::kOk) {
            m_key.ecCurve = ec.curve;
            m_key.ecBits = ec.bits;
        }
    }
    return m_key;
}

uint32_t CertFacts::RsaBits()
{
    if (m_bRsaBits)
        return m_rsaBits;
    m_bRsaBits = true;
    // Read under a decode of its own: the checks and the report ask for it
    // in their own order.
    const ASN *pKeyBits = m_pCert->subjectPublicKey;
    if (pKeyBits != nullptr && pKeyBits->m_aValueSize <= kMaxRsaKeyBytes) {
        DecodeBudgetPause pause;
        RsaKeyRead key;
        ReadRsaKey(m_pCert, &key);
        if (key.nFill == 0)
            m_rsaBits = ModulusBits(key.pModulus);
    }
    return m_rsaBits;
}

const ExtensionFacts &CertFacts::Extensions()
{
    if (m_bExtensions)
        return m_extensions;
    m_bExtensions = true;
    ReadBasicConstraints(m_pCert, &m_extensions);
    m_extensions.keyUsage = ReadNamedBits(m_pCert, kOidKeyUsage, &m_extensions.keyUsageBits);
    m_extensions.netscapeCertType = ReadNamedBits(m_pCert, kOidNetscapeCertType, &m_extensions.netscapeBits);
    uint8_t tag = 0;
    m_extensions.extKeyUsage = ReadExtension(m_pCert, kOidExtKeyUsage, &tag, &m_extensions.purposes);
    if (m_extensions.extKeyUsage == Extension::kFound && tag != kTagSequence)
        m_extensions.extKeyUsage = Extension::kUnreadable;
    if (m_extensions.extKeyUsage != Extension::kFound)
        m_extensions.purposes = ByteReader();
    ReadCritical(m_pCert, &m_extensions);
    return m_extensions;
}

const ValidityFacts &CertFacts::Validity()
{
    if (m_bValidity)
        return m_validity;
    m_bValidity = true;
    // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
    const ASN *pValidity = TbsSequence(m_pCert, 3);
    int64_t t = 0;
    if (ParseTime(Child(pValidity, 0), &t))
        m_validity.notBefore = t;
    if (ParseTime(Child(pValidity, 1), &t))
        m_validity.notAfter = t;
    m_validity.bReadable = pValidity != nullptr && pValidity->m_nCount == 2 && m_validity.notBefore != kNoTime &&
                           m_validity.notAfter != kNoTime;
    return m_validity;
}

EcKeyRead CertFacts::BuiltEcKey(const EcKey **ppKey)
{
    if (!m_bEcBuilt) {
        m_bEcBuilt = true;
        m_ecBuilt = ReadEcKey(m_pCert, &m_ecKey, true);
    }
    *ppKey = &m_ecKey;
    return m_ecBuilt;
}

bool Allows(const ExtensionFacts &facts, std::span<const uint8_t> purpose, bool bAnyCounts)
{
    const auto is = [](const ByteReader &id, std::span<const uint8_t> oid) {
        return id.Remaining() == oid.size() && SameBytes(id.Data(), oid.data(), oid.size());
    };
    uint8_t tag = 0;
    ByteReader id;
    for (ByteReader in = facts.purposes; NextDer(&in, &tag, &id);)
        if (tag == kTagOid && (is(id, purpose) || (bAnyCounts && is(id, kOidAnyExtendedKeyUsage))))
            return true;
    return false;
}

// ---- The table ----

struct CertFactsTable::Node {
    const X509Certificate *pCert;
    Node *next;
    CertFacts facts;
    Node(const X509Certificate *p, bool bExactTree) : pCert(p), next(nullptr), facts(p, bExactTree) {}
};

namespace {

uint32_t BucketOf(const X509Certificate *pCert, uint32_t nBuckets)
{
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pCert) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32) & (nBuckets - 1);
}

}  // namespace

CertFactsTable::~CertFactsTable()
{
    for (uint32_t b = 0; b < m_nBuckets; ++b) {
        for (Node *p = m_pBuckets[b]; p != nullptr;) {
            Node *next = p->next;
            p->~Node();
            std::free(p);
            p = next;
        }
    }
    std::free(m_pBuckets);
}

bool CertFactsTable::Grow()
{
    const uint32_t n = m_nBuckets == 0 ? 16 : 2 * m_nBuckets;
    auto **pBuckets = static_cast<Node **>(std::calloc(n, sizeof(Node *)));
    if (pBuckets == nullptr)
        return false;
    for (uint32_t b = 0; b < m_nBuckets; ++b) {
        for (Node *p = m_pBuckets[b]; p != nullptr;) {
            Node *next = p->next;
            const uint32_t at = BucketOf(p->pCert, n);
            p->next = pBuckets[at];
            pBuckets[at] = p;
            p = next;
        }
    }
    std::free(m_pBuckets);
    m_pBuckets = pBuckets;
    m_nBuckets = n;
    return true;
}

CertFacts &CertFactsTable::Of(const X509Certificate *pCert)
{
    if (pCert == nullptr)
        return m_unknown;
    if (m_nBuckets != 0)
        for (Node *p = m_pBuckets[BucketOf(pCert, m_nBuckets)]; p != nullptr; p = p->next)
            if (p->pCert == pCert)
                return p->facts;
    if (m_nRecords >= m_nBuckets)
        (void)Grow();  // without memory the chains only grow longer
    if (m_nBuckets == 0) {
        m_bNoMemory = true;
        return m_unknown;
    }
    void *pMemory = std::calloc(1, sizeof(Node));
    if (pMemory == nullptr) {
        m_bNoMemory = true;
        return m_unknown;
    }
    Node *pNode = new (pMemory) Node(pCert, m_bExactTrees);
    const uint32_t at = BucketOf(pCert, m_nBuckets);
    pNode->next = m_pBuckets[at];
    m_pBuckets[at] = pNode;
    ++m_nRecords;
    return pNode->facts;
}

void CertFactsTable::Forget(const X509Collection *pCollection)
{
    if (pCollection == nullptr || m_nBuckets == 0)
        return;
    for (const X509Certificate *pCert = pCollection->head; pCert != nullptr; pCert = pCert->next) {
        for (Node **pp = &m_pBuckets[BucketOf(pCert, m_nBuckets)]; *pp != nullptr; pp = &(*pp)->next) {
            if ((*pp)->pCert != pCert)
                continue;
            Node *pNode = *pp;
            *pp = pNode->next;
            pNode->~Node();
            std::free(pNode);
            --m_nRecords;
            break;
        }
    }
}

}  // namespace quarnel
