// SPDX-License-Identifier: Apache-2.0
// report.cpp: the signature report: the sink a verification fills while it
// runs (report.h), the records of each certificate made from the facts the
// checks read (certfacts.h), and FreeSignatureReport. The report only renders what the
// verification holds: it reads no file, decodes nothing under the
// verification's decode budget, and its failures never reach the verdict.
#include "quarnel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bytes.h"
#include "certfacts.h"
#include "derview.h"
#include "fileio.h"
#include "log.h"
#include "ossl.h"
#include "report.h"
#include "strutil.h"
#include "tags.h"

namespace {
namespace report_build {

using quarnel::ByteReader;
using quarnel::CertFacts;
using quarnel::Extension;

// The most certificates of a climb recorded: more than the links one
// verification may check.
constexpr uint32_t kMaxClimbReported = 128;

// The most extended key usages kept per certificate: real ones list a
// handful, and a list of thousands of 3-byte identifiers would otherwise
// cost 64 bytes each in the report.
constexpr uint32_t kMaxExtKeyUsages = 64;

// ---- Fields ----

// Lower-case hex of |bytes| into out[0, n), terminated. What does not fit
// ends in "..." so that a cut serial never reads as a whole one.
void HexText(quarnel::ByteReader bytes, char *out, size_t n)
{
    out[0] = '\0';
    // The test is strict to leave room for the terminator. With n = 10, four bytes give 8 digits
    // and fit. Five bytes would need 10 digits plus the terminator, so (10 - 4) / 2 = 3 bytes are
    // kept: 6 digits, "..." and the terminator fill the 10 exactly.
    const bool fits = 2 * bytes.Remaining() < n;
    const size_t keep = fits ? bytes.Remaining() : (n - 4) / 2;
    size_t at = 0;
    uint8_t b = 0;
    for (size_t i = 0; i < keep && bytes.ReadU8(&b); ++i, at += 2)
        std::snprintf(out + at, 3, "%02x", b);
    if (!fits)
        quarnel::Strlcpy(out + at, "...", n - at);
}

// Dotted text of an OBJECT IDENTIFIER body into out[0, n); a longer text is
// cut and ends in "...".
void OidText(quarnel::ByteReader body, char *out, size_t n)
{
    char text[128] = {};
    ConvertToOid(body.Data(), static_cast<uint32_t>(body.Remaining()), text);
    // Strlcpy returns the full length of its source, so a value of n or more means the text was
    // cut. The last four bytes then become "..." and its terminator: for n = 64 the dots stand at
    // 60 to 62.
    if (quarnel::Strlcpy(out, text, n) >= n)
        quarnel::Strlcpy(out + n - 4, "...", 4);
}

// The extendedKeyUsage's purposes as dotted texts, the first
// kMaxExtKeyUsages of them; elements that are no identifier are passed
// over, as the checks pass them. False only without memory.
bool ReadExtKeyUsages(const quarnel::ExtensionFacts &ext, ReportCertificate *pOut)
{
    pOut->extKeyUsageCount = 0;
    pOut->extKeyUsages = nullptr;
    // An absent or unreadable extension is no error: the record keeps a count of 0 and a null
    // list, and the certificate is still reported.
    if (ext.extKeyUsage != Extension::kFound)
        return true;
    uint32_t count = 0;
    uint8_t tag = 0;
    ByteReader purpose;
    // The first pass only counts identifiers, so the array gets its exact size. |in| is a copy of
    // the reader, which leaves ext.purposes at its start for the second pass. The limit applies to
    // identifiers, not elements: with 70 of them the loop stops at 64.
    for (ByteReader in = ext.purposes; count < kMaxExtKeyUsages && quarnel::NextDer(&in, &tag, &purpose);)
        count += tag == quarnel::kTagOid ? 1 : 0;
    if (count == 0)
        return true;
    quarnel::MallocPtr<char[64]> texts(static_cast<char(*)[64]>(std::calloc(count, sizeof(char[64]))));
    if (!texts)
        return false;
    uint32_t i = 0;
    // Must apply the same tag test as the counting pass, or the entries and the count would no
    // longer agree. |i| advances only on an identifier, so skipped elements leave no blank
    // entries.
    for (ByteReader in = ext.purposes; i < count && quarnel::NextDer(&in, &tag, &purpose);)
        if (tag == quarnel::kTagOid)
            OidText(purpose, texts.get()[i++], sizeof(char[64]));
    // Ownership moves to the record only when the texts are complete; FreeCertificates releases
    // them with the record.
    pOut->extKeyUsages = texts.release();
    pOut->extKeyUsageCount = count;
    return true;
}

// One certificate's record, from its facts. False only without memory (or
// OpenSSL's digest).
bool FillCertificate(const X509Certificate *pCert, CertFacts &facts, ReportCertificate *pOut)
{
    quarnel::Strlcpy(pOut->subject, facts.SubjectText(), sizeof pOut->subject);
    quarnel::Strlcpy(pOut->issuer, facts.IssuerText(), sizeof pOut->issuer);
    // A serial number that is not an INTEGER is left out, and the field stays empty because the
    // callers hand in zeroed records. The content bytes are shown as encoded, so a leading zero
    // byte shows up as "00".
    if (quarnel::IsTag(pCert->serialNumber, quarnel::kTagInteger))
        HexText({pCert->serialNumber->m_aValue, pCert->serialNumber->m_aValueSize}, pOut->serial, sizeof pOut->serial);

    // A decoded tree always encodes and digests, so a failure here is one
    // of memory: no report then rather than one with a blank thumbprint.
    if (pCert->certASN != nullptr) {
        const quarnel::CertThumbprints &t = facts.Thumbprints();
        if (!t.bOk)
            return false;
        std::memcpy(pOut->sha1, t.sha1, sizeof pOut->sha1);
        std::memcpy(pOut->sha256, t.sha256, sizeof pOut->sha256);
    }

    const quarnel::ValidityFacts &validity = facts.Validity();
    pOut->notBefore = validity.notBefore;
    pOut->notAfter = validity.notAfter;

    if (pCert->publicKeyAlgorithm != nullptr)
        quarnel::Strlcpy(pOut->keyAlgorithm, pCert->publicKeyAlgorithm, sizeof pOut->keyAlgorithm);
    const quarnel::KeyFacts &key = facts.Key();
    // keyBits stays 0 for a key that is neither RSA nor a usable EC key. The algorithm text was
    // written just before as the certificate names it, and the EC branch below replaces it only
    // when the key could be built.
    pOut->keyBits = key.bRsaAlgorithm ? facts.RsaBits() : 0;
    // An EC key the library can verify with (a point on P-256, P-384 or
    // P-521) reads "EC P-256"; any other keeps its dotted identifier.
    if (const quarnel::EcKey *pEc = nullptr; key.bEc && facts.BuiltEcKey(&pEc) == quarnel::EcKeyRead::kOk) {
        std::snprintf(pOut->keyAlgorithm, sizeof pOut->keyAlgorithm, "EC %s", pEc->curve);
        pOut->keyBits = pEc->bits;
    }

    // The extensions as the checks read them; an unreadable one says "not
    // a CA" and allows nothing.
    const quarnel::ExtensionFacts &ext = facts.Extensions();
    // Only a readable basicConstraints with the CA flag set makes a CA. pathLen is -1 when there
    // is no limit to report, so a limit of 0 stays distinct from none. Limits too large for the
    // field are capped: 3000000000 becomes 2147483647.
    pOut->isCa = ext.basicConstraints == Extension::kFound && ext.bCa ? 1 : 0;
    pOut->pathLen = ext.basicConstraints != Extension::kFound || ext.pathLen != quarnel::PathLen::kLimit ? -1
                    : ext.pathLenMax > INT32_MAX ? INT32_MAX
                                                 : static_cast<int32_t>(ext.pathLenMax);
    // An unreadable keyUsage counts as present with no bits set. Reporting it as absent would
    // suggest that the certificate places no restriction on its key.
    pOut->hasKeyUsage = ext.keyUsage != Extension::kAbsent ? 1 : 0;
    pOut->keyUsage = ext.keyUsage == Extension::kFound ? ext.keyUsageBits : 0;
    return ReadExtKeyUsages(ext, pOut);
}

// True when |sha1| is one of TRUSTED_KEYS as they stand; silent, unlike
// IsValidRoot, since the report adds no record to the trace.
bool IsBuiltinRoot(const uint8_t (&sha1)[20])
{
    for (uint32_t i = 0; i < SIZE_OF_TRUSTED_KEYS; ++i)
        if (std::memcmp(TRUSTED_KEYS[i], sha1, sizeof sha1) == 0)
            return true;
    return false;
}

void FreeCertificates(ReportCertificate *pCerts, uint32_t count)
{
    if (pCerts == nullptr)
        return;
    // Each record owns its list of key usages, so the lists go before the array that points to
    // them. Entries that were never filled hold null, which free() ignores.
    for (uint32_t i = 0; i < count; ++i)
        std::free(pCerts[i].extKeyUsages);
    std::free(pCerts);
}

void FreeSignatureParts(ReportSignature *pSignature)
{
    // Pointers and counts are reset together, so releasing the same signature's parts twice does
    // no harm.
    std::free(pSignature->chain);
    pSignature->chain = nullptr;
    pSignature->chainCount = 0;
    FreeCertificates(pSignature->certificates, pSignature->certificateCount);
    pSignature->certificates = nullptr;
    pSignature->certificateCount = 0;
    std::free(pSignature->timestamps);
    pSignature->timestamps = nullptr;
    pSignature->timestampCount = 0;
}

void FreeDetailParts(ReportSignatureDetail *pDetail)
{
    // The chains hold certificate records of their own, which must be released before the array.
    // Both the pointer and the count are cleared, since ReportTimestamps calls this on a detail
    // that stays in use.
    if (pDetail->timestampChains != nullptr)
        for (uint32_t i = 0; i < pDetail->timestampCount; ++i)
            FreeCertificates(pDetail->timestampChains[i].certificates, pDetail->timestampChains[i].certificateCount);
    std::free(pDetail->timestampChains);
    pDetail->timestampChains = nullptr;
    pDetail->timestampCount = 0;
}

void FreeReport(SignatureReport *pReport)
{
    if (pReport == nullptr)
        return;
    // The two arrays run in parallel: signatures[i] and details[i] describe the same signature,
    // and signatureCount is the length of both. Either may be null in a report that never got one.
    if (pReport->signatures != nullptr)
        for (uint32_t i = 0; i < pReport->signatureCount; ++i)
            FreeSignatureParts(&pReport->signatures[i]);
    if (pReport->details != nullptr)
        for (uint32_t i = 0; i < pReport->signatureCount; ++i)
            FreeDetailParts(&pReport->details[i]);
    std::free(pReport->signatures);
    std::free(pReport->details);
    std::free(pReport);
}

}  // namespace report_build
}  // namespace

