// SPDX-License-Identifier: Apache-2.0
// countersign.cpp: RFC 3161 timestamp tokens and PKCS #9 countersignatures,
// each judged whole (its form, its imprint or digest, its signer, its TSA's
// usages and chain under the timestamp trust, its time against the clock) in
// an outcome of its own, so that its refusal is its record's reason and never
// the signature's; and the time policy over a signature's accepted chain.
// Refusals here are traced: a countersignature that does not verify refuses
// nothing by itself.
// rsa_check.h names RSA_free for its key owner.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "countersign.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "certificate.h"
#include "decode.h"
#include "digests.h"
#include "ec_check.h"
#include "log.h"
#include "pkcs7_rules.h"
#include "report.h"
#include "rsa_check.h"
#include "tags.h"
#include "timestamp.h"

namespace quarnel {
namespace {

// The digest an AlgorithmIdentifier names, or null.
const DigestFacts *DigestNamed(const ASN *pAlgorithm)
{
    return IsDigestAlgorithm(pAlgorithm) ? DigestOfOid(Child(pAlgorithm, 0)) : nullptr;
}

// The first value of the attribute |oid| in an attribute list, or null;
// *pCount receives how many attributes of that type there are.
const ASN *AttributeValue(const ASN *pAttributes, std::span<const uint8_t> oid, uint32_t *pCount = nullptr)
{
    const ASN *pFound = nullptr;
    uint32_t n = 0;
    for (const ASNNode *pCell = pAttributes != nullptr ? pAttributes->m_pHead : nullptr; pCell != nullptr;
         pCell = pCell->next) {
        const ASN *pType = Child(pCell->oASN, 0);
        const ASN *pValues = Child(pCell->oASN, 1);
        if (!IsTag(pCell->oASN, kTagSequence) || !IsTag(pType, kTagOid) || !ValueIs(pType, oid) ||
            !IsTag(pValues, kTagSet))
            continue;
        ++n;
        if (pFound == nullptr)
            pFound = Child(pValues, 0);
    }
    if (pCount != nullptr)
        *pCount = n;
    return pFound;
}

// A countersignature's digest meets the policy's floor.
bool MeetsDigestFloor(const DigestFacts *pDigest, const quarnel::Trust &trust, const char *what)
{
    if (trust.minDigest == HASH_NONE ||
        quarnel::DigestStrength(pDigest->type) >= quarnel::DigestStrength(trust.minDigest))
        return true;
    QREFUSE_TRACE_AS(VERIFY_ERR_WEAK, kVerifyTimestamp, "%s refused: its digest %s is weaker than the policy's floor %s\n",
                     what, quarnel::DigestName(pDigest->type), quarnel::DigestName(trust.minDigest));
    return false;
}

// A countersigner (a SignerInfo element |pSignerAsn|): its certificate,
// found by issuer and serial in |pCollection|, its authenticated
// attributes' messageDigest equal to |expected| (by the signer's digest),
// and its RSA signature over the attributes. Returns the certificate, or
// null after a refusal; the subject goes to |tsa| once found. A PKCS #9
// countersignature (|bLegacy|) may sign the bare digest of the attributes,
// without DigestInfo, as timestamp authorities did for years; nothing else
// may (not the file's signer, a certificate link or an RFC 3161 token).
const X509Certificate *CheckCountersigner(Verification &v, const ASN *pSignerAsn, const X509Collection *pCollection,
                                          std::span<const uint8_t> expected, const DigestFacts *pExpectedDigest,
                                          const quarnel::Trust &trust, char (&tsa)[512], const char *what,
                                          bool bLegacy)
{
    if (!IsTag(pSignerAsn, kTagSequence) || !IsTag(Child(pSignerAsn, 0), kTagInteger)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its SignerInfo is not a SEQUENCE\n", what);
        return nullptr;
    }
    // SetSignerInfo reads the first element of a set: a list that holds
    // this signer only.
    ASN list{};
    ASNNode cell{};
    cell.oASN = const_cast<ASN *>(pSignerAsn);
    list.m_pHead = list.m_pTail = &cell;
    list.m_nCount = 1;
    SignerInfo signer{};
    (void)SetSignerInfo(&signer, &list);
    const ASN *pSid = Child(pSignerAsn, 1);
    const DigestFacts *pDigest = DigestNamed(Child(pSignerAsn, 2));
    const int32_t at = IsTag(Child(pSignerAsn, 3), kTagContext0) ? 4 : 3;
    if (!IsTag(pSid, kTagSequence) || signer.serialNumber == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp,
                         "%s refused: its signer is not named by issuer and serial number\n", what);
        return nullptr;
    }
    if (pDigest == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its digest algorithm is unknown\n", what);
        return nullptr;
    }
    if (!MeetsDigestFloor(pDigest, trust, what))
        return nullptr;
    HashType ecNamed = HASH_NONE;
    const quarnel::EcAlgorithm ec =
        trust.bEcdsa ? quarnel::EcdsaAlgorithm(Child(pSignerAsn, at), &ecNamed) : quarnel::EcAlgorithm::kNotEc;
    const bool bEcdsa = ec == quarnel::EcAlgorithm::kEcdsa;
    if (bEcdsa && ecNamed != HASH_NONE && ecNamed != pDigest->type) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp,
                         "%s refused: its signature algorithm names %s, another digest than its digestAlgorithm %s\n",
                         what, quarnel::DigestName(ecNamed), quarnel::DigestName(pDigest->type));
        return nullptr;
    }
    if ((!bEcdsa && !IsRsaAlgorithm(Child(pSignerAsn, at))) || signer.encryptedDigest == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its signature is %s\n", what,
                         trust.bEcdsa ? "neither RSA nor ECDSA" : "not RSA");
        return nullptr;
    }
    // Certificates carry INTEGER serial numbers; the issuer must be the
    // very Name the countersigner names.
    const X509Certificate *pCert = nullptr;
    if (IsTag(signer.serialNumber, kTagInteger))
        for (const X509Certificate *p = NextNamedCertificate(pCollection, nullptr, signer.issuer, signer.serialNumber);
             p != nullptr && pCert == nullptr;
             p = NextNamedCertificate(pCollection, p, signer.issuer, signer.serialNumber))
            if (SameName(IssuerName(p), Child(pSid, 0)))
                pCert = p;
    if (pCert == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its signing certificate is not embedded\n",
                         what);
        return nullptr;
    }
    CertFacts &facts = v.Facts(pCert);
    const KeyFacts &key = facts.Key();
    std::snprintf(tsa, sizeof tsa, "%s", facts.SubjectText());
    const bool bEcKey = trust.bEcdsa && key.bEc;
    if (bEcKey != bEcdsa) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its signing certificate has %s key, and its "
                         "signature is %s\n", what, bEcKey ? "an EC" : "no EC", bEcdsa ? "ECDSA" : "not ECDSA");
        return nullptr;
    }
    if (bEcKey && key.ecBits != 0 && key.ecBits < trust.minEcBits) {
        QREFUSE_TRACE_AS(VERIFY_ERR_WEAK, kVerifyTimestamp,
                         "%s refused: its signing certificate has a %u-bit EC key, smaller than the policy's floor of "
                         "%u bits\n", what, key.ecBits, trust.minEcBits);
        return nullptr;
    }
    if (!bEcKey && trust.minRsaBits != 0 && facts.RsaBits() < trust.minRsaBits) {
        QREFUSE_TRACE_AS(VERIFY_ERR_WEAK, kVerifyTimestamp,
                         "%s refused: its signing certificate has a %u-bit RSA key, smaller than the policy's floor of "
                         "%u bits\n", what, facts.RsaBits(), trust.minRsaBits);
        return nullptr;
    }
    const ASN *pAttributes = signer.authenticatedAttributes;
    uint32_t nDigests = 0;
    const ASN *pMessageDigest = AttributeValue(pAttributes, kOidMessageDigestAttr, &nDigests);
    if (pAttributes == nullptr || nDigests != 1 || !IsTag(pMessageDigest, kTagOctetString)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: it has no single messageDigest attribute\n",
                         what);
        return nullptr;
    }
    uint8_t digest[65] = {};
    uint32_t nDigest = 0;
    const DigestFacts *pBy = pExpectedDigest != nullptr ? pExpectedDigest : pDigest;
    if (expected.size() > UINT32_MAX ||
        GetHashStr(expected.data(), static_cast<uint32_t>(expected.size()), digest, &nDigest, pBy->type) != 0 ||
        !ValueIs(pMessageDigest, std::span<const uint8_t>(digest, nDigest))) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its messageDigest is not the digest of %s\n",
                         what, pExpectedDigest != nullptr ? "its TSTInfo" : "the signature value");
        return nullptr;
    }
    uint8_t attributesDigest[65] = {};
    uint32_t nAttributesDigest = 0;
    if (GetHashAuthAttributes(pAttributes, attributesDigest, &nAttributesDigest, pDigest->type) != 0 ||
        nAttributesDigest != pDigest->size) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its attributes cannot be digested\n", what);
        return nullptr;
    }
    const ASN *pValue = signer.encryptedDigest;
    if (bEcdsa) {
        char owner[600];
        std::snprintf(owner, sizeof owner, "%s refused: its signing certificate", what);
        char who[64];
        std::snprintf(who, sizeof who, "%s refused", what);
        if (CheckEcdsa(v, pCert, attributesDigest, nAttributesDigest, pValue->m_aValue, pValue->m_aValueSize, who,
                       owner, quarnel::kLogTrace, VERIFY_ERR_SIGNER, kVerifyTimestamp) != 0) {
            if (!quarnel::RefusalRecorded())
                QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its ECDSA signature does not verify\n",
                                 what);
            return nullptr;
        }
    } else if (bLegacy && quarnel::VerifyBareDigestSignature(pCert, pValue->m_aValue, pValue->m_aValueSize,
                                                             attributesDigest, nAttributesDigest) == 0) {
        QTRACE_AS(kVerifyTimestamp, "%s: its RSA block holds the bare %s digest of its attributes, without DigestInfo\n",
                  what, quarnel::DigestName(pDigest->type));
    } else if (VerifyRsaDigest(pCert, signer.encryptedDigest, attributesDigest, nAttributesDigest, pDigest->type) !=
               0) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its RSA signature does not verify\n", what);
        return nullptr;
    }
    return pCert;
}

