// SPDX-License-Identifier: Apache-2.0
// chain.cpp: the chain of one signature: the extension readers, the CA and
// usage rules (each in one place, whatever kind of issuer it judges), the
// policy's floors on each link, trust lookup by thumbprint and anchor, the
// climb with its typed end, the hint for an untrusted end, and the dates of
// an accepted chain. It logs its own refusals and none of the records the
// signer check has always logged: those are the driver's.
// RSA_* are the deprecated calls the silent signature check makes on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "chain.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "bytes.h"
#include "decode.h"
#include "ec_check.h"
#include "log.h"
#include "names.h"
#include "rsa_check.h"
#include "timestamp.h"

namespace quarnel {
namespace {

// The extension |oid|'s extnValue, which must be exactly one strict DER
// element, decoded into |value|. An extension list that cannot be walked,
// or one that names |oid| twice, is unreadable.
Extension FindExtension(const X509Certificate *pCert, std::span<const uint8_t> oid, ScopedAsn &value)
{
    const ASN *pValue = nullptr;
    const Extension found = quarnel::FindExtensionValue(pCert, oid, &pValue);
    if (found != Extension::kFound)
        return found;
    if (quarnel::DecodeStrictElement(pValue->m_aValue, pValue->m_aValueSize, &value.asn) !=
        quarnel::SignatureDecode::kOk)
        return Extension::kUnreadable;
    return Extension::kFound;
}

// pathLenConstraint INTEGER (0..MAX); a value beyond 32 bits is no limit.
bool ReadPathLen(const ASN *pInteger, uint32_t *pMax)
{
    quarnel::ByteReader bytes(pInteger->m_aValue, pInteger->m_aValueSize);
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

// NetscapeCertType ::= BIT STRING { sslClient (0), sslServer (1), smime (2),
//     objectSigning (3), reserved (4), sslCA (5), smimeCA (6), objectSigningCA (7) }
// Read for code signing: a signing certificate that carries it must set
// objectSigning, an issuer objectSigningCA; it never restricts a TSA's chain.
constexpr uint8_t kObjectSigningMask = 0x10;
constexpr uint8_t kObjectSigningCaMask = 0x01;

// The identifiers of the extensions the checks read; a critical extension
// of any other kind is not processed, so a certificate carrying one is
// refused. Key identifiers only link certificates and never restrict them.
// certificatePolicies is read as a verifier that requires no policy reads
// it (initial policy set anyPolicy, no explicit policy required): a
// well-formed one never restricts the chain. The library builds no policy
// tree, so policyConstraints (2.5.29.36), inhibitAnyPolicy (2.5.29.54) and
// policyMappings (2.5.29.33), which can require an explicit policy or change
// which policies hold below, stay unprocessed: critical, they are refused.
constexpr std::span<const uint8_t> kProcessedExtensions[] = {
    kOidBasicConstraints, kOidKeyUsage, kOidExtKeyUsage, kOidSubjectKeyId, kOidAuthorityKeyId, kOidNetscapeCertType,
    kOidCertificatePolicies,
};

// The number of policies of |pCert|'s certificatePolicies (see
// quarnel::CertificatePolicyCount); 0 when the extension is absent or
// unreadable.
uint32_t CertificatePolicyCount(const X509Certificate *pCert)
{
    ScopedAsn policies;
    if (FindExtension(pCert, kOidCertificatePolicies, policies) != Extension::kFound)
        return 0;
    return quarnel::CertificatePolicyCount(&policies.asn);
}

// The first byte of named bits of the Netscape Cert Type, or kAbsent/kUnreadable.
Extension NetscapeCertTypeBits(const X509Certificate *pCert, uint8_t *pBits)
{
    ScopedAsn type;
    Extension found = FindExtension(pCert, kOidNetscapeCertType, type);
    if (found == Extension::kFound && type.asn.m_nTag != kTagBitString)
        found = Extension::kUnreadable;
    if (found != Extension::kFound)
        return found;
    return quarnel::FirstNamedBits(&type.asn, pBits) ? Extension::kFound : Extension::kUnreadable;
}

// |issuer| signs |pChild| in the accepted chain, so it must be a CA,
// whether embedded, pinned or an anchor: basicConstraints with cA TRUE, a
// pathLenConstraint that allows the |nBelow| CA certificates already climbed
// above the signing certificate, keyCertSign when it carries keyUsage, code
// signing when it carries extendedKeyUsage, objectSigningCA when it carries
// a Netscape Cert Type, and no critical extension the library does not
// process. A TSA's issuers must allow time stamping in place of code
// signing; their Netscape Cert Type is not read.
int32_t CheckIssuer(CertRef issuer, const X509Certificate *pChild, uint32_t nBelow,
                    Purpose purpose = Purpose::kCodeSigning)
{
    int32_t ret = -1;
    const X509Certificate *pIssuer = issuer.pCert;

    // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
    //                                 pathLenConstraint INTEGER (0..MAX) OPTIONAL }
    ScopedAsn constraints;
    Extension found = FindExtension(pIssuer, kOidBasicConstraints, constraints);
    if (found == Extension::kFound && constraints.asn.m_nTag != kTagSequence)
        found = Extension::kUnreadable;
    if (found == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u has an unreadable extensions list or basicConstraints extension\n", issuer.Kind(), issuer.Index());
        return ret;
    }
    bool bCa = false;
    const ASN *pPathLen = nullptr;
    if (found == Extension::kFound) {
        const ASN *pNext = Child(&constraints.asn, 0);
        if (pNext != nullptr && pNext->m_nTag == kTagBoolean) {
            bCa = pNext->m_aValueSize == 1 && pNext->m_aValue != nullptr && pNext->m_aValue[0] != 0;
            pNext = Child(&constraints.asn, 1);
        }
        if (pNext != nullptr && pNext->m_nTag == kTagInteger) {
            pPathLen = pNext;
            pNext = pNext == Child(&constraints.asn, 0) ? Child(&constraints.asn, 1) : Child(&constraints.asn, 2);
        }
        // Anything else, or more, is not this extension: a pathLenConstraint
        // of another type must not pass for no limit.
        if (pNext != nullptr) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u has an unreadable extensions list or basicConstraints extension\n", issuer.Kind(),
                issuer.Index());
            return ret;
        }
    }
    // A self-issued version 1 certificate has no extensions to say so and
    // is taken for a CA, as OpenSSL takes it: old roots are of this kind.
    if (found == Extension::kAbsent && pIssuer->version == 0 && SelfIssued(pIssuer))
        bCa = true;
    if (!bCa) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u is not a CA (no basicConstraints with cA TRUE) and may not issue certificate %u\n", issuer.Kind(),
            issuer.Index(), pChild->index);
        return ret;
    }
    if (pPathLen != nullptr) {
        uint32_t nMax = 0;
        if (!ReadPathLen(pPathLen, &nMax)) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate, "%s %u has an invalid pathLenConstraint\n", issuer.Kind(),
                issuer.Index());
            return ret;
        }
        if (nBelow > nMax) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u allows %u CA certificates below it (pathLenConstraint), the chain has %u\n", issuer.Kind(),
                issuer.Index(), nMax, nBelow);
            return ret;
        }
    }

    uint8_t bits = 0;
    found = KeyUsageBits(pIssuer, &bits);
    if (found == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u has an unreadable extensions list or keyUsage extension\n", issuer.Kind(), issuer.Index());
        return ret;
    }
    if (found == Extension::kFound && (bits & kKeyCertSignMask) == 0) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u may not sign certificates: its keyUsage lacks keyCertSign\n", issuer.Kind(), issuer.Index());
        return ret;
    }

    const bool bTsa = purpose == Purpose::kTimeStamping;
    switch (CodeSigningUsage(pIssuer, bTsa ? std::span<const uint8_t>(kOidTimeStamping) : kOidCodeSigning)) {
    case CodeSigning::kAbsent:
    case CodeSigning::kAllowed:
        break;
    case CodeSigning::kUnreadable:
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u has an unreadable extensions list or extendedKeyUsage extension\n", issuer.Kind(), issuer.Index());
        return ret;
    case CodeSigning::kRefused:
        if (bTsa) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u may not issue timestamping certificates: its extendedKeyUsage lists neither timeStamping "
                "nor anyExtendedKeyUsage\n", issuer.Kind(), issuer.Index());
            return ret;
        }
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u may not issue code-signing certificates: its extendedKeyUsage lists neither codeSigning "
            "nor anyExtendedKeyUsage\n", issuer.Kind(), issuer.Index());
        return ret;
    }
    if (!bTsa) {
        found = NetscapeCertTypeBits(pIssuer, &bits);
        if (found == Extension::kUnreadable) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u has an unreadable extensions list or Netscape Cert Type extension\n", issuer.Kind(),
                issuer.Index());
            return ret;
        }
        if (found == Extension::kFound && (bits & kObjectSigningCaMask) == 0) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u may not issue code-signing certificates: its Netscape Cert Type lacks objectSigningCA\n",
                issuer.Kind(), issuer.Index());
            return ret;
        }
    }
    ret = CheckCriticalExtensions(issuer);
    return ret;
}


