// SPDX-License-Identifier: Apache-2.0
// report_test.cpp: the signature report (report.h): every certificate field
// against OpenSSL's reading of the same certificate, the validity times, the
// extension shapes OpenSSL would not build, the sink's records of a
// verification, and a sink that runs out of memory.
//
// The sink and the record builders are internal to the library, which
// exports none of them, so the suite builds their source files (and what
// they use that is not exported) into itself.
// The sources built in below make RSA_* calls on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "authenticode.h"
#include "decoded.h"
#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "pkcs7_blob.h"
#include "pki.h"

#include "log.cpp"
#include "asn1.cpp"
#include "x509certificate.cpp"
#include "ec_check.cpp"
#include "timestamp.cpp"
#include "rsakey.cpp"
#include "digest.cpp"
#include "certfacts.cpp"
#include "report.cpp"

// ---- Allocation failures ----
//
// Outside the sanitizer builds (whose allocators these would bypass) the
// suite takes the process's malloc family, so that one allocation of the
// calling thread can be made to fail while it is armed.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define REPORT_TEST_FAILS_ALLOCATIONS 1
// These are glibc's own entry points to its allocator. The replacements below go through them
// because calling malloc by its ordinary name would come straight back into the replacement.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {
// The state is per thread, so arming one thread leaves the allocations of the others alone. The
// initial values are constants: the variables can be read from inside malloc without any
// initialiser having to run first.
thread_local bool t_armed = false;
thread_local long t_count = 0;
// Counted from 1 within the armed stretch. FailThisOne increments t_count before comparing, so the
// comparison never sees a count of 0 after a reset, and 0 here means that nothing fails.
thread_local long t_failAt = 0;
// Blocks allocated while armed and not yet released.
constexpr size_t kMaxTracked = 8192;
// A fixed array and not a container, since a container that grew would call the very malloc that
// is filling it. The order of the entries carries no meaning; only the first t_nLive are in use.
thread_local void *t_live[kMaxTracked];
thread_local size_t t_nLive = 0;
// Set when a block could not be listed. From then on t_nLive may be too low, so a count of zero
// would no longer prove that nothing leaked; the test asserts that this stays false.
thread_local bool t_overflow = false;

// The && leaves allocations uncounted while the thread is not armed. One allocation fails and the
// later ones succeed again: with t_failAt at 3, calls 1 and 2 get memory, call 3 gets null, and
// call 4 gets memory. That also exercises code that carries on after a failure.
bool FailThisOne() { return t_armed && ++t_count == t_failAt; }
// Passes its argument through so that the replacements can wrap the real call in it. A null from
// the real allocator is no block and is not listed.
void *Track(void *p)
{
    if (t_armed && p != nullptr) {
        if (t_nLive < kMaxTracked)
            t_live[t_nLive++] = p;
        else
            t_overflow = true;
    }
    return p;
}
// Works whether or not the thread is armed, because what was allocated in the armed stretch is
// mostly released after it: BuildFailing disarms before the sink and the report are freed. A block
// that was never listed is simply not found. The gap is filled with the last entry, which is why
// the array keeps no order; removing the last entry itself just shortens the list.
void Untrack(void *p)
{
    for (size_t i = 0; p != nullptr && i < t_nLive; ++i) {
        if (t_live[i] == p) {
            t_live[i] = t_live[--t_nLive];
            return;
        }
    }
}
}  // namespace

// On an injected failure the real allocator is not called at all, so there is no block to list or
// to lose.
extern "C" void *malloc(size_t n) noexcept { return FailThisOne() ? nullptr : Track(__libc_malloc(n)); }
extern "C" void *calloc(size_t a, size_t b) noexcept { return FailThisOne() ? nullptr : Track(__libc_calloc(a, b)); }
extern "C" void *realloc(void *p, size_t n) noexcept
{
    // Size 0 is a release and not an allocation, so it is neither counted nor failed. An injected
    // failure returns before anything is touched: as realloc promises, the caller still owns the
    // old block, and the block stays listed.
    if (n != 0 && FailThisOne())
        return nullptr;
    void *q = __libc_realloc(p, n);
    // Three outcomes meet here. A new pointer replaces the old one in the list, even when both are
    // the same address. Size 0 with a null result means the old block was released, and Track
    // ignores the null. A null for any other size is a real failure that leaves the old block
    // alive, so its entry must stay.
    if (q != nullptr || n == 0) {
        Untrack(p);
        Track(q);
    }
    return q;
}
extern "C" void free(void *p) noexcept
{
    // Taken off the list first, while the pointer still has a valid value; after the release the
    // address may be handed out again.
    Untrack(p);
    __libc_free(p);
}

// OpenSSL allocates past the library's reach (its method caches keep what a
// failed fetch made), and its own failures are another suite's subject: its
// blocks are neither failed nor counted. Installed before its first one.
void *CryptoMalloc(size_t n, const char *, int) { return __libc_malloc(n); }
void *CryptoRealloc(void *p, size_t n, const char *, int)
{
    // Size 0 is spelled out as a release with a null result, so the outcome does not depend on
    // what the underlying realloc does with it. A null p with a size falls through and acts as an
    // allocation.
    if (n == 0) {
        __libc_free(p);
        return nullptr;
    }
    return __libc_realloc(p, n);
}
void CryptoFree(void *p, const char *, int) { __libc_free(p); }
// A namespace-scope initialiser, so it runs before main and with it before any test.
// CRYPTO_set_mem_functions refuses once OpenSSL has allocated something; the result is kept so
// that EveryAllocationFailingInTurn can stop instead of counting OpenSSL's blocks as the
// library's.
const bool g_cryptoApart = CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree) == 1;
#endif