// The top of a TSA's chain: trusted by an anchor or a thumbprint of the
// timestamp trust, or refused as an untrusted end.
int32_t CheckTsaTop(Verification &v, const X509Collection *pCollection, const ChainEnd &end, const Trust &trust,
                    const SignatureSeen &seen)
{
    const X509Certificate *pTop = end.pTop;
    switch (end.anchored) {
    case Anchored::kGiven:
        if (end.pAnchor != nullptr)
            QTRACE_AS(kVerifyCertificate, "Certificate %d is signed by anchor %u of the policy: %s\n",
                      static_cast<int>(pTop->index), end.pAnchor->index, v.Facts(end.pAnchor).SubjectText());
        else
            QTRACE_AS(kVerifyCertificate, "Certificate %d is an anchor of the policy\n", static_cast<int>(pTop->index));
        return 0;
    case Anchored::kListed256:
        QTRACE_AS(kVerifyCertificate, "Certificate %d is trusted by its SHA-256 thumbprint\n",
                  static_cast<int>(pTop->index));
        return 0;
    case Anchored::kListed:
        return 0;
    case Anchored::kNo:
        break;
    }
    if (trust.bOwnPolicy)
        RefuseUntrustedEnd(v, pCollection, pTop, trust, seen, kVerifyCertificate);
    else
        RecordRefusal(VERIFY_ERR_UNTRUSTED, "Root is not trusted");
    return -1;
}

