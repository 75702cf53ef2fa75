// SPDX-License-Identifier: Apache-2.0
// log.cpp: the cached base name behind the location prefix of every record.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quarnel {

const char *LogBaseName(const char *path, std::atomic<const char *> &cache)
{
    const char *name = cache.load(std::memory_order_relaxed);
    if (name == nullptr) {
        const char *slash = std::strrchr(path, '/');
        name = slash != nullptr ? slash + 1 : path;
        cache.store(name, std::memory_order_relaxed);
    }
    return name;
}

}  // namespace quarnel

namespace quarnel {

namespace {
thread_local Outcome *t_outcome = nullptr;
}  // namespace

OutcomeScope::OutcomeScope(Outcome *pOutcome) : m_previous(t_outcome) { t_outcome = pOutcome; }

OutcomeScope::~OutcomeScope() { t_outcome = m_previous; }

namespace {

void SetRefusal(Outcome *pOutcome, int32_t status, const char *fmt, va_list args)
{
    pOutcome->status = status;
    std::vsnprintf(pOutcome->reason, sizeof pOutcome->reason, fmt, args);
    // One line: the record's newline and anything a value brought in go.
    for (char *p = pOutcome->reason; *p != '\0'; ++p)
        if (*p == '\n' || *p == '\r')
            *p = (p[1] == '\0') ? '\0' : ' ';
}

}  // namespace

void RecordRefusal(int32_t status, const char *fmt, ...)
{
    Outcome *pOutcome = t_outcome;
    if (pOutcome == nullptr || pOutcome->status != 0)
        return;
    va_list args;
    va_start(args, fmt);
    SetRefusal(pOutcome, status, fmt, args);
    va_end(args);
}

void ReplaceRefusal(int32_t status, const char *fmt, ...)
{
    Outcome *pOutcome = t_outcome;
    if (pOutcome == nullptr)
        return;
    va_list args;
    va_start(args, fmt);
    SetRefusal(pOutcome, status, fmt, args);
    va_end(args);
}

bool RefusalRecorded() { return t_outcome != nullptr && t_outcome->status != 0; }

Outcome *CurrentOutcome() { return t_outcome; }

namespace {
thread_local ReportSink *t_report = nullptr;
}  // namespace

ReportSink *CurrentReport() { return t_report; }

ReportScope::ReportScope(ReportSink *pSink) : m_previous(t_report) { t_report = pSink; }

ReportScope::~ReportScope() { t_report = m_previous; }

}  // namespace quarnel
