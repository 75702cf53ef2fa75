/* SPDX-License-Identifier: Apache-2.0 */
// inspect.h: the library's report of one file (InspectFdNamed's SignatureReport),
// owned by the tool, and the small readings of it that --show and --json
// share. The tool decodes nothing of the file itself: everything it prints
// about a signature is a field of the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quarnel.h"

namespace qv {

struct ReportFree {
    void operator()(SignatureReport *report) const { FreeSignatureReport(report); }
};
using ReportPtr = std::unique_ptr<SignatureReport, ReportFree>;

// The text of a fixed-size field, up to its terminator (or its size).
template <size_t N>
std::string_view FieldText(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

// Lower-case hex of bytes[0, n), with |separator| between bytes when not
// '\0' (upper case then, as openssl x509 -fingerprint prints them).
std::string Hex(const uint8_t *bytes, size_t n, char separator = '\0');

// The value of one hex digit, or -1.
int HexDigit(char c);

// "MD5", "SHA1", "SHA256", "SHA384" or "SHA512" for a HashType; empty for
// HASH_NONE and any other value.
std::string DigestName(int32_t type);

// The signature that speaks for the file: the one that decided, else the
// first judged; null for a file without signatures.
const ReportSignature *Decider(const SignatureReport &report);

// True when the digest that matched is the digest by sections (the layout's
// finding, or the deciding signature's).
bool DigestBySections(const SignatureReport &report);

// Certificate |index| of |signature|, null when it has none of that index.
const ReportCertificate *CertificateAt(const ReportSignature &signature, int64_t index);

// The signing certificate, and the certificate where the chain as climbed
// ends; null when there is none.
const ReportCertificate *SignerOf(const ReportSignature &signature);
const ReportCertificate *ChainTop(const ReportSignature &signature);

// The 9.2 details of |signature|, a record of |report|'s signatures; null
// when the report has none for it.
const ReportSignatureDetail *DetailOf(const SignatureReport &report, const ReportSignature *signature);

// "none", "timestamp", "clock", "given" or "efi_image" for a TIME_SOURCE_
// value; "unknown" for another.
std::string_view TimeSourceName(int32_t source);

// A certificate's key as the JSON has it: "RSA 2048", "EC", "RSASSA-PSS",
// ... or the algorithm's dotted identifier; empty when it is unreadable.
std::string KeyName(const ReportCertificate &certificate);

}  // namespace qv
