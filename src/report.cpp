// SPDX-License-Identifier: Apache-2.0
// report.cpp: the signature report: the sink a verification fills while it
// runs (report.h), the records of each certificate read from its decoded
// tree, and FreeSignatureReport. The report only renders what the
// verification holds: it reads no file, decodes nothing under the
// verification's decode budget, and its failures never reach the verdict.
#include "quarnel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bytes.h"
#include "certificate.h"
#include "ec_check.h"
#include "fileio.h"
#include "log.h"
#include "names.h"
#include "ossl.h"
#include "report.h"
#include "strutil.h"

namespace {
namespace report_build {

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagGeneralizedTime = 0x18;
constexpr uint8_t kTagSequence = 0x30;

constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};          // 2.5.29.15
constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};  // 2.5.29.19
constexpr uint8_t kOidExtKeyUsage[] = {0x55, 0x1D, 0x25};       // 2.5.29.37

// Key algorithms whose key is an RSAPublicKey.
constexpr const char *kRsaKeyAlgorithms[] = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.10"};

// The most extended key usages kept per certificate: real ones list a
// handful, and a list of thousands of 3-byte identifiers would otherwise
// cost 64 bytes each in the report.
constexpr uint32_t kMaxExtKeyUsages = 64;

// A validity time that cannot be read.
constexpr int64_t kNoTime = INT64_MIN;

// ---- The decoded tree ----

ASN *Child(const ASN *pParent, int32_t index)
{
    return pParent != nullptr ? GetPointerForIndex(pParent, index) : nullptr;
}

bool IsTag(const ASN *pElement, uint8_t tag) { return pElement != nullptr && pElement->m_nTag == tag; }


using quarnel::Extension;
using quarnel::IssuerName;
using quarnel::SubjectName;
using quarnel::TbsOf;

const ASN *Validity(const X509Certificate *pCert) { return quarnel::TbsSequence(pCert, 3); }

// ---- DER inside an extension value ----
//
// Extension values are OCTET STRINGs whose bytes the tree does not decode.
// They are read here in place, strictly (one identifier octet, the shortest
// length), without a copy or a tree, so that the report spends nothing of
// what the verification may decode.

struct Element {
    uint8_t tag = 0;
    quarnel::ByteReader contents;
};

// The next element of |in| into |out|, advancing past it.
[[nodiscard]] bool ReadElement(quarnel::ByteReader *in, Element *out)
{
    uint8_t tag = 0;
    uint8_t first = 0;
    if (!in->ReadU8(&tag) || (tag & 0x1F) == 0x1F || !in->ReadU8(&first))
        return false;
    uint32_t length = first;
    if (first & 0x80) {
        const size_t n = first & 0x7Fu;
        uint8_t lead = 0;
        if (n == 0 || n > 4 || !in->At(0, &lead) || lead == 0 || !in->ReadBE(n, &length) || length < 0x80)
            return false;
    }
    out->tag = tag;
    return in->Take(length, &out->contents);
}

// |in| holds exactly one element, of |tag|.
[[nodiscard]] bool ReadOnly(quarnel::ByteReader in, uint8_t tag, Element *out)
{
    return ReadElement(&in, out) && in.Empty() && out->tag == tag;
}

// The extnValue bytes of the extension |oid| into |value|, read in place.
template <size_t N>
Extension FindExtension(const X509Certificate *pCert, const uint8_t (&oid)[N], quarnel::ByteReader *value)
{
    const ASN *pValue = nullptr;
    const Extension found = quarnel::FindExtensionValue(pCert, oid, &pValue);
    if (found == Extension::kFound)
        *value = quarnel::ByteReader(pValue->m_aValue, pValue->m_aValueSize);
    return found;
}

// ---- Fields ----

