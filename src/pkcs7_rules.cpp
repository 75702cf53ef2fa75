// SPDX-License-Identifier: Apache-2.0
// pkcs7_rules.cpp: the SignedData walk's shape and algorithm-agreement
// rules: strict certificates and signer, the signer's issuer as encoded, the
// digest and signature identifiers against the digest they label, and the
// unsigned versions under a strict policy.
#include "pkcs7_rules.h"

#include <cstring>

#include "bytes.h"
#include "certificate.h"
#include "chain.h"
#include "digests.h"
#include "ec_check.h"
#include "log.h"
#include "tags.h"

namespace quarnel {
namespace {

// Name ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
bool IsName(const ASN *pName)
{
    if (!IsTag(pName, kTagSequence))
        return false;
    // A Name with no RDN passes, since the loop then has nothing to refuse; an empty SET inside
    // one does not.
    for (const ASNNode *pRdn = pName->m_pHead; pRdn != nullptr; pRdn = pRdn->next) {
        if (!IsTag(pRdn->oASN, kTagSet) || pRdn->oASN->m_pHead == nullptr)
            return false;
        // The type must be an OID, but the value may be any element: its string type is not judged
        // here.
        for (const ASNNode *pAttr = pRdn->oASN->m_pHead; pAttr != nullptr; pAttr = pAttr->next)
            if (!IsTag(pAttr->oASN, kTagSequence) || CountOf(pAttr->oASN) != 2 ||
                !IsTag(Child(pAttr->oASN, 0), kTagOid))
                return false;
    }
    return true;
}

}  // namespace

// Returns 0, or -1 once the refusal is recorded; |i| serves the messages alone. The shape comes
// first (three elements, an algorithm SEQUENCE, a whole-byte signature), so that the last step can
// compare two elements whose places are known.
int32_t CheckCertificateShape(const X509Certificate *pCert, uint32_t i)
{
    int32_t ret = -1;
    const ASN *pCertASN = pCert->certASN;
    const ASN *pAlgorithm = Child(pCertASN, 1);
    const ASN *pValue = Child(pCertASN, 2);
    if (CountOf(pCertASN) != 3) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate %u does not have exactly three elements\n", i);
        return ret;
    }
    if (!IsTag(pAlgorithm, kTagSequence)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate %u: signatureAlgorithm is not a SEQUENCE\n", i);
        return ret;
    }
    // The first content byte of a BIT STRING counts the unused bits at its end. Contents 00 AB CD
    // pass; 04 F0 fail, because four bits are unused. An empty value has no such byte, so At fails
    // and it is refused too.
    uint8_t unusedBits = 0xFF;
    if (!IsTag(pValue, kTagBitString) ||
        !quarnel::ByteReader(pValue->m_aValue, pValue->m_aValueSize).At(0, &unusedBits) || unusedBits != 0) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate %u: signatureValue is not a BIT STRING of whole bytes\n", i);
        return ret;
    }
    // |base| is where serialNumber stands, after the optional version: the signature algorithm
    // follows at base + 1 and the issuer at base + 2. With a version present, base is 1 and the
    // algorithm is child 2. The outer signatureAlgorithm lies outside the signed bytes, so it has
    // to equal this signed copy.
    int32_t base = 0;
    const ASN *pTbs = TbsOf(pCert, &base);
    if (!SameElement(Child(pTbs, base + 1), pAlgorithm)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate %u: signatureAlgorithm differs from the signature algorithm it signs\n", i);
        return ret;
    }
    ret = 0;
    return ret;
}

// Tells the caller whether to pass over an element of the certificate set that is one of the
// tagged alternatives [0] to [3]. It leaves a trace record but no refusal. False, also for null,
// means that the element is none of these, not that it is a good certificate.
bool OtherCertificateChoice(const ASN *pElement, uint32_t i, const char *what, const char *op)
{
    if (pElement == nullptr || pElement->m_nTag < 0xA0 || pElement->m_nTag > 0xA3)
        return false;
    static constexpr const char *kNames[] = {"an extendedCertificate", "a v1AttrCert", "a v2AttrCert",
                                             "an other certificate format"};
    // The range check above keeps this index within the four names: tag 0xA2 gives 2, "a
    // v2AttrCert".
    QTRACE_AS(op, "%s: element %u of the certificates is %s ([%u]), passed over\n", what, i,
              kNames[pElement->m_nTag - 0xA0], static_cast<unsigned>(pElement->m_nTag - 0xA0));
    return true;
}

