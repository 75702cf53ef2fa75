// SPDX-License-Identifier: Apache-2.0
// prepared.cpp: the prepared entry points: VerifyFile, VerifyFd and
// VerifyMemory fill a VerifyResult, InspectFile, InspectFd and InspectMemory
// hand out the report; each runs one verification under a TrustPolicy (the
// built-in policy for none) through one byte source, judged by every
// signature of the file.
#include "quarnel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver.h"
#include "fileio.h"
#include "log.h"
#include "report.h"
#include "signatures.h"
#include "source.h"
#include "trust.h"

namespace {

using quarnel::Trust;

// A prepared policy that can decide: one that names a publisher, or accepts
// any publisher and names none, and trusts something. False after a refusal.
bool UsablePolicy(const TrustPolicy *pPolicy, const char *op)
{
    // The checks run in order and stop at the first one that fails, so a policy with several gaps
    // is refused for the first of them only. The null test has to lead, because the following
    // lines read the policy's trust.
    if (pPolicy == nullptr) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: no policy\n");
        return false;
    }
    const Trust &trust = pPolicy->trust;
    // Taken with the next check, this leaves two accepted forms: bAnyPublisher set with an empty
    // publisher list, or bAnyPublisher clear with at least one publisher. Both set is refused here
    // and neither set is refused below.
    if (trust.bAnyPublisher && !trust.publishers.empty()) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: it accepts any publisher and names one too\n");
        return false;
    }
    if (trust.publishers.empty() && !trust.bAnyPublisher) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: it names no publisher\n");
        return false;
    }
    // One source of trust is enough: a SHA-1 thumbprint, an entry in keys256 or an anchor. The
    // pointer to the anchors may be null, so it is tested before Count() is called, and an anchor
    // set with no entries counts as no anchor.
    if (trust.keys.empty() && trust.keys256.empty() && (trust.pAnchors == nullptr || trust.pAnchors->Count() == 0)) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: it trusts nothing (no thumbprint, no anchor)\n");
        return false;
    }
    if (trust.timePolicy == TIME_AT && !trust.bTimeValue) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: its time policy TIME_AT has no POLICY_TIME_VALUE\n");
        return false;
    }
    return true;
}

// Runs one verification under |pPolicy| and fills |pResult| (the fields
// its cbSize holds). |run| takes the trust and returns 0 or -1.
template <typename Run>
int32_t RunPrepared(const TrustPolicy *pPolicy, VerifyResult *pResult, const char *op, Run run,
                    quarnel::ReportSink *pReport = nullptr, bool bBuiltinWhenNull = false)
{
    // The caller's cbSize is read before anything runs. When it is too small the call ends here
    // with -1, no verification takes place and the caller's structure is left exactly as it was.
    if (pResult != nullptr && pResult->cbSize < 8) {
        QERROR_AS(op, "Result refused: its cbSize %u is under 8\n", pResult->cbSize);
        return -1;
    }
    quarnel::Outcome outcome;
    // Starts as a failure, so a policy refused by UsablePolicy needs no branch of its own: |run|
    // is skipped, and the report and result below are still filled from the recorded outcome.
    int32_t ret = -1;
    {
        // Both scopes last until the end of this block. VerifyPrepared gets at the outcome and the
        // sink through CurrentOutcome() and CurrentReport(), not through parameters, so |run| must
        // be called while the scopes are open.
        quarnel::OutcomeScope scope(&outcome);
        quarnel::ReportScope reportScope(pReport);
        if (pPolicy == nullptr && bBuiltinWhenNull) {
            const Trust builtin = quarnel::BuiltinTrust();
            quarnel::ReportSignatureRule(pReport, builtin.signatureRule);
            ret = run(builtin) == 0 ? 0 : -1;
        } else if (UsablePolicy(pPolicy, op)) {
            // Marked before the run starts, and only for a caller's policy that passed the checks;
            // the built-in trust is a local copy with no such flag. The release order makes
            // earlier writes visible to a thread that reads the flag as true with acquire order.
            pPolicy->bUsed.store(true, std::memory_order_release);
            quarnel::ReportSignatureRule(pReport, pPolicy->trust.signatureRule);
            ret = run(pPolicy->trust) == 0 ? 0 : -1;
        }
        // A run can fail without having recorded why. This gives such a failure a status and a
        // reason while the outcome is still in scope; otherwise -1 would come back next to
        // VERIFY_OK.
        if (ret != 0 && outcome.status == VERIFY_OK)
            quarnel::RecordRefusal(VERIFY_ERR_MALFORMED, "The file is refused");
    }
    if (pReport != nullptr) {
        // The report is given VERIFY_OK and an empty reason directly on success, because the
        // outcome may at this point still hold a refusal. It is put right only afterwards.
        quarnel::ReportFileVerdict(pReport, ret == 0 ? VERIFY_OK : outcome.status, ret == 0 ? "" : outcome.reason,
                                   outcome.signature);
        quarnel::ReportFileTime(pReport, outcome.checkedAt, outcome.timeSource);
    }
    if (ret == 0) {
        outcome.status = VERIFY_OK;
        outcome.reason[0] = '\0';
    }
    if (pResult != nullptr) {
        // The result is built at full size and then copied by the caller's cbSize, so a caller
        // with a shorter structure is never written past its end. With cbSize 8 only the first 8
        // bytes arrive; with a cbSize above sizeof full, the bytes beyond it stay as the caller
        // left them. cbSize itself is copied back unchanged.
        VerifyResult full{};
        full.cbSize = pResult->cbSize;
        full.status = outcome.status;
        std::memcpy(full.reason, outcome.reason, sizeof full.reason);
        std::memcpy(full.publisher, outcome.publisher, sizeof full.publisher);
        std::memcpy(full.signerSha1, outcome.signerSha1, sizeof full.signerSha1);
        full.digestType = outcome.digestType;
        full.signature = outcome.signature;
        full.layout = outcome.layout;
        full.signingTime = outcome.signingTime;
        full.checkedAt = outcome.checkedAt;
        full.timeSource = outcome.timeSource;
        std::memcpy(pResult, &full, std::min<size_t>(pResult->cbSize, sizeof full));
    }
    return ret;
}