// A refusal at |priority|: 2 on the file's own chain, 9 for a
// countersignature, whose refusal is its own record's.
#define QREFUSE_AT_AS(priority, status, function, fmt, ...)                 \
    do {                                                                     \
        QLOG_AS((priority), function, fmt __VA_OPT__(, ) __VA_ARGS__);       \
        ::quarnel::RecordRefusal((status), fmt __VA_OPT__(, ) __VA_ARGS__);  \
    } while (0)

// Why an EC key cannot be used, after "has ".
std::array<char, 192> EcKeyProblem(quarnel::EcKeyRead read, const quarnel::EcKey &key)
{
    std::array<char, 192> text{};
    using quarnel::EcKeyRead;
    switch (read) {
    case EcKeyRead::kOk:
    case EcKeyRead::kNotEc: std::snprintf(text.data(), text.size(), "no EC key"); break;
    case EcKeyRead::kUnreadable: std::snprintf(text.data(), text.size(), "an EC key that cannot be read"); break;
    case EcKeyRead::kNoCurve: std::snprintf(text.data(), text.size(), "an EC key without a named curve"); break;
    case EcKeyRead::kExplicitCurve:
        std::snprintf(text.data(), text.size(), "an EC key with explicit curve parameters, which are refused");
        break;
    case EcKeyRead::kOtherCurve:
        std::snprintf(text.data(), text.size(), "an EC key on curve %s, which is not P-256, P-384 or P-521",
                      key.curveOid);
        break;
    case EcKeyRead::kPointSize:
        std::snprintf(text.data(), text.size(), "an EC key whose point does not have the size of a %s point",
                      key.curve);
        break;
    case EcKeyRead::kOffCurve:
        std::snprintf(text.data(), text.size(), "an EC key whose point is not on curve %s", key.curve);
        break;
    case EcKeyRead::kNoMemory: std::snprintf(text.data(), text.size(), "an EC key that cannot be built"); break;
    }
    return text;
}

// What is wrong with an Ecdsa-Sig-Value, after "ECDSA signature value ".
const char *EcSignatureProblem(quarnel::EcSignatureForm form)
{
    switch (form) {
    case quarnel::EcSignatureForm::kOk: return "is well formed";
    case quarnel::EcSignatureForm::kNotSequence: return "is not a DER SEQUENCE of two INTEGERs";
    case quarnel::EcSignatureForm::kNotMinimal: return "has a length or an INTEGER that is not minimally encoded";
    case quarnel::EcSignatureForm::kNotPositive: return "has an INTEGER that is not positive";
    case quarnel::EcSignatureForm::kTrailing: return "has bytes after its Ecdsa-Sig-Value";
    }
    return "cannot be read";
}