namespace quarnel::test {
namespace {

using quarnel::kNoTime;

// Releases the sink however a test ends, including by a failed ASSERT, which returns early. The
// struct owns a raw pointer and would free it twice if it were copied, so it is only ever used in
// place.
struct SinkOwner {
    ReportSink *p = NewReportSink();
    ~SinkOwner() { FreeReportSink(p); }
};

// Reports are released by the library's own function and not by delete. unique_ptr skips the
// deleter for a null pointer, so a missing report can be held like any other.
struct ReportDeleter {
    void operator()(SignatureReport *p) const { FreeSignatureReport(p); }
};
using ReportPtr = std::unique_ptr<SignatureReport, ReportDeleter>;

// The certificates of |ders| decoded by the library, as one signature's,
// and the table of their facts.
struct Certificates {
    // Held by pointer so that a tree does not move when the vector grows: AddCertificate is given
    // the address of each tree's root. The trees are members, so they are destroyed only after the
    // destructor's body has taken the collection down.
    std::vector<std::unique_ptr<Tree>> trees;
    X509Collection collection{};
    // Mutable so that a const Certificates, which is what BuildFailing receives, can still pass
    // the table to the hooks as one they may fill.
    mutable CertFactsTable facts;
    // The last argument of AddCertificate is the certificate's position in |ders|, counted from 0
    // (the size after the push, minus one). The chains and signers that the tests report are
    // written as such positions: for a leaf followed by its intermediate, the leaf is 0 and the
    // intermediate 1.
    explicit Certificates(const std::vector<Bytes> &ders)
    {
        for (const Bytes &der : ders) {
            trees.push_back(std::make_unique<Tree>(der));
            EXPECT_EQ(trees.back()->result, 0);
            EXPECT_EQ(AddCertificate(&collection, &trees.back()->root, static_cast<uint32_t>(trees.size() - 1)), 0);
        }
    }
    ~Certificates() { DestroyX509Collection(&collection); }
};

// A report of one signature that holds |ders|, built through the hooks; the
// decoded certificates are gone before it is read.
ReportPtr ReportOf(const std::vector<Bytes> &ders)
{
    SinkOwner sink;
    {
        Certificates certs(ders);
        // Index 0 and parent -1: the first signature, nested in no other.
        ReportBeginSignature(sink.p, 0, -1);
        ReportCertificates(sink.p, certs.facts, &certs.collection);
    }
    // The report is taken before the sink goes at the end of the function, and it is read after
    // that, so it must own everything it points to.
    return ReportPtr(TakeReport(sink.p));
}

ReportPtr ReportOf(const Bytes &der) { return ReportOf(std::vector<Bytes>{der}); }

// Gives null where the report does not have exactly one signature with exactly one certificate. It
// cannot use ASSERT itself, because that needs a function returning void; callers assert on the
// pointer. The result points into the report and is valid only as long as |r| is.
const ReportCertificate *OnlyCertificate(const ReportPtr &r)
{
    if (r == nullptr || r->signatureCount != 1 || r->signatures[0].certificateCount != 1)
        return nullptr;
    return &r->signatures[0].certificates[0];
}

std::string Hex(const uint8_t *p, size_t n) { return der::ToHex(Bytes(p, p + n)); }
std::string Hex(const Bytes &b) { return der::ToHex(b); }

// ---- OpenSSL's reading of a certificate, the reference ----

struct Reference {
    std::string serial;  // lower-case hex of the INTEGER's content bytes
    Bytes sha1, sha256;
    int64_t notBefore = 0, notAfter = 0;
    std::string keyAlgorithm;
    // Stays 0 for a key that is neither RSA nor on one of the three curves named in ReferenceOf.
    uint32_t keyBits = 0;
    // The defaults here and below stand for an absent extension. A pathLen of -1 means no limit
    // was given, which has to differ from 0, a real limit that allows no further CA below.
    int32_t isCa = 0, pathLen = -1;
    // Kept apart from keyUsage because an extension that is present with no bits set also has a
    // keyUsage of 0, and the two cases mean opposite things: no restriction, or nothing allowed.
    int32_t hasKeyUsage = 0;
    uint32_t keyUsage = 0;
    std::vector<std::string> extKeyUsages;
};

// The final 1 asks for dotted numbers in place of OpenSSL's names, so the text does not depend on
// which identifiers its table knows. The buffer starts zeroed and gives an empty string if nothing
// is written.
std::string ObjText(const ASN1_OBJECT *o)
{
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, o, 1);
    return text;
}

// timegm reads the broken-down time as UTC. mktime would apply the time zone of the machine the
// test runs on.
int64_t SecondsOf(const ASN1_TIME *t)
{
    struct tm tm {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return static_cast<int64_t>(timegm(&tm));
}

// Everything in the result is copied out of |x|, so it can outlive the certificate. Keys and
// extensions that OpenSSL cannot read leave the defaults of Reference in place.
Reference ReferenceOf(X509 *x)
{
    Reference ref;
    unsigned char *der = nullptr;
    // With a null |der|, i2d allocates the buffer itself, hence the OPENSSL_free below. The
    // encoding holds the tag and length as well as the content, and it is used because it keeps
    // the sign and the exact bytes that a conversion to a number would lose.
    const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &der);
    Bytes serial(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    // The header is the tag and the length. A length byte below 0x80 is the whole length: for 20
    // content bytes it is 0x14 and the header takes 2 bytes. With the top bit set, its low 7 bits
    // say how many length bytes follow: 0x81 0xC8 makes the header 2 + 1 = 3 bytes.
    const size_t header = serial.size() > 1 && (serial[1] & 0x80) ? 2 + (serial[1] & 0x7F) : 2;
    std::string hex;
    for (size_t i = header; i < serial.size(); ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", serial[i]);
        hex += two;
    }
    ref.serial = hex;

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    X509_digest(x, EVP_sha1(), md, &mdLen);
    ref.sha1.assign(md, md + mdLen);
    X509_digest(x, EVP_sha256(), md, &mdLen);
    ref.sha256.assign(md, md + mdLen);

    ref.notBefore = SecondsOf(X509_get0_notBefore(x));
    ref.notAfter = SecondsOf(X509_get0_notAfter(x));

    // The get0 calls here lend pointers that belong to |x|; neither the algorithm nor the key is
    // to be freed.
    ASN1_OBJECT *alg = nullptr;
    X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x));
    ref.keyAlgorithm = ObjText(alg);
    EVP_PKEY *key = X509_get0_pubkey(x);
    // The bit count is OpenSSL's size of the modulus, not its byte length times eight. A null key,
    // one OpenSSL could not decode, gives 0 while the algorithm above is still known from its
    // identifier.
    ref.keyBits = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_get_bits(key) : 0;
    // An EC key on a named curve the library verifies reads by its curve.
    char group[64] = {};
    if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
        EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, nullptr) == 1) {
        // OpenSSL's group names differ from the ones the report prints: a key on prime256v1 must
        // read "EC P-256" with 256 bits. On any other curve no row matches, and the dotted
        // identifier and 0 bits from above remain.
        for (const auto &[name, nist, bits] : {std::tuple{"prime256v1", "P-256", 256}, std::tuple{"secp384r1", "P-384", 384},
                                               std::tuple{"secp521r1", "P-521", 521}})
            if (std::strcmp(group, name) == 0) {
                ref.keyAlgorithm = std::string("EC ") + nist;
                ref.keyBits = static_cast<uint32_t>(bits);
            }
    }

    // X509_get_ext_d2i gives null when the extension is missing, occurs more than once or does not
    // decode, and the defaults then stand. What it does return belongs to the caller, so each of
    // the three blocks frees its own.
    if (auto *bc = static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr))) {
        ref.isCa = bc->ca ? 1 : 0;
        ref.pathLen = bc->pathlen != nullptr ? static_cast<int32_t>(ASN1_INTEGER_get(bc->pathlen)) : -1;
        BASIC_CONSTRAINTS_free(bc);
    }
    if (auto *ku = static_cast<ASN1_BIT_STRING *>(X509_get_ext_d2i(x, NID_key_usage, nullptr, nullptr))) {
        ref.hasKeyUsage = 1;
        // ASN.1 numbers a BIT STRING from the top bit of its first byte, while keyUsage numbers
        // from the low end. So a first byte of 0x80 is bit 0 and becomes 0x1, and bit 8, the top
        // bit of a second byte, becomes 0x100. Asking for bits past the end of the string gives 0,
        // so 32 is a harmless upper limit.
        for (int bit = 0; bit < 32; ++bit)
            if (ASN1_BIT_STRING_get_bit(ku, bit))
                ref.keyUsage |= 1u << bit;
        ASN1_BIT_STRING_free(ku);
    }
    if (auto *eku = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr))) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i)
            ref.extKeyUsages.push_back(ObjText(sk_ASN1_OBJECT_value(eku, i)));
        EXTENDED_KEY_USAGE_free(eku);
    }
    return ref;
}

// Copies the texts, so the result stays usable after the report is freed. With a count of 0 the
// array pointer is not read at all.
std::vector<std::string> ExtKeyUsagesOf(const ReportCertificate &c)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < c.extKeyUsageCount; ++i)
        out.emplace_back(c.extKeyUsages[i]);
    return out;
}

// Subject and issuer are left to the callers, which compare them with text written out by hand:
// Reference has no display names. The purposes are compared as a sequence, so their order has to
// agree too.
void ExpectMatches(const ReportCertificate &c, const Reference &ref)
{
    EXPECT_EQ(c.serial, ref.serial);
    EXPECT_EQ(Hex(c.sha1, sizeof c.sha1), Hex(ref.sha1));
    EXPECT_EQ(Hex(c.sha256, sizeof c.sha256), Hex(ref.sha256));
    EXPECT_EQ(c.notBefore, ref.notBefore);
    EXPECT_EQ(c.notAfter, ref.notAfter);
    EXPECT_EQ(c.keyAlgorithm, ref.keyAlgorithm);
    EXPECT_EQ(c.keyBits, ref.keyBits);
    EXPECT_EQ(c.isCa, ref.isCa);
    EXPECT_EQ(c.pathLen, ref.pathLen);
    EXPECT_EQ(c.hasKeyUsage, ref.hasKeyUsage);
    EXPECT_EQ(c.keyUsage, ref.keyUsage);
    EXPECT_EQ(ExtKeyUsagesOf(c), ref.extKeyUsages);
}

// The certificates of a committed file's signature, as OpenSSL reads them.
std::vector<pki::Cert> FileCertificates(const std::string &file)
{
    const Bytes blob = FirstElement(Pkcs7BlobOfFile(DataPath(file)));
    // d2i_PKCS7 moves the pointer it is given past what it read, so it gets a separate one and not
    // the start of the blob.
    const unsigned char *p = blob.data();
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size())),
                                                     PKCS7_free);
    std::vector<pki::Cert> out;
    // The type must be checked before d.sign is read below, because d is a union whose members
    // depend on it. A blob that does not decode, or is not signed data, gives an empty vector;
    // callers assert on the size before they index it.
    if (p7 == nullptr || !PKCS7_type_is_signed(p7.get()))
        return out;
    STACK_OF(X509) *certs = p7->d.sign->cert;
    // The certificates in the stack belong to |p7|, which is freed on return, so each one is
    // duplicated and the copy adopted. There is no private key to go with them, hence the null.
    for (int i = 0; i < sk_X509_num(certs); ++i)
        out.emplace_back(pki::AdoptX509(X509_dup(sk_X509_value(certs, i))), nullptr);
    return out;
}

// The curve is created under its NIST name; OpenSSL gives it back as "prime256v1", which is the
// name ReferenceOf looks for.
pki::KeyHandle EcKey() { return pki::AdoptKey(EVP_EC_gen("P-256")); }

struct CertCase {
    const char *name;
    pki::Cert cert;
    std::string subject;  // display text
    std::string issuer;
};