// Checks the first SignerInfo by position, since its two optional attribute sets shift what
// follows them. The issuer and algorithm checks below read the same positions again without
// repeating these tests, so this one has to pass before they run.
int32_t CheckSignerShape(const ASN *pSignerInfos)
{
    int32_t ret = -1;
    const ASN *pSigner = Child(pSignerInfos, 0);
    if (!IsTag(pSigner, kTagSequence)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo is not a SEQUENCE\n");
        return ret;
    }
    const ASN *pSid = Child(pSigner, 1);
    if (!IsTag(Child(pSigner, 0), kTagInteger)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo version is not an INTEGER\n");
        return ret;
    }
    // A signer named by subjectKeyIdentifier has no issuer or serial number to check; any other
    // form must be the issuerAndSerialNumber pair.
    if (!IsTag(pSid, kTagSubjectKeyId)) {
        if (!IsTag(pSid, kTagSequence) || CountOf(pSid) != 2) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo issuerAndSerialNumber is not a SEQUENCE of issuer and serial number\n");
            return ret;
        }
        if (!IsName(Child(pSid, 0))) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo issuer is not a Name (a SEQUENCE of SETs of type and value)\n");
            return ret;
        }
        if (!IsTag(Child(pSid, 1), kTagInteger)) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo serialNumber is not an INTEGER\n");
            return ret;
        }
    }
    if (!IsTag(Child(pSigner, 2), kTagSequence)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestAlgorithm is not a SEQUENCE\n");
        return ret;
    }
    // The authenticated attributes [0] are optional. With them the signature algorithm is child 4
    // and the signature child 5; without them, 3 and 4.
    int32_t at = IsTag(Child(pSigner, 3), kTagContext0) ? 4 : 3;
    if (!IsTag(Child(pSigner, at), kTagSequence)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestEncryptionAlgorithm is not a SEQUENCE\n");
        return ret;
    }
    if (!IsTag(Child(pSigner, at + 1), kTagOctetString)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo encryptedDigest is not an OCTET STRING\n");
        return ret;
    }
    // Steps past the algorithm and the signature to the optional [1]. With both attribute sets, at
    // goes 4, 6, 7 and child 7 must be absent; with neither, it goes 3, 5 and child 5 must be
    // absent. An element there with another tag is not stepped over, so it is refused as trailing
    // data.
    at += 2;
    if (IsTag(Child(pSigner, at), kTagContext1))
        ++at;
    if (Child(pSigner, at) != nullptr) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo has elements after its unauthenticated attributes\n");
        return ret;
    }
    ret = 0;
    return ret;
}

// Looks up the certificates that match the signer's issuer and serial number, then compares each
// one's issuer element with the signer's as encoded. All matches are checked, not just the first,
// so one that differs refuses the file.
int32_t CheckSignerIssuerEncoding(const ASN *pSignerInfos, const SignerInfo *pSignerInfo,
                                  const X509Collection *pCollection)
{
    const ASN *pSignerIssuer = Child(Child(Child(pSignerInfos, 0), 1), 0);
    const ASN *pSignerSerial = pSignerInfo->serialNumber;
    // A signer named by key identifier carries no issuer, so there is nothing to compare.
    if (pSignerSerial == nullptr || !IsTag(Child(Child(pSignerInfos, 0), 1), kTagSequence))
        return 0;
    // The signer's serial number is an INTEGER (CheckSignerShape), as every
    // certificate's is.
    for (const X509Certificate *pCert = NextNamedCertificate(pCollection, nullptr, pSignerInfo->issuer, pSignerSerial);
         pCert != nullptr; pCert = NextNamedCertificate(pCollection, pCert, pSignerInfo->issuer, pSignerSerial)) {
        int32_t base = 0;
        const ASN *pTbs = TbsOf(pCert, &base);
        if (!SameElement(Child(pTbs, base + 2), pSignerIssuer)) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                       "SignerInfo issuer is encoded otherwise than the issuer of certificate %u\n", pCert->index);
            return -1;
        }
    }
    // Also reached when no certificate matched: a missing signer certificate is not refused here.
    return 0;
}