// One certificate link under a prepared policy: |parent|'s key over
// |pChild|'s signature. RSA with RSA as VerityCertSignature checks it; an EC
// key or an ECDSA signature is checked here (either alone cannot verify).
int32_t CheckLink(CertRef parent, const X509Certificate *pChild, const quarnel::Trust &trust)
{
    const HashType ecDigest = quarnel::EcdsaSignatureDigest(pChild->signatureAlgorithm);
    const bool bEcKey = quarnel::HasEcKey(parent.pCert);
    if (!trust.bEcdsa || (ecDigest == HASH_NONE && !bEcKey))
        return VerityCertSignature(parent.pCert, pChild);
    if (ecDigest == HASH_NONE || !bEcKey) {
        QTRACE_AS(kVerifyCertificate, "Certificate %u is signed %s, and %s %u has %s key\n", pChild->index,
                  ecDigest == HASH_NONE ? "without ECDSA" : "with ECDSA", parent.Kind(), parent.Index(),
                  bEcKey ? "an EC" : "no EC");
        return -1;
    }
    char who[64];
    char owner[64];
    std::snprintf(who, sizeof who, "Certificate %u", pChild->index);
    std::snprintf(owner, sizeof owner, "%s %u", parent.Kind(), parent.Index());
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
    const ASN *pBits = pChild->certASN != nullptr ? GetPointerForIndex(pChild->certASN, 2) : nullptr;
    quarnel::ByteReader sig(pBits != nullptr ? pBits->m_aValue : nullptr, pBits != nullptr ? pBits->m_aValueSize : 0);
    uint8_t unused = 0xFF;
    if (pBits == nullptr || pBits->m_nTag != kTagBitString || !sig.ReadU8(&unused) || unused != 0) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kVerifyCertificate, "%s: its signature is not a BIT STRING of whole bytes\n",
                   who);
        return -1;
    }
    if (pChild->tbsHash == nullptr || pChild->tbsHashSize == 0)
        return -1;
    return CheckEcdsa(parent.pCert, pChild->tbsHash, pChild->tbsHashSize, sig.Data(), sig.Remaining(), who, owner,
                      quarnel::kLogError, VERIFY_ERR_CHAIN, kVerifyCertificate);
}

// The policy's floors on one link: the digest of |pChild|'s signature and
// the size of the key that signed it.
int32_t CheckLinkFloors(CertRef issuer, const X509Certificate *pChild, const quarnel::Trust &trust)
{
    int32_t ret = -1;
    if (trust.minDigest != HASH_NONE &&
        quarnel::DigestStrength(pChild->iHashType) < quarnel::DigestStrength(trust.minDigest)) {
        QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
            "Certificate %u is signed with %s, weaker than the policy's floor %s\n", pChild->index,
            quarnel::DigestName(pChild->iHashType), quarnel::DigestName(trust.minDigest));
        return ret;
    }
    if (trust.bEcdsa && quarnel::HasEcKey(issuer.pCert)) {
        const uint32_t nBits = EcKeyBits(issuer.pCert);
        if (nBits < trust.minEcBits) {
            QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                "%s %u has a %u-bit EC key, smaller than the policy's floor of %u bits\n", issuer.Kind(),
                issuer.Index(), nBits, trust.minEcBits);
            return ret;
        }
    } else if (trust.minRsaBits != 0) {
        const uint32_t nBits = RsaKeyBits(issuer.pCert);
        if (nBits < trust.minRsaBits) {
            QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                "%s %u has a %u-bit RSA key, smaller than the policy's floor of %u bits\n", issuer.Kind(),
                issuer.Index(), nBits, trust.minRsaBits);
            return ret;
        }
    }
    ret = 0;
    return ret;
}


// The link checks of the verification running on this thread, while its
// LinkBudgetScope lives.
thread_local LinkBudgetScope::Budget *t_pLinkBudget = nullptr;

// One more certificate link to check, within MAX_CHAIN_LINK_CHECKS for the
// whole verification (for the one climb, |*pLinkChecks|, outside any
// verification); false, after a priority-2 message, past the bound.
bool CountLinkCheck(uint32_t *pLinkChecks)
{
    LinkBudgetScope::Budget *pBudget = t_pLinkBudget;
    uint32_t *pUsed = pBudget != nullptr ? &pBudget->used : pLinkChecks;
    if (*pUsed == MAX_CHAIN_LINK_CHECKS) {
        if (pBudget != nullptr)
            pBudget->exhausted = true;
        QREFUSE_AS(VERIFY_ERR_LIMIT, kVerifyCertificate, "Chain refused: more than %u certificate links to check\n",
                   MAX_CHAIN_LINK_CHECKS);
        return false;
    }
    ++*pUsed;
    return true;
}

// CheckLink, each link verified once per verification: one verified before
// under this verification's scope (the same issuer and child, as encoded)
// is not verified again. The budget counts it all the same, before.
int32_t CheckLinkOnce(CertRef parent, const X509Certificate *pChild, const quarnel::Trust &trust)
{
    LinkBudgetScope::Budget *pBudget = t_pLinkBudget;
    const ASN *pIssuer = parent.pCert->certASN;
    const ASN *pSubject = pChild->certASN;
    const uint8_t form = trust.bEcdsa ? 1 : 0;
    if (pBudget != nullptr && pBudget->verified.Holds(pIssuer, pSubject, form))
        return 0;
    const int32_t ret = CheckLink(parent, pChild, trust);
    if (ret == 0 && pBudget != nullptr)
        pBudget->verified.Add(pIssuer, pSubject, form);
    return ret;
}

enum class Found { kIssuer, kNone, kFailed };

// The anchor whose name is |pCurrent|'s issuer and whose key signed it.
// Anchors are tried first, whatever copies of them the bag holds, so that
// a cross-signed or damaged copy cannot hide the anchor.
Found FindAnchorIssuer(const X509Certificate *pCurrent, const quarnel::Trust &trust, uint32_t *pLinkChecks,
                       const X509Certificate **ppIssuer)
{
    const quarnel::AnchorSet *pAnchors = trust.pAnchors;
    const ASN *pIssuerName = IssuerName(pCurrent);
    if (pAnchors == nullptr || pIssuerName == nullptr)
        return Found::kNone;
    const uint32_t hash = quarnel::NameHash(pIssuerName);
    for (uint32_t i = pAnchors->NextNamed(pIssuerName, hash, 0); i < pAnchors->Count();
         i = pAnchors->NextNamed(pIssuerName, hash, i + 1)) {
        if (!CountLinkCheck(pLinkChecks))
            return Found::kFailed;
        if (CheckLinkOnce({pAnchors->Certificate(i), true}, pCurrent, trust) == 0) {
            *ppIssuer = pAnchors->Certificate(i);
            return Found::kIssuer;
        }
        QTRACE_AS(kVerifyCertificate, "Certificate %d is not signed by anchor %u of the policy\n",
                  static_cast<int>(pCurrent->index), i);
    }
    return Found::kNone;
}

