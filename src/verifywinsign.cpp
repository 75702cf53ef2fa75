// SPDX-License-Identifier: Apache-2.0
// verifywinsign.cpp: the verification driver: the entry point, the reader of
// the PE certificate table, the walk over the PKCS #7 SignedData, and
// VerifyCertificate's stages (attributes, signer, publisher, chain, root).
// Every record the verification has always logged is logged here; the
// layers around it (layout, walk rules, chain, countersignatures, every
// signature, the prepared entry points) have rooms of their own.
// RSA_* are the deprecated calls the signer check makes on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarnel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bytes.h"
#include "certificate.h"
#include "chain.h"
#include "decode.h"
#include "digests.h"
#include "driver.h"
#include "ec_check.h"
#include "fileio.h"
#include "log.h"
#include "names.h"
#include "ossl.h"
#include "pkcs7_rules.h"
#include "report.h"
#include "rsa_check.h"
#include "tags.h"
#include "trust.h"

namespace {

// ---- PE certificate-table reader ----
//
// The reader takes its header fields from the first 4096-byte block of the
// file, except e_lfanew (read whole) and the COFF Machine, which are read from
// the file itself; then it reads the certificate table after its first
// WIN_CERTIFICATE header. Cabinet files are refused. For a verification it
// also reads the section table and the table's entries into the image's
// layout (pe_layout.cpp), and refuses sections outside the signed part.
namespace pe_reader {

using quarnel::kWinCertificateHeaderSize;
constexpr size_t FILE_BUF_BLOCK_SIZE = 4096;
constexpr size_t kMinFileSize = 64;
constexpr size_t kLfanewOffset = 0x3C;

// The largest certificate table that is read. Real tables are small: 1.5 KB
// for Debian's signed EFI binaries, 2.3-11 KB for osslsigncode signatures
// (plain, timestamped, with a nested timestamped signature), 9-20 KB for
// programs with two signatures and timestamps. 4 MiB leaves room for data kept after the
// signature inside the table, while one table read stays small beside the
// verification's bound of 64 MiB (bench/hostile_peak.sh measures it).
constexpr uint32_t kMaxCertificateTableSize = uint32_t{4} << 20;

// Positions relative to the PE signature: the optional header starts after
// the 4-byte signature and the 20-byte COFF header; entry 4 of the data
// directory lies 96 + 32 (PE32) or 112 + 32 (PE32+) bytes into it.
constexpr uint32_t kMagicOffset = 24;
constexpr uint32_t kSubsystemOffset = 24 + 68;  // the same for PE32 and PE32+
constexpr uint32_t kSecurityEntry32 = 152;
constexpr uint32_t kSecurityEntry64 = 168;
constexpr uint32_t kEntryEnd32 = 160;
constexpr uint32_t kEntryEnd64 = 176;
// NumberOfRvaAndSizes, just before the data directory, and the index of the
// certificate-table entry in it.
constexpr uint32_t kNumberOfRvaAndSizes32 = 116;
constexpr uint32_t kNumberOfRvaAndSizes64 = 132;
constexpr uint32_t kSecurityDirectoryIndex = 4;

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kMachineIa64 = 0x0200;
constexpr uint16_t kMachineAmd64 = 0x8664;

// |size| bytes at |offset|: from the header block when they lie in it
// (|block| holds the file's first bytes), else read from |source|. False
// unless all of them came back.
bool ReadField(const quarnel::ByteSource &source, const quarnel::ByteReader &block, uint64_t offset, uint8_t *out,
               size_t size)
{
    quarnel::ByteReader field;
    if (offset + size <= block.Remaining() && block.Sub(static_cast<size_t>(offset), size, &field))
        return field.ReadInto(std::span<uint8_t>(out, size));
    return source.ReadAt(offset, std::span<uint8_t>(out, size)) == size;
}

// Little-endian fields of the header block; the callers have checked that
// the block holds them.
using quarnel::BlockU16;
using quarnel::BlockU32;

// ReadFileSecurityInfo over |source|; |path| names the file in messages.
// With |pLayout|, a verification's read: the table's entries, the bytes
// after it and the sections go into the layout, and sections outside the
// signed part are refused.
int32_t ReadFileSecurityInfo(const quarnel::ByteSource &source, const char *path, uint8_t **pSecurityInfo,
                             uint32_t *iSecurityInfoSize, uint8_t *bIs64Bit, quarnel::PeLayout *pLayout)
{
    int32_t ret = -1;

    // The header block: cleared, then one read from offset 0; bytes beyond n
    // stay zero.
    std::array<uint8_t, FILE_BUF_BLOCK_SIZE> blockBytes{};
    const size_t n = source.ReadAt(0, std::span<uint8_t>(blockBytes));
    if (n < kMinFileSize) {
        QREFUSE_TRACE(VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: %s is a invalid windows file\n", path);
        return ret;
    }
    const quarnel::ByteReader block(blockBytes.data(), n);

    // "MZ" starts a PE image; "MSCF" a cabinet file, which is refused.
    uint8_t magic[4] = {};
    for (size_t i = 0; i < 4; ++i)
        if (!block.At(i, &magic[i]))
            return ret;
    if (magic[0] != 'M') {
        QREFUSE_TRACE(VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: %s does not have a valid magic number\n", path);
        return ret;
    }
    if (magic[1] == 'S') {
        if (magic[2] == 'C' && magic[3] == 'F')
            QREFUSE_TRACE(VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: Cab files are not supported.\n");
        else
            QREFUSE_TRACE(VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: %s does not have a valid magic number\n", path);
        return ret;
    }
    if (magic[1] != 'Z') {
        QREFUSE_TRACE(VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: %s does not have a valid magic number\n", path);
        return ret;
    }

    // Only the low half of e_lfanew indexes the block; the range test covers
    // the signature, the magic and the PE32 entry.
    const uint32_t iPEOffset = BlockU16(block, kLfanewOffset);
    if (iPEOffset + kEntryEnd32 >= n) {
        QREFUSE_TRACE(VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: %s has out of range PE offset\n", path);
        return ret;
    }

    // Only 'P', 'E' are tested; the two zero bytes after them are not.
    uint8_t sigP = 0;
    uint8_t sigE = 0;
    if (!block.At(iPEOffset, &sigP) || !block.At(iPEOffset + 1, &sigE) || sigP != 'P' || sigE != 'E') {
        QREFUSE_TRACE(VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: %s does not have a valid PE offset\n", path);
        return ret;
    }

    // e_lfanew, whole (inside the block, which holds at least kMinFileSize bytes).
    std::array<uint8_t, 4> lfanew{};
    if (!ReadField(source, block, kLfanewOffset, lfanew.data(), lfanew.size())) {
        QREFUSE_TRACE(VERIFY_ERR_IO, "fread() failed\n");
        return ret;
    }
    const uint32_t e_lfanew = ConvertToUint32(lfanew[3], lfanew[2], lfanew[1], lfanew[0]);
    QTRACE("peoffset: %d\n", static_cast<int32_t>(e_lfanew));

    // COFF Machine, at the whole e_lfanew (32-bit sum).
    std::array<uint8_t, 2> machineBytes{};
    if (!ReadField(source, block, uint64_t{e_lfanew} + 4, machineBytes.data(), machineBytes.size())) {
        QREFUSE_TRACE(VERIFY_ERR_IO, "fread() failed\n");
        return ret;
    }
    const uint16_t machine = ConvertToUint16(machineBytes[1], machineBytes[0]);

    // The optional header's magic picks the layout: ARM64 and every other
    // PE32+ image keep their certificate entry at +168 whatever the Machine.
    // Only an image with neither magic falls back to the Machine rule.
    const uint16_t optionalMagic = BlockU16(block, iPEOffset + kMagicOffset);
    if (pLayout != nullptr) {
        pLayout->optionalMagic = optionalMagic;
        pLayout->machine = machine;
        // A loader reads the optional header at the whole e_lfanew: a
        // Subsystem read at its low half alone is not the image's (0: none).
        pLayout->subsystem = e_lfanew == iPEOffset ? BlockU16(block, iPEOffset + kSubsystemOffset) : 0;
    }
    if (optionalMagic == kPe32PlusMagic)
        *bIs64Bit = 1;
    else if (optionalMagic != kPe32Magic && (machine == kMachineIa64 || machine == kMachineAmd64))
        *bIs64Bit = 1;

    // The PE32+ entry lies 16 bytes past what the range test covered: all of
    // it must lie within the bytes read, so never past the block.
    if (*bIs64Bit == 1 && iPEOffset + kEntryEnd64 > n) {
        QREFUSE_TRACE(VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: %s has out of range PE offset\n", path);
        return ret;
    }

    // The data directory holds NumberOfRvaAndSizes entries; without a fifth
    // there is no certificate-table entry to read.
    const uint32_t nDirectories =
        BlockU32(block, iPEOffset + (*bIs64Bit == 1 ? kNumberOfRvaAndSizes64 : kNumberOfRvaAndSizes32));
    if (nDirectories <= kSecurityDirectoryIndex) {
        QREFUSE_TRACE(VERIFY_ERR_NO_SIGNATURE, "ReadFileSecurityInfo: %s has no certificate-table entry (NumberOfRvaAndSizes %u)\n", path,
               nDirectories);
        return ret;
    }

    // IMAGE_DIRECTORY_ENTRY_SECURITY: { VirtualAddress (a file offset), Size }.
    const uint32_t entry = *bIs64Bit == 1 ? iPEOffset + kSecurityEntry64 : iPEOffset + kSecurityEntry32;
    const uint32_t dirSecurityOffset = BlockU32(block, entry);
    const uint32_t dirSecuritySize = BlockU32(block, entry + 4);
    QTRACE("directory security offset : %d\n", static_cast<int32_t>(dirSecurityOffset));
    QTRACE("directory security size: %d\n", static_cast<int32_t>(dirSecuritySize));

    if (dirSecuritySize <= kWinCertificateHeaderSize) {
        QREFUSE_TRACE(VERIFY_ERR_NO_SIGNATURE, "ReadFileSecurityInfo: dirSecuritySize for file %s is less than 8\n", path);
        return ret;
    }
    if (dirSecuritySize > UINT32_MAX - dirSecurityOffset) {
        QREFUSE_TRACE(VERIFY_ERR_MALFORMED, "ReadFileSecurityInfo: dirSecurityOffset and/or dirSecuritySize are invalid\n");
        return ret;
    }
    if (dirSecuritySize > kMaxCertificateTableSize) {
        QREFUSE(VERIFY_ERR_LIMIT, "ReadFileSecurityInfo: certificate table of %u bytes is larger than the largest read, %u bytes\n",
               dirSecuritySize, kMaxCertificateTableSize);
        return ret;
    }
    const uint32_t tableEnd = dirSecurityOffset + dirSecuritySize;

    // A table that ends past the end of the file could never be read: refuse
    // it before allocating, so a small file cannot ask for gigabytes.
    if (source.Size() < tableEnd) {
        QREFUSE_TRACE(VERIFY_ERR_MALFORMED, "ReadFileSecurityInfo: could not read file security info\n");
        return ret;
    }

    // The blob: everything after the first WIN_CERTIFICATE header, whose
    // fields are not examined; its length comes from the entry alone.
    const uint32_t blobSize = dirSecuritySize - kWinCertificateHeaderSize;
    quarnel::MallocPtr<uint8_t> blob(static_cast<uint8_t *>(std::calloc(blobSize, 1)));
    *pSecurityInfo = blob.get();
    if (!blob) {
        QREFUSE_TRACE(VERIFY_ERR_MEMORY, "ReadFileSecurityInfo: malloc() failed, errno=%d\n", errno);
        return ret;
    }
    *iSecurityInfoSize = blobSize;
    if (source.ReadAt(uint64_t{dirSecurityOffset} + kWinCertificateHeaderSize,
                      std::span<uint8_t>(blob.get(), blobSize)) < blobSize) {
        QREFUSE_TRACE(VERIFY_ERR_IO, "ReadFileSecurityInfo: could not read file security info\n");
        blob.reset();
        *pSecurityInfo = nullptr;
        return ret;
    }

    if (pLayout != nullptr) {
        pLayout->fileSize = source.Size();
        pLayout->bIs64Bit = *bIs64Bit;
        pLayout->tableOffset = dirSecurityOffset;
        pLayout->tableSize = dirSecuritySize;
        if (source.ReadAt(dirSecurityOffset, std::span<uint8_t>(pLayout->tableHeader)) <
            sizeof pLayout->tableHeader) {
            QREFUSE_TRACE(VERIFY_ERR_IO, "ReadFileSecurityInfo: could not read file security info\n");
            blob.reset();
            *pSecurityInfo = nullptr;
            return ret;
        }
        quarnel::ReadEntries(pLayout, quarnel::ByteReader(blob.get(), blobSize));
        if (tableEnd < source.Size()) {
            pLayout->afterTable = quarnel::FileSpan{tableEnd, source.Size() - tableEnd};
            pLayout->findings |= LAYOUT_AFTER_TABLE;
        }
        if (dirSecurityOffset % 8 != 0)
            pLayout->findings |= LAYOUT_TABLE_UNALIGNED;
        if (quarnel::ReadSections(source, block, iPEOffset, dirSecurityOffset, pLayout, "ReadFileSecurityInfo") != 0) {
            blob.reset();
            *pSecurityInfo = nullptr;
            return ret;
        }
    }

    QTRACE("ReadFileSecurityInfo: successfully read file security info\n");
    blob.release();  // the caller owns the blob now
    ret = 0;
    return ret;
}

// Opens |path| for the reader (a regular file, without blocking), with the
// messages the reader has always logged. True when |pFile| holds it.
bool OpenFile(const char *path, quarnel::OpenedFile *pFile)
{
    constexpr const char *kReader = "ReadFileSecurityInfo";
    const quarnel::OpenResult opened = path != nullptr ? quarnel::OpenRegularFile(path, pFile)
                                                       : quarnel::OpenResult::kNotOpened;
    if (opened == quarnel::OpenResult::kNotRegular) {
        QREFUSE_AS(VERIFY_ERR_IO, kReader, "ReadFileSecurityInfo: %s is not a regular file\n", path);
        return false;
    }
    if (opened != quarnel::OpenResult::kOpened) {
        QREFUSE_TRACE_AS(VERIFY_ERR_IO, kReader, "ReadFileSecurityInfo: Could not open file %s\n", path != nullptr ? path : "(null)");
        return false;
    }
    return true;
}

// ReadFileSecurityInfo as exported: the path opened and read through its
// descriptor.
int32_t ReadFileSecurityInfo(const char *path, uint8_t **pSecurityInfo, uint32_t *iSecurityInfoSize,
                             uint8_t *bIs64Bit)
{
    if (path == nullptr || pSecurityInfo == nullptr || iSecurityInfoSize == nullptr || bIs64Bit == nullptr) {
        if (bIs64Bit != nullptr)
            *bIs64Bit = 0;
        QREFUSE_TRACE(VERIFY_ERR_IO, "ReadFileSecurityInfo: Could not open file %s\n", path != nullptr ? path : "(null)");
        return -1;
    }
    quarnel::OpenedFile file;
    const bool opened = pe_reader::OpenFile(path, &file);
    *bIs64Bit = 0;
    if (!opened)
        return -1;
    return ReadFileSecurityInfo(file.source, path, pSecurityInfo, iSecurityInfoSize, bIs64Bit, nullptr);
}

}  // namespace pe_reader

// ---- SignedData walk, signer and chain checks ----

namespace verify {

using namespace quarnel;

constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
constexpr char kIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kContentTypeAttrOid[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigestAttrOid[] = "1.2.840.113549.1.9.4";

// What one verification may spend on decoded trees: the signature's and
// every element decoded from it later (keys, extension values). Measured
// with the allocator's counters, real signatures spend 11 to 26 times their
// table (Debian's 1.5 KB tables: 16-22 KB; an 11 KB osslsigncode table with
// a timestamp and a nested, timestamped signature: 294 KB), so a 20 KB table
// needs about 0.5 MiB. 16 MiB is 30 times that and keeps a whole
// verification, table included, below 25 MiB on every hostile shape
// measured (bench/hostile_peak.sh) and below 64 MiB on any input.
constexpr uint64_t kMaxVerificationDecodeBytes = uint64_t{16} << 20;

// ---- The stages of VerifyCertificate ----

// Stages 1 and 2: the content-type and message-digest attributes, the
// message digest against the content digest, and the digest of the
// attributes as a SET into |attributesDigest|.
// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF AttributeValue }
int32_t CheckAttributes(const SignerInfo *pSignerInfo, const uint8_t *pDigest, uint32_t nDigestSize,
                        HashType iHashType, uint8_t (&attributesDigest)[65], uint32_t *pAttributesDigestSize)
{
    int32_t ret = -1;
    ASN *pAttributes = pSignerInfo->authenticatedAttributes;
    if (pAttributes == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "Authenticated attribtues not found\n");
        return ret;
    }
    char szContentType[128] = {};
    if (pAttributes->m_nCount == 0) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "contentType is invalid\n");
        return ret;
    }
    const ASN *pMessageDigest = nullptr;
    uint32_t i = 0;
    for (const ASNNode *pCell = pAttributes->m_pHead; pCell != nullptr && i < pAttributes->m_nCount;
         pCell = pCell->next, ++i) {
        const ASN *pType = Child(pCell->oASN, 0);
        const ASN *pFirstValue = Child(Child(pCell->oASN, 1), 0);
        // An attribute without type, value set or first value counts as absent.
        if (pType == nullptr || pType->m_aValue == nullptr || pFirstValue == nullptr)
            continue;
        char szAttrType[128] = {};
        ConvertToOid(pType->m_aValue, pType->m_aValueSize, szAttrType);
        if (std::strcmp(szAttrType, kContentTypeAttrOid) == 0) {
            std::memset(szContentType, 0, sizeof szContentType);
            if (pFirstValue->m_aValue != nullptr)
                ConvertToOid(pFirstValue->m_aValue, pFirstValue->m_aValueSize, szContentType);
        } else if (std::strcmp(szAttrType, kMessageDigestAttrOid) == 0) {
            pMessageDigest = pFirstValue;
        }
    }
    if (std::strcmp(szContentType, kIndirectDataOid) != 0) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "contentType is invalid\n");
        return ret;
    }
    if (pMessageDigest == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "messageDigest is invalid\n");
        return ret;
    }

    if (pMessageDigest->m_aValueSize != nDigestSize) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "Hash sizes do not match\n");
        return ret;
    }
    if (!SameBytes(pMessageDigest->m_aValue, pDigest, nDigestSize)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "Hash do not match\n");
        return ret;
    }
    (void)GetHashAuthAttributes(pAttributes, attributesDigest, pAttributesDigestSize, iHashType);
    if (pMessageDigest->m_aValueSize != *pAttributesDigestSize || *pAttributesDigestSize > 64) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "Hash sizes do not match\n");
        return ret;
    }
    ret = 0;
    return ret;
}

