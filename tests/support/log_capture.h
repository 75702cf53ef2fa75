/* SPDX-License-Identifier: Apache-2.0 */
// log_capture.h: the test programs' own log_printf, which takes every record
// of the library (ELF interposition) and keeps it per thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::test {

struct LogRecord {
    int priority = 0;
    int module = 0;
    std::string file;      // first prefix argument: base name of the source file
    int line = 0;
    std::string function;  // third prefix argument
    std::string message;   // the text after the location prefix
    std::string text;      // the whole record as formatted
};

// Collects the records logged on the calling thread while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogRecord> &Records() const;
    void Clear();

    // Messages (without the location prefix), in order.
    std::vector<std::string> Messages() const;
    // True when some record's message equals |message| exactly (and has
    // |priority|, when that is not -1).
    bool Has(std::string_view message, int priority = -1) const;
    // True when some record's message contains |part|.
    bool HasSubstring(std::string_view part, int priority = -1) const;
    // Index of the first record whose message equals |message|, or -1.
    int IndexOf(std::string_view message, int from = 0) const;
    // Message of the first record at priority |priority|, or "".
    std::string FirstAt(int priority) const;
    // All messages joined, for failure output.
    std::string Dump() const;
};

}  // namespace quarnel::test
