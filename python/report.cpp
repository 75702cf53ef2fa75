// SPDX-License-Identifier: Apache-2.0
// report.cpp: quarnel.Report and the records in it (Signature, Certificate,
// Timestamp): the library's SignatureReport, owned by the Report and shared
// by every record taken from it, read into Python values on access; and
// Report.to_dict(), the object quarnel-verify --json prints for the same
// file and policy.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "binding.h"

namespace quarnel_py {
namespace {

// The deleter MakeReport hands to the shared_ptr, which keeps it in its control block.
// FreeSignatureReport therefore runs once, when the last holder of a SharedReport lets go,
// whichever Python object that is.
struct ReportFree {
    void operator()(SignatureReport *r) const { FreeSignatureReport(r); }
};
using SharedReport = std::shared_ptr<const SignatureReport>;

// Both the root of the object tree and one owner among several: a Signature taken from it keeps
// the SignatureReport alive even after Python has dropped the Report.
struct Report {
    SharedReport report;
    std::string file;  // the path it was read from; "" for a descriptor or bytes
};

// s and detail are borrowed pointers into the report's arrays. They stay valid because the
// SharedReport is held beside them, so the three must be copied together.
struct Signature {
    SharedReport report;
    const ReportSignature *s;
    // Set by the signatures property from the same position in the details array. Every getter
    // that reads it has to test for null first.
    const ReportSignatureDetail *detail;  // its 9.2 additions, null when the report has none
};

// c may point into a signature's certificates or into a timestamp's own chain. The getters need
// not know which, since the shared report owns both.
struct Certificate {
    SharedReport report;
    const ReportCertificate *c;
};

struct Timestamp {
    SharedReport report;
    const ReportTimestamp *t;
    const ReportTimestampChain *chain;  // null when the report has none
};

// N is taken from the array's type, so a field filled to its last byte without a NUL is read as N
// characters and no further: a char[4] holding "abcd" gives 4. The view borrows the report's
// memory and must not outlive it.
template <size_t N>
std::string_view FieldText(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

// Certificate text may hold bytes that are not UTF-8. With "backslashreplace" such a byte comes
// out as an escape, 0xff as \xff, so a getter still returns a str instead of raising
// UnicodeDecodeError.
py::str Text(std::string_view text)
{
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    // The C API has already set the Python error here; error_already_set picks it up and carries
    // it through the C++ frames.
    if (s == nullptr)
        throw py::error_already_set();
    // PyUnicode_DecodeUTF8 returns a new reference, so it is stolen; borrowing it would add a
    // count that nobody drops.
    return py::reinterpret_steal<py::str>(s);
}

// The caller decides presence because the rule differs by field. A reason goes by the verdict, so
// a refusal with empty text gives "", while a publisher goes by its first character and gives None
// when empty.
py::object TextOrNone(std::string_view text, bool present)
{
    return present ? py::object(Text(text)) : py::object(py::none());
}

// An empty name from DigestName stands for no digest to report and becomes None.
py::object DigestOrNone(int32_t type)
{
    const char *name = DigestName(type);
    return name[0] != '\0' ? py::object(py::str(name)) : py::object(py::none());
}

// The 64-bit parameter keeps a negative index negative, so -1 fails the range test instead of
// wrapping to a huge unsigned number. Null is the answer for "no such certificate", and callers
// turn it into None.
const ReportCertificate *CertificateAt(const ReportSignature &s, int64_t index)
{
    if (s.certificates == nullptr || index < 0 || index >= int64_t{s.certificateCount})
        return nullptr;
    return &s.certificates[index];
}

// chain holds indexes into certificates, not certificates. With chain {2, 0, 1} the last entry is
// 1, so the result is certificates[1]; an index out of range gives null.
const ReportCertificate *ChainTop(const ReportSignature &s)
{
    if (s.chain == nullptr || s.chainCount == 0)
        return nullptr;
    return CertificateAt(s, s.chain[s.chainCount - 1]);
}

// The signature that speaks for the file: the one that decided, else the
// first judged; null without signatures.
const ReportSignature *Decider(const SignatureReport &r)
{
    if (r.signatures == nullptr || r.signatureCount == 0)
        return nullptr;
    // The match is on the record's index field, not on its place in the array. A negative
    // r.signature skips the loop, and a number that no record carries runs it to the end; both
    // fall through to the first signature.
    for (uint32_t i = 0; r.signature >= 0 && i < r.signatureCount; ++i)
        if (r.signatures[i].index == r.signature)
            return &r.signatures[i];
    return &r.signatures[0];
}

// Two sources can say so: the flag in the file's layout, or the signature that speaks for the
// file. Without signatures only the flag counts. JsonLayout and Report.layout both ask here, so
// their digest_method agrees.
bool DigestBySections(const SignatureReport &r)
{
    const ReportSignature *d = Decider(r);
    return (r.layout & LAYOUT_DIGEST_BY_SECTIONS) != 0 || (d != nullptr && d->digestBySections != 0);
}

// The -1 matters to CommonNameOf, which uses it to tell a hex escape such as "\2C" from an escaped
// character such as "\,".
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first commonName of a Name's display text ("O=Example, CN=A\, B"),
// its escapes undone. The display text escapes ',', '+', '=', '\\' and the
// spaces that begin or end a value, so an unescaped ',' or '+' always
// separates entries and the first unescaped '=' ends a label; "\XX" is a
// byte in hex.
bool CommonNameOf(std::string_view name, std::string *out)
{
    // The entry being read. Both are raw bytes: a UTF-8 character written as several hex escapes
    // is put together here byte by byte and decoded later by Text.
    std::string label, value;
    bool inValue = false, trailingSpace = false;
    // Closes the current entry and resets the state for the next, so it must run at every
    // separator and once at the end. An entry without '=' cannot match, because inValue is still
    // false; *out is written only on a match.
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
    // Traced on "O=Example, CN=A\, B": the first ',' closes O without a match, the space after it
    // is skipped, "CN" becomes the label, "\," adds a plain comma, and the end of the text closes
    // the entry with "A, B".
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        std::string &into = inValue ? value : label;
        // A backslash that is the very last character has nothing to escape; it fails this test
        // and is added as an ordinary character.
        if (c == '\\' && i + 1 < name.size()) {
            const int hi = HexValue(name[i + 1]);
            const int lo = i + 2 < name.size() ? HexValue(name[i + 2]) : -1;
            // Two hex digits win over a single escaped character: "\2C" gives 2 << 4 | 12 = 0x2C,
            // a comma that belongs to the value. i moves by 2 here and once more in the loop, past
            // all three characters.
            if (hi >= 0 && lo >= 0) {
                into += static_cast<char>(hi << 4 | lo);
                i += 2;
            } else {
                into += name[++i];
            }
            // Skipping the rest of the loop body is what keeps an escaped ',', '+' or '=' from
            // being taken as a separator.
            trailingSpace = false;
            continue;
        }
        if (c == ',' || c == '+') {
            if (finish())
                return true;
            // Without this the next label would be read as " CN" and would not compare equal to
            // "CN".
            while (i + 1 < name.size() && name[i + 1] == ' ')
                ++i;
            continue;
        }
        // Once inside a value a further '=' falls through and is added to it, so "CN=a=b" gives
        // "a=b".
        if (c == '=' && !inValue) {
            inValue = true;
            trailingSpace = false;
            continue;
        }
        into += c;
        trailingSpace = c == ' ';
    }
    // The last entry has no separator after it, so it is closed here; an empty name also ends here
    // and gives false.
    return finish();
}

// The position is the bit number: entry i names bit i of keyUsage, in the order X.509 numbers
// them. Reordering or inserting names would mislabel certificates.
constexpr const char *kKeyUsageNames[] = {
    "digital_signature", "non_repudiation", "key_encipherment", "data_encipherment", "key_agreement",
    "key_cert_sign",     "crl_sign",        "encipher_only",    "decipher_only",
};

// INT64_MIN marks a date that is absent. Zero cannot, since 1970-01-01 is a date a certificate may
// carry.
py::object Validity(int64_t seconds) { return UtcTime(seconds, seconds != INT64_MIN); }

// The tool's time text, "YYYY-MM-DDTHH:MM:SSZ".
std::string IsoTime(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[48];
    // gmtime_r fails when the year does not fit in an int, and strftime returns 0 when the text
    // does not fit in the buffer. Either yields a fixed text instead of an exception; 0 seconds
    // gives "1970-01-01T00:00:00Z".
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "(out of range)";
    return text;
}

// ---- to_dict: the tool's --json object ----

// The schema_version of quarnel-verify's JSON lines
// (tools/quarnel-verify/quarnel-verify.schema.json) that to_dict() follows.
constexpr int kJsonSchemaVersion = 1;

// The JSON's code names: the tool's, where 0 is "ok".
const char *JsonCode(int32_t status) { return status == VERIFY_OK ? "ok" : CodeName(status); }

// Changes ASCII letters only and ignores the locale, so "sha256" would become "SHA256" anywhere.
// An empty name stays empty, which ToDict turns into None. Signature.digest_algorithm gives the
// name as DigestName spells it.
std::string UpperDigest(int32_t type)
{
    std::string name = DigestName(type);
    for (char &c : name)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
}

// The key as the tool names it: "RSA 2048", "EC", ... or the dotted identifier.
std::string KeyName(const ReportCertificate &c)
{
    const std::string_view oid = FieldText(c.keyAlgorithm);
    // RSA is the one key type whose size is added, and a size of 0 counts as unknown: 2048 bits
    // gives "RSA 2048", 0 gives "RSA".
    if (oid == "1.2.840.113549.1.1.1")
        return c.keyBits != 0 ? "RSA " + std::to_string(c.keyBits) : "RSA";
    static constexpr struct {
        std::string_view oid;
        const char *name;
    } kOthers[] = {{"1.2.840.10045.2.1", "EC"}, {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
                   {"1.2.840.10040.4.1", "DSA"}, {"1.3.101.112", "Ed25519"}, {"1.3.101.113", "Ed448"}};
    for (const auto &k : kOthers)
        if (oid == k.oid)
            return k.name;
    // An algorithm outside the table keeps its dotted form. If the field is empty the result is
    // empty too, and JsonCertificate reports the key as None.
    return std::string(oid);
}

// Presence is passed in because absence is marked differently by source: INT64_MIN for certificate
// dates, 0 for a timestamp's time, and the time source for a check.
py::object JsonTime(int64_t seconds, bool present)
{
    return present ? py::object(py::str(IsoTime(seconds))) : py::object(py::none());
}

// The three keys that the file, each signature and each timestamp share. Here "status" is the
// number and "code" the name.
void JsonStatus(py::dict &d, int32_t status)
{
    d["status"] = status;
    d["code"] = JsonCode(status);
    d["status_text"] = VerifyStatusText(status);
}

py::dict JsonCertificate(const ReportCertificate &c)
{
    const std::string key = KeyName(c);
    py::dict d;
    d["subject"] = Text(FieldText(c.subject));
    d["issuer"] = Text(FieldText(c.issuer));
    d["sha1"] = Hex(c.sha1, sizeof c.sha1);
    d["sha256"] = Hex(c.sha256, sizeof c.sha256);
    // The same absence mark as in Validity, so the JSON and the Python properties agree on which
    // dates are missing.
    d["not_before"] = JsonTime(c.notBefore, c.notBefore != INT64_MIN);
    d["not_after"] = JsonTime(c.notAfter, c.notAfter != INT64_MIN);
    d["key"] = TextOrNone(key, !key.empty());
    d["is_ca"] = c.isCa != 0;
    return d;
}

// For a timestamp's chain, whose certificates are stored in chain order. A signature's chain is a
// list of indexes instead and is resolved in ToDict. A null array gives an empty list.
py::list JsonChain(const ReportCertificate *certificates, uint32_t count)
{
    py::list out;
    for (uint32_t k = 0; certificates != nullptr && k < count; ++k)
        out.append(JsonCertificate(certificates[k]));
    return out;
}

// "checked_at", "time_source" and "time_note" of a signature's details.
void JsonTimeChecked(py::dict &d, const ReportSignatureDetail *detail)
{
    // A missing detail is treated as "no time source", which also makes checked_at None below, so
    // the 0 passed in its place is not printed as 1970.
    const int32_t source = detail != nullptr ? detail->timeSource : TIME_SOURCE_NONE;
    // Presence goes by the source and not by the value: for TIME_SOURCE_EFI_IMAGE checked_at is
    // None whatever the field holds.
    d["checked_at"] = JsonTime(detail != nullptr ? detail->checkedAt : 0,
                               source != TIME_SOURCE_NONE && source != TIME_SOURCE_EFI_IMAGE);
    d["time_source"] = TimeSourceName(source);
    d["time_note"] = detail != nullptr ? TextOrNone(FieldText(detail->timeNote), detail->timeNote[0] != '\0')
                                       : py::object(py::none());
}

// details runs parallel to signatures, so the pointer's distance from the start of the array is
// the position: &signatures[2] gives &details[2]. s must therefore point into this report's own
// array; a copy of the record would not do. Null in gives null out, which lets ToDict pass on
// Decider's result untested.
const ReportSignatureDetail *DetailOf(const SignatureReport &r, const ReportSignature *s)
{
    if (s == nullptr || r.details == nullptr || r.signatures == nullptr || s < r.signatures ||
        s >= r.signatures + r.signatureCount)
        return nullptr;
    return &r.details[s - r.signatures];
}

py::object JsonLayout(const SignatureReport &r)
{
    // Without the optional header's magic the library read no layout.
    if (r.optionalMagic == 0)
        return py::none();
    py::dict d;
    d["digest_method"] = DigestBySections(r) ? "sections" : "linear";
    d["gap_bytes"] = r.gapBytes;
    d["overlay_bytes"] = r.overlayBytes;
    d["after_signature_bytes"] = r.afterSignatureBytes;
    d["after_table_bytes"] = r.afterTableBytes;
    // Three states: negative becomes None, 0 False, and a positive number True. A plain bool would
    // turn the negative case into True.
    d["checksum_matches"] = r.checksumMatches < 0 ? py::object(py::none()) : py::object(py::bool_(r.checksumMatches != 0));
    return d;
}

// Builds the summary of the file first, from the signature Decider picks, then one dict per
// signature, then the layout. Python dicts keep insertion order, so the order of the assignments
// is the order of the keys when dumped.
py::dict ToDict(const Report &rep)
{
    const SignatureReport &r = *rep.report;
    const bool verified = r.verified != 0;
    const ReportSignature *decider = Decider(r);
    const ReportSignatureDetail *decided = DetailOf(r, decider);
    // Both pointers may be null even with a decider, when the signer index is out of range or the
    // chain is empty, so each key below tests its own.
    const ReportCertificate *signer = decider != nullptr ? CertificateAt(*decider, decider->signer) : nullptr;
    const ReportCertificate *top = decider != nullptr ? ChainTop(*decider) : nullptr;
    const std::string digest = decider != nullptr ? UpperDigest(decider->digestType) : "";
    // A file that cannot be read is the tool's "error"; any other refusal
    // its "reason".
    const bool readable = r.status != VERIFY_ERR_IO;
    // One text feeds two keys. With VERIFY_ERR_IO it goes to "error" and "reason" is None; with
    // another refusal it is the other way round; a readable, verified file has None in both.
    const std::string_view reason = FieldText(r.reason);
    py::dict d;
    d["schema_version"] = kJsonSchemaVersion;
    d["file"] = rep.file.empty() ? py::object(py::none()) : py::object(Text(rep.file));
    d["verified"] = verified;
    JsonStatus(d, r.status);
    d["reason"] = TextOrNone(reason, readable && !verified);
    d["error"] = TextOrNone(reason, !readable);
    d["publisher"] = decided != nullptr ? TextOrNone(FieldText(decided->publisher), decided->publisher[0] != '\0')
                                        : py::object(py::none());
    // The decider's own index, so when r.signature is negative this names the first signature,
    // while the Report.signature property gives None.
    d["signature"] = decider != nullptr ? py::object(py::int_(decider->index)) : py::object(py::none());
    d["digest"] = TextOrNone(digest, !digest.empty());
    d["signer"] = signer != nullptr ? py::object(Text(FieldText(signer->subject))) : py::object(py::none());
    d["chain_end"] = top != nullptr ? py::object(Text(FieldText(top->subject))) : py::object(py::none());
    d["chain_end_sha1"] = top != nullptr ? py::object(py::str(Hex(top->sha1, sizeof top->sha1))) : py::object(py::none());
    JsonTimeChecked(d, decided);
    py::list signatures;
    for (uint32_t i = 0; r.signatures != nullptr && i < r.signatureCount; ++i) {
        const ReportSignature &s = r.signatures[i];
        const ReportSignatureDetail *detail = DetailOf(r, &s);
        const std::string algorithm = UpperDigest(s.digestType);
        py::dict e;
        e["index"] = s.index;
        // A negative parent marks a signature that has none; 0 is a valid parent.
        e["parent"] = s.parent >= 0 ? py::object(py::int_(s.parent)) : py::object(py::none());
        e["digest_algorithm"] = TextOrNone(algorithm, !algorithm.empty());
        e["verified"] = s.verified != 0;
        JsonStatus(e, s.status);
        e["reason"] = TextOrNone(FieldText(s.reason), s.verified == 0);
        const ReportCertificate *c = CertificateAt(s, s.signer);
        if (c != nullptr) {
            py::dict cd = JsonCertificate(*c);
            // This name comes from the detail's publisher field, whereas Certificate.common_name
            // is parsed from the subject by CommonNameOf. Without a detail it is None even if the
            // subject has a CN.
            cd["common_name"] = detail != nullptr ? TextOrNone(FieldText(detail->publisher), detail->publisher[0] != '\0')
                                                  : py::object(py::none());
            e["signer"] = cd;
        } else {
            e["signer"] = py::none();
        }
        py::list chain;
        for (uint32_t k = 0; s.chain != nullptr && k < s.chainCount; ++k) {
            const ReportCertificate *link = CertificateAt(s, s.chain[k]);
            // A link that points at no certificate is kept as None instead of being skipped, so
            // the positions in the list still match those in s.chain.
            chain.append(link != nullptr ? py::object(JsonCertificate(*link)) : py::object(py::none()));
        }
        e["chain"] = chain;
        // Presence is judged by the subject text in the detail, while the Signature.anchor
        // property goes by the anchor index, which this dict leaves out.
        if (detail != nullptr && detail->anchorSubject[0] != '\0') {
            py::dict anchor;
            anchor["subject"] = Text(FieldText(detail->anchorSubject));
            anchor["sha256"] = Hex(detail->anchorSha256, sizeof detail->anchorSha256);
            e["anchor"] = anchor;
        } else {
            e["anchor"] = py::none();
        }
        JsonTimeChecked(e, detail);
        py::list timestamps;
        for (uint32_t k = 0; s.timestamps != nullptr && k < s.timestampCount; ++k) {
            const ReportTimestamp &t = s.timestamps[k];
            py::dict td;
            td["kind"] = t.kind == TIMESTAMP_RFC3161 ? "rfc3161" : "pkcs9";
            td["time"] = JsonTime(t.time, t.time != 0);
            td["verified"] = t.verified != 0;
            JsonStatus(td, t.status);
            td["reason"] = TextOrNone(FieldText(t.reason), t.verified == 0);
            td["tsa"] = TextOrNone(FieldText(t.tsa), t.tsa[0] != '\0');
            // Chain k belongs to timestamp k, but the chains carry their own count. With 3
            // timestamps and 2 chains, the third gets an empty list instead of a read past the
            // array.
            const bool chained = detail != nullptr && detail->timestampChains != nullptr && k < detail->timestampCount;
            td["chain"] = chained ? JsonChain(detail->timestampChains[k].certificates,
                                              detail->timestampChains[k].certificateCount)
                                  : py::list();
            timestamps.append(td);
        }
        e["timestamps"] = timestamps;
        signatures.append(e);
    }
    d["signatures"] = signatures;
    d["layout"] = JsonLayout(r);
    return d;
}

// ---- the records as Python objects ----

py::list CertificatesOf(const Signature &sig)
{
    // All the certificates the signature carries, in stored order, whether or not the chain uses
    // them. Each element takes its own share of the report, so it can outlive both sig and the
    // list.
    py::list out;
    for (uint32_t i = 0; sig.s->certificates != nullptr && i < sig.s->certificateCount; ++i)
        out.append(Certificate{sig.report, &sig.s->certificates[i]});
    return out;
}

// Used for the signer and for each chain link, so both treat a bad index alike: None, not an
// exception.
py::object CertificateOrNone(const Signature &sig, int64_t index)
{
    const ReportCertificate *c = CertificateAt(*sig.s, index);
    return c != nullptr ? py::cast(Certificate{sig.report, c}) : py::object(py::none());
}

}  // namespace

// Takes ownership of report: the caller must not free it afterwards, even if this throws, since
// the shared_ptr constructor runs the deleter when it fails. report must not be null, because the
// getters dereference it without a test.
py::object MakeReport(SignatureReport *report, std::string file)
{
    return py::cast(Report{SharedReport(report, ReportFree()), std::move(file)});
}

// Must run at module setup, before MakeReport, since py::cast needs the classes registered. None
// of them defines a constructor, so Python code cannot build one and gets them from a report
// alone.
void DefineReport(py::module_ &m)
{
    // The getters read the shared report anew on each access and build fresh Python values, so
    // changing a returned list does not touch the report.
    py::class_<Certificate>(m, "Certificate", "One certificate of a signature, as the library read it.")
        .def_property_readonly("subject", [](const Certificate &c) { return Text(FieldText(c.c->subject)); })
        .def_property_readonly("issuer", [](const Certificate &c) { return Text(FieldText(c.c->issuer)); })
        .def_property_readonly("common_name",
                               [](const Certificate &c) -> py::object {
                                   std::string cn;
                                   // False means no CN entry at all. An entry that is present but
                                   // empty, "CN=", counts as found and gives "".
                                   if (!CommonNameOf(FieldText(c.c->subject), &cn))
                                       return py::none();
                                   return Text(cn);
                               })
        .def_property_readonly("serial", [](const Certificate &c) { return Text(FieldText(c.c->serial)); })
        .def_property_readonly("sha1", [](const Certificate &c) { return Hex(c.c->sha1, sizeof c.c->sha1); })
        .def_property_readonly("sha256", [](const Certificate &c) { return Hex(c.c->sha256, sizeof c.c->sha256); })
        .def_property_readonly("not_before", [](const Certificate &c) { return Validity(c.c->notBefore); })
        .def_property_readonly("not_after", [](const Certificate &c) { return Validity(c.c->notAfter); })
        .def_property_readonly("key_algorithm", [](const Certificate &c) { return Text(FieldText(c.c->keyAlgorithm)); })
        .def_property_readonly("key_bits", [](const Certificate &c) { return c.c->keyBits; })
        .def_property_readonly("is_ca", [](const Certificate &c) { return c.c->isCa != 0; })
        .def_property_readonly("path_len",
                               [](const Certificate &c) -> py::object {
                                   // None means no limit was read. 0 is a real limit, a CA that
                                   // may issue only end-entity certificates, so it must not be
                                   // treated as absent.
                                   return c.c->pathLen >= 0 ? py::object(py::int_(c.c->pathLen))
                                                            : py::object(py::none());
                               })
        .def_property_readonly("key_usage",
                               [](const Certificate &c) -> py::object {
                                   // Keeps apart a certificate without the extension, None, and
                                   // one whose extension sets none of the named bits, an empty
                                   // frozenset.
                                   if (c.c->hasKeyUsage == 0)
                                       return py::none();
                                   py::set names;
                                   // Bit by bit: a keyUsage of 0x60 has bits 5 and 6 set and gives
                                   // {"key_cert_sign", "crl_sign"}. Bits past the end of the table
                                   // are ignored.
                                   for (size_t bit = 0; bit < sizeof kKeyUsageNames / sizeof kKeyUsageNames[0]; ++bit)
                                       if ((c.c->keyUsage >> bit & 1u) != 0)
                                           names.add(py::str(kKeyUsageNames[bit]));
                                   // Frozen so that the result is hashable and cannot be changed
                                   // by the caller.
                                   return py::frozenset(names);
                               })
        .def_property_readonly("ext_key_usages",
                               [](const Certificate &c) {
                                   py::list oids;
                                   for (uint32_t i = 0; c.c->extKeyUsages != nullptr && i < c.c->extKeyUsageCount; ++i)
                                       oids.append(Text(FieldText(c.c->extKeyUsages[i])));
                                   return py::tuple(oids);
                               })
        .def("__repr__", [](const Certificate &c) {
            // py::repr quotes the subject and escapes control characters, so a line break in a
            // certificate's name cannot split the output.
            return "<quarnel.Certificate " + py::repr(Text(FieldText(c.c->subject))).cast<std::string>() + " sha1=" +
                   Hex(c.c->sha1, sizeof c.c->sha1) + ">";
        });

    // As with Certificate, absence has its own marks here: a time of 0 and an empty tsa both read
    // as None, and reason is None once the timestamp is verified.
    py::class_<Timestamp>(m, "Timestamp", "One countersignature of a signature, as read and judged.")
        .def_property_readonly("kind", [](const Timestamp &t) { return t.t->kind == TIMESTAMP_RFC3161 ? "rfc3161" : "pkcs9"; })
        .def_property_readonly("time", [](const Timestamp &t) { return UtcTime(t.t->time, t.t->time != 0); })
        .def_property_readonly("verified", [](const Timestamp &t) { return t.t->verified != 0; })
        .def_property_readonly("tsa", [](const Timestamp &t) { return TextOrNone(FieldText(t.t->tsa), t.t->tsa[0] != '\0'); })
        .def_property_readonly("status", [](const Timestamp &t) { return CodeName(t.t->status); })
        .def_property_readonly("chain",
                               [](const Timestamp &t) {
                                   py::list out;
                                   // Two nulls are possible, the chain record itself and its
                                   // array; either gives an empty list, so callers can iterate
                                   // without a test.
                                   for (uint32_t i = 0; t.chain != nullptr && t.chain->certificates != nullptr &&
                                                        i < t.chain->certificateCount;
                                        ++i)
                                       out.append(Certificate{t.report, &t.chain->certificates[i]});
                                   return out;
                               },
                               "Its signing certificate, then each issuer as climbed.")
        .def_property_readonly("reason",
                               [](const Timestamp &t) { return TextOrNone(FieldText(t.t->reason), t.t->verified == 0); })
        .def("__repr__", [](const Timestamp &t) {
            return std::string("<quarnel.Timestamp ") + (t.t->kind == TIMESTAMP_RFC3161 ? "rfc3161" : "pkcs9") + " " +
                   CodeName(t.t->status) + ">";
        });

    // Basic facts come from s, which is set on every Signature; publisher, the time checks and the
    // anchor's names come from detail and fall back to None, or to the name of TIME_SOURCE_NONE,
    // when that is null.
    py::class_<Signature>(m, "Signature", "One signature of a file, as read and judged.")
        .def_property_readonly("index", [](const Signature &s) { return s.s->index; })
        .def_property_readonly("parent",
                               [](const Signature &s) -> py::object {
                                   return s.s->parent >= 0 ? py::object(py::int_(s.s->parent)) : py::object(py::none());
                               })
        .def_property_readonly("digest_algorithm", [](const Signature &s) { return DigestOrNone(s.s->digestType); })
        .def_property_readonly("verified", [](const Signature &s) { return s.s->verified != 0; })
        .def_property_readonly("status", [](const Signature &s) { return CodeName(s.s->status); })
        .def_property_readonly("reason",
                               [](const Signature &s) { return TextOrNone(FieldText(s.s->reason), s.s->verified == 0); })
        .def_property_readonly("signer", [](const Signature &s) { return CertificateOrNone(s, s.s->signer); })
        .def_property_readonly("chain",
                               [](const Signature &s) {
                                   py::list out;
                                   // Resolves the indexes in order. As in to_dict(), a bad link
                                   // becomes None and keeps its place.
                                   for (uint32_t k = 0; s.s->chain != nullptr && k < s.s->chainCount; ++k)
                                       out.append(CertificateOrNone(s, s.s->chain[k]));
                                   return out;
                               })
        .def_property_readonly("anchor",
                               [](const Signature &s) -> py::object {
                                   // The index decides whether there is an anchor, and 0 is a
                                   // valid one. Without a detail the dict is still returned, with
                                   // subject and sha256 as None, so callers must allow for that.
                                   if (s.s->anchor < 0)
                                       return py::none();
                                   py::dict d;
                                   d["index"] = s.s->anchor;
                                   d["subject"] = s.detail != nullptr ? py::object(Text(FieldText(s.detail->anchorSubject)))
                                                                      : py::object(py::none());
                                   d["sha256"] = s.detail != nullptr
                                                     ? py::object(py::str(Hex(s.detail->anchorSha256, 32)))
                                                     : py::object(py::none());
                                   return d;
                               },
                               "The policy's anchor that ended the chain ({index, subject, sha256}), None when none did.")
        .def_property_readonly("publisher",
                               [](const Signature &s) {
                                   return s.detail != nullptr ? TextOrNone(FieldText(s.detail->publisher),
                                                                           s.detail->publisher[0] != '\0')
                                                              : py::object(py::none());
                               })
        .def_property_readonly("checked_at",
                               [](const Signature &s) {
                                   // Here a time of 0 means absent. to_dict() goes by the time
                                   // source instead, so the two can differ, for one with
                                   // TIME_SOURCE_EFI_IMAGE.
                                   return s.detail != nullptr ? UtcTime(s.detail->checkedAt, s.detail->checkedAt != 0)
                                                              : py::object(py::none());
                               })
        .def_property_readonly("time_source",
                               [](const Signature &s) {
                                   return TimeSourceName(s.detail != nullptr ? s.detail->timeSource : TIME_SOURCE_NONE);
                               })
        .def_property_readonly("time_note",
                               [](const Signature &s) {
                                   return s.detail != nullptr ? TextOrNone(FieldText(s.detail->timeNote),
                                                                           s.detail->timeNote[0] != '\0')
                                                              : py::object(py::none());
                               },
                               "Why no timestamp's time served when the policy would take one, else None.")
        .def_property_readonly("certificates", &CertificatesOf)
        .def_property_readonly("timestamps",
                               [](const Signature &s) {
                                   py::list out;
                                   for (uint32_t k = 0; s.s->timestamps != nullptr && k < s.s->timestampCount; ++k) {
                                       // Stays null when the report has no chain for this
                                       // position; the Timestamp is still made, and its chain
                                       // property then gives an empty list.
                                       const ReportTimestampChain *chain = nullptr;
                                       if (s.detail != nullptr && s.detail->timestampChains != nullptr &&
                                           k < s.detail->timestampCount)
                                           chain = &s.detail->timestampChains[k];
                                       out.append(Timestamp{s.report, &s.s->timestamps[k], chain});
                                   }
                                   return out;
                               })
        .def("__repr__", [](const Signature &s) {
            return "<quarnel.Signature " + std::to_string(s.s->index) + " " + CodeName(s.s->status) + ">";
        });

    // status is the name and code the number, the reverse of the keys in to_dict(). status also
    // comes straight from CodeName, without the "ok" that JsonCode puts in for VERIFY_OK. The
    // truth value follows verified, so test a Report that may be missing with "is None".
    py::class_<Report>(m, "Report", "What a file holds and what the library decided, from one read.")
        .def_property_readonly("verified", [](const Report &r) { return r.report->verified != 0; })
        .def_property_readonly("status", [](const Report &r) { return CodeName(r.report->status); })
        .def_property_readonly("code", [](const Report &r) { return r.report->status; })
        .def_property_readonly("reason",
                               [](const Report &r) {
                                   return TextOrNone(FieldText(r.report->reason), r.report->verified == 0);
                               })
        .def_property_readonly("checked_at",
                               [](const Report &r) { return UtcTime(r.report->checkedAt, r.report->checkedAt != 0); })
        .def_property_readonly("time_source", [](const Report &r) { return TimeSourceName(r.report->timeSource); })
        .def_property_readonly("signature",
                               [](const Report &r) -> py::object {
                                   // The library's own choice, unlike to_dict(), which falls back
                                   // to the first signature. With a value of -1 and two signatures
                                   // this is None, yet to_dict() still names the first.
                                   return r.report->signature >= 0 ? py::object(py::int_(r.report->signature))
                                                                   : py::object(py::none());
                               })
        .def_property_readonly("layout",
                               [](const Report &r) {
                                   // Unlike "layout" in to_dict(), this is a dict even when no
                                   // optional header was read, and it adds the findings by name.
                                   const SignatureReport &s = *r.report;
                                   py::dict d;
                                   d["findings"] = LayoutNames(s.layout);
                                   d["digest_method"] = DigestBySections(s) ? "sections" : "linear";
                                   d["gap_bytes"] = s.gapBytes;
                                   d["overlay_bytes"] = s.overlayBytes;
                                   d["after_signature_bytes"] = s.afterSignatureBytes;
                                   d["after_table_bytes"] = s.afterTableBytes;
                                   d["checksum_matches"] = s.checksumMatches < 0
                                                               ? py::object(py::none())
                                                               : py::object(py::bool_(s.checksumMatches != 0));
                                   return d;
                               })
        .def_property_readonly("signatures",
                               [](const Report &r) {
                                   py::list out;
                                   // Walks both arrays with one i, which pairs a signature with
                                   // its detail as DetailOf does. Copying r.report into each
                                   // record is what lets it outlive the Report.
                                   for (uint32_t i = 0; r.report->signatures != nullptr && i < r.report->signatureCount;
                                        ++i)
                                       out.append(Signature{r.report, &r.report->signatures[i],
                                                            r.report->details != nullptr ? &r.report->details[i] : nullptr});
                                   return out;
                               })
        .def("to_dict", &ToDict, "The object quarnel-verify --json prints for the same file and policy.")
        .def("__bool__", [](const Report &r) { return r.report->verified != 0; })
        .def("__repr__", [](const Report &r) {
            // CodeName's result is wrapped in a std::string because two C strings cannot be joined
            // with +.
            return "<quarnel.Report " + std::string(CodeName(r.report->status)) + ", " +
                   std::to_string(r.report->signatureCount) + " signatures>";
        });
}

}  // namespace quarnel_py
