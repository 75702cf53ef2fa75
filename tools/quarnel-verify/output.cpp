// SPDX-License-Identifier: Apache-2.0
// output.cpp: the plain result line, the JSON object and the error message.
#include "output.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "trace.h"

namespace qv {
namespace {

// Formats one verification Outcome as text: a plain line, an error line or a line of JSON.
// PlainLine and JsonLine both ask Decider which signature settled the result and DetailOf for its
// details, and print the file-level answer from those. The JSON is built by appending strings:
// small helpers each return a value or a run of members, and text from files and certificates goes
// through JsonString. Plain text passes through EscapeControls instead. Data that is absent
// becomes JSON null or an empty array, so the keys stay the same from file to file.
std::string JsonOrNull(const std::string &text, bool present)
{
    return present ? JsonString(text) : "null";
}

// The caller decides whether a time is present, because the marker for "none" differs by field:
// INT64_MIN for certificate dates, 0 for timestamps.
std::string JsonTime(int64_t seconds, bool present)
{
    return present ? JsonString(IsoTime(seconds)) : "null";
}

// A certificate: subject, issuer, thumbprints, validity, key and whether it
// is a CA; |extra| goes last (the signer's commonName).
std::string JsonCertificate(const ReportCertificate &c, const std::string &extra = "")
{
    // An empty name means the key could not be described, and gives null below. A non-empty
    // |extra| must bring its own leading comma, as it is pasted in just before the closing brace.
    const std::string key = KeyName(c);
    return "{\"subject\":" + JsonString(FieldText(c.subject)) + ",\"issuer\":" + JsonString(FieldText(c.issuer)) +
           ",\"sha1\":" + JsonString(Hex(c.sha1, sizeof c.sha1)) +
           ",\"sha256\":" + JsonString(Hex(c.sha256, sizeof c.sha256)) +
           ",\"not_before\":" + JsonTime(c.notBefore, c.notBefore != INT64_MIN) +
           ",\"not_after\":" + JsonTime(c.notAfter, c.notAfter != INT64_MIN) + ",\"key\":" + JsonOrNull(key, !key.empty()) +
           ",\"is_ca\":" + (c.isCa != 0 ? "true" : "false") + extra + "}";
}

std::string JsonChain(const ReportCertificate *certificates, uint32_t count)
{
    // A null array gives "[]" whatever the count says.
    std::string out = "[";
    for (uint32_t k = 0; certificates != nullptr && k < count; ++k)
        out += (k > 0 ? "," : "") + JsonCertificate(certificates[k]);
    return out + "]";
}

// "checked_at", "time_source" and "time_note" of a signature's details.
std::string JsonTimeChecked(const ReportSignatureDetail *d)
{
    // Without details the source is written as TIME_SOURCE_NONE. checked_at is null for that
    // source and for TIME_SOURCE_EFI_IMAGE, while time_source still says which of the two applied.
    // The result starts with a comma, so it must follow another member.
    const std::string note = d != nullptr ? std::string(FieldText(d->timeNote)) : "";
    return ",\"checked_at\":" + JsonTime(d != nullptr ? d->checkedAt : 0, d != nullptr && d->timeSource != TIME_SOURCE_NONE &&
                                                                      d->timeSource != TIME_SOURCE_EFI_IMAGE) +
           ",\"time_source\":" + JsonString(TimeSourceName(d != nullptr ? d->timeSource : TIME_SOURCE_NONE)) +
           ",\"time_note\":" + JsonOrNull(note, !note.empty());
}

// Writes the same status three ways: number, short code and readable text. It begins with a comma,
// so it cannot be the first member of an object.
std::string JsonStatus(int32_t status)
{
    return ",\"status\":" + std::to_string(status) + ",\"code\":" + JsonString(CodeName(status)) +
           ",\"status_text\":" + JsonString(VerifyStatusText(status));
}

}  // namespace

// UTC in ISO 8601 form, to the second: 0 gives "1970-01-01T00:00:00Z".
std::string IsoTime(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[48];
    // gmtime_r fails when the year does not fit in struct tm, and strftime returns 0 when the text
    // does not fit the buffer. Either way the caller gets a readable placeholder, not an unset
    // buffer.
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
    // The negative test comes before the cast, which would turn -1 into a huge index. The table
    // has 18 names, so 17 gives "time" and 18 gives "unknown". A new name belongs at the end,
    // since a position is a status number.
    if (status < 0 || static_cast<size_t>(status) >= std::size(kNames))
        return "unknown";
    return kNames[status];
}

// Returns the text with its surrounding quotes. Valid UTF-8 is copied unchanged, and quotes,
// backslashes and control characters are escaped.
std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        const size_t n = Utf8Length(text);
        // A length of 0 marks a byte that starts no valid sequence. It becomes one U+FFFD and only
        // that byte is skipped, so reading resumes at the next byte and the loop still advances.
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

// Yields a printable name in every case, so the plain line has no gap where the publisher belongs.
std::string PublisherText(const ReportSignatureDetail *detail)
{
    if (detail == nullptr || detail->publisher[0] == '\0')
        return "(no commonName)";
    return EscapeControls(FieldText(detail->publisher));
}

std::string PlainLine(const Outcome &outcome)
{
    const SignatureReport *report = outcome.report;
    // Null when there is no report, or when no single signature settled the result.
    const ReportSignature *decider = report != nullptr ? Decider(*report) : nullptr;
    if (outcome.verified && decider != nullptr) {
        std::string line = EscapeControls(outcome.path) + ": verified: " + PublisherText(DetailOf(*report, decider)) +
                           " (signature " + std::to_string(decider->index) + " of " +
                           std::to_string(report->signatureCount) + ", " + DigestName(decider->digestType);
        // A signing time of 0 means there is none, and the timestamp part is left out.
        if (const ReportSignatureDetail *d = DetailOf(*report, decider); d != nullptr && d->signingTime != 0)
            line += ", timestamp " + IsoTime(d->signingTime);
        return line + ")\n";
    }
    // Reached when the file verified but no deciding signature can be named, so there is no
    // publisher or digest to print.
    if (outcome.verified)
        return EscapeControls(outcome.path) + ": verified\n";
    return EscapeControls(outcome.path) + ": not verified (" + std::string(CodeName(outcome.status)) +
           "): " + VerifyStatusText(outcome.status) + ": " +
           EscapeControls(outcome.reason.empty() ? "(the library logged no reason)" : outcome.reason) + "\n";
}

// For a file that could not be processed. The path and message are escaped, so a newline in a file
// name cannot split the line.
std::string ErrorLine(const Outcome &outcome)
{
    return "quarnel-verify: " + EscapeControls(outcome.path) + ": " + EscapeControls(outcome.error) + "\n";
}

std::string JsonLine(const Outcome &outcome)
{
    // An error text marks a file that was not read. It then fills "error" and makes "reason" null,
    // so the two are not both set.
    const bool readable = outcome.error.empty();
    const SignatureReport *report = outcome.report;
    const ReportSignature *decider = report != nullptr ? Decider(*report) : nullptr;
    const ReportSignatureDetail *decided = report != nullptr ? DetailOf(*report, decider) : nullptr;
    const ReportCertificate *signer = decider != nullptr ? SignerOf(*decider) : nullptr;
    const ReportCertificate *top = decider != nullptr ? ChainTop(*decider) : nullptr;
    const std::string digest = decider != nullptr ? DigestName(decider->digestType) : "";
    const std::string publisher = decided != nullptr ? std::string(FieldText(decided->publisher)) : "";
    std::string out = "{\"schema_version\":" + std::to_string(kJsonSchemaVersion);
    out += ",\"file\":" + JsonString(outcome.path);
    out += std::string(",\"verified\":") + (outcome.verified ? "true" : "false");
    out += JsonStatus(outcome.status);
    // An unverified file with no logged reason gives "" here, not null; null means that the
    // question does not arise.
    out += ",\"reason\":" + JsonOrNull(outcome.reason, readable && !outcome.verified);
    out += ",\"error\":" + JsonOrNull(outcome.error, !readable);
    out += ",\"publisher\":" + JsonOrNull(publisher, !publisher.empty());
    // The members from "publisher" to "time_note" describe the deciding signature and are null
    // without one, except time_source, which is a name in every case.
    out += ",\"signature\":" + (decider != nullptr ? std::to_string(decider->index) : "null");
    out += ",\"digest\":" + JsonOrNull(digest, !digest.empty());
    out += ",\"signer\":" + (signer != nullptr ? JsonString(FieldText(signer->subject)) : "null");
    out += ",\"chain_end\":" + (top != nullptr ? JsonString(FieldText(top->subject)) : "null");
    out += ",\"chain_end_sha1\":" + (top != nullptr ? JsonString(Hex(top->sha1, sizeof top->sha1)) : "null");
    out += JsonTimeChecked(decided);
    out += ",\"signatures\":[";
    // Lists every signature in the report, not just the deciding one. Each gets its own details,
    // looked up through DetailOf.
    for (uint32_t i = 0; report != nullptr && report->signatures != nullptr && i < report->signatureCount; ++i) {
        const ReportSignature &s = report->signatures[i];
        const ReportSignatureDetail *d = DetailOf(*report, &s);
        const std::string reason(FieldText(s.reason));
        const std::string algorithm = DigestName(s.digestType);
        out += i > 0 ? ",{" : "{";
        out += "\"index\":" + std::to_string(s.index);
        // A negative parent means that the signature is not nested in another.
        out += ",\"parent\":" + (s.parent >= 0 ? std::to_string(s.parent) : "null");
        out += ",\"digest_algorithm\":" + JsonOrNull(algorithm, !algorithm.empty());
        out += std::string(",\"verified\":") + (s.verified != 0 ? "true" : "false");
        out += JsonStatus(s.status);
        out += ",\"reason\":" + JsonOrNull(reason, s.verified == 0);
        const ReportCertificate *c = SignerOf(s);
        const std::string name = d != nullptr ? std::string(FieldText(d->publisher)) : "";
        out += ",\"signer\":" +
               (c != nullptr ? JsonCertificate(*c, ",\"common_name\":" + JsonOrNull(name, !name.empty())) : "null");
        out += ",\"chain\":[";
        // s.chain holds positions in the signature's certificate list. One that leads to no
        // certificate is written as null, so the later links keep their places in the array.
        for (uint32_t k = 0; s.chain != nullptr && k < s.chainCount; ++k) {
            const ReportCertificate *link = CertificateAt(s, s.chain[k]);
            out += (k > 0 ? "," : "") + (link != nullptr ? JsonCertificate(*link) : "null");
        }
        out += "]";
        const bool anchored = d != nullptr && d->anchorSubject[0] != '\0';
        out += ",\"anchor\":" + (anchored ? "{\"subject\":" + JsonString(FieldText(d->anchorSubject)) + ",\"sha256\":" +
                                              JsonString(Hex(d->anchorSha256, sizeof d->anchorSha256)) + "}"
                                        : std::string("null"));
        out += JsonTimeChecked(d);
        out += ",\"timestamps\":[";
        for (uint32_t k = 0; s.timestamps != nullptr && k < s.timestampCount; ++k) {
            const ReportTimestamp &t = s.timestamps[k];
            const std::string why(FieldText(t.reason));
            out += k > 0 ? ",{" : "{";
            // There are two kinds in the output: whatever is not TIMESTAMP_RFC3161 is written as
            // "pkcs9".
            out += std::string("\"kind\":") + (t.kind == TIMESTAMP_RFC3161 ? "\"rfc3161\"" : "\"pkcs9\"");
            out += ",\"time\":" + JsonTime(t.time, t.time != 0);
            out += std::string(",\"verified\":") + (t.verified != 0 ? "true" : "false");
            out += JsonStatus(t.status);
            out += ",\"reason\":" + JsonOrNull(why, t.verified == 0);
            out += ",\"tsa\":" + JsonOrNull(std::string(FieldText(t.tsa)), t.tsa[0] != '\0');
            // The timestamp chains sit in the details, in an array with its own count that runs
            // parallel to s.timestamps. With two timestamps but one chain entry, the second gets
            // "[]" and nothing is read past the end.
            const bool chained = d != nullptr && d->timestampChains != nullptr && k < d->timestampCount;
            out += ",\"chain\":" + (chained ? JsonChain(d->timestampChains[k].certificates,
                                                        d->timestampChains[k].certificateCount)
                                              : std::string("[]"));
            out += "}";
        }
        out += "]}";
    }
    out += "]";
    out += ",\"layout\":";
    // Without the optional header's magic the library read no layout.
    if (report != nullptr && report->optionalMagic != 0) {
        out += std::string("{\"digest_method\":") + (DigestBySections(*report) ? "\"sections\"" : "\"linear\"");
        out += ",\"gap_bytes\":" + std::to_string(report->gapBytes);
        out += ",\"overlay_bytes\":" + std::to_string(report->overlayBytes);
        out += ",\"after_signature_bytes\":" + std::to_string(report->afterSignatureBytes);
        out += ",\"after_table_bytes\":" + std::to_string(report->afterTableBytes);
        // Three states: negative means no answer and gives null, 0 gives false, and a positive
        // value gives true.
        out += std::string(",\"checksum_matches\":") +
               (report->checksumMatches < 0 ? "null" : report->checksumMatches != 0 ? "true" : "false") + "}";
    } else {
        out += "null";
    }
    // This is the only raw newline in the output, because JsonString escapes those inside values.
    // A reader can therefore split the stream by lines.
    out += "}\n";
    return out;
}

}  // namespace qv