// The countersigner's usages (a TSA's: an extendedKeyUsage that lists
// timeStamping, digitalSignature in a keyUsage), no certificate it uses on
// the deny list, its chain under the timestamp trust, and every certificate
// of that chain valid at |at|. |pCollection| is the bag it draws on: the
// token's own, or the signature's for a PKCS #9 countersignature. While a
// report is being built, the chain as far as it was climbed goes to
// pOut->chain.
// CheckCountersignerChain's checks; the climb goes to |pEnd| and |pPath|.
int32_t JudgeCountersignerChain(Verification &v, const X509Collection *pCollection, const X509Certificate *pCert,
                                int64_t at,
                                const Trust &trust, const SignatureSeen &seen, const char *what, ChainEnd *pEnd,
                                ClimbPath *pPath)
{
    // A denied TSA is one whose key leaked: it could backdate at will. The
    // bag holds the countersigner and the chain it climbs; the climb checks
    // the anchor that completes it.
    for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next) {
        if (DeniedCertificate(v, p, trust)) {
            QREFUSE_TRACE_AS(VERIFY_ERR_DENIED, kVerifyTimestamp, "%s refused: certificate %u [%s] is on the deny list\n",
                             what, p->index, v.Facts(p).SubjectText());
            return -1;
        }
    }
    // Any certificate of the bag that signs could otherwise give a time:
    // without the timeStamping usage, none does.
    CertFacts &facts = v.Facts(pCert);
    const CodeSigning usage = CodeSigningUsage(facts, kOidTimeStamping, false);
    if (usage == CodeSigning::kAbsent) {
        QREFUSE_TRACE_AS(VERIFY_ERR_USAGE, kVerifyTimestamp,
                         "%s refused: its signing certificate has no extendedKeyUsage, which must list timeStamping\n",
                         what);
        return -1;
    }
    if (usage != CodeSigning::kAllowed) {
        QREFUSE_TRACE_AS(VERIFY_ERR_USAGE, kVerifyTimestamp,
                         "%s refused: its signing certificate's extendedKeyUsage does not list timeStamping\n", what);
        return -1;
    }
    const ExtensionFacts &ext = facts.Extensions();
    if (ext.keyUsage == Extension::kUnreadable ||
        (ext.keyUsage == Extension::kFound && (ext.keyUsageBits & kKeyUsageDigitalSignature) == 0)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_USAGE, kVerifyTimestamp,
                         "%s refused: its signing certificate's keyUsage lacks digitalSignature\n", what);
        return -1;
    }
    if (CheckCriticalExtensions(v, {pCert, false}) != 0)
        return -1;
    // Timestamp anchors, when the policy has some, replace its trust for TSAs.
    quarnel::Trust tsaTrust = trust;
    if (trust.pTsaAnchors != nullptr) {
        tsaTrust.keys = {};
        tsaTrust.keys256 = {};
        tsaTrust.pAnchors = trust.pTsaAnchors;
    }
    // The climb's two ends without a top are this record's reasons, in the
    // words the signer check uses.
    switch (ClimbChain(v, pCollection, pCert, tsaTrust, pEnd, *pPath, Purpose::kTimeStamping)) {
    case ClimbEnd::kTop:
        break;
    case ClimbEnd::kRefused:
        return -1;
    case ClimbEnd::kLinkFailed:
        QREFUSE_TRACE_AS(VERIFY_ERR_CHAIN, kVerifyTimestamp, "hash check between parent and child failed.\n");
        return -1;
    case ClimbEnd::kNoHash:
        QREFUSE_TRACE_AS(VERIFY_ERR_UNTRUSTED, kVerifyTimestamp, "Root cert does not contain a hash\n");
        return -1;
    }
    if (CheckTsaTop(v, pCollection, *pEnd, tsaTrust, seen) != 0)
        return -1;
    return CheckChainTimes(v, *pPath, *pEnd, at, at, kVerifyTimestamp);
}

