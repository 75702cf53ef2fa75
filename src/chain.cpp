// SPDX-License-Identifier: Apache-2.0
// chain.cpp: the chain of one signature: the CA and usage rules over each
// certificate's facts (each rule in one place, whatever kind of issuer it
// judges), the policy's floors on each link, trust lookup by thumbprint and
// anchor, the climb with its typed end and its budget of links, the hint for
// an untrusted end, and the dates of an accepted chain. It logs its own
// refusals and none of the records the signer check has always logged:
// those are the driver's.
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

// |issuer| signs |pChild| in the accepted chain, so it must be a CA,
// whether embedded, pinned or an anchor: basicConstraints with cA TRUE, a
// pathLenConstraint that allows the |nBelow| CA certificates already climbed
// above the signing certificate, keyCertSign when it carries keyUsage, code
// signing when it carries extendedKeyUsage, objectSigningCA when it carries
// a Netscape Cert Type, and no critical extension the library does not
// process. A TSA's issuers must allow time stamping in place of code
// signing; their Netscape Cert Type is not read.
int32_t CheckIssuer(Verification &v, CertRef issuer, const X509Certificate *pChild, uint32_t nBelow,
                    Purpose purpose = Purpose::kCodeSigning)
{
    int32_t ret = -1;
    const X509Certificate *pIssuer = issuer.pCert;
    CertFacts &facts = v.Facts(pIssuer);
    const ExtensionFacts &ext = facts.Extensions();

    if (ext.basicConstraints == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u has an unreadable extensions list or basicConstraints extension\n", issuer.Kind(), issuer.Index());
        return ret;
    }
    bool bCa = ext.basicConstraints == Extension::kFound && ext.bCa;
    // A self-issued version 1 certificate has no extensions to say so and
    // is taken for a CA, as OpenSSL takes it: old roots are of this kind.
    if (ext.basicConstraints == Extension::kAbsent && pIssuer->version == 0 && SelfIssued(pIssuer))
        bCa = true;
    if (!bCa) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u is not a CA (no basicConstraints with cA TRUE) and may not issue certificate %u\n", issuer.Kind(),
            issuer.Index(), pChild->index);
        return ret;
    }
    if (ext.pathLen == PathLen::kInvalid) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate, "%s %u has an invalid pathLenConstraint\n", issuer.Kind(),
            issuer.Index());
        return ret;
    }
    if (ext.pathLen == PathLen::kLimit && nBelow > ext.pathLenMax) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u allows %u CA certificates below it (pathLenConstraint), the chain has %u\n", issuer.Kind(),
            issuer.Index(), ext.pathLenMax, nBelow);
        return ret;
    }

    if (ext.keyUsage == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u has an unreadable extensions list or keyUsage extension\n", issuer.Kind(), issuer.Index());
        return ret;
    }
    if (ext.keyUsage == Extension::kFound && (ext.keyUsageBits & kKeyUsageKeyCertSign) == 0) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u may not sign certificates: its keyUsage lacks keyCertSign\n", issuer.Kind(), issuer.Index());
        return ret;
    }

    const bool bTsa = purpose == Purpose::kTimeStamping;
    switch (CodeSigningUsage(facts, bTsa ? std::span<const uint8_t>(kOidTimeStamping) : kOidCodeSigning)) {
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
        if (ext.netscapeCertType == Extension::kUnreadable) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u has an unreadable extensions list or Netscape Cert Type extension\n", issuer.Kind(),
                issuer.Index());
            return ret;
        }
        if (ext.netscapeCertType == Extension::kFound && (ext.netscapeBits & kNetscapeObjectSigningCa) == 0) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u may not issue code-signing certificates: its Netscape Cert Type lacks objectSigningCA\n",
                issuer.Kind(), issuer.Index());
            return ret;
        }
    }
    ret = CheckCriticalExtensions(v, issuer);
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
int32_t CheckLink(Verification &v, CertRef parent, const X509Certificate *pChild, const quarnel::Trust &trust)
{
    const HashType ecDigest = quarnel::EcdsaSignatureDigest(pChild->signatureAlgorithm);
    const bool bEcKey = v.Facts(parent.pCert).Key().bEc;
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
    return CheckEcdsa(v, parent.pCert, pChild->tbsHash, pChild->tbsHashSize, sig.Data(), sig.Remaining(), who, owner,
                      quarnel::kLogError, VERIFY_ERR_CHAIN, kVerifyCertificate);
}