// Lower-case hex of |bytes| into out[0, n), terminated. What does not fit
// ends in "..." so that a cut serial never reads as a whole one.
void HexText(quarnel::ByteReader bytes, char *out, size_t n)
{
    out[0] = '\0';
    const bool fits = 2 * bytes.Remaining() < n;
    const size_t keep = fits ? bytes.Remaining() : (n - 4) / 2;
    size_t at = 0;
    uint8_t b = 0;
    for (size_t i = 0; i < keep && bytes.ReadU8(&b); ++i, at += 2)
        std::snprintf(out + at, 3, "%02x", b);
    if (!fits)
        quarnel::Strlcpy(out + at, "...", n - at);
}

// Dotted text of an OBJECT IDENTIFIER body into out[0, n); a longer text is
// cut and ends in "...".
void OidText(quarnel::ByteReader body, char *out, size_t n)
{
    char text[128] = {};
    ConvertToOid(body.Data(), static_cast<uint32_t>(body.Remaining()), text);
    if (quarnel::Strlcpy(out, text, n) >= n)
        quarnel::Strlcpy(out + n - 4, "...", 4);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, uint32_t m, uint32_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const uint32_t yoe = static_cast<uint32_t>(y - era * 400);
    const uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// |n| decimal digits from |in| into *pValue.
[[nodiscard]] bool ReadDigits(quarnel::ByteReader *in, size_t n, uint32_t *pValue)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = 0;
        if (!in->ReadU8(&c) || c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *pValue = v;
    return true;
}

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
// In a certificate both are UTC to the second (RFC 5280 4.1.2.5):
// "YYMMDDHHMMSSZ" (YY 50-99 is 19YY, else 20YY) or "YYYYMMDDHHMMSSZ".
// Unix seconds, or kNoTime for any other form or an impossible date.
int64_t TimeOf(const ASN *pTime)
{
    if (pTime == nullptr || (pTime->m_nTag != kTagUtcTime && pTime->m_nTag != kTagGeneralizedTime))
        return kNoTime;
    quarnel::ByteReader in(pTime->m_aValue, pTime->m_aValueSize);
    const bool utc = pTime->m_nTag == kTagUtcTime;
    if (in.Remaining() != (utc ? 13u : 15u))
        return kNoTime;
    uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint8_t zone = 0;
    if (!ReadDigits(&in, utc ? 2 : 4, &year) || !ReadDigits(&in, 2, &month) || !ReadDigits(&in, 2, &day) ||
        !ReadDigits(&in, 2, &hour) || !ReadDigits(&in, 2, &minute) || !ReadDigits(&in, 2, &second) ||
        !in.ReadU8(&zone) || zone != 'Z')
        return kNoTime;
    if (utc)
        year += year >= 50 ? 1900 : 2000;
    static constexpr uint8_t kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return kNoTime;
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
// The modulus's bits, or 0 when the key is not RSA or cannot be read.
uint32_t RsaKeyBits(const X509Certificate *pCert)
{
    const char *algorithm = pCert->publicKeyAlgorithm;
    bool rsa = false;
    for (const char *oid : kRsaKeyAlgorithms)
        rsa = rsa || (algorithm != nullptr && std::strcmp(algorithm, oid) == 0);
    const ASN *pKey = pCert->subjectPublicKey;
    if (!rsa || pKey == nullptr)
        return 0;
    quarnel::ByteReader bits(pKey->m_aValue, pKey->m_aValueSize);
    uint8_t unused = 0xFF;
    Element key, modulus;
    if (!bits.ReadU8(&unused) || unused != 0 || !ReadOnly(bits, kTagSequence, &key) ||
        !ReadElement(&key.contents, &modulus) || modulus.tag != kTagInteger)
        return 0;
    quarnel::ByteReader m = modulus.contents;
    uint8_t first = 0;
    while (m.Remaining() > 1 && m.At(0, &first) && first == 0)
        (void)m.Skip(1);
    if (!m.At(0, &first) || first == 0 || m.Remaining() > UINT32_MAX / 8)
        return 0;
    uint32_t nBits = static_cast<uint32_t>(m.Remaining()) * 8;
    for (uint8_t mask = 0x80; (first & mask) == 0; mask >>= 1)
        --nBits;
    return nBits;
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
//                                 pathLenConstraint INTEGER (0..MAX) OPTIONAL }
// Read as the chain check reads it; an unreadable one says "not a CA".
void ReadBasicConstraints(const X509Certificate *pCert, ReportCertificate *pOut)
{
    pOut->isCa = 0;
    pOut->pathLen = -1;
    quarnel::ByteReader value;
    Element constraints;
    if (FindExtension(pCert, kOidBasicConstraints, &value) != Extension::kFound ||
        !ReadOnly(value, kTagSequence, &constraints))
        return;
    Element next;
    quarnel::ByteReader fields = constraints.contents;
    bool more = ReadElement(&fields, &next);
    if (more && next.tag == kTagBoolean) {
        uint8_t b = 0;
        pOut->isCa = next.contents.Remaining() == 1 && next.contents.At(0, &b) && b != 0 ? 1 : 0;
        more = ReadElement(&fields, &next);
    }
    if (!more || next.tag != kTagInteger)
        return;
    // A negative or empty INTEGER is no constraint the check accepts; one
    // beyond 31 bits is no limit in practice.
    quarnel::ByteReader n = next.contents;
    uint8_t b = 0;
    if (!n.At(0, &b) || (b & 0x80) != 0)
        return;
    while (n.Remaining() > 1 && n.At(0, &b) && b == 0)
        (void)n.Skip(1);
    uint32_t v = 0;
    if (n.Remaining() > 4 || !n.ReadBE(n.Remaining(), &v) || v > INT32_MAX)
        v = INT32_MAX;
    pOut->pathLen = static_cast<int32_t>(v);
}

// KeyUsage ::= BIT STRING { digitalSignature (0), ..., decipherOnly (8) }
// Bit n of the BIT STRING (bit 7 - n % 8 of its byte n / 8) is bit n of
// keyUsage. An unreadable keyUsage, which the checks refuse, allows nothing.
void ReadKeyUsage(const X509Certificate *pCert, ReportCertificate *pOut)
{
    pOut->hasKeyUsage = 0;
    pOut->keyUsage = 0;
    quarnel::ByteReader value;
    const Extension found = FindExtension(pCert, kOidKeyUsage, &value);
    if (found == Extension::kAbsent)
        return;
    pOut->hasKeyUsage = 1;
    Element usage;
    uint8_t unused = 0xFF;
    if (found != Extension::kFound || !ReadOnly(value, kTagBitString, &usage) || !usage.contents.ReadU8(&unused) ||
        unused > 7 || (unused != 0 && usage.contents.Empty()))
        return;
    const size_t nBits = usage.contents.Remaining() * 8 - unused;
    uint32_t bits = 0;
    for (size_t n = 0; n < nBits && n < 32; ++n) {
        uint8_t b = 0;
        if (usage.contents.At(n / 8, &b) && (b & (0x80u >> (n % 8))) != 0)
            bits |= 1u << n;
    }
    pOut->keyUsage = bits;
}

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
// The purposes as dotted texts, the first kMaxExtKeyUsages of them;
// elements that are no identifier are passed over, as the checks pass them.
// False only without memory.
bool ReadExtKeyUsages(const X509Certificate *pCert, ReportCertificate *pOut)
{
    pOut->extKeyUsageCount = 0;
    pOut->extKeyUsages = nullptr;
    quarnel::ByteReader value;
    Element usages;
    if (FindExtension(pCert, kOidExtKeyUsage, &value) != Extension::kFound ||
        !ReadOnly(value, kTagSequence, &usages))
        return true;
    uint32_t count = 0;
    Element purpose;
    for (quarnel::ByteReader in = usages.contents; count < kMaxExtKeyUsages && ReadElement(&in, &purpose);)
        count += purpose.tag == kTagOid ? 1 : 0;
    if (count == 0)
        return true;
    quarnel::MallocPtr<char[64]> texts(static_cast<char(*)[64]>(std::calloc(count, sizeof(char[64]))));
    if (!texts)
        return false;
    uint32_t i = 0;
    for (quarnel::ByteReader in = usages.contents; i < count && ReadElement(&in, &purpose);)
        if (purpose.tag == kTagOid)
            OidText(purpose.contents, texts.get()[i++], sizeof(char[64]));
    pOut->extKeyUsages = texts.release();
    pOut->extKeyUsageCount = count;
    return true;
}

// One certificate's record. False only without memory (or OpenSSL's digest).
bool FillCertificate(const X509Certificate *pCert, ReportCertificate *pOut)
{
    if (const ASN *pName = SubjectName(pCert))
        (void)quarnel::NameDisplayText(pName, pOut->subject, sizeof pOut->subject);
    if (const ASN *pName = IssuerName(pCert))
        (void)quarnel::NameDisplayText(pName, pOut->issuer, sizeof pOut->issuer);
    if (IsTag(pCert->serialNumber, kTagInteger))
        HexText({pCert->serialNumber->m_aValue, pCert->serialNumber->m_aValueSize}, pOut->serial, sizeof pOut->serial);

    // Thumbprints of the certificate's DER. A decoded tree always encodes
    // and digests, so a failure here is one of memory: no report then
    // rather than one with a blank thumbprint.
    if (pCert->certASN != nullptr) {
        uint8_t *pBytes = nullptr;
        uint32_t nBytes = 0;
        (void)GetBytes(pCert->certASN, &pBytes, &nBytes, 0);
        quarnel::MallocPtr<uint8_t> bytes(pBytes);
        uint8_t sha1[64] = {};
        uint8_t sha256[64] = {};
        if (!bytes || GetHashStr(bytes.get(), nBytes, sha1, nullptr, HASH_SHA1) != 0 ||
            GetHashStr(bytes.get(), nBytes, sha256, nullptr, HASH_SHA256) != 0)
            return false;
        std::memcpy(pOut->sha1, sha1, sizeof pOut->sha1);
        std::memcpy(pOut->sha256, sha256, sizeof pOut->sha256);
    }

    // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
    const ASN *pValidity = Validity(pCert);
    pOut->notBefore = TimeOf(Child(pValidity, 0));
    pOut->notAfter = TimeOf(Child(pValidity, 1));

    if (pCert->publicKeyAlgorithm != nullptr)
        quarnel::Strlcpy(pOut->keyAlgorithm, pCert->publicKeyAlgorithm, sizeof pOut->keyAlgorithm);
    pOut->keyBits = RsaKeyBits(pCert);
    // An EC key on a curve the library verifies reads "EC P-256"; any other
    // keeps its dotted identifier.
    if (quarnel::EcKey ec; quarnel::ReadEcKey(pCert, &ec) == quarnel::EcKeyRead::kOk) {
        std::snprintf(pOut->keyAlgorithm, sizeof pOut->keyAlgorithm, "EC %s", ec.curve);
        pOut->keyBits = ec.bits;
    }
    ReadBasicConstraints(pCert, pOut);
    ReadKeyUsage(pCert, pOut);
    return ReadExtKeyUsages(pCert, pOut);
}

// True when |sha1| is one of TRUSTED_KEYS as they stand; silent, unlike
// IsValidRoot, since the report adds no record to the trace.
bool IsBuiltinRoot(const uint8_t (&sha1)[20])
{
    for (uint32_t i = 0; i < SIZE_OF_TRUSTED_KEYS; ++i)
        if (std::memcmp(TRUSTED_KEYS[i], sha1, sizeof sha1) == 0)
            return true;
    return false;
}

void FreeCertificates(ReportCertificate *pCerts, uint32_t count)
{
    if (pCerts == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        std::free(pCerts[i].extKeyUsages);
    std::free(pCerts);
}

void FreeSignatureParts(ReportSignature *pSignature)
{
    std::free(pSignature->chain);
    pSignature->chain = nullptr;
    pSignature->chainCount = 0;
    FreeCertificates(pSignature->certificates, pSignature->certificateCount);
    pSignature->certificates = nullptr;
    pSignature->certificateCount = 0;
    std::free(pSignature->timestamps);
    pSignature->timestamps = nullptr;
    pSignature->timestampCount = 0;
}

void FreeDetailParts(ReportSignatureDetail *pDetail)
{
    if (pDetail->timestampChains != nullptr)
        for (uint32_t i = 0; i < pDetail->timestampCount; ++i)
            FreeCertificates(pDetail->timestampChains[i].certificates, pDetail->timestampChains[i].certificateCount);
    std::free(pDetail->timestampChains);
    pDetail->timestampChains = nullptr;
    pDetail->timestampCount = 0;
}

void FreeReport(SignatureReport *pReport)
{
    if (pReport == nullptr)
        return;
    if (pReport->signatures != nullptr)
        for (uint32_t i = 0; i < pReport->signatureCount; ++i)
            FreeSignatureParts(&pReport->signatures[i]);
    if (pReport->details != nullptr)
        for (uint32_t i = 0; i < pReport->signatureCount; ++i)
            FreeDetailParts(&pReport->details[i]);
    std::free(pReport->signatures);
    std::free(pReport->details);
    std::free(pReport);
}

}  // namespace report_build
}  // namespace

// One report being built. Every piece is malloc'd so that the report, once
// handed out, is released by FreeSignatureReport alone.
class quarnel::ReportSink {
public:
    ReportSink() = default;
    ReportSink(const ReportSink &) = delete;
    ReportSink &operator=(const ReportSink &) = delete;
    ~ReportSink() { report_build::FreeReport(m_report); }

    // The report being built, made on first use; null once memory ran out.
    SignatureReport *Report()
    {
        if (m_failed)
            return nullptr;
        if (m_report == nullptr) {
            m_report = static_cast<SignatureReport *>(std::calloc(1, sizeof(SignatureReport)));
            if (m_report == nullptr)
                return Fail();
            m_report->signature = -1;
        }
        return m_report;
    }

    // The latest signature begun, or null.
    ReportSignature *Current()
    {
        SignatureReport *pReport = Report();
        if (pReport == nullptr || pReport->signatureCount == 0)
            return nullptr;
        return &pReport->signatures[pReport->signatureCount - 1];
    }

    // The latest signature's details, or null.
    ReportSignatureDetail *CurrentDetail()
    {
        SignatureReport *pReport = Report();
        if (pReport == nullptr || pReport->signatureCount == 0)
            return nullptr;
        return &pReport->details[pReport->signatureCount - 1];
    }

    ReportSignature *Begin()
    {
        SignatureReport *pReport = Report();
        if (pReport == nullptr)
            return nullptr;
        if (pReport->signatureCount == m_capacity) {
            const uint32_t capacity = m_capacity == 0 ? 4 : 2 * m_capacity;
            void *p = std::realloc(pReport->signatures, capacity * sizeof(ReportSignature));
            if (p == nullptr)
                return Fail();
            pReport->signatures = static_cast<ReportSignature *>(p);
            void *pDetails = std::realloc(pReport->details, capacity * sizeof(ReportSignatureDetail));
            if (pDetails == nullptr)
                return Fail();
            pReport->details = static_cast<ReportSignatureDetail *>(pDetails);
            m_capacity = capacity;
        }
        std::memset(&pReport->details[pReport->signatureCount], 0, sizeof(ReportSignatureDetail));
        ReportSignature *pSignature = &pReport->signatures[pReport->signatureCount++];
        std::memset(pSignature, 0, sizeof *pSignature);
        return pSignature;
    }

    // Stops recording and releases what was built.
    std::nullptr_t Fail()
    {
        if (!m_failed)
            QTRACE_AS("SignatureReport", "Report abandoned: no memory for its records\n");
        m_failed = true;
        report_build::FreeReport(m_report);
        m_report = nullptr;
        m_capacity = 0;
        return nullptr;
    }

    SignatureReport *Take()
    {
        SignatureReport *pReport = Report();
        m_report = nullptr;
        m_capacity = 0;
        return pReport;
    }

private:
    SignatureReport *m_report = nullptr;
    uint32_t m_capacity = 0;  // of m_report->signatures
    bool m_failed = false;
};

namespace quarnel {

ReportSink *NewReportSink()
{
    void *p = std::calloc(1, sizeof(ReportSink));
    return p != nullptr ? new (p) ReportSink() : nullptr;
}

void FreeReportSink(ReportSink *pSink)
{
    if (pSink == nullptr)
        return;
    pSink->~ReportSink();
    std::free(pSink);
}

SignatureReport *TakeReport(ReportSink *pSink) { return pSink != nullptr ? pSink->Take() : nullptr; }

void ReportLayout(ReportSink *pSink, const PeLayout &layout, uint16_t optionalMagic, uint16_t machine)
{
    SignatureReport *pReport = pSink != nullptr ? pSink->Report() : nullptr;
    if (pReport == nullptr)
        return;
    pReport->optionalMagic = optionalMagic;
    pReport->machine = machine;
    pReport->layout = layout.findings;
    pReport->gapBytes = layout.gapBytes;
    pReport->overlayBytes = layout.overlay.size;
    pReport->afterSignatureBytes = layout.afterSignatureBytes;
    pReport->afterTableBytes = layout.afterLastEntry.size + layout.afterTable.size;
    pReport->checksumMatches =
        !layout.bCheckSumKnown ? -1
        : layout.checkSum == layout.checkSumComputed && (layout.findings & LAYOUT_CHECKSUM_MISMATCH) == 0 ? 1
                                                                                                           : 0;
}

void ReportBeginSignature(ReportSink *pSink, int32_t index, int32_t parent)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Begin() : nullptr;
    if (pSignature == nullptr)
        return;
    pSignature->index = index;
    pSignature->parent = parent;
    pSignature->digestType = HASH_NONE;
    pSignature->signer = -1;
    pSignature->chainEnd = CHAIN_NOT_CLIMBED;
    pSignature->anchor = -1;
    ReportSignatureDetail *pDetail = pSink->CurrentDetail();
    pDetail->digestMatches = -1;
    pDetail->chainEndBuiltinRoot = -1;
}

void ReportCertificates(ReportSink *pSink, const X509Collection *pCollection)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr || pCollection == nullptr)
        return;
    report_build::FreeCertificates(pSignature->certificates, pSignature->certificateCount);
    pSignature->certificates = nullptr;
    pSignature->certificateCount = 0;
    uint32_t count = 0;
    for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next)
        ++count;
    if (count == 0)
        return;
    auto *pCerts = static_cast<ReportCertificate *>(std::calloc(count, sizeof(ReportCertificate)));
    if (pCerts == nullptr) {
        pSink->Fail();
        return;
    }
    // Released by the signature from here on, however far the filling gets.
    pSignature->certificates = pCerts;
    pSignature->certificateCount = count;
    uint32_t i = 0;
    for (const X509Certificate *p = pCollection->head; p != nullptr && i < count; p = p->next, ++i) {
        if (!report_build::FillCertificate(p, &pCerts[i])) {
            pSink->Fail();
            return;
        }
    }
}