TEST(ReportCertificate, EveryFieldAsOpenSslReadsIt)
{
    const pki::Chain chain = pki::MakeChain();
    // Signs every profile with the chain's root, which is why the table below can expect |root| as
    // the issuer of all of these certificates.
    auto issued = [&](pki::CertProfile p) { return pki::Issue(p, &chain.root); };
    const std::string root = "C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA";

    pki::CertProfile usages;
    usages.subject = {{"CN", "Every usage"}};
    usages.basicConstraints = pki::BasicConstraints{true, 0, true};
    // Nine bits, 0 to 8, which are all that X.509 names. Bit 8 lies in the second byte of the BIT
    // STRING, so a reader that stops after the first byte would give 0xFF.
    usages.keyUsage = 0x1FF;
    usages.extendedKeyUsage = {pki::kEkuCodeSigning, pki::kEkuTimeStamping, pki::kEkuAny, "1.3.6.1.4.1.311.10.3.6"};

    pki::CertProfile notCa;
    notCa.subject = {{"CN", "Not a CA"}};
    notCa.basicConstraints = pki::BasicConstraints{false, std::nullopt, false};
    notCa.keyUsage = pki::kDecipherOnly | pki::kKeyAgreement;

    // A UTCTime has a two-digit year: 50 to 99 mean 1950 to 1999, and 00 to 49 mean 2000 to 2049.
    // These two dates are the first and the last second it can express.
    pki::CertProfile utcEdges;
    utcEdges.subject = {{"CN", "UTCTime edges"}};
    utcEdges.notBefore = "500101000000Z";  // 1950
    utcEdges.notAfter = "491231235959Z";   // 2049

    // 2000 is divisible by 400 and therefore a leap year, although it is a century. The end date
    // is the last second that a four-digit year can hold, and lies far beyond 32 bits of seconds.
    pki::CertProfile generalized;
    generalized.subject = {{"CN", "GeneralizedTime"}};
    generalized.notBefore = "20000229120000Z";
    generalized.notAfter = "99991231235959Z";

    // A top bit set in the first content byte makes a DER INTEGER negative. The serial is compared
    // as hex of its content bytes, so neither a minus sign nor a number has any place in the
    // expected text.
    pki::CertProfile bigSerial;
    bigSerial.subject = {{"CN", "Big serial"}};
    bigSerial.serial = der::Hex("80 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00 01 02 03");

    // X.509 allows extensions only from version 3 on, so the fields taken from extensions are
    // expected at their defaults here.
    pki::CertProfile v1;
    v1.version = 1;
    v1.subject = {{"CN", "Version 1"}};
    v1.keyBits = 1024;
    v1.digest = pki::Digest::kSha1;

    // 1025 bits take 129 bytes, of which the first has a single significant bit. A size worked out
    // from the byte count would come to 1032.
    pki::CertProfile oddKey;
    oddKey.subject = {{"CN", "Odd modulus"}};
    oddKey.key = pki::GenerateKey(1025);

    pki::CertProfile ec;
    ec.subject = {{"CN", "EC key"}};
    ec.key = EcKey();

    // The organisation is stored as two-byte characters and has to come back as UTF-8, while the
    // comma and the plus in the name have to come back escaped, since both separate parts of a
    // written name. The literal is split before "e" because e is a hex digit and would otherwise
    // be read as part of \x9F.
    pki::CertProfile escaped;
    escaped.subject = {{"O", "Gr\xC3\xBC\xC3\x9F" "e", pki::StringType::kBmp}, {"CN", "Doe, John+Co"}};

    std::vector<CertCase> cases = {
        {"test root", chain.root, root, root},
        {"intermediate, pathLen 0", chain.intermediate, "O=Pravik CA, CN=Pravik Code Signing CA", root},
        {"leaf, code signing", chain.leaf, "C=US, O=Pravik Technology Inc., CN=Pravik Technology Inc.",
         "O=Pravik CA, CN=Pravik Code Signing CA"},
        {"every key usage bit, four purposes", issued(usages), "CN=Every usage", root},
        {"cA FALSE, decipherOnly", issued(notCa), "CN=Not a CA", root},
        {"UTCTime 1950 and 2049", issued(utcEdges), "CN=UTCTime edges", root},
        {"GeneralizedTime to 9999", issued(generalized), "CN=GeneralizedTime", root},
        {"20-byte serial with its top bit set", issued(bigSerial), "CN=Big serial", root},
        {"version 1, 1024-bit key, SHA-1", issued(v1), "CN=Version 1", root},
        {"1025-bit modulus", issued(oddKey), "CN=Odd modulus", root},
        {"EC key", issued(ec), "CN=EC key", root},
        {"values to escape, BMPString", issued(escaped), "O=Gr\xC3\xBC\xC3\x9F" "e, CN=Doe\\, John\\+Co", root},
    };
    const struct {
        const char *file;
        const char *subject;
    } real[] = {
        {"fwupdx64.efi.signed", "CN=Debian Secure Boot Signer 2022 - fwupd"},
        {"fbaa64.efi.signed", "CN=Debian Secure Boot Signer 2022 - shim"},
    };
    for (const auto &r : real) {
        std::vector<pki::Cert> certs = FileCertificates(r.file);
        // Guards certs[0] on the next line: FileCertificates gives an empty vector when it cannot
        // read the signature.
        ASSERT_EQ(certs.size(), 1u) << r.file;
        cases.push_back({r.file, certs[0], r.subject, "CN=Debian Secure Boot CA"});
    }

    for (const CertCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.cert);
        const ReportPtr report = ReportOf(c.cert.Der());
        // Points into |report|, which therefore has to stay alive to the end of the loop body.
        const ReportCertificate *rc = OnlyCertificate(report);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->subject, c.subject);
        EXPECT_EQ(rc->issuer, c.issuer);
        ExpectMatches(*rc, ReferenceOf(c.cert.x509()));
    }
}

TEST(ReportCertificate, SeveralInStoredOrder)
{
    const pki::Chain chain = pki::MakeChain();
    const ReportPtr report = ReportOf({chain.leaf.Der(), chain.intermediate.Der(), chain.root.Der()});
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->signatureCount, 1u);
    const ReportSignature &s = report->signatures[0];
    ASSERT_EQ(s.certificateCount, 3u);
    // The same order as the input above. The thumbprints tell the three certificates apart, so a
    // list that was sorted or reversed on the way would show.
    const pki::Cert *order[] = {&chain.leaf, &chain.intermediate, &chain.root};
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(Hex(s.certificates[i].sha1, 20), Hex(order[i]->Thumbprint())) << i;
}

// ---- Extension shapes OpenSSL would not build or read ----

struct ShapeCase {
    const char *name;
    std::vector<pki::RawExtension> extensions;
    Bytes serial;
    int32_t isCa, pathLen, hasKeyUsage;
    uint32_t keyUsage;
    std::vector<std::string> ekus;  // all of them, or the first and last when there are more than 2
    // Given separately, because |ekus| does not hold the full list when there are more than 2.
    uint32_t ekuCount;
    std::string serialText;  // "" to skip
};

pki::RawExtension Raw(const std::string &oid, const Bytes &value) { return {oid, false, value}; }
// DER has one encoding for TRUE, 0xFF; any other non-zero byte would be BER only.
Bytes Bool(bool b) { return der::Tlv(0x01, {static_cast<uint8_t>(b ? 0xFF : 0x00)}); }

// The extension values go into the certificate as raw bytes, and the expected fields are written
// out by hand, with no call to ReferenceOf.
TEST(ReportCertificate, ExtensionShapes)
{
    // Six more than the report keeps. The last number of each identifier is its position, so the
    // test can tell that the first 64, .0 to .63, were kept and not some other 64.
    std::vector<Bytes> manyOids;
    for (int i = 0; i < 70; ++i)
        manyOids.push_back(der::Oid("1.3.6.1.4.1.99999." + std::to_string(i)));
    // Begins with 11 characters and grows by 10 at a time, so it ends at 81. The expected text is
    // its first 60 characters and three dots, 63 in all.
    std::string longOid = "1.3.6.1.4.1";
    while (longOid.size() < 80)
        longOid += ".123456789";
    // 70 bytes would need 140 hex digits. The expected text shows the first 64 bytes as 128 digits
    // and then three dots, 131 characters in all.
    const Bytes serial70(70, 0x5A);
    std::string serialCutText;
    for (int i = 0; i < 64; ++i)
        serialCutText += "5a";
    serialCutText += "...";

    // The two kinds of malformed extension read differently. A keyUsage that cannot be read counts
    // as present with no bits, so it allows nothing; a basicConstraints that cannot be read, or is
    // listed twice, counts as absent, so the certificate is no CA. In the first row 0xFF with 7
    // unused bits leaves only the top bit, giving 0x1. A pathLen of 2^40 becomes INT32_MAX, still
    // a limit and not -1. The bytes 30 81 03 spell a length of 3 in a form DER does not permit.
    const std::vector<ShapeCase> cases = {
        {"keyUsage with 7 unused bits: only bit 0 counts", {Raw("2.5.29.15", der::Bits({0xFF}, 7))}, {0x01},
         0, -1, 1, 0x1, {}, 0, ""},
        {"keyUsage without named bits", {Raw("2.5.29.15", der::Bits({}))}, {0x01}, 0, -1, 1, 0, {}, 0, ""},
        {"keyUsage that is no BIT STRING allows nothing", {Raw("2.5.29.15", der::Octets({0x80}))}, {0x01}, 0, -1, 1,
         0, {}, 0, ""},
        {"keyUsage with 8 unused bits allows nothing", {Raw("2.5.29.15", der::Tlv(0x03, {0x08, 0xFF}))}, {0x01}, 0,
         -1, 1, 0, {}, 0, ""},
        {"pathLenConstraint beyond 31 bits", {Raw("2.5.29.19", der::Seq({Bool(true), der::Int(int64_t{1} << 40)}))},
         {0x01}, 1, INT32_MAX, 0, 0, {}, 0, ""},
        {"pathLenConstraint without cA", {Raw("2.5.29.19", der::Seq({der::Int(3)}))}, {0x01}, 0, 3, 0, 0, {}, 0, ""},
        {"negative pathLenConstraint is none", {Raw("2.5.29.19", der::Seq({Bool(true), der::Int(-1)}))}, {0x01}, 1,
         -1, 0, 0, {}, 0, ""},
        {"basicConstraints with a byte after it",
         {Raw("2.5.29.19", der::Cat({der::Seq({Bool(true)}), Bytes{0x00}}))}, {0x01}, 0, -1, 0, 0, {}, 0, ""},
        {"basicConstraints with a long-form length under 128", {Raw("2.5.29.19", der::Hex("30 81 03 01 01 ff"))},
         {0x01}, 0, -1, 0, 0, {}, 0, ""},
        {"basicConstraints listed twice", {Raw("2.5.29.19", der::Seq({Bool(true)})),
                                            Raw("2.5.29.19", der::Seq({Bool(true)}))},
         {0x01}, 0, -1, 0, 0, {}, 0, ""},
        {"extendedKeyUsage with an element that is no identifier",
         {Raw("2.5.29.37", der::Seq({der::Oid("1.3.6.1.5.5.7.3.3"), der::Int(5), der::Oid("2.5.29.37.0")}))},
         {0x01}, 0, -1, 0, 0, {"1.3.6.1.5.5.7.3.3", "2.5.29.37.0"}, 2, ""},
        {"extendedKeyUsage of 70 purposes keeps 64", {Raw("2.5.29.37", der::Tlv(0x30, der::Cat(manyOids)))}, {0x01},
         0, -1, 0, 0, {"1.3.6.1.4.1.99999.0", "1.3.6.1.4.1.99999.63"}, 64, ""},
        {"an identifier too long to keep whole",
         {Raw("2.5.29.37", der::Seq({der::Oid(longOid)}))}, {0x01}, 0, -1, 0, 0,
         {longOid.substr(0, 60) + "..."}, 1, ""},
        {"serial of 70 bytes", {}, serial70, 0, -1, 0, 0, {}, 0, serialCutText},
    };
    const pki::Chain chain = pki::MakeChain();
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        pki::CertProfile p;
        p.subject = {{"CN", "Shapes"}};
        p.serial = c.serial;
        p.extraExtensions = c.extensions;
        const pki::Cert cert = pki::Issue(p, &chain.root);
        ASSERT_TRUE(cert);
        const ReportPtr report = ReportOf(cert.Der());
        const ReportCertificate *rc = OnlyCertificate(report);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->isCa, c.isCa);
        EXPECT_EQ(rc->pathLen, c.pathLen);
        EXPECT_EQ(rc->hasKeyUsage, c.hasKeyUsage);
        EXPECT_EQ(rc->keyUsage, c.keyUsage);
        // An ASSERT, because front() and back() below would be undefined on an empty list.
        ASSERT_EQ(rc->extKeyUsageCount, c.ekuCount);
        const std::vector<std::string> ekus = ExtKeyUsagesOf(*rc);
        if (c.ekuCount <= 2) {
            EXPECT_EQ(ekus, c.ekus);
        } else {
            EXPECT_EQ(ekus.front(), c.ekus.front());
            EXPECT_EQ(ekus.back(), c.ekus.back());
        }
        if (!c.serialText.empty()) {
            // The second check ties the cut to the field: 128 digits and three dots fill it up to
            // its terminator, so a change of the field's size or of the cut has to be made in both
            // places.
            EXPECT_EQ(rc->serial, c.serialText);
            EXPECT_EQ(std::strlen(rc->serial), sizeof rc->serial - 1);
        }
    }
}