// The publishers of |trust| for messages: "A" or "A or B".
std::array<char, 512> PublishersText(const quarnel::Trust &trust)
{
    std::array<char, 512> text{};
    size_t n = 0;
    for (size_t i = 0; i < trust.publishers.size(); ++i) {
        const quarnel::Publisher &p = trust.publishers[i];
        if (i != 0 && n + 4 < text.size()) {
            std::memcpy(&text[n], " or ", 4);
            n += 4;
        }
        if (n < text.size())
            n += quarnel::EscapedText(p.text, p.size, &text[n], text.size() - n);
    }
    if (trust.publishers.empty())
        std::snprintf(text.data(), text.size(), "%s", "(no publisher)");
    return text;
}

// Stage 3b: the signing certificate's subject holds exactly one
// commonName, a directory string decoded without loss, equal byte for byte
// to one of the publishers.
int32_t CheckPublisher(CertFacts &facts, const quarnel::Trust &trust, char (&publisher)[256])
{
    int32_t ret = -1;
    size_t nFound = 0;
    const char *found = "";
    const quarnel::CommonNameFind result = facts.CommonName(&found, &nFound);
    if (result == quarnel::CommonNameFind::kOne)
        std::memcpy(publisher, found, nFound + 1);
    if (result == quarnel::CommonNameFind::kSeveral) {
        QREFUSE_AS(VERIFY_ERR_PUBLISHER, kVerifyCertificate,
            "Signing cert has more than one commonName: the publisher must be exactly one\n");
        return ret;
    }
    if (result == quarnel::CommonNameFind::kNotString) {
        QREFUSE_AS(VERIFY_ERR_PUBLISHER, kVerifyCertificate,
            "Signing cert's commonName is not a directory string\n");
        return ret;
    }
    if (result == quarnel::CommonNameFind::kUndecodable) {
        QREFUSE_AS(VERIFY_ERR_PUBLISHER, kVerifyCertificate,
            "Signing cert's commonName does not decode to UTF-8 without loss\n");
        return ret;
    }
    bool bMatch = trust.bAnyPublisher;
    if (result == quarnel::CommonNameFind::kOne)
        for (const quarnel::Publisher &p : trust.publishers)
            bMatch = bMatch || (p.size == nFound && std::memcmp(p.text, found, nFound) == 0);
    if (!bMatch) {
        if (trust.bBuiltinPublisher) {
            QREFUSE_AS(VERIFY_ERR_PUBLISHER, kVerifyCertificate, "Signing cert is not from Pravik\n");
        } else {
            char shown[256] = "(none)";
            if (result == quarnel::CommonNameFind::kOne)
                (void)quarnel::EscapedText(found, nFound, shown, sizeof shown);
            QREFUSE_AS(VERIFY_ERR_PUBLISHER, kVerifyCertificate, "Signing cert is not from %s: its commonName is %s\n",
                       PublishersText(trust).data(), shown);
        }
        return ret;
    }
    if (trust.bAnyPublisher)
        QTRACE_AS(kVerifyCertificate, "Signing cert is accepted whatever its publisher\n");
    else if (trust.bBuiltinPublisher)
        QTRACE_AS(kVerifyCertificate, "Signing cert is from Pravik\n");
    else
        QTRACE_AS(kVerifyCertificate, "Signing cert is from %s\n", PublishersText(trust).data());
    ret = 0;
    return ret;
}