// True for an identifier whose OID is the RSA prefix plus one final byte listed in kRsaArcs. The
// exact length is tested before the prefix and that last byte are read, which keeps both reads
// inside the value.
bool IsRsaAlgorithm(const ASN *pAlgorithm)
{
    const ASN *pOid = Child(pAlgorithm, 0);
    const ASN *pParameters = Child(pAlgorithm, 1);
    if (!IsTag(pOid, kTagOid) || pOid->m_aValueSize != sizeof kOidRsaPrefix + 1 ||
        !SameBytes(pOid->m_aValue, kOidRsaPrefix, sizeof kOidRsaPrefix))
        return false;
    bool bKnown = false;
    for (uint8_t arc : kRsaArcs)
        bKnown = bKnown || pOid->m_aValue[sizeof kOidRsaPrefix] == arc;
    // Parameters: absent, or NULL (05 00), and nothing after them.
    const bool bParameters =
        pParameters == nullptr || (pParameters->m_nTag == kTagNull && pParameters->m_aValueSize == 0);
    return bKnown && bParameters && Child(pAlgorithm, 2) == nullptr;
}

// DigestAlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER,
//     parameters NULL OPTIONAL }
bool IsDigestAlgorithm(const ASN *pAlgorithm)
{
    // Absent parameters and an empty NULL are both accepted, so callers compare the OIDs alone and
    // not the whole identifiers.
    const ASN *pParameters = Child(pAlgorithm, 1);
    return IsTag(pAlgorithm, kTagSequence) && IsTag(Child(pAlgorithm, 0), kTagOid) &&
           (pParameters == nullptr || (pParameters->m_nTag == kTagNull && pParameters->m_aValueSize == 0)) &&
           Child(pAlgorithm, 2) == nullptr;
}