// The embedded certificate whose subject is |pCurrent|'s issuer and whose
// key signed it: trusted ones first, then the bag in order. kFailed when
// some had the name but none the key (or the bound was reached).
Found FindEmbeddedIssuer(const X509Collection *pCollection, const X509Certificate *pCurrent,
                         const quarnel::Trust &trust, const ClimbPath &path, uint32_t *pLinkChecks,
                         const X509Certificate **ppIssuer)
{
    bool bNamed = false;
    for (const bool bTrustedPass : {true, false}) {
        for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next) {
            if (p == pCurrent || path.Holds(p) || !Issues(p, pCurrent) ||
                (TrustOf(p, trust) != Anchored::kNo) != bTrustedPass)
                continue;
            bNamed = true;
            if (!CountLinkCheck(pLinkChecks))
                return Found::kFailed;
            if (CheckLinkOnce({p, false}, pCurrent, trust) == 0) {
                *ppIssuer = p;
                return Found::kIssuer;
            }
        }
    }
    return bNamed ? Found::kFailed : Found::kNone;
}

// An anchor that ends a chain is refused when the deny list names it.
int32_t CheckAnchorDenied(const X509Certificate *pAnchor, const Trust &trust, bool bEmbeddedCopy = false)
{
    if (!DeniedCertificate(pAnchor, trust))
        return 0;
    QREFUSE_AS(VERIFY_ERR_DENIED, kVerifyCertificate, "%s %u [%s] is on the deny list\n",
               bEmbeddedCopy ? "certificate (a copy of an anchor)" : "anchor", pAnchor->index,
               NameText(SubjectName(pAnchor)).data());
    return -1;
}

// Same subject (as encoded, or as the same text from another encoding) and
// same public key bits.
bool SameSubjectAndKey(const X509Certificate *a, const X509Certificate *b)
{
    const ASN *ka = a->subjectPublicKey;
    const ASN *kb = b->subjectPublicKey;
    if (ka == nullptr || kb == nullptr || ka->m_aValueSize != kb->m_aValueSize ||
        !SameBytes(ka->m_aValue, kb->m_aValue, ka->m_aValueSize))
        return false;
    if (SameName(SubjectName(a), SubjectName(b)))
        return true;
    const std::array<char, 512> ta = NameText(SubjectName(a));
    const std::array<char, 512> tb = NameText(SubjectName(b));
    return ta[0] != '\0' && std::strcmp(ta.data(), tb.data()) == 0;
}

// |cert| is valid at |at|: notBefore <= at <= notAfter. |op| names the
// operation in the records.
int32_t CheckValidAt(CertRef cert, int64_t at, const char *op)
{
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    if (!quarnel::CertificateValidity(cert.pCert, &notBefore, &notAfter)) {
        QREFUSE_AS(VERIFY_ERR_TIME, op, "%s %u [%s] has no readable validity (UTCTime or GeneralizedTime in Z)\n",
                   cert.Kind(), cert.Index(), NameText(SubjectName(cert.pCert)).data());
        return -1;
    }
    if (at < notBefore || at > notAfter) {
        QREFUSE_AS(VERIFY_ERR_TIME, op, "%s %u [%s] is not valid at %s: it is valid from %s to %s\n", cert.Kind(),
                   cert.Index(), NameText(SubjectName(cert.pCert)).data(), quarnel::TimeText(at).data(),
                   quarnel::TimeText(notBefore).data(), quarnel::TimeText(notAfter).data());
        return -1;
    }
    return 0;
}

// Calls |visit| with every certificate one verification reads: the bag of
// the chain climbed, the signature's own bag and the bags of its timestamp
// tokens (as many as are judged), then the anchors. Another copy of a
// certificate may be visited more than once.
template <typename Visit>
void ForEachSeenCertificate(const X509Collection *pCollection, const Trust &trust, const SignatureSeen &seen,
                            Visit &&visit)
{
    for (const X509Collection *pBag : {pCollection, seen.pCollection != pCollection ? seen.pCollection : nullptr})
        for (const X509Certificate *p = pBag != nullptr ? pBag->head : nullptr; p != nullptr; p = p->next)
            visit(p);
    const ASN *pSigner = seen.pSigner;
    const ASN *pUnsigned = pSigner != nullptr && pSigner->m_pTail != nullptr ? pSigner->m_pTail->oASN : nullptr;
    uint32_t nTokens = 0;
    for (const ASNNode *pAttr = IsTag(pUnsigned, kTagContext1) ? pUnsigned->m_pHead : nullptr; pAttr != nullptr;
         pAttr = pAttr->next) {
        const ASN *pType = Child(pAttr->oASN, 0);
        const ASN *pValues = Child(pAttr->oASN, 1);
        if (!IsTag(pType, kTagOid) || !ValueIs(pType, kOidTimestampToken) || !IsTag(pValues, kTagSet))
            continue;
        for (const ASNNode *pValue = pValues->m_pHead; pValue != nullptr && nTokens < kMaxCountersignatures;
             pValue = pValue->next, ++nTokens) {
            const ASN *pSet = Child(Child(Child(pValue->oASN, 1), 0), 3);
            if (!IsTag(pSet, kTagContext0))
                continue;
            OwnedCollection certs;
            uint32_t nCerts = 0;
            for (const ASNNode *pCell = pSet->m_pHead; pCell != nullptr; pCell = pCell->next) {
                if (!IsTag(pCell->oASN, kTagSequence))
                    continue;  // another choice than a certificate
                if (quarnel::AddCertificate(&certs.certs, pCell->oASN, nCerts, quarnel::kLogTrace) != 0)
                    break;     // the token is refused for it
                ++nCerts;
            }
            for (const X509Certificate *p = certs.certs.head; p != nullptr; p = p->next)
                visit(p);
        }
    }
    for (const quarnel::AnchorSet *pSet : {trust.pAnchors, trust.pTsaAnchors})
        for (uint32_t i = 0; pSet != nullptr && i < pSet->Count(); ++i)
            visit(pSet->Certificate(i));
}

}  // namespace

