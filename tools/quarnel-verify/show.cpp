// SPDX-License-Identifier: Apache-2.0
// show.cpp: the --show block, rendered from the library's report: the file's
// layout and findings, then each signature: a first line with its verdict,
// publisher, digest and time, then its digests, its certificates, where its
// chain ended, its timestamps with their own certificates, and for one that
// did not verify what would have to be trusted to accept it.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "output.h"
#include "policy.h"
#include "trace.h"

namespace qv {
namespace {

// Names the PE/COFF Machine values listed here. Other values give "unknown", and ShowBlock prints
// the raw number in front of the name so that an unlisted machine can still be identified.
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
    // Seven bytes are needed: "0x", four digits and the terminating NUL. A uint16_t never takes
    // more than four hex digits, and shorter values are zero-padded, so 0x14C prints as "0x014c".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

// Builds one indented line of the block. The value passes through EscapeControls here, so callers
// hand over certificate names, reasons and paths as they are. The label and the indent are not
// escaped and must be the tool's own text.
std::string Field(const std::string &label, const std::string &value, int indent)
{
    constexpr size_t kColumn = 13;  // values start in one column
    const std::string head = label.empty() ? "" : label + ":";
    // The padding counts from the indent: "key:" is 4 characters and gets 9 spaces. A head of 13
    // or more still gets one space, so "certificates:" puts its value one column further right. An
    // empty label gives 13 spaces, which lines a continuation up under the value above it.
    const size_t pad = head.size() < kColumn ? kColumn - head.size() : 1;
    return std::string(static_cast<size_t>(indent), ' ') + head + std::string(pad, ' ') + EscapeControls(value) + "\n";
}

// A name quoted for a shell, as a user would type it.
std::string ShellQuoted(const std::string &text)
{
    // A POSIX shell has no escape inside single quotes, so each quote in the name closes the
    // string, adds an escaped quote and opens it again: O'Neil becomes 'O'\''Neil'. Spaces, dollar
    // signs and backslashes need nothing more.
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Formats certificate validity bounds in UTC, whatever the time zone of the machine. 0 gives
// "1970-01-01 00:00:00 UTC". The lines that state when something was checked use IsoTime instead.
std::string TimeText(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[48];
    // gmtime_r returns null when the year does not fit an int, and strftime returns 0 when the
    // text does not fit the buffer. Both must be caught before text is used, since its content is
    // then undefined.
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return "(out of range)";
    return text;
}

// Tries the most specific description first: RSA with its size, then a named curve, then whatever
// KeyName makes of the algorithm.
std::string KeyText(const ReportCertificate &c)
{
    const std::string_view oid = FieldText(c.keyAlgorithm);
    // This OID is rsaEncryption. A keyBits of 0 stands for a size that could not be read, so it is
    // reported in words and not as "RSA 0 bits".
    if (oid == "1.2.840.113549.1.1.1")
        return c.keyBits != 0 ? "RSA " + std::to_string(c.keyBits) + " bits" : "RSA (size unreadable)";
    if (oid.starts_with("EC "))  // a named curve the library verifies: "EC P-256"
        return std::string(oid);
    const std::string name = KeyName(c);
    if (name.empty())
        return "(unreadable)";
    // When KeyName has a real name, the OID follows it in parentheses. When it only hands back the
    // OID, that is printed once, after "algorithm".
    return name != oid ? name + " (" + std::string(oid) + ")" : "algorithm " + name;
}

std::string KeyUsageText(const ReportCertificate &c)
{
    // A certificate without the extension is kept apart from one whose extension sets none of the
    // named bits, which prints "(none)" at the end.
    if (c.hasKeyUsage == 0)
        return "(no keyUsage)";
    // The position in this table is the bit number, in the order X.509 gives the keyUsage bits, so
    // entries must not be reordered or left out.
    static constexpr const char *kBits[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                            "dataEncipherment", "keyAgreement",   "keyCertSign",
                                            "cRLSign",          "encipherOnly",   "decipherOnly"};
    std::string out;
    // The shift binds tighter than the mask, so each round tests a single bit, lowest first. A
    // keyUsage of 0x60 has bits 5 and 6 set and gives "keyCertSign, cRLSign". Bits above 8 are
    // ignored.
    for (size_t bit = 0; bit < std::size(kBits); ++bit)
        if ((c.keyUsage >> bit & 1u) != 0)
            out += (out.empty() ? "" : ", ") + std::string(kBits[bit]);
    return out.empty() ? "(none)" : out;
}

std::string ExtKeyUsageText(const ReportCertificate &c)
{
    // The array pointer is tested as well as the count, because the loop below indexes it without
    // a further check.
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
        // The item starts as the bare OID and is wrapped once a name matches: 1.3.6.1.5.5.7.3.3
        // becomes "codeSigning (1.3.6.1.5.5.7.3.3)". An OID without an entry stays as it is. The
        // search does not stop at a match, so an OID listed twice in the table would be wrapped
        // twice.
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
    // A negative pathLen means there is no constraint to show. Zero is a real constraint, one that
    // allows no intermediate CA below this certificate, so it has to be printed.
    return c.pathLen >= 0 ? "yes (basicConstraints cA TRUE, pathLenConstraint " + std::to_string(c.pathLen) + ")"
                          : "yes (basicConstraints cA TRUE)";
}

// One certificate under its title ("certificate 0 (signs the file)").
std::string Certificate(const ReportCertificate &c, const std::string &title, int indent)
{
    const int in = indent + 2;
    // The title bypasses Field and its escaping, so it must be fixed text and numbers, as
    // SignatureBlock passes it.
    std::string out = std::string(static_cast<size_t>(indent), ' ') + title + "\n";
    out += Field("subject", std::string(FieldText(c.subject)), in);
    out += Field("issuer", std::string(FieldText(c.issuer)), in);
    out += Field("serial", std::string(FieldText(c.serial)), in);
    out += Field("validity", TimeText(c.notBefore) + " to " + TimeText(c.notAfter), in);
    // The colon-separated form can be pasted back as a --trust value, since ParseThumbprint skips
    // colons between digits.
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
    // Besides wording the case, this guarantees a non-empty chain for the reads of its last
    // element below.
    if (s.chainEnd == CHAIN_NOT_CLIMBED || s.chain == nullptr || s.chainCount == 0)
        return "not climbed (the signature was refused before its chain)";
    // The entries of s.chain are indexes into the signature's certificates, not positions in the
    // chain. A chain holding 0 and 2 prints "certificate 0 -> 2", with the same numbers as the
    // certificate titles.
    std::string steps;
    for (uint32_t k = 0; k < s.chainCount; ++k)
        steps += (k == 0 ? "certificate " : " -> ") + std::to_string(s.chain[k]);
    // Without a top certificate only the steps are printed. The test has to come before the
    // switch, where one case reads the issuer from top.
    const ReportCertificate *top = ChainTop(s);
    const std::string end = "; it ends at certificate " + std::to_string(s.chain[s.chainCount - 1]);
    if (top == nullptr)
        return steps;
    switch (s.chainEnd) {
    case CHAIN_TRUSTED_THUMBPRINT:
        return steps + end + ", whose thumbprint the policy trusts";
    case CHAIN_ANCHOR: {
        // AnchorSource walks the anchor counts of the --trust-pem files in load order. With files
        // of 3 and 2 anchors, index 4 falls in the second. An index beyond them gives an empty
        // string, and the line then names no source.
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

// What would have to be trusted to accept a signature that did not verify.
std::string TrustText(const ReportSignature &s, const ReportSignatureDetail *d, int indent)
{
    // The suggestions come in two independent parts, the trust anchor from the top of the chain
    // and the publisher from the signer. Either is left out when its certificate was not found, so
    // the result may be empty.
    const ReportCertificate *top = ChainTop(s);
    const ReportCertificate *signer = SignerOf(s);
    std::string out;
    // A chain that ended in CHAIN_LINK_FAILED gets no trust suggestion; the chain line already
    // tells that a link, a CA rule or a bound refused it.
    if (top != nullptr && s.chainEnd != CHAIN_LINK_FAILED) {
        const std::string index = std::to_string(s.chain[s.chainCount - 1]);
        // SHA-1 gives 40 hex digits, one of the two lengths --trust takes.
        out += Field("to accept", "--trust " + Hex(top->sha1, sizeof top->sha1, ':') + " (pins certificate " + index + ")",
                     indent);
        // Only a missing issuer can be supplied from outside, so only then is --trust-pem offered.
        // The empty label makes this a continuation of the "to accept" line.
        if (s.chainEnd == CHAIN_ISSUER_MISSING)
            out += Field("", "or --trust-pem FILE with the certificate of " + std::string(FieldText(top->issuer)),
                         indent);
        out += Field("", "certificate " + index +
                             (d != nullptr && d->chainEndBuiltinRoot == 1 ? " is a built-in trusted root"
                                                                          : " is not a built-in trusted root"),
                     indent);
    }
    if (signer != nullptr) {
        const std::string_view name = d != nullptr ? FieldText(d->publisher) : std::string_view();
        out += Field("publisher", !name.empty() ? "--publisher " + ShellQuoted(std::string(name)) + " or --any-publisher"
                                                : "(the signing certificate has no commonName: --any-publisher)",
                     indent);
    }
    return out;
}

// When the signature's chain was checked, and where that time came from.
std::string TimeCheckedText(const ReportSignatureDetail *d)
{
    // A null detail counts as TIME_SOURCE_NONE, which leads to the default case. The cases that
    // read d->checkedAt are therefore reached only with a detail present.
    const int32_t source = d != nullptr ? d->timeSource : TIME_SOURCE_NONE;
    const std::string note = d != nullptr ? std::string(FieldText(d->timeNote)) : "";
    // The note tells why no timestamp supplied the time, so only the clock and given-time cases
    // append it.
    const std::string why = note.empty() ? "" : " (no timestamp served: " + note + ")";
    switch (source) {
    case TIME_SOURCE_TIMESTAMP: return "checked at " + IsoTime(d->checkedAt) + ", the time of its timestamp";
    case TIME_SOURCE_CLOCK: return "checked at " + IsoTime(d->checkedAt) + ", the clock" + why;
    case TIME_SOURCE_GIVEN: return "checked at " + IsoTime(d->checkedAt) + ", the given time" + why;
    case TIME_SOURCE_EFI_IMAGE: return "no date checked: an EFI image, judged as firmware judges it";
    default: return "no date checked";
    }
}

// The time of the first line of a signature: what its chain was checked at.
std::string TimeSummary(const ReportSignatureDetail *d)
{
    // As in TimeCheckedText, a null detail ends in the default case and is not dereferenced. The
    // note is left to the "time" line, which keeps the first line short.
    const int32_t source = d != nullptr ? d->timeSource : TIME_SOURCE_NONE;
    switch (source) {
    case TIME_SOURCE_TIMESTAMP: return "timestamp " + IsoTime(d->checkedAt);
    case TIME_SOURCE_CLOCK: return "clock " + IsoTime(d->checkedAt);
    case TIME_SOURCE_GIVEN: return "given time " + IsoTime(d->checkedAt);
    case TIME_SOURCE_EFI_IMAGE: return "no date (EFI image)";
    default: return "no date";
    }
}

// True when certificate |i| of |s| is one of its timestamps' and not on its
// own chain: it is shown under its timestamp.
bool TimestampCertificate(const ReportSignature &s, const ReportSignatureDetail *d, uint32_t i)
{
    // The signer is always listed with the signature itself. Compared as int64_t, a negative
    // signer equals no index.
    if (d == nullptr || d->timestampChains == nullptr || static_cast<int64_t>(i) == s.signer)
        return false;
    // The signature's own chain takes precedence: a certificate shared by both chains stays in the
    // main list, where the numbers of the chain line can be looked up.
    for (uint32_t k = 0; s.chain != nullptr && k < s.chainCount; ++k)
        if (s.chain[k] == i)
            return false;
    // Timestamp chains hold certificate records and not indexes into s.certificates, so the same
    // certificate is recognised by its SHA-256. The caller must have checked that s.certificates
    // is set and that i is in range.
    const ReportCertificate &c = s.certificates[i];
    for (uint32_t t = 0; t < d->timestampCount; ++t)
        for (uint32_t k = 0; k < d->timestampChains[t].certificateCount; ++k)
            if (std::memcmp(d->timestampChains[t].certificates[k].sha256, c.sha256, sizeof c.sha256) == 0)
                return true;
    return false;
}

// Renders one signature from the library's record and the optional detail d, which may be null. A
// one-line summary comes first, then the labelled lines that explain it.
std::string SignatureBlock(const ReportSignature &s, const ReportSignatureDetail *d, const Policy &policy)
{
    constexpr int kIn = 4;
    const std::string reason(FieldText(s.reason));
    const std::string digest = DigestName(s.digestType);
    // Used both in the summary and in the "verdict" line, which adds the reason after a failure.
    // The summary is not built by Field, so PublisherText has to do its own escaping there.
    const std::string verdict = s.verified != 0 ? "verified" : "not verified (" + std::string(CodeName(s.status)) + ")";
    // The first line: verdict, publisher, digest and time.
    std::string out = "  signature " + std::to_string(s.index) +
                      (s.parent < 0 ? " (in the certificate table)"
                                    : " (nested in signature " + std::to_string(s.parent) + ")") +
                      ": " + verdict + ", " + (SignerOf(s) != nullptr ? PublisherText(d) : "(signer not found)") +
                      ", " + (digest.empty() ? "(unknown digest)" : digest) + ", " + TimeSummary(d) + "\n";
    out += Field("verdict",
                 s.verified != 0 ? "verified"
                                 : verdict + ": " + (reason.empty() ? "(the library gave no reason)" : reason),
                 kIn);
    out += Field("time", TimeCheckedText(d), kIn);
    out += Field("digest", digest.empty() ? "(unknown)" : digest, kIn);
    // The size is checked against the array before Hex reads it, so an oversized value cannot
    // cause a read past the end. An absent signed digest leaves the line out, while an absent
    // computed one is stated below.
    if (s.signedDigestSize > 0 && s.signedDigestSize <= sizeof s.signedDigest)
        out += Field("signed", Hex(s.signedDigest, s.signedDigestSize), kIn);
    if (s.computedDigestSize > 0 && s.computedDigestSize <= sizeof s.computedDigest) {
        const bool matches = d != nullptr && d->digestMatches == 1;
        out += Field("computed", Hex(s.computedDigest, s.computedDigestSize) +
                                     (s.digestBySections != 0 ? " (by sections" : " (linear") +
                                     (matches ? ", matches)" : ", DIFFERS)"),
                     kIn);
    } else {
        out += Field("computed", "(not computed)", kIn);
    }
    // Certificates shown under a timestamp are skipped but keep their number. If certificate 2 of
    // 4 belongs to a timestamp, the titles run 0, 1, 3 and still agree with the chain and trust
    // lines.
    for (uint32_t i = 0; s.certificates != nullptr && i < s.certificateCount; ++i)
        if (!TimestampCertificate(s, d, i))
            out += Certificate(s.certificates[i],
                               "certificate " + std::to_string(i) +
                                   (static_cast<int64_t>(i) == s.signer ? " (signs the file)" : ""),
                               kIn);
    if (s.certificateCount == 0)
        out += Field("certificates", "none embedded", kIn);
    // The library names the signer once it has found it; a signature refused
    // before that (its attributes, or no certificate of the publisher) has none.
    if (SignerOf(s) == nullptr && s.certificateCount > 0)
        out += Field("signer", "not identified (the signature was refused before its signer was found)", kIn);
    out += Field("chain", ChainText(s, policy), kIn);
    if (s.verified == 0)
        out += TrustText(s, d, kIn);
    // k indexes two parallel arrays, the timestamps of the signature and the timestamp chains of
    // the detail.
    for (uint32_t k = 0; s.timestamps != nullptr && k < s.timestampCount; ++k) {
        const ReportTimestamp &t = s.timestamps[k];
        // A time of 0 is taken as no time, and an empty tsa as a signer that was not found. The
        // reason is added only for a timestamp that did not verify.
        std::string text = std::string(t.kind == TIMESTAMP_RFC3161 ? "RFC 3161" : "PKCS #9 countersignature") +
                           ", " + (t.time != 0 ? IsoTime(t.time) : "(no time)") + ", by " +
                           (t.tsa[0] != '\0' ? std::string(FieldText(t.tsa)) : std::string("(signer not found)")) + ": " +
                           (t.verified != 0 ? "verified"
                                            : "not verified (" + std::string(CodeName(t.status)) + "): " +
                                                  std::string(FieldText(t.reason)));
        out += Field("timestamp", text, kIn);
        // The detail has its own timestampCount, so k is checked against that too. With no
        // matching chain the pointer stays null and the certificate loop does not run.
        const ReportTimestampChain *chain =
            d != nullptr && d->timestampChains != nullptr && k < d->timestampCount ? &d->timestampChains[k] : nullptr;
        // Its certificates, as its chain was climbed (the TSA's first), one
        // line each: subject, validity and SHA-1 thumbprint.
        for (uint32_t i = 0; chain != nullptr && chain->certificates != nullptr && i < chain->certificateCount; ++i) {
            const ReportCertificate &c = chain->certificates[i];
            // Entry 0 signed the timestamp. Each later entry is the issuer of the one before it,
            // as the chain was climbed.
            out += Field(i == 0 ? "signed by" : "issued by",
                         std::string(FieldText(c.subject)) + " (valid " + IsoTime(c.notBefore) + " to " +
                             IsoTime(c.notAfter) + ", SHA-1 " + Hex(c.sha1, sizeof c.sha1, ':') + ")",
                         kIn + 2);
        }
    }
    return out;
}

// Words the rule the report was judged under. A value other than first or all is described as the
// any rule.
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
    // The path is printed outside Field and needs its own escaping. Each return below ends with
    // PlainLine, so the block closes with the same result line as a run without --show.
    std::string out = EscapeControls(outcome.path) + "\n";
    const SignatureReport *report = outcome.report;
    // A file that could not be read has no report, so the block is just the path and the result
    // line.
    if (report == nullptr)
        return out + PlainLine(outcome);
    // Without the optional header's magic the library read no layout.
    if (report->optionalMagic != 0) {
        // 0x20B is the magic of a PE32+ optional header. Other non-zero values are labelled PE32,
        // with the raw number beside them.
        out += Field("layout", std::string(report->optionalMagic == 0x20B ? "PE32+" : "PE32") +
                                   " (optional-header magic " + Hex16(report->optionalMagic) + "), Machine " +
                                   Hex16(report->machine) + " (" + MachineName(report->machine) + ")",
                     2);
        // checksumMatches has three states: negative for not computed, zero for a difference,
        // positive for a match. The negative test must come first, since a negative value is also
        // non-zero.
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
    // Counts the signatures that have no parent, which are those in the certificate table. The
    // rest are nested: parents of -1, 0 and 0 give 1 in the table and 2 nested.
    uint32_t table = 0;
    for (uint32_t i = 0; report->signatures != nullptr && i < report->signatureCount; ++i)
        table += report->signatures[i].parent < 0 ? 1 : 0;
    // Returning here for a null array as well as a zero count lets the loop below index the
    // signatures without further tests. The layout lines already gathered are kept.
    if (report->signatureCount == 0 || report->signatures == nullptr)
        return out + Field("signatures", "none", 2) + PlainLine(outcome);
    // The report holds the signatures the library judged: under the first
    // rule (without a deny list) that is signature 0 alone.
    out += Field("signatures", std::to_string(report->signatureCount) + " judged (" + std::to_string(table) +
                                   " in the certificate table, " + std::to_string(report->signatureCount - table) +
                                   " nested); " + RuleText(report->signatureRule),
                 2);
    // Signatures appear in report order, each paired with its detail by DetailOf.
    for (uint32_t i = 0; i < report->signatureCount; ++i)
        out += SignatureBlock(report->signatures[i], DetailOf(*report, &report->signatures[i]), policy);
    return out + PlainLine(outcome);
}

}  // namespace qv