// Stage 3: the signing certificate, by the signer's issuer and serial, whose
// subject must name the expected publisher. Null when there is none; the
// commonName found goes to |publisher|.
X509Certificate *FindSigner(Verification &v, const X509Collection *pCollection, const SignerInfo *pSignerInfo,
                            uint32_t nSignature, const quarnel::Trust &trust, char (&publisher)[256])
{
    const ASN *pSerial = pSignerInfo->serialNumber;
    for (X509Certificate *pCert = NextNamedCertificate(pCollection, nullptr, pSignerInfo->issuer, pSerial);
         pCert != nullptr; pCert = NextNamedCertificate(pCollection, pCert, pSignerInfo->issuer, pSerial)) {
        QTRACE_AS(kVerifyCertificate, "Issuers match and serials match\n");
        CertFacts &facts = v.Facts(pCert);
        QTRACE_AS(kVerifyCertificate, "Issuer = %s\n", facts.IssuerText());
        QTRACE_AS(kVerifyCertificate, "cert subject = [%s]\n", facts.SubjectText());
        if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
            quarnel::ReportSigner(pReport, pCert->index);
        if (pCert->subject == nullptr || CheckPublisher(facts, trust, publisher) != 0) {
            if (!quarnel::RefusalRecorded())
                QREFUSE_AS(VERIFY_ERR_PUBLISHER, kVerifyCertificate, "Signing cert is not from Pravik\n");
            return nullptr;
        }
        // Unsigned arithmetic on purpose: an empty key wraps and passes.
        const uint32_t nKey = pCert->subjectPublicKey != nullptr ? pCert->subjectPublicKey->m_aValueSize : 0;
        if (nKey - 1u <= nSignature / 8u)
            continue;
        return pCert;
    }
    QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "RSA hash check failed!!!\n");
    return nullptr;
}