// A certificate's name text equals the signer's issuer area (a terminated
// text of at most 1023 characters; an unterminated area matches nothing).
bool SameIssuer(const char *pCertIssuer, const char (&signerIssuer)[1024])
{
    return pCertIssuer != nullptr && strnlen(signerIssuer, sizeof signerIssuer) < sizeof signerIssuer &&
           std::strcmp(pCertIssuer, signerIssuer) == 0;
}

// Names are compared as encoded, never as rendered text: a NUL, a ", "
// inside a value or another string type can never make two names equal.
bool SameName(const ASN *a, const ASN *b) { return a != nullptr && b != nullptr && quarnel::SameEncoding(a, b); }

// |pIssuer|'s subject is |pCert|'s issuer.
bool Issues(const X509Certificate *pIssuer, const X509Certificate *pCert)
{
    return SameName(SubjectName(pIssuer), IssuerName(pCert));
}

// Issuer and subject are the same name.
bool SelfIssued(const X509Certificate *pCert) { return SameName(IssuerName(pCert), SubjectName(pCert)); }

// A Name as display text (values decoded and escaped), for messages.
std::array<char, 512> NameText(const ASN *pName)
{
    std::array<char, 512> text{};
    if (pName != nullptr)
        (void)quarnel::NameDisplayText(pName, text.data(), text.size());
    return text;
}

int32_t CheckCriticalExtensions(CertRef cert)
{
    int32_t ret = -1;
    const ASN *pList = nullptr;
    if (quarnel::ExtensionsOf(cert.pCert, &pList) == Extension::kAbsent) {
        ret = 0;
        return ret;
    }
    for (const ASNNode *pCell = pList != nullptr ? pList->m_pHead : nullptr; pCell != nullptr; pCell = pCell->next) {
        const ASN *pId = Child(pCell->oASN, 0);
        const ASN *pCritical = Child(pCell->oASN, 1);
        if (pId == nullptr || pId->m_nTag != kTagOid)
            continue;  // the extension checks refuse an unreadable list
        const bool bCritical = pCritical != nullptr && pCritical->m_nTag == kTagBoolean &&
                               pCritical->m_aValueSize == 1 && pCritical->m_aValue != nullptr &&
                               pCritical->m_aValue[0] != 0;
        if (!bCritical)
            continue;
        bool bProcessed = false;
        for (std::span<const uint8_t> oid : kProcessedExtensions)
            bProcessed = bProcessed || ValueIs(pId, oid);
        if (bProcessed && ValueIs(pId, kOidCertificatePolicies)) {
            const uint32_t nPolicies = CertificatePolicyCount(cert.pCert);
            if (nPolicies == 0) {
                QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                    "%s %u has an unreadable certificatePolicies extension\n", cert.Kind(), cert.Index());
                return ret;
            }
            QTRACE_AS(kVerifyCertificate,
                      "%s %u has a critical certificatePolicies of %u %s: no policy is required, so it does not "
                      "restrict the chain\n", cert.Kind(), cert.Index(), nPolicies, nPolicies == 1 ? "policy" : "policies");
        }
        if (!bProcessed) {
            char szOid[128] = {};
            if (pId->m_aValue != nullptr)
                ConvertToOid(pId->m_aValue, pId->m_aValueSize, szOid);
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u carries the critical extension %s, which the library does not process\n", cert.Kind(),
                cert.Index(), szOid);
            return ret;
        }
    }
    ret = 0;
    return ret;
}

CodeSigning CodeSigningUsage(const X509Certificate *pCert, std::span<const uint8_t> purpose, bool bAnyCounts)
{
    ScopedAsn usage;
    Extension found = FindExtension(pCert, kOidExtKeyUsage, usage);
    if (found == Extension::kFound && usage.asn.m_nTag != kTagSequence)
        found = Extension::kUnreadable;
    if (found == Extension::kUnreadable)
        return CodeSigning::kUnreadable;
    if (found == Extension::kAbsent)
        return CodeSigning::kAbsent;
    for (const ASNNode *pCell = usage.asn.m_pHead; pCell != nullptr; pCell = pCell->next) {
        const ASN *pPurpose = pCell->oASN;
        if (pPurpose != nullptr && pPurpose->m_nTag == kTagOid &&
            (ValueIs(pPurpose, purpose) || (bAnyCounts && ValueIs(pPurpose, kOidAnyExtendedKeyUsage))))
            return CodeSigning::kAllowed;
    }
    return CodeSigning::kRefused;
}

Extension KeyUsageBits(const X509Certificate *pCert, uint8_t *pBits)
{
    ScopedAsn usage;
    Extension found = FindExtension(pCert, kOidKeyUsage, usage);
    if (found == Extension::kFound && usage.asn.m_nTag != kTagBitString)
        found = Extension::kUnreadable;
    if (found != Extension::kFound)
        return found;
    return quarnel::FirstNamedBits(&usage.asn, pBits) ? Extension::kFound : Extension::kUnreadable;
}

int32_t CheckCodeSigningUsage(const X509Certificate *pSigner)
{
    int32_t ret = -1;
    switch (CodeSigningUsage(pSigner)) {
    case CodeSigning::kAbsent:
    case CodeSigning::kAllowed:
        break;
    case CodeSigning::kUnreadable:
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
            "Signing cert has an unreadable extensions list or extendedKeyUsage extension\n");
        return ret;
    case CodeSigning::kRefused:
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
            "Signing cert is not for code signing: its extendedKeyUsage lists neither codeSigning "
            "nor anyExtendedKeyUsage\n");
        return ret;
    }
    uint8_t bits = 0;
    const Extension found = KeyUsageBits(pSigner, &bits);
    if (found == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate, "Signing cert has an unreadable keyUsage extension\n");
        return ret;
    }
    if (found == Extension::kFound && (bits & kDigitalSignatureMask) == 0) {
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
            "Signing cert may not sign: its keyUsage lacks digitalSignature\n");
        return ret;
    }
    switch (NetscapeCertTypeBits(pSigner, &bits)) {
    case Extension::kAbsent:
        break;
    case Extension::kUnreadable:
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate, "Signing cert has an unreadable Netscape Cert Type extension\n");
        return ret;
    case Extension::kFound:
        if ((bits & kObjectSigningMask) == 0) {
            QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
                "Signing cert is not for code signing: its Netscape Cert Type lacks objectSigning\n");
            return ret;
        }
        break;
    }
    ret = CheckCriticalExtensions({pSigner, false});
    return ret;
}