// One report being built. Every piece is malloc'd so that the report, once
// handed out, is released by FreeSignatureReport alone.
class quarnel::ReportSink {
public:
    ReportSink() = default;
    ReportSink(const ReportSink &) = delete;
    ReportSink &operator=(const ReportSink &) = delete;
    ~ReportSink() { report_build::FreeReport(m_report); }

    // The report being built, made on first use; null once memory ran out.
    SignatureReport *Report()
    {
        // A failure is final. Without this test the next recorder would start a new, empty report
        // that lacks everything recorded before the failure.
        if (m_failed)
            return nullptr;
        if (m_report == nullptr) {
            m_report = static_cast<SignatureReport *>(std::calloc(1, sizeof(SignatureReport)));
            if (m_report == nullptr)
                return Fail();
            // Zero would name the first signature, so the index starts at -1 for none.
            m_report->signature = -1;
        }
        return m_report;
    }

    // The latest signature begun, or null.
    ReportSignature *Current()
    {
        SignatureReport *pReport = Report();
        if (pReport == nullptr || pReport->signatureCount == 0)
            return nullptr;
        return &pReport->signatures[pReport->signatureCount - 1];
    }

    // The latest signature's details, or null.
    ReportSignatureDetail *CurrentDetail()
    {
        SignatureReport *pReport = Report();
        if (pReport == nullptr || pReport->signatureCount == 0)
            return nullptr;
        return &pReport->details[pReport->signatureCount - 1];
    }

