/* SPDX-License-Identifier: Apache-2.0 */
// log.h: the one way a message leaves the library. Every record goes to
// log_printf with module 5 and the location prefix "%s.%d.%s: " (base name of
// the source file, line, function).
#pragma once

#include "../include/quarnel/log_printf.h"

#include <atomic>
#include <cstdint>

namespace quarnel {

inline constexpr int kLogModule = 5;
inline constexpr int kLogError = 2;
inline constexpr int kLogTrace = 9;

// Returns the part of |path| after its last '/', cached in |cache| on first
// use. Two threads that race store the same value.
const char *LogBaseName(const char *path, std::atomic<const char *> &cache);

namespace {
// One cached base name per source file.
std::atomic<const char *> g_logBaseName{nullptr};
}  // namespace

}  // namespace quarnel

#define QLOG(priority, fmt, ...)                                                       \
    log_printf((priority), ::quarnel::kLogModule, "%s.%d.%s: " fmt,                   \
               ::quarnel::LogBaseName(__FILE__, ::quarnel::g_logBaseName), __LINE__, \
               __func__ __VA_OPT__(, ) __VA_ARGS__)

// A record logged by a helper on behalf of the operation named |function|.
#define QLOG_AS(priority, function, fmt, ...)                                          \
    log_printf((priority), ::quarnel::kLogModule, "%s.%d.%s: " fmt,                   \
               ::quarnel::LogBaseName(__FILE__, ::quarnel::g_logBaseName), __LINE__, \
               (function) __VA_OPT__(, ) __VA_ARGS__)

// Trace and error records of a stage helper, under its operation's name.
#define QTRACE_AS(function, fmt, ...) QLOG_AS(::quarnel::kLogTrace, function, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QERROR_AS(function, fmt, ...) QLOG_AS(::quarnel::kLogError, function, fmt __VA_OPT__(, ) __VA_ARGS__)

// A trace record (priority 9).
#define QTRACE(fmt, ...) QLOG(::quarnel::kLogTrace, fmt __VA_OPT__(, ) __VA_ARGS__)
// An error record (priority 2).
#define QERROR(fmt, ...) QLOG(::quarnel::kLogError, fmt __VA_OPT__(, ) __VA_ARGS__)

// The decoder's length messages carry a second prefix: full source path as
// built, line and function.
#define QTRACE_AT(fmt, ...) \
    QTRACE("%s.%d.%s: " fmt, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

// ---- The verdict of one verification ----
//
// A verification opens an Outcome on its thread; the check that refuses the
// file records its status and the text of its message there. The first
// refusal decides: later records (a caller's "could not read" after the
// cause was logged) and records that refuse nothing (a certificate off the
// chain) never replace it.
namespace quarnel {

struct Outcome {
    int32_t status = 0;      // VERIFY_OK until a refusal is recorded
    char reason[512] = {};   // the deciding message, one line, no newline
    // What the checks found on the way, for the caller's result.
    char publisher[256] = {};     // the signing certificate's commonName (UTF-8)
    uint8_t signerSha1[20] = {};  // the signing certificate's thumbprint
    int32_t digestType = -1;      // HashType of the image digest; -1 before it is known
    uint32_t layout = 0;          // LAYOUT_ bits
    int32_t signature = -1;       // the signature judged, from 0; -1 before one is read
    int64_t checkedAt = 0;        // when its chain's dates were checked; 0: no date checked
    int32_t timeSource = 0;       // TIME_SOURCE_ value of checkedAt
    char timeNote[256] = {};      // why no timestamp served, when the clock or the given time stood in
    int64_t signingTime = 0;      // the verified timestamp's time; 0 when none
};

// While a scope lives, refusals on this thread are recorded into its
// outcome; a scope opened while another lives records into the new one and
// gives the old one back when it ends.
class OutcomeScope {
public:
    explicit OutcomeScope(Outcome *pOutcome);
    ~OutcomeScope();
    OutcomeScope(const OutcomeScope &) = delete;
    OutcomeScope &operator=(const OutcomeScope &) = delete;

private:
    Outcome *m_previous;
};

// Records |status| and the formatted message as the refusal of the open
// outcome, unless none is open or one is recorded already.
[[gnu::format(printf, 2, 3)]] void RecordRefusal(int32_t status, const char *fmt, ...);

// Records |status| and the formatted message as the refusal of the open
// outcome whatever was recorded before: for the one check that decides over
// what it made fail on the way (a budget, a deny list over the file).
[[gnu::format(printf, 2, 3)]] void ReplaceRefusal(int32_t status, const char *fmt, ...);

// True when the open outcome (if any) has a refusal recorded.
bool RefusalRecorded();

// The outcome open on this thread, or null.
Outcome *CurrentOutcome();

// The report being made on this thread (report.h), or null: a scope sets
// it for one Inspect call.
class ReportSink;
ReportSink *CurrentReport();
class ReportScope {
public:
    explicit ReportScope(ReportSink *pSink);
    ~ReportScope();
    ReportScope(const ReportScope &) = delete;
    ReportScope &operator=(const ReportScope &) = delete;

private:
    ReportSink *m_previous;
};

}  // namespace quarnel

// A refusal: the record at its usual priority, and the verdict's status and
// reason. QREFUSE_AS logs at priority 2, QREFUSE_TRACE_AS keeps a refusal
// that was always traced at priority 9.
#define QREFUSE_AS(status, function, fmt, ...)                                         \
    do {                                                                                \
        QERROR_AS(function, fmt __VA_OPT__(, ) __VA_ARGS__);                             \
        ::quarnel::RecordRefusal((status), fmt __VA_OPT__(, ) __VA_ARGS__);              \
    } while (0)
#define QREFUSE_TRACE_AS(status, function, fmt, ...)                                   \
    do {                                                                                \
        QTRACE_AS(function, fmt __VA_OPT__(, ) __VA_ARGS__);                             \
        ::quarnel::RecordRefusal((status), fmt __VA_OPT__(, ) __VA_ARGS__);              \
    } while (0)
// A refusal that replaces the one recorded (ReplaceRefusal), logged at priority 2.
#define QREPLACE_AS(status, function, fmt, ...)                                        \
    do {                                                                                \
        QERROR_AS(function, fmt __VA_OPT__(, ) __VA_ARGS__);                             \
        ::quarnel::ReplaceRefusal((status), fmt __VA_OPT__(, ) __VA_ARGS__);             \
    } while (0)
#define QREPLACE(status, fmt, ...) QREPLACE_AS(status, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QREFUSE(status, fmt, ...) QREFUSE_AS(status, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QREFUSE_TRACE(status, fmt, ...) QREFUSE_TRACE_AS(status, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
