// inspect.cpp: the signature's contents through the library's public parts.
// The library's records are released on every path (one owner each); the
// records the library logs here are dropped by the tool's log_printf.
#include "inspect.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include "quarnel.h"

namespace qv {
namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kTagContext1 = 0xA1;
constexpr char kNestedSignatureOid[] = "1.3.6.1.4.1.311.2.4.1";
constexpr uint16_t kWinCertTypePkcs = 0x0002;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The decoded signature and its certificate records; the collection goes
// first, as its records borrow from the tree.
struct Decoded {
    ASN root{};
    X509Collection collection{};
    ~Decoded()
    {
        DestroyX509Collection(&collection);
        FreeASN(&root);
    }
};

ASN *Child(const ASN *parent, int32_t index) { return parent != nullptr ? GetPointerForIndex(parent, index) : nullptr; }

std::string OidText(const ASN *oid)
{
    if (oid == nullptr || oid->m_aValue == nullptr)
        return {};
    char text[128] = {};
    ConvertToOid(oid->m_aValue, oid->m_aValueSize, text);
    return text;
}

std::vector<uint8_t> ValueOf(const ASN *element)
{
    if (element == nullptr || element->m_aValue == nullptr)
        return {};
    return std::vector<uint8_t>(element->m_aValue, element->m_aValue + element->m_aValueSize);
}

// Reads exactly |n| bytes at |offset|.
bool ReadAt(int fd, uint64_t offset, uint8_t *out, size_t n)
{
    while (n > 0) {
        const ssize_t got = pread(fd, out, n, static_cast<off_t>(offset));
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Machine and magic from the headers, and the number of PKCS #7 entries of
// the certificate table (its first entry's header is read here; the rest of
// the table is the library's blob).
void ReadHeaders(const std::string &path, const std::vector<uint8_t> &blob, SignatureInfo *info)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    uint8_t mz[2];
    uint8_t lfanew[4];
    uint8_t coff[26];  // "PE\0\0", the COFF header, the optional header's magic
    if (ReadAt(fd, 0, mz, sizeof mz) && mz[0] == 'M' && mz[1] == 'Z' && ReadAt(fd, 0x3C, lfanew, sizeof lfanew) &&
        ReadAt(fd, U32(lfanew), coff, sizeof coff) && std::memcmp(coff, "PE\0\0", 4) == 0) {
        info->haveMachine = true;
        info->machine = U16(coff + 4);
        info->magic = U16(coff + 24);
        const uint64_t entry = static_cast<uint64_t>(U32(lfanew)) + (info->pe32Plus ? 168 : 152);
        uint8_t dir[8];
        uint8_t first[8];
        if (!blob.empty() && ReadAt(fd, entry, dir, sizeof dir) && ReadAt(fd, U32(dir), first, sizeof first)) {
            // WIN_CERTIFICATE { dwLength, wRevision, wCertificateType, bCertificate };
            // each entry starts 8-aligned after the previous one.
            const uint64_t tableSize = U32(dir + 4);
            uint64_t at = 0;
            uint32_t length = U32(first);
            uint16_t type = U16(first + 6);
            while (length >= 8) {
                if (type == kWinCertTypePkcs)
                    ++info->tableSignatures;
                at += (static_cast<uint64_t>(length) + 7) / 8 * 8;
                // The blob is the table after the first 8-byte header.
                if (at + 8 > tableSize || at > blob.size())
                    break;
                const uint8_t *header = blob.data() + (at - 8);
                length = U32(header);
                type = U16(header + 6);
            }
        }
    }
    close(fd);
}

constexpr struct {
    uint32_t size;
    HashType type;
    const char *name;
} kDigests[] = {{16, HASH_MD5, "MD5"}, {20, HASH_SHA1, "SHA1"}, {32, HASH_SHA256, "SHA256"},
                {48, HASH_SHA384, "SHA384"}, {64, HASH_SHA512, "SHA512"}};

std::string TimeText(const ASN1_TIME *t)
{
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
        return {};
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return {};
    return text;
}

std::string KeyText(X509 *x, const char *algorithmOid)
{
    EVP_PKEY *key = X509_get0_pubkey(x);
    if (key == nullptr)
        return std::string("unreadable key (") + (algorithmOid != nullptr ? algorithmOid : "?") + ")";
    const int id = EVP_PKEY_get_base_id(key);
    const std::string bits = std::to_string(EVP_PKEY_get_bits(key)) + " bits";
    if (id == EVP_PKEY_RSA)
        return "RSA " + bits;
    if (id == EVP_PKEY_EC) {
        char group[80] = {};
        size_t n = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &n) == 1)
            return "EC " + bits + " (" + group + ")";
        return "EC " + bits;
    }
    const char *name = OBJ_nid2sn(id);
    return std::string(name != nullptr ? name : "unknown") + " " + bits;
}