// The policy's floors on one link: the digest of |pChild|'s signature and
// the size of the key that signed it.
int32_t CheckLinkFloors(Verification &v, CertRef issuer, const X509Certificate *pChild, const quarnel::Trust &trust)
{
    int32_t ret = -1;
    if (trust.minDigest != HASH_NONE &&
        quarnel::DigestStrength(pChild->iHashType) < quarnel::DigestStrength(trust.minDigest)) {
        QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
            "Certificate %u is signed with %s, weaker than the policy's floor %s\n", pChild->index,
            quarnel::DigestName(pChild->iHashType), quarnel::DigestName(trust.minDigest));
        return ret;
    }
    CertFacts &facts = v.Facts(issuer.pCert);
    const KeyFacts &key = facts.Key();
    if (trust.bEcdsa && key.bEc) {
        if (key.ecBits < trust.minEcBits) {
            QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                "%s %u has a %u-bit EC key, smaller than the policy's floor of %u bits\n", issuer.Kind(),
                issuer.Index(), key.ecBits, trust.minEcBits);
            return ret;
        }
    } else if (trust.minRsaBits != 0) {
        const uint32_t nBits = facts.RsaBits();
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


// CheckLink, each link verified once per verification: one verified before
// in |v| (the same issuer and child, as encoded) is not verified again. The
// budget counts it all the same, before.
int32_t CheckLinkOnce(Verification &v, CertRef parent, const X509Certificate *pChild, const quarnel::Trust &trust)
{
    const ASN *pIssuer = parent.pCert->certASN;
    const ASN *pSubject = pChild->certASN;
    const uint8_t form = trust.bEcdsa ? 1 : 0;
    if (v.Links().Holds(pIssuer, pSubject, form))
        return 0;
    const int32_t ret = CheckLink(v, parent, pChild, trust);
    if (ret == 0)
        v.Links().Add(pIssuer, pSubject, form);
    return ret;
}

enum class Found { kIssuer, kNone, kFailed };

// The anchor whose name is |pCurrent|'s issuer and whose key signed it.
// Anchors are tried first, whatever copies of them the bag holds, so that
// a cross-signed or damaged copy cannot hide the anchor.
Found FindAnchorIssuer(Verification &v, const X509Certificate *pCurrent, const quarnel::Trust &trust,
                       const X509Certificate **ppIssuer)
{
    const quarnel::AnchorSet *pAnchors = trust.pAnchors;
    const ASN *pIssuerName = IssuerName(pCurrent);
    if (pAnchors == nullptr || pIssuerName == nullptr)
        return Found::kNone;
    const uint32_t hash = quarnel::NameHash(pIssuerName);
    for (uint32_t i = pAnchors->NextNamed(pIssuerName, hash, 0); i < pAnchors->Count();
         i = pAnchors->NextNamed(pIssuerName, hash, i + 1)) {
        if (!v.SpendLink())
            return Found::kFailed;
        if (CheckLinkOnce(v, {pAnchors->Certificate(i), true}, pCurrent, trust) == 0) {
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
Found FindEmbeddedIssuer(Verification &v, const X509Collection *pCollection, const X509Certificate *pCurrent,
                         const quarnel::Trust &trust, const ClimbPath &path, const X509Certificate **ppIssuer)
{
    bool bNamed = false;
    for (const bool bTrustedPass : {true, false}) {
        for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next) {
            if (p == pCurrent || path.Holds(p) || !Issues(p, pCurrent) ||
                (TrustOf(v, p, trust) != Anchored::kNo) != bTrustedPass)
                continue;
            bNamed = true;
            if (!v.SpendLink())
                return Found::kFailed;
            if (CheckLinkOnce(v, {p, false}, pCurrent, trust) == 0) {
                *ppIssuer = p;
                return Found::kIssuer;
            }
        }
    }
    return bNamed ? Found::kFailed : Found::kNone;
}

// An anchor that ends a chain is refused when the deny list names it.
int32_t CheckAnchorDenied(Verification &v, const X509Certificate *pAnchor, const Trust &trust,
                          bool bEmbeddedCopy = false)
{
    if (!DeniedCertificate(v, pAnchor, trust))
        return 0;
    QREFUSE_AS(VERIFY_ERR_DENIED, kVerifyCertificate, "%s %u [%s] is on the deny list\n",
               bEmbeddedCopy ? "certificate (a copy of an anchor)" : "anchor", pAnchor->index,
               v.Facts(pAnchor).SubjectText());
    return -1;
}

// Same subject (as encoded, or as the same text from another encoding) and
// same public key bits.
bool SameSubjectAndKey(Verification &v, const X509Certificate *a, const X509Certificate *b)
{
    const ASN *ka = a->subjectPublicKey;
    const ASN *kb = b->subjectPublicKey;
    if (ka == nullptr || kb == nullptr || ka->m_aValueSize != kb->m_aValueSize ||
        !SameBytes(ka->m_aValue, kb->m_aValue, ka->m_aValueSize))
        return false;
    if (SameName(SubjectName(a), SubjectName(b)))
        return true;
    const char *ta = v.Facts(a).SubjectText();
    const char *tb = v.Facts(b).SubjectText();
    return ta[0] != '\0' && std::strcmp(ta, tb) == 0;
}

// |cert| is valid at |at|: notBefore <= at <= notAfter. |op| names the
// operation in the records.
int32_t CheckValidAt(Verification &v, CertRef cert, int64_t at, const char *op)
{
    CertFacts &facts = v.Facts(cert.pCert);
    const ValidityFacts &validity = facts.Validity();
    if (!validity.bReadable) {
        QREFUSE_AS(VERIFY_ERR_TIME, op, "%s %u [%s] has no readable validity (UTCTime or GeneralizedTime in Z)\n",
                   cert.Kind(), cert.Index(), facts.SubjectText());
        return -1;
    }
    if (at < validity.notBefore || at > validity.notAfter) {
        QREFUSE_AS(VERIFY_ERR_TIME, op, "%s %u [%s] is not valid at %s: it is valid from %s to %s\n", cert.Kind(),
                   cert.Index(), facts.SubjectText(), quarnel::TimeText(at).data(),
                   quarnel::TimeText(validity.notBefore).data(), quarnel::TimeText(validity.notAfter).data());
        return -1;
    }
    return 0;
}

// Calls |visit| with every certificate one verification reads: the bag of
// the chain climbed, the signature's own bag and the bags of its timestamp
// tokens (as many as are judged), then the anchors. Another copy of a
// certificate may be visited more than once.
template <typename Visit>
void ForEachSeenCertificate(Verification &v, const X509Collection *pCollection, const Trust &trust,
                            const SignatureSeen &seen, Visit &&visit)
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
            OwnedCollection certs(v);
            uint32_t nCerts = 0;
            for (const ASNNode *pCell = pSet->m_pHead; pCell != nullptr; pCell = pCell->next) {
                if (!IsTag(pCell->oASN, kTagSequence))
                    continue;  // another choice than a certificate
                if (quarnel::AddCertificate(&certs.certs, pCell->oASN, nCerts, quarnel::kLogTrace, false,
                                            quarnel::kStrictlyDecoded) != 0)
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

// An anchor of |pSet| is the very certificate of thumbprints |t|.
bool AnchorHolds(const quarnel::AnchorSet *pSet, const CertThumbprints &t)
{
    return pSet != nullptr && pSet->Holds(t.sha1, t.sha256);
}

}  // namespace

bool Verification::SpendLink()
{
    if (m_nLinks == MAX_CHAIN_LINK_CHECKS) {
        m_bLinksExhausted = true;
        QREFUSE_AS(VERIFY_ERR_LIMIT, kVerifyCertificate, "Chain refused: more than %u certificate links to check\n",
                   MAX_CHAIN_LINK_CHECKS);
        return false;
    }
    ++m_nLinks;
    return true;
}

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

X509Certificate *NextNamedCertificate(const X509Collection *pCollection, const X509Certificate *pAfter,
                                      const char (&issuer)[1024], const ASN *pSerial)
{
    X509Certificate *p = pAfter != nullptr ? pAfter->next : pCollection->head;
    for (; p != nullptr; p = p->next) {
        const ASN *pOwn = p->serialNumber;
        if (SameIssuer(p->issuer, issuer) && pOwn != nullptr && pSerial != nullptr &&
            pOwn->m_aValueSize == pSerial->m_aValueSize &&
            SameBytes(pOwn->m_aValue, pSerial->m_aValue, pOwn->m_aValueSize))
            return p;
    }
    return nullptr;
}

int32_t CheckCriticalExtensions(Verification &v, CertRef cert)
{
    int32_t ret = -1;
    const ExtensionFacts &ext = v.Facts(cert.pCert).Extensions();
    if (ext.nCriticalPolicies != 0)
        QTRACE_AS(kVerifyCertificate,
                  "%s %u has a critical certificatePolicies of %u %s: no policy is required, so it does not "
                  "restrict the chain\n", cert.Kind(), cert.Index(), ext.nCriticalPolicies,
                  ext.nCriticalPolicies == 1 ? "policy" : "policies");
    switch (ext.critical) {
    case Critical::kProcessed:
        break;
    case Critical::kUnreadablePolicies:
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate, "%s %u has an unreadable certificatePolicies extension\n",
                   cert.Kind(), cert.Index());
        return ret;
    case Critical::kUnprocessed:
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u carries the critical extension %s, which the library does not process\n", cert.Kind(),
            cert.Index(), ext.unprocessedOid);
        return ret;
    }
    ret = 0;
    return ret;
}

CodeSigning CodeSigningUsage(CertFacts &facts, std::span<const uint8_t> purpose, bool bAnyCounts)
{
    const ExtensionFacts &ext = facts.Extensions();
    switch (ext.extKeyUsage) {
    case Extension::kAbsent:
        return CodeSigning::kAbsent;
    case Extension::kUnreadable:
        return CodeSigning::kUnreadable;
    case Extension::kFound:
        break;
    }
    return Allows(ext, purpose, bAnyCounts) ? CodeSigning::kAllowed : CodeSigning::kRefused;
}

int32_t CheckCodeSigningUsage(Verification &v, const X509Certificate *pSigner)
{
    int32_t ret = -1;
    CertFacts &facts = v.Facts(pSigner);
    switch (CodeSigningUsage(facts)) {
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
    const ExtensionFacts &ext = facts.Extensions();
    if (ext.keyUsage == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate, "Signing cert has an unreadable keyUsage extension\n");
        return ret;
    }
    if (ext.keyUsage == Extension::kFound && (ext.keyUsageBits & kKeyUsageDigitalSignature) == 0) {
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
            "Signing cert may not sign: its keyUsage lacks digitalSignature\n");
        return ret;
    }
    switch (ext.netscapeCertType) {
    case Extension::kAbsent:
        break;
    case Extension::kUnreadable:
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate, "Signing cert has an unreadable Netscape Cert Type extension\n");
        return ret;
    case Extension::kFound:
        if ((ext.netscapeBits & kNetscapeObjectSigning) == 0) {
            QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
                "Signing cert is not for code signing: its Netscape Cert Type lacks objectSigning\n");
            return ret;
        }
        break;
    }
    ret = CheckCriticalExtensions(v, {pSigner, false});
    return ret;
}