Thumbprints ThumbprintsOf(const X509Certificate *pCert)
{
    Thumbprints t;
    uint8_t *pBytes = nullptr;
    uint32_t nBytes = 0;
    if (pCert->certASN != nullptr)
        (void)GetBytes(pCert->certASN, &pBytes, &nBytes, 0);
    quarnel::MallocPtr<uint8_t> bytes(pBytes);
    if (bytes) {
        (void)GetHashStr(bytes.get(), nBytes, t.sha1, nullptr, HASH_SHA1);
        uint8_t sha256[65] = {};
        if (GetHashStr(bytes.get(), nBytes, sha256, nullptr, HASH_SHA256) == 0)
            std::memcpy(t.sha256, sha256, sizeof t.sha256);
    }
    return t;
}

// The SHA-1 thumbprint into the 21-byte area (all zero on failure).
void Thumbprint(const X509Certificate *pCert, uint8_t (&thumbprint)[21])
{
    const Thumbprints t = ThumbprintsOf(pCert);
    std::memcpy(thumbprint, t.sha1, sizeof thumbprint);
}

// Lower-case hex of a thumbprint, for messages.
std::array<char, 41> ThumbprintHex(const uint8_t (&thumbprint)[21])
{
    std::array<char, 41> hex{};
    for (size_t i = 0; i < 20; ++i)
        std::snprintf(&hex[2 * i], 3, "%02x", thumbprint[i]);
    return hex;
}

// A certificate whose SHA-1 or SHA-256 thumbprint the policy lists, or that
// is identical to one of its anchors, ends the climb. Logs nothing.
Anchored TrustOf(const X509Certificate *pCert, const quarnel::Trust &trust)
{
    const Thumbprints t = ThumbprintsOf(pCert);
    static constexpr uint8_t kZero[20] = {};
    if (std::memcmp(t.sha1, kZero, sizeof kZero) == 0)
        return Anchored::kNo;
    for (const auto &key : trust.keys)
        if (std::memcmp(t.sha1, key, sizeof key) == 0)
            return Anchored::kListed;
    for (const auto &key : trust.keys256)
        if (std::memcmp(t.sha256, key, sizeof key) == 0)
            return Anchored::kListed256;
    uint8_t sha1[20];
    std::memcpy(sha1, t.sha1, sizeof sha1);
    if (trust.pAnchors != nullptr && trust.pAnchors->Holds(sha1, t.sha256))
        return Anchored::kGiven;
    return Anchored::kNo;
}

// The bits of |pCert|'s RSA modulus, or 0 when it has no readable RSA key.
uint32_t RsaKeyBits(const X509Certificate *pCert)
{
    ScopedAsn key;
    const ASN *pKeyBits = pCert->subjectPublicKey;
    if (pKeyBits == nullptr)
        return 0;
    quarnel::ByteReader bits(pKeyBits->m_aValue, pKeyBits->m_aValueSize);
    if (!bits.Skip(1) || FillASN1(bits.Data(), static_cast<uint32_t>(bits.Remaining()), &key.asn) != 0)
        return 0;
    const ASN *pModulus = Child(&key.asn, 0);
    if (pModulus == nullptr || pModulus->m_nTag != kTagInteger)
        return 0;
    quarnel::ByteReader modulus(pModulus->m_aValue, pModulus->m_aValueSize);
    uint8_t first = 0;
    while (modulus.Remaining() > 1 && modulus.At(0, &first) && first == 0)
        (void)modulus.Skip(1);
    if (!modulus.At(0, &first) || first == 0)
        return 0;
    uint32_t nBits = static_cast<uint32_t>(modulus.Remaining()) * 8;
    for (uint8_t mask = 0x80; (first & mask) == 0; mask >>= 1)
        --nBits;
    return nBits;
}

// The curve bits of |pCert|'s EC key, or 0 when it has no usable one.
uint32_t EcKeyBits(const X509Certificate *pCert)
{
    quarnel::EcKey key;
    return quarnel::ReadEcKey(pCert, &key, false) == quarnel::EcKeyRead::kOk ? key.bits : 0;
}

// An ECDSA signature |pSig|[0, nSig) over |pDigest| by |pCert|'s EC key.
// |who| names the signature in messages ("Certificate 2", "Signing cert");
// a key or signature value that cannot be used is refused at |priority|
// with |status|, one that does not verify is traced and refused by the
// caller. 0 when it verifies.
int32_t CheckEcdsa(const X509Certificate *pCert, const uint8_t *pDigest, uint32_t nDigest, const uint8_t *pSig,
                   size_t nSig, const char *who, const char *keyOwner, int priority, int32_t status, const char *op)
{
    quarnel::EcKey key;
    const quarnel::EcKeyRead read = quarnel::ReadEcKey(pCert, &key);
    if (read != quarnel::EcKeyRead::kOk) {
        QREFUSE_AT_AS(priority, status, op, "%s has %s\n", keyOwner, EcKeyProblem(read, key).data());
        return -1;
    }
    const quarnel::EcSignatureForm form = quarnel::CheckEcdsaSignatureForm(pSig, nSig);
    if (form != quarnel::EcSignatureForm::kOk) {
        QREFUSE_AT_AS(priority, VERIFY_ERR_MALFORMED, op, "%s: its ECDSA signature value %s\n", who,
                      EcSignatureProblem(form));
        return -1;
    }
    if (quarnel::VerifyEcdsa(key, pDigest, nDigest, pSig, nSig) != 1) {
        QTRACE_AS(op, "%s: its ECDSA signature does not verify with the %s key of %s\n", who, key.curve, keyOwner);
        return -1;
    }
    return 0;
}

bool IssuerEmbedded(const X509Collection *pCollection, const X509Certificate *pCert)
{
    for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next)
        if (Issues(p, pCert))
            return true;
    return false;
}

bool VerifiedLinks::Holds(const ASN *pIssuer, const ASN *pChild, uint8_t form) const
{
    if (pIssuer == nullptr || pChild == nullptr || pIssuer->m_aValue == nullptr || pChild->m_aValue == nullptr)
        return false;
    for (const Entry &e : m_entries.Span()) {
        if (e.form != form || e.nIssuer != pIssuer->m_aValueSize || e.nChild != pChild->m_aValueSize)
            continue;
        const uint8_t *pKept = m_bytes.Data() + e.offset;
        if (std::memcmp(pKept, pIssuer->m_aValue, e.nIssuer) == 0 &&
            std::memcmp(pKept + e.nIssuer, pChild->m_aValue, e.nChild) == 0)
            return true;
    }
    return false;
}