int32_t CheckCountersignerChain(Verification &v, const X509Collection *pCollection, const X509Certificate *pCert,
                                int64_t at,
                                const Trust &trust, const SignatureSeen &seen, const char *what,
                                Countersignature *pOut)
{
    ChainEnd end;
    ClimbPath path;
    const int32_t ret = JudgeCountersignerChain(v, pCollection, pCert, at, trust, seen, what, &end, &path);
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr) {
        // The chain as far as it was climbed: the certificates held, then the anchor.
        const X509Certificate *chain[MAX_CHAIN_LINK_CHECKS + 3] = {};
        uint32_t n = 0;
        for (uint32_t i = 0; i < path.Count() && n < std::size(chain); ++i)
            chain[n++] = path[i];
        if (end.pTop != nullptr && !path.Holds(end.pTop) && n < std::size(chain))
            chain[n++] = end.pTop;
        if (end.pAnchor != nullptr && n < std::size(chain))
            chain[n++] = end.pAnchor;
        if (n == 0)
            chain[n++] = pCert;
        quarnel::MakeChainRecords(pReport, v.FactsTable(), chain, n, &pOut->chain);
    }
    return ret;
}

// How far a countersignature's time may lie past the verification's clock.
constexpr int64_t kClockSkew = 5 * 60;

