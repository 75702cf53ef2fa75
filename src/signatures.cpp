// SPDX-License-Identifier: Apache-2.0
// signatures.cpp: every signature of a file: the PKCS #7 entries of the
// certificate table, in order, each followed (depth first) by the signatures
// nested in its signer's unsigned attributes. Each is judged whole (the
// driver's judgement, then its countersignatures and dates) in an outcome of
// its own; the deny list and the policy's rule then decide for the file.
#include "signatures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "countersign.h"
#include "digests.h"
#include "driver.h"
#include "log.h"
#include "pkcs7_rules.h"
#include "report.h"
#include "tags.h"

namespace quarnel {
namespace {

constexpr uint32_t kMaxSignatures = 16;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

struct SignatureSlot {
    const ASN *pContentInfo;   // the ContentInfo SEQUENCE, or null for an entry that did not decode
    int32_t parent;            // the signature it is nested in, or -1
    ASN *pOwnRoot;             // the decoded root of a later table entry (owned), else null
    X509Collection certs;      // the signature's certificates (slot 0: the caller's)
    SignerInfo signer;
    SignatureVerdict verdict;  // its own
};

// The signer's unauthenticated attributes ([1]) of the SignedData under
// |pContentInfo|, or null; read without a record, the walk judges the shape.
const ASN *UnsignedAttributes(const ASN *pContentInfo)
{
    const ASN *pSignedData = Child(Child(pContentInfo, 1), 0);
    const ASN *pSigner = Child(LastChild(pSignedData), 0);
    const ASN *pLast = LastChild(pSigner);
    return IsTag(pLast, kTagContext1) ? pLast : nullptr;
}

// The signed image digest's size under |pContentInfo|, 0 when absent.
uint32_t SignedDigestSize(const ASN *pContentInfo)
{
    const ASN *pInner = Child(Child(Child(pContentInfo, 1), 0), 2);
    const ASN *pDigest = Child(Child(Child(Child(pInner, 1), 0), 1), 1);
    return pDigest != nullptr ? pDigest->m_aValueSize : 0;
}

class SignatureList {
public:
    explicit SignatureList(Verification &v) : m_v(v) {}
    SignatureList(const SignatureList &) = delete;
    SignatureList &operator=(const SignatureList &) = delete;
    ~SignatureList()
    {
        for (uint32_t i = 0; i < m_n; ++i) {
            SignatureSlot &slot = m_slots.get()[i];
            if (i != 0) {
                m_v.FactsTable().Forget(&slot.certs);
                DestroyX509Collection(&slot.certs);
            }
            if (slot.pOwnRoot != nullptr) {
                quarnel::ReleaseSignatureTree(slot.pOwnRoot);
                std::free(slot.pOwnRoot);
            }
        }
    }

    bool Init()
    {
        m_slots.reset(static_cast<SignatureSlot *>(std::calloc(kMaxSignatures, sizeof(SignatureSlot))));
        return m_slots != nullptr;
    }

    // Adds a signature and, depth first, the ones nested in it. False once
    // there would be more than kMaxSignatures.
    bool Add(const ASN *pContentInfo, int32_t parent, ASN *pOwnRoot)
    {
        if (m_n == kMaxSignatures) {
            m_bTooMany = true;
            if (pOwnRoot != nullptr) {
                quarnel::ReleaseSignatureTree(pOwnRoot);
                std::free(pOwnRoot);
            }
            return false;
        }
        const int32_t index = static_cast<int32_t>(m_n);
        SignatureSlot &slot = m_slots.get()[m_n++];
        new (&slot.verdict) SignatureVerdict();
        slot.pContentInfo = pContentInfo;
        slot.parent = parent;
        slot.pOwnRoot = pOwnRoot;
        const ASN *pUnsigned = pContentInfo != nullptr ? UnsignedAttributes(pContentInfo) : nullptr;
        for (const ASNNode *pAttr = pUnsigned != nullptr ? pUnsigned->m_pHead : nullptr; pAttr != nullptr;
             pAttr = pAttr->next) {
            const ASN *pType = Child(pAttr->oASN, 0);
            if (!IsTag(pType, kTagOid) || !ValueIs(pType, kOidNestedSignature))
                continue;
            const ASN *pValues = Child(pAttr->oASN, 1);
            for (const ASNNode *pValue = pValues != nullptr ? pValues->m_pHead : nullptr; pValue != nullptr;
                 pValue = pValue->next)
                if (!Add(pValue->oASN, index, nullptr))
                    return false;
        }
        return true;
    }