void ReportDigest(ReportSink *pSink, HashType type, const uint8_t *pSigned, uint32_t nSigned, const uint8_t *pComputed,
                  uint32_t nComputed, bool bBySections, bool bMatches)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr)
        return;
    pSignature->digestType = type;
    const uint32_t nS = pSigned != nullptr && nSigned <= sizeof pSignature->signedDigest ? nSigned : 0;
    const uint32_t nC = pComputed != nullptr && nComputed <= sizeof pSignature->computedDigest ? nComputed : 0;
    std::memset(pSignature->signedDigest, 0, sizeof pSignature->signedDigest);
    std::memset(pSignature->computedDigest, 0, sizeof pSignature->computedDigest);
    if (nS != 0)
        std::memcpy(pSignature->signedDigest, pSigned, nS);
    if (nC != 0)
        std::memcpy(pSignature->computedDigest, pComputed, nC);
    pSignature->signedDigestSize = nS;
    pSignature->computedDigestSize = nC;
    pSignature->digestBySections = bBySections ? 1 : 0;
    if (ReportSignatureDetail *pDetail = pSink->CurrentDetail(); pDetail != nullptr)
        pDetail->digestMatches = nC != 0 ? (bMatches ? 1 : 0) : -1;
}

void ReportSigner(ReportSink *pSink, uint32_t certificate)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature != nullptr)
        pSignature->signer = certificate <= INT32_MAX ? static_cast<int32_t>(certificate) : -1;
}