// A countersignature dated after the verification's clock beyond
// kClockSkew gives no time: a TSA's key can date a token at will, and a
// future date would make a chain that is not yet valid verify. The clock is
// the system clock, or POLICY_TIME_VALUE when that is later (a device whose
// clock lags passes the date it knows; an earlier given time is a time to
// judge the chain at, not a clock).
bool NotAfterClock(int64_t time, const quarnel::Trust &trust, const char *what)
{
    const int64_t now = Now();
    const int64_t clock = trust.bTimeValue && trust.timeValue > now ? trust.timeValue : now;
    if (time - kClockSkew <= clock)
        return true;
    QREFUSE_TRACE_AS(VERIFY_ERR_TIME, kVerifyTimestamp,
                     "%s refused: its time %s lies after the verification's clock, %s (with %lld seconds of skew)\n",
                     what, quarnel::TimeText(time).data(), quarnel::TimeText(clock).data(),
                     static_cast<long long>(kClockSkew));
    return false;
}

// RFC 3161: ContentInfo { signedData, [0] SignedData { version,
// digestAlgorithms, encapContentInfo { id-ct-TSTInfo, [0] OCTET STRING },
// certificates [0] OPTIONAL, crls [1] OPTIONAL, signerInfos } }
// TSTInfo ::= SEQUENCE { version, policy, messageImprint MessageImprint,
//     serialNumber, genTime GeneralizedTime, ... }
// MessageImprint ::= SEQUENCE { hashAlgorithm, hashedMessage OCTET STRING }
void JudgeTimestampToken(Verification &v, const ASN *pToken, const ASN *pEncryptedDigest, const Trust &trust,
                         const SignatureSeen &seen, Countersignature *pOut)
{
    constexpr const char *kWhat = "RFC 3161 timestamp";
    const ASN *pSignedData = Child(Child(pToken, 1), 0);
    if (!IsTag(pToken, kTagSequence) || !IsTag(Child(pToken, 0), kTagOid) || !ValueIs(Child(pToken, 0), kOidSignedData) ||
        !IsTag(Child(pToken, 1), kTagContext0) || !IsTag(pSignedData, kTagSequence)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: it is not a SignedData\n", kWhat);
        return;
    }
    const ASN *pEncap = Child(pSignedData, 2);
    const ASN *pContent = Child(Child(pEncap, 1), 0);
    if (!IsTag(Child(pSignedData, 0), kTagInteger) || !IsTag(pEncap, kTagSequence) ||
        !ValueIs(Child(pEncap, 0), kOidTstInfo) || !IsTag(Child(pEncap, 1), kTagContext0) ||
        !IsTag(pContent, kTagOctetString) || pContent->m_aValue == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its content is not a TSTInfo\n", kWhat);
        return;
    }
    ScopedAsn tst;
    const ASN *pImprint = nullptr;
    const ASN *pGenTime = nullptr;
    if (quarnel::DecodeStrictElement(pContent->m_aValue, pContent->m_aValueSize, &tst.asn) ==
        quarnel::SignatureDecode::kOk) {
        pImprint = Child(&tst.asn, 2);
        pGenTime = Child(&tst.asn, 4);
    }
    if (!IsTag(&tst.asn, kTagSequence) || !IsTag(pImprint, kTagSequence) || !IsTag(pGenTime, kTagGeneralizedTime) ||
        !IsTag(Child(pImprint, 1), kTagOctetString)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its TSTInfo is malformed\n", kWhat);
        return;
    }
    if (!quarnel::ParseTime(pGenTime, &pOut->time, true)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its genTime is not a valid time\n", kWhat);
        return;
    }
    if (!NotAfterClock(pOut->time, trust, kWhat))
        return;
    // The imprint: the signer's signature value, by the token's own digest.
    const DigestFacts *pImprintDigest = DigestNamed(Child(pImprint, 0));
    uint8_t digest[65] = {};
    uint32_t nDigest = 0;
    if (pImprintDigest == nullptr || pEncryptedDigest == nullptr ||
        GetHashStr(pEncryptedDigest->m_aValue, pEncryptedDigest->m_aValueSize, digest, &nDigest,
                   pImprintDigest->type) != 0 ||
        !ValueIs(Child(pImprint, 1), std::span<const uint8_t>(digest, nDigest))) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp,
                         "%s refused: its message imprint is not the digest of the signature value\n", kWhat);
        return;
    }
    if (!MeetsDigestFloor(pImprintDigest, trust, kWhat))
        return;
    // Its own certificates, then its one signer.
    OwnedCollection certs(v);
    int32_t next = 3;
    if (const ASN *pSet = Child(pSignedData, 3); IsTag(pSet, kTagContext0)) {
        uint32_t i = 0;
        uint32_t nCerts = 0;
        for (const ASNNode *pCell = pSet->m_pHead; pCell != nullptr; pCell = pCell->next, ++i) {
            if (OtherCertificateChoice(pCell->oASN, i, kWhat, kVerifyTimestamp))
                continue;
            if (quarnel::AddCertificate(&certs.certs, pCell->oASN, nCerts, quarnel::kLogTrace, trust.bEcdsa,
                                        quarnel::kStrictlyDecoded) != 0) {
                QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its certificate %u cannot be read\n",
                                 kWhat, i);
                return;
            }
            ++nCerts;
        }
        ++next;
    }
    if (IsTag(Child(pSignedData, next), kTagContext1))
        ++next;
    const ASN *pSigners = Child(pSignedData, next);
    if (!IsTag(pSigners, kTagSet) || CountOf(pSigners) != 1) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: it does not have exactly one signer\n",
                         kWhat);
        return;
    }
    const ASN *pSigner = Child(pSigners, 0);
    const ASN *pAttributes = Child(pSigner, 3);
    const ASN *pContentType = IsTag(pAttributes, kTagContext0) ? AttributeValue(pAttributes, kOidContentTypeAttr) : nullptr;
    if (!IsTag(pContentType, kTagOid) || !ValueIs(pContentType, kOidTstInfo)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its signer's contentType is not TSTInfo\n",
                         kWhat);
        return;
    }
    const DigestFacts *pSignerDigest = DigestNamed(Child(pSigner, 2));
    const X509Certificate *pTsa = CheckCountersigner(
        v, pSigner, &certs.certs, std::span<const uint8_t>(pContent->m_aValue, pContent->m_aValueSize), pSignerDigest,
        trust, pOut->tsa, kWhat, false);
    if (pTsa == nullptr || CheckCountersignerChain(v, &certs.certs, pTsa, pOut->time, trust, seen, kWhat, pOut) != 0)
        return;
    pOut->bVerified = true;
}