std::string CommonNameOf(X509 *x)
{
    const X509_NAME *name = X509_get_subject_name(x);
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0)
        return {};
    unsigned char *utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (n < 0)
        return {};
    std::string out(reinterpret_cast<const char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

CertInfo Describe(const X509Certificate *record)
{
    CertInfo c;
    c.index = record->index;
    c.subject = record->subject != nullptr ? record->subject : "";
    c.issuer = record->issuer != nullptr ? record->issuer : "";
    c.serial = Hex(ValueOf(record->serialNumber));
    uint8_t *der = nullptr;
    uint32_t derSize = 0;
    if (record->certASN != nullptr)
        (void)GetBytes(record->certASN, &der, &derSize, 0);
    MallocPtr<uint8_t> owned(der);
    if (!owned)
        return c;
    uint8_t digest[64];
    uint32_t digestSize = 0;
    if (GetHashStr(owned.get(), derSize, digest, &digestSize, HASH_SHA1) == 0 && digestSize == 20)
        c.thumbprint.assign(digest, digest + 20);
    const unsigned char *p = owned.get();
    X509Ptr x(d2i_X509(nullptr, &p, derSize), X509_free);
    if (!x) {
        c.key = "(OpenSSL cannot read this certificate)";
        return c;
    }
    c.notBefore = TimeText(X509_get0_notBefore(x.get()));
    c.notAfter = TimeText(X509_get0_notAfter(x.get()));
    c.key = KeyText(x.get(), record->publicKeyAlgorithm);
    c.commonName = CommonNameOf(x.get());
    const uint32_t flags = X509_get_extension_flags(x.get());
    c.ca = (flags & EXFLAG_INVALID) != 0 ? -1 : (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0 ? 1 : 0;
    return c;
}

bool SameSerial(const ASN *a, const ASN *b)
{
    return a != nullptr && b != nullptr && a->m_aValueSize == b->m_aValueSize &&
           (a->m_aValueSize == 0 || (a->m_aValue != nullptr && b->m_aValue != nullptr &&
                                     std::memcmp(a->m_aValue, b->m_aValue, a->m_aValueSize) == 0));
}

bool SameText(const char *a, const char *b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// At most this many links are checked with RSA in one climb, so that a bag
// of certificates sharing one name costs no more than a real chain; past it
// the first candidate is taken.
constexpr uint32_t kMaxLinkChecks = 32;

// The climb from the signer: each step to an embedded certificate named as
// the current one's issuer (the first whose key verifies the link, else the
// first), until a self-issued certificate, a missing issuer or a loop.
void Climb(const std::vector<X509Certificate *> &records, SignatureInfo *info)
{
    uint32_t checks = 0;
    std::set<int> seen;
    int current = info->signer;
    info->chain.push_back(current);
    seen.insert(current);
    for (;;) {
        const X509Certificate *cert = records[static_cast<size_t>(current)];
        if (SameText(cert->issuer, cert->subject)) {
            info->topSelfIssued = true;
            return;
        }
        int parent = -1;
        for (size_t i = 0; i < records.size(); ++i) {
            if (static_cast<int>(i) == current || !SameText(records[i]->subject, cert->issuer))
                continue;
            if (parent < 0)
                parent = static_cast<int>(i);
            if (checks == kMaxLinkChecks)
                break;
            ++checks;
            if (VerityCertSignature(records[i], cert) == 0) {
                parent = static_cast<int>(i);
                break;
            }
        }
        if (parent < 0)
            return;
        if (seen.count(parent) != 0) {
            info->topIssuerEmbedded = true;
            return;
        }
        seen.insert(parent);
        info->chain.push_back(parent);
        current = parent;
    }
}

}  // namespace

std::string Hex(const std::vector<uint8_t> &bytes, char separator)
{
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    const char *digits = separator != '\0' ? kUpper : kLower;
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && separator != '\0')
            out += separator;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

SignatureInfo Inspect(const std::string &path, bool computeDigest)
{
    SignatureInfo info;
    uint8_t *blobBytes = nullptr;
    uint32_t blobSize = 0;
    uint8_t is64 = 0;
    const int32_t read = ReadFileSecurityInfo(path.c_str(), &blobBytes, &blobSize, &is64);
    MallocPtr<uint8_t> blobOwner(blobBytes);
    info.pe32Plus = is64 != 0;
    const bool haveBlob = read == 0 && blobOwner;
    const std::vector<uint8_t> blob(blobOwner.get(), blobOwner.get() + (haveBlob ? blobSize : 0));
    blobOwner.reset();
    ReadHeaders(path, blob, &info);
    if (!haveBlob) {
        info.problem = "no signature: the file has no certificate table the library can read";
        return info;
    }

    // ContentInfo ::= SEQUENCE { contentType, content [0] EXPLICIT SignedData }
    // SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo,
    //     certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos }
    Decoded d;
    (void)FillASN1(blob.data(), static_cast<uint32_t>(blob.size()), &d.root);
    const ASN *signedData = Child(Child(&d.root, 1), 0);
    if (d.root.m_nTag != kTagSequence || signedData == nullptr || signedData->m_nTag != kTagSequence) {
        info.problem = "the certificate table does not hold a PKCS #7 SignedData";
        return info;
    }

    // SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }
    // DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
    const ASN *indirect = Child(Child(Child(signedData, 2), 1), 0);
    const ASN *digestInfo = Child(indirect, 1);
    info.digestOid = OidText(Child(Child(digestInfo, 0), 0));
    info.signedDigest = ValueOf(Child(digestInfo, 1));
    HashType type = -1;
    for (const auto &choice : kDigests)
        if (choice.size == info.signedDigest.size()) {
            info.digestName = choice.name;
            type = choice.type;
        }

    int32_t next = 3;
    const ASN *certificates = Child(signedData, 3);
    if (certificates != nullptr && certificates->m_nTag == kTagContext0) {
        uint32_t i = 0;
        for (const ASNNode *cell = certificates->m_pHead; cell != nullptr; cell = cell->next, ++i)
            if (AddCertificate(&d.collection, cell->oASN, i) != 0)
                break;
        next = 4;
    }
    const ASN *crls = Child(signedData, next);
    if (crls != nullptr && crls->m_nTag == kTagContext1)
        ++next;
    ASN *signerInfos = Child(signedData, next);

    std::vector<X509Certificate *> records;
    for (X509Certificate *c = d.collection.head; c != nullptr; c = c->next) {
        records.push_back(c);
        info.certs.push_back(Describe(c));
    }

    if (signerInfos != nullptr) {
        info.signerInfos = signerInfos->m_nCount;
        SignerInfo signer{};
        if (SetSignerInfo(&signer, signerInfos) == 0) {
            for (size_t i = 0; i < records.size() && info.signer < 0; ++i)
                if (SameText(records[i]->issuer, signer.issuer) &&
                    SameSerial(records[i]->serialNumber, signer.serialNumber))
                    info.signer = static_cast<int>(i);
        }
        // SignerInfo ::= SEQUENCE { ..., unauthenticatedAttributes [1] IMPLICIT OPTIONAL }
        const ASN *first = Child(signerInfos, 0);
        const ASN *unsignedAttrs = first != nullptr ? first->m_pTail != nullptr ? first->m_pTail->oASN : nullptr
                                                    : nullptr;
        if (unsignedAttrs != nullptr && unsignedAttrs->m_nTag == kTagContext1)
            for (const ASNNode *cell = unsignedAttrs->m_pHead; cell != nullptr; cell = cell->next)
                if (OidText(Child(cell->oASN, 0)) == kNestedSignatureOid && Child(cell->oASN, 1) != nullptr)
                    info.nestedSignatures += Child(cell->oASN, 1)->m_nCount;
    }

    if (info.signer >= 0) {
        Climb(records, &info);
        const CertInfo *top = info.Top();
        info.topBuiltIn = top != nullptr && top->thumbprint.size() == 20 && IsValidRoot(top->thumbprint.data()) == 0;
    }

    if (computeDigest && type >= 0) {
        uint8_t digest[64];
        uint32_t n = 0;
        if (GetFileHash(path.c_str(), digest, &n, type, is64) == 0 && n <= sizeof digest)
            info.computedDigest.assign(digest, digest + n);
    }
    return info;
}

}  // namespace qv