// ---- Validity times ----

TEST(ReportCertificate, ValidityTimes)
{
    const struct {
        const char *name;
        uint8_t tag;
        const char *text;
        // Seconds since 1970 in UTC, negative before it, or kNoTime for a text that must be
        // refused. The value -1 cannot stand for a refusal, since it is a real time, the last
        // second of 1969. As a check on the first row: 1950 to 1970 is 7305 days, five of them
        // leap days, and 7305 times 86400 is 631152000.
        int64_t seconds;
    } cases[] = {
        {"UTCTime 50 is 1950", 0x17, "500101000000Z", -631152000},
        {"UTCTime 49 is 2049", 0x17, "491231235959Z", 2524607999},
        {"UTCTime one second before the epoch", 0x17, "691231235959Z", -1},
        {"UTCTime leap day", 0x17, "000229120000Z", 951825600},
        {"GeneralizedTime", 0x18, "20240101000000Z", 1704067200},
        {"GeneralizedTime 9999", 0x18, "99991231235959Z", 253402300799},
        {"GeneralizedTime year 1", 0x18, "00010101000000Z", -62135596800},
        {"1900 is no leap year", 0x18, "19000229000000Z", kNoTime},
        {"2100 is no leap year", 0x18, "21000229000000Z", kNoTime},
        {"February 30", 0x17, "000230000000Z", kNoTime},
        {"month 13", 0x17, "241301000000Z", kNoTime},
        {"month 0", 0x17, "240001000000Z", kNoTime},
        {"day 0", 0x17, "240100000000Z", kNoTime},
        {"April 31", 0x17, "240431000000Z", kNoTime},
        {"hour 24", 0x17, "240101240000Z", kNoTime},
        {"minute 60", 0x17, "240101006000Z", kNoTime},
        {"second 60", 0x17, "240101000060Z", kNoTime},
        {"no Z", 0x17, "2401010000000", kNoTime},
        {"an offset", 0x17, "2401010000+0100", kNoTime},
        {"no seconds", 0x17, "2401010000Z", kNoTime},
        {"fractional seconds", 0x18, "20240101000000.5Z", kNoTime},
        {"a sign in a field", 0x17, "24-101000000Z", kNoTime},
        {"GeneralizedTime with a UTCTime text", 0x18, "240101000000Z", kNoTime},
        {"UTCTime with a GeneralizedTime text", 0x17, "20240101000000Z", kNoTime},
        {"another type", 0x13, "240101000000Z", kNoTime},
        {"empty", 0x17, "", kNoTime},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text;
        Tree tree(der::Tlv(c.tag, Bytes(text.begin(), text.end())));
        ASSERT_EQ(tree.result, 0);
        int64_t seconds = 0;
        // A refusal is turned into kNoTime, so that one column of the table covers both outcomes.
        EXPECT_EQ(ParseTime(&tree.root, &seconds) ? seconds : kNoTime, c.seconds);
    }
    int64_t seconds = 0;
    // A missing node is refused like a text that cannot be read.
    EXPECT_FALSE(ParseTime(nullptr, &seconds));
}

// ---- The sink ----

PeLayout LayoutWithFindings()
{
    // The sizes are all different, so that a count which ends up in the wrong field of the report
    // shows. The two checksums differ as well, and bCheckSumKnown is set: without it the report
    // would say -1, not computed, where the test expects 0, no match.
    PeLayout layout;
    layout.findings = LAYOUT_GAP | LAYOUT_OVERLAY | LAYOUT_AFTER_SIGNATURE | LAYOUT_AFTER_LAST_ENTRY |
                      LAYOUT_AFTER_TABLE | LAYOUT_CHECKSUM_MISMATCH;
    layout.gapBytes = 4096;
    layout.overlay = {1000, 24};
    layout.afterSignatureBytes = 16;
    // These 8 bytes and the 5 of afterTable reach the report as one number, an afterTableBytes of
    // 13.
    layout.afterLastEntry = {2000, 8};
    layout.afterTable = {3000, 5};
    layout.checkSum = 0x1234;
    layout.checkSumComputed = 0x5678;
    layout.bCheckSumKnown = true;
    return layout;
}

TEST(ReportSink, RecordsWhatTheVerificationReports)
{
    const pki::Chain chain = pki::MakeChain();
    SinkOwner sink;
    ASSERT_NE(sink.p, nullptr);
    ReportLayout(sink.p, LayoutWithFindings(), 0x20B, 0xAA64);
    // The two digests differ from their first byte. The second signature below is nevertheless
    // reported as matching, so a sink that compared the bytes itself would be found out.
    const uint8_t signedDigest[32] = {1, 2, 3};
    const uint8_t computed[32] = {4, 5, 6};
    {
        // This block ends before the report is taken, so the certificates and their facts are gone
        // by then and the records cannot lean on them.
        Certificates certs({chain.leaf.Der(), chain.intermediate.Der()});
        ReportBeginSignature(sink.p, 0, -1);
        ReportCertificates(sink.p, certs.facts, &certs.collection);
        // The last two arguments are separate answers: whether the digest was taken by sections,
        // and whether it matched. The second signature passes them the other way round, so mixing
        // them up would fail both.
        ReportDigest(sink.p, HASH_SHA256, signedDigest, 32, computed, 32, true, false);
        ReportSigner(sink.p, 0);
        // Positions in the signature's certificate list, starting with the signer: the leaf and
        // then the intermediate.
        const uint32_t climbed[] = {0, 1};
        {
            // The chain's end is looked up in TRUSTED_KEYS as they stand when it is climbed.
            const authenticode::ScopedTrust builtin(chain.intermediate.Thumbprint());
            ReportChain(sink.p, climbed, 2, CHAIN_ISSUER_MISSING, -1);
        }
        ReportSignatureVerdict(sink.p, VERIFY_ERR_UNTRUSTED, "Root is not trusted");
        ReportSigningTime(sink.p, 1700000000);

        ReportBeginSignature(sink.p, 1, 0);
        ReportCertificates(sink.p, certs.facts, &certs.collection);
        ReportCertificates(sink.p, certs.facts, &certs.collection);  // a second call replaces the first
        ReportDigest(sink.p, HASH_SHA1, signedDigest, 20, computed, 20, false, true);
        ReportSigner(sink.p, 1);
        const uint32_t anchored[] = {1};
        // This chain ends at the same intermediate as the first one, but the scope that made it a
        // built-in root is over. Hence chainEndBuiltinRoot is 0 here and 1 there, which shows that
        // the answer is settled when each chain is reported and not when the report is taken.
        ReportChain(sink.p, anchored, 1, CHAIN_ANCHOR, 3);
        ReportSignatureVerdict(sink.p, VERIFY_OK, "");
        // The last argument is the position of the signature that decided the file's verdict.
        ReportFileVerdict(sink.p, VERIFY_OK, "", 1);
        ReportSignatureRule(sink.p, SIGNATURES_ALL);
    }
    const ReportPtr r(TakeReport(sink.p));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->optionalMagic, 0x20B);
    EXPECT_EQ(r->machine, 0xAA64);
    EXPECT_EQ(r->layout, LayoutWithFindings().findings);
    EXPECT_EQ(r->gapBytes, 4096u);
    EXPECT_EQ(r->overlayBytes, 24u);
    EXPECT_EQ(r->afterSignatureBytes, 16u);
    EXPECT_EQ(r->afterTableBytes, 13u);
    EXPECT_EQ(r->checksumMatches, 0);
    EXPECT_EQ(r->verified, 1);
    EXPECT_EQ(r->status, VERIFY_OK);
    EXPECT_STREQ(r->reason, "");
    EXPECT_EQ(r->signature, 1);
    EXPECT_EQ(r->signatureRule, SIGNATURES_ALL);
    ASSERT_EQ(r->signatureCount, 2u);
    ASSERT_NE(r->details, nullptr);
    // Each signature's details: whether its digest matched, as the check
    // said (not by the bytes), whether its chain ended at a built-in root,
    // its signing time.
    EXPECT_EQ(r->details[0].digestMatches, 0);
    EXPECT_EQ(r->details[0].chainEndBuiltinRoot, 1);
    EXPECT_EQ(r->details[0].signingTime, 1700000000);
    EXPECT_EQ(r->details[1].digestMatches, 1);
    EXPECT_EQ(r->details[1].chainEndBuiltinRoot, 0);
    EXPECT_EQ(r->details[1].signingTime, 0);

    const ReportSignature &first = r->signatures[0];
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(first.parent, -1);
    EXPECT_EQ(first.digestType, HASH_SHA256);
    EXPECT_EQ(Hex(first.signedDigest, first.signedDigestSize), Hex(signedDigest, 32));
    EXPECT_EQ(Hex(first.computedDigest, first.computedDigestSize), Hex(computed, 32));
    EXPECT_EQ(first.digestBySections, 1);
    EXPECT_EQ(first.signer, 0);
    ASSERT_EQ(first.chainCount, 2u);
    EXPECT_EQ(first.chain[0], 0u);
    EXPECT_EQ(first.chain[1], 1u);
    EXPECT_EQ(first.chainEnd, CHAIN_ISSUER_MISSING);
    EXPECT_EQ(first.anchor, -1);
    EXPECT_EQ(first.verified, 0);
    EXPECT_EQ(first.status, VERIFY_ERR_UNTRUSTED);
    EXPECT_STREQ(first.reason, "Root is not trusted");
    ASSERT_EQ(first.certificateCount, 2u);
    EXPECT_EQ(Hex(first.certificates[1].sha1, 20), Hex(chain.intermediate.Thumbprint()));

    const ReportSignature &nested = r->signatures[1];
    EXPECT_EQ(nested.index, 1);
    EXPECT_EQ(nested.parent, 0);
    EXPECT_EQ(nested.digestType, HASH_SHA1);
    EXPECT_EQ(nested.signedDigestSize, 20u);
    EXPECT_EQ(nested.digestBySections, 0);
    EXPECT_EQ(nested.signer, 1);
    ASSERT_EQ(nested.chainCount, 1u);
    EXPECT_EQ(nested.chainEnd, CHAIN_ANCHOR);
    EXPECT_EQ(nested.anchor, 3);
    EXPECT_EQ(nested.verified, 1);
    EXPECT_EQ(nested.certificateCount, 2u);

    // The sink kept nothing: the next report starts empty.
    const ReportPtr next(TakeReport(sink.p));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->signatureCount, 0u);
    EXPECT_EQ(next->signatures, nullptr);
    EXPECT_EQ(next->signature, -1);
}