// PKCS #9: counterSignature ::= SignerInfo, signed by a certificate of the
// signature's own certificates; its messageDigest is the digest of the
// signature value and its signingTime the time.
void JudgeLegacyCountersignature(Verification &v, const ASN *pSignerAsn, const ASN *pEncryptedDigest,
                                 const X509Collection *pCollection, const Trust &trust, const SignatureSeen &seen,
                                 Countersignature *pOut)
{
    constexpr const char *kWhat = "Countersignature";
    const ASN *pAttributes = Child(pSignerAsn, 3);
    uint32_t nTimes = 0;
    const ASN *pTime = IsTag(pAttributes, kTagContext0) ? AttributeValue(pAttributes, kOidSigningTimeAttr, &nTimes) : nullptr;
    if (pTime == nullptr || nTimes != 1 || !quarnel::ParseTime(pTime, &pOut->time)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: it has no single valid signingTime\n",
                         kWhat);
        pOut->time = 0;
        return;
    }
    if (!NotAfterClock(pOut->time, trust, kWhat))
        return;
    if (pEncryptedDigest == nullptr || pEncryptedDigest->m_aValue == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: the signature has no value\n", kWhat);
        return;
    }
    const std::span<const uint8_t> value(pEncryptedDigest->m_aValue, pEncryptedDigest->m_aValueSize);
    const X509Certificate *pCert =
        CheckCountersigner(v, pSignerAsn, pCollection, value, nullptr, trust, pOut->tsa, kWhat, true);
    if (pCert == nullptr || CheckCountersignerChain(v, pCollection, pCert, pOut->time, trust, seen, kWhat, pOut) != 0)
        return;
    pOut->bVerified = true;
}

