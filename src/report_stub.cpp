// report_stub.cpp: (temporary) a report that records only the verdict,
// until the report's records land.
#include "report.h"

#include <cstdlib>
#include <cstring>

namespace quarnel {
// The sink owns one zero-filled report from its creation. Only the file verdict is written into
// it, and it leaves through TakeReport or is freed with the sink.
class ReportSink {
public:
    SignatureReport *report = nullptr;
};
ReportSink *NewReportSink()
{
    auto *p = static_cast<ReportSink *>(std::calloc(1, sizeof(ReportSink)));
    if (p != nullptr)
        p->report = static_cast<SignatureReport *>(std::calloc(1, sizeof(SignatureReport)));
    // If only the report's allocation failed, the sink is still returned: ReportFileVerdict then
    // records nothing and TakeReport gives null.
    return p;
}
void FreeReportSink(ReportSink *p)
{
    if (p != nullptr)
        std::free(p->report);
    std::free(p);
}
SignatureReport *TakeReport(ReportSink *p)
{
    SignatureReport *r = p->report;
    // Ownership passes to the caller, so a later FreeReportSink frees null here, not the report
    // handed out.
    p->report = nullptr;
    return r;
}
void ReportLayout(ReportSink *, const PeLayout &, uint16_t, uint16_t) {}
void ReportBeginSignature(ReportSink *, int32_t, int32_t) {}
void ReportCertificates(ReportSink *, const X509Collection *) {}
void ReportDigest(ReportSink *, HashType, const uint8_t *, uint32_t, const uint8_t *, uint32_t, bool) {}
void ReportSigner(ReportSink *, uint32_t) {}
void ReportChain(ReportSink *, const uint32_t *, uint32_t, int32_t, int32_t) {}
void ReportSignatureVerdict(ReportSink *, int32_t, const char *) {}
void ReportFileVerdict(ReportSink *p, int32_t status, const char *reason, int32_t signature)
{
    if (p->report == nullptr)
        return;
    p->report->status = status;
    p->report->verified = status == VERIFY_OK;
    p->report->signature = signature;
    // The last byte stays zero from calloc, so a longer reason is cut but still terminated.
    std::strncpy(p->report->reason, reason, sizeof p->report->reason - 1);
}
}  // namespace quarnel

// One free is enough, as nothing here attaches a nested allocation to the report.
extern "C" void FreeSignatureReport(SignatureReport *pReport) { std::free(pReport); }
