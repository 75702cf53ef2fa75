// inspect.cpp: the signature's contents through the library's public parts,
// read from the descriptor the file was verified on (positional reads only).
// The library's records are released on every path (one owner each); the
// records the library logs here are dropped by the tool's log_printf.
#include "inspect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include "bytes.h"
#include "quarnel.h"

namespace qv {
namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kTagContext1 = 0xA1;
constexpr char kNestedSignatureOid[] = "1.3.6.1.4.1.311.2.4.1";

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

// Reads up to |n| bytes at |offset|; the number read.
size_t ReadAt(int fd, uint64_t offset, uint8_t *out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool U16At(const quarnel::ByteReader &bytes, size_t offset, uint16_t *out)
{
    quarnel::ByteReader field;
    return bytes.Sub(offset, 2, &field) && field.ReadU16LE(out);
}

bool U32At(const quarnel::ByteReader &bytes, size_t offset, uint32_t *out)
{
    quarnel::ByteReader field;
    return bytes.Sub(offset, 4, &field) && field.ReadU32LE(out);
}

// The headers of a PE image as the library reads them: its first block, the
// layout the optional header's magic picks (the Machine only for another
// magic), and the certificate-table entry.
struct Image {
    std::vector<uint8_t> block;  // the first kBlockSize bytes (fewer for a smaller file)
    uint64_t fileSize = 0;
    uint32_t peOffset = 0;
    bool haveHeaders = false;
    bool pe32Plus = false;
    uint16_t machine = 0;
    uint16_t magic = 0;
    bool haveTable = false;  // an entry of more than one header, inside the file
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
};

constexpr size_t kBlockSize = 4096;
constexpr uint32_t kMaxTableSize = 4 * 1024 * 1024;  // the library's bound
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kMachineIa64 = 0x200;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint32_t kWinCertificateHeaderSize = 8;

Image ReadImage(int fd)
{
    Image image;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        return image;
    image.fileSize = static_cast<uint64_t>(st.st_size);
    image.block.resize(kBlockSize);
    image.block.resize(ReadAt(fd, 0, image.block.data(), kBlockSize));
    const quarnel::ByteReader block(image.block.data(), image.block.size());

    // IMAGE_DOS_HEADER { e_magic "MZ", ..., e_lfanew at 0x3C }; "PE\0\0", then
    // IMAGE_FILE_HEADER { Machine, ... } and the optional header's Magic at +24.
    uint8_t m = 0;
    uint8_t z = 0;
    uint32_t lfanew = 0;
    if (!block.At(0, &m) || !block.At(1, &z) || m != 'M' || z != 'Z' || !U32At(block, 0x3C, &lfanew))
        return image;
    uint8_t p = 0;
    uint8_t e = 0;
    if (!block.At(lfanew, &p) || !block.At(size_t{lfanew} + 1, &e) || p != 'P' || e != 'E' ||
        !U16At(block, size_t{lfanew} + 4, &image.machine) || !U16At(block, size_t{lfanew} + 24, &image.magic))
        return image;
    image.peOffset = lfanew;
    image.haveHeaders = true;
    image.pe32Plus = image.magic == kPe32PlusMagic ||
                     (image.magic != kPe32Magic && (image.machine == kMachineIa64 || image.machine == kMachineAmd64));

    // NumberOfRvaAndSizes, then the fifth data-directory entry,
    // IMAGE_DIRECTORY_ENTRY_SECURITY { file offset, Size }.
    uint32_t directories = 0;
    const size_t entry = size_t{lfanew} + (image.pe32Plus ? 168 : 152);
    if (!U32At(block, size_t{lfanew} + (image.pe32Plus ? 132 : 116), &directories) || directories <= 4 ||
        !U32At(block, entry, &image.tableOffset) || !U32At(block, entry + 4, &image.tableSize))
        return image;
    image.haveTable = image.tableSize > kWinCertificateHeaderSize && image.tableSize <= kMaxTableSize &&
                      uint64_t{image.tableOffset} + image.tableSize <= image.fileSize;
    return image;
}

// The certificate table after its first 8-byte header: the library's blob.
bool ReadBlob(int fd, const Image &image, std::vector<uint8_t> *blob)
{
    if (!image.haveTable)
        return false;
    blob->resize(image.tableSize - kWinCertificateHeaderSize);
    return ReadAt(fd, uint64_t{image.tableOffset} + kWinCertificateHeaderSize, blob->data(), blob->size()) ==
           blob->size();
}

// The number of PKCS #7 entries of the certificate table.
// WIN_CERTIFICATE { dwLength, wRevision, wCertificateType, bCertificate };
// each entry starts 8-aligned after the previous one.
uint32_t CountTableSignatures(int fd, const Image &image, const std::vector<uint8_t> &blob)
{
    constexpr uint16_t kWinCertTypePkcs = 0x0002;
    uint8_t firstBytes[kWinCertificateHeaderSize];
    if (ReadAt(fd, image.tableOffset, firstBytes, sizeof firstBytes) != sizeof firstBytes)
        return 0;
    // The table as read: the first header, then the blob.
    const quarnel::ByteReader first(firstBytes, sizeof firstBytes);
    const quarnel::ByteReader rest(blob.data(), blob.size());
    uint32_t count = 0;
    uint64_t at = 0;
    uint32_t length = 0;
    uint16_t type = 0;
    if (!U32At(first, 0, &length) || !U16At(first, 6, &type))
        return 0;
    while (length >= kWinCertificateHeaderSize) {
        if (type == kWinCertTypePkcs)
            ++count;
        at += (uint64_t{length} + 7) / 8 * 8;
        if (at + kWinCertificateHeaderSize > image.tableSize || !U32At(rest, at - 8, &length) ||
            !U16At(rest, at - 8 + 6, &type))
            break;
    }
    return count;
}

using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The image digest as the library computes it for a signed file: the file up
// to the certificate table without the CheckSum field and the
// certificate-table entry. False when the headers do not allow it.
bool ImageDigest(int fd, const Image &image, HashType type, std::vector<uint8_t> *out)
{
    constexpr uint32_t kMaxPeOffset = 3923;  // the headers must lie in the first block
    const uint32_t stretch = image.pe32Plus ? 76 : 60;
    const uint64_t resume = uint64_t{image.peOffset} + 100 + stretch;
    const quarnel::ByteReader block(image.block.data(), image.block.size());
    quarnel::ByteReader head;
    quarnel::ByteReader middle;
    const EVP_MD *md = GetMDFromType(type);
    if (!image.haveTable || md == nullptr || image.peOffset > kMaxPeOffset || resume > image.block.size() ||
        resume > image.tableOffset || !block.Sub(0, image.peOffset + 88, &head) ||
        !block.Sub(image.peOffset + 92, stretch, &middle))
        return false;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), head.Data(), head.Remaining()) != 1 ||
        EVP_DigestUpdate(ctx.get(), middle.Data(), middle.Remaining()) != 1)
        return false;
    std::vector<uint8_t> chunk(64 * 1024);
    for (uint64_t at = resume; at < image.tableOffset;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), image.tableOffset - at));
        if (ReadAt(fd, at, chunk.data(), want) != want || EVP_DigestUpdate(ctx.get(), chunk.data(), want) != 1)
            return false;
        at += want;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1)
        return false;
    out->assign(digest, digest + n);
    return true;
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

SignatureInfo Inspect(int fd, bool computeDigest)
{
    SignatureInfo info;
    const Image image = ReadImage(fd);
    info.pe32Plus = image.pe32Plus;
    info.haveMachine = image.haveHeaders;
    info.machine = image.machine;
    info.magic = image.magic;
    std::vector<uint8_t> blob;
    if (!ReadBlob(fd, image, &blob)) {
        info.problem = "no signature: the file has no certificate table the library can read";
        return info;
    }
    info.tableSignatures = CountTableSignatures(fd, image, blob);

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

    if (computeDigest && type >= 0)
        (void)ImageDigest(fd, image, type, &info.computedDigest);
    return info;
}

}  // namespace qv