// Why none of |counters| gave the signature its time, for the result.
void NoTimestampNote(const Countersignatures &counters, char (&note)[256])
{
    if (counters.n == 0)
        std::snprintf(note, sizeof note, "%s", "it has no timestamp");
    else if (counters.n == 1)
        std::snprintf(note, sizeof note, "its timestamp does not verify: %.220s", counters.items[0].reason);
    else
        std::snprintf(note, sizeof note, "none of its %u timestamps verifies: %.200s", counters.n, counters.items[0].reason);
}

}  // namespace

Countersignatures::~Countersignatures()
{
    for (uint32_t i = 0; i < n; ++i)
        FreeChainRecords(&items[i].chain);
}

const Countersignature *Countersignatures::Verified() const
{
    for (uint32_t i = 0; i < n; ++i)
        if (items[i].bVerified)
            return &items[i];
    return nullptr;
}

void JudgeCountersignatures(Verification &v, const ASN *pSigner, const ASN *pEncryptedDigest, const X509Collection *pCollection,
                            const Trust &trust, Countersignatures *pOut)
{
    const SignatureSeen seen{pCollection, pSigner};
    const ASN *pUnsigned = pSigner != nullptr && pSigner->m_pTail != nullptr ? pSigner->m_pTail->oASN : nullptr;
    if (!IsTag(pUnsigned, kTagContext1))
        return;
    for (const ASNNode *pAttr = pUnsigned->m_pHead; pAttr != nullptr; pAttr = pAttr->next) {
        const ASN *pType = Child(pAttr->oASN, 0);
        const bool bToken = IsTag(pType, kTagOid) && ValueIs(pType, kOidTimestampToken);
        const bool bLegacy = IsTag(pType, kTagOid) && ValueIs(pType, kOidCounterSignature);
        if (!bToken && !bLegacy)
            continue;
        const ASN *pValues = Child(pAttr->oASN, 1);
        for (const ASNNode *pValue = IsTag(pValues, kTagSet) ? pValues->m_pHead : nullptr; pValue != nullptr;
             pValue = pValue->next) {
            if (pOut->n == kMaxCountersignatures) {
                QTRACE_AS(kVerifyTimestamp, "More than %u countersignatures: the rest are not read\n",
                          kMaxCountersignatures);
                return;
            }
            Countersignature &c = pOut->items[pOut->n++];
            c = Countersignature{};
            c.kind = bToken ? kCountersignatureRfc3161 : kCountersignaturePkcs9;
            quarnel::Outcome outcome;
            {
                quarnel::OutcomeScope scope(&outcome);
                if (bToken)
                    JudgeTimestampToken(v, pValue->oASN, pEncryptedDigest, trust, seen, &c);
                else
                    JudgeLegacyCountersignature(v, pValue->oASN, pEncryptedDigest, pCollection, trust, seen, &c);
            }
            c.status = c.bVerified ? VERIFY_OK : (outcome.status != VERIFY_OK ? outcome.status : VERIFY_ERR_MALFORMED);
            std::snprintf(c.reason, sizeof c.reason, "%s", c.bVerified ? "" : outcome.reason);
            QTRACE_AS(kVerifyTimestamp, "%s %u at %s by [%s]: %s\n",
                      bToken ? "RFC 3161 timestamp" : "Countersignature", pOut->n - 1,
                      quarnel::TimeText(c.time).data(), c.tsa, c.bVerified ? "verified" : c.reason);
        }
    }
}

