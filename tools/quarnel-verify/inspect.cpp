// SPDX-License-Identifier: Apache-2.0
// inspect.cpp: readings of the library's report: hex, digest names, the
// deciding signature, certificates by index (checked against the count), and
// the commonName of a Name's display text.
#include "inspect.h"

namespace qv {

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
    return CertificateAt(signature, signature.chain[signature.chainCount - 1]);
}

bool CommonNameOf(std::string_view displayName, std::string *out)
{
    // The display text escapes ',', '+', '=', '\\' and the spaces that begin
    // or end a value, so an unescaped ',' or '+' always separates entries and
    // the first unescaped '=' ends a label. "\XX" is a byte in hex.
    std::string label;
    std::string value;
    bool inValue = false;
    bool trailingSpace = false;  // |value| ends with an unescaped space (perhaps the start of " + ")
    auto finish = [&]() -> bool {
        if (trailingSpace && !value.empty())
            value.pop_back();
        const bool found = inValue && label == "CN";
        if (found)
            *out = value;
        label.clear();
        value.clear();
        inValue = false;
        trailingSpace = false;
        return found;
    };
    for (size_t i = 0; i < displayName.size(); ++i) {
        const char c = displayName[i];
        std::string &into = inValue ? value : label;
        if (c == '\\' && i + 1 < displayName.size()) {
            const int hi = HexDigit(displayName[i + 1]);
            const int lo = i + 2 < displayName.size() ? HexDigit(displayName[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                into += static_cast<char>(hi << 4 | lo);
                i += 2;
            } else {
                into += displayName[++i];
            }
            trailingSpace = false;
            continue;
        }
        if (c == ',' || c == '+') {
            if (finish())
                return true;
            while (i + 1 < displayName.size() && displayName[i + 1] == ' ')
                ++i;
            continue;
        }
        if (c == '=' && !inValue) {
            inValue = true;
            trailingSpace = false;
            continue;
        }
        into += c;
        trailingSpace = c == ' ';
    }
    return finish();
}

}  // namespace qv