void ReportChain(ReportSink *pSink, const uint32_t *pChain, uint32_t nChain, int32_t chainEnd, int32_t anchor)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr)
        return;
    std::free(pSignature->chain);
    pSignature->chain = nullptr;
    pSignature->chainCount = 0;
    pSignature->chainEnd = chainEnd;
    pSignature->anchor = anchor;
    if (pChain == nullptr || nChain == 0)
        return;
    auto *pCopy = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * size_t{nChain}));
    if (pCopy == nullptr) {
        pSink->Fail();
        return;
    }
    std::memcpy(pCopy, pChain, sizeof(uint32_t) * size_t{nChain});
    pSignature->chain = pCopy;
    pSignature->chainCount = nChain;
    const uint32_t top = pChain[nChain - 1];
    if (pSignature->certificates != nullptr && top < pSignature->certificateCount)
        pSink->CurrentDetail()->chainEndBuiltinRoot =
            report_build::IsBuiltinRoot(pSignature->certificates[top].sha1) ? 1 : 0;
}

void ReportTimestamps(ReportSink *pSink, const ReportTimestamp *pRecords, uint32_t nRecords)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr)
        return;
    std::free(pSignature->timestamps);
    pSignature->timestamps = nullptr;
    pSignature->timestampCount = 0;
    report_build::FreeDetailParts(pSink->CurrentDetail());
    if (pRecords == nullptr || nRecords == 0)
        return;
    auto *pCopy = static_cast<ReportTimestamp *>(std::malloc(sizeof(ReportTimestamp) * size_t{nRecords}));
    if (pCopy == nullptr) {
        pSink->Fail();
        return;
    }
    std::memcpy(pCopy, pRecords, sizeof(ReportTimestamp) * size_t{nRecords});
    pSignature->timestamps = pCopy;
    pSignature->timestampCount = nRecords;
    ReportSignatureDetail *pDetail = pSink->CurrentDetail();
    report_build::FreeDetailParts(pDetail);
    pDetail->timestampChains = static_cast<ReportTimestampChain *>(std::calloc(nRecords, sizeof(ReportTimestampChain)));
    if (pDetail->timestampChains == nullptr) {
        pSink->Fail();
        return;
    }
    pDetail->timestampCount = nRecords;
}