    // Appends one zeroed signature and its detail. Growing may move both arrays, so a pointer from
    // an earlier Current(), CurrentDetail() or Begin() must not be used after this call.
    ReportSignature *Begin()
    {
        SignatureReport *pReport = Report();
        if (pReport == nullptr)
            return nullptr;
        if (pReport->signatureCount == m_capacity) {
            // The capacity goes 4, 8, 16 and so on, and covers both arrays.
            const uint32_t capacity = m_capacity == 0 ? 4 : 2 * m_capacity;
            void *p = std::realloc(pReport->signatures, capacity * sizeof(ReportSignature));
            if (p == nullptr)
                return Fail();
            // Stored before the second realloc is tried. If that one fails, Fail() releases the
            // report through its members, and the old address would already be gone. m_capacity
            // changes only when both arrays have grown.
            pReport->signatures = static_cast<ReportSignature *>(p);
            void *pDetails = std::realloc(pReport->details, capacity * sizeof(ReportSignatureDetail));
            if (pDetails == nullptr)
                return Fail();
            pReport->details = static_cast<ReportSignatureDetail *>(pDetails);
            m_capacity = capacity;
        }
        // realloc leaves the added memory unset, so both entries are cleared before use. The
        // detail is cleared at the old count, which the next line raises.
        std::memset(&pReport->details[pReport->signatureCount], 0, sizeof(ReportSignatureDetail));
        ReportSignature *pSignature = &pReport->signatures[pReport->signatureCount++];
        std::memset(pSignature, 0, sizeof *pSignature);
        return pSignature;
    }