// Lower-case hex of a thumbprint, for messages.
std::array<char, 41> ThumbprintHex(const uint8_t (&thumbprint)[20])
{
    std::array<char, 41> hex{};
    for (size_t i = 0; i < 20; ++i)
        std::snprintf(&hex[2 * i], 3, "%02x", thumbprint[i]);
    return hex;
}

// A certificate whose SHA-1 or SHA-256 thumbprint the policy lists, or that
// is identical to one of its anchors, ends the climb. Logs nothing.
Anchored TrustOf(Verification &v, const X509Certificate *pCert, const quarnel::Trust &trust)
{
    // The SHA-1 pins need only the SHA-1 thumbprint; the SHA-256 one is
    // taken only for a SHA-256 pin or an anchor of the same SHA-1 (the
    // anchor set's index by SHA-1).
    CertFacts &facts = v.Facts(pCert);
    const uint8_t (&sha1)[20] = facts.Sha1();
    static constexpr uint8_t kZero[20] = {};
    if (std::memcmp(sha1, kZero, sizeof kZero) == 0)
        return Anchored::kNo;
    for (const auto &key : trust.keys)
        if (std::memcmp(sha1, key, sizeof key) == 0)
            return Anchored::kListed;
    const bool bAnchorSha1 = trust.pAnchors != nullptr && trust.pAnchors->HoldsSha1(sha1);
    if (trust.keys256.empty() && !bAnchorSha1)
        return Anchored::kNo;
    const CertThumbprints &t = facts.Thumbprints();
    if (std::memcmp(t.sha1, kZero, sizeof kZero) == 0)
        return Anchored::kNo;
    for (const auto &key : trust.keys256)
        if (std::memcmp(t.sha256, key, sizeof key) == 0)
            return Anchored::kListed256;
    if (bAnchorSha1 && trust.pAnchors->Holds(t.sha1, t.sha256))
        return Anchored::kGiven;
    return Anchored::kNo;
}