TEST(ReportSink, DefaultsAndWhatItRefuses)
{
    SinkOwner sink;
    // Before any signature is begun, the per-signature hooks have nothing to describe.
    const uint8_t digest[64] = {9};
    ReportDigest(sink.p, HASH_SHA256, digest, 32, digest, 32, false, true);
    ReportSigner(sink.p, 0);
    ReportChain(sink.p, nullptr, 0, CHAIN_SELF_ISSUED, -1);
    ReportSignatureVerdict(sink.p, VERIFY_ERR_CHAIN, "x");
    CertFactsTable noFacts;
    ReportCertificates(sink.p, noFacts, nullptr);

    // The hooks above named a digest type, a signer and a chain end. The defaults checked below
    // show that none of it was held back and applied to this signature.
    ReportBeginSignature(sink.p, 0, -1);
    {
        const ReportPtr r(TakeReport(sink.p));
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->signatureCount, 1u);
        const ReportSignature &s = r->signatures[0];
        EXPECT_EQ(s.digestType, HASH_NONE);
        EXPECT_EQ(s.signer, -1);
        EXPECT_EQ(s.chainEnd, CHAIN_NOT_CLIMBED);
        EXPECT_EQ(s.anchor, -1);
        EXPECT_EQ(s.chainCount, 0u);
        EXPECT_EQ(s.chain, nullptr);
        EXPECT_EQ(s.certificateCount, 0u);
        EXPECT_EQ(s.certificates, nullptr);
        EXPECT_EQ(r->optionalMagic, 0);
        EXPECT_EQ(r->signature, -1);
        ASSERT_NE(r->details, nullptr);
        EXPECT_EQ(r->details[0].digestMatches, -1) << "no digest compared";
        EXPECT_EQ(r->details[0].chainEndBuiltinRoot, -1) << "no chain climbed";
        EXPECT_EQ(r->details[0].signingTime, 0);
    }

    // A digest longer than the record holds is left out, never cut; a
    // verdict's reason is cut to the record and terminated.
    ReportBeginSignature(sink.p, 0, -1);
    // One byte more than the record holds. The size of this digest must then be 0, while the
    // 64-byte one beside it is kept and the answer that they matched is still recorded.
    const uint8_t big[65] = {};
    ReportDigest(sink.p, HASH_SHA512, big, 65, digest, 64, false, true);
    const uint32_t outOfRange[] = {7};  // past the signature's certificates (none)
    // Position 7 has no certificate record, so there is nothing to look up among the built-in
    // roots. The answer has to stay -1, unknown, and not become 0.
    ReportChain(sink.p, outOfRange, 1, CHAIN_SELF_ISSUED, -1);
    const std::string longReason(600, 'r');
    ReportSignatureVerdict(sink.p, VERIFY_ERR_CHAIN, longReason.c_str());
    // Only signature 0 was begun since the last report, so position 1 cannot be pointed at and the
    // report says -1. The null reason has to read as an empty string.
    ReportFileVerdict(sink.p, VERIFY_ERR_CHAIN, nullptr, 1);  // names a signature never begun
    ReportLayout(sink.p, PeLayout{}, 0x10B, 0x14C);
    {
        const ReportPtr r(TakeReport(sink.p));
        ASSERT_NE(r, nullptr);
        const ReportSignature &s = r->signatures[0];
        EXPECT_EQ(s.signedDigestSize, 0u);
        EXPECT_EQ(s.computedDigestSize, 64u);
        EXPECT_EQ(r->details[0].digestMatches, 1);
        EXPECT_EQ(r->details[0].chainEndBuiltinRoot, -1) << "a chain end with no certificate record";
        EXPECT_EQ(std::string(s.reason), longReason.substr(0, sizeof s.reason - 1));
        EXPECT_STREQ(r->reason, "");
        EXPECT_EQ(r->signature, -1);
        EXPECT_EQ(r->verified, 0);
        EXPECT_EQ(r->checksumMatches, -1) << "a layout whose CheckSum was never computed";
        EXPECT_EQ(r->optionalMagic, 0x10B);
    }

    // A null sink and a null report are no-ops.
    ReportBeginSignature(nullptr, 0, -1);
    ReportLayout(nullptr, PeLayout{}, 0, 0);
    ReportFileVerdict(nullptr, 0, "", -1);
    EXPECT_EQ(TakeReport(nullptr), nullptr);
    FreeReportSink(nullptr);
    FreeSignatureReport(nullptr);
}

// Many signatures grow the array; each keeps its own records.
TEST(ReportSink, ManySignatures)
{
    SinkOwner sink;
    for (int32_t i = 0; i < 40; ++i) {
        ReportBeginSignature(sink.p, i, i - 1);
        // A local array that is gone after each round, so the sink has to copy it. These
        // signatures have no certificates, yet the positions must come back as they were given.
        const uint32_t chain[] = {static_cast<uint32_t>(i)};
        ReportChain(sink.p, chain, 1, CHAIN_TRUSTED_THUMBPRINT, -1);
    }
    const ReportPtr r(TakeReport(sink.p));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->signatureCount, 40u);
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(r->signatures[i].index, static_cast<int32_t>(i));
        EXPECT_EQ(r->signatures[i].parent, static_cast<int32_t>(i) - 1);
        ASSERT_EQ(r->signatures[i].chainCount, 1u);
        EXPECT_EQ(r->signatures[i].chain[0], i);
    }
}

// The parts of a report that hold no pointer, and each certificate's
// purposes; without the reasons, whose texts name the file as it was given.
std::string Flatten(const SignatureReport &r, bool withReasons = true)
{
    // Takes a length because these are raw bytes with zeros among them.
    auto append = [&](std::string &out, const void *p, size_t n) { out.append(static_cast<const char *>(p), n); };
    std::string out;
    // The ranges are cut by offsetof and copied as raw bytes, any padding included, so they depend
    // on the order of the fields. A pointer member placed inside one of them would make equal
    // reports differ by address; new pointers belong outside the ranges, with what they point to
    // appended separately.
    append(out, &r, offsetof(SignatureReport, reason));
    if (withReasons)
        out.append(r.reason);
    // Resumes after the reason and stops before the signatures pointer; what that points to is
    // walked in the loop below.
    append(out, &r.signature, offsetof(SignatureReport, signatures) - offsetof(SignatureReport, signature));
    for (uint32_t i = 0; i < r.signatureCount; ++i) {
        const ReportSignature &s = r.signatures[i];
        append(out, &s, offsetof(ReportSignature, chain));
        append(out, s.chain, s.chainCount * sizeof(uint32_t));
        append(out, &s.chainEnd, offsetof(ReportSignature, reason) - offsetof(ReportSignature, chainEnd));
        if (withReasons)
            out.append(s.reason);
        out += std::to_string(s.certificateCount);
        for (uint32_t j = 0; j < s.certificateCount; ++j) {
            const ReportCertificate &c = s.certificates[j];
            append(out, &c, offsetof(ReportCertificate, extKeyUsages));
            for (uint32_t k = 0; k < c.extKeyUsageCount; ++k)
                out.append(c.extKeyUsages[k]);
        }
        // The 9.2 details of the signature.
        if (r.details == nullptr) {
            // A marker in the text, so that a report without details cannot compare equal to one
            // that has them.
            out += "(no details)";
            continue;
        }
        // The details stand in an array of their own, parallel to the signatures: entry i belongs
        // to signature i.
        const ReportSignatureDetail &d = r.details[i];
        out += std::string(d.publisher) + "|" + std::to_string(d.checkedAt) + "|" + std::to_string(d.timeSource) + "|" +
               d.timeNote + "|" + d.anchorSubject + "|" + Hex(d.anchorSha256, sizeof d.anchorSha256) + "|" +
               std::to_string(d.timestampCount) + "|" + std::to_string(d.digestMatches) + "|" +
               std::to_string(d.chainEndBuiltinRoot) + "|" + std::to_string(d.signingTime);
        // The chains can be null although timestamps were counted, so the count alone must not
        // lead into the array.
        for (uint32_t k = 0; d.timestampChains != nullptr && k < d.timestampCount; ++k) {
            out += "|" + std::to_string(d.timestampChains[k].certificateCount);
            for (uint32_t j = 0; j < d.timestampChains[k].certificateCount; ++j)
                append(out, &d.timestampChains[k].certificates[j], offsetof(ReportCertificate, extKeyUsages));
        }
    }
    out += std::to_string(r.checkedAt) + "|" + std::to_string(r.timeSource) + "|" + std::to_string(r.signatureRule);
    return out;
}