    // Stops recording and releases what was built.
    std::nullptr_t Fail()
    {
        // Logged once, at the first failure. Everything recorded is freed here, including the
        // signature a recorder may be holding, so callers return at once after Fail() and touch no
        // record again.
        if (!m_failed)
            QTRACE_AS("SignatureReport", "Report abandoned: no memory for its records\n");
        m_failed = true;
        report_build::FreeReport(m_report);
        m_report = nullptr;
        m_capacity = 0;
        return nullptr;
    }

    SignatureReport *Take()
    {
        // Goes through Report(), so a run that recorded nothing still hands out an empty report,
        // while a failed sink gives null. Clearing m_report passes ownership to the caller and
        // keeps the destructor from freeing it.
        SignatureReport *pReport = Report();
        m_report = nullptr;
        m_capacity = 0;
        return pReport;
    }

private:
    SignatureReport *m_report = nullptr;
    uint32_t m_capacity = 0;  // of m_report->signatures
    bool m_failed = false;
};

namespace quarnel {

ReportSink *NewReportSink()
{
    // The memory comes from calloc and the object is constructed in place, so running out of
    // memory gives null and no exception. FreeReportSink must mirror this with an explicit
    // destructor call and free().
    void *p = std::calloc(1, sizeof(ReportSink));
    return p != nullptr ? new (p) ReportSink() : nullptr;
}

void FreeReportSink(ReportSink *pSink)
{
    if (pSink == nullptr)
        return;
    pSink->~ReportSink();
    std::free(pSink);
}

SignatureReport *TakeReport(ReportSink *pSink) { return pSink != nullptr ? pSink->Take() : nullptr; }

void ReportLayout(ReportSink *pSink, const PeLayout &layout, uint16_t optionalMagic, uint16_t machine)
{
    SignatureReport *pReport = pSink != nullptr ? pSink->Report() : nullptr;
    if (pReport == nullptr)
        return;
    pReport->optionalMagic = optionalMagic;
    pReport->machine = machine;
    pReport->layout = layout.findings;
    pReport->gapBytes = layout.gapBytes;
    pReport->overlayBytes = layout.overlay.size;
    pReport->afterSignatureBytes = layout.afterSignatureBytes;
    // Two ranges are added up here: the bytes after the last entry and those after the table.
    pReport->afterTableBytes = layout.afterLastEntry.size + layout.afterTable.size;
    // Three answers: -1 when the checksum is not known, 1 when the stored and computed values are
    // equal and no mismatch was found, and 0 otherwise.
    pReport->checksumMatches =
        !layout.bCheckSumKnown ? -1
        : layout.checkSum == layout.checkSumComputed && (layout.findings & LAYOUT_CHECKSUM_MISMATCH) == 0 ? 1
                                                                                                           : 0;
}

void ReportBeginSignature(ReportSink *pSink, int32_t index, int32_t parent)
{
    // Starts the record that the other recorders fill, since they write to the latest signature
    // begun. It has to come before them; without a signature they do nothing.
    ReportSignature *pSignature = pSink != nullptr ? pSink->Begin() : nullptr;
    if (pSignature == nullptr)
        return;
    pSignature->index = index;
    pSignature->parent = parent;
    pSignature->digestType = HASH_NONE;
    // Begin() zeroed the record, but 0 is a real index or answer in these fields. They are set to
    // -1 so that a signature refused early does not appear to name its first certificate or to
    // have a digest that failed to match.
    pSignature->signer = -1;
    pSignature->chainEnd = CHAIN_NOT_CLIMBED;
    pSignature->anchor = -1;
    ReportSignatureDetail *pDetail = pSink->CurrentDetail();
    pDetail->digestMatches = -1;
    pDetail->chainEndBuiltinRoot = -1;
}

void ReportCertificates(ReportSink *pSink, CertFactsTable &facts, const X509Collection *pCollection)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr || pCollection == nullptr)
        return;
    // A second call for the same signature replaces the first set, so the old records are released
    // before new ones are made.
    report_build::FreeCertificates(pSignature->certificates, pSignature->certificateCount);
    pSignature->certificates = nullptr;
    pSignature->certificateCount = 0;
    uint32_t count = 0;
    for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next)
        ++count;
    if (count == 0)
        return;
    auto *pCerts = static_cast<ReportCertificate *>(std::calloc(count, sizeof(ReportCertificate)));
    if (pCerts == nullptr) {
        pSink->Fail();
        return;
    }
    // Released by the signature from here on, however far the filling gets.
    pSignature->certificates = pCerts;
    // Attached before it is filled, so that Fail() frees a half-filled array along with the key
    // usages already read. Unfilled entries are zeroed.
    pSignature->certificateCount = count;
    uint32_t i = 0;
    for (const X509Certificate *p = pCollection->head; p != nullptr && i < count; p = p->next, ++i) {
        if (!report_build::FillCertificate(p, facts.Of(p), &pCerts[i])) {
            pSink->Fail();
            return;
        }
    }
}