// Stage 4: the signer's RSA signature over the attributes digest.
int32_t CheckSignerSignature(const X509Certificate *pSigner, const ASN *pEncryptedDigest,
                             const uint8_t (&attributesDigest)[65], uint32_t nAttributesDigest, HashType iHashType)
{
    int32_t ret = -1;
    const uint32_t nSignature = pEncryptedDigest != nullptr ? pEncryptedDigest->m_aValueSize : 0;
    RsaPtr rsa(RSA_new());
    if (!rsa) {
        QREFUSE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "RSA_new failed: no key object for the signer's key\n");
        return ret;
    }
    RsaKeyRead key;
    ReadRsaKey(pSigner, &key, true);
    const int32_t nFill = key.nFill;
    bool bKeySet = false;
    if (!key.Decoded()) {
        QREFUSE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "FillASN1 head is NULL! [%d]\n", nFill);
    } else {
        QTRACE_AS(kVerifyCertificate, "Head is not NULL! [%d]\n", nFill);
        const ASN *pModulus = key.pModulus;
        if (pModulus == nullptr || pModulus->m_nTag != kTagInteger) {
            QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "public key modulus is invalid.\n");
            return ret;
        }
        QTRACE_AS(kVerifyCertificate, "Head oASN m_aValue. [%d]\n", static_cast<int>(pModulus->m_aValueSize));
        quarnel::BignumPtr modulus = quarnel::BignumOf(pModulus);
        if (!modulus) {
            QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "public key Modulus is invalid.\n");
            return ret;
        }
        QTRACE_AS(kVerifyCertificate, "Head oASN next oASN->m_aValue.\n");
        const ASN *pExponent = key.pExponent;
        if (pExponent == nullptr) {
            QTRACE_AS(kVerifyCertificate, "Head oASN next is NULL!\n");
        } else {
            QTRACE_AS(kVerifyCertificate, "next oASN->m_aValueSize = %d\n", static_cast<int>(pExponent->m_aValueSize));
            quarnel::BignumPtr exponent = quarnel::BignumOf(pExponent);
            if (!exponent) {
                QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "public key Exponent is invalid.\n");
                return ret;
            }
            QTRACE_AS(kVerifyCertificate, "Setting public key Modulus and Exponent\n");
            const int nSet = RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr);
            if (nSet == 1) {  // the key object owns the numbers now
                (void)modulus.release();
                (void)exponent.release();
                bKeySet = true;
            }
            QTRACE_AS(kVerifyCertificate, "Set public key Modulus and Exponent returned [%d]\n", nSet);
        }
    }

    QTRACE_AS(kVerifyCertificate, "iHashType [%d], len = %d\n", iHashType, static_cast<int>(nAttributesDigest));
    QTRACE_AS(kVerifyCertificate, "pSignerInfo->encryptedDigest->m_aValueSize [%u]\n", nSignature);
    const uint8_t *pSignature = pEncryptedDigest != nullptr ? pEncryptedDigest->m_aValue : nullptr;
    if (pSignature != nullptr) {
        QTRACE_AS(kVerifyCertificate, "p7Hash:\n");
        for (uint32_t k = 0; k < nAttributesDigest; ++k)
            QTRACE_AS(kVerifyCertificate, "%u: %02x", k, attributesDigest[k]);
        QTRACE_AS(kVerifyCertificate, "pSignerInfo->encryptedDigest->m_aValue:\n");
        for (uint32_t k = 0; k < nSignature; ++k)
            QTRACE_AS(kVerifyCertificate, "%u: %02x", k, pSignature[k]);
    } else {
        QREFUSE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "pSignerInfo->encryptedDigest->m_aValue is NULL!\n");
    }

    int nVerify = -1;
    const int nid = quarnel::RsaDigestNid(iHashType);
    if (bKeySet && nid != 0)
        nVerify = RSA_verify(nid, attributesDigest, nAttributesDigest, pSignature, nSignature, rsa.get());
    QTRACE_AS(kVerifyCertificate, "RSA_verify returned %d\n", nVerify);
    if (nVerify != 1) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "Error occurred while doing RSA hash verification. [%d]\n", nVerify);
        return ret;
    }
    QTRACE_AS(kVerifyCertificate, "RSA hash check successfull!!!\n");
    ret = 0;
    return ret;
}

// Stage 4 under a prepared policy, for an EC signing key or an ECDSA
// signature: both are needed, then the Ecdsa-Sig-Value in encryptedDigest
// over the attributes digest, then the EC floor.
int32_t CheckEcdsaSigner(Verification &v, const X509Certificate *pSigner, const ASN *pEncryptedDigest,
                         const uint8_t (&attributesDigest)[65], uint32_t nAttributesDigest, bool bEcdsaSignature,
                         const quarnel::Trust &trust)
{
    const KeyFacts &key = v.Facts(pSigner).Key();
    if (!bEcdsaSignature || !key.bEc) {
        QREFUSE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "Signing cert has %s key, and the signature is %s\n",
                   bEcdsaSignature ? "no EC" : "an EC", bEcdsaSignature ? "ECDSA" : "not ECDSA");
        return -1;
    }
    const uint8_t *pSig = pEncryptedDigest != nullptr ? pEncryptedDigest->m_aValue : nullptr;
    const size_t nSig = pEncryptedDigest != nullptr ? pEncryptedDigest->m_aValueSize : 0;
    if (CheckEcdsa(v, pSigner, attributesDigest, nAttributesDigest, pSig, nSig, "The signer", "Signing cert",
                   quarnel::kLogError, VERIFY_ERR_SIGNER, kVerifyCertificate) != 0) {
        if (!quarnel::RefusalRecorded())
            QREFUSE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "The signer's ECDSA signature does not verify\n");
        return -1;
    }
    QTRACE_AS(kVerifyCertificate, "ECDSA signature of the signer verified\n");
    const uint32_t nBits = key.ecBits;
    if (nBits < trust.minEcBits) {
        QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                   "Signing cert has a %u-bit EC key, smaller than the policy's floor of %u bits\n", nBits,
                   trust.minEcBits);
        return -1;
    }
    return 0;
}


// Stage 5: the chain, climbed from the signing certificate (chain.h); a
// climb that ends on a link that does not verify, or at an untrusted top
// without a digest of its own, is refused here in the words the signer
// check has always used.
int32_t ClimbAndCheck(Verification &v, const X509Collection *pCollection, const X509Certificate *pSigner,
                      const Trust &trust, ChainEnd *pEnd, ClimbPath &path)
{
    switch (ClimbChain(v, pCollection, pSigner, trust, pEnd, path)) {
    case ClimbEnd::kTop:
        return 0;
    case ClimbEnd::kRefused:
        return -1;
    case ClimbEnd::kLinkFailed:
        QREFUSE_TRACE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate, "hash check between parent and child failed.\n");
        return -1;
    case ClimbEnd::kNoHash:
        QREFUSE_TRACE_AS(VERIFY_ERR_UNTRUSTED, kVerifyCertificate, "Root cert does not contain a hash\n");
        return -1;
    }
    return -1;
}
// Stage 6: the top certificate's thumbprint, unless an anchor of the
// policy already ended the chain.
int32_t CheckTop(Verification &v, const X509Collection *pCollection, const ChainEnd &end, const Trust &trust,
                 const SignatureSeen &seen)
{
    int32_t ret = -1;
    const X509Certificate *pTop = end.pTop;
    if (end.pAnchor != nullptr) {
        QTRACE_AS(kVerifyCertificate, "Certificate %d is signed by anchor %u of the policy: %s\n",
                  static_cast<int>(pTop->index), end.pAnchor->index, v.Facts(end.pAnchor).SubjectText());
        ret = 0;
        return ret;
    }
    QTRACE_AS(kVerifyCertificate, "Certificate %d is the root cert\n", static_cast<int>(pTop->index));
    const uint8_t (&thumbprint)[20] = v.Facts(pTop).Sha1();
    QTRACE_AS(kVerifyCertificate, "SHA1 Thumbprint of root cert = ");
    QTRACE_AS(kVerifyCertificate, "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n", thumbprint[0],
              thumbprint[1], thumbprint[2], thumbprint[3], thumbprint[4], thumbprint[5], thumbprint[6],
              thumbprint[7], thumbprint[8], thumbprint[9]);
    QTRACE_AS(kVerifyCertificate, "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n", thumbprint[10],
              thumbprint[11], thumbprint[12], thumbprint[13], thumbprint[14], thumbprint[15], thumbprint[16],
              thumbprint[17], thumbprint[18], thumbprint[19]);
    if (end.anchored == Anchored::kGiven) {
        QTRACE_AS(kVerifyCertificate, "Certificate %d is an anchor of the policy\n", static_cast<int>(pTop->index));
        ret = 0;
        return ret;
    }
    if (end.anchored == Anchored::kListed256) {
        QTRACE_AS(kVerifyCertificate, "Certificate %d is trusted by its SHA-256 thumbprint\n",
                  static_cast<int>(pTop->index));
        ret = 0;
        return ret;
    }
    ret = quarnel::IsValidRoot(thumbprint, trust.keys);
    if (ret == 0)
        return ret;
    if (trust.bOwnPolicy) {
        RefuseUntrustedEnd(v, pCollection, pTop, trust, seen, kVerifyCertificate);
    } else {
        quarnel::RecordRefusal(VERIFY_ERR_UNTRUSTED, "Root is not trusted");  // logged by IsValidRoot
    }
    return ret;
}