void ReportSigningTime(ReportSink *pSink, int64_t signingTime)
{
    if (ReportSignatureDetail *pDetail = pSink != nullptr ? pSink->CurrentDetail() : nullptr; pDetail != nullptr)
        pDetail->signingTime = signingTime;
}

void ReportSignatureVerdict(ReportSink *pSink, int32_t status, const char *reason)
{
    ReportSignature *pSignature = pSink != nullptr ? pSink->Current() : nullptr;
    if (pSignature == nullptr)
        return;
    pSignature->status = status;
    pSignature->verified = status == VERIFY_OK ? 1 : 0;
    quarnel::Strlcpy(pSignature->reason, reason != nullptr ? reason : "", sizeof pSignature->reason);
}

void ReportSignatureFound(ReportSink *pSink, const Outcome &outcome)
{
    ReportSignatureDetail *pDetail = pSink != nullptr ? pSink->CurrentDetail() : nullptr;
    if (pDetail == nullptr)
        return;
    std::memcpy(pDetail->publisher, outcome.publisher, sizeof pDetail->publisher);
    pDetail->publisher[sizeof pDetail->publisher - 1] = '\0';
    pDetail->checkedAt = outcome.checkedAt;
    pDetail->timeSource = outcome.timeSource;
    quarnel::Strlcpy(pDetail->timeNote, outcome.timeNote, sizeof pDetail->timeNote);
}