void VerifiedLinks::Add(const ASN *pIssuer, const ASN *pChild, uint8_t form)
{
    if (pIssuer == nullptr || pChild == nullptr || pIssuer->m_aValue == nullptr || pChild->m_aValue == nullptr)
        return;
    const size_t n = size_t{pIssuer->m_aValueSize} + pChild->m_aValueSize;
    const size_t offset = m_bytes.Size();
    if (n > kMaxBytes - offset || !m_bytes.Reserve(offset + n))
        return;
    (void)m_bytes.Append(pIssuer->m_aValue, pIssuer->m_aValueSize);
    (void)m_bytes.Append(pChild->m_aValue, pChild->m_aValueSize);
    if (!m_entries.Push({offset, pIssuer->m_aValueSize, pChild->m_aValueSize, form}))
        return;  // the bytes stay unused; nothing points at them
}

LinkBudgetScope::LinkBudgetScope() : m_bOwner(t_pLinkBudget == nullptr)
{
    if (m_bOwner)
        t_pLinkBudget = &m_budget;
}

LinkBudgetScope::~LinkBudgetScope()
{
    if (m_bOwner)
        t_pLinkBudget = nullptr;
}

bool LinkBudgetScope::Exhausted() const { return m_bOwner && m_budget.exhausted; }

// The deny list names this certificate by its SHA-1 or SHA-256 thumbprint.
bool DeniedCertificate(const X509Certificate *pCert, const quarnel::Trust &trust)
{
    if (trust.deny.empty())
        return false;
    const Thumbprints t = ThumbprintsOf(pCert);
    for (const quarnel::DenyEntry &e : trust.deny)
        if (e.kind != DENY_IMAGE_DIGEST && ((e.size == 20 && std::memcmp(e.digest, t.sha1, 20) == 0) ||
                                            (e.size == 32 && std::memcmp(e.digest, t.sha256, 32) == 0)))
            return true;
    return false;
}

ClimbEnd ClimbChain(const X509Collection *pCollection, const X509Certificate *pSigner, const Trust &trust,
                    ChainEnd *pEnd, ClimbPath &path, Purpose purpose)
{
    const X509Certificate *pCurrent = pSigner;
    uint32_t nLinkChecks = 0;
    uint32_t nCaBelow = 0;  // CA certificates climbed above the signing certificate, self-issued ones not counted
    for (;;) {
        pEnd->pTop = pCurrent;  // where the climb stands, for the report
        const Anchored anchored = TrustOf(pCurrent, trust);
        if (anchored == Anchored::kGiven && CheckAnchorDenied(pCurrent, trust, true) != 0)
            return ClimbEnd::kRefused;
        if (anchored != Anchored::kNo) {
            pEnd->pTop = pCurrent;
            pEnd->anchored = anchored;
            break;
        }
        const X509Certificate *pIssuer = nullptr;
        Found found = FindAnchorIssuer(pCurrent, trust, &nLinkChecks, &pIssuer);
        if (found == Found::kIssuer) {
            if (CheckLinkFloors({pIssuer, true}, pCurrent, trust) != 0 ||
                CheckIssuer({pIssuer, true}, pCurrent, nCaBelow, purpose) != 0 || CheckAnchorDenied(pIssuer, trust) != 0)
                return ClimbEnd::kRefused;
            pEnd->pTop = pCurrent;
            pEnd->anchored = Anchored::kGiven;
            pEnd->pAnchor = pIssuer;
            break;
        }
        if (found == Found::kFailed && quarnel::RefusalRecorded())
            return ClimbEnd::kRefused;
        found = FindEmbeddedIssuer(pCollection, pCurrent, trust, path, &nLinkChecks, &pIssuer);
        if (found == Found::kFailed)
            return quarnel::RefusalRecorded() ? ClimbEnd::kRefused : ClimbEnd::kLinkFailed;
        if (found == Found::kIssuer) {
            if (CheckLinkFloors({pIssuer, false}, pCurrent, trust) != 0 ||
                CheckIssuer({pIssuer, false}, pCurrent, nCaBelow, purpose) != 0)
                return ClimbEnd::kRefused;
            if (!SelfIssued(pIssuer))
                ++nCaBelow;
            path.Add(pCurrent);
            pCurrent = pIssuer;
            continue;
        }
        // No other issuer: a self-issued top must carry its own signature.
        if (SelfIssued(pCurrent)) {
            if (!CountLinkCheck(&nLinkChecks))
                return ClimbEnd::kRefused;
            if (CheckLinkOnce({pCurrent, false}, pCurrent, trust) != 0)
                return pCurrent->tbsHash == nullptr ? ClimbEnd::kNoHash : ClimbEnd::kLinkFailed;
        }
        pEnd->pTop = pCurrent;
        pEnd->anchored = Anchored::kNo;
        break;
    }

    // The own signature of a trusted certificate is never used, so a top
    // that the policy trusts needs no digest of its own.
    if (pEnd->anchored == Anchored::kNo && pEnd->pTop->tbsHash == nullptr)
        return ClimbEnd::kNoHash;
    return ClimbEnd::kTop;
}