// Makes the places that name an algorithm agree: the signer's digest, the signed DigestInfo, the
// SignedData list, the digest's length and the signature algorithm. The policy's digest floor and
// the strict version rule are applied on the way. Child elements are dereferenced without a null
// test, so the shapes of SignedData and the indirect data must be established before the call.
// *pNamedType stays HASH_NONE until a known digest of matching length is found.
int32_t CheckSignerAlgorithms(const ASN *pSignedData, const ASN *pSignerInfos, const ASN *pIndirectData,
                              const Trust &trust, HashType *pNamedType)
{
    *pNamedType = HASH_NONE;
    const ASN *pSigner = Child(pSignerInfos, 0);
    const ASN *pSignerDigestOid = Child(Child(pSigner, 2), 0);
    if (!IsDigestAlgorithm(Child(pSigner, 2)) ||
        !SameElement(pSignerDigestOid, Child(Child(Child(pIndirectData, 1), 0), 0))) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestAlgorithm is not the algorithm of the signed image digest\n");
        return -1;
    }
    bool bListed = false;
    // One well-formed entry with the signer's OID is enough; the scan stops there, and other
    // entries are not held against the file.
    for (const ASNNode *pCell = Child(pSignedData, 1)->m_pHead; pCell != nullptr && !bListed; pCell = pCell->next)
        bListed = IsDigestAlgorithm(pCell->oASN) && SameElement(Child(pCell->oASN, 0), pSignerDigestOid);
    if (!bListed) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignedData digestAlgorithms does not list the signer's digest algorithm\n");
        return -1;
    }
    // A length no digest has is refused with the digest comparison.
    const ASN *pSignedDigest = Child(Child(pIndirectData, 1), 1);
    // The length is looked up apart from the name, because the two can disagree. An unknown length
    // skips the name and floor checks below, so this function can still return 0 with *pNamedType
    // at HASH_NONE.
    const bool bKnownLength = DigestOfSize(pSignedDigest->m_aValueSize) != nullptr;
    const DigestFacts *pNamed = DigestOfOid(pSignerDigestOid);
    if (!bKnownLength) {
        // CompareImageDigest refuses it
    } else if (pNamed != nullptr && pNamed->size != pSignedDigest->m_aValueSize) {
        // SHA-256 named over a 20-byte digest ends here, as 32 is not 20.
        char szOid[128] = {};
        ConvertToOid(pSignerDigestOid->m_aValue, pSignerDigestOid->m_aValueSize, szOid);
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                   "DigestInfo digestAlgorithm %s names a digest of %u bytes, the signed digest has %u\n", szOid,
                   pNamed->size, pSignedDigest->m_aValueSize);
        return -1;
    } else if (pNamed == nullptr) {
        char szOid[128] = {};
        ConvertToOid(pSignerDigestOid->m_aValue, pSignerDigestOid->m_aValueSize, szOid);
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "DigestInfo digestAlgorithm %s is not a digest the library knows\n",
                   szOid);
        return -1;
    } else if (*pNamedType = pNamed->type; trust.minDigest != HASH_NONE &&
               quarnel::DigestStrength(pNamed->type) < quarnel::DigestStrength(trust.minDigest)) {
        // *pNamedType is already set at this point: the assignment in the condition runs before
        // the floor is compared, so the caller learns the type even when it is refused as too
        // weak.
        QREFUSE_AS(VERIFY_ERR_WEAK, kWalk, "Signature refused: its image digest %s is weaker than the policy's floor %s\n",
                   quarnel::DigestName(pNamed->type), quarnel::DigestName(trust.minDigest));
        return -1;
    }
    const int32_t at = IsTag(Child(pSigner, 3), kTagContext0) ? 4 : 3;
    HashType ecNamed = HASH_NONE;
    // When the policy does not admit ECDSA, the identifier is never examined as one. It counts as
    // kNotEc and falls to the RSA test below, which refuses it as not RSA.
    const quarnel::EcAlgorithm ec =
        trust.bEcdsa ? quarnel::EcdsaAlgorithm(Child(pSigner, at), &ecNamed) : quarnel::EcAlgorithm::kNotEc;
    if (ec == quarnel::EcAlgorithm::kBadParameters) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestEncryptionAlgorithm is ECDSA with parameters\n");
        return -1;
    }
    // An ECDSA identifier that names no digest leaves ecNamed at HASH_NONE and has nothing to
    // contradict. pNamed may be null here, when the digest's length was unknown.
    if (ec == quarnel::EcAlgorithm::kEcdsa && ecNamed != HASH_NONE && pNamed != nullptr && ecNamed != pNamed->type) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                   "SignerInfo digestEncryptionAlgorithm names %s, another digest than its digestAlgorithm %s\n",
                   quarnel::DigestName(ecNamed), quarnel::DigestName(pNamed->type));
        return -1;
    }
    if (ec == quarnel::EcAlgorithm::kNotEc && !IsRsaAlgorithm(Child(pSigner, at))) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestEncryptionAlgorithm is not RSA\n");
        return -1;
    }
    // Nothing signs the versions: under a strict policy they must be the
    // one value Authenticode writes.
    static constexpr uint8_t kVersion1[] = {1};
    if (trust.bStrict && !ValueIs(Child(pSignedData, 0), kVersion1)) {
        QREFUSE_AS(VERIFY_ERR_UNSIGNED_DATA, kWalk, "SignedData version is not 1, and nothing signs it\n");
        return -1;
    }
    // CMS gives version 3 to a signer named by subjectKeyIdentifier, so a signer of that form
    // passes CheckSignerShape but is refused here under a strict policy.
    if (trust.bStrict && !ValueIs(Child(pSigner, 0), kVersion1)) {
        QREFUSE_AS(VERIFY_ERR_UNSIGNED_DATA, kWalk, "SignerInfo version is not 1, and nothing signs it\n");
        return -1;
    }
    return 0;
}

}  // namespace quarnel