void ReportDigest(ReportSink *pSink, HashType type, const uint8_t *pSigned, uint32_t nSigned, const uint8_t *pComputed,
                  uint32_t nComputed, bool bBySections, bool bMatches)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr)
        return;
    pSignature->digestType = type;
    // A digest that is missing or longer than its field is recorded with size 0 and not cut, so a
    // partial digest cannot pass for a whole one. The fields are cleared first, which removes
    // leftovers of a longer digest from an earlier call.
    const uint32_t nS = pSigned != nullptr && nSigned <= sizeof pSignature->signedDigest ? nSigned : 0;
    const uint32_t nC = pComputed != nullptr && nComputed <= sizeof pSignature->computedDigest ? nComputed : 0;
    std::memset(pSignature->signedDigest, 0, sizeof pSignature->signedDigest);
    std::memset(pSignature->computedDigest, 0, sizeof pSignature->computedDigest);
    if (nS != 0)
        std::memcpy(pSignature->signedDigest, pSigned, nS);
    if (nC != 0)
        std::memcpy(pSignature->computedDigest, pComputed, nC);
    pSignature->signedDigestSize = nS;
    pSignature->computedDigestSize = nC;
    pSignature->digestBySections = bBySections ? 1 : 0;
    // Without a computed digest there was no comparison, so the answer is -1 whatever bMatches
    // says.
    if (ReportSignatureDetail *pDetail = pSink->CurrentDetail(); pDetail != nullptr)
        pDetail->digestMatches = nC != 0 ? (bMatches ? 1 : 0) : -1;
}