// The checks up to the trusted top of the chain; the signing certificate,
// its commonName and thumbprint and the chain climbed go to |verdict|.
int32_t VerifyChainOf(Verification &v, X509Collection *pCollection, SignerInfo *pSignerInfo, const uint8_t *pDigest,
                      uint32_t nDigestSize, HashType iHashType, const quarnel::Trust &trust,
                      SignatureVerdict &verdict, bool bEcdsaSignature, const SignatureSeen &seen)
{
    int32_t ret = -1;
    uint8_t attributesDigest[65] = {};
    uint32_t nAttributesDigest = 0;
    if (CheckAttributes(pSignerInfo, pDigest, nDigestSize, iHashType, attributesDigest, &nAttributesDigest) != 0)
        return ret;
    const ASN *pEncryptedDigest = pSignerInfo->encryptedDigest;
    const uint32_t nSignature = pEncryptedDigest != nullptr ? pEncryptedDigest->m_aValueSize : 0;
    const X509Certificate *pSigner =
        FindSigner(v, pCollection, pSignerInfo, nSignature, trust, verdict.outcome.publisher);
    if (pSigner == nullptr)
        return ret;
    verdict.pSigner = pSigner;
    std::memcpy(verdict.outcome.signerSha1, v.Facts(pSigner).Sha1(), sizeof verdict.outcome.signerSha1);
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportSigner(pReport, pSigner->index);
    if (CheckCodeSigningUsage(v, pSigner) != 0)
        return ret;
    if (trust.bEcdsa && (bEcdsaSignature || v.Facts(pSigner).Key().bEc)) {
        if (CheckEcdsaSigner(v, pSigner, pEncryptedDigest, attributesDigest, nAttributesDigest, bEcdsaSignature,
                             trust) != 0)
            return ret;
    } else if (CheckSignerSignature(pSigner, pEncryptedDigest, attributesDigest, nAttributesDigest, iHashType) != 0) {
        return ret;
    } else if (trust.minRsaBits != 0) {
        const uint32_t nBits = v.Facts(pSigner).RsaBits();
        if (nBits < trust.minRsaBits) {
            QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                       "Signing cert has a %u-bit RSA key, smaller than the policy's floor of %u bits\n", nBits,
                       trust.minRsaBits);
            return ret;
        }
    }
    const int32_t climbed = ClimbAndCheck(v, pCollection, pSigner, trust, &verdict.end, verdict.path);
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr) {
        ClimbedCertificates certs;
        ReportClimb(pReport, v.FactsTable(), DescribeClimb(v, verdict.path, verdict.end, climbed == 0, trust, certs));
    }
    if (climbed != 0)
        return ret;
    ret = CheckTop(v, pCollection, verdict.end, trust, seen);
    return ret;
}

// VerifyCertificate under |trust|: the list of its checks. |pSigner| is the
// signer's SignerInfo element (null from the exported VerifyCertificate);
// what the checks found goes to |verdict|.
int32_t VerifyCertificate(Verification &v, X509Collection *pCollection, SignerInfo *pSignerInfo,
                          const uint8_t *pDigest, uint32_t nDigestSize, HashType iHashType, const Trust &trust,
                          const ASN *pSigner, SignatureVerdict &verdict)
{
    const SignatureSeen seen{pCollection, trust.bTimestamps ? pSigner : nullptr};
    // The walk has judged the signer's digestEncryptionAlgorithm: RSA, or
    // under a prepared policy ECDSA.
    bool bEcdsaSignature = false;
    if (trust.bEcdsa && pSigner != nullptr) {
        const ASN *pAttributes = Child(pSigner, 3);
        HashType named = HASH_NONE;
        bEcdsaSignature = quarnel::EcdsaAlgorithm(Child(pSigner, pAttributes != nullptr &&
                                                                     pAttributes->m_nTag == kTagContext0 ? 4 : 3),
                                                  &named) == quarnel::EcAlgorithm::kEcdsa;
    }
    const int32_t ret = VerifyChainOf(v, pCollection, pSignerInfo, pDigest, nDigestSize, iHashType, trust, verdict,
                                      bEcdsaSignature, seen);
    verdict.pSignerAsn = seen.pSigner;
    verdict.pEncryptedDigest = pSignerInfo->encryptedDigest;
    verdict.pCollection = pCollection;
    return ret;
}

// ---- The SignedData walk, stage by stage ----
//

// ContentInfo ::= SEQUENCE { contentType ContentType,
//                            content [0] EXPLICIT ANY DEFINED BY contentType }
// of a SignedData; the content ([0]), or null.
const ASN *CheckContentInfo(const ASN *pRoot)
{
    if (pRoot->m_nTag != kTagSequence) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid ASN1.\n");
        return nullptr;
    }
    const ASN *pContentType = Child(pRoot, 0);
    if (pContentType == nullptr || pContentType->m_aValue == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "ASN1 is not valid before ConvertToOid\n");
        return nullptr;
    }
    if (pContentType->m_nTag != kTagOid) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid contentType\n");
        return nullptr;
    }
    char szSignedDataOid[128] = {};
    ConvertToOid(pContentType->m_aValue, pContentType->m_aValueSize, szSignedDataOid);
    QTRACE_AS(kWalk, "Signed Data Oid = %s\n", szSignedDataOid);
    const ASN *pContent = Child(pRoot, 1);
    if (pContent == nullptr || pContent->m_nTag != kTagContext0) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid content\n");
        return nullptr;
    }
    if (std::strcmp(szSignedDataOid, kSignedDataOid) != 0) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Oid does not match signed oid\n");
        return nullptr;
    }
    return pContent;
}

// Stage 1: the blob, decoded strictly into |pRoot|, and its ContentInfo.
const ASN *DecodeContentInfo(const uint8_t *pSecurityInfo, uint32_t iSecurityInfoSize, ASN *pRoot)
{
    quarnel::DerElementAt at;
    switch (quarnel::DecodeSignature(pSecurityInfo, pSecurityInfo != nullptr ? iSecurityInfoSize : 0, pRoot, &at)) {
    case quarnel::SignatureDecode::kOk:
        break;
    case quarnel::SignatureDecode::kOverBudget:
        QREFUSE_AS(VERIFY_ERR_LIMIT, kWalk, "Signature refused: decoding it takes more than %u MiB\n",
                   static_cast<unsigned>(kMaxVerificationDecodeBytes >> 20));
        return nullptr;
    case quarnel::SignatureDecode::kTooDeep:
        QREFUSE_AS(VERIFY_ERR_LIMIT, kWalk, "Signature refused: its elements nest more than %u deep\n",
                   quarnel::MaxNestingDepth());
        return nullptr;
    case quarnel::SignatureDecode::kMalformed:
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Signature refused: it is not one complete DER element\n");
        return nullptr;
    case quarnel::SignatureDecode::kNonMinimalLength:
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                   "Signature refused: the element at offset %u (tag 0x%02x) has a non-minimal length\n", at.offset,
                   at.tag);
        return nullptr;
    case quarnel::SignatureDecode::kLongFormShortLength:
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                   "Signature refused: the element at offset %u (tag 0x%02x) has a long-form length under 128\n",
                   at.offset, at.tag);
        return nullptr;
    case quarnel::SignatureDecode::kHighTagNumber:
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                   "Signature refused: the element at offset %u (tag 0x%02x) uses the high-tag-number form\n",
                   at.offset, at.tag);
        return nullptr;
    }
    return CheckContentInfo(pRoot);
}

// Stage 2: SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo,
//     certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos }
// Returns SignedData with its contentInfo, or null.
const ASN *CheckSignedData(const ASN *pContent, const ASN **ppContentInfo)
{
    const ASN *pSignedData = Child(pContent, 0);
    if (pSignedData == nullptr || pSignedData->m_nTag != kTagSequence || pSignedData->m_nCount < 4) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid SignedData\n");
        return nullptr;
    }
    const ASN *pVersion = Child(pSignedData, 0);
    if (pVersion == nullptr || pVersion->m_nTag != kTagInteger) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid Version\n");
        return nullptr;
    }
    // digestAlgorithms DigestAlgorithmIdentifiers ::= SET OF DigestAlgorithmIdentifier
    if (!IsTag(Child(pSignedData, 1), kTagSet)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignedData digestAlgorithms is not a SET\n");
        return nullptr;
    }
    const ASN *pContentInfo = Child(pSignedData, 2);
    const ASN *pInnerType = Child(pContentInfo, 0);
    if (pInnerType == nullptr || pContentInfo->m_nTag != kTagSequence) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid ASN1 for signed data.\n");
        return nullptr;
    }
    if (pInnerType->m_nTag != kTagOid) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid contentType for signed data\n");
        return nullptr;
    }
    *ppContentInfo = pContentInfo;
    return pSignedData;
}