// Stage 7: under a time policy, every certificate of the accepted chain
// valid at its time: the current or given time, or the time of the
// signature's verified timestamp. A lifetime-signing signer is checked at the
// current or given time whatever the timestamp says. Under TIME_AUTO an EFI
// image (|bEfiImage|) is judged without dates, as firmware judges it, and
// any other image at its signing time, as Windows judges it.
int32_t CheckTimePolicy(Verification &v, const X509Certificate *pSigner, const ClimbPath &path, const ChainEnd &end,
                        const Countersignatures &counters, const Trust &trust, bool bEfiImage, ChainTime *pTime)
{
    int32_t timePolicy = trust.timePolicy;
    if (timePolicy == TIME_AUTO) {
        if (bEfiImage) {
            pTime->timeSource = TIME_SOURCE_EFI_IMAGE;
            QTRACE_AS(kVerifyCertificate, "An EFI image: its chain is judged without dates, as firmware judges it\n");
            return 0;
        }
        timePolicy = TIME_SIGNING;
    }
    const int64_t given = trust.bTimeValue ? trust.timeValue : Now();
    int64_t at = given;
    const char *what = "the given time";
    int32_t source = trust.bTimeValue ? TIME_SOURCE_GIVEN : TIME_SOURCE_CLOCK;
    switch (timePolicy) {
    case TIME_NOW:
        at = Now();
        what = "the current time";
        source = TIME_SOURCE_CLOCK;
        break;
    case TIME_AT:
        at = trust.timeValue;
        source = TIME_SOURCE_GIVEN;
        break;
    case TIME_SIGNING:
        if (const Countersignature *p = counters.Verified(); p != nullptr) {
            at = p->time;
            what = "the time of its timestamp";
            source = TIME_SOURCE_TIMESTAMP;
        } else {
            what = trust.bTimeValue ? "the given time (no verified timestamp)" : "the current time (no verified timestamp)";
            NoTimestampNote(counters, pTime->timeNote);
        }
        break;
    default:
        return 0;
    }
    pTime->checkedAt = at;
    pTime->timeSource = source;
    int64_t signerAt = at;
    if (CodeSigningUsage(v.Facts(pSigner), kOidLifetimeSigning, false) == CodeSigning::kAllowed) {
        signerAt = trust.timePolicy == TIME_NOW ? at : given;
        QTRACE_AS(kVerifyCertificate, "Signing cert has the lifetime-signing usage: checked at %s\n",
                  quarnel::TimeText(signerAt).data());
        // The time that decides the signer is the one the result names.
        if (signerAt != at) {
            pTime->checkedAt = signerAt;
            pTime->timeSource = trust.bTimeValue ? TIME_SOURCE_GIVEN : TIME_SOURCE_CLOCK;
            std::snprintf(pTime->timeNote, sizeof pTime->timeNote, "%s",
                          "its signing certificate has the lifetime-signing usage, which its timestamp does not "
                          "extend");
        }
    }
    if (CheckChainTimes(v, path, end, at, signerAt, kVerifyCertificate) != 0)
        return -1;
    QTRACE_AS(kVerifyCertificate, "Chain is valid at %s, %s\n", quarnel::TimeText(at).data(), what);
    return 0;
}

}  // namespace quarnel