void ReportSigner(ReportSink *pSink, uint32_t certificate)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    // The field is signed and uses -1 for no signer, so an index that does not fit becomes -1 too.
    if (pSignature != nullptr)
        pSignature->signer = certificate <= INT32_MAX ? static_cast<int32_t>(certificate) : -1;
}

void ReportChain(ReportSink *pSink, const uint32_t *pChain, uint32_t nChain, int32_t chainEnd, int32_t anchor)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr)
        return;
    // The previous chain is dropped before the new end and anchor are set, so an empty chain still
    // records why the climb ended.
    std::free(pSignature->chain);
    pSignature->chain = nullptr;
    pSignature->chainCount = 0;
    pSignature->chainEnd = chainEnd;
    pSignature->anchor = anchor;
    if (pChain == nullptr || nChain == 0)
        return;
    auto *pCopy = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * size_t{nChain}));
    if (pCopy == nullptr) {
        pSink->Fail();
        return;
    }
    std::memcpy(pCopy, pChain, sizeof(uint32_t) * size_t{nChain});
    pSignature->chain = pCopy;
    pSignature->chainCount = nChain;
    // The chain holds indexes into this signature's certificates, and its last entry is where the
    // climb ended. ReportCertificates must have run first: the thumbprint compared here comes from
    // its records, and without them the answer stays at -1.
    const uint32_t top = pChain[nChain - 1];
    if (pSignature->certificates != nullptr && top < pSignature->certificateCount)
        pSink->CurrentDetail()->chainEndBuiltinRoot =
            report_build::IsBuiltinRoot(pSignature->certificates[top].sha1) ? 1 : 0;
}

void ReportTimestamps(ReportSink *pSink, const ReportTimestamp *pRecords, uint32_t nRecords)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr)
        return;
    std::free(pSignature->timestamps);
    pSignature->timestamps = nullptr;
    pSignature->timestampCount = 0;
    // The chains belong to the timestamps they were recorded for, so they go together with the old
    // records.
    report_build::FreeDetailParts(pSink->CurrentDetail());
    if (pRecords == nullptr || nRecords == 0)
        return;
    auto *pCopy = static_cast<ReportTimestamp *>(std::malloc(sizeof(ReportTimestamp) * size_t{nRecords}));
    if (pCopy == nullptr) {
        pSink->Fail();
        return;
    }
    std::memcpy(pCopy, pRecords, sizeof(ReportTimestamp) * size_t{nRecords});
    pSignature->timestamps = pCopy;
    pSignature->timestampCount = nRecords;
    ReportSignatureDetail *pDetail = pSink->CurrentDetail();
    report_build::FreeDetailParts(pDetail);
    // Makes one empty chain for each timestamp, so timestampChains[i] belongs to timestamps[i].
    // ReportTsaChain fills them later. The count is set only once the array exists.
    pDetail->timestampChains = static_cast<ReportTimestampChain *>(std::calloc(nRecords, sizeof(ReportTimestampChain)));
    if (pDetail->timestampChains == nullptr) {
        pSink->Fail();
        return;
    }
    pDetail->timestampCount = nRecords;
}