// Stage 3: the certificates, when SignedData's child 3 is the [0] set.
// Returns the position after them (3 or 4), or -1.
int32_t ReadCertificates(const ASN *pSignedData, X509Collection *pCollection, bool bEcdsa)
{
    const ASN *pCertContent = Child(pSignedData, 3);
    if (pCertContent == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "certContent not found\n");
        return -1;
    }
    if (pCertContent->m_nTag != kTagContext0)
        return 3;
    // The cells are walked in order (the set may be large). Certificates
    // are numbered as the collection holds them, other choices left out.
    const ASNNode *pCell = pCertContent->m_pHead;
    uint32_t nCerts = 0;
    for (uint32_t i = 0; i < pCertContent->m_nCount; ++i) {
        ASN *pCert = pCell != nullptr ? pCell->oASN : nullptr;
        pCell = pCell != nullptr ? pCell->next : nullptr;
        if (OtherCertificateChoice(pCert, i, "The signature", kWalk))
            continue;
        QTRACE_AS(kWalk, "\n\nProcessing cert %d\n", static_cast<int>(nCerts));
        if (quarnel::AddCertificate(pCollection, pCert, nCerts, quarnel::kLogError, bEcdsa,
                                    quarnel::kStrictlyDecoded) != 0) {
            QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Could not read Certificate\n");
            return -1;
        }
        if (CheckCertificateShape(pCollection->tail, nCerts) != 0)
            return -1;
        QTRACE_AS(kWalk, "\n\n");
        ++nCerts;
    }
    return 4;
}

// Stage 4: the CRL set, skipped, and the signer set at the position reached,
// read into the signer record. Returns the signer set, or null.
const ASN *ReadSigner(const ASN *pSignedData, int32_t next, SignerInfo *pSignerInfo,
                      const X509Collection *pCollection)
{
    const ASN *pCrls = Child(pSignedData, next);
    if (pCrls != nullptr && pCrls->m_nTag == kTagContext1) {
        QTRACE_AS(kWalk, "Crls is present\n");
        ++next;
    }
    ASN *pSignerInfos = Child(pSignedData, next);
    if (pSignerInfos == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Signer info not found\n");
        return nullptr;
    }
    // SignerInfos ::= SET OF SignerInfo, the last element of SignedData.
    if (pSignerInfos->m_nTag != kTagSet) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "signerInfos is not a SET\n");
        return nullptr;
    }
    if (Child(pSignedData, next + 1) != nullptr) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignedData has elements after signerInfos\n");
        return nullptr;
    }
    QTRACE_AS(kWalk, "signerInfo is present with count = %d\n", static_cast<int>(pSignerInfos->m_nCount));
    (void)SetSignerInfo(pSignerInfo, pSignerInfos);
    if (CheckSignerShape(pSignerInfos) != 0 || CheckSignerIssuerEncoding(pSignerInfos, pSignerInfo, pCollection) != 0)
        return nullptr;
    return pSignerInfos;
}

// Stage 5: the inner content type must be the indirect-data identifier.
int32_t CheckInnerType(const ASN *pContentInfo)
{
    const ASN *pInnerType = Child(pContentInfo, 0);
    if (pInnerType->m_aValue == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid SpcIndirectDataContent\n");
        return -1;
    }
    char szContentOid[128] = {};
    ConvertToOid(pInnerType->m_aValue, pInnerType->m_aValueSize, szContentOid);
    QTRACE_AS(kWalk, "Content Oid = %s\n", szContentOid);
    if (std::strcmp(szContentOid, kIndirectDataOid) != 0) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Oid does not match spcIndirectDataContext oid\n");
        return -1;
    }
    return 0;
}

// Stage 6: the signed image digest.
// contentInfo ::= SEQUENCE { contentType, content [0] EXPLICIT SpcIndirectDataContent }
// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
// DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
// Returns the digest element with SpcIndirectDataContent, or null.
const ASN *SignedImageDigest(const ASN *pContentInfo, const ASN **ppIndirectData)
{
    const ASN *pExplicit = Child(pContentInfo, 1);
    const ASN *pIndirectData = Child(pExplicit, 0);
    const ASN *pDigestInfo = Child(pIndirectData, 1);
    const ASN *pSignedDigest = Child(pDigestInfo, 1);
    if (pSignedDigest == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kWalk, "Invalid SpcIndirectDataContent\n");
        return nullptr;
    }
    const char *pWrong = nullptr;
    if (pExplicit->m_nTag != kTagContext0 || CountOf(pExplicit) != 1 || CountOf(pContentInfo) != 2)
        pWrong = "contentInfo content is not one [0] element";
    else if (pIndirectData->m_nTag != kTagSequence || CountOf(pIndirectData) != 2)
        pWrong = "SpcIndirectDataContent is not a SEQUENCE of data and messageDigest";
    else if (pDigestInfo->m_nTag != kTagSequence || CountOf(pDigestInfo) != 2 ||
             !IsTag(Child(pDigestInfo, 0), kTagSequence))
        pWrong = "DigestInfo is not a SEQUENCE of digestAlgorithm and digest";
    else if (pSignedDigest->m_nTag != kTagOctetString)
        pWrong = "DigestInfo digest is not an OCTET STRING";
    if (pWrong != nullptr) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "%s\n", pWrong);
        return nullptr;
    }
    *ppIndirectData = pIndirectData;
    return pSignedDigest;
}