int32_t CheckEcdsa(Verification &v, const X509Certificate *pCert, const uint8_t *pDigest, uint32_t nDigest,
                   const uint8_t *pSig, size_t nSig, const char *who, const char *keyOwner, int priority,
                   int32_t status, const char *op)
{
    const quarnel::EcKey *pKey = nullptr;
    const quarnel::EcKeyRead read = v.Facts(pCert).BuiltEcKey(&pKey);
    if (read != quarnel::EcKeyRead::kOk) {
        QREFUSE_AT_AS(priority, status, op, "%s has %s\n", keyOwner, EcKeyProblem(read, *pKey).data());
        return -1;
    }
    const quarnel::EcSignatureForm form = quarnel::CheckEcdsaSignatureForm(pSig, nSig);
    if (form != quarnel::EcSignatureForm::kOk) {
        QREFUSE_AT_AS(priority, VERIFY_ERR_MALFORMED, op, "%s: its ECDSA signature value %s\n", who,
                      EcSignatureProblem(form));
        return -1;
    }
    if (quarnel::VerifyEcdsa(*pKey, pDigest, nDigest, pSig, nSig) != 1) {
        QTRACE_AS(op, "%s: its ECDSA signature does not verify with the %s key of %s\n", who, pKey->curve, keyOwner);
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

// The deny list names this certificate by its SHA-1 or SHA-256 thumbprint.
bool DeniedCertificate(Verification &v, const X509Certificate *pCert, const quarnel::Trust &trust)
{
    if (trust.deny.empty())
        return false;
    const CertThumbprints &t = v.Facts(pCert).Thumbprints();
    for (const quarnel::DenyEntry &e : trust.deny)
        if (e.kind != DENY_IMAGE_DIGEST && ((e.size == 20 && std::memcmp(e.digest, t.sha1, 20) == 0) ||
                                            (e.size == 32 && std::memcmp(e.digest, t.sha256, 32) == 0)))
            return true;
    return false;
}

ClimbEnd ClimbChain(Verification &v, const X509Collection *pCollection, const X509Certificate *pSigner,
                    const Trust &trust, ChainEnd *pEnd, ClimbPath &path, Purpose purpose)
{
    const X509Certificate *pCurrent = pSigner;
    uint32_t nCaBelow = 0;  // CA certificates climbed above the signing certificate, self-issued ones not counted
    for (;;) {
        pEnd->pTop = pCurrent;  // where the climb stands, for the report
        const Anchored anchored = TrustOf(v, pCurrent, trust);
        if (anchored == Anchored::kGiven && CheckAnchorDenied(v, pCurrent, trust, true) != 0)
            return ClimbEnd::kRefused;
        if (anchored != Anchored::kNo) {
            pEnd->pTop = pCurrent;
            pEnd->anchored = anchored;
            break;
        }
        const X509Certificate *pIssuer = nullptr;
        Found found = FindAnchorIssuer(v, pCurrent, trust, &pIssuer);
        if (found == Found::kIssuer) {
            if (CheckLinkFloors(v, {pIssuer, true}, pCurrent, trust) != 0 ||
                CheckIssuer(v, {pIssuer, true}, pCurrent, nCaBelow, purpose) != 0 ||
                CheckAnchorDenied(v, pIssuer, trust) != 0)
                return ClimbEnd::kRefused;
            pEnd->pTop = pCurrent;
            pEnd->anchored = Anchored::kGiven;
            pEnd->pAnchor = pIssuer;
            break;
        }
        if (found == Found::kFailed && quarnel::RefusalRecorded())
            return ClimbEnd::kRefused;
        found = FindEmbeddedIssuer(v, pCollection, pCurrent, trust, path, &pIssuer);
        if (found == Found::kFailed)
            return quarnel::RefusalRecorded() ? ClimbEnd::kRefused : ClimbEnd::kLinkFailed;
        if (found == Found::kIssuer) {
            if (CheckLinkFloors(v, {pIssuer, false}, pCurrent, trust) != 0 ||
                CheckIssuer(v, {pIssuer, false}, pCurrent, nCaBelow, purpose) != 0)
                return ClimbEnd::kRefused;
            if (!SelfIssued(pIssuer))
                ++nCaBelow;
            path.Add(pCurrent);
            pCurrent = pIssuer;
            continue;
        }
        // No other issuer: a self-issued top must carry its own signature.
        if (SelfIssued(pCurrent)) {
            if (!v.SpendLink())
                return ClimbEnd::kRefused;
            if (CheckLinkOnce(v, {pCurrent, false}, pCurrent, trust) != 0)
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

ClimbReport DescribeClimb(Verification &v, const ClimbPath &path, const ChainEnd &end, bool bClimbed,
                          const Trust &trust, ClimbedCertificates &certs)
{
    ClimbReport climb;
    uint32_t n = 0;
    for (uint32_t i = 0; i < path.Count() && n < certs.size(); ++i)
        certs[n++] = path[i];
    if (end.pTop != nullptr && n < certs.size())
        certs[n++] = end.pTop;
    climb.pClimbed = certs.data();
    climb.nClimbed = n;
    if (!bClimbed)
        return climb;
    switch (end.anchored) {
    case Anchored::kListed:
    case Anchored::kListed256:
        climb.chainEnd = CHAIN_TRUSTED_THUMBPRINT;
        break;
    case Anchored::kGiven:
        climb.chainEnd = CHAIN_ANCHOR;
        if (end.pAnchor != nullptr) {
            climb.anchor = static_cast<int32_t>(end.pAnchor->index);
        } else if (trust.pAnchors != nullptr) {
            const CertThumbprints &t = v.Facts(end.pTop).Thumbprints();
            climb.anchor = trust.pAnchors->IndexOf(t.sha1, t.sha256);
        }
        break;
    case Anchored::kNo:
        climb.chainEnd = SelfIssued(end.pTop) ? CHAIN_SELF_ISSUED : CHAIN_ISSUER_MISSING;
        break;
    }
    if (climb.anchor >= 0 && trust.pAnchors != nullptr && static_cast<uint32_t>(climb.anchor) < trust.pAnchors->Count())
        climb.pAnchor = trust.pAnchors->Certificate(static_cast<uint32_t>(climb.anchor));
    return climb;
}

// Cross-signed: an anchor (for code or for timestamps), or a certificate
// read that the policy pins, has |pTop|'s subject and key under another
// thumbprint. Else the first pin that no certificate read carries; when the
// pins hold the whole built-in table, its entries are the table's, not pins
// the caller chose, and are not named.
UntrustedHint UntrustedEndHint(Verification &v, const X509Collection *pCollection, const X509Certificate *pTop,
                               const Trust &trust, const SignatureSeen &seen)
{
    UntrustedHint hint;
    const CertThumbprints top = v.Facts(pTop).Thumbprints();
    const size_t nPins = trust.keys.size() + trust.keys256.size();
    quarnel::Grow<uint8_t> matched;  // one per pin: SHA-1 pins, then SHA-256 ones
    for (size_t i = 0; i < nPins; ++i)
        if (!matched.Push(0))
            return hint;
    ForEachSeenCertificate(v, pCollection, trust, seen, [&](const X509Certificate *p) {
        const CertThumbprints &t = v.Facts(p).Thumbprints();
        const bool bTrusted = TrustOf(v, p, trust) != Anchored::kNo || AnchorHolds(trust.pTsaAnchors, t);
        if (!hint.bCrossSigned && bTrusted && std::memcmp(t.sha256, top.sha256, sizeof top.sha256) != 0 &&
            SameSubjectAndKey(v, p, pTop))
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

int32_t CheckChainTimes(Verification &v, const ClimbPath &path, const ChainEnd &end, int64_t at, int64_t signerAt,
                        const char *op)
{
    for (uint32_t i = 0; i < path.Count(); ++i)
        if (CheckValidAt(v, {path[i], false}, i == 0 ? signerAt : at, op) != 0)
            return -1;
    if (end.pTop != nullptr && CheckValidAt(v, {end.pTop, false}, path.Count() == 0 ? signerAt : at, op) != 0)
        return -1;
    if (end.pAnchor != nullptr && CheckValidAt(v, {end.pAnchor, true}, at, op) != 0)
        return -1;
    return 0;
}

void RefuseUntrustedEnd(Verification &v, const X509Collection *pCollection, const X509Certificate *pTop,
                        const Trust &trust, const SignatureSeen &seen, const char *op)
{
    CertFacts &facts = v.Facts(pTop);
    const UntrustedHint hint = UntrustedEndHint(v, pCollection, pTop, trust, seen);
    if (hint.bCrossSigned) {
        QREFUSE_AS(VERIFY_ERR_UNTRUSTED, op,
                   "Chain ends untrusted at certificate %u, issued by [%s]: the file embeds a cross-signed copy of "
                   "[%s]; trust it with --trust-pem, or pin thumbprint %s\n",
                   pTop->index, facts.IssuerText(), facts.SubjectText(),
                   ThumbprintHex(facts.Thumbprints().sha1).data());
        return;
    }
    const bool bEmbedded = IssuerEmbedded(pCollection, pTop);
    QREFUSE_AS(VERIFY_ERR_UNTRUSTED, op,
               "Chain ends untrusted at certificate %u [%s], thumbprint %s, issued by [%s]%s%s%s%s\n", pTop->index,
               facts.SubjectText(), ThumbprintHex(facts.Thumbprints().sha1).data(), facts.IssuerText(),
               bEmbedded ? "" : ", which is neither embedded nor an anchor of the policy",
               hint.pin[0] == '\0' ? "" : "; pin ", hint.pin,
               hint.pin[0] == '\0' ? "" : " names no certificate of the signature: a root it does not embed is trusted with --trust-pem");
}

int32_t VerifyRsaDigest(const X509Certificate *pCert, const ASN *pSignature, const uint8_t *pDigest,
                        uint32_t nDigest, HashType iHashType)
{
    const int nid = RsaDigestNid(iHashType);
    if (pSignature == nullptr || pSignature->m_aValue == nullptr || nid == 0)
        return -1;
    RsaKeyRead key;
    ReadRsaKey(pCert, &key);
    if (!IsTag(key.pModulus, kTagInteger))
        return -1;
    RsaPtr rsa = RsaKeyOf(key.pModulus, key.pExponent);
    if (!rsa)
        return -1;
    return RSA_verify(nid, pDigest, nDigest, pSignature->m_aValue, pSignature->m_aValueSize, rsa.get()) == 1 ? 0 : -1;
}

}  // namespace quarnel