void ReportSigningTime(ReportSink *pSink, int64_t signingTime)
{
    if (ReportSignatureDetail *pDetail = pSink != nullptr ? pSink->CurrentDetail() : nullptr; pDetail != nullptr)
        pDetail->signingTime = signingTime;
}

void ReportSignatureVerdict(ReportSink *pSink, int32_t status, const char *reason)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr)
        return;
    pSignature->status = status;
    pSignature->verified = status == VERIFY_OK ? 1 : 0;
    quarnel::Strlcpy(pSignature->reason, reason != nullptr ? reason : "", sizeof pSignature->reason);
}

void ReportVerdict(ReportSink *pSink, int32_t ret, const Outcome &outcome)
{
    if (pSink == nullptr)
        return;
    // On success the outcome's status and reason are passed over, as they may not describe this
    // signature's success. The publisher and the times are taken from the outcome in both cases.
    if (ret == 0)
        ReportSignatureVerdict(pSink, VERIFY_OK, "");
    else
        ReportSignatureVerdict(pSink, outcome.status, outcome.reason);
    ReportSignatureFound(pSink, outcome);
}

void ReportClimb(ReportSink *pSink, CertFactsTable &facts, const ClimbReport &climb)
{
    if (pSink == nullptr || pSink->Current() == nullptr)
        return;
    // The certificates by their index in the signature's certificates.
    uint32_t chain[report_build::kMaxClimbReported] = {};
    uint32_t n = 0;
    // A climb longer than the limit is cut to its first 128 certificates, and ReportChain then
    // sees the last one kept as the top. A null pClimbed gives an empty chain.
    for (uint32_t i = 0; climb.pClimbed != nullptr && i < climb.nClimbed && n < report_build::kMaxClimbReported; ++i)
        chain[n++] = climb.pClimbed[i]->index;
    ReportChain(pSink, chain, n, climb.chainEnd, climb.anchor);
    if (climb.pAnchor != nullptr)
        ReportAnchor(pSink, facts, climb.pAnchor);
}

void ReportSignatureFound(ReportSink *pSink, const Outcome &outcome)
{
    ReportSignatureDetail *pDetail = pSink != nullptr ? pSink->CurrentDetail() : nullptr;
    if (pDetail == nullptr)
        return;
    // The copy takes the whole field, so the last byte is then forced to zero to keep the text
    // terminated.
    std::memcpy(pDetail->publisher, outcome.publisher, sizeof pDetail->publisher);
    pDetail->publisher[sizeof pDetail->publisher - 1] = '\0';
    pDetail->checkedAt = outcome.checkedAt;
    pDetail->timeSource = outcome.timeSource;
    quarnel::Strlcpy(pDetail->timeNote, outcome.timeNote, sizeof pDetail->timeNote);
}

void ReportAnchor(ReportSink *pSink, CertFactsTable &facts, const X509Certificate *pAnchor)
{
    ReportSignatureDetail *pDetail = pSink != nullptr ? pSink->CurrentDetail() : nullptr;
    if (pDetail == nullptr || pAnchor == nullptr)
        return;
    // A full record is made only for its subject and SHA-256 thumbprint. Its key usages are not
    // kept, so they are freed at once, before the result is tested, which covers both outcomes.
    ReportCertificate record{};
    const bool bFilled = report_build::FillCertificate(pAnchor, facts.Of(pAnchor), &record);
    std::free(record.extKeyUsages);
    if (!bFilled) {
        pSink->Fail();
        return;
    }
    std::memcpy(pDetail->anchorSubject, record.subject, sizeof pDetail->anchorSubject);
    std::memcpy(pDetail->anchorSha256, record.sha256, sizeof pDetail->anchorSha256);
}