// One prepared verification of |source|: the signature, then, under a strict
// policy, every byte the signature does not cover.
int32_t VerifyPrepared(const quarnel::ByteSource &source, const char *name, const Trust &trust)
{
    quarnel::MallocPtr<quarnel::PeLayout> layout(static_cast<quarnel::PeLayout *>(std::calloc(1, sizeof(quarnel::PeLayout))));
    if (!layout) {
        QREFUSE_AS(VERIFY_ERR_MEMORY, "VerifySignature", "malloc() failed\n");
        return -1;
    }
    int32_t ret = quarnel::VerifySource(source, name, trust, layout.get(), quarnel::JudgeFile);
    // Findings go to the outcome and the report whether or not the signature verified, so a
    // refused file still shows what was found in its layout. Zeroed memory from calloc means
    // fields that VerifySource did not reach read as 0.
    if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr)
        pOutcome->layout = layout->findings;
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportLayout(pReport, *layout, layout->optionalMagic, layout->machine);
    // Coverage is checked only once the signature has passed. It can turn a success into a refusal
    // but never the reverse.
    if (ret == 0 && trust.bStrict)
        ret = quarnel::CheckSignedCoverage(*layout, "VerifySignature");
    return ret;
}

// A file of at most kMaxWholeFileSize bytes, by path or descriptor, is read
// whole and verified in memory under its own name (WholeFile).
int32_t RunOnPath(const char *path, const Trust &trust)
{
    quarnel::OpenedFile file;
    if (!quarnel::OpenFile(path, &file)) {
        // When opening already recorded its own refusal, that more exact reason is kept; the
        // general message is used only when there is none.
        if (!quarnel::RefusalRecorded())
            QREFUSE_TRACE(VERIFY_ERR_IO, "Could not open file %s\n", path != nullptr ? path : "(null)");
        return -1;
    }
    // Both |file| and |whole| stay alive until the verification returns, since the source handed
    // on is taken from them.
    const quarnel::WholeFile whole(file.source);
    return VerifyPrepared(whole.Source(), path, trust);
}

// |name| (null or empty: "(descriptor N)") names the file in messages.
int32_t RunOnDescriptor(int fd, const Trust &trust, const char *name = nullptr)
{
    quarnel::ByteSource source;
    switch (quarnel::ByteSource::OverDescriptor(fd, &source)) {
    case quarnel::ByteSource::FdResult::kOk:
        break;
    case quarnel::ByteSource::FdResult::kStatFailed:
        QREFUSE_AS(VERIFY_ERR_IO, "VerifyFd", "Descriptor %d cannot be read\n", fd);
        return -1;
    case quarnel::ByteSource::FdResult::kNotRegular:
        QREFUSE_AS(VERIFY_ERR_IO, "VerifyFd", "Descriptor %d is not a regular file\n", fd);
        return -1;
    }
    const quarnel::WholeFile whole(source);
    if (name != nullptr && name[0] != '\0')
        return VerifyPrepared(whole.Source(), name, trust);
    // The longest text, for the lowest 32-bit int, is "(descriptor -2147483648)": 24 characters
    // and the terminator, which fits the 32 bytes.
    char byNumber[32];
    std::snprintf(byNumber, sizeof byNumber, "(descriptor %d)", fd);
    return VerifyPrepared(whole.Source(), byNumber, trust);
}