void ReportAnchor(ReportSink *pSink, const X509Certificate *pAnchor)
{
    ReportSignatureDetail *pDetail = pSink != nullptr ? pSink->CurrentDetail() : nullptr;
    if (pDetail == nullptr || pAnchor == nullptr)
        return;
    ReportCertificate record{};
    const bool bFilled = report_build::FillCertificate(pAnchor, &record);
    std::free(record.extKeyUsages);
    if (!bFilled) {
        pSink->Fail();
        return;
    }
    std::memcpy(pDetail->anchorSubject, record.subject, sizeof pDetail->anchorSubject);
    std::memcpy(pDetail->anchorSha256, record.sha256, sizeof pDetail->anchorSha256);
}

void FreeChainRecords(ReportTimestampChain *pChain)
{
    report_build::FreeCertificates(pChain->certificates, pChain->certificateCount);
    *pChain = ReportTimestampChain{};
}

void MakeChainRecords(ReportSink *pSink, const X509Certificate *const *pChain, uint32_t nChain,
                      ReportTimestampChain *pOut)
{
    *pOut = ReportTimestampChain{};
    if (pSink == nullptr || pSink->Report() == nullptr || pChain == nullptr || nChain == 0)
        return;
    pOut->certificates = static_cast<ReportCertificate *>(std::calloc(nChain, sizeof(ReportCertificate)));
    if (pOut->certificates == nullptr) {
        pSink->Fail();
        return;
    }
    pOut->certificateCount = nChain;
    for (uint32_t i = 0; i < nChain; ++i) {
        if (!report_build::FillCertificate(pChain[i], &pOut->certificates[i])) {
            FreeChainRecords(pOut);
            pSink->Fail();
            return;
        }
    }
}

