// show.cpp: the --show block: what the signature holds, and what would have
// to be trusted to accept it. Names are the library's rendered texts.
#include <cstdio>

#include "output.h"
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

std::string Field(const std::string &label, const std::string &value, int indent = 2)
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

std::string Certificate(const SignatureInfo &info, size_t i)
{
    const CertInfo &c = info.certs[i];
    std::string out = "  certificate " + std::to_string(c.index) +
                      (static_cast<int>(i) == info.signer ? " (signs the file)" : "") + "\n";
    out += Field("subject", c.subject, 4);
    out += Field("issuer", c.issuer, 4);
    out += Field("serial", c.serial, 4);
    out += Field("validity", c.notBefore.empty() ? "(unreadable)" : c.notBefore + " to " + c.notAfter, 4);
    out += Field("SHA-1", c.thumbprint.empty() ? "(cannot be computed)" : Hex(c.thumbprint, ':'), 4);
    out += Field("CA", c.ca == 1 ? "yes (basicConstraints cA TRUE)" : c.ca == 0 ? "no" : "(unreadable extensions)", 4);
    out += Field("key", c.key, 4);
    return out;
}

std::string ChainText(const SignatureInfo &info)
{
    std::string steps;
    for (const int i : info.chain)
        steps += (steps.empty() ? "certificate " : " -> ") + std::to_string(info.certs[static_cast<size_t>(i)].index);
    const CertInfo &top = *info.Top();
    std::string end = "; it ends at certificate " + std::to_string(top.index);
    if (info.topSelfIssued)
        return steps + end + ", which is self-issued (a root)";
    if (info.topIssuerEmbedded)
        return steps + end + ", whose issuer was already climbed (a loop)";
    return steps + end + ", whose issuer " + top.issuer + " is not embedded";
}

std::string TrustText(const SignatureInfo &info)
{
    const CertInfo &top = *info.Top();
    const std::string pin = top.thumbprint.empty() ? "(no thumbprint)" : Hex(top.thumbprint, ':');
    std::string out = Field("to accept", "--trust " + pin + " (pins certificate " + std::to_string(top.index) + ")");
    if (!info.topSelfIssued && !info.topIssuerEmbedded)
        out += Field("", "or --trust-pem FILE with the certificate of " + top.issuer);
    out += Field("", info.topBuiltIn ? "certificate " + std::to_string(top.index) + " is a built-in trusted root"
                                     : "certificate " + std::to_string(top.index) + " is not a built-in trusted root");
    const CertInfo &signer = info.certs[static_cast<size_t>(info.signer)];
    out += Field("publisher", signer.commonName.empty() ? "(the signing certificate has no commonName)"
                                                        : "--publisher " + ShellQuoted(signer.commonName));
    return out;
}

}  // namespace

std::string ShowBlock(const Outcome &outcome, const SignatureInfo &info)
{
    std::string out = EscapeControls(outcome.path) + "\n";
    if (info.haveMachine)
        out += Field("layout", std::string(info.pe32Plus ? "PE32+" : "PE32") + " (optional-header magic " +
                                   Hex16(info.magic) + "), Machine " + Hex16(info.machine) + " (" +
                                   MachineName(info.machine) + ")");
    if (!info.problem.empty())
        return out + Field("signature", info.problem) + PlainLine(outcome);

    const uint32_t total = info.tableSignatures + info.nestedSignatures;
    out += Field("signatures", std::to_string(total) + " (" + std::to_string(info.tableSignatures) +
                                   " in the certificate table, " + std::to_string(info.nestedSignatures) +
                                   " nested); the first is judged" +
                                   (info.signerInfos > 1 ? ", by its first of " + std::to_string(info.signerInfos) +
                                                               " signers"
                                                         : ""));
    out += Field("digest", (info.digestName.empty() ? "(unsupported length)" : info.digestName) +
                               " (the signature names " + (info.digestOid.empty() ? "no algorithm" : info.digestOid) +
                               ")");
    out += Field("signed", Hex(info.signedDigest));
    if (!info.computedDigest.empty())
        out += Field("computed", Hex(info.computedDigest) +
                                     (info.computedDigest == info.signedDigest ? " (matches)" : " (DIFFERS)"));
    else
        out += Field("computed", "(cannot be computed)");
    for (size_t i = 0; i < info.certs.size(); ++i)
        out += Certificate(info, i);
    if (info.certs.empty())
        out += Field("certificates", "none embedded");
    if (info.signer < 0) {
        out += Field("signer", "no embedded certificate matches the signer's issuer and serial");
    } else {
        out += Field("chain", ChainText(info));
        out += TrustText(info);
    }
    return out + PlainLine(outcome);
}

}  // namespace qv