// Stage 7: the digest selected by the signed digest's size, and the file's
// image digest compared with it: the linear digest, and when it differs the
// digest by sections; a match of either is a match (the layout records
// which). Without |pImage|, the file at |path| is hashed linearly, as
// GetFileHash does. Returns the selection, or null.
const DigestFacts *CompareImageDigest(const ASN *pSignedDigest, const Image *pImage, const char *path,
                                       uint8_t bIs64Bit, Outcome &found)
{
    const uint32_t iMessageDigestSize = pSignedDigest->m_aValueSize;
    QTRACE_AS(kWalk, "the file was hashed with a hash of length %d\n", static_cast<int>(iMessageDigestSize));
    const DigestFacts *pChoice = DigestOfSize(iMessageDigestSize);
    if (pChoice == nullptr || pSignedDigest->m_aValue == nullptr) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Unsupported Hash algorithm\n");
        return nullptr;
    }
    QTRACE_AS(kWalk, "%s from certificate = ", pChoice->name);
    for (uint32_t i = 0; i < iMessageDigestSize; ++i)
        QTRACE_AS(kWalk, "%02x", pSignedDigest->m_aValue[i]);

    quarnel::ImageDigest digest;
    int32_t hashed = -1;
    if (pImage != nullptr && pImage->Taken(pChoice->type) != nullptr) {
        digest = *pImage->Taken(pChoice->type);
        hashed = 0;
    } else if (pImage != nullptr) {
        // Every type the file's signatures want, in the one pass.
        HashType types[5] = {pChoice->type};
        uint32_t nTypes = 1;
        for (uint32_t i = 0; i < pImage->nWanted; ++i)
            if (pImage->wanted[i] != pChoice->type && nTypes < 5)
                types[nTypes++] = pImage->wanted[i];
        hashed = quarnel::ImageDigests(*pImage->source, bIs64Bit, std::span<const HashType>(types, nTypes),
                                       pImage->taken, pImage->layout, &pImage->table, "GetFileHash");
        if (hashed == 0) {
            pImage->nTaken = nTypes;
            digest = pImage->taken[0];
        }
    } else {
        hashed = GetFileHash(path, digest.linear, &digest.linearSize, pChoice->type, bIs64Bit);
        std::memcpy(digest.sections, digest.linear, sizeof digest.linear);
        digest.sectionsSize = digest.linearSize;
    }
    if (hashed != 0) {
        QREFUSE_AS(VERIFY_ERR_IO, kWalk, "Failed to compute file hash\n");
        return nullptr;
    }
    const uint32_t iHashLen = digest.linearSize;
    if (iHashLen != iMessageDigestSize) {
        QREFUSE_AS(VERIFY_ERR_DIGEST, kWalk, "Hash sizes mismatch. iMessageDigestSize=%u iHashLen=%u\n",
                   iMessageDigestSize, iHashLen);
        return nullptr;
    }
    // The digest by sections hashes the headers up to SizeOfHeaders only: a
    // section table that ends past it is not covered, and then that digest
    // is not tried.
    const quarnel::PeLayout *pLayout = pImage != nullptr ? pImage->layout : nullptr;
    const bool bTableHashed = pLayout == nullptr || pLayout->sectionTableEnd <= pLayout->sizeOfHeaders;
    const bool linear = std::memcmp(digest.linear, pSignedDigest->m_aValue, iMessageDigestSize) == 0;
    const bool bySections = !linear && bTableHashed &&
                            std::memcmp(digest.sections, digest.linear, iMessageDigestSize) != 0 &&
                            std::memcmp(digest.sections, pSignedDigest->m_aValue, iMessageDigestSize) == 0;
    if (bySections)
        QTRACE_AS(kWalk, "the image digest by sections matches the signed one\n");
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportDigest(pReport, pChoice->type, pSignedDigest->m_aValue, iMessageDigestSize,
                              bySections ? digest.sections : digest.linear, iMessageDigestSize, bySections,
                              linear || bySections);
    if (pImage != nullptr && pImage->layout != nullptr) {
        quarnel::TraceLayout(pImage->layout, bySections, kWalk);
        found.layout = pImage->layout->findings;
    }
    if (!linear && !bySections) {
        if (!bTableHashed && (pLayout->findings & LAYOUT_GAP) != 0) {
            QREFUSE_AS(VERIFY_ERR_DIGEST, kWalk,
                       "Section table at 0x%llx ends at 0x%llx, past SizeOfHeaders 0x%x: the digest by sections, "
                       "which hashes the headers that far only, is not tried, and the linear digest does not match\n",
                       static_cast<unsigned long long>(pLayout->sectionTableOffset),
                       static_cast<unsigned long long>(pLayout->sectionTableEnd), pLayout->sizeOfHeaders);
            return nullptr;
        }
        QREFUSE_AS(VERIFY_ERR_DIGEST, kWalk, "File hash does not match hash from signature\n");
        return nullptr;
    }
    // The digest by sections skips the gaps, and the loader maps what lies
    // before a section's PointerToRawData down to the file alignment: a
    // match by sections stands only over zero gaps.
    if (bySections && pLayout != nullptr && (pLayout->findings & LAYOUT_GAP_NONZERO) != 0) {
        QREFUSE_AS(VERIFY_ERR_UNSIGNED_DATA, kWalk,
                   "Image digest matches only by sections, and the gap of %llu bytes at 0x%llx, which it does not "
                   "cover, holds non-zero bytes\n",
                   static_cast<unsigned long long>(pLayout->firstNonZeroGap.size),
                   static_cast<unsigned long long>(pLayout->firstNonZeroGap.offset));
        return nullptr;
    }
    return pChoice;
}

// Subsystems of EFI images: application, boot-service driver, runtime
// driver, ROM.
constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiRom = 13;

// Stages 2 to 8 for one signature, from its ContentInfo's content ([0]);
// what they found goes to |verdict|.
int32_t JudgeStages(Verification &v, const ASN *pContent, X509Collection *pCollection, SignerInfo *pSignerInfo,
                    const char *path, uint8_t bIs64Bit, const Image *pImage, const Trust &trust,
                    SignatureVerdict &verdict)
{
    int32_t ret = -1;
    const ASN *pContentInfo = nullptr;
    const ASN *pSignedData = CheckSignedData(pContent, &pContentInfo);
    if (pSignedData == nullptr)
        return ret;
    const int32_t next = ReadCertificates(pSignedData, pCollection, trust.bEcdsa);
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportCertificates(pReport, v.FactsTable(), pCollection);
    if (next < 0)
        return ret;
    const ASN *pSignerInfos = ReadSigner(pSignedData, next, pSignerInfo, pCollection);
    if (pSignerInfos == nullptr || CheckInnerType(pContentInfo) != 0)
        return ret;
    const ASN *pIndirectData = nullptr;
    const ASN *pSignedDigest = SignedImageDigest(pContentInfo, &pIndirectData);
    if (pSignedDigest == nullptr)
        return ret;
    HashType named = HASH_NONE;
    const int32_t agreed = CheckSignerAlgorithms(pSignedData, pSignerInfos, pIndirectData, trust, &named);
    if (named != HASH_NONE)
        verdict.outcome.digestType = named;
    if (agreed != 0)
        return ret;
    const DigestFacts *pChoice = CompareImageDigest(pSignedDigest, pImage, path, bIs64Bit, verdict.outcome);
    if (pChoice == nullptr)
        return ret;

    QTRACE_AS(kWalk, "Message Digest");
    uint8_t contentDigest[65] = {};
    uint32_t nContentDigest = 0;
    (void)GetHashStr(pIndirectData->m_aValue, pIndirectData->m_aValueSize, contentDigest, &nContentDigest,
                     pChoice->type);
    const uint16_t subsystem = pImage != nullptr && pImage->layout != nullptr ? pImage->layout->subsystem : 0;
    verdict.bEfiImage = subsystem >= kSubsystemEfiApplication && subsystem <= kSubsystemEfiRom;
    ret = VerifyCertificate(v, pCollection, pSignerInfo, contentDigest, nContentDigest, pChoice->type, trust,
                            Child(pSignerInfos, 0), verdict);
    return ret;
}

// One signature judged in an outcome of its own: its refusals are its
// verdict's, never the file's.
int32_t JudgeSignature(Verification &v, const ASN *pContent, X509Collection *pCollection, SignerInfo *pSignerInfo,
                       const char *path, uint8_t bIs64Bit, const Image *pImage, const Trust &trust,
                       SignatureVerdict *pVerdict)
{
    OutcomeScope scope(&pVerdict->outcome);
    pVerdict->ret = JudgeStages(v, pContent, pCollection, pSignerInfo, path, bIs64Bit, pImage, trust, *pVerdict);
    return pVerdict->ret;
}

// Signature 0 alone, under the first-signature rule, as the older entry
// points judge a file: its verdict is the file's.
int32_t JudgeFirstSignature(const FileSignatures &file, const Trust &trust)
{
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportBeginSignature(pReport, 0, -1);
    SignatureVerdict verdict;
    (void)verify::JudgeSignature(*file.pVerification, file.pContent, file.pCollection, file.pSignerInfo, file.path,
                                 file.bIs64Bit, file.pImage, trust, &verdict);
    ReportVerdict(quarnel::CurrentReport(), verdict.ret, verdict.outcome);
    AdoptVerdict(verdict.outcome, 0);
    return verdict.ret;
}

// GetPKCS7ContentInfo under |trust|, hashing |pImage| (the file the blob was
// read from) when it holds one, else the file at |path|. |judge| decides
// from the file's signatures; null: signature 0 alone decides.
int32_t GetPKCS7ContentInfo(const uint8_t *pSecurityInfo, uint32_t iSecurityInfoSize, ASN *pRoot,
                            X509Collection *pCollection, SignerInfo *pSignerInfo, const char *path, uint8_t bIs64Bit,
                            const Image *pImage, const Trust &trust, FileJudge judge = nullptr)
{
    int32_t ret = -1;
    if (pRoot == nullptr || pCollection == nullptr || pSignerInfo == nullptr || path == nullptr) {
        QREFUSE(VERIFY_ERR_MALFORMED, "GetPKCS7ContentInfo: missing record or file path\n");
        return ret;
    }
    // Everything decoded from here on draws from one budget, and every
    // certificate link checked from another.
    quarnel::DecodeBudgetScope budget(kMaxVerificationDecodeBytes);
    Verification v(quarnel::kStrictlyDecoded);

    // The first signature is the one judged, unless a judge of the file
    // adopts another's verdict.
    if (Outcome *pFile = CurrentOutcome(); pFile != nullptr)
        pFile->signature = 0;
    const ASN *pContent = DecodeContentInfo(pSecurityInfo, iSecurityInfoSize, pRoot);
    if (pContent == nullptr)
        return ret;
    const FileSignatures file{pRoot, pContent, pCollection, pSignerInfo, pSecurityInfo, iSecurityInfoSize,
                              path,  bIs64Bit, pImage,      &v};
    ret = (judge != nullptr ? judge : JudgeFirstSignature)(file, trust);
    if (ret != 0 && budget.Exhausted()) {
        // The budget's refusal decides over what it made fail on the way.
        QREPLACE(VERIFY_ERR_LIMIT, "Signature refused: decoding its parts takes more than %u MiB\n",
                static_cast<unsigned>(kMaxVerificationDecodeBytes >> 20));
    } else if (v.LinksExhausted()) {
        // Refused whatever verified: a countersignature or another signature
        // may have spent the budget.
        QREPLACE(VERIFY_ERR_LIMIT,
                "Signature refused: its signatures and countersignatures need more than %u certificate links "
                "checked\n", MAX_CHAIN_LINK_CHECKS);
        ret = -1;
    } else if (v.FactsTable().NoMemory()) {
        // A certificate judged without its facts proves nothing.
        QREPLACE(VERIFY_ERR_MEMORY, "malloc() failed\n");
        ret = -1;
    }
    return ret;
}