    uint32_t Count() const { return m_n; }
    bool TooMany() const { return m_bTooMany; }
    SignatureSlot &operator[](uint32_t i) const { return m_slots.get()[i]; }

private:
    Verification &m_v;
    quarnel::MallocPtr<SignatureSlot> m_slots;
    uint32_t m_n = 0;
    bool m_bTooMany = false;
};

// A later table entry's SignedData, decoded strictly into a new root in
// the entry's own outcome; null when it does not decode (refused there).
ASN *DecodeEntry(const uint8_t *pBlob, uint32_t nBlob, const quarnel::WinCertEntry &entry, uint32_t tableOffset,
                 quarnel::Outcome *pOutcome)
{
    quarnel::OutcomeScope scope(pOutcome);
    const uint32_t at = entry.offset - tableOffset;
    constexpr uint32_t kHeader = kWinCertificateHeaderSize;
    const uint32_t size = entry.length >= kHeader ? entry.length - kHeader : 0;
    quarnel::ByteReader content;
    if (at > nBlob || !quarnel::ByteReader(pBlob, nBlob).Sub(at, size <= nBlob - at ? size : nBlob - at, &content)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate-table entry at 0x%x does not lie in the table\n",
                   entry.offset);
        return nullptr;
    }
    quarnel::MallocPtr<ASN> root(static_cast<ASN *>(std::calloc(1, sizeof(ASN))));
    if (!root) {
        QREFUSE_AS(VERIFY_ERR_MEMORY, kWalk, "malloc() failed\n");
        return nullptr;
    }
    if (DecodeContentInfo(content.Data(), static_cast<uint32_t>(content.Remaining()), root.get()) == nullptr) {
        quarnel::ReleaseSignatureTree(root.get());
        return nullptr;
    }
    return root.release();
}

// The deny list against one signature: its certificates. Refuses (in the
// file's outcome) on a hit.
int32_t CheckDenyList(Verification &v, const SignatureSlot &slot, uint32_t index, const Trust &trust)
{
    int32_t ret = -1;
    for (const X509Certificate *pCert = slot.certs.head; pCert != nullptr; pCert = pCert->next) {
        if (DeniedCertificate(v, pCert, trust)) {
            QREFUSE_AS(VERIFY_ERR_DENIED, kWalk, "Signature %u is denied: certificate %u [%s] is on the deny list\n",
                       index, pCert->index, v.Facts(pCert).SubjectText());
            return ret;
        }
    }
    ret = 0;
    return ret;
}

// The digest type a deny entry of |size| bytes may be an image digest of,
// or HASH_NONE when it names certificates only.
HashType DeniedImageType(const quarnel::DenyEntry &e)
{
    if (e.kind == DENY_CERTIFICATE)
        return HASH_NONE;
    const DigestFacts *pDigest = DigestOfSize(e.size);
    return pDigest != nullptr ? pDigest->type : HASH_NONE;
}

// The deny list against the file's image digests, linear and by sections,
// each entry in the algorithm its length implies whatever the signatures
// use. The pass that compared the first signature's digest took them all;
// when no signature got that far, they are taken here in one pass. Refuses
// (in the file's outcome) on a hit.
int32_t CheckDeniedImage(const Image *pImage, uint8_t bIs64Bit, const Trust &trust)
{
    int32_t ret = -1;
    if (pImage->nTaken == 0 && pImage->nWanted != 0) {
        if (quarnel::ImageDigests(*pImage->source, bIs64Bit, std::span<const HashType>(pImage->wanted, pImage->nWanted),
                                  pImage->taken, pImage->layout, &pImage->table, "GetFileHash") == 0)
            pImage->nTaken = pImage->nWanted;
    }
    for (const quarnel::DenyEntry &e : trust.deny) {
        const quarnel::ImageDigest *d = pImage->Taken(DeniedImageType(e));
        if (d == nullptr)
            continue;
        const bool linear = std::memcmp(e.digest, d->linear, e.size) == 0;
        if (linear || std::memcmp(e.digest, d->sections, e.size) == 0) {
            QREFUSE_AS(VERIFY_ERR_DENIED, kWalk, "Image is denied: its %s image digest%s is on the deny list\n",
                       quarnel::DigestName(d->type), linear ? "" : " by sections");
            return ret;
        }
    }
    ret = 0;
    return ret;
}

// One signature judged whole into |pVerdict|: the driver's judgement, then,
// under a policy that reads timestamps, its countersignatures (reported) and
// the time policy over its accepted chain. The verified timestamp's time
// and the chain's dates go to the verdict's outcome. Returns its ret.
int32_t JudgeWhole(Verification &v, const ASN *pContent, X509Collection *pCollection, SignerInfo *pSignerInfo,
                   const char *path, uint8_t bIs64Bit, const Image *pImage, const Trust &trust,
                   SignatureVerdict *pVerdict)
{
    SignatureVerdict &record = *pVerdict;
    int32_t ret = JudgeSignature(v, pContent, pCollection, pSignerInfo, path, bIs64Bit, pImage, trust, &record);
    if (!trust.bTimestamps || record.pSignerAsn == nullptr)
        return ret;
    Countersignatures counters;
    JudgeCountersignatures(v, record.pSignerAsn, record.pEncryptedDigest, record.pCollection, trust, &counters);
    if (ReportSink *pReport = CurrentReport(); pReport != nullptr && counters.n != 0) {
        ReportTimestamp records[kMaxCountersignatures] = {};
        for (uint32_t i = 0; i < counters.n; ++i) {
            const Countersignature &c = counters.items[i];
            records[i].kind = c.kind;
            records[i].verified = c.bVerified ? 1 : 0;
            records[i].time = c.time;
            records[i].status = c.status;
            std::memcpy(records[i].tsa, c.tsa, sizeof records[i].tsa);
            std::memcpy(records[i].reason, c.reason, sizeof records[i].reason);
        }
        ReportTimestamps(pReport, records, counters.n);
        for (uint32_t i = 0; i < counters.n; ++i)
            ReportTsaChain(pReport, i, &counters.items[i].chain);
    }
    Outcome &found = record.outcome;
    const Countersignature *pVerified = counters.Verified();
    found.signingTime = pVerified != nullptr ? pVerified->time : 0;
    if (ReportSink *pReport = CurrentReport(); pReport != nullptr)
        ReportSigningTime(pReport, found.signingTime);
    if (ret == 0 && trust.timePolicy != TIME_NONE) {
        ChainTime time;
        {
            OutcomeScope scope(&found);  // a date that refuses is the signature's refusal
            ret = CheckTimePolicy(v, record.pSigner, record.path, record.end, counters, trust, record.bEfiImage,
                                  &time);
        }
        found.checkedAt = time.checkedAt;
        found.timeSource = time.timeSource;
        std::memcpy(found.timeNote, time.timeNote, sizeof found.timeNote);
        record.ret = ret;
    }
    return ret;
}

// Every signature of the file judged, then the deny list and the rule.
// Signature 0 is the one already decoded into |pRoot| (|pContent| its
// content); its records are the caller's.
int32_t JudgeEverySignature(Verification &v, const ASN *pRoot, X509Collection *pCollection, SignerInfo *pSignerInfo,
                            const uint8_t *pBlob, uint32_t nBlob, const char *path, uint8_t bIs64Bit,
                            const Image *pImage, const Trust &trust)
{
    int32_t ret = -1;
    SignatureList list(v);
    if (!list.Init()) {
        QREFUSE_AS(VERIFY_ERR_MEMORY, kWalk, "malloc() failed\n");
        return ret;
    }
    // Entry 0 is the blob's first element; the later PKCS #7 entries follow.
    const quarnel::PeLayout *pLayout = pImage->layout;
    bool bComplete = list.Add(pRoot, -1, nullptr);
    for (uint32_t e = 1; bComplete && pLayout != nullptr && e < pLayout->nEntries; ++e) {
        if (pLayout->entries[e].type != kWinCertTypePkcsSignedData)
            continue;
        quarnel::Outcome decodeOutcome;
        ASN *pEntryRoot = DecodeEntry(pBlob, nBlob, pLayout->entries[e], pLayout->tableOffset, &decodeOutcome);
        const uint32_t at = list.Count();
        bComplete = list.Add(pEntryRoot, -1, pEntryRoot);
        if (bComplete && pEntryRoot == nullptr)
            list[at].verdict.outcome = decodeOutcome;
    }
    if (list.TooMany()) {
        QREFUSE_AS(VERIFY_ERR_LIMIT, kWalk, "Signature refused: the file holds more than %u signatures\n",
                   kMaxSignatures);
        return ret;
    }

    // One pass of the image takes every digest the signatures and the deny
    // list want.
    Image &image = const_cast<Image &>(*pImage);
    for (uint32_t i = 0; i < list.Count(); ++i)
        if (const DigestFacts *pDigest = list[i].pContentInfo != nullptr ? DigestOfSize(SignedDigestSize(list[i].pContentInfo)) : nullptr;
            pDigest != nullptr)
            image.Want(pDigest->type);
    for (const quarnel::DenyEntry &e : trust.deny)
        if (DeniedImageType(e) != HASH_NONE)
            image.Want(DeniedImageType(e));

    int64_t lastSigningTime = 0;  // of the last signature judged, which an image on the deny list keeps
    for (uint32_t i = 0; i < list.Count(); ++i) {
        SignatureSlot &slot = list[i];
        quarnel::ReportSink *pReport = quarnel::CurrentReport();
        if (pReport != nullptr)
            quarnel::ReportBeginSignature(pReport, static_cast<int32_t>(i), slot.parent);
        if (slot.pContentInfo == nullptr) {
            // refused when its entry was decoded
            if (pReport != nullptr)
                quarnel::ReportSignatureVerdict(pReport, slot.verdict.outcome.status, slot.verdict.outcome.reason);
            continue;
        }
        QTRACE_AS(kWalk, "Signature %u (nested in %d): judged\n", i, static_cast<int>(slot.parent));
        SignatureVerdict &verdict = slot.verdict;
        {
            // What refuses this signature is its own verdict's.
            quarnel::OutcomeScope scope(&verdict.outcome);
            X509Collection *pCerts = i == 0 ? pCollection : &slot.certs;
            SignerInfo *pSigner = i == 0 ? pSignerInfo : &slot.signer;
            const ASN *pContent = i == 0 ? Child(pRoot, 1) : CheckContentInfo(slot.pContentInfo);
            if (pContent != nullptr)
                (void)JudgeWhole(v, pContent, pCerts, pSigner, path, bIs64Bit, pImage, trust, &verdict);
            if (verdict.ret != 0 && verdict.outcome.status == VERIFY_OK)
                quarnel::RecordRefusal(VERIFY_ERR_MALFORMED, "Signature %u is refused", i);
        }
        lastSigningTime = verdict.outcome.signingTime;
        ReportVerdict(quarnel::CurrentReport(), verdict.ret, verdict.outcome);
        if (i == 0)
            slot.certs = *pCollection;  // borrowed for the deny list; the caller releases it
        QTRACE_AS(kWalk, "Signature %u: %s\n", i, verdict.ret == 0 ? "verified" : verdict.outcome.reason);
    }

    // The deny list refuses the file whatever else verified.
    if (!trust.deny.empty() && CheckDeniedImage(pImage, bIs64Bit, trust) != 0) {
        if (quarnel::Outcome *pFile = quarnel::CurrentOutcome(); pFile != nullptr) {
            pFile->signature = -1;
            pFile->signingTime = lastSigningTime;
        }
        list[0].certs = X509Collection{};
        return ret;
    }
    for (uint32_t i = 0; i < list.Count(); ++i) {
        if (list[i].verdict.outcome.status == VERIFY_ERR_DENIED) {
            AdoptVerdict(list[i].verdict.outcome, static_cast<int32_t>(i));
            // The file's own refusal names the signature.
            QREPLACE_AS(VERIFY_ERR_DENIED, kWalk, "Signature %u is denied: %s\n", i, list[i].verdict.outcome.reason);
            if (i == 0)
                list[0].certs = X509Collection{};
            return ret;
        }
        if (!trust.deny.empty() && CheckDenyList(v, list[i], i, trust) != 0) {
            if (quarnel::Outcome *pFile = quarnel::CurrentOutcome(); pFile != nullptr) {
                pFile->signature = static_cast<int32_t>(i);
                pFile->signingTime = list[i].verdict.outcome.signingTime;
            }
            if (i == 0)
                list[0].certs = X509Collection{};
            return ret;
        }
    }
    list[0].certs = X509Collection{};

    // The rule: the signature that decides.
    uint32_t decider = 0;
    if (trust.signatureRule == SIGNATURES_ANY) {
        for (uint32_t i = 0; i < list.Count(); ++i)
            if (list[i].verdict.ret == 0) {
                decider = i;
                break;
            }
    } else if (trust.signatureRule == SIGNATURES_ALL) {
        for (uint32_t i = 0; i < list.Count(); ++i)
            if (list[i].verdict.ret != 0) {
                decider = i;
                break;
            }
    }
    AdoptVerdict(list[decider].verdict.outcome, static_cast<int32_t>(decider));
    QTRACE_AS(kWalk, "%u signatures, signature %u decides: %s\n", list.Count(), decider,
              list[decider].verdict.ret == 0 ? "verified" : "refused");
    ret = list[decider].verdict.ret == 0 ? 0 : -1;
    return ret;
}

}  // namespace

int32_t JudgeFile(const FileSignatures &file, const Trust &trust)
{
    if (trust.signatureRule != SIGNATURES_FIRST || !trust.deny.empty())
        return JudgeEverySignature(*file.pVerification, file.pRoot, file.pCollection, file.pSignerInfo, file.pBlob,
                                   file.nBlob, file.path, file.bIs64Bit, file.pImage, trust);
    if (ReportSink *pReport = CurrentReport(); pReport != nullptr)
        ReportBeginSignature(pReport, 0, -1);
    SignatureVerdict verdict;
    const int32_t ret = JudgeWhole(*file.pVerification, file.pContent, file.pCollection, file.pSignerInfo, file.path,
                                   file.bIs64Bit, file.pImage, trust, &verdict);
    ReportVerdict(CurrentReport(), verdict.ret, verdict.outcome);
    AdoptVerdict(verdict.outcome, 0);
    return ret;
}

}  // namespace quarnel