// ---- End to end: the report of a verification ----

struct PolicyDeleter {
    void operator()(TrustPolicy *p) const { TrustPolicyFree(p); }
};
using PolicyPtr = std::unique_ptr<TrustPolicy, PolicyDeleter>;

// Uses EXPECT and not ASSERT because the function returns a value; if a setup step fails, the test
// goes on and reports it together with the verdict.
PolicyPtr PinnedPolicy(const std::string &publisher, const Bytes &thumbprint)
{
    PolicyPtr p(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(p.get(), publisher.c_str()), 0);
    EXPECT_EQ(TrustPolicyAddThumbprint(p.get(), thumbprint.data(), static_cast<uint32_t>(thumbprint.size())), 0);
    return p;
}

// The three Inspect calls on |path| give one report, and the verdict VerifyFile gives.
ReportPtr InspectAllWays(const TrustPolicy *pPolicy, const std::string &path, int32_t *pRet)
{
    // The result of the path call is stored in |pRet| and serves as the reference; every later
    // call is compared with it.
    SignatureReport *pFile = nullptr, *pFd = nullptr, *pMemory = nullptr;
    *pRet = InspectFile(pPolicy, path.c_str(), &pFile);
    ReportPtr file(pFile);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(InspectFd(pPolicy, fd, &pFd), *pRet);
    ReportPtr byFd(pFd);
    // The descriptor still belongs to the caller after InspectFd, and is closed here.
    close(fd);
    const Bytes bytes = ReadFile(path);
    EXPECT_EQ(InspectMemory(pPolicy, bytes.data(), bytes.size(), &pMemory), *pRet);
    ReportPtr memory(pMemory);
    // VerifyFile takes no null policy; VerifySignature is the built-in one.
    VerifyResult result{};
    // The structure's size has to be filled in before VerifyFile is called with it.
    result.cbSize = sizeof result;
    if (pPolicy == nullptr)
        EXPECT_EQ(VerifySignature(path.c_str()), *pRet);
    else
        EXPECT_EQ(VerifyFile(pPolicy, path.c_str(), &result), *pRet);
    if (file == nullptr || byFd == nullptr || memory == nullptr) {
        ADD_FAILURE() << "no report";
        return nullptr;
    }
    // Compared without the reasons, since a descriptor and a buffer have no file name that a
    // reason could quote.
    EXPECT_EQ(Flatten(*byFd, false), Flatten(*file, false));
    EXPECT_EQ(Flatten(*memory, false), Flatten(*file, false));
    if (pPolicy == nullptr)
        return file;
    // Reached only with a policy: VerifySignature returns a bare code, so without one there is no
    // VerifyResult to compare.
    EXPECT_EQ(file->status, result.status);
    EXPECT_STREQ(file->reason, result.reason);
    EXPECT_EQ(file->signature, result.signature);
    EXPECT_EQ(file->layout, result.layout);
    return file;
}

