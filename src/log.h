// log.h: the one way a message leaves the library. Every record goes to
// log_printf with module 5 and the location prefix "%s.%d.%s: " (base name of
// the source file, line, function).
#pragma once

#include "../platform/log_printf.h"

#include <atomic>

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