// Cross-signed: an anchor (for code or for timestamps), or a certificate
// read that the policy pins, has |pTop|'s subject and key under another
// thumbprint. Else the first pin that no certificate read carries; when the
// pins hold the whole built-in table, its entries are the table's, not pins
// the caller chose, and are not named.
UntrustedHint UntrustedEndHint(const X509Collection *pCollection, const X509Certificate *pTop, const Trust &trust,
                               const SignatureSeen &seen)
{
    UntrustedHint hint;
    const Thumbprints top = ThumbprintsOf(pTop);
    const size_t nPins = trust.keys.size() + trust.keys256.size();
    quarnel::Grow<uint8_t> matched;  // one per pin: SHA-1 pins, then SHA-256 ones
    for (size_t i = 0; i < nPins; ++i)
        if (!matched.Push(0))
            return hint;
    ForEachSeenCertificate(pCollection, trust, seen, [&](const X509Certificate *p) {
        const Thumbprints t = ThumbprintsOf(p);
        uint8_t sha1[20];
        std::memcpy(sha1, t.sha1, sizeof sha1);
        const bool bTrusted = TrustOf(p, trust) != Anchored::kNo ||
                              (trust.pTsaAnchors != nullptr && trust.pTsaAnchors->Holds(sha1, t.sha256));
        if (!hint.bCrossSigned && bTrusted && std::memcmp(t.sha256, top.sha256, sizeof top.sha256) != 0 &&
            SameSubjectAndKey(p, pTop))
            hint.bCrossSigned = true;
        for (size_t i = 0; i < trust.keys.size(); ++i)
            matched.Data()[i] |= std::memcmp(t.sha1, trust.keys[i], 20) == 0 ? 1 : 0;
        for (size_t i = 0; i < trust.keys256.size(); ++i)
            matched.Data()[trust.keys.size() + i] |= std::memcmp(t.sha256, trust.keys256[i], 32) == 0 ? 1 : 0;
    });
    if (hint.bCrossSigned)
        return hint;
    const auto inTable = [](const uint8_t(&key)[20]) {
        for (uint32_t i = 0; i < SIZE_OF_TRUSTED_KEYS; ++i)
            if (std::memcmp(TRUSTED_KEYS[i], key, 20) == 0)
                return true;
        return false;
    };
    bool bWholeTable = SIZE_OF_TRUSTED_KEYS != 0;
    for (uint32_t i = 0; bWholeTable && i < SIZE_OF_TRUSTED_KEYS; ++i) {
        bool bHeld = false;
        for (const auto &key : trust.keys)
            bHeld = bHeld || std::memcmp(TRUSTED_KEYS[i], key, 20) == 0;
        bWholeTable = bHeld;
    }
    for (size_t i = 0; i < nPins && hint.pin[0] == '\0'; ++i) {
        if (matched.Data()[i] != 0)
            continue;
        if (i < trust.keys.size()) {
            if (bWholeTable && inTable(trust.keys[i]))
                continue;
            for (size_t k = 0; k < 20; ++k)
                std::snprintf(&hint.pin[2 * k], 3, "%02x", trust.keys[i][k]);
        } else {
            for (size_t k = 0; k < 32; ++k)
                std::snprintf(&hint.pin[2 * k], 3, "%02x", trust.keys256[i - trust.keys.size()][k]);
        }
    }
    return hint;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

int32_t CheckChainTimes(const ClimbPath &path, const ChainEnd &end, int64_t at, int64_t signerAt, const char *op)
{
    for (uint32_t i = 0; i < path.Count(); ++i)
        if (CheckValidAt({path[i], false}, i == 0 ? signerAt : at, op) != 0)
            return -1;
    if (end.pTop != nullptr && CheckValidAt({end.pTop, false}, path.Count() == 0 ? signerAt : at, op) != 0)
        return -1;
    if (end.pAnchor != nullptr && CheckValidAt({end.pAnchor, true}, at, op) != 0)
        return -1;
    return 0;
}

void RefuseUntrustedEnd(const X509Collection *pCollection, const X509Certificate *pTop, const Trust &trust,
                        const SignatureSeen &seen, const char *op)
{
    uint8_t thumbprint[21];
    Thumbprint(pTop, thumbprint);
    const UntrustedHint hint = UntrustedEndHint(pCollection, pTop, trust, seen);
    if (hint.bCrossSigned) {
        QREFUSE_AS(VERIFY_ERR_UNTRUSTED, op,
                   "Chain ends untrusted at certificate %u, issued by [%s]: the file embeds a cross-signed copy of "
                   "[%s]; trust it with --trust-pem, or pin thumbprint %s\n",
                   pTop->index, NameText(IssuerName(pTop)).data(), NameText(SubjectName(pTop)).data(),
                   ThumbprintHex(thumbprint).data());
        return;
    }
    const bool bEmbedded = IssuerEmbedded(pCollection, pTop);
    QREFUSE_AS(VERIFY_ERR_UNTRUSTED, op,
               "Chain ends untrusted at certificate %u [%s], thumbprint %s, issued by [%s]%s%s%s%s\n", pTop->index,
               NameText(SubjectName(pTop)).data(), ThumbprintHex(thumbprint).data(), NameText(IssuerName(pTop)).data(),
               bEmbedded ? "" : ", which is neither embedded nor an anchor of the policy",
               hint.pin[0] == '\0' ? "" : "; pin ", hint.pin,
               hint.pin[0] == '\0' ? "" : " names no certificate of the signature: a root it does not embed is trusted with --trust-pem");
}

int32_t VerifyRsaDigest(const X509Certificate *pCert, const ASN *pSignature, const uint8_t *pDigest,
                        uint32_t nDigest, HashType iHashType)
{
    // subjectPublicKey BIT STRING: one unused-bits byte, then
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    const ASN *pKeyBits = pCert->subjectPublicKey;
    const int nid = RsaDigestNid(iHashType);
    if (pKeyBits == nullptr || pSignature == nullptr || pSignature->m_aValue == nullptr || nid == 0)
        return -1;
    ByteReader bits(pKeyBits->m_aValue, pKeyBits->m_aValueSize);
    ScopedAsn key;
    if (!bits.Skip(1))
        return -1;
    (void)FillASN1(bits.Data(), static_cast<uint32_t>(bits.Remaining()), &key.asn);
    const ASN *pModulus = Child(&key.asn, 0);
    const ASN *pExponent = Child(&key.asn, 1);
    if (pModulus == nullptr || pModulus->m_nTag != kTagInteger || pExponent == nullptr)
        return -1;
    BignumPtr modulus = BignumOf(pModulus);
    BignumPtr exponent = BignumOf(pExponent);
    RsaPtr rsa(RSA_new());
    if (!modulus || !exponent || !rsa || RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr) != 1)
        return -1;
    (void)modulus.release();  // the key object owns the numbers now
    (void)exponent.release();
    return RSA_verify(nid, pDigest, nDigest, pSignature->m_aValue, pSignature->m_aValueSize, rsa.get()) == 1 ? 0 : -1;
}

}  // namespace quarnel
