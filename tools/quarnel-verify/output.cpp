// SPDX-License-Identifier: Apache-2.0
// output.cpp: the plain result line, the JSON object and the error message.
#include "output.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include "trace.h"

namespace qv {
namespace {

std::string JsonOrNull(const std::string &text, bool present)
{
    return present ? JsonString(text) : "null";
}

// {"subject", "sha1", "sha256"} of a certificate.
std::string JsonCertificate(const ReportCertificate &c)
{
    return "{\"subject\":" + JsonString(FieldText(c.subject)) + ",\"sha1\":" + JsonString(Hex(c.sha1, sizeof c.sha1)) +
           ",\"sha256\":" + JsonString(Hex(c.sha256, sizeof c.sha256)) + "}";
}

}  // namespace

std::string IsoTime(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[48];
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "(out of range)";
    return text;
}

std::string_view CodeName(int32_t status)
{
    // By number, as the status codes are stable; 16 is the strict mode's
    // refusal of bytes the signature does not cover, 17 a certificate not
    // valid at the time policy's time.
    static constexpr std::string_view kNames[] = {
        "ok",    "io",    "not_pe",    "no_signature", "malformed", "limit",  "digest", "signer", "publisher",
        "usage", "chain", "untrusted", "denied",       "weak",      "policy", "memory", "unsigned_data", "time",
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

std::string JsonLine(const Outcome &outcome)
{
    const bool readable = outcome.error.empty();
    const SignatureReport *report = outcome.report;
    const ReportSignature *decider = report != nullptr ? Decider(*report) : nullptr;
    const ReportCertificate *signer = decider != nullptr ? SignerOf(*decider) : nullptr;
    const ReportCertificate *top = decider != nullptr ? ChainTop(*decider) : nullptr;
    const std::string digest = decider != nullptr ? DigestName(decider->digestType) : "";
    std::string out = "{\"file\":" + JsonString(outcome.path);
    out += std::string(",\"verified\":") + (outcome.verified ? "true" : "false");
    out += ",\"reason\":" + JsonOrNull(outcome.reason, readable && !outcome.verified);
    out += ",\"error\":" + JsonOrNull(outcome.error, !readable);
    out += ",\"digest\":" + JsonOrNull(digest, !digest.empty());
    out += ",\"signer\":" + (signer != nullptr ? JsonString(FieldText(signer->subject)) : "null");
    out += ",\"chain_end\":" + (top != nullptr ? JsonString(FieldText(top->subject)) : "null");
    out += ",\"chain_end_sha1\":" + (top != nullptr ? JsonString(Hex(top->sha1, sizeof top->sha1)) : "null");
    out += ",\"status\":" + std::to_string(outcome.status);
    out += ",\"code\":" + JsonString(CodeName(outcome.status));
    out += ",\"signatures\":[";
    for (uint32_t i = 0; report != nullptr && report->signatures != nullptr && i < report->signatureCount; ++i) {
        const ReportSignature &s = report->signatures[i];
        const std::string &reason = i < outcome.reasons.size() ? outcome.reasons[i] : "";
        const std::string algorithm = DigestName(s.digestType);
        out += i > 0 ? ",{" : "{";
        out += "\"index\":" + std::to_string(s.index);
        out += ",\"parent\":" + (s.parent >= 0 ? std::to_string(s.parent) : "null");
        out += ",\"digestAlgorithm\":" + JsonOrNull(algorithm, !algorithm.empty());
        out += std::string(",\"verified\":") + (s.verified != 0 ? "true" : "false");
        out += ",\"status\":" + std::to_string(s.status);
        out += ",\"code\":" + JsonString(CodeName(s.status));
        out += ",\"reason\":" + JsonOrNull(reason, s.verified == 0);
        const ReportCertificate *c = SignerOf(s);
        out += ",\"signer\":" + (c != nullptr ? JsonCertificate(*c) : "null");
        out += ",\"chain\":[";
        for (uint32_t k = 0; s.chain != nullptr && k < s.chainCount; ++k) {
            const ReportCertificate *link = CertificateAt(s, s.chain[k]);
            out += (k > 0 ? "," : "") + (link != nullptr ? JsonCertificate(*link) : "null");
        }
        out += "]";
        out += ",\"timestamps\":[";
        for (uint32_t k = 0; s.timestamps != nullptr && k < s.timestampCount; ++k) {
            const ReportTimestamp &t = s.timestamps[k];
            out += k > 0 ? ",{" : "{";
            out += std::string("\"kind\":") + (t.kind == TIMESTAMP_RFC3161 ? "\"rfc3161\"" : "\"pkcs9\"");
            out += ",\"time\":" + JsonOrNull(IsoTime(t.time), t.time != 0);
            out += std::string(",\"verified\":") + (t.verified != 0 ? "true" : "false");
            out += ",\"tsa\":" + JsonOrNull(std::string(FieldText(t.tsa)), t.tsa[0] != '\0');
            out += "}";
        }
        out += "]}";
    }
    out += "]";
    out += ",\"layout\":";
    // Without the optional header's magic the library read no layout.
    if (report != nullptr && report->optionalMagic != 0) {
        out += std::string("{\"digestMethod\":") + (DigestBySections(*report) ? "\"sections\"" : "\"linear\"");
        out += ",\"gapBytes\":" + std::to_string(report->gapBytes);
        out += ",\"overlayBytes\":" + std::to_string(report->overlayBytes);
        out += ",\"afterSignatureBytes\":" + std::to_string(report->afterSignatureBytes);
        out += ",\"afterTableBytes\":" + std::to_string(report->afterTableBytes);
        out += std::string(",\"checksumMatches\":") +
               (report->checksumMatches < 0 ? "null" : report->checksumMatches != 0 ? "true" : "false") + "}";
    } else {
        out += "null";
    }
    out += "}\n";
    return out;
}

}  // namespace qv