TEST(InspectReport, DebianFiles)
{
    const struct {
        const char *file;
        const char *publisher;
        uint16_t machine;
        bool bySections;
    } cases[] = {
        {"fwupdx64.efi.signed", "Debian Secure Boot Signer 2022 - fwupd", 0x8664, false},
        {"fbaa64.efi.signed", "Debian Secure Boot Signer 2022 - shim", 0xAA64, false},
        {"fwupdaa64.efi.signed", "Debian Secure Boot Signer 2022 - fwupd", 0xAA64, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<pki::Cert> certs = FileCertificates(c.file);
        ASSERT_EQ(certs.size(), 1u);
        // The signer is the only certificate embedded, so the pin has to be the signer's own. The
        // chain therefore ends where it starts, with a single entry and CHAIN_TRUSTED_THUMBPRINT.
        const Bytes pin = certs[0].Thumbprint();
        PolicyPtr policy = PinnedPolicy(c.publisher, pin);
        int32_t ret = -1;
        const ReportPtr r = InspectAllWays(policy.get(), DataPath(c.file), &ret);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(r->verified, 1);
        EXPECT_EQ(r->status, VERIFY_OK);
        EXPECT_EQ(r->signature, 0);
        EXPECT_EQ(r->optionalMagic, 0x20B);
        EXPECT_EQ(r->machine, c.machine);
        EXPECT_EQ((r->layout & LAYOUT_DIGEST_BY_SECTIONS) != 0, c.bySections);
        EXPECT_EQ(r->gapBytes, c.bySections ? 4096u : 0u);
        ASSERT_EQ(r->signatureCount, 1u);
        const ReportSignature &s = r->signatures[0];
        EXPECT_EQ(s.index, 0);
        EXPECT_EQ(s.parent, -1);
        EXPECT_EQ(s.digestType, HASH_SHA256);
        ASSERT_EQ(s.signedDigestSize, 32u);
        EXPECT_EQ(Hex(s.computedDigest, s.computedDigestSize), Hex(s.signedDigest, 32));
        EXPECT_EQ(s.digestBySections, c.bySections ? 1 : 0);
        EXPECT_EQ(r->details[0].digestMatches, 1) << "linear or by sections";
        // A pin in the caller's policy is enough for the verdict but does not make the certificate
        // a built-in root.
        EXPECT_EQ(r->details[0].chainEndBuiltinRoot, 0);
        EXPECT_EQ(s.signer, 0);
        ASSERT_EQ(s.chainCount, 1u);
        EXPECT_EQ(s.chain[0], 0u);
        EXPECT_EQ(s.chainEnd, CHAIN_TRUSTED_THUMBPRINT);
        EXPECT_EQ(s.verified, 1);
        EXPECT_STREQ(s.reason, "");
        ASSERT_EQ(s.certificateCount, 1u);
        EXPECT_EQ(s.certificates[0].subject, std::string("CN=") + c.publisher);
        EXPECT_EQ(s.certificates[0].issuer, std::string("CN=Debian Secure Boot CA"));
        ExpectMatches(s.certificates[0], ReferenceOf(certs[0].x509()));

        // Under the built-in policy the publisher refuses it, and the chain
        // ends where the issuer is not embedded.
        const ReportPtr builtin = InspectAllWays(nullptr, DataPath(c.file), &ret);
        ASSERT_NE(builtin, nullptr);
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(builtin->verified, 0);
        EXPECT_EQ(builtin->status, VERIFY_ERR_PUBLISHER);
        EXPECT_STREQ(builtin->reason, "Signing cert is not from Pravik");
        ASSERT_EQ(builtin->signatureCount, 1u);
        EXPECT_EQ(builtin->signatures[0].status, VERIFY_ERR_PUBLISHER);
        EXPECT_STREQ(builtin->signatures[0].reason, "Signing cert is not from Pravik");
        EXPECT_EQ(builtin->signatures[0].certificateCount, 1u);
    }
}

// A file of at most 120 KiB is read whole and verified in memory, a larger
// one is read through its descriptor: on either side of that size, by path
// and by descriptor, it gets the report, result and trace that the same
// bytes get in memory under the file's name, verified or refused.
TEST(InspectReport, FileAgreesWithMemoryOnEitherSideOfTheWholeReadSize)
{
    // 122880 bytes. The rows below stand at exactly this size and at one byte more, so a change to
    // the limit in the library has to be made here too, or both would land on the same side.
    constexpr size_t kWholeReadSize = 120 * 1024;
    constexpr char kFwupd[] = "Debian Secure Boot Signer 2022 - fwupd";
    const Bytes shipped = ReadFile(DataPath("fwupdaa64.efi.signed"));  // signed by sections: it has a gap
    const std::vector<pki::Cert> certs = FileCertificates("fwupdaa64.efi.signed");
    ASSERT_EQ(certs.size(), 1u);
    const PolicyPtr plain = PinnedPolicy(kFwupd, certs[0].Thumbprint());
    // The same pins as |plain|, so the strict option alone explains a different verdict.
    const PolicyPtr strict = PinnedPolicy(kFwupd, certs[0].Thumbprint());
    ASSERT_EQ(TrustPolicySetOption(strict.get(), POLICY_STRICT, 1), 0);
    // Takes its own copy of the file. The size must be larger than the shipped file's, since
    // resize would otherwise cut the signature off.
    const auto padded = [&](size_t size) {
        Bytes b = shipped;
        b.resize(size, 0x55);  // after the table
        return b;
    };
    // The parameter is a copy, so |shipped| stays as it was for the rows that follow.
    const auto changed = [](Bytes b) {
        b[0x1010] ^= 0x01;  // inside the first section
        return b;
    };
    // The same padding is accepted by the plain policy and refused by the strict one, and the
    // changed byte is refused at a small and at a large size. So acceptance and refusal are both
    // seen on either side of the limit.
    const struct {
        const char *name;
        Bytes file;
        const TrustPolicy *policy;
        int32_t status;
    } kRows[] = {
        {"as shipped", shipped, plain.get(), VERIFY_OK},
        {"as shipped, a section byte changed", changed(shipped), plain.get(), VERIFY_ERR_DIGEST},
        {"padded to the size", padded(kWholeReadSize), plain.get(), VERIFY_OK},
        {"padded to the size, strict", padded(kWholeReadSize), strict.get(), VERIFY_ERR_UNSIGNED_DATA},
        {"one byte over", padded(kWholeReadSize + 1), plain.get(), VERIFY_OK},
        {"one byte over, strict", padded(kWholeReadSize + 1), strict.get(), VERIFY_ERR_UNSIGNED_DATA},
        {"one byte over, a section byte changed", changed(padded(kWholeReadSize + 1)), plain.get(), VERIFY_ERR_DIGEST},
        {"one byte over, not a PE image", Bytes(kWholeReadSize + 1, 'x'), plain.get(), VERIFY_ERR_NOT_PE},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string path = WriteTemp("whole-read.efi", row.file);
        LogCapture log;
        SignatureReport *pFile = nullptr, *pMemory = nullptr;
        const int32_t ret = InspectFile(row.policy, path.c_str(), &pFile);
        const ReportPtr file(pFile);
        const std::vector<std::string> fileTrace = log.Messages();
        // Cleared between calls so that each trace holds the messages of one call only.
        log.Clear();
        // The buffer is given the file's path as its name, so the reasons and messages that quote
        // the name agree. That is why Flatten can include the reasons here, unlike in
        // InspectAllWays.
        EXPECT_EQ(InspectMemoryNamed(row.policy, row.file.data(), row.file.size(), path.c_str(), &pMemory), ret);
        const ReportPtr memory(pMemory);
        EXPECT_EQ(log.Messages(), fileTrace);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(ret, row.status == VERIFY_OK ? 0 : -1);
        EXPECT_EQ(file->status, row.status) << file->reason;
        EXPECT_EQ(Flatten(*memory), Flatten(*file));

        // All three start zeroed, because they are compared whole with memcmp further down, which
        // also covers the bytes behind the end of each text.
        VerifyResult byPath{}, byFd{}, byMemory{};
        byPath.cbSize = byFd.cbSize = byMemory.cbSize = sizeof byPath;
        log.Clear();
        EXPECT_EQ(VerifyFile(row.policy, path.c_str(), &byPath), ret);
        const std::vector<std::string> pathTrace = log.Messages();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        log.Clear();
        EXPECT_EQ(VerifyFdNamed(row.policy, fd, path.c_str(), &byFd), ret);
        EXPECT_EQ(log.Messages(), pathTrace);
        close(fd);
        log.Clear();
        EXPECT_EQ(VerifyMemoryNamed(row.policy, row.file.data(), row.file.size(), path.c_str(), &byMemory), ret);
        EXPECT_EQ(log.Messages(), pathTrace);
        EXPECT_EQ(byPath.status, row.status);
        EXPECT_STREQ(byPath.reason, file->reason);
        if (row.status == VERIFY_OK) {
            EXPECT_STREQ(byPath.publisher, kFwupd);
        }
        EXPECT_EQ(std::memcmp(&byFd, &byPath, sizeof byPath), 0);
        EXPECT_EQ(std::memcmp(&byMemory, &byPath, sizeof byPath), 0);
    }
}

TEST(InspectReport, NotAPeFileStillHasAReport)
{
    // A refusal this early still hands out a report: it has a status but no signatures, and -1 for
    // the deciding one.
    const std::string path = WriteTemp("not-pe.bin", Bytes(200, 'x'));
    int32_t ret = 0;
    const ReportPtr r = InspectAllWays(nullptr, path, &ret);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(r->verified, 0);
    EXPECT_EQ(r->status, VERIFY_ERR_NOT_PE);
    EXPECT_EQ(r->signatureCount, 0u);
    EXPECT_EQ(r->signature, -1);
}

// osslsigncode's dual signature: SHA-1, with a SHA-256 one nested in it.
TEST(InspectReport, OsslsigncodeNestedSignature)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode is not installed";
    const pki::Chain c = pki::MakeChain();
    const Bytes first = authenticode::OsslSign(authenticode::TestImage(authenticode::Layout::kPe32), c.leaf,
                                               {c.leaf, c.intermediate, c.root}, pki::Digest::kSha1);
    ASSERT_FALSE(first.empty());
    const std::string in = WriteTemp("report-dual-in.exe", first);
    const std::string out = TempPath("report-dual-out.exe");
    const std::string certs = TempPath("report-dual-certs.pem");
    const std::string pem = c.leaf.Pem() + c.intermediate.Pem() + c.root.Pem();
    WriteFile(certs, Bytes(pem.begin(), pem.end()));
    const std::string key = c.leaf.WriteKeyPem("report-dual-key.pem");
    ASSERT_EQ(RunCommand("osslsigncode sign -nest -h sha256 -certs " + certs + " -key " + key + " -in " + in +
                         " -out " + out + " >/dev/null 2>&1"),
              0);

    // The pin is on the root, so both chains have to be climbed through all three certificates
    // before they are accepted.
    PolicyPtr policy = PinnedPolicy("Pravik Technology Inc.", c.root.Thumbprint());
    int32_t ret = -1;
    const ReportPtr r = InspectAllWays(policy.get(), out, &ret);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(r->verified, 1);
    EXPECT_EQ(r->optionalMagic, 0x10B);
    EXPECT_EQ(r->machine, 0x14C);
    ASSERT_EQ(r->signatureCount, 2u);
    const HashType types[] = {HASH_SHA1, HASH_SHA256};
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ReportSignature &s = r->signatures[i];
        EXPECT_EQ(s.index, static_cast<int32_t>(i));
        EXPECT_EQ(s.parent, i == 0 ? -1 : 0);
        EXPECT_EQ(s.digestType, types[i]);
        EXPECT_EQ(Hex(s.computedDigest, s.computedDigestSize), Hex(s.signedDigest, s.signedDigestSize));
        EXPECT_EQ(s.verified, 1) << s.reason;
        ASSERT_EQ(s.certificateCount, 3u);
        // The signature stores its certificates in its own order: find each.
        auto at = [&](const pki::Cert &cert) {
            // Gives the certificate's position in this signature, or -1 when it is not there. The
            // ASSERT below must come before the positions are used as indexes.
            for (uint32_t k = 0; k < s.certificateCount; ++k)
                if (Hex(s.certificates[k].sha1, 20) == Hex(cert.Thumbprint()))
                    return static_cast<int32_t>(k);
            return -1;
        };
        const int32_t leaf = at(c.leaf), intermediate = at(c.intermediate), top = at(c.root);
        ASSERT_TRUE(leaf >= 0 && intermediate >= 0 && top >= 0);
        EXPECT_EQ(s.signer, leaf);
        ASSERT_EQ(s.chainCount, 3u);
        EXPECT_EQ(s.chain[0], static_cast<uint32_t>(leaf));
        EXPECT_EQ(s.chain[1], static_cast<uint32_t>(intermediate));
        EXPECT_EQ(s.chain[2], static_cast<uint32_t>(top));
        EXPECT_EQ(s.chainEnd, CHAIN_TRUSTED_THUMBPRINT);
        // An anchor is a certificate the policy holds. This chain was ended by a pinned
        // thumbprint, so there is none to name.
        EXPECT_EQ(s.anchor, -1);
        EXPECT_EQ(s.certificates[leaf].subject, std::string("C=US, O=Pravik Technology Inc., CN=Pravik Technology Inc."));
        EXPECT_EQ(ExtKeyUsagesOf(s.certificates[leaf]), std::vector<std::string>{pki::kEkuCodeSigning});
        EXPECT_EQ(s.certificates[intermediate].pathLen, 0);
        EXPECT_EQ(s.certificates[top].isCa, 1);
    }
}

// The anchor that completed a chain is named in the signature's details,
// with the signer's commonName; a chain ended by a pin names none.
TEST(InspectReport, AnchorAndPublisherInTheDetails)
{
    const pki::Chain c = pki::MakeChain();
    authenticode::SignOptions o;
    // The root is left out on purpose: the anchored policy has to supply it, and the pinned one
    // has to stop at the intermediate.
    o.certificates = {c.leaf, c.intermediate};
    const Bytes file = authenticode::SignImage(authenticode::TestImage(authenticode::Layout::kPe32Plus), c.leaf, o);
    PolicyPtr anchored(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(anchored.get(), "Pravik Technology Inc."), 0);
    const Bytes root = c.root.Der();
    ASSERT_EQ(TrustPolicyAddAnchor(anchored.get(), root.data(), static_cast<uint32_t>(root.size())), 0);
    PolicyPtr pinned = PinnedPolicy("Pravik Technology Inc.", c.intermediate.Thumbprint());
    for (const TrustPolicy *policy : {anchored.get(), pinned.get()}) {
        SignatureReport *raw = nullptr;
        EXPECT_EQ(InspectMemory(policy, file.data(), file.size(), &raw), 0);
        const ReportPtr r(raw);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->signatureCount, 1u);
        ASSERT_NE(r->details, nullptr);
        const ReportSignatureDetail &d = r->details[0];
        EXPECT_STREQ(d.publisher, "Pravik Technology Inc.");
        if (policy == anchored.get()) {
            EXPECT_EQ(r->signatures[0].chainEnd, CHAIN_ANCHOR);
            EXPECT_STREQ(d.anchorSubject, "C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA");
            EXPECT_EQ(Hex(d.anchorSha256, 32), Hex(pki::DigestOf(pki::Digest::kSha256, root)));
        } else {
            // A pin is only a thumbprint, with no certificate behind it that the details could
            // describe, so the subject is empty and the hash all zeros.
            EXPECT_EQ(r->signatures[0].chainEnd, CHAIN_TRUSTED_THUMBPRINT);
            EXPECT_STREQ(d.anchorSubject, "");
            EXPECT_EQ(Hex(d.anchorSha256, 32), Hex(Bytes(32, 0)));
        }
        EXPECT_EQ(d.timeSource, TIME_SOURCE_NONE);
        EXPECT_EQ(d.timestampCount, 0u);
        EXPECT_EQ(d.timestampChains, nullptr);
    }
}

