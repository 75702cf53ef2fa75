// output.cpp: the plain result line, the JSON object and the error message.
#include "output.h"

#include <cstdio>
#include <iterator>

#include "trace.h"

namespace qv {
namespace {

// Length of the valid UTF-8 sequence at the start of |s| (shortest form, no
// surrogates, at most U+10FFFF), or 0.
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

std::string JsonOrNull(const std::string &text, bool present)
{
    return present ? JsonString(text) : "null";
}

}  // namespace

std::string_view CodeName(int32_t status)
{
    // By number, as the status codes are stable; 16 is the strict mode's
    // refusal of bytes the signature does not cover.
    static constexpr std::string_view kNames[] = {
        "ok",    "io",    "not_pe",    "no_signature", "malformed", "limit",  "digest", "signer", "publisher",
        "usage", "chain", "untrusted", "denied",       "weak",      "policy", "memory", "unsigned_data",
    };
    if (status < 0 || static_cast<size_t>(status) >= std::size(kNames))
        return "unknown";
    return kNames[status];
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        const size_t n = Utf8Length(text);
        if (n == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char piece[8];
            std::snprintf(piece, sizeof piece, "\\u%04x", c);
            out += piece;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    out += '"';
    return out;
}

std::string PlainLine(const Outcome &outcome)
{
    if (outcome.verified)
        return EscapeControls(outcome.path) + ": verified\n";
    return EscapeControls(outcome.path) + ": not verified: " +
           EscapeControls(outcome.reason.empty() ? "(the library logged no reason)" : outcome.reason) + "\n";
}

std::string ErrorLine(const Outcome &outcome)
{
    return "quarnel-verify: " + EscapeControls(outcome.path) + ": " + EscapeControls(outcome.error) + "\n";
}

std::string JsonLine(const Outcome &outcome, const SignatureInfo *info)
{
    const bool readable = outcome.error.empty();
    const CertInfo *signer =
        info != nullptr && info->signer >= 0 ? &info->certs[static_cast<size_t>(info->signer)] : nullptr;
    const CertInfo *top = info != nullptr ? info->Top() : nullptr;
    std::string out = "{\"file\":" + JsonString(outcome.path);
    out += std::string(",\"verified\":") + (outcome.verified ? "true" : "false");
    out += ",\"reason\":" + JsonOrNull(outcome.reason, readable && !outcome.verified);
    out += ",\"error\":" + JsonOrNull(outcome.error, !readable);
    const bool digest = info != nullptr && !info->digestName.empty();
    out += ",\"digest\":" + JsonOrNull(digest ? info->digestName : "", digest);
    out += ",\"signer\":" + JsonOrNull(signer != nullptr ? signer->subject : "", signer != nullptr);
    out += ",\"chain_end\":" + JsonOrNull(top != nullptr ? top->subject : "", top != nullptr);
    out += ",\"chain_end_sha1\":" +
           JsonOrNull(top != nullptr ? Hex(top->thumbprint) : "", top != nullptr && !top->thumbprint.empty());
    out += ",\"status\":" + std::to_string(outcome.status);
    out += ",\"code\":" + JsonString(CodeName(outcome.status));
    out += "}\n";
    return out;
}

}  // namespace qv
