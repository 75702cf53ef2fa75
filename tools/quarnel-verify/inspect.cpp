// SPDX-License-Identifier: Apache-2.0
// inspect.cpp: readings of the library's report: hex, digest names, the
// deciding signature, certificates by index (checked against the count), a
// signature's details, time sources and key names.
#include "inspect.h"

namespace qv {

// Letters land after the ten digits, so 'b' gives 1 + 10 = 11. Results run from 0 to 15, and -1
// must be tested for before two digits are combined into a byte.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Hex(const uint8_t *bytes, size_t n, char separator)
{
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    const char *digits = separator != '\0' ? kUpper : kLower;
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && separator != '\0')
            out += separator;
        // The high half comes first: 0xA5 gives digits 10 and 5, "a5", or "A5" when a separator is
        // set. The elements are unsigned, so both indexes stay within 0 to 15.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string DigestName(int32_t type)
{
    switch (type) {
    case HASH_MD5: return "MD5";
    case HASH_SHA1: return "SHA1";
    case HASH_SHA256: return "SHA256";
    case HASH_SHA384: return "SHA384";
    case HASH_SHA512: return "SHA512";
    default: return {};
    }
}

// Matches the record's own index field, not its place in the array: with records numbered 0 and 2
// and a deciding signature of 2, the result is signatures[1]. A negative or unmatched number falls
// back to the first record.
const ReportSignature *Decider(const SignatureReport &report)
{
    if (report.signatures == nullptr || report.signatureCount == 0)
        return nullptr;
    // By number: the report holds only the signatures that were judged.
    for (uint32_t i = 0; report.signature >= 0 && i < report.signatureCount; ++i)
        if (report.signatures[i].index == report.signature)
            return &report.signatures[i];
    return &report.signatures[0];
}

bool DigestBySections(const SignatureReport &report)
{
    const ReportSignature *decider = Decider(report);
    return (report.layout & LAYOUT_DIGEST_BY_SECTIONS) != 0 || (decider != nullptr && decider->digestBySections != 0);
}

const ReportCertificate *CertificateAt(const ReportSignature &signature, int64_t index)
{
    // Compared as signed 64-bit, so a negative index is refused rather than wrapped to a large
    // one; a count of 3 admits 0 to 2.
    if (signature.certificates == nullptr || index < 0 || index >= int64_t{signature.certificateCount})
        return nullptr;
    return &signature.certificates[index];
}

const ReportCertificate *SignerOf(const ReportSignature &signature)
{
    return CertificateAt(signature, signature.signer);
}

const ReportCertificate *ChainTop(const ReportSignature &signature)
{
    if (signature.chain == nullptr || signature.chainCount == 0)
        return nullptr;
    // The chain holds indexes into the certificates, so {2, 0, 1} ends at certificates[1].
    // CertificateAt still checks the entry's range.
    return CertificateAt(signature, signature.chain[signature.chainCount - 1]);
}

const ReportSignatureDetail *DetailOf(const SignatureReport &report, const ReportSignature *signature)
{
    // The record must lie inside the report's own array, not be a copy, because its position there
    // picks the entry of the parallel details array.
    if (signature == nullptr || report.details == nullptr || report.signatures == nullptr ||
        signature < report.signatures || signature >= report.signatures + report.signatureCount)
        return nullptr;
    return &report.details[signature - report.signatures];
}

std::string_view TimeSourceName(int32_t source)
{
    switch (source) {
    case TIME_SOURCE_NONE: return "none";
    case TIME_SOURCE_TIMESTAMP: return "timestamp";
    case TIME_SOURCE_CLOCK: return "clock";
    case TIME_SOURCE_GIVEN: return "given";
    case TIME_SOURCE_EFI_IMAGE: return "efi_image";
    default: return "unknown";
    }
}

std::string KeyName(const ReportCertificate &c)
{
    const std::string_view oid = FieldText(c.keyAlgorithm);
    // A size of 0 leaves the number out, giving plain "RSA".
    if (oid == "1.2.840.113549.1.1.1")
        return c.keyBits != 0 ? "RSA " + std::to_string(c.keyBits) : "RSA";
    if (oid.starts_with("EC "))  // a named curve the library verifies: "EC P-256"
        return std::string(oid);
    static constexpr struct {
        std::string_view oid;
        const char *name;
    } kOthers[] = {{"1.2.840.10045.2.1", "EC"}, {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
                   {"1.2.840.10040.4.1", "DSA"}, {"1.3.101.112", "Ed25519"}, {"1.3.101.113", "Ed448"}};
    for (const auto &k : kOthers)
        if (oid == k.oid)
            return k.name;
    // An identifier not listed is returned unchanged, copied because the view points into the
    // certificate's field.
    return std::string(oid);
}

}  // namespace qv
