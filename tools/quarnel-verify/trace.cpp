// SPDX-License-Identifier: Apache-2.0
// trace.cpp: the tool's log_printf, one record buffer per thread, the
// trace lines made of the records, and the escaping of every text the tool
// shows on a terminal.
#include "trace.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qv {
namespace {

thread_local std::vector<Record> *t_sink = nullptr;

constexpr char kLocationPrefix[] = "%s.%d.%s: ";

std::string Format(const char *format, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, ap);
    return out;
}

// |text| without the newlines that only lay it out (before and after it).
std::string_view Body(std::string_view text)
{
    while (!text.empty() && text.front() == '\n')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

// A byte-dump piece "17: 3a" contributes its two hex digits only.
std::string_view DumpPayload(std::string_view text)
{
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits > 0 && text.size() == digits + 4 && text.substr(digits, 2) == ": " &&
        std::isxdigit(static_cast<unsigned char>(text[digits + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[digits + 3])))
        return text.substr(digits + 2);
    return text;
}

std::string Head(const Record &r)
{
    std::string head = std::to_string(r.priority) + " ";
    if (!r.location.empty())
        head += EscapeControls(r.location) + ": ";
    return head;
}

}  // namespace

Capture::Capture() { t_sink = &m_records; }
Capture::~Capture() { t_sink = nullptr; }

std::vector<Record> Capture::Take()
{
    std::vector<Record> out;
    out.swap(m_records);
    return out;
}

std::vector<std::string> TraceLines(const std::vector<Record> &records)
{
    std::vector<std::string> lines;
    std::string pending;            // a line still open: a record without a final newline, and its pieces
    const Record *last = nullptr;   // the last record in |pending|
    bool pieces = false;            // |pending| holds more than its first record
    auto flush = [&] {
        if (last != nullptr)
            lines.push_back(std::move(pending));
        pending.clear();
        last = nullptr;
        pieces = false;
    };
    for (const Record &r : records) {
        const std::string_view body = Body(r.message);
        const bool complete = !r.message.empty() && r.message.back() == '\n';
        // A piece joins the open line when it continues the same dump (same
        // source line), or follows the one record that introduced it.
        const bool joins = last != nullptr && (pieces ? last->location == r.location
                                                      : last->file == r.file && last->function == r.function);
        if (complete) {
            // "Thumbprint = " followed by its bytes on a record of their own.
            if (joins && !pieces && !body.empty()) {
                pending += EscapeControls(body);
                flush();
                continue;
            }
            flush();
            if (!body.empty())
                lines.push_back(Head(r) + EscapeControls(body));
            continue;
        }
        if (joins) {
            pending += EscapeControls(DumpPayload(body));
            pieces = true;
            last = &r;
            continue;
        }
        flush();
        pending = Head(r) + EscapeControls(DumpPayload(body));
        last = &r;
    }
    flush();
    return lines;
}

size_t Utf8Length(std::string_view s)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

namespace {

// The code point of the valid UTF-8 sequence s[0, n).
uint32_t CodePoint(std::string_view s, size_t n)
{
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    static constexpr uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t code = b(0) & kLeadMask[n];
    for (size_t i = 1; i < n; ++i)
        code = code << 6 | (b(i) & 0x3F);
    return code;
}

// The library's rule for shown text (its display text of names applies the
// same): C0 and C1 controls, DEL, U+2028, U+2029 and the bidirectional
// embeddings, overrides and isolates.
bool ShownEscaped(uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t n = Utf8Length(text);
        // Every byte of an escaped character, or the one byte that is not
        // part of valid UTF-8, as \xNN.
        const size_t escaped = n == 0 ? 1 : ShownEscaped(CodePoint(text, n)) ? n : 0;
        for (size_t i = 0; i < escaped; ++i) {
            char piece[5];
            std::snprintf(piece, sizeof piece, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += piece;
        }
        if (escaped == 0)
            out.append(text.substr(0, n));
        text.remove_prefix(escaped != 0 ? escaped : n);
    }
    return out;
}

}  // namespace qv

// The platform's logging service as the library calls it. Records of a
// thread with a Capture go to it; all others are dropped.
extern "C" __attribute__((visibility("default"), format(printf, 3, 4))) void log_printf(int priority, int module,
                                                                                        const char *format, ...)
{
    (void)module;
    std::vector<qv::Record> *sink = qv::t_sink;
    if (sink == nullptr || format == nullptr)
        return;
    qv::Record r;
    r.priority = priority;
    va_list ap;
    va_start(ap, format);
    if (std::strncmp(format, qv::kLocationPrefix, sizeof qv::kLocationPrefix - 1) == 0) {
        const char *file = va_arg(ap, const char *);
        r.line = va_arg(ap, int);
        const char *function = va_arg(ap, const char *);
        r.file = file != nullptr ? file : "";
        r.function = function != nullptr ? function : "";
        r.location = r.file + "." + std::to_string(r.line) + "." + r.function;
        r.message = qv::Format(format + sizeof qv::kLocationPrefix - 1, ap);
    } else {
        r.message = qv::Format(format, ap);
    }
    va_end(ap);
    sink->push_back(std::move(r));
}
