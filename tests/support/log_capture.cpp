// SPDX-License-Identifier: Apache-2.0
// log_capture.cpp: log_printf for the test programs. The library calls
// log_printf through its dynamic symbol, so this definition takes the records
// that would otherwise go to the platform's service.
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quarnel::test {
namespace {

// Replaces the library's logging with a per-thread list that tests can query. log_printf formats a
// record, splits off the location prefix and appends it here, but only while a LogCapture lives on
// the same thread. The LogCapture objects hold no data of their own: all on one thread share these
// two variables, and creating or destroying one empties the list.
thread_local std::vector<LogRecord> t_records;
thread_local int t_active = 0;

std::string Format(const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    // The measuring pass uses up the argument list it is given, so it runs on a copy and leaves ap
    // for the real formatting pass.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    // The size passed counts the terminating NUL, which lands on the string's own terminator.
    std::vsnprintf(out.data(), out.size() + 1, format, ap);
    return out;
}

}  // namespace

LogCapture::LogCapture() { ++t_active; t_records.clear(); }
LogCapture::~LogCapture() { --t_active; t_records.clear(); }
const std::vector<LogRecord> &LogCapture::Records() const { return t_records; }
void LogCapture::Clear() { t_records.clear(); }

std::vector<std::string> LogCapture::Messages() const
{
    std::vector<std::string> out;
    for (const auto &r : t_records)
        out.push_back(r.message);
    return out;
}

bool LogCapture::Has(std::string_view message, int priority) const
{
    for (const auto &r : t_records)
        if (r.message == message && (priority < 0 || r.priority == priority))
            return true;
    return false;
}

bool LogCapture::HasSubstring(std::string_view part, int priority) const
{
    for (const auto &r : t_records)
        if (r.message.find(part) != std::string::npos && (priority < 0 || r.priority == priority))
            return true;
    return false;
}

// A negative from counts as 0. To check the order of messages, pass the previous result plus 1 as
// from.
int LogCapture::IndexOf(std::string_view message, int from) const
{
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < t_records.size(); ++i)
        if (t_records[i].message == message)
            return static_cast<int>(i);
    return -1;
}

std::string LogCapture::FirstAt(int priority) const
{
    for (const auto &r : t_records)
        if (r.priority == priority)
            return r.message;
    return {};
}

std::string LogCapture::Dump() const
{
    std::string out;
    for (const auto &r : t_records) {
        out += std::to_string(r.priority) + " " + r.text;
        // A record without its own newline is closed with a visible "|", which shows where it
        // ended.
        if (out.empty() || out.back() != '\n')
            out += "|\n";
    }
    return out;
}

}  // namespace quarnel::test

extern "C" __attribute__((visibility("default"))) void log_printf(int priority, int module, const char *format, ...)
{
    using quarnel::test::LogRecord;
    if (quarnel::test::t_active == 0)
        return;
    LogRecord r;
    r.priority = priority;
    r.module = module;
    va_list ap;
    va_start(ap, format);
    r.text = quarnel::test::Format(format, ap);
    va_end(ap);
    static const char kPrefix[] = "%s.%d.%s: ";
    // Only a format that starts with this exact text has the three location arguments; reading
    // them from other records would take arguments of the wrong type.
    if (std::strncmp(format, kPrefix, sizeof kPrefix - 1) == 0) {
        // The first formatting used up ap, so the list is started again. After three va_arg reads
        // it stands at the first argument of the message, matching the format text behind the
        // prefix.
        va_start(ap, format);
        const char *file = va_arg(ap, const char *);
        r.line = va_arg(ap, int);
        const char *function = va_arg(ap, const char *);
        r.file = file ? file : "";
        r.function = function ? function : "";
        r.message = quarnel::test::Format(format + sizeof kPrefix - 1, ap);
        va_end(ap);
    } else {
        r.message = r.text;
    }
    quarnel::test::t_records.push_back(std::move(r));
}