// |name| (null or empty: "(memory)") names the bytes in messages.
int32_t RunOnMemory(const uint8_t *pData, size_t nSize, const Trust &trust, const char *name = nullptr)
{
    // Only a null pointer with a size above 0 is refused. Null with size 0 is an empty input and
    // goes on to the verification like any other bytes.
    if (pData == nullptr && nSize != 0) {
        QREFUSE_AS(VERIFY_ERR_IO, "VerifyMemory", "No bytes to read\n");
        return -1;
    }
    return VerifyPrepared(quarnel::ByteSource::OverMemory(pData, nSize),
                          name != nullptr && name[0] != '\0' ? name : "(memory)", trust);
}

// One Inspect call: the verification with a report sink, the report handed out.
template <typename Run>
int32_t RunInspect(const TrustPolicy *pPolicy, SignatureReport **ppReport, const char *op, Run run)
{
    if (ppReport == nullptr) {
        QERROR_AS(op, "Inspect refused: no place for the report\n");
        return -1;
    }
    *ppReport = nullptr;
    quarnel::ReportSink *pSink = quarnel::NewReportSink();
    if (pSink == nullptr) {
        QERROR_AS(op, "Inspect refused: no memory for the report\n");
        return -1;
    }
    // There is no VerifyResult here, so status and reason reach the caller through the report
    // alone. A refused file still yields a report, and a success can come with a null one if
    // memory for the records ran out, so the caller must test the return value and the pointer
    // separately.
    const int32_t ret = RunPrepared(pPolicy, nullptr, op, run, pSink, true);
    *ppReport = quarnel::TakeReport(pSink);
    // The report has already been taken out of the sink, so this releases the sink and not what
    // the caller now holds.
    quarnel::FreeReportSink(pSink);
    return ret;
}

}  // namespace

// A null policy selects the built-in trust, as the last argument says. __func__ is evaluated here,
// outside the lambda, so messages carry the name of the exported function.
extern "C" int32_t VerifyFile(const TrustPolicy *pPolicy, const char *path, VerifyResult *pResult)
{
    return RunPrepared(pPolicy, pResult, __func__,
                               [&](const quarnel::Trust &trust) { return RunOnPath(path, trust); },
                               nullptr, true);
}

extern "C" int32_t VerifyFd(const TrustPolicy *pPolicy, int fd, VerifyResult *pResult)
{
    return RunPrepared(pPolicy, pResult, __func__,
                               [&](const quarnel::Trust &trust) { return RunOnDescriptor(fd, trust); },
                               nullptr, true);
}

extern "C" int32_t VerifyMemory(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize,
                                VerifyResult *pResult)
{
    return RunPrepared(pPolicy, pResult, __func__,
                               [&](const quarnel::Trust &trust) { return RunOnMemory(pData, nSize, trust); },
                               nullptr, true);
}

// The caller owns the report it receives, also when the return value is -1, and releases it with
// FreeSignatureReport.
extern "C" int32_t InspectFile(const TrustPolicy *pPolicy, const char *path, SignatureReport **ppReport)
{
    return RunInspect(pPolicy, ppReport, __func__,
                              [&](const quarnel::Trust &trust) { return RunOnPath(path, trust); });
}

extern "C" int32_t InspectFd(const TrustPolicy *pPolicy, int fd, SignatureReport **ppReport)
{
    return RunInspect(pPolicy, ppReport, __func__,
                              [&](const quarnel::Trust &trust) { return RunOnDescriptor(fd, trust); });
}

extern "C" int32_t InspectMemory(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize,
                                 SignatureReport **ppReport)
{
    return RunInspect(pPolicy, ppReport, __func__,
                              [&](const quarnel::Trust &trust) { return RunOnMemory(pData, nSize, trust); });
}

// The 9.2 entry points that name the file in messages as the caller does.

extern "C" int32_t VerifyFdNamed(const TrustPolicy *pPolicy, int fd, const char *name, VerifyResult *pResult)
{
    // The name only changes how messages refer to the file; with a null or empty name this behaves
    // as VerifyFd does, apart from the operation name.
    return RunPrepared(pPolicy, pResult, __func__,
                       [&](const quarnel::Trust &trust) { return RunOnDescriptor(fd, trust, name); }, nullptr, true);
}

extern "C" int32_t VerifyMemoryNamed(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize, const char *name,
                                     VerifyResult *pResult)
{
    return RunPrepared(
        pPolicy, pResult, __func__,
        [&](const quarnel::Trust &trust) { return RunOnMemory(pData, nSize, trust, name); }, nullptr, true);
}

extern "C" int32_t InspectFdNamed(const TrustPolicy *pPolicy, int fd, const char *name, SignatureReport **ppReport)
{
    return RunInspect(pPolicy, ppReport, __func__,
                      [&](const quarnel::Trust &trust) { return RunOnDescriptor(fd, trust, name); });
}

extern "C" int32_t InspectMemoryNamed(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize,
                                      const char *name, SignatureReport **ppReport)
{
    return RunInspect(pPolicy, ppReport, __func__,
                      [&](const quarnel::Trust &trust) { return RunOnMemory(pData, nSize, trust, name); });
}