void ReportTsaChain(ReportSink *pSink, uint32_t timestamp, ReportTimestampChain *pChain)
{
    ReportSignatureDetail *pDetail = pSink != nullptr ? pSink->CurrentDetail() : nullptr;
    if (pDetail == nullptr || timestamp >= pDetail->timestampCount || pDetail->timestampChains == nullptr) {
        FreeChainRecords(pChain);
        return;
    }
    FreeChainRecords(&pDetail->timestampChains[timestamp]);
    pDetail->timestampChains[timestamp] = *pChain;
    *pChain = ReportTimestampChain{};
}

void ReportFileTime(ReportSink *pSink, int64_t checkedAt, int32_t timeSource)
{
    SignatureReport *pReport = pSink != nullptr ? pSink->Report() : nullptr;
    if (pReport == nullptr)
        return;
    pReport->checkedAt = checkedAt;
    pReport->timeSource = timeSource;
}

void ReportFileVerdict(ReportSink *pSink, int32_t status, const char *reason, int32_t signature)
{
    SignatureReport *pReport = pSink != nullptr ? pSink->Report() : nullptr;
    if (pReport == nullptr)
        return;
    pReport->status = status;
    pReport->verified = status == VERIFY_OK ? 1 : 0;
    quarnel::Strlcpy(pReport->reason, reason != nullptr ? reason : "", sizeof pReport->reason);
    // The report's index is one into its own signatures: a signature refused
    // before it was begun (its blob did not decode) has no record to name.
    pReport->signature = signature >= 0 && static_cast<uint32_t>(signature) < pReport->signatureCount ? signature : -1;
}

void ReportSignatureRule(ReportSink *pSink, int32_t rule)
{
    if (SignatureReport *pReport = pSink != nullptr ? pSink->Report() : nullptr; pReport != nullptr)
        pReport->signatureRule = rule;
}

}  // namespace quarnel

extern "C" void FreeSignatureReport(SignatureReport *pReport) { report_build::FreeReport(pReport); }