void FreeChainRecords(ReportTimestampChain *pChain)
{
    report_build::FreeCertificates(pChain->certificates, pChain->certificateCount);
    *pChain = ReportTimestampChain{};
}

void MakeChainRecords(ReportSink *pSink, CertFactsTable &facts, const X509Certificate *const *pChain,
                      uint32_t nChain, ReportTimestampChain *pOut)
{
    *pOut = ReportTimestampChain{};
    // No records are made when there is no report to hold them. The chain given back is then
    // empty, which FreeChainRecords and ReportTsaChain both accept.
    if (pSink == nullptr || pSink->Report() == nullptr || pChain == nullptr || nChain == 0)
        return;
    pOut->certificates = static_cast<ReportCertificate *>(std::calloc(nChain, sizeof(ReportCertificate)));
    if (pOut->certificates == nullptr) {
        pSink->Fail();
        return;
    }
    pOut->certificateCount = nChain;
    for (uint32_t i = 0; i < nChain; ++i) {
        if (!report_build::FillCertificate(pChain[i], facts.Of(pChain[i]), &pOut->certificates[i])) {
            // These records are not part of the report yet, so Fail() would not free them; they
            // are released here first.
            FreeChainRecords(pOut);
            pSink->Fail();
            return;
        }
    }
}

void ReportTsaChain(ReportSink *pSink, uint32_t timestamp, ReportTimestampChain *pChain)
{
    ReportSignatureDetail *pDetail = pSink != nullptr ? pSink->CurrentDetail() : nullptr;
    // Takes over the caller's records in either case: with no slot for this timestamp they are
    // freed, otherwise they move into the report. ReportTimestamps must have run before, since it
    // makes the slots.
    if (pDetail == nullptr || timestamp >= pDetail->timestampCount || pDetail->timestampChains == nullptr) {
        FreeChainRecords(pChain);
        return;
    }
    // Releases what an earlier call left in the slot. The move copies the pointer, so the caller's
    // chain is emptied afterwards to leave the records with one owner.
    FreeChainRecords(&pDetail->timestampChains[timestamp]);
    pDetail->timestampChains[timestamp] = *pChain;
    *pChain = ReportTimestampChain{};
}

void ReportFileTime(ReportSink *pSink, int64_t checkedAt, int32_t timeSource)
{
    SignatureReport *pReport = pSink != nullptr ? pSink->Report() : nullptr;
    if (pReport == nullptr)
        return;
    pReport->checkedAt = checkedAt;
    pReport->timeSource = timeSource;
}

void ReportFileVerdict(ReportSink *pSink, int32_t status, const char *reason, int32_t signature)
{
    SignatureReport *pReport = pSink != nullptr ? pSink->Report() : nullptr;
    if (pReport == nullptr)
        return;
    // Used for the verdict on the file as a whole, after the run; each signature keeps its own
    // status and reason in its record.
    pReport->status = status;
    pReport->verified = status == VERIFY_OK ? 1 : 0;
    quarnel::Strlcpy(pReport->reason, reason != nullptr ? reason : "", sizeof pReport->reason);
    // The report's index is one into its own signatures: a signature refused
    // before it was begun (its blob did not decode) has no record to name.
    pReport->signature = signature >= 0 && static_cast<uint32_t>(signature) < pReport->signatureCount ? signature : -1;
}

void ReportSignatureRule(ReportSink *pSink, int32_t rule)
{
    if (SignatureReport *pReport = pSink != nullptr ? pSink->Report() : nullptr; pReport != nullptr)
        pReport->signatureRule = rule;
}

}  // namespace quarnel

// Releases the report with its signatures, certificates and timestamp chains in one call. The
// caller must not free any part separately. Null is accepted, as it is what Inspect hands out when
// it has no report.
extern "C" void FreeSignatureReport(SignatureReport *pReport) { report_build::FreeReport(pReport); }