// What the checks decided and the tool shows without deciding it: whether
// the image digest matched, whether the chain ends at a built-in root, and
// the rule; the same by path, descriptor and memory.
TEST(InspectReport, WhatTheChecksDecided)
{
    const pki::Chain c = pki::MakeChain();
    authenticode::SignOptions o;
    o.certificates = {c.leaf, c.intermediate, c.root};
    const Bytes file = authenticode::SignImage(authenticode::TestImage(authenticode::Layout::kPe32Plus), c.leaf, o);
    Bytes tampered = file;
    tampered[0x400] ^= 0x01;
    enum class Trust { kNull, kBuiltin, kPinned };
    const struct Row {
        const char *name;
        // A reference to |file| or |tampered| above, both of which outlive the table.
        const Bytes &file;
        Trust trust;
        bool rootBuiltin;  // the test root stands in TRUSTED_KEYS
        int32_t status;
        int32_t digestMatches;
        // 1 or 0 once a chain has been climbed. The tampered image has -1, because its digest is
        // refused and no chain end is recorded.
        int32_t chainEndBuiltinRoot;
        int32_t rule;
    } kRows[] = {
        {"null policy, its root built in", file, Trust::kNull, true, VERIFY_OK, 1, 1, SIGNATURES_FIRST},
        {"the built-in policy prepared", file, Trust::kBuiltin, true, VERIFY_OK, 1, 1, SIGNATURES_FIRST},
        {"a pinned root that is no built-in one", file, Trust::kPinned, false, VERIFY_OK, 1, 0, SIGNATURES_ANY},
        {"a pinned root that is a built-in one too", file, Trust::kPinned, true, VERIFY_OK, 1, 1, SIGNATURES_ANY},
        {"tampered image", tampered, Trust::kBuiltin, true, VERIFY_ERR_DIGEST, 0, -1, SIGNATURES_FIRST},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        // Optional, so that the root is put among the built-in ones only for the rows that ask for
        // it, and taken out again at the end of each round. It is in place before the policy is
        // created and for all the calls that follow.
        std::optional<authenticode::ScopedTrust> builtin;
        if (row.rootBuiltin)
            builtin.emplace(c.root.Thumbprint());
        // The branches of the conditional have to be plain pointers, so the pinned policy is
        // released and its ownership passes to this PolicyPtr. The remaining case stays null,
        // which InspectAllWays takes to mean the built-in policy.
        PolicyPtr policy(row.trust == Trust::kBuiltin  ? TrustPolicyCreateBuiltin()
                         : row.trust == Trust::kPinned ? PinnedPolicy("Pravik Technology Inc.", c.root.Thumbprint()).release()
                                                       : nullptr);
        int32_t ret = 0;
        const ReportPtr r = InspectAllWays(policy.get(), WriteTemp("decided.exe", row.file), &ret);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, row.status) << r->reason;
        EXPECT_EQ(r->signatureRule, row.rule);
        ASSERT_EQ(r->signatureCount, 1u);
        ASSERT_NE(r->details, nullptr);
        EXPECT_EQ(r->details[0].digestMatches, row.digestMatches);
        EXPECT_EQ(r->details[0].chainEndBuiltinRoot, row.chainEndBuiltinRoot);
        const ReportSignature &s = r->signatures[0];
        ASSERT_EQ(s.computedDigestSize, 32u) << "compared, whether it matched or not";
        // The digests are recorded even when the image is refused. Here they are real ones, so
        // comparing the bytes must give the same answer as the recorded flag.
        EXPECT_EQ(std::memcmp(s.computedDigest, s.signedDigest, 32) == 0, row.digestMatches == 1);
    }
}

#ifdef REPORT_TEST_FAILS_ALLOCATIONS
// Builds one report with allocation |failAt| of this thread failing (0: none)
// and hands out the number of allocations made; the decoded certificates
// are made before the failing stretch.
ReportPtr BuildFailing(const Certificates &certs, long failAt, long *pAllocations)
{
    // Made before the thread is armed, so the sink's own creation is neither counted nor failed.
    ReportSink *pSink = NewReportSink();
    t_count = 0;
    t_failAt = failAt;
    t_armed = true;
    ReportLayout(pSink, LayoutWithFindings(), 0x20B, 0x8664);
    // Six signatures, each with its certificates, chain, anchor, timestamp and verdict, so that
    // the failing allocation can fall into any kind of record and into the first as well as a
    // later signature.
    for (int32_t i = 0; i < 6; ++i) {
        ReportBeginSignature(pSink, i, i == 0 ? -1 : 0);
        ReportCertificates(pSink, certs.facts, &certs.collection);
        const uint32_t chain[] = {0, 1, 2};
        ReportChain(pSink, chain, 3, CHAIN_TRUSTED_THUMBPRINT, -1);
        // The tail of the collection is its last certificate, the root, which is entry 2 of the
        // signature's list. The test compares the two subjects.
        ReportAnchor(pSink, certs.facts, certs.collection.tail);
        ReportTimestamp stamp{};
        stamp.kind = TIMESTAMP_RFC3161;
        ReportTimestamps(pSink, &stamp, 1);
        const X509Certificate *tsaChain[] = {certs.collection.head, certs.collection.head->next};
        ReportTimestampChain records;
        // Two steps: the records are built first, then handed over for timestamp 0. Nothing here
        // frees them, and the test expects no block to be left, so the sink has to take charge of
        // them even when an allocation has failed.
        MakeChainRecords(pSink, certs.facts, tsaChain, 2, &records);
        ReportTsaChain(pSink, 0, &records);
        ReportSignatureVerdict(pSink, VERIFY_OK, "");
        Outcome found;
        std::snprintf(found.publisher, sizeof found.publisher, "Publisher %d", static_cast<int>(i));
        found.checkedAt = 1000 + i;
        found.timeSource = TIME_SOURCE_CLOCK;
        std::snprintf(found.timeNote, sizeof found.timeNote, "%s", "it has no timestamp");
        ReportSignatureFound(pSink, found);
    }
    ReportFileVerdict(pSink, VERIFY_OK, "", 0);
    ReportFileTime(pSink, 1000, TIME_SOURCE_CLOCK);
    // Taken while still armed, so the allocations that assemble the report are counted and failed
    // as well.
    SignatureReport *pReport = TakeReport(pSink);
    t_armed = false;
    // Runs after disarming. The blocks of the armed stretch still leave the list, since Untrack
    // does not look at t_armed.
    FreeReportSink(pSink);
    *pAllocations = t_count;
    return ReportPtr(pReport);
}

TEST(ReportSink, EveryAllocationFailingInTurn)
{
    ASSERT_TRUE(g_cryptoApart) << "OpenSSL allocated before the suite could take its allocator";
    // A trial run: with the first allocation set to fail, the probe must be null. If it is not,
    // the process uses another malloc and no failure can be injected, so the test is skipped and
    // does not pass for nothing.
    t_failAt = 1;
    t_count = 0;
    t_armed = true;
    void *(*volatile allocate)(size_t) = malloc;  // a call the compiler may not elide
    void *probe = allocate(16);
    t_armed = false;
    free(probe);
    if (probe != nullptr)
        GTEST_SKIP() << "the process's allocator is not this program's (valgrind replaces it)";

    const pki::Chain chain = pki::MakeChain();
    const Certificates certs({chain.leaf.Der(), chain.intermediate.Der(), chain.root.Der()});
    long total = 0;
    // Position 0 fails nothing. This run gives the number of allocations to go through, and the
    // complete report that the others are measured against.
    const ReportPtr whole = BuildFailing(certs, 0, &total);  // also warms OpenSSL's digest caches up
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(whole->signatureCount, 6u);
    ASSERT_NE(whole->details, nullptr);
    EXPECT_STREQ(whole->details[5].publisher, "Publisher 5");
    EXPECT_EQ(whole->details[5].checkedAt, 1005);
    EXPECT_STREQ(whole->details[5].anchorSubject, whole->signatures[5].certificates[2].subject);
    ASSERT_EQ(whole->details[5].timestampCount, 1u);
    ASSERT_EQ(whole->details[5].timestampChains[0].certificateCount, 2u);
    // The timestamp's chain was built from the first two certificates of the collection, so its
    // second entry is the signature's second.
    EXPECT_STREQ(whole->details[5].timestampChains[0].certificates[1].subject,
                 whole->signatures[5].certificates[1].subject);
    EXPECT_EQ(whole->timeSource, TIME_SOURCE_CLOCK);
    const std::string expected = Flatten(*whole);
    ERR_clear_error();
    {
        // The capture keeps its record array from one capture to the next:
        // grow it here, not while allocations are counted.
        LogCapture warm;
        for (int i = 0; i < 64; ++i)
            log_printf(kLogTrace, kLogModule, "warm-up %d\n", i);
    }

    long failures = 0;
    // Each run repeats the same calls, so it goes like the complete one up to allocation n, which
    // fails. What follows may take another path and make more or fewer allocations.
    for (long n = 1; n <= total; ++n) {
        // Emptied before each run. The blocks of |whole| were listed while it was being built and
        // are still in use, so without this they would count as leaks of the first round.
        t_nLive = 0;
        long made = 0;
        {
            // Starts before BuildFailing arms the thread, so setting up the capture is not
            // counted. The block around it ends before the leak check, so the report has been
            // released by then.
            LogCapture log;
            ReportPtr r = BuildFailing(certs, n, &made);
            // Either no report or the whole one: never a report with a hole.
            if (r == nullptr) {
                ++failures;
                EXPECT_TRUE(log.Has("Report abandoned: no memory for its records\n", 9)) << n;
            } else {
                // A failure need not cost the report: code that can do without the allocation may
                // go on, but then the result has to equal the complete one.
                EXPECT_EQ(Flatten(*r), expected) << n;
            }
        }
        ERR_clear_error();
        EXPECT_EQ(t_nLive, 0u) << "allocation " << n << " of " << total << " leaks" ;
        // Without this, a list that had run full could show zero although blocks were left
        // unlisted.
        ASSERT_FALSE(t_overflow);
    }
    // At least one failure must have made the sink give up; otherwise the loop would have shown
    // nothing about that path.
    EXPECT_GT(failures, 0);
}
#endif

}  // namespace
}  // namespace quarnel::test