int32_t VerifySource(const quarnel::ByteSource &source, const char *name, const Trust &trust,
                     quarnel::PeLayout *pLayout, FileJudge judge)
{
    constexpr const char *kDriver = "VerifySignature";
    if (name == nullptr)
        name = "(null)";
    quarnel::MallocPtr<quarnel::PeLayout> ownLayout;
    if (pLayout == nullptr) {
        ownLayout.reset(static_cast<quarnel::PeLayout *>(std::calloc(1, sizeof(quarnel::PeLayout))));
        if (!ownLayout) {
            QREFUSE_AS(VERIFY_ERR_MEMORY, kDriver, "malloc() failed\n");
            return -1;
        }
        pLayout = ownLayout.get();
    } else {
        *pLayout = quarnel::PeLayout{};
    }

    uint8_t *pSecurityInfo = nullptr;
    uint32_t iSecurityInfoSize = 0;
    uint8_t bIs64Bit = 0;
    const int32_t nRead =
        pe_reader::ReadFileSecurityInfo(source, name, &pSecurityInfo, &iSecurityInfoSize, &bIs64Bit, pLayout);
    QTRACE_AS(kDriver, "Read File Security return: %d\n", nRead);
    quarnel::MallocPtr<uint8_t> blob(pSecurityInfo);
    if (!blob) {
        QREFUSE_TRACE_AS(VERIFY_ERR_NO_SIGNATURE, kDriver, "VerifySignature: Could not find signature in file %s\n",
                         name);
        return -1;
    }

    Image image;
    image.source = &source;
    image.layout = pLayout;
    image.table.header = std::span<const uint8_t>(pLayout->tableHeader);
    image.table.rest = std::span<const uint8_t>(blob.get(), iSecurityInfoSize);
    // Every signature tree of this verification comes from one arena,
    // dropped after the tree and the certificate records that borrow from it.
    quarnel::SignatureArenaScope arena;
    ASN root{};
    X509Collection collection{};
    SignerInfo signer{};
    const int32_t ret =
        GetPKCS7ContentInfo(blob.get(), iSecurityInfoSize, &root, &collection, &signer, name, bIs64Bit, &image, trust,
                            judge);
    blob.reset();
    quarnel::ReleaseSignatureTree(&root);
    DestroyX509Collection(&collection);
    return ret == 0 ? 0 : -1;
}

// VerifySignature under |trust|: the path opened once (a regular file,
// without blocking), then verified through its descriptor, or in memory when
// the file is small enough to be read whole.
int32_t VerifySignature(const char *path, const Trust &trust)
{
    quarnel::OpenedFile file;
    if (!pe_reader::OpenFile(path, &file)) {
        QTRACE("Read File Security return: %d\n", -1);
        QTRACE("VerifySignature: Could not find signature in file %s\n", path != nullptr ? path : "(null)");
        return -1;
    }
    const quarnel::WholeFile whole(file.source);
    return verify::VerifySource(whole.Source(), path, trust, nullptr, nullptr);
}
}  // namespace verify
}  // namespace

// ---- What the later layers call back ----

namespace quarnel {

bool OpenFile(const char *path, OpenedFile *pFile) { return pe_reader::OpenFile(path, pFile); }

const ASN *CheckContentInfo(const ASN *pRoot) { return verify::CheckContentInfo(pRoot); }

const ASN *DecodeContentInfo(const uint8_t *pSecurityInfo, uint32_t iSecurityInfoSize, ASN *pRoot)
{
    return verify::DecodeContentInfo(pSecurityInfo, iSecurityInfoSize, pRoot);
}

int32_t JudgeSignature(Verification &v, const ASN *pContent, X509Collection *pCollection, SignerInfo *pSignerInfo,
                       const char *path, uint8_t bIs64Bit, const Image *pImage, const Trust &trust,
                       SignatureVerdict *pVerdict)
{
    return verify::JudgeSignature(v, pContent, pCollection, pSignerInfo, path, bIs64Bit, pImage, trust, pVerdict);
}

void AdoptVerdict(const Outcome &signature, int32_t index)
{
    Outcome *pFile = CurrentOutcome();
    if (pFile == nullptr)
        return;
    const uint32_t layout = pFile->layout;
    *pFile = signature;
    pFile->layout = layout | signature.layout;
    pFile->signature = index;
}



int32_t VerifySource(const ByteSource &source, const char *name, const Trust &trust, PeLayout *pLayout,
                     FileJudge judge)
{
    return verify::VerifySource(source, name, trust, pLayout, judge);
}

}  // namespace quarnel

// ---- The exported operations ----

extern "C" uint32_t ConvertToUint32(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return (static_cast<uint32_t>(b0) << 24) | (static_cast<uint32_t>(b1) << 16) |
           (static_cast<uint32_t>(b2) << 8) | static_cast<uint32_t>(b3);
}

extern "C" uint16_t ConvertToUint16(uint8_t b0, uint8_t b1)
{
    return static_cast<uint16_t>((b0 << 8) | b1);
}

extern "C" int32_t ReadFileSecurityInfo(const char *path, uint8_t **pSecurityInfo,
                                        uint32_t *iSecurityInfoSize, uint8_t *bIs64Bit)
{
    return pe_reader::ReadFileSecurityInfo(path, pSecurityInfo, iSecurityInfoSize, bIs64Bit);
}


extern "C" int32_t VerifyCertificate([[maybe_unused]] ASN *pContentInfo, X509Collection *pCollection,
                                     SignerInfo *pSignerInfo, const uint8_t *pDigest, uint32_t nDigestSize,
                                     HashType iHashType)
{
    if (pCollection == nullptr || pSignerInfo == nullptr) {
        QERROR("VerifyCertificate: no certificate collection or signer record\n");
        return -1;
    }
    quarnel::Outcome outcome;
    quarnel::OutcomeScope scope(&outcome);
    quarnel::Verification v;
    quarnel::SignatureVerdict verdict;
    return verify::VerifyCertificate(v, pCollection, pSignerInfo, pDigest, nDigestSize, iHashType,
                                     quarnel::BuiltinTrust(), nullptr, verdict);
}


extern "C" int32_t GetPKCS7ContentInfo(const uint8_t *pSecurityInfo, uint32_t iSecurityInfoSize, ASN *pRoot,
                                       X509Collection *pCollection, SignerInfo *pSignerInfo, const char *path,
                                       uint8_t bIs64Bit)
{
    quarnel::Outcome outcome;
    quarnel::OutcomeScope scope(&outcome);
    return verify::GetPKCS7ContentInfo(pSecurityInfo, iSecurityInfoSize, pRoot, pCollection, pSignerInfo, path,
                                       bIs64Bit, nullptr, quarnel::BuiltinTrust());
}

extern "C" int32_t VerifySignatureWithPolicy(const char *path, const VerifyPolicy *pPolicy)
{
    quarnel::Outcome outcome;
    quarnel::OutcomeScope scope(&outcome);
    if (pPolicy == nullptr)
        return verify::VerifySignature(path, quarnel::BuiltinTrust());
    quarnel::ResolvedPolicy resolved;
    if (!quarnel::ResolvePolicy(pPolicy, resolved))
        return -1;
    return verify::VerifySignature(path, resolved.trust);
}

extern "C" int32_t VerifySignature(const char *path)
{
    return VerifySignatureWithPolicy(path, nullptr);
}
