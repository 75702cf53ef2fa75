// SPDX-License-Identifier: Apache-2.0
// show.cpp: the --show block, rendered from the library's report: the file's
// layout and findings, then each signature with its verdict, digests,
// certificates, where its chain ended and what would have to be trusted to
// accept it.
#include <ctime>
#include <cstdio>
#include <iterator>

#include "output.h"
#include "policy.h"
#include "trace.h"

namespace qv {
namespace {

std::string MachineName(uint16_t machine)
{
    switch (machine) {
    case 0x014C: return "x86";
    case 0x8664: return "x86-64";
    case 0xAA64: return "ARM64";
    case 0x01C0: return "ARM";
    case 0x01C4: return "ARMv7 Thumb-2";
    case 0x0200: return "IA-64";
    case 0x0EBC: return "EFI byte code";
    case 0x5032: return "RISC-V 32";
    case 0x5064: return "RISC-V 64";
    default: return "unknown";
    }
}

std::string Hex16(uint16_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

std::string Field(const std::string &label, const std::string &value, int indent)
{
    constexpr size_t kColumn = 13;  // values start in one column
    const std::string head = label.empty() ? "" : label + ":";
    const size_t pad = head.size() < kColumn ? kColumn - head.size() : 1;
    return std::string(static_cast<size_t>(indent), ' ') + head + std::string(pad, ' ') + EscapeControls(value) + "\n";
}

// A name quoted for a shell, as a user would type it.
std::string ShellQuoted(const std::string &text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string TimeText(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[48];
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return "(out of range)";
    return text;
}

std::string KeyText(const ReportCertificate &c)
{
    const std::string_view oid = FieldText(c.keyAlgorithm);
    if (oid == "1.2.840.113549.1.1.1")
        return c.keyBits != 0 ? "RSA " + std::to_string(c.keyBits) + " bits" : "RSA (size unreadable)";
    if (oid.starts_with("EC "))  // a named curve the library verifies: "EC P-256"
        return std::string(oid);
    static constexpr struct {
        std::string_view oid;
        const char *name;
    } kOthers[] = {{"1.2.840.10045.2.1", "EC"}, {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
                   {"1.2.840.10040.4.1", "DSA"}, {"1.3.101.112", "Ed25519"}, {"1.3.101.113", "Ed448"}};
    for (const auto &k : kOthers)
        if (oid == k.oid)
            return std::string(k.name) + " (" + std::string(oid) + ")";
    return oid.empty() ? "(unreadable)" : "algorithm " + std::string(oid);
}

std::string KeyUsageText(const ReportCertificate &c)
{
    if (c.hasKeyUsage == 0)
        return "(no keyUsage)";
    static constexpr const char *kBits[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                            "dataEncipherment", "keyAgreement",   "keyCertSign",
                                            "cRLSign",          "encipherOnly",   "decipherOnly"};
    std::string out;
    for (size_t bit = 0; bit < std::size(kBits); ++bit)
        if ((c.keyUsage >> bit & 1u) != 0)
            out += (out.empty() ? "" : ", ") + std::string(kBits[bit]);
    return out.empty() ? "(none)" : out;
}

std::string ExtKeyUsageText(const ReportCertificate &c)
{
    if (c.extKeyUsageCount == 0 || c.extKeyUsages == nullptr)
        return "(no extendedKeyUsage)";
    static constexpr struct {
        std::string_view oid;
        const char *name;
    } kNames[] = {{"1.3.6.1.5.5.7.3.1", "serverAuth"},         {"1.3.6.1.5.5.7.3.2", "clientAuth"},
                  {"1.3.6.1.5.5.7.3.3", "codeSigning"},        {"1.3.6.1.5.5.7.3.4", "emailProtection"},
                  {"1.3.6.1.5.5.7.3.8", "timeStamping"},       {"2.5.29.37.0", "anyExtendedKeyUsage"},
                  {"1.3.6.1.4.1.311.10.3.6", "Windows system component"},
                  {"1.3.6.1.4.1.311.61.1.1", "kernel mode code signing"}};
    std::string out;
    for (uint32_t i = 0; i < c.extKeyUsageCount; ++i) {
        const std::string_view oid = FieldText(c.extKeyUsages[i]);
        std::string item(oid);
        for (const auto &n : kNames)
            if (oid == n.oid)
                item = std::string(n.name) + " (" + item + ")";
        out += (i > 0 ? ", " : "") + item;
    }
    return out;
}

std::string CaText(const ReportCertificate &c)
{
    if (c.isCa == 0)
        return "no";
    return c.pathLen >= 0 ? "yes (basicConstraints cA TRUE, pathLenConstraint " + std::to_string(c.pathLen) + ")"
                          : "yes (basicConstraints cA TRUE)";
}

std::string Certificate(const ReportSignature &s, uint32_t i, int indent)
{
    const ReportCertificate &c = s.certificates[i];
    const int in = indent + 2;
    std::string out = std::string(static_cast<size_t>(indent), ' ') + "certificate " + std::to_string(i) +
                      (static_cast<int64_t>(i) == s.signer ? " (signs the file)" : "") + "\n";
    out += Field("subject", std::string(FieldText(c.subject)), in);
    out += Field("issuer", std::string(FieldText(c.issuer)), in);
    out += Field("serial", std::string(FieldText(c.serial)), in);
    out += Field("validity", TimeText(c.notBefore) + " to " + TimeText(c.notAfter), in);
    out += Field("SHA-1", Hex(c.sha1, sizeof c.sha1, ':'), in);
    out += Field("SHA-256", Hex(c.sha256, sizeof c.sha256, ':'), in);
    out += Field("CA", CaText(c), in);
    out += Field("key", KeyText(c), in);
    out += Field("key usage", KeyUsageText(c), in);
    out += Field("EKU", ExtKeyUsageText(c), in);
    return out;
}

// "certificate 0 -> 1 -> 2; it ends at certificate 2, ..." as the library
// climbed it.
std::string ChainText(const ReportSignature &s, const Policy &policy)
{
    if (s.chainEnd == CHAIN_NOT_CLIMBED || s.chain == nullptr || s.chainCount == 0)
        return "not climbed (the signature was refused before its chain)";
    std::string steps;
    for (uint32_t k = 0; k < s.chainCount; ++k)
        steps += (k == 0 ? "certificate " : " -> ") + std::to_string(s.chain[k]);
    const ReportCertificate *top = ChainTop(s);
    const std::string end = "; it ends at certificate " + std::to_string(s.chain[s.chainCount - 1]);
    if (top == nullptr)
        return steps;
    switch (s.chainEnd) {
    case CHAIN_TRUSTED_THUMBPRINT:
        return steps + end + ", whose thumbprint the policy trusts";
    case CHAIN_ANCHOR: {
        const std::string source = policy.AnchorSource(s.anchor);
        return steps + end + ", completed by an anchor of the policy" +
               (source.empty() ? std::string() : " (from " + source + ")");
    }
    case CHAIN_SELF_ISSUED:
        return steps + end + ", which is self-issued (a root)";
    case CHAIN_ISSUER_MISSING:
        return steps + end + ", whose issuer " + std::string(FieldText(top->issuer)) + " is not embedded";
    case CHAIN_LINK_FAILED:
        return steps + end + ", where a link, a CA rule or a bound refused the chain";
    default:
        return steps + end;
    }
}

std::string TrustText(const ReportSignature &s, int indent)
{
    const ReportCertificate *top = ChainTop(s);
    const ReportCertificate *signer = SignerOf(s);
    std::string out;
    if (top != nullptr && s.chainEnd != CHAIN_LINK_FAILED) {
        const std::string index = std::to_string(s.chain[s.chainCount - 1]);
        out += Field("to accept", "--trust " + Hex(top->sha1, sizeof top->sha1, ':') + " (pins certificate " + index + ")",
                     indent);
        if (s.chainEnd == CHAIN_ISSUER_MISSING)
            out += Field("", "or --trust-pem FILE with the certificate of " + std::string(FieldText(top->issuer)),
                         indent);
        out += Field("", "certificate " + index +
                             (IsValidRoot(top->sha1) == 0 ? " is a built-in trusted root"
                                                          : " is not a built-in trusted root"),
                     indent);
    }
    if (signer != nullptr) {
        std::string name;
        out += Field("publisher", CommonNameOf(FieldText(signer->subject), &name)
                                      ? "--publisher " + ShellQuoted(name)
                                      : "(the signing certificate has no commonName)",
                     indent);
    }
    return out;
}

std::string SignatureBlock(const ReportSignature &s, const std::string &reason, const Policy &policy)
{
    constexpr int kIn = 4;
    std::string out = "  signature " + std::to_string(s.index) +
                      (s.parent < 0 ? " (in the certificate table)\n"
                                    : " (nested in signature " + std::to_string(s.parent) + ")\n");
    out += Field("verdict",
                 s.verified != 0 ? "verified"
                                 : "not verified (" + std::string(CodeName(s.status)) + "): " +
                                       (reason.empty() ? "(the library gave no reason)" : reason),
                 kIn);
    const std::string digest = DigestName(s.digestType);
    out += Field("digest", digest.empty() ? "(unknown)" : digest, kIn);
    if (s.signedDigestSize > 0 && s.signedDigestSize <= sizeof s.signedDigest)
        out += Field("signed", Hex(s.signedDigest, s.signedDigestSize), kIn);
    if (s.computedDigestSize > 0 && s.computedDigestSize <= sizeof s.computedDigest) {
        const bool matches = s.computedDigestSize == s.signedDigestSize &&
                             std::memcmp(s.computedDigest, s.signedDigest, s.signedDigestSize) == 0;
        out += Field("computed", Hex(s.computedDigest, s.computedDigestSize) +
                                     (s.digestBySections != 0 ? " (by sections" : " (linear") +
                                     (matches ? ", matches)" : ", DIFFERS)"),
                     kIn);
    } else {
        out += Field("computed", "(not computed)", kIn);
    }
    for (uint32_t i = 0; s.certificates != nullptr && i < s.certificateCount; ++i)
        out += Certificate(s, i, kIn);
    if (s.certificateCount == 0)
        out += Field("certificates", "none embedded", kIn);
    // The library names the signer once it has found it; a signature refused
    // before that (its attributes, or no certificate of the publisher) has none.
    if (SignerOf(s) == nullptr && s.certificateCount > 0)
        out += Field("signer", "not identified (the signature was refused before its signer was found)", kIn);
    out += Field("chain", ChainText(s, policy), kIn);
    out += TrustText(s, kIn);
    for (uint32_t k = 0; s.timestamps != nullptr && k < s.timestampCount; ++k) {
        const ReportTimestamp &t = s.timestamps[k];
        std::string text = std::string(t.kind == TIMESTAMP_RFC3161 ? "RFC 3161" : "PKCS #9 countersignature") +
                           ", " + (t.time != 0 ? IsoTime(t.time) : "(no time)") + ", by " +
                           (t.tsa[0] != '\0' ? std::string(FieldText(t.tsa)) : std::string("(signer not found)")) + ": " +
                           (t.verified != 0 ? "verified"
                                            : "not verified (" + std::string(CodeName(t.status)) + "): " +
                                                  std::string(FieldText(t.reason)));
        out += Field("timestamp", text, kIn);
    }
    return out;
}

std::string RuleText(int32_t rule)
{
    switch (rule) {
    case SIGNATURES_FIRST: return "signature 0 decides";
    case SIGNATURES_ALL: return "every one must verify";
    default: return "one that verifies is enough";
    }
}

}  // namespace

std::string ShowBlock(const Outcome &outcome, const Policy &policy)
{
    std::string out = EscapeControls(outcome.path) + "\n";
    const SignatureReport *report = outcome.report;
    if (report == nullptr)
        return out + PlainLine(outcome);
    // Without the optional header's magic the library read no layout.
    if (report->optionalMagic != 0) {
        out += Field("layout", std::string(report->optionalMagic == 0x20B ? "PE32+" : "PE32") +
                                   " (optional-header magic " + Hex16(report->optionalMagic) + "), Machine " +
                                   Hex16(report->machine) + " (" + MachineName(report->machine) + ")",
                     2);
        out += Field("findings", std::string("digest ") + (DigestBySections(*report) ? "by sections" : "linear") +
                                     "; " + std::to_string(report->gapBytes) + " bytes in gaps, " +
                                     std::to_string(report->overlayBytes) + " overlay, " +
                                     std::to_string(report->afterSignatureBytes) + " after the signature, " +
                                     std::to_string(report->afterTableBytes) + " after the table; CheckSum " +
                                     (report->checksumMatches < 0    ? "not computed"
                                      : report->checksumMatches != 0 ? "matches"
                                                                     : "differs"),
                     2);
    }
    uint32_t table = 0;
    for (uint32_t i = 0; report->signatures != nullptr && i < report->signatureCount; ++i)
        table += report->signatures[i].parent < 0 ? 1 : 0;
    if (report->signatureCount == 0 || report->signatures == nullptr)
        return out + Field("signatures", "none", 2) + PlainLine(outcome);
    // The report holds the signatures the library judged: under the first
    // rule (without a deny list) that is signature 0 alone.
    out += Field("signatures", std::to_string(report->signatureCount) + " judged (" + std::to_string(table) +
                                   " in the certificate table, " + std::to_string(report->signatureCount - table) +
                                   " nested); " + RuleText(policy.Rule()),
                 2);
    for (uint32_t i = 0; i < report->signatureCount; ++i)
        out += SignatureBlock(report->signatures[i], i < outcome.reasons.size() ? outcome.reasons[i] : "", policy);
    return out + PlainLine(outcome);
}

}  // namespace qv
