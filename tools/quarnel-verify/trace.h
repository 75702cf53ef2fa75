/* SPDX-License-Identifier: Apache-2.0 */
// trace.h: the library's records of one verification. The tool defines its
// own log_printf (the library calls it through its dynamic symbol), which
// keeps the records of the calling thread while a Capture lives there and
// drops every other record. From the records comes the readable trace; the
// reason of a refusal is the library's VerifyResult.reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Record {
    int priority = 0;
    std::string location;  // "file.line.function", empty when the record has no location prefix
    std::string file;
    int line = 0;
    std::string function;
    std::string message;   // the text after the location prefix, as logged
};

// Collects the records logged on the calling thread while it lives.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    std::vector<Record> Take();

private:
    std::vector<Record> m_records;
};

// One readable line per record ("9 file.line.function: message"), control
// characters escaped. The pieces of a byte dump (records without a final
// newline) are joined with the record that introduces them into one line.
std::vector<std::string> TraceLines(const std::vector<Record> &records);

// Length of the valid UTF-8 sequence at the start of |s| (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t Utf8Length(std::string_view s);

// |text| as the terminal is to show it, so that no byte of a name, a path or
// a message can start a line of its own, drive a terminal or reorder what is
// read: every byte of a C0 or C1 control, DEL, U+2028, U+2029 or a
// bidirectional embedding, override or isolate (U+202A-U+202E,
// U+2066-U+2069), and every byte that is not part of valid UTF-8, written as
// \xNN. The library's display text of names escapes the same characters.
std::string EscapeControls(std::string_view text);

}  // namespace qv
