// SPDX-License-Identifier: Apache-2.0
// verifywinsign.cpp: the verification driver: the entry point, the reader of
// the PE certificate table, the walk over the PKCS #7 SignedData, and the
// signer, publisher, chain and root checks.
// RSA_* are the deprecated calls the signer check makes on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarnel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <span>
#include <string_view>


#include "bytes.h"
#include "certificate.h"
#include "decode.h"
#include "ec_check.h"
#include "fileio.h"
#include "log.h"
#include "ossl.h"
#include "names.h"
#include "report.h"
#include "rsa_check.h"
#include "timestamp.h"
#include "trust.h"

// ---- PE certificate-table reader ----
//
// The reader takes its header fields from the first 4096-byte block of the
// file, except e_lfanew (read whole) and the COFF Machine, which are read from
// the file itself; then it reads the certificate table after its first
// WIN_CERTIFICATE header. Cabinet files are refused. For a verification it
// also reads the section table and the table's entries into the image's
// layout, and refuses sections outside the signed part.

namespace {
namespace pe_reader {

constexpr size_t FILE_BUF_BLOCK_SIZE = 4096;
constexpr size_t kMinFileSize = 64;
constexpr size_t kLfanewOffset = 0x3C;
constexpr uint32_t kWinCertificateHeaderSize = 8;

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
    if (offset + size <= block.Remaining() && block.Sub(static_cast<size_t>(offset), size, &field)) {
        for (size_t i = 0; i < size; ++i)
            if (!field.ReadU8(&out[i]))
                return false;
        return true;
    }
    return source.ReadAt(offset, std::span<uint8_t>(out, size)) == size;
}

// Little-endian fields of the header block, assembled most significant byte
// first. The callers have checked that the block holds them.
uint16_t BlockU16(const quarnel::ByteReader &block, uint32_t offset)
{
    uint8_t b0 = 0;
    uint8_t b1 = 0;
    if (!block.At(offset, &b0) || !block.At(offset + 1, &b1))
        return 0;
    return ConvertToUint16(b1, b0);
}

uint32_t BlockU32(const quarnel::ByteReader &block, uint32_t offset)
{
    quarnel::ByteReader field;
    std::array<uint8_t, 4> b{};
    if (!block.Sub(offset, 4, &field))
        return 0;
    for (uint8_t &v : b)
        if (!field.ReadU8(&v))
            return 0;
    return ConvertToUint32(b[3], b[2], b[1], b[0]);
}

uint32_t AlignUp8(uint32_t v) { return v + ((8 - v % 8) % 8); }

// The size of the DER element that |content| starts with (identifier,
// length and contents), or 0 when it does not start with a SEQUENCE of
// definite length that lies inside it.
uint32_t DerElementSize(quarnel::ByteReader content)
{
    uint8_t tag = 0;
    uint8_t first = 0;
    if (!content.ReadU8(&tag) || tag != 0x30 || !content.ReadU8(&first))
        return 0;
    uint32_t length = first;
    uint32_t header = 2;
    if (first >= 0x80) {
        const size_t n = first & 0x7F;
        if (n == 0 || n > 4 || !content.ReadBE(n, &length))
            return 0;  // indefinite, or longer than any table
        header += static_cast<uint32_t>(n);
    }
    if (length > content.Remaining())
        return 0;
    return header + length;
}

// The WIN_CERTIFICATE entries of the table, each { dwLength, wRevision,
// wCertificateType, bCertificate[dwLength - 8] } padded to 8 bytes, and the
// findings about bytes the entries do not account for. |rest| holds the
// table after its first header. A first entry whose dwLength does not fit
// the table (it is never examined otherwise) spans the whole table; a later
// one ends the walk.
void ReadEntries(quarnel::PeLayout *pLayout, const quarnel::ByteReader &rest)
{
    const uint32_t size = pLayout->tableSize;
    const uint32_t base = pLayout->tableOffset;
    uint32_t at = 0;
    while (pLayout->nEntries < quarnel::kMaxCertEntries && size - at >= kWinCertificateHeaderSize) {
        quarnel::ByteReader header(pLayout->tableHeader, sizeof pLayout->tableHeader);
        if (at != 0 && !rest.Sub(at - kWinCertificateHeaderSize, kWinCertificateHeaderSize, &header))
            break;
        quarnel::WinCertEntry entry;
        if (!header.ReadU32LE(&entry.length) || !header.ReadU16LE(&entry.revision) || !header.ReadU16LE(&entry.type))
            break;
        const bool fits = entry.length >= kWinCertificateHeaderSize && entry.length <= size - at;
        if (!fits && at != 0)
            break;
        const uint32_t contentEnd = fits ? at + entry.length : size;
        const uint32_t paddedEnd = fits && AlignUp8(contentEnd) <= size ? AlignUp8(contentEnd) : contentEnd;
        quarnel::ByteReader content;
        const uint32_t contentAt = at + kWinCertificateHeaderSize;
        uint32_t derSize = 0;
        if (rest.Sub(contentAt - kWinCertificateHeaderSize, contentEnd - contentAt, &content))
            derSize = DerElementSize(content);
        const uint32_t derEnd = contentAt + derSize;
        entry.offset = base + at;
        entry.end = base + paddedEnd;
        entry.derEnd = base + derEnd;
        pLayout->entries[pLayout->nEntries++] = entry;

        // After the element: zero bytes up to the next multiple of 8 are the
        // padding the format asks for; anything else is not signed.
        bool uncovered = paddedEnd > AlignUp8(derEnd);
        quarnel::ByteReader tail;
        if (!uncovered && rest.Sub(derEnd - kWinCertificateHeaderSize, paddedEnd - derEnd, &tail)) {
            uint8_t b = 0;
            while (!uncovered && tail.ReadU8(&b))
                uncovered = b != 0;
        }
        if (uncovered) {
            if (pLayout->afterSignatureBytes == 0)
                pLayout->firstAfterSignature = quarnel::FileSpan{uint64_t{base} + derEnd, paddedEnd - derEnd};
            pLayout->afterSignatureBytes += paddedEnd - derEnd;
            pLayout->findings |= LAYOUT_AFTER_SIGNATURE;
        }
        at = paddedEnd;
    }
    if (at < size) {
        pLayout->afterLastEntry = quarnel::FileSpan{uint64_t{base} + at, size - at};
        pLayout->findings |= LAYOUT_AFTER_LAST_ENTRY;
    }
}

}  // namespace pe_reader
}  // namespace

extern "C" uint32_t ConvertToUint32(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return (static_cast<uint32_t>(b0) << 24) | (static_cast<uint32_t>(b1) << 16) |
           (static_cast<uint32_t>(b2) << 8) | static_cast<uint32_t>(b3);
}

extern "C" uint16_t ConvertToUint16(uint8_t b0, uint8_t b1)
{
    return static_cast<uint16_t>((b0 << 8) | b1);
}

namespace {
namespace pe_reader {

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
        pLayout->subsystem = BlockU16(block, iPEOffset + kSubsystemOffset);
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
        ReadEntries(pLayout, quarnel::ByteReader(blob.get(), blobSize));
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
    const bool opened = OpenFile(path, &file);
    *bIs64Bit = 0;
    if (!opened)
        return -1;
    return ReadFileSecurityInfo(file.source, path, pSecurityInfo, iSecurityInfoSize, bIs64Bit, nullptr);
}

}  // namespace pe_reader
}  // namespace

extern "C" int32_t ReadFileSecurityInfo(const char *path, uint8_t **pSecurityInfo,
                                        uint32_t *iSecurityInfoSize, uint8_t *bIs64Bit)
{
    return pe_reader::ReadFileSecurityInfo(path, pSecurityInfo, iSecurityInfoSize, bIs64Bit);
}


// ---- SignedData walk, signer and chain checks, entry point ----

namespace {
namespace verify {

// The expected publisher: the commonName entry, as names are rendered, of
// the one publisher whose signatures are accepted. The signing certificate's
// subject must hold a commonName attribute whose value is exactly the name
// after the label; a subject that merely contains this text is refused.
constexpr std::string_view EXPECTED_PUBLISHER_ENTRY = "CN=Pravik Technology Inc.";
constexpr std::string_view kCommonNameLabel = "CN=";
constexpr std::string_view EXPECTED_PUBLISHER_NAME = EXPECTED_PUBLISHER_ENTRY.substr(kCommonNameLabel.size());
static_assert(EXPECTED_PUBLISHER_ENTRY.size() == 25);
static_assert(EXPECTED_PUBLISHER_ENTRY.starts_with(kCommonNameLabel));

// At most this many certificate links (RSA verifications) are checked in one
// verification: every chain of every signature and countersignature
// together. A bag of certificates sharing one name costs passes x
// certificates checks per climb, and a file holds up to 16 signatures with 4
// countersignatures each, so a bound per climb let one file ask for about
// 2,600. Real files need few: SumatraPDF.exe (two signatures, a PKCS #9
// countersignature on one and an RFC 3161 token on the other, anchors from
// Debian's CA bundle) needs 7, the msal runtime DLLs (a Microsoft token) 2,
// shim 3, the Debian EFI images 1. The costliest link OpenSSL takes, a
// 3072-bit key with a 3071-bit public exponent, costs 5.9 ms here (a
// 16384-bit key with e = 65537 costs 0.9 ms), so the bound holds a hostile
// file to about 0.4 s of RSA, where 2,600 links cost 15 s.
constexpr uint32_t MAX_CHAIN_LINK_CHECKS = 64;

// The stages and checks of VerifyCertificate log under its name.
constexpr char kVerifyCertificate[] = "VerifyCertificate";

constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
constexpr char kIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kContentTypeAttrOid[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigestAttrOid[] = "1.2.840.113549.1.9.4";

// Identifier bodies (content octets) read from certificates.
constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};                                    // 2.5.29.15
constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};                            // 2.5.29.19
constexpr uint8_t kOidExtKeyUsage[] = {0x55, 0x1D, 0x25};                                 // 2.5.29.37
constexpr uint8_t kOidAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};                   // 2.5.29.37.0
constexpr uint8_t kOidCodeSigning[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x03};  // 1.3.6.1.5.5.7.3.3
constexpr uint8_t kOidTimeStamping[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08};  // 1.3.6.1.5.5.7.3.8
constexpr uint8_t kOidLifetimeSigning[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0A, 0x03, 0x0D};  // 1.3.6.1.4.1.311.10.3.13

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kTagContext1 = 0xA1;

// keyUsage bits 0 (digitalSignature) and 5 (keyCertSign), in the first byte
// after the unused-bits count.
constexpr uint8_t kDigitalSignatureMask = 0x80;
constexpr uint8_t kKeyCertSignMask = 0x04;

using quarnel::RsaPtr;
using quarnel::ScopedAsn;

// Digest selection by the size of the signed image digest.
struct DigestChoice {
    uint32_t size;
    HashType type;
    const char *name;
};
constexpr DigestChoice kDigestChoices[] = {
    {16, HASH_MD5, "MD5"},       {20, HASH_SHA1, "SHA1"},     {32, HASH_SHA256, "SHA256"},
    {48, HASH_SHA384, "SHA384"}, {64, HASH_SHA512, "SHA512"},
};

// n bytes equal; empty runs are equal whatever the pointers.
bool SameBytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    return n == 0 || (a != nullptr && b != nullptr && std::memcmp(a, b, n) == 0);
}

bool ValueIs(const ASN *pElement, std::span<const uint8_t> want)
{
    return pElement->m_aValueSize == want.size() && SameBytes(pElement->m_aValue, want.data(), want.size());
}

// A certificate's name text equals the signer's issuer area (a terminated
// text of at most 1023 characters; an unterminated area matches nothing).
bool SameIssuer(const char *pCertIssuer, const char (&signerIssuer)[1024])
{
    return pCertIssuer != nullptr && strnlen(signerIssuer, sizeof signerIssuer) < sizeof signerIssuer &&
           std::strcmp(pCertIssuer, signerIssuer) == 0;
}


// The child of |pParent| at |index|, or null (also for a null parent).
ASN *Child(const ASN *pParent, int32_t index)
{
    return pParent != nullptr ? GetPointerForIndex(pParent, index) : nullptr;
}


using quarnel::Extension;
using quarnel::IssuerName;
using quarnel::SubjectName;
using quarnel::TbsOf;

// Names are compared as encoded, never as rendered text: a NUL, a ", "
// inside a value or another string type can never make two names equal.
bool SameName(const ASN *a, const ASN *b) { return a != nullptr && b != nullptr && quarnel::SameEncoding(a, b); }

// |pIssuer|'s subject is |pCert|'s issuer.
bool Issues(const X509Certificate *pIssuer, const X509Certificate *pCert)
{
    return SameName(SubjectName(pIssuer), IssuerName(pCert));
}

// Issuer and subject are the same name.
bool SelfIssued(const X509Certificate *pCert) { return SameName(IssuerName(pCert), SubjectName(pCert)); }

// A Name as display text (values decoded and escaped), for messages.
std::array<char, 512> NameText(const ASN *pName)
{
    std::array<char, 512> text{};
    if (pName != nullptr)
        (void)quarnel::NameDisplayText(pName, text.data(), text.size());
    return text;
}

// The extension |oid|'s extnValue, which must be exactly one strict DER
// element, decoded into |value|. An extension list that cannot be walked,
// or one that names |oid| twice, is unreadable.
Extension FindExtension(const X509Certificate *pCert, std::span<const uint8_t> oid, ScopedAsn &value)
{
    const ASN *pValue = nullptr;
    const Extension found = quarnel::FindExtensionValue(pCert, oid, &pValue);
    if (found != Extension::kFound)
        return found;
    if (quarnel::DecodeStrictElement(pValue->m_aValue, pValue->m_aValueSize, &value.asn) !=
        quarnel::SignatureDecode::kOk)
        return Extension::kUnreadable;
    return Extension::kFound;
}

// pathLenConstraint INTEGER (0..MAX); a value beyond 32 bits is no limit.
bool ReadPathLen(const ASN *pInteger, uint32_t *pMax)
{
    quarnel::ByteReader bytes(pInteger->m_aValue, pInteger->m_aValueSize);
    uint8_t b = 0;
    if (!bytes.At(0, &b) || (b & 0x80) != 0)
        return false;
    while (bytes.Remaining() > 1 && bytes.At(0, &b) && b == 0)
        (void)bytes.Skip(1);
    if (bytes.Remaining() > 4) {
        *pMax = UINT32_MAX;
        return true;
    }
    return bytes.ReadBE(bytes.Remaining(), pMax);
}

// How a certificate is named in messages: embedded certificates by their
// position in the signature ("Certificate 2"), anchors by theirs in the
// policy ("Anchor 0").
struct CertRef {
    const X509Certificate *pCert;
    bool bAnchor;
    const char *Kind() const { return bAnchor ? "Anchor" : "Certificate"; }
    unsigned Index() const { return pCert->index; }
};

// NetscapeCertType ::= BIT STRING { sslClient (0), sslServer (1), smime (2),
//     objectSigning (3), reserved (4), sslCA (5), smimeCA (6), objectSigningCA (7) }
// Read for code signing: a signing certificate that carries it must set
// objectSigning, an issuer objectSigningCA; it never restricts a TSA's chain.
constexpr uint8_t kOidNetscapeCertType[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x01};  // 2.16.840.1.113730.1.1
constexpr uint8_t kObjectSigningMask = 0x10;
constexpr uint8_t kObjectSigningCaMask = 0x01;

// The identifiers of the extensions the checks read; a critical extension
// of any other kind is not processed, so a certificate carrying one is
// refused. Key identifiers only link certificates and never restrict them.
constexpr uint8_t kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};     // 2.5.29.14
constexpr uint8_t kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};   // 2.5.29.35
// certificatePolicies is read as a verifier that requires no policy reads
// it (initial policy set anyPolicy, no explicit policy required): a
// well-formed one never restricts the chain. The library builds no policy
// tree, so policyConstraints (2.5.29.36), inhibitAnyPolicy (2.5.29.54) and
// policyMappings (2.5.29.33), which can require an explicit policy or change
// which policies hold below, stay unprocessed: critical, they are refused.
constexpr uint8_t kOidCertificatePolicies[] = {0x55, 0x1D, 0x20};  // 2.5.29.32
constexpr std::span<const uint8_t> kProcessedExtensions[] = {
    kOidBasicConstraints, kOidKeyUsage, kOidExtKeyUsage, kOidSubjectKeyId, kOidAuthorityKeyId, kOidNetscapeCertType,
    kOidCertificatePolicies,
};

// An OBJECT IDENTIFIER in DER: at least one subidentifier, each in base 128
// with no leading 0x80 byte, the last byte of each below 0x80.
bool WellFormedOid(const ASN *pOid)
{
    if (pOid == nullptr || pOid->m_nTag != kTagOid || pOid->m_aValueSize == 0)
        return false;
    quarnel::ByteReader bytes(pOid->m_aValue, pOid->m_aValueSize);
    bool bStart = true;
    uint8_t b = 0;
    while (bytes.ReadU8(&b)) {
        if (bStart && b == 0x80)
            return false;
        bStart = (b & 0x80) == 0;
    }
    return bStart;
}

// certificatePolicies ::= SEQUENCE SIZE (1..MAX) OF PolicyInformation
// PolicyInformation ::= SEQUENCE { policyIdentifier OBJECT IDENTIFIER,
//     policyQualifiers SEQUENCE SIZE (1..MAX) OF PolicyQualifierInfo OPTIONAL }
// PolicyQualifierInfo ::= SEQUENCE { policyQualifierId OBJECT IDENTIFIER,
//     qualifier ANY DEFINED BY policyQualifierId }
// The number of policies, no policy named twice; 0 when the extension is
// absent, unreadable or not of this form. Qualifiers are informative only:
// their form is read, not their text.
uint32_t CertificatePolicyCount(const X509Certificate *pCert)
{
    ScopedAsn policies;
    if (FindExtension(pCert, kOidCertificatePolicies, policies) != Extension::kFound ||
        policies.asn.m_nTag != kTagSequence)
        return 0;
    uint32_t n = 0;
    for (const ASNNode *pCell = policies.asn.m_pHead; pCell != nullptr; pCell = pCell->next, ++n) {
        const ASN *pInfo = pCell->oASN;
        const ASN *pId = Child(pInfo, 0);
        const ASN *pQualifiers = Child(pInfo, 1);
        if (pInfo == nullptr || pInfo->m_nTag != kTagSequence || !WellFormedOid(pId) || Child(pInfo, 2) != nullptr)
            return 0;
        if (pQualifiers != nullptr) {
            if (pQualifiers->m_nTag != kTagSequence || pQualifiers->m_pHead == nullptr)
                return 0;
            for (const ASNNode *pQ = pQualifiers->m_pHead; pQ != nullptr; pQ = pQ->next)
                if (pQ->oASN == nullptr || pQ->oASN->m_nTag != kTagSequence || !WellFormedOid(Child(pQ->oASN, 0)) ||
                    Child(pQ->oASN, 1) == nullptr || Child(pQ->oASN, 2) != nullptr)
                    return 0;
        }
        for (const ASNNode *pEarlier = policies.asn.m_pHead; pEarlier != pCell; pEarlier = pEarlier->next) {
            const ASN *pOther = Child(pEarlier->oASN, 0);
            if (pOther->m_aValueSize == pId->m_aValueSize &&
                SameBytes(pOther->m_aValue, pId->m_aValue, pId->m_aValueSize))
                return 0;
        }
    }
    return n;
}

// Every extension marked critical is one the library processes.
int32_t CheckCriticalExtensions(CertRef cert)
{
    int32_t ret = -1;
    const ASN *pList = nullptr;
    if (quarnel::ExtensionsOf(cert.pCert, &pList) == Extension::kAbsent) {
        ret = 0;
        return ret;
    }
    for (const ASNNode *pCell = pList != nullptr ? pList->m_pHead : nullptr; pCell != nullptr; pCell = pCell->next) {
        const ASN *pId = Child(pCell->oASN, 0);
        const ASN *pCritical = Child(pCell->oASN, 1);
        if (pId == nullptr || pId->m_nTag != kTagOid)
            continue;  // the extension checks refuse an unreadable list
        const bool bCritical = pCritical != nullptr && pCritical->m_nTag == kTagBoolean &&
                               pCritical->m_aValueSize == 1 && pCritical->m_aValue != nullptr &&
                               pCritical->m_aValue[0] != 0;
        if (!bCritical)
            continue;
        bool bProcessed = false;
        for (std::span<const uint8_t> oid : kProcessedExtensions)
            bProcessed = bProcessed || ValueIs(pId, oid);
        if (bProcessed && ValueIs(pId, kOidCertificatePolicies)) {
            const uint32_t nPolicies = CertificatePolicyCount(cert.pCert);
            if (nPolicies == 0) {
                QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                    "%s %u has an unreadable certificatePolicies extension\n", cert.Kind(), cert.Index());
                return ret;
            }
            QTRACE_AS(kVerifyCertificate,
                      "%s %u has a critical certificatePolicies of %u %s: no policy is required, so it does not "
                      "restrict the chain\n", cert.Kind(), cert.Index(), nPolicies, nPolicies == 1 ? "policy" : "policies");
        }
        if (!bProcessed) {
            char szOid[128] = {};
            if (pId->m_aValue != nullptr)
                ConvertToOid(pId->m_aValue, pId->m_aValueSize, szOid);
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u carries the critical extension %s, which the library does not process\n", cert.Kind(),
                cert.Index(), szOid);
            return ret;
        }
    }
    ret = 0;
    return ret;
}

// What a chain is climbed for: the code signer's, or a TSA's.
enum class Purpose { kCodeSigning, kTimeStamping };

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
// kAbsent, or whether the usage lists |purpose| (code signing by default)
// or anyExtendedKeyUsage; |bAnyCounts| false: |purpose| itself only.
enum class CodeSigning { kAbsent, kAllowed, kRefused, kUnreadable };
CodeSigning CodeSigningUsage(const X509Certificate *pCert, std::span<const uint8_t> purpose = kOidCodeSigning,
                             bool bAnyCounts = true)
{
    ScopedAsn usage;
    Extension found = FindExtension(pCert, kOidExtKeyUsage, usage);
    if (found == Extension::kFound && usage.asn.m_nTag != kTagSequence)
        found = Extension::kUnreadable;
    if (found == Extension::kUnreadable)
        return CodeSigning::kUnreadable;
    if (found == Extension::kAbsent)
        return CodeSigning::kAbsent;
    for (const ASNNode *pCell = usage.asn.m_pHead; pCell != nullptr; pCell = pCell->next) {
        const ASN *pPurpose = pCell->oASN;
        if (pPurpose != nullptr && pPurpose->m_nTag == kTagOid &&
            (ValueIs(pPurpose, purpose) || (bAnyCounts && ValueIs(pPurpose, kOidAnyExtendedKeyUsage))))
            return CodeSigning::kAllowed;
    }
    return CodeSigning::kRefused;
}

// KeyUsage ::= BIT STRING { digitalSignature (0), ..., keyCertSign (5), ... }
// The first byte of named bits, or kAbsent/kUnreadable.
Extension KeyUsageBits(const X509Certificate *pCert, uint8_t *pBits)
{
    ScopedAsn usage;
    Extension found = FindExtension(pCert, kOidKeyUsage, usage);
    if (found == Extension::kFound && usage.asn.m_nTag != kTagBitString)
        found = Extension::kUnreadable;
    if (found != Extension::kFound)
        return found;
    *pBits = 0;
    quarnel::ByteReader value(usage.asn.m_aValue, usage.asn.m_aValueSize);
    (void)value.At(1, pBits);  // no named bit set: nothing allowed
    return Extension::kFound;
}

// The first byte of named bits of the Netscape Cert Type, or kAbsent/kUnreadable.
Extension NetscapeCertTypeBits(const X509Certificate *pCert, uint8_t *pBits)
{
    ScopedAsn type;
    Extension found = FindExtension(pCert, kOidNetscapeCertType, type);
    if (found == Extension::kFound && type.asn.m_nTag != kTagBitString)
        found = Extension::kUnreadable;
    if (found != Extension::kFound)
        return found;
    *pBits = 0;
    quarnel::ByteReader value(type.asn.m_aValue, type.asn.m_aValueSize);
    (void)value.At(1, pBits);  // no named bit set: nothing allowed
    return Extension::kFound;
}

// |issuer| signs |pChild| in the accepted chain, so it must be a CA,
// whether embedded, pinned or an anchor: basicConstraints with cA TRUE, a
// pathLenConstraint that allows the |nBelow| CA certificates already climbed
// above the signing certificate, keyCertSign when it carries keyUsage, code
// signing when it carries extendedKeyUsage, objectSigningCA when it carries
// a Netscape Cert Type, and no critical extension the library does not
// process. A TSA's issuers must allow time stamping in place of code
// signing; their Netscape Cert Type is not read.
int32_t CheckIssuer(CertRef issuer, const X509Certificate *pChild, uint32_t nBelow,
                    Purpose purpose = Purpose::kCodeSigning)
{
    int32_t ret = -1;
    const X509Certificate *pIssuer = issuer.pCert;

    // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
    //                                 pathLenConstraint INTEGER (0..MAX) OPTIONAL }
    ScopedAsn constraints;
    Extension found = FindExtension(pIssuer, kOidBasicConstraints, constraints);
    if (found == Extension::kFound && constraints.asn.m_nTag != kTagSequence)
        found = Extension::kUnreadable;
    if (found == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u has an unreadable extensions list or basicConstraints extension\n", issuer.Kind(), issuer.Index());
        return ret;
    }
    bool bCa = false;
    const ASN *pPathLen = nullptr;
    if (found == Extension::kFound) {
        const ASN *pNext = Child(&constraints.asn, 0);
        if (pNext != nullptr && pNext->m_nTag == kTagBoolean) {
            bCa = pNext->m_aValueSize == 1 && pNext->m_aValue != nullptr && pNext->m_aValue[0] != 0;
            pNext = Child(&constraints.asn, 1);
        }
        if (pNext != nullptr && pNext->m_nTag == kTagInteger)
            pPathLen = pNext;
    }
    // A self-issued version 1 certificate has no extensions to say so and
    // is taken for a CA, as OpenSSL takes it: old roots are of this kind.
    if (found == Extension::kAbsent && pIssuer->version == 0 && SelfIssued(pIssuer))
        bCa = true;
    if (!bCa) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u is not a CA (no basicConstraints with cA TRUE) and may not issue certificate %u\n", issuer.Kind(),
            issuer.Index(), pChild->index);
        return ret;
    }
    if (pPathLen != nullptr) {
        uint32_t nMax = 0;
        if (!ReadPathLen(pPathLen, &nMax)) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate, "%s %u has an invalid pathLenConstraint\n", issuer.Kind(),
                issuer.Index());
            return ret;
        }
        if (nBelow > nMax) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u allows %u CA certificates below it (pathLenConstraint), the chain has %u\n", issuer.Kind(),
                issuer.Index(), nMax, nBelow);
            return ret;
        }
    }

    uint8_t bits = 0;
    found = KeyUsageBits(pIssuer, &bits);
    if (found == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u has an unreadable extensions list or keyUsage extension\n", issuer.Kind(), issuer.Index());
        return ret;
    }
    if (found == Extension::kFound && (bits & kKeyCertSignMask) == 0) {
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u may not sign certificates: its keyUsage lacks keyCertSign\n", issuer.Kind(), issuer.Index());
        return ret;
    }

    const bool bTsa = purpose == Purpose::kTimeStamping;
    switch (CodeSigningUsage(pIssuer, bTsa ? std::span<const uint8_t>(kOidTimeStamping) : kOidCodeSigning)) {
    case CodeSigning::kAbsent:
    case CodeSigning::kAllowed:
        break;
    case CodeSigning::kUnreadable:
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u has an unreadable extensions list or extendedKeyUsage extension\n", issuer.Kind(), issuer.Index());
        return ret;
    case CodeSigning::kRefused:
        if (bTsa) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u may not issue timestamping certificates: its extendedKeyUsage lists neither timeStamping "
                "nor anyExtendedKeyUsage\n", issuer.Kind(), issuer.Index());
            return ret;
        }
        QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
            "%s %u may not issue code-signing certificates: its extendedKeyUsage lists neither codeSigning "
            "nor anyExtendedKeyUsage\n", issuer.Kind(), issuer.Index());
        return ret;
    }
    if (!bTsa) {
        found = NetscapeCertTypeBits(pIssuer, &bits);
        if (found == Extension::kUnreadable) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u has an unreadable extensions list or Netscape Cert Type extension\n", issuer.Kind(),
                issuer.Index());
            return ret;
        }
        if (found == Extension::kFound && (bits & kObjectSigningCaMask) == 0) {
            QREFUSE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                "%s %u may not issue code-signing certificates: its Netscape Cert Type lacks objectSigningCA\n",
                issuer.Kind(), issuer.Index());
            return ret;
        }
    }
    ret = CheckCriticalExtensions(issuer);
    return ret;
}

// The signing certificate's usages: an extendedKeyUsage must allow code
// signing, a keyUsage must allow digitalSignature, a Netscape Cert Type
// objectSigning; no unprocessed critical extension.
int32_t CheckCodeSigningUsage(const X509Certificate *pSigner)
{
    int32_t ret = -1;
    switch (CodeSigningUsage(pSigner)) {
    case CodeSigning::kAbsent:
    case CodeSigning::kAllowed:
        break;
    case CodeSigning::kUnreadable:
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
            "Signing cert has an unreadable extensions list or extendedKeyUsage extension\n");
        return ret;
    case CodeSigning::kRefused:
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
            "Signing cert is not for code signing: its extendedKeyUsage lists neither codeSigning "
            "nor anyExtendedKeyUsage\n");
        return ret;
    }
    uint8_t bits = 0;
    const Extension found = KeyUsageBits(pSigner, &bits);
    if (found == Extension::kUnreadable) {
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate, "Signing cert has an unreadable keyUsage extension\n");
        return ret;
    }
    if (found == Extension::kFound && (bits & kDigitalSignatureMask) == 0) {
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
            "Signing cert may not sign: its keyUsage lacks digitalSignature\n");
        return ret;
    }
    switch (NetscapeCertTypeBits(pSigner, &bits)) {
    case Extension::kAbsent:
        break;
    case Extension::kUnreadable:
        QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate, "Signing cert has an unreadable Netscape Cert Type extension\n");
        return ret;
    case Extension::kFound:
        if ((bits & kObjectSigningMask) == 0) {
            QREFUSE_AS(VERIFY_ERR_USAGE, kVerifyCertificate,
                "Signing cert is not for code signing: its Netscape Cert Type lacks objectSigning\n");
            return ret;
        }
        break;
    }
    ret = CheckCriticalExtensions({pSigner, false});
    return ret;
}

// The SHA-1 and SHA-256 thumbprints of the whole certificate; both stay all
// zero when the certificate cannot be encoded or digested.
struct Thumbprints {
    uint8_t sha1[21] = {};
    uint8_t sha256[32] = {};
};
Thumbprints ThumbprintsOf(const X509Certificate *pCert)
{
    Thumbprints t;
    uint8_t *pBytes = nullptr;
    uint32_t nBytes = 0;
    if (pCert->certASN != nullptr)
        (void)GetBytes(pCert->certASN, &pBytes, &nBytes, 0);
    quarnel::MallocPtr<uint8_t> bytes(pBytes);
    if (bytes) {
        (void)GetHashStr(bytes.get(), nBytes, t.sha1, nullptr, HASH_SHA1);
        uint8_t sha256[65] = {};
        if (GetHashStr(bytes.get(), nBytes, sha256, nullptr, HASH_SHA256) == 0)
            std::memcpy(t.sha256, sha256, sizeof t.sha256);
    }
    return t;
}

// The SHA-1 thumbprint into the 21-byte area (all zero on failure).
void Thumbprint(const X509Certificate *pCert, uint8_t (&thumbprint)[21])
{
    const Thumbprints t = ThumbprintsOf(pCert);
    std::memcpy(thumbprint, t.sha1, sizeof thumbprint);
}

// Lower-case hex of a thumbprint, for messages.
std::array<char, 41> ThumbprintHex(const uint8_t (&thumbprint)[21])
{
    std::array<char, 41> hex{};
    for (size_t i = 0; i < 20; ++i)
        std::snprintf(&hex[2 * i], 3, "%02x", thumbprint[i]);
    return hex;
}

// ---- What one verification trusts ----
//
// The built-in policy: the one publisher and TRUSTED_KEYS. A caller's
// VerifyPolicy names its own publisher, thumbprints and anchors and is
// resolved once per call; a TrustPolicy is resolved when it is built. The
// checks only read the resulting Trust, so calls with different policies
// never meet.

constexpr quarnel::Publisher kBuiltinPublishers[] = {
    {EXPECTED_PUBLISHER_NAME.data(), static_cast<uint32_t>(EXPECTED_PUBLISHER_NAME.size())}};
constexpr char kPolicyOperation[] = "VerifySignatureWithPolicy";
using quarnel::Trust;

// A VerifyPolicy resolved for one call: the trust and what it points into.
struct ResolvedPolicy {
    quarnel::Trust trust = quarnel::BuiltinTrust();
    quarnel::Publisher publisher{};
    quarnel::AnchorSet anchors;
};

// Resolves |pPolicy| (never null) into |resolved|; false, after a
// priority-2 message, for a policy that cannot be used. A policy trusts
// only what it names: thumbprints or anchors it gives replace the built-in
// table; with neither, the built-in table stays.
bool ResolvePolicy(const VerifyPolicy *pPolicy, ResolvedPolicy &resolved)
{
    constexpr const char *kOp = kPolicyOperation;
    quarnel::Trust &trust = resolved.trust;
    trust.bOwnPolicy = true;
    if (pPolicy->publisher != nullptr) {
        if (pPolicy->publisher[0] == '\0') {
            QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: its publisher is an empty name\n");
            return false;
        }
        resolved.publisher = {pPolicy->publisher, static_cast<uint32_t>(strnlen(pPolicy->publisher, UINT32_MAX))};
        trust.publishers = {&resolved.publisher, 1};
        trust.bBuiltinPublisher = false;
    }
    if (pPolicy->trustedKeys != nullptr) {
        trust.keys = {pPolicy->trustedKeys, pPolicy->trustedKeyCount};
        static constexpr uint8_t kZero[20] = {};
        for (uint32_t i = 0; i < pPolicy->trustedKeyCount; ++i) {
            if (std::memcmp(pPolicy->trustedKeys[i], kZero, sizeof kZero) == 0) {
                QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: trusted thumbprint %u is all zero\n", i);
                return false;
            }
        }
    } else if (pPolicy->trustedKeyCount != 0) {
        QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: it counts %u trusted thumbprints but gives none\n",
                   pPolicy->trustedKeyCount);
        return false;
    } else if (pPolicy->anchorCount != 0) {
        trust.keys = {};  // anchors without thumbprints: the built-in roots are not trusted
    }
    if (pPolicy->anchorCount != 0 && (pPolicy->anchors == nullptr || pPolicy->anchorSizes == nullptr)) {
        QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: it counts %u anchors but gives no anchors or no sizes\n",
                   pPolicy->anchorCount);
        return false;
    }
    for (uint32_t i = 0; i < pPolicy->anchorCount; ++i) {
        switch (resolved.anchors.Add(pPolicy->anchors[i], pPolicy->anchorSizes[i], quarnel::kLogTrace)) {
        case quarnel::AnchorSet::Added::kOk:
            continue;
        case quarnel::AnchorSet::Added::kNoMemory:
            QREFUSE_AS(VERIFY_ERR_MEMORY, kOp, "Policy refused: no memory for its %u anchors\n", pPolicy->anchorCount);
            return false;
        case quarnel::AnchorSet::Added::kNotCertificate:
            QREFUSE_AS(VERIFY_ERR_POLICY, kOp, "Policy refused: anchor %u is not a DER certificate\n", i);
            return false;
        }
    }
    trust.pAnchors = &resolved.anchors;
    return true;
}

// How the climb's current certificate is trusted.
enum class Anchored { kNo, kListed, kListed256, kGiven };

// A certificate whose SHA-1 or SHA-256 thumbprint the policy lists, or that
// is identical to one of its anchors, ends the climb. Logs nothing.
Anchored TrustOf(const X509Certificate *pCert, const quarnel::Trust &trust)
{
    const Thumbprints t = ThumbprintsOf(pCert);
    static constexpr uint8_t kZero[20] = {};
    if (std::memcmp(t.sha1, kZero, sizeof kZero) == 0)
        return Anchored::kNo;
    for (const auto &key : trust.keys)
        if (std::memcmp(t.sha1, key, sizeof key) == 0)
            return Anchored::kListed;
    for (const auto &key : trust.keys256)
        if (std::memcmp(t.sha256, key, sizeof key) == 0)
            return Anchored::kListed256;
    uint8_t sha1[20];
    std::memcpy(sha1, t.sha1, sizeof sha1);
    if (trust.pAnchors != nullptr && trust.pAnchors->Holds(sha1, t.sha256))
        return Anchored::kGiven;
    return Anchored::kNo;
}

// The bits of |pCert|'s RSA modulus, or 0 when it has no readable RSA key.
uint32_t RsaKeyBits(const X509Certificate *pCert)
{
    ScopedAsn key;
    const ASN *pKeyBits = pCert->subjectPublicKey;
    if (pKeyBits == nullptr)
        return 0;
    quarnel::ByteReader bits(pKeyBits->m_aValue, pKeyBits->m_aValueSize);
    if (!bits.Skip(1) || FillASN1(bits.Data(), static_cast<uint32_t>(bits.Remaining()), &key.asn) != 0)
        return 0;
    const ASN *pModulus = Child(&key.asn, 0);
    if (pModulus == nullptr || pModulus->m_nTag != kTagInteger)
        return 0;
    quarnel::ByteReader modulus(pModulus->m_aValue, pModulus->m_aValueSize);
    uint8_t first = 0;
    while (modulus.Remaining() > 1 && modulus.At(0, &first) && first == 0)
        (void)modulus.Skip(1);
    if (!modulus.At(0, &first) || first == 0)
        return 0;
    uint32_t nBits = static_cast<uint32_t>(modulus.Remaining()) * 8;
    for (uint8_t mask = 0x80; (first & mask) == 0; mask >>= 1)
        --nBits;
    return nBits;
}

// ---- ECDSA (prepared policies only) ----
//
// Where RSA is checked, a prepared policy also takes an EC key on a named
// curve (ec_check.h) and an ECDSA signature; these say why one is refused.

// A refusal at |priority|: 2 on the file's own chain, 9 for a
// countersignature, whose refusal is its own record's.
#define QREFUSE_AT_AS(priority, status, function, fmt, ...)                 \
    do {                                                                     \
        QLOG_AS((priority), function, fmt __VA_OPT__(, ) __VA_ARGS__);       \
        ::quarnel::RecordRefusal((status), fmt __VA_OPT__(, ) __VA_ARGS__);  \
    } while (0)

// Why an EC key cannot be used, after "has ".
std::array<char, 192> EcKeyProblem(quarnel::EcKeyRead read, const quarnel::EcKey &key)
{
    std::array<char, 192> text{};
    using quarnel::EcKeyRead;
    switch (read) {
    case EcKeyRead::kOk:
    case EcKeyRead::kNotEc: std::snprintf(text.data(), text.size(), "no EC key"); break;
    case EcKeyRead::kUnreadable: std::snprintf(text.data(), text.size(), "an EC key that cannot be read"); break;
    case EcKeyRead::kNoCurve: std::snprintf(text.data(), text.size(), "an EC key without a named curve"); break;
    case EcKeyRead::kExplicitCurve:
        std::snprintf(text.data(), text.size(), "an EC key with explicit curve parameters, which are refused");
        break;
    case EcKeyRead::kOtherCurve:
        std::snprintf(text.data(), text.size(), "an EC key on curve %s, which is not P-256, P-384 or P-521",
                      key.curveOid);
        break;
    case EcKeyRead::kPointSize:
        std::snprintf(text.data(), text.size(), "an EC key whose point does not have the size of a %s point",
                      key.curve);
        break;
    case EcKeyRead::kOffCurve:
        std::snprintf(text.data(), text.size(), "an EC key whose point is not on curve %s", key.curve);
        break;
    case EcKeyRead::kNoMemory: std::snprintf(text.data(), text.size(), "an EC key that cannot be built"); break;
    }
    return text;
}

// What is wrong with an Ecdsa-Sig-Value, after "ECDSA signature value ".
const char *EcSignatureProblem(quarnel::EcSignatureForm form)
{
    switch (form) {
    case quarnel::EcSignatureForm::kOk: return "is well formed";
    case quarnel::EcSignatureForm::kNotSequence: return "is not a DER SEQUENCE of two INTEGERs";
    case quarnel::EcSignatureForm::kNotMinimal: return "has a length or an INTEGER that is not minimally encoded";
    case quarnel::EcSignatureForm::kNotPositive: return "has an INTEGER that is not positive";
    case quarnel::EcSignatureForm::kTrailing: return "has bytes after its Ecdsa-Sig-Value";
    }
    return "cannot be read";
}

// The curve bits of |pCert|'s EC key, or 0 when it has no usable one.
uint32_t EcKeyBits(const X509Certificate *pCert)
{
    quarnel::EcKey key;
    return quarnel::ReadEcKey(pCert, &key, false) == quarnel::EcKeyRead::kOk ? key.bits : 0;
}

// An ECDSA signature |pSig|[0, nSig) over |pDigest| by |pCert|'s EC key.
// |who| names the signature in messages ("Certificate 2", "Signing cert");
// a key or signature value that cannot be used is refused at |priority|
// with |status|, one that does not verify is traced and refused by the
// caller. 0 when it verifies.
int32_t CheckEcdsa(const X509Certificate *pCert, const uint8_t *pDigest, uint32_t nDigest, const uint8_t *pSig,
                   size_t nSig, const char *who, const char *keyOwner, int priority, int32_t status, const char *op)
{
    quarnel::EcKey key;
    const quarnel::EcKeyRead read = quarnel::ReadEcKey(pCert, &key);
    if (read != quarnel::EcKeyRead::kOk) {
        QREFUSE_AT_AS(priority, status, op, "%s has %s\n", keyOwner, EcKeyProblem(read, key).data());
        return -1;
    }
    const quarnel::EcSignatureForm form = quarnel::CheckEcdsaSignatureForm(pSig, nSig);
    if (form != quarnel::EcSignatureForm::kOk) {
        QREFUSE_AT_AS(priority, VERIFY_ERR_MALFORMED, op, "%s: its ECDSA signature value %s\n", who,
                      EcSignatureProblem(form));
        return -1;
    }
    if (quarnel::VerifyEcdsa(key, pDigest, nDigest, pSig, nSig) != 1) {
        QTRACE_AS(op, "%s: its ECDSA signature does not verify with the %s key of %s\n", who, key.curve, keyOwner);
        return -1;
    }
    return 0;
}

// One certificate link under a prepared policy: |parent|'s key over
// |pChild|'s signature. RSA with RSA as VerityCertSignature checks it; an EC
// key or an ECDSA signature is checked here (either alone cannot verify).
int32_t CheckLink(CertRef parent, const X509Certificate *pChild, const quarnel::Trust &trust)
{
    const HashType ecDigest = quarnel::EcdsaSignatureDigest(pChild->signatureAlgorithm);
    const bool bEcKey = quarnel::HasEcKey(parent.pCert);
    if (!trust.bEcdsa || (ecDigest == HASH_NONE && !bEcKey))
        return VerityCertSignature(parent.pCert, pChild);
    if (ecDigest == HASH_NONE || !bEcKey) {
        QTRACE_AS(kVerifyCertificate, "Certificate %u is signed %s, and %s %u has %s key\n", pChild->index,
                  ecDigest == HASH_NONE ? "without ECDSA" : "with ECDSA", parent.Kind(), parent.Index(),
                  bEcKey ? "an EC" : "no EC");
        return -1;
    }
    char who[64];
    char owner[64];
    std::snprintf(who, sizeof who, "Certificate %u", pChild->index);
    std::snprintf(owner, sizeof owner, "%s %u", parent.Kind(), parent.Index());
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
    const ASN *pBits = pChild->certASN != nullptr ? GetPointerForIndex(pChild->certASN, 2) : nullptr;
    quarnel::ByteReader sig(pBits != nullptr ? pBits->m_aValue : nullptr, pBits != nullptr ? pBits->m_aValueSize : 0);
    uint8_t unused = 0xFF;
    if (pBits == nullptr || pBits->m_nTag != kTagBitString || !sig.ReadU8(&unused) || unused != 0) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kVerifyCertificate, "%s: its signature is not a BIT STRING of whole bytes\n",
                   who);
        return -1;
    }
    if (pChild->tbsHash == nullptr || pChild->tbsHashSize == 0)
        return -1;
    return CheckEcdsa(parent.pCert, pChild->tbsHash, pChild->tbsHashSize, sig.Data(), sig.Remaining(), who, owner,
                      quarnel::kLogError, VERIFY_ERR_CHAIN, kVerifyCertificate);
}

// The policy's floors on one link: the digest of |pChild|'s signature and
// the size of the key that signed it.
int32_t CheckLinkFloors(CertRef issuer, const X509Certificate *pChild, const quarnel::Trust &trust)
{
    int32_t ret = -1;
    if (trust.minDigest != HASH_NONE &&
        quarnel::DigestStrength(pChild->iHashType) < quarnel::DigestStrength(trust.minDigest)) {
        QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
            "Certificate %u is signed with %s, weaker than the policy's floor %s\n", pChild->index,
            quarnel::DigestName(pChild->iHashType), quarnel::DigestName(trust.minDigest));
        return ret;
    }
    if (trust.bEcdsa && quarnel::HasEcKey(issuer.pCert)) {
        const uint32_t nBits = EcKeyBits(issuer.pCert);
        if (nBits < trust.minEcBits) {
            QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                "%s %u has a %u-bit EC key, smaller than the policy's floor of %u bits\n", issuer.Kind(),
                issuer.Index(), nBits, trust.minEcBits);
            return ret;
        }
    } else if (trust.minRsaBits != 0) {
        const uint32_t nBits = RsaKeyBits(issuer.pCert);
        if (nBits < trust.minRsaBits) {
            QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                "%s %u has a %u-bit RSA key, smaller than the policy's floor of %u bits\n", issuer.Kind(),
                issuer.Index(), nBits, trust.minRsaBits);
            return ret;
        }
    }
    ret = 0;
    return ret;
}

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
int32_t CheckPublisher(const X509Certificate *pCert, const quarnel::Trust &trust, char (&found)[256])
{
    int32_t ret = -1;
    size_t nFound = 0;
    found[0] = '\0';
    const quarnel::CommonNameFind result = quarnel::FindCommonName(SubjectName(pCert), found, sizeof found, &nFound);
    if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr && result == quarnel::CommonNameFind::kOne)
        std::memcpy(pOutcome->publisher, found, nFound + 1);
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
// commonName found goes to |found|.
X509Certificate *FindSigner(const X509Collection *pCollection, const SignerInfo *pSignerInfo, uint32_t nSignature,
                            const quarnel::Trust &trust, char (&found)[256])
{
    for (X509Certificate *pCert = pCollection->head; pCert != nullptr; pCert = pCert->next) {
        if (!SameIssuer(pCert->issuer, pSignerInfo->issuer))
            continue;
        const ASN *pSerial = pCert->serialNumber;
        const ASN *pSignerSerial = pSignerInfo->serialNumber;
        if (pSerial == nullptr || pSignerSerial == nullptr || pSerial->m_aValueSize != pSignerSerial->m_aValueSize ||
            !SameBytes(pSerial->m_aValue, pSignerSerial->m_aValue, pSerial->m_aValueSize))
            continue;
        QTRACE_AS(kVerifyCertificate, "Issuers match and serials match\n");
        QTRACE_AS(kVerifyCertificate, "Issuer = %s\n", NameText(IssuerName(pCert)).data());
        QTRACE_AS(kVerifyCertificate, "cert subject = [%s]\n", NameText(SubjectName(pCert)).data());
        if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
            quarnel::ReportSigner(pReport, pCert->index);
        if (pCert->subject == nullptr || CheckPublisher(pCert, trust, found) != 0) {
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
    // subjectPublicKey BIT STRING: one unused-bits byte, then
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    ScopedAsn key;
    quarnel::ByteReader keyDer;
    const ASN *pKeyBits = pSigner->subjectPublicKey;
    if (pKeyBits != nullptr) {
        quarnel::ByteReader bits(pKeyBits->m_aValue, pKeyBits->m_aValueSize);
        if (bits.Skip(1))
            keyDer = bits;
    }
    const int32_t nFill = FillASN1(keyDer.Data(), static_cast<uint32_t>(keyDer.Remaining()), &key.asn);
    bool bKeySet = false;
    if (key.asn.m_pHead == nullptr) {
        QREFUSE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "FillASN1 head is NULL! [%d]\n", nFill);
    } else {
        QTRACE_AS(kVerifyCertificate, "Head is not NULL! [%d]\n", nFill);
        const ASN *pModulus = Child(&key.asn, 0);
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
        const ASN *pExponent = Child(&key.asn, 1);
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
int32_t CheckEcdsaSigner(const X509Certificate *pSigner, const ASN *pEncryptedDigest,
                         const uint8_t (&attributesDigest)[65], uint32_t nAttributesDigest, bool bEcdsaSignature,
                         const quarnel::Trust &trust)
{
    if (!bEcdsaSignature || !quarnel::HasEcKey(pSigner)) {
        QREFUSE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "Signing cert has %s key, and the signature is %s\n",
                   bEcdsaSignature ? "no EC" : "an EC", bEcdsaSignature ? "ECDSA" : "not ECDSA");
        return -1;
    }
    const uint8_t *pSig = pEncryptedDigest != nullptr ? pEncryptedDigest->m_aValue : nullptr;
    const size_t nSig = pEncryptedDigest != nullptr ? pEncryptedDigest->m_aValueSize : 0;
    if (CheckEcdsa(pSigner, attributesDigest, nAttributesDigest, pSig, nSig, "The signer", "Signing cert",
                   quarnel::kLogError, VERIFY_ERR_SIGNER, kVerifyCertificate) != 0) {
        if (!quarnel::RefusalRecorded())
            QREFUSE_AS(VERIFY_ERR_SIGNER, kVerifyCertificate, "The signer's ECDSA signature does not verify\n");
        return -1;
    }
    QTRACE_AS(kVerifyCertificate, "ECDSA signature of the signer verified\n");
    const uint32_t nBits = EcKeyBits(pSigner);
    if (nBits < trust.minEcBits) {
        QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                   "Signing cert has a %u-bit EC key, smaller than the policy's floor of %u bits\n", nBits,
                   trust.minEcBits);
        return -1;
    }
    return 0;
}

// Where the climb ended and how it is trusted.
struct ChainEnd {
    const X509Certificate *pTop = nullptr;     // the highest embedded certificate reached
    Anchored anchored = Anchored::kNo;
    const X509Certificate *pAnchor = nullptr;  // the policy's anchor that signs pTop, if any
};

// Some embedded certificate's subject is |pCert|'s issuer.
bool IssuerEmbedded(const X509Collection *pCollection, const X509Certificate *pCert)
{
    for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next)
        if (Issues(p, pCert))
            return true;
    return false;
}

// The link checks of the verification running on this thread, while its
// LinkBudgetScope lives.
struct LinkBudget {
    uint32_t used = 0;
    bool exhausted = false;
};
thread_local LinkBudget *t_pLinkBudget = nullptr;

// One verification's budget of link checks; a scope opened while another
// lives changes nothing.
class LinkBudgetScope {
public:
    LinkBudgetScope() : m_bOwner(t_pLinkBudget == nullptr)
    {
        if (m_bOwner)
            t_pLinkBudget = &m_budget;
    }
    ~LinkBudgetScope()
    {
        if (m_bOwner)
            t_pLinkBudget = nullptr;
    }
    LinkBudgetScope(const LinkBudgetScope &) = delete;
    LinkBudgetScope &operator=(const LinkBudgetScope &) = delete;
    [[nodiscard]] bool Exhausted() const { return m_bOwner && m_budget.exhausted; }

private:
    LinkBudget m_budget;
    bool m_bOwner;
};

// One more certificate link to check, within MAX_CHAIN_LINK_CHECKS for the
// whole verification (for the one climb, |*pLinkChecks|, outside any
// verification); false, after a priority-2 message, past the bound.
bool CountLinkCheck(uint32_t *pLinkChecks)
{
    LinkBudget *pBudget = t_pLinkBudget;
    uint32_t *pUsed = pBudget != nullptr ? &pBudget->used : pLinkChecks;
    if (*pUsed == MAX_CHAIN_LINK_CHECKS) {
        if (pBudget != nullptr)
            pBudget->exhausted = true;
        QREFUSE_AS(VERIFY_ERR_LIMIT, kVerifyCertificate, "Chain refused: more than %u certificate links to check\n",
                   MAX_CHAIN_LINK_CHECKS);
        return false;
    }
    ++*pUsed;
    return true;
}

// The certificates climbed so far, so that no certificate is climbed twice.
class ClimbPath {
public:
    bool Holds(const X509Certificate *pCert) const
    {
        for (uint32_t i = 0; i < m_n; ++i)
            if (m_certs[i] == pCert)
                return true;
        return false;
    }
    uint32_t Count() const { return m_n; }
    const X509Certificate *operator[](uint32_t i) const { return m_certs[i]; }
    void Add(const X509Certificate *pCert)
    {
        if (m_n < m_certs.size())
            m_certs[m_n++] = pCert;
    }

private:
    std::array<const X509Certificate *, MAX_CHAIN_LINK_CHECKS + 1> m_certs{};
    uint32_t m_n = 0;
};

enum class Found { kIssuer, kNone, kFailed };

// The anchor whose name is |pCurrent|'s issuer and whose key signed it.
// Anchors are tried first, whatever copies of them the bag holds, so that
// a cross-signed or damaged copy cannot hide the anchor.
Found FindAnchorIssuer(const X509Certificate *pCurrent, const quarnel::Trust &trust, uint32_t *pLinkChecks,
                       const X509Certificate **ppIssuer)
{
    const quarnel::AnchorSet *pAnchors = trust.pAnchors;
    const ASN *pIssuerName = IssuerName(pCurrent);
    if (pAnchors == nullptr || pIssuerName == nullptr)
        return Found::kNone;
    const uint32_t hash = quarnel::NameHash(pIssuerName);
    for (uint32_t i = pAnchors->NextNamed(pIssuerName, hash, 0); i < pAnchors->Count();
         i = pAnchors->NextNamed(pIssuerName, hash, i + 1)) {
        if (!CountLinkCheck(pLinkChecks))
            return Found::kFailed;
        if (CheckLink({pAnchors->Certificate(i), true}, pCurrent, trust) == 0) {
            *ppIssuer = pAnchors->Certificate(i);
            return Found::kIssuer;
        }
        QTRACE_AS(kVerifyCertificate, "Certificate %d is not signed by anchor %u of the policy\n",
                  static_cast<int>(pCurrent->index), i);
    }
    return Found::kNone;
}

// The embedded certificate whose subject is |pCurrent|'s issuer and whose
// key signed it: trusted ones first, then the bag in order. kFailed when
// some had the name but none the key (or the bound was reached).
Found FindEmbeddedIssuer(const X509Collection *pCollection, const X509Certificate *pCurrent,
                         const quarnel::Trust &trust, const ClimbPath &path, uint32_t *pLinkChecks,
                         const X509Certificate **ppIssuer)
{
    bool bNamed = false;
    for (const bool bTrustedPass : {true, false}) {
        for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next) {
            if (p == pCurrent || path.Holds(p) || !Issues(p, pCurrent) ||
                (TrustOf(p, trust) != Anchored::kNo) != bTrustedPass)
                continue;
            bNamed = true;
            if (!CountLinkCheck(pLinkChecks))
                return Found::kFailed;
            if (CheckLink({p, false}, pCurrent, trust) == 0) {
                *ppIssuer = p;
                return Found::kIssuer;
            }
        }
    }
    return bNamed ? Found::kFailed : Found::kNone;
}

// The deny list names this certificate by its SHA-1 or SHA-256 thumbprint.
bool DeniedCertificate(const X509Certificate *pCert, const quarnel::Trust &trust)
{
    if (trust.deny.empty())
        return false;
    const Thumbprints t = ThumbprintsOf(pCert);
    for (const quarnel::DenyEntry &e : trust.deny)
        if (e.kind != DENY_IMAGE_DIGEST && ((e.size == 20 && std::memcmp(e.digest, t.sha1, 20) == 0) ||
                                            (e.size == 32 && std::memcmp(e.digest, t.sha256, 32) == 0)))
            return true;
    return false;
}

// An anchor that ends a chain is refused when the deny list names it.
int32_t CheckAnchorDenied(const X509Certificate *pAnchor, const quarnel::Trust &trust, bool bEmbeddedCopy = false)
{
    if (!DeniedCertificate(pAnchor, trust))
        return 0;
    QREFUSE_AS(VERIFY_ERR_DENIED, kVerifyCertificate, "%s %u [%s] is on the deny list\n",
               bEmbeddedCopy ? "certificate (a copy of an anchor)" : "anchor", pAnchor->index,
               NameText(SubjectName(pAnchor)).data());
    return -1;
}

// Stage 5: the chain, climbed from the signing certificate. At each
// certificate: a trusted one ends the climb; else its issuer is searched by
// name and key, among the anchors first, then in the bag; the issuer found
// is judged as a CA (CheckIssuer) and the climb goes on from it. A
// self-issued certificate with no other issuer ends the climb untrusted
// once its own signature verifies, as does one whose issuer is nowhere.
int32_t ClimbChain(const X509Collection *pCollection, const X509Certificate *pSigner, const quarnel::Trust &trust,
                   ChainEnd *pEnd, ClimbPath &path, Purpose purpose = Purpose::kCodeSigning)
{
    int32_t ret = -1;
    const X509Certificate *pCurrent = pSigner;
    uint32_t nLinkChecks = 0;
    uint32_t nCaBelow = 0;  // CA certificates climbed above the signing certificate, self-issued ones not counted
    for (;;) {
        pEnd->pTop = pCurrent;  // where the climb stands, for the report
        const Anchored anchored = TrustOf(pCurrent, trust);
        if (anchored == Anchored::kGiven && CheckAnchorDenied(pCurrent, trust, true) != 0)
            return ret;
        if (anchored != Anchored::kNo) {
            pEnd->pTop = pCurrent;
            pEnd->anchored = anchored;
            break;
        }
        const X509Certificate *pIssuer = nullptr;
        Found found = FindAnchorIssuer(pCurrent, trust, &nLinkChecks, &pIssuer);
        if (found == Found::kIssuer) {
            if (CheckLinkFloors({pIssuer, true}, pCurrent, trust) != 0 ||
                CheckIssuer({pIssuer, true}, pCurrent, nCaBelow, purpose) != 0 || CheckAnchorDenied(pIssuer, trust) != 0)
                return ret;
            pEnd->pTop = pCurrent;
            pEnd->anchored = Anchored::kGiven;
            pEnd->pAnchor = pIssuer;
            break;
        }
        if (found == Found::kFailed && quarnel::RefusalRecorded())
            return ret;
        found = FindEmbeddedIssuer(pCollection, pCurrent, trust, path, &nLinkChecks, &pIssuer);
        if (found == Found::kFailed) {
            if (!quarnel::RefusalRecorded())
                QREFUSE_TRACE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate, "hash check between parent and child failed.\n");
            return ret;
        }
        if (found == Found::kIssuer) {
            if (CheckLinkFloors({pIssuer, false}, pCurrent, trust) != 0 ||
                CheckIssuer({pIssuer, false}, pCurrent, nCaBelow, purpose) != 0)
                return ret;
            if (!SelfIssued(pIssuer))
                ++nCaBelow;
            path.Add(pCurrent);
            pCurrent = pIssuer;
            continue;
        }
        // No other issuer: a self-issued top must carry its own signature.
        if (SelfIssued(pCurrent)) {
            if (!CountLinkCheck(&nLinkChecks))
                return ret;
            if (CheckLink({pCurrent, false}, pCurrent, trust) != 0) {
                if (pCurrent->tbsHash == nullptr)
                    QREFUSE_TRACE_AS(VERIFY_ERR_UNTRUSTED, kVerifyCertificate, "Root cert does not contain a hash\n");
                else
                    QREFUSE_TRACE_AS(VERIFY_ERR_CHAIN, kVerifyCertificate,
                                     "hash check between parent and child failed.\n");
                return ret;
            }
        }
        pEnd->pTop = pCurrent;
        pEnd->anchored = Anchored::kNo;
        break;
    }

    // The own signature of a trusted certificate is never used, so a top
    // that the policy trusts needs no digest of its own.
    if (pEnd->anchored == Anchored::kNo && pEnd->pTop->tbsHash == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_UNTRUSTED, kVerifyCertificate, "Root cert does not contain a hash\n");
        return ret;
    }
    ret = 0;
    return ret;
}

// Same subject (as encoded, or as the same text from another encoding) and
// same public key bits.
bool SameSubjectAndKey(const X509Certificate *a, const X509Certificate *b)
{
    const ASN *ka = a->subjectPublicKey;
    const ASN *kb = b->subjectPublicKey;
    if (ka == nullptr || kb == nullptr || ka->m_aValueSize != kb->m_aValueSize ||
        !SameBytes(ka->m_aValue, kb->m_aValue, ka->m_aValueSize))
        return false;
    if (SameName(SubjectName(a), SubjectName(b)))
        return true;
    const std::array<char, 512> ta = NameText(SubjectName(a));
    const std::array<char, 512> tb = NameText(SubjectName(b));
    return ta[0] != '\0' && std::strcmp(ta.data(), tb.data()) == 0;
}

// What an untrusted end can tell beyond where it is: that a certificate the
// policy trusts has the top's subject and key (the top is a cross-signed or
// re-issued copy of it), or else that a pin of the policy names no
// certificate the verification read (a root the file does not embed, which
// only an anchor can stand for). Decided by UntrustedEndHint, below.
struct UntrustedHint {
    bool bCrossSigned = false;
    char pin[65] = {};  // the pin's hex, "" when none
};
UntrustedHint UntrustedEndHint(const X509Collection *pCollection, const X509Certificate *pTop,
                               const quarnel::Trust &trust);

// Stage 6: the top certificate's thumbprint, unless an anchor of the
// policy already ended the chain.
int32_t CheckTop(const X509Collection *pCollection, const ChainEnd &end, const quarnel::Trust &trust)
{
    int32_t ret = -1;
    const X509Certificate *pTop = end.pTop;
    if (end.pAnchor != nullptr) {
        QTRACE_AS(kVerifyCertificate, "Certificate %d is signed by anchor %u of the policy: %s\n",
                  static_cast<int>(pTop->index), end.pAnchor->index, NameText(SubjectName(end.pAnchor)).data());
        ret = 0;
        return ret;
    }
    QTRACE_AS(kVerifyCertificate, "Certificate %d is the root cert\n", static_cast<int>(pTop->index));
    uint8_t thumbprint[21];
    Thumbprint(pTop, thumbprint);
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
    const UntrustedHint hint = trust.bOwnPolicy ? UntrustedEndHint(pCollection, pTop, trust) : UntrustedHint{};
    if (hint.bCrossSigned) {
        QREFUSE_AS(VERIFY_ERR_UNTRUSTED, kVerifyCertificate,
                   "Chain ends untrusted at certificate %u, issued by [%s]: the file embeds a cross-signed copy of "
                   "[%s]; trust it with --trust-pem, or pin thumbprint %s\n",
                   pTop->index, NameText(IssuerName(pTop)).data(), NameText(SubjectName(pTop)).data(),
                   ThumbprintHex(thumbprint).data());
    } else if (trust.bOwnPolicy) {
        const bool bEmbedded = IssuerEmbedded(pCollection, pTop);
        QREFUSE_AS(VERIFY_ERR_UNTRUSTED, kVerifyCertificate,
                   "Chain ends untrusted at certificate %u [%s], thumbprint %s, issued by [%s]%s%s%s%s\n", pTop->index,
                   NameText(SubjectName(pTop)).data(), ThumbprintHex(thumbprint).data(),
                   NameText(IssuerName(pTop)).data(),
                   bEmbedded ? "" : ", which is neither embedded nor an anchor of the policy",
                   hint.pin[0] == '\0' ? "" : "; pin ", hint.pin,
                   hint.pin[0] == '\0' ? "" : " names no certificate of the signature: a root it does not embed is trusted with --trust-pem");
    } else {
        quarnel::RecordRefusal(VERIFY_ERR_UNTRUSTED, "Root is not trusted");  // logged by IsValidRoot
    }
    return ret;
}

// The chain as climbed, for the report: the certificates from the signer
// up to where the climb stood, and how it ended.
void ReportClimb(quarnel::ReportSink *pReport, const ClimbPath &path, const ChainEnd &end, bool bClimbed,
                 const quarnel::Trust &trust)
{
    std::array<uint32_t, MAX_CHAIN_LINK_CHECKS + 2> chain{};
    uint32_t n = 0;
    for (uint32_t i = 0; i < path.Count() && n < chain.size(); ++i)
        chain[n++] = path[i]->index;
    if (end.pTop != nullptr && n < chain.size())
        chain[n++] = end.pTop->index;
    int32_t how = CHAIN_LINK_FAILED;
    int32_t anchor = -1;
    if (bClimbed) {
        switch (end.anchored) {
        case Anchored::kListed:
        case Anchored::kListed256:
            how = CHAIN_TRUSTED_THUMBPRINT;
            break;
        case Anchored::kGiven:
            how = CHAIN_ANCHOR;
            if (end.pAnchor != nullptr) {
                anchor = static_cast<int32_t>(end.pAnchor->index);
            } else if (trust.pAnchors != nullptr) {
                const Thumbprints t = ThumbprintsOf(end.pTop);
                uint8_t sha1[20];
                std::memcpy(sha1, t.sha1, sizeof sha1);
                anchor = trust.pAnchors->IndexOf(sha1, t.sha256);
            }
            break;
        case Anchored::kNo:
            how = SelfIssued(end.pTop) ? CHAIN_SELF_ISSUED : CHAIN_ISSUER_MISSING;
            break;
        }
    }
    quarnel::ReportChain(pReport, chain.data(), n, how, anchor);
    if (anchor >= 0 && trust.pAnchors != nullptr && static_cast<uint32_t>(anchor) < trust.pAnchors->Count())
        quarnel::ReportAnchor(pReport, trust.pAnchors->Certificate(static_cast<uint32_t>(anchor)));
}

// ---- Dates ----

constexpr char kVerifyTimestamp[] = "VerifyTimestamp";

// The system clock, in Unix seconds.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// |cert| is valid at |at|: notBefore <= at <= notAfter. |op| names the
// operation in the records.
int32_t CheckValidAt(CertRef cert, int64_t at, const char *op)
{
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    if (!quarnel::CertificateValidity(cert.pCert, &notBefore, &notAfter)) {
        QREFUSE_AS(VERIFY_ERR_TIME, op, "%s %u [%s] has no readable validity (UTCTime or GeneralizedTime in Z)\n",
                   cert.Kind(), cert.Index(), NameText(SubjectName(cert.pCert)).data());
        return -1;
    }
    if (at < notBefore || at > notAfter) {
        QREFUSE_AS(VERIFY_ERR_TIME, op, "%s %u [%s] is not valid at %s: it is valid from %s to %s\n", cert.Kind(),
                   cert.Index(), NameText(SubjectName(cert.pCert)).data(), quarnel::TimeText(at).data(),
                   quarnel::TimeText(notBefore).data(), quarnel::TimeText(notAfter).data());
        return -1;
    }
    return 0;
}

// Every certificate of an accepted chain valid at |at|: the signer (at
// |signerAt|), each issuer climbed, the top and the anchor that signs it.
int32_t CheckChainTimes(const ClimbPath &path, const ChainEnd &end, int64_t at, int64_t signerAt, const char *op)
{
    for (uint32_t i = 0; i < path.Count(); ++i)
        if (CheckValidAt({path[i], false}, i == 0 ? signerAt : at, op) != 0)
            return -1;
    if (end.pTop != nullptr && CheckValidAt({end.pTop, false}, path.Count() == 0 ? signerAt : at, op) != 0)
        return -1;
    if (end.pAnchor != nullptr && CheckValidAt({end.pAnchor, true}, at, op) != 0)
        return -1;
    return 0;
}

// ---- Countersignatures ----

enum { kCountersignatureRfc3161 = TIMESTAMP_RFC3161, kCountersignaturePkcs9 = TIMESTAMP_PKCS9 };

// One countersignature of a signature, as read and judged.
struct Countersignature {
    int32_t kind;        // kCountersignature...
    int64_t time;        // genTime or signingTime; 0 when unread
    bool bVerified;      // verified and trusted
    int32_t status;      // VERIFY_OK, or why it does not verify
    char reason[512];
    char tsa[512];       // the subject of its signing certificate, "" when none was found
    ReportTimestampChain chain;  // its chain as records, made only when a report is being built
};
// Real signatures carry one or two; the bound keeps the RSA checks of a
// hostile file within a few times those of its chains.
constexpr uint32_t kMaxCountersignatures = 4;
struct Countersignatures {
    Countersignature items[kMaxCountersignatures];
    uint32_t n = 0;
    Countersignatures() = default;
    Countersignatures(const Countersignatures &) = delete;
    Countersignatures &operator=(const Countersignatures &) = delete;
    ~Countersignatures()
    {
        for (uint32_t i = 0; i < n; ++i)
            quarnel::FreeChainRecords(&items[i].chain);
    }
    // The first verified, trusted one, or null.
    const Countersignature *Verified() const
    {
        for (uint32_t i = 0; i < n; ++i)
            if (items[i].bVerified)
                return &items[i];
        return nullptr;
    }
};

// Every countersignature in the unsigned attributes of |pSigner| (a
// SignerInfo element) over its signature value, judged under |trust|, into
// |pOut|. Refuses nothing: each one's verdict stays in its record.
void JudgeCountersignatures(const ASN *pSigner, const ASN *pEncryptedDigest, const X509Collection *pCollection,
                            const quarnel::Trust &trust, Countersignatures *pOut);

// The verified timestamp of the signature judged last on this thread, for
// VerifyResult.signingTime; 0 when it has none.
thread_local int64_t t_signingTime = 0;

// The signature being verified on this thread, beside the bag of the chain
// being climbed: its own bag and its SignerInfo element, whose timestamp
// tokens carry bags of their own. Read by UntrustedEndHint only.
struct SignatureSeen {
    const X509Collection *pCollection = nullptr;
    const ASN *pSigner = nullptr;  // null: its countersignatures are not read
};
thread_local SignatureSeen t_seen;
struct SeenScope {
    SignatureSeen saved = t_seen;
    SeenScope(const X509Collection *pCollection, const ASN *pSigner) { t_seen = {pCollection, pSigner}; }
    SeenScope(const SeenScope &) = delete;
    SeenScope &operator=(const SeenScope &) = delete;
    ~SeenScope() { t_seen = saved; }
};

// Why none of |counters| gave the signature its time, for the result.
void NoTimestampNote(const Countersignatures &counters, char (&note)[256])
{
    if (counters.n == 0)
        std::snprintf(note, sizeof note, "%s", "it has no timestamp");
    else if (counters.n == 1)
        std::snprintf(note, sizeof note, "its timestamp does not verify: %.220s", counters.items[0].reason);
    else
        std::snprintf(note, sizeof note, "none of its %u timestamps verifies: %.200s", counters.n, counters.items[0].reason);
}

// Stage 7: under a time policy, every certificate of the accepted chain
// valid at its time: the current or given time, or the time of the
// signature's verified timestamp. A lifetime-signing signer is checked at the
// current or given time whatever the timestamp says. Under TIME_AUTO an EFI
// image (|bEfiImage|) is judged without dates, as firmware judges it, and
// any other image at its signing time, as Windows judges it.
int32_t CheckTimePolicy(const X509Certificate *pSigner, const ClimbPath &path, const ChainEnd &end,
                        const Countersignatures &counters, const quarnel::Trust &trust, bool bEfiImage)
{
    quarnel::Outcome *pOutcome = quarnel::CurrentOutcome();
    int32_t timePolicy = trust.timePolicy;
    if (timePolicy == TIME_AUTO) {
        if (bEfiImage) {
            if (pOutcome != nullptr)
                pOutcome->timeSource = TIME_SOURCE_EFI_IMAGE;
            QTRACE_AS(kVerifyCertificate, "An EFI image: its chain is judged without dates, as firmware judges it\n");
            return 0;
        }
        timePolicy = TIME_SIGNING;
    }
    const int64_t given = trust.bTimeValue ? trust.timeValue : Now();
    int64_t at = given;
    const char *what = "the given time";
    int32_t source = trust.bTimeValue ? TIME_SOURCE_GIVEN : TIME_SOURCE_CLOCK;
    switch (timePolicy) {
    case TIME_NOW:
        at = Now();
        what = "the current time";
        source = TIME_SOURCE_CLOCK;
        break;
    case TIME_AT:
        at = trust.timeValue;
        source = TIME_SOURCE_GIVEN;
        break;
    case TIME_SIGNING:
        if (const Countersignature *p = counters.Verified(); p != nullptr) {
            at = p->time;
            what = "the time of its timestamp";
            source = TIME_SOURCE_TIMESTAMP;
        } else {
            what = trust.bTimeValue ? "the given time (no verified timestamp)" : "the current time (no verified timestamp)";
            if (pOutcome != nullptr)
                NoTimestampNote(counters, pOutcome->timeNote);
        }
        break;
    default:
        return 0;
    }
    if (pOutcome != nullptr) {
        pOutcome->checkedAt = at;
        pOutcome->timeSource = source;
    }
    int64_t signerAt = at;
    if (CodeSigningUsage(pSigner, kOidLifetimeSigning, false) == CodeSigning::kAllowed) {
        signerAt = trust.timePolicy == TIME_NOW ? at : given;
        QTRACE_AS(kVerifyCertificate, "Signing cert has the lifetime-signing usage: checked at %s\n",
                  quarnel::TimeText(signerAt).data());
    }
    if (CheckChainTimes(path, end, at, signerAt, kVerifyCertificate) != 0)
        return -1;
    QTRACE_AS(kVerifyCertificate, "Chain is valid at %s, %s\n", quarnel::TimeText(at).data(), what);
    return 0;
}

// The checks up to the trusted top of the chain; the chain climbed goes to
// |pPath| and |pEnd|, the signing certificate to *ppSigner.
int32_t VerifyChainOf(X509Collection *pCollection, SignerInfo *pSignerInfo, const uint8_t *pDigest,
                      uint32_t nDigestSize, HashType iHashType, const quarnel::Trust &trust,
                      const X509Certificate **ppSigner, ChainEnd *pEnd, ClimbPath *pPath, bool bEcdsaSignature)
{
    int32_t ret = -1;
    uint8_t attributesDigest[65] = {};
    uint32_t nAttributesDigest = 0;
    if (CheckAttributes(pSignerInfo, pDigest, nDigestSize, iHashType, attributesDigest, &nAttributesDigest) != 0)
        return ret;
    const ASN *pEncryptedDigest = pSignerInfo->encryptedDigest;
    const uint32_t nSignature = pEncryptedDigest != nullptr ? pEncryptedDigest->m_aValueSize : 0;
    char publisher[256] = {};
    const X509Certificate *pSigner = FindSigner(pCollection, pSignerInfo, nSignature, trust, publisher);
    if (pSigner == nullptr)
        return ret;
    *ppSigner = pSigner;
    if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr) {
        const Thumbprints t = ThumbprintsOf(pSigner);
        std::memcpy(pOutcome->signerSha1, t.sha1, sizeof pOutcome->signerSha1);
    }
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportSigner(pReport, pSigner->index);
    if (CheckCodeSigningUsage(pSigner) != 0)
        return ret;
    if (trust.bEcdsa && (bEcdsaSignature || quarnel::HasEcKey(pSigner))) {
        if (CheckEcdsaSigner(pSigner, pEncryptedDigest, attributesDigest, nAttributesDigest, bEcdsaSignature, trust) != 0)
            return ret;
    } else if (CheckSignerSignature(pSigner, pEncryptedDigest, attributesDigest, nAttributesDigest, iHashType) != 0) {
        return ret;
    } else if (trust.minRsaBits != 0) {
        const uint32_t nBits = RsaKeyBits(pSigner);
        if (nBits < trust.minRsaBits) {
            QREFUSE_AS(VERIFY_ERR_WEAK, kVerifyCertificate,
                       "Signing cert has a %u-bit RSA key, smaller than the policy's floor of %u bits\n", nBits,
                       trust.minRsaBits);
            return ret;
        }
    }
    const int32_t climbed = ClimbChain(pCollection, pSigner, trust, pEnd, *pPath);
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        ReportClimb(pReport, *pPath, *pEnd, climbed == 0, trust);
    if (climbed != 0)
        return ret;
    ret = CheckTop(pCollection, *pEnd, trust);
    return ret;
}

// VerifyCertificate under |trust|: the list of its checks. |pSigner| is the
// signer's SignerInfo element, whose countersignatures a prepared policy
// reads (null: none are read).
int32_t VerifyCertificate(X509Collection *pCollection, SignerInfo *pSignerInfo, const uint8_t *pDigest,
                          uint32_t nDigestSize, HashType iHashType, const quarnel::Trust &trust,
                          const ASN *pSigner = nullptr, bool bEfiImage = false)
{
    const SeenScope seen(pCollection, trust.bTimestamps ? pSigner : nullptr);
    const X509Certificate *pSignerCert = nullptr;
    ChainEnd end;
    ClimbPath path;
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
    int32_t ret = VerifyChainOf(pCollection, pSignerInfo, pDigest, nDigestSize, iHashType, trust, &pSignerCert, &end,
                                &path, bEcdsaSignature);
    if (!trust.bTimestamps || pSigner == nullptr)
        return ret;
    Countersignatures counters;
    JudgeCountersignatures(pSigner, pSignerInfo->encryptedDigest, pCollection, trust, &counters);
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr && counters.n != 0) {
        ReportTimestamp records[kMaxCountersignatures] = {};
        for (uint32_t i = 0; i < counters.n; ++i) {
            const Countersignature &c = counters.items[i];
            records[i].kind = c.kind;
            records[i].verified = c.bVerified ? 1 : 0;
            records[i].time = c.time;
            records[i].status = c.status;
            std::memcpy(records[i].tsa, c.tsa, sizeof records[i].tsa);
            std::memcpy(records[i].reason, c.reason, sizeof records[i].reason);
        }
        quarnel::ReportTimestamps(pReport, records, counters.n);
        for (uint32_t i = 0; i < counters.n; ++i)
            quarnel::ReportTsaChain(pReport, i, &counters.items[i].chain);
    }
    const Countersignature *pVerified = counters.Verified();
    t_signingTime = pVerified != nullptr ? pVerified->time : 0;
    if (ret == 0 && trust.timePolicy != TIME_NONE)
        ret = CheckTimePolicy(pSignerCert, path, end, counters, trust, bEfiImage);
    return ret;
}

}  // namespace verify
}  // namespace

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
    return verify::VerifyCertificate(pCollection, pSignerInfo, pDigest, nDigestSize, iHashType, quarnel::BuiltinTrust());
}

namespace {
namespace verify {

// ---- The SignedData walk, stage by stage ----
//
// Each stage logs under the walk's name and answers null or -1 after
// logging the refusal; the walk reads as the list of its checks.

// What one verification may spend on decoded trees: the signature's and
// every element decoded from it later (keys, extension values). Measured
// with the allocator's counters, real signatures spend 11 to 26 times their
// table (Debian's 1.5 KB tables: 16-22 KB; an 11 KB osslsigncode table with
// a timestamp and a nested, timestamped signature: 294 KB), so a 20 KB table
// needs about 0.5 MiB. 16 MiB is 30 times that and keeps a whole
// verification, table included, below 25 MiB on every hostile shape
// measured (bench/hostile_peak.sh) and below 64 MiB on any input.
constexpr uint64_t kMaxVerificationDecodeBytes = uint64_t{16} << 20;

constexpr char kWalk[] = "GetPKCS7ContentInfo";
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagSubjectKeyId = 0x80;
constexpr uint8_t kTagNull = 0x05;

// The number of children, counted along the list.
uint32_t CountOf(const ASN *pElement)
{
    uint32_t n = 0;
    for (const ASNNode *pCell = pElement != nullptr ? pElement->m_pHead : nullptr; pCell != nullptr;
         pCell = pCell->next)
        ++n;
    return n;
}

bool IsTag(const ASN *pElement, uint8_t tag) { return pElement != nullptr && pElement->m_nTag == tag; }

// Same tag and contents: two AlgorithmIdentifiers as encoded.
bool SameElement(const ASN *a, const ASN *b)
{
    return a != nullptr && b != nullptr && a->m_nTag == b->m_nTag && a->m_aValueSize == b->m_aValueSize &&
           SameBytes(a->m_aValue, b->m_aValue, a->m_aValueSize);
}

// Stage 1: the blob, decoded strictly into |pRoot|, and
// ContentInfo ::= SEQUENCE { contentType ContentType,
//                            content [0] EXPLICIT ANY DEFINED BY contentType }
// Returns the content ([0]), or null.
const ASN *CheckContentInfo(const ASN *pRoot);

const ASN *DecodeContentInfo(const uint8_t *pSecurityInfo, uint32_t iSecurityInfoSize, ASN *pRoot)
{
    if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr)
        pOutcome->signature = 0;  // the first signature is the one judged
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

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm AlgorithmIdentifier,
//                            signatureValue BIT STRING }
// What the certificate records leave unread: exactly three elements, a
// signature BIT STRING without unused bits, and the same algorithm outside
// as inside the signed part (TBSCertificate's signature field).
int32_t CheckCertificateShape(const X509Certificate *pCert, uint32_t i)
{
    int32_t ret = -1;
    const ASN *pCertASN = pCert->certASN;
    const ASN *pAlgorithm = Child(pCertASN, 1);
    const ASN *pValue = Child(pCertASN, 2);
    if (CountOf(pCertASN) != 3) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate %u does not have exactly three elements\n", i);
        return ret;
    }
    if (!IsTag(pAlgorithm, kTagSequence)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate %u: signatureAlgorithm is not a SEQUENCE\n", i);
        return ret;
    }
    uint8_t unusedBits = 0xFF;
    if (!IsTag(pValue, kTagBitString) ||
        !quarnel::ByteReader(pValue->m_aValue, pValue->m_aValueSize).At(0, &unusedBits) || unusedBits != 0) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate %u: signatureValue is not a BIT STRING of whole bytes\n", i);
        return ret;
    }
    int32_t base = 0;
    const ASN *pTbs = TbsOf(pCert, &base);
    if (!SameElement(Child(pTbs, base + 1), pAlgorithm)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate %u: signatureAlgorithm differs from the signature algorithm it signs\n", i);
        return ret;
    }
    ret = 0;
    return ret;
}

// CertificateChoices ::= CHOICE { certificate Certificate,
//     extendedCertificate [0] IMPLICIT, v1AttrCert [1] IMPLICIT,
//     v2AttrCert [2] IMPLICIT, other [3] IMPLICIT OtherCertificateFormat }
// A choice other than a certificate (Microsoft's timestamp tokens carry an
// attribute certificate) is passed over: no chain is built from it. Any
// other element claims to be a certificate and must read as one.
bool OtherCertificateChoice(const ASN *pElement, uint32_t i, const char *what, const char *op)
{
    if (pElement == nullptr || pElement->m_nTag < 0xA0 || pElement->m_nTag > 0xA3)
        return false;
    static constexpr const char *kNames[] = {"an extendedCertificate", "a v1AttrCert", "a v2AttrCert",
                                             "an other certificate format"};
    QTRACE_AS(op, "%s: element %u of the certificates is %s ([%u]), passed over\n", what, i,
              kNames[pElement->m_nTag - 0xA0], static_cast<unsigned>(pElement->m_nTag - 0xA0));
    return true;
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
        if ((bEcdsa ? quarnel::AddCertificate(pCollection, pCert, nCerts, quarnel::kLogError, true)
                    : AddCertificate(pCollection, pCert, nCerts)) != 0) {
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

// Name ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
bool IsName(const ASN *pName)
{
    if (!IsTag(pName, kTagSequence))
        return false;
    for (const ASNNode *pRdn = pName->m_pHead; pRdn != nullptr; pRdn = pRdn->next) {
        if (!IsTag(pRdn->oASN, kTagSet) || pRdn->oASN->m_pHead == nullptr)
            return false;
        for (const ASNNode *pAttr = pRdn->oASN->m_pHead; pAttr != nullptr; pAttr = pAttr->next)
            if (!IsTag(pAttr->oASN, kTagSequence) || CountOf(pAttr->oASN) != 2 ||
                !IsTag(Child(pAttr->oASN, 0), kTagOid))
                return false;
    }
    return true;
}

// SignerInfo ::= SEQUENCE { version INTEGER,
//     issuerAndSerialNumber IssuerAndSerialNumber,  -- or [0] SubjectKeyIdentifier
//     digestAlgorithm AlgorithmIdentifier,
//     authenticatedAttributes [0] IMPLICIT Attributes OPTIONAL,
//     digestEncryptionAlgorithm AlgorithmIdentifier,
//     encryptedDigest OCTET STRING,
//     unauthenticatedAttributes [1] IMPLICIT Attributes OPTIONAL }
// IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }
// The shape of the first signer, whose fields the signer record reads.
int32_t CheckSignerShape(const ASN *pSignerInfos)
{
    int32_t ret = -1;
    const ASN *pSigner = Child(pSignerInfos, 0);
    if (!IsTag(pSigner, kTagSequence)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo is not a SEQUENCE\n");
        return ret;
    }
    const ASN *pSid = Child(pSigner, 1);
    if (!IsTag(Child(pSigner, 0), kTagInteger)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo version is not an INTEGER\n");
        return ret;
    }
    if (!IsTag(pSid, kTagSubjectKeyId)) {
        if (!IsTag(pSid, kTagSequence) || CountOf(pSid) != 2) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo issuerAndSerialNumber is not a SEQUENCE of issuer and serial number\n");
            return ret;
        }
        if (!IsName(Child(pSid, 0))) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo issuer is not a Name (a SEQUENCE of SETs of type and value)\n");
            return ret;
        }
        if (!IsTag(Child(pSid, 1), kTagInteger)) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo serialNumber is not an INTEGER\n");
            return ret;
        }
    }
    if (!IsTag(Child(pSigner, 2), kTagSequence)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestAlgorithm is not a SEQUENCE\n");
        return ret;
    }
    int32_t at = IsTag(Child(pSigner, 3), kTagContext0) ? 4 : 3;
    if (!IsTag(Child(pSigner, at), kTagSequence)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestEncryptionAlgorithm is not a SEQUENCE\n");
        return ret;
    }
    if (!IsTag(Child(pSigner, at + 1), kTagOctetString)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo encryptedDigest is not an OCTET STRING\n");
        return ret;
    }
    at += 2;
    if (IsTag(Child(pSigner, at), kTagContext1))
        ++at;
    if (Child(pSigner, at) != nullptr) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo has elements after its unauthenticated attributes\n");
        return ret;
    }
    ret = 0;
    return ret;
}

// The certificates the signer check would take for the signer's (same
// issuer text, same serial number) must carry the very issuer Name the
// signer names: text that reads the same from another encoding (another
// string type, say) names no certificate.
int32_t CheckSignerIssuerEncoding(const ASN *pSignerInfos, const SignerInfo *pSignerInfo,
                                  const X509Collection *pCollection)
{
    const ASN *pSignerIssuer = Child(Child(Child(pSignerInfos, 0), 1), 0);
    const ASN *pSignerSerial = pSignerInfo->serialNumber;
    if (pSignerSerial == nullptr || !IsTag(Child(Child(pSignerInfos, 0), 1), kTagSequence))
        return 0;
    for (const X509Certificate *pCert = pCollection->head; pCert != nullptr; pCert = pCert->next) {
        if (!SameIssuer(pCert->issuer, pSignerInfo->issuer) || !SameElement(pCert->serialNumber, pSignerSerial))
            continue;
        int32_t base = 0;
        const ASN *pTbs = TbsOf(pCert, &base);
        if (!SameElement(Child(pTbs, base + 2), pSignerIssuer)) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                       "SignerInfo issuer is encoded otherwise than the issuer of certificate %u\n", pCert->index);
            return -1;
        }
    }
    return 0;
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

// rsaEncryption and the sha*WithRSAEncryption identifiers of PKCS #1 (bodies).
constexpr uint8_t kOidRsaPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};  // 1.2.840.113549.1.1
constexpr uint8_t kRsaArcs[] = {1, 4, 5, 11, 12, 13};

bool IsRsaAlgorithm(const ASN *pAlgorithm)
{
    const ASN *pOid = Child(pAlgorithm, 0);
    const ASN *pParameters = Child(pAlgorithm, 1);
    if (!IsTag(pOid, kTagOid) || pOid->m_aValueSize != sizeof kOidRsaPrefix + 1 ||
        !SameBytes(pOid->m_aValue, kOidRsaPrefix, sizeof kOidRsaPrefix))
        return false;
    bool bKnown = false;
    for (uint8_t arc : kRsaArcs)
        bKnown = bKnown || pOid->m_aValue[sizeof kOidRsaPrefix] == arc;
    // Parameters: absent, or NULL (05 00), and nothing after them.
    const bool bParameters =
        pParameters == nullptr || (pParameters->m_nTag == kTagNull && pParameters->m_aValueSize == 0);
    return bKnown && bParameters && Child(pAlgorithm, 2) == nullptr;
}

// DigestAlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER,
//     parameters NULL OPTIONAL }
bool IsDigestAlgorithm(const ASN *pAlgorithm)
{
    const ASN *pParameters = Child(pAlgorithm, 1);
    return IsTag(pAlgorithm, kTagSequence) && IsTag(Child(pAlgorithm, 0), kTagOid) &&
           (pParameters == nullptr || (pParameters->m_nTag == kTagNull && pParameters->m_aValueSize == 0)) &&
           Child(pAlgorithm, 2) == nullptr;
}

// Digest identifiers (bodies) and the digests they name.
struct DigestOid {
    std::span<const uint8_t> oid;
    HashType type;
    uint32_t size;
};
constexpr uint8_t kOidMd5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};          // 1.2.840.113549.2.5
constexpr uint8_t kOidSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};                           // 1.3.14.3.2.26
constexpr uint8_t kOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};  // 2.16.840.1.101.3.4.2.1
constexpr uint8_t kOidSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};  // 2.16.840.1.101.3.4.2.2
constexpr uint8_t kOidSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};  // 2.16.840.1.101.3.4.2.3
constexpr DigestOid kDigestOids[] = {
    {kOidMd5, HASH_MD5, 16},       {kOidSha1, HASH_SHA1, 20},     {kOidSha256, HASH_SHA256, 32},
    {kOidSha384, HASH_SHA384, 48}, {kOidSha512, HASH_SHA512, 64},
};

// Stage 6b: the digest algorithm named for the signer is the one of the
// signed image digest and is listed by SignedData, and it names a digest of
// the signed digest's length (the length alone picks the hash later); the
// signature is RSA; the digest is not below the policy's floor.
// Identifiers are compared, parameters are not (NULL or absent alike).
int32_t CheckSignerAlgorithms(const ASN *pSignedData, const ASN *pSignerInfos, const ASN *pIndirectData,
                              const Trust &trust)
{
    const ASN *pSigner = Child(pSignerInfos, 0);
    const ASN *pSignerDigestOid = Child(Child(pSigner, 2), 0);
    if (!IsDigestAlgorithm(Child(pSigner, 2)) ||
        !SameElement(pSignerDigestOid, Child(Child(Child(pIndirectData, 1), 0), 0))) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestAlgorithm is not the algorithm of the signed image digest\n");
        return -1;
    }
    bool bListed = false;
    for (const ASNNode *pCell = Child(pSignedData, 1)->m_pHead; pCell != nullptr && !bListed; pCell = pCell->next)
        bListed = IsDigestAlgorithm(pCell->oASN) && SameElement(Child(pCell->oASN, 0), pSignerDigestOid);
    if (!bListed) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignedData digestAlgorithms does not list the signer's digest algorithm\n");
        return -1;
    }
    // A length no digest has is refused with the digest comparison.
    const ASN *pSignedDigest = Child(Child(pIndirectData, 1), 1);
    bool bKnownLength = false;
    for (const DigestOid &row : kDigestOids)
        bKnownLength = bKnownLength || row.size == pSignedDigest->m_aValueSize;
    const DigestOid *pNamed = nullptr;
    for (const DigestOid &row : kDigestOids)
        if (ValueIs(pSignerDigestOid, row.oid))
            pNamed = &row;
    if (!bKnownLength) {
        // CompareImageDigest refuses it
    } else if (pNamed != nullptr && pNamed->size != pSignedDigest->m_aValueSize) {
        char szOid[128] = {};
        ConvertToOid(pSignerDigestOid->m_aValue, pSignerDigestOid->m_aValueSize, szOid);
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                   "DigestInfo digestAlgorithm %s names a digest of %u bytes, the signed digest has %u\n", szOid,
                   pNamed->size, pSignedDigest->m_aValueSize);
        return -1;
    } else if (pNamed == nullptr) {
        char szOid[128] = {};
        ConvertToOid(pSignerDigestOid->m_aValue, pSignerDigestOid->m_aValueSize, szOid);
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "DigestInfo digestAlgorithm %s is not a digest the library knows\n",
                   szOid);
        return -1;
    } else if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr &&
               (pOutcome->digestType = pNamed->type, false)) {
    } else if (trust.minDigest != HASH_NONE &&
               quarnel::DigestStrength(pNamed->type) < quarnel::DigestStrength(trust.minDigest)) {
        QREFUSE_AS(VERIFY_ERR_WEAK, kWalk, "Signature refused: its image digest %s is weaker than the policy's floor %s\n",
                   quarnel::DigestName(pNamed->type), quarnel::DigestName(trust.minDigest));
        return -1;
    }
    const int32_t at = IsTag(Child(pSigner, 3), kTagContext0) ? 4 : 3;
    HashType ecNamed = HASH_NONE;
    const quarnel::EcAlgorithm ec =
        trust.bEcdsa ? quarnel::EcdsaAlgorithm(Child(pSigner, at), &ecNamed) : quarnel::EcAlgorithm::kNotEc;
    if (ec == quarnel::EcAlgorithm::kBadParameters) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestEncryptionAlgorithm is ECDSA with parameters\n");
        return -1;
    }
    if (ec == quarnel::EcAlgorithm::kEcdsa && ecNamed != HASH_NONE && pNamed != nullptr && ecNamed != pNamed->type) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk,
                   "SignerInfo digestEncryptionAlgorithm names %s, another digest than its digestAlgorithm %s\n",
                   quarnel::DigestName(ecNamed), quarnel::DigestName(pNamed->type));
        return -1;
    }
    if (ec == quarnel::EcAlgorithm::kNotEc && !IsRsaAlgorithm(Child(pSigner, at))) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "SignerInfo digestEncryptionAlgorithm is not RSA\n");
        return -1;
    }
    // Nothing signs the versions: under a strict policy they must be the
    // one value Authenticode writes.
    static constexpr uint8_t kVersion1[] = {1};
    if (trust.bStrict && !ValueIs(Child(pSignedData, 0), kVersion1)) {
        QREFUSE_AS(VERIFY_ERR_UNSIGNED_DATA, kWalk, "SignedData version is not 1, and nothing signs it\n");
        return -1;
    }
    if (trust.bStrict && !ValueIs(Child(pSigner, 0), kVersion1)) {
        QREFUSE_AS(VERIFY_ERR_UNSIGNED_DATA, kWalk, "SignerInfo version is not 1, and nothing signs it\n");
        return -1;
    }
    return 0;
}

// ---- Countersignatures, judged ----
//
// Each is judged in an outcome of its own, so that its refusal is its
// record's reason and never the signature's. Refusals are traced: a
// countersignature that does not verify refuses nothing by itself.

constexpr uint8_t kOidTimestampToken[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};  // 1.3.6.1.4.1.311.3.3.1
constexpr uint8_t kOidCounterSignature[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};  // 1.2.840.113549.1.9.6
constexpr uint8_t kOidSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};        // 1.2.840.113549.1.7.2
constexpr uint8_t kOidTstInfo[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};  // 1.2.840.113549.1.9.16.1.4
constexpr uint8_t kOidContentTypeAttr[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};  // 1.2.840.113549.1.9.3
constexpr uint8_t kOidMessageDigestAttr[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};  // 1.2.840.113549.1.9.4
constexpr uint8_t kOidSigningTimeAttr[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};  // 1.2.840.113549.1.9.5
constexpr uint8_t kTagGeneralizedTime = 0x18;

// The digest an AlgorithmIdentifier names, or null.
const DigestOid *DigestNamed(const ASN *pAlgorithm)
{
    if (!IsDigestAlgorithm(pAlgorithm))
        return nullptr;
    for (const DigestOid &row : kDigestOids)
        if (ValueIs(Child(pAlgorithm, 0), row.oid))
            return &row;
    return nullptr;
}

// The first value of the attribute |oid| in an attribute list, or null;
// *pCount receives how many attributes of that type there are.
const ASN *AttributeValue(const ASN *pAttributes, std::span<const uint8_t> oid, uint32_t *pCount = nullptr)
{
    const ASN *pFound = nullptr;
    uint32_t n = 0;
    for (const ASNNode *pCell = pAttributes != nullptr ? pAttributes->m_pHead : nullptr; pCell != nullptr;
         pCell = pCell->next) {
        const ASN *pType = Child(pCell->oASN, 0);
        const ASN *pValues = Child(pCell->oASN, 1);
        if (!IsTag(pCell->oASN, kTagSequence) || !IsTag(pType, kTagOid) || !ValueIs(pType, oid) ||
            !IsTag(pValues, kTagSet))
            continue;
        ++n;
        if (pFound == nullptr)
            pFound = Child(pValues, 0);
    }
    if (pCount != nullptr)
        *pCount = n;
    return pFound;
}

// A countersignature's digest meets the policy's floor.
bool MeetsDigestFloor(const DigestOid *pDigest, const quarnel::Trust &trust, const char *what)
{
    if (trust.minDigest == HASH_NONE ||
        quarnel::DigestStrength(pDigest->type) >= quarnel::DigestStrength(trust.minDigest))
        return true;
    QREFUSE_TRACE_AS(VERIFY_ERR_WEAK, kVerifyTimestamp, "%s refused: its digest %s is weaker than the policy's floor %s\n",
                     what, quarnel::DigestName(pDigest->type), quarnel::DigestName(trust.minDigest));
    return false;
}

// The certificates of a timestamp token, owned for one judgement.
struct OwnedCollection {
    X509Collection certs{};
    OwnedCollection() = default;
    OwnedCollection(const OwnedCollection &) = delete;
    OwnedCollection &operator=(const OwnedCollection &) = delete;
    ~OwnedCollection() { DestroyX509Collection(&certs); }
};

// A countersigner (a SignerInfo element |pSignerAsn|): its certificate,
// found by issuer and serial in |pCollection|, its authenticated
// attributes' messageDigest equal to |expected| (by the signer's digest),
// and its RSA signature over the attributes. Returns the certificate, or
// null after a refusal; the subject goes to |tsa| once found. A PKCS #9
// countersignature (|bLegacy|) may sign the bare digest of the attributes,
// without DigestInfo, as timestamp authorities did for years; nothing else
// may (not the file's signer, a certificate link or an RFC 3161 token).
const X509Certificate *CheckCountersigner(const ASN *pSignerAsn, const X509Collection *pCollection,
                                          std::span<const uint8_t> expected, const DigestOid *pExpectedDigest,
                                          const quarnel::Trust &trust, char (&tsa)[512], const char *what,
                                          bool bLegacy)
{
    if (!IsTag(pSignerAsn, kTagSequence) || !IsTag(Child(pSignerAsn, 0), kTagInteger)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its SignerInfo is not a SEQUENCE\n", what);
        return nullptr;
    }
    // SetSignerInfo reads the first element of a set: a list that holds
    // this signer only.
    ASN list{};
    ASNNode cell{};
    cell.oASN = const_cast<ASN *>(pSignerAsn);
    list.m_pHead = list.m_pTail = &cell;
    list.m_nCount = 1;
    SignerInfo signer{};
    (void)SetSignerInfo(&signer, &list);
    const ASN *pSid = Child(pSignerAsn, 1);
    const DigestOid *pDigest = DigestNamed(Child(pSignerAsn, 2));
    const int32_t at = IsTag(Child(pSignerAsn, 3), kTagContext0) ? 4 : 3;
    if (!IsTag(pSid, kTagSequence) || signer.serialNumber == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp,
                         "%s refused: its signer is not named by issuer and serial number\n", what);
        return nullptr;
    }
    if (pDigest == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its digest algorithm is unknown\n", what);
        return nullptr;
    }
    if (!MeetsDigestFloor(pDigest, trust, what))
        return nullptr;
    HashType ecNamed = HASH_NONE;
    const quarnel::EcAlgorithm ec =
        trust.bEcdsa ? quarnel::EcdsaAlgorithm(Child(pSignerAsn, at), &ecNamed) : quarnel::EcAlgorithm::kNotEc;
    const bool bEcdsa = ec == quarnel::EcAlgorithm::kEcdsa;
    if (bEcdsa && ecNamed != HASH_NONE && ecNamed != pDigest->type) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp,
                         "%s refused: its signature algorithm names %s, another digest than its digestAlgorithm %s\n",
                         what, quarnel::DigestName(ecNamed), quarnel::DigestName(pDigest->type));
        return nullptr;
    }
    if ((!bEcdsa && !IsRsaAlgorithm(Child(pSignerAsn, at))) || signer.encryptedDigest == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its signature is %s\n", what,
                         trust.bEcdsa ? "neither RSA nor ECDSA" : "not RSA");
        return nullptr;
    }
    const X509Certificate *pCert = nullptr;
    for (const X509Certificate *p = pCollection->head; p != nullptr && pCert == nullptr; p = p->next)
        if (SameIssuer(p->issuer, signer.issuer) && SameElement(p->serialNumber, signer.serialNumber) &&
            SameName(IssuerName(p), Child(pSid, 0)))
            pCert = p;
    if (pCert == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its signing certificate is not embedded\n",
                         what);
        return nullptr;
    }
    std::snprintf(tsa, sizeof tsa, "%s", NameText(SubjectName(pCert)).data());
    const bool bEcKey = trust.bEcdsa && quarnel::HasEcKey(pCert);
    if (bEcKey != bEcdsa) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its signing certificate has %s key, and its "
                         "signature is %s\n", what, bEcKey ? "an EC" : "no EC", bEcdsa ? "ECDSA" : "not ECDSA");
        return nullptr;
    }
    if (bEcKey && EcKeyBits(pCert) != 0 && EcKeyBits(pCert) < trust.minEcBits) {
        QREFUSE_TRACE_AS(VERIFY_ERR_WEAK, kVerifyTimestamp,
                         "%s refused: its signing certificate has a %u-bit EC key, smaller than the policy's floor of "
                         "%u bits\n", what, EcKeyBits(pCert), trust.minEcBits);
        return nullptr;
    }
    if (!bEcKey && trust.minRsaBits != 0 && RsaKeyBits(pCert) < trust.minRsaBits) {
        QREFUSE_TRACE_AS(VERIFY_ERR_WEAK, kVerifyTimestamp,
                         "%s refused: its signing certificate has a %u-bit RSA key, smaller than the policy's floor of "
                         "%u bits\n", what, RsaKeyBits(pCert), trust.minRsaBits);
        return nullptr;
    }
    const ASN *pAttributes = signer.authenticatedAttributes;
    uint32_t nDigests = 0;
    const ASN *pMessageDigest = AttributeValue(pAttributes, kOidMessageDigestAttr, &nDigests);
    if (pAttributes == nullptr || nDigests != 1 || !IsTag(pMessageDigest, kTagOctetString)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: it has no single messageDigest attribute\n",
                         what);
        return nullptr;
    }
    uint8_t digest[65] = {};
    uint32_t nDigest = 0;
    const DigestOid *pBy = pExpectedDigest != nullptr ? pExpectedDigest : pDigest;
    if (expected.size() > UINT32_MAX ||
        GetHashStr(expected.data(), static_cast<uint32_t>(expected.size()), digest, &nDigest, pBy->type) != 0 ||
        !ValueIs(pMessageDigest, std::span<const uint8_t>(digest, nDigest))) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its messageDigest is not the digest of %s\n",
                         what, pExpectedDigest != nullptr ? "its TSTInfo" : "the signature value");
        return nullptr;
    }
    uint8_t attributesDigest[65] = {};
    uint32_t nAttributesDigest = 0;
    if (GetHashAuthAttributes(pAttributes, attributesDigest, &nAttributesDigest, pDigest->type) != 0 ||
        nAttributesDigest != pDigest->size) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its attributes cannot be digested\n", what);
        return nullptr;
    }
    const ASN *pValue = signer.encryptedDigest;
    if (bEcdsa) {
        char owner[600];
        std::snprintf(owner, sizeof owner, "%s refused: its signing certificate", what);
        char who[64];
        std::snprintf(who, sizeof who, "%s refused", what);
        if (CheckEcdsa(pCert, attributesDigest, nAttributesDigest, pValue->m_aValue, pValue->m_aValueSize, who, owner,
                       quarnel::kLogTrace, VERIFY_ERR_SIGNER, kVerifyTimestamp) != 0) {
            if (!quarnel::RefusalRecorded())
                QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its ECDSA signature does not verify\n",
                                 what);
            return nullptr;
        }
    } else if (bLegacy && quarnel::VerifyBareDigestSignature(pCert, pValue->m_aValue, pValue->m_aValueSize,
                                                             attributesDigest, nAttributesDigest) == 0) {
        QTRACE_AS(kVerifyTimestamp, "%s: its RSA block holds the bare %s digest of its attributes, without DigestInfo\n",
                  what, quarnel::DigestName(pDigest->type));
    } else if (CheckSignerSignature(pCert, signer.encryptedDigest, attributesDigest, nAttributesDigest,
                                    pDigest->type) != 0) {
        quarnel::Outcome *pOutcome = quarnel::CurrentOutcome();
        if (pOutcome != nullptr)
            pOutcome->status = VERIFY_OK;  // this record's own words decide
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its RSA signature does not verify\n", what);
        return nullptr;
    }
    return pCert;
}

// The countersigner's usages (a TSA's: an extendedKeyUsage that lists
// timeStamping, digitalSignature in a keyUsage), no certificate it uses on
// the deny list, its chain under the timestamp trust, and every certificate
// of that chain valid at |at|. |pCollection| is the bag it draws on: the
// token's own, or the signature's for a PKCS #9 countersignature. While a
// report is being built, the chain as far as it was climbed goes to
// pOut->chain.
int32_t JudgeCountersignerChain(const X509Collection *pCollection, const X509Certificate *pCert, int64_t at,
                                const quarnel::Trust &trust, const char *what, ChainEnd *pEnd, ClimbPath *pPath);

int32_t CheckCountersignerChain(const X509Collection *pCollection, const X509Certificate *pCert, int64_t at,
                                const quarnel::Trust &trust, const char *what, Countersignature *pOut)
{
    ChainEnd end;
    ClimbPath path;
    const int32_t ret = JudgeCountersignerChain(pCollection, pCert, at, trust, what, &end, &path);
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr) {
        // The chain as far as it was climbed: the certificates held, then the anchor.
        const X509Certificate *chain[MAX_CHAIN_LINK_CHECKS + 3] = {};
        uint32_t n = 0;
        for (uint32_t i = 0; i < path.Count() && n < std::size(chain); ++i)
            chain[n++] = path[i];
        if (end.pTop != nullptr && !path.Holds(end.pTop) && n < std::size(chain))
            chain[n++] = end.pTop;
        if (end.pAnchor != nullptr && n < std::size(chain))
            chain[n++] = end.pAnchor;
        if (n == 0)
            chain[n++] = pCert;
        quarnel::MakeChainRecords(pReport, chain, n, &pOut->chain);
    }
    return ret;
}

// CheckCountersignerChain's checks; the climb goes to |pEnd| and |pPath|.
int32_t JudgeCountersignerChain(const X509Collection *pCollection, const X509Certificate *pCert, int64_t at,
                                const quarnel::Trust &trust, const char *what, ChainEnd *pEnd, ClimbPath *pPath)
{
    // A denied TSA is one whose key leaked: it could backdate at will. The
    // bag holds the countersigner and the chain it climbs; the climb checks
    // the anchor that completes it.
    for (const X509Certificate *p = pCollection->head; p != nullptr; p = p->next) {
        if (DeniedCertificate(p, trust)) {
            QREFUSE_TRACE_AS(VERIFY_ERR_DENIED, kVerifyTimestamp, "%s refused: certificate %u [%s] is on the deny list\n",
                             what, p->index, NameText(SubjectName(p)).data());
            return -1;
        }
    }
    // Any certificate of the bag that signs could otherwise give a time:
    // without the timeStamping usage, none does.
    const CodeSigning usage = CodeSigningUsage(pCert, kOidTimeStamping, false);
    if (usage == CodeSigning::kAbsent) {
        QREFUSE_TRACE_AS(VERIFY_ERR_USAGE, kVerifyTimestamp,
                         "%s refused: its signing certificate has no extendedKeyUsage, which must list timeStamping\n",
                         what);
        return -1;
    }
    if (usage != CodeSigning::kAllowed) {
        QREFUSE_TRACE_AS(VERIFY_ERR_USAGE, kVerifyTimestamp,
                         "%s refused: its signing certificate's extendedKeyUsage does not list timeStamping\n", what);
        return -1;
    }
    uint8_t bits = 0;
    const Extension found = KeyUsageBits(pCert, &bits);
    if (found == Extension::kUnreadable || (found == Extension::kFound && (bits & kDigitalSignatureMask) == 0)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_USAGE, kVerifyTimestamp,
                         "%s refused: its signing certificate's keyUsage lacks digitalSignature\n", what);
        return -1;
    }
    if (CheckCriticalExtensions({pCert, false}) != 0)
        return -1;
    // Timestamp anchors, when the policy has some, replace its trust for TSAs.
    quarnel::Trust tsaTrust = trust;
    if (trust.pTsaAnchors != nullptr) {
        tsaTrust.keys = {};
        tsaTrust.keys256 = {};
        tsaTrust.pAnchors = trust.pTsaAnchors;
    }
    if (ClimbChain(pCollection, pCert, tsaTrust, pEnd, *pPath, Purpose::kTimeStamping) != 0 ||
        CheckTop(pCollection, *pEnd, tsaTrust) != 0)
        return -1;
    return CheckChainTimes(*pPath, *pEnd, at, at, kVerifyTimestamp);
}

// How far a countersignature's time may lie past the verification's clock.
constexpr int64_t kClockSkew = 5 * 60;

// A countersignature dated after the verification's clock beyond
// kClockSkew gives no time: a TSA's key can date a token at will, and a
// future date would make a chain that is not yet valid verify. The clock is
// the system clock, or POLICY_TIME_VALUE when that is later (a device whose
// clock lags passes the date it knows; an earlier given time is a time to
// judge the chain at, not a clock).
bool NotAfterClock(int64_t time, const quarnel::Trust &trust, const char *what)
{
    const int64_t now = Now();
    const int64_t clock = trust.bTimeValue && trust.timeValue > now ? trust.timeValue : now;
    if (time - kClockSkew <= clock)
        return true;
    QREFUSE_TRACE_AS(VERIFY_ERR_TIME, kVerifyTimestamp,
                     "%s refused: its time %s lies after the verification's clock, %s (with %lld seconds of skew)\n",
                     what, quarnel::TimeText(time).data(), quarnel::TimeText(clock).data(),
                     static_cast<long long>(kClockSkew));
    return false;
}

// RFC 3161: ContentInfo { signedData, [0] SignedData { version,
// digestAlgorithms, encapContentInfo { id-ct-TSTInfo, [0] OCTET STRING },
// certificates [0] OPTIONAL, crls [1] OPTIONAL, signerInfos } }
// TSTInfo ::= SEQUENCE { version, policy, messageImprint MessageImprint,
//     serialNumber, genTime GeneralizedTime, ... }
// MessageImprint ::= SEQUENCE { hashAlgorithm, hashedMessage OCTET STRING }
void JudgeTimestampToken(const ASN *pToken, const ASN *pEncryptedDigest, const quarnel::Trust &trust,
                         Countersignature *pOut)
{
    constexpr const char *kWhat = "RFC 3161 timestamp";
    const ASN *pSignedData = Child(Child(pToken, 1), 0);
    if (!IsTag(pToken, kTagSequence) || !IsTag(Child(pToken, 0), kTagOid) || !ValueIs(Child(pToken, 0), kOidSignedData) ||
        !IsTag(Child(pToken, 1), kTagContext0) || !IsTag(pSignedData, kTagSequence)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: it is not a SignedData\n", kWhat);
        return;
    }
    const ASN *pEncap = Child(pSignedData, 2);
    const ASN *pContent = Child(Child(pEncap, 1), 0);
    if (!IsTag(Child(pSignedData, 0), kTagInteger) || !IsTag(pEncap, kTagSequence) ||
        !ValueIs(Child(pEncap, 0), kOidTstInfo) || !IsTag(Child(pEncap, 1), kTagContext0) ||
        !IsTag(pContent, kTagOctetString) || pContent->m_aValue == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its content is not a TSTInfo\n", kWhat);
        return;
    }
    ScopedAsn tst;
    const ASN *pImprint = nullptr;
    const ASN *pGenTime = nullptr;
    if (quarnel::DecodeStrictElement(pContent->m_aValue, pContent->m_aValueSize, &tst.asn) ==
        quarnel::SignatureDecode::kOk) {
        pImprint = Child(&tst.asn, 2);
        pGenTime = Child(&tst.asn, 4);
    }
    if (!IsTag(&tst.asn, kTagSequence) || !IsTag(pImprint, kTagSequence) || !IsTag(pGenTime, kTagGeneralizedTime) ||
        !IsTag(Child(pImprint, 1), kTagOctetString)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its TSTInfo is malformed\n", kWhat);
        return;
    }
    if (!quarnel::ParseTime(pGenTime, &pOut->time, true)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its genTime is not a valid time\n", kWhat);
        return;
    }
    if (!NotAfterClock(pOut->time, trust, kWhat))
        return;
    // The imprint: the signer's signature value, by the token's own digest.
    const DigestOid *pImprintDigest = DigestNamed(Child(pImprint, 0));
    uint8_t digest[65] = {};
    uint32_t nDigest = 0;
    if (pImprintDigest == nullptr || pEncryptedDigest == nullptr ||
        GetHashStr(pEncryptedDigest->m_aValue, pEncryptedDigest->m_aValueSize, digest, &nDigest,
                   pImprintDigest->type) != 0 ||
        !ValueIs(Child(pImprint, 1), std::span<const uint8_t>(digest, nDigest))) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp,
                         "%s refused: its message imprint is not the digest of the signature value\n", kWhat);
        return;
    }
    if (!MeetsDigestFloor(pImprintDigest, trust, kWhat))
        return;
    // Its own certificates, then its one signer.
    OwnedCollection certs;
    int32_t next = 3;
    if (const ASN *pSet = Child(pSignedData, 3); IsTag(pSet, kTagContext0)) {
        uint32_t i = 0;
        uint32_t nCerts = 0;
        for (const ASNNode *pCell = pSet->m_pHead; pCell != nullptr; pCell = pCell->next, ++i) {
            if (OtherCertificateChoice(pCell->oASN, i, kWhat, kVerifyTimestamp))
                continue;
            if (quarnel::AddCertificate(&certs.certs, pCell->oASN, nCerts, quarnel::kLogTrace, trust.bEcdsa) != 0) {
                QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: its certificate %u cannot be read\n",
                                 kWhat, i);
                return;
            }
            ++nCerts;
        }
        ++next;
    }
    if (IsTag(Child(pSignedData, next), kTagContext1))
        ++next;
    const ASN *pSigners = Child(pSignedData, next);
    if (!IsTag(pSigners, kTagSet) || CountOf(pSigners) != 1) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: it does not have exactly one signer\n",
                         kWhat);
        return;
    }
    const ASN *pSigner = Child(pSigners, 0);
    const ASN *pAttributes = Child(pSigner, 3);
    const ASN *pContentType = IsTag(pAttributes, kTagContext0) ? AttributeValue(pAttributes, kOidContentTypeAttr) : nullptr;
    if (!IsTag(pContentType, kTagOid) || !ValueIs(pContentType, kOidTstInfo)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: its signer's contentType is not TSTInfo\n",
                         kWhat);
        return;
    }
    const DigestOid *pSignerDigest = DigestNamed(Child(pSigner, 2));
    const X509Certificate *pTsa = CheckCountersigner(
        pSigner, &certs.certs, std::span<const uint8_t>(pContent->m_aValue, pContent->m_aValueSize), pSignerDigest,
        trust, pOut->tsa, kWhat, false);
    if (pTsa == nullptr || CheckCountersignerChain(&certs.certs, pTsa, pOut->time, trust, kWhat, pOut) != 0)
        return;
    pOut->bVerified = true;
}

// PKCS #9: counterSignature ::= SignerInfo, signed by a certificate of the
// signature's own certificates; its messageDigest is the digest of the
// signature value and its signingTime the time.
void JudgeLegacyCountersignature(const ASN *pSignerAsn, const ASN *pEncryptedDigest,
                                 const X509Collection *pCollection, const quarnel::Trust &trust, Countersignature *pOut)
{
    constexpr const char *kWhat = "Countersignature";
    const ASN *pAttributes = Child(pSignerAsn, 3);
    uint32_t nTimes = 0;
    const ASN *pTime = IsTag(pAttributes, kTagContext0) ? AttributeValue(pAttributes, kOidSigningTimeAttr, &nTimes) : nullptr;
    if (pTime == nullptr || nTimes != 1 || !quarnel::ParseTime(pTime, &pOut->time)) {
        QREFUSE_TRACE_AS(VERIFY_ERR_MALFORMED, kVerifyTimestamp, "%s refused: it has no single valid signingTime\n",
                         kWhat);
        pOut->time = 0;
        return;
    }
    if (!NotAfterClock(pOut->time, trust, kWhat))
        return;
    if (pEncryptedDigest == nullptr || pEncryptedDigest->m_aValue == nullptr) {
        QREFUSE_TRACE_AS(VERIFY_ERR_SIGNER, kVerifyTimestamp, "%s refused: the signature has no value\n", kWhat);
        return;
    }
    const X509Certificate *pCert = CheckCountersigner(
        pSignerAsn, pCollection, std::span<const uint8_t>(pEncryptedDigest->m_aValue, pEncryptedDigest->m_aValueSize),
        nullptr, trust, pOut->tsa, kWhat, true);
    if (pCert == nullptr || CheckCountersignerChain(pCollection, pCert, pOut->time, trust, kWhat, pOut) != 0)
        return;
    pOut->bVerified = true;
}

void JudgeCountersignatures(const ASN *pSigner, const ASN *pEncryptedDigest, const X509Collection *pCollection,
                            const quarnel::Trust &trust, Countersignatures *pOut)
{
    const ASN *pUnsigned = pSigner != nullptr && pSigner->m_pTail != nullptr ? pSigner->m_pTail->oASN : nullptr;
    if (!IsTag(pUnsigned, kTagContext1))
        return;
    for (const ASNNode *pAttr = pUnsigned->m_pHead; pAttr != nullptr; pAttr = pAttr->next) {
        const ASN *pType = Child(pAttr->oASN, 0);
        const bool bToken = IsTag(pType, kTagOid) && ValueIs(pType, kOidTimestampToken);
        const bool bLegacy = IsTag(pType, kTagOid) && ValueIs(pType, kOidCounterSignature);
        if (!bToken && !bLegacy)
            continue;
        const ASN *pValues = Child(pAttr->oASN, 1);
        for (const ASNNode *pValue = IsTag(pValues, kTagSet) ? pValues->m_pHead : nullptr; pValue != nullptr;
             pValue = pValue->next) {
            if (pOut->n == kMaxCountersignatures) {
                QTRACE_AS(kVerifyTimestamp, "More than %u countersignatures: the rest are not read\n",
                          kMaxCountersignatures);
                return;
            }
            Countersignature &c = pOut->items[pOut->n++];
            c = Countersignature{};
            c.kind = bToken ? kCountersignatureRfc3161 : kCountersignaturePkcs9;
            quarnel::Outcome outcome;
            {
                quarnel::OutcomeScope scope(&outcome);
                if (bToken)
                    JudgeTimestampToken(pValue->oASN, pEncryptedDigest, trust, &c);
                else
                    JudgeLegacyCountersignature(pValue->oASN, pEncryptedDigest, pCollection, trust, &c);
            }
            c.status = c.bVerified ? VERIFY_OK : (outcome.status != VERIFY_OK ? outcome.status : VERIFY_ERR_MALFORMED);
            std::snprintf(c.reason, sizeof c.reason, "%s", c.bVerified ? "" : outcome.reason);
            QTRACE_AS(kVerifyTimestamp, "%s %u at %s by [%s]: %s\n",
                      bToken ? "RFC 3161 timestamp" : "Countersignature", pOut->n - 1,
                      quarnel::TimeText(c.time).data(), c.tsa, c.bVerified ? "verified" : c.reason);
        }
    }
}

// Calls |visit| with every certificate one verification reads: the bag of
// the chain climbed, the signature's own bag and the bags of its timestamp
// tokens (as many as are judged), then the anchors. Another copy of a
// certificate may be visited more than once.
template <typename Visit>
void ForEachSeenCertificate(const X509Collection *pCollection, const quarnel::Trust &trust, Visit &&visit)
{
    for (const X509Collection *pBag : {pCollection, t_seen.pCollection != pCollection ? t_seen.pCollection : nullptr})
        for (const X509Certificate *p = pBag != nullptr ? pBag->head : nullptr; p != nullptr; p = p->next)
            visit(p);
    const ASN *pSigner = t_seen.pSigner;
    const ASN *pUnsigned = pSigner != nullptr && pSigner->m_pTail != nullptr ? pSigner->m_pTail->oASN : nullptr;
    uint32_t nTokens = 0;
    for (const ASNNode *pAttr = IsTag(pUnsigned, kTagContext1) ? pUnsigned->m_pHead : nullptr; pAttr != nullptr;
         pAttr = pAttr->next) {
        const ASN *pType = Child(pAttr->oASN, 0);
        const ASN *pValues = Child(pAttr->oASN, 1);
        if (!IsTag(pType, kTagOid) || !ValueIs(pType, kOidTimestampToken) || !IsTag(pValues, kTagSet))
            continue;
        for (const ASNNode *pValue = pValues->m_pHead; pValue != nullptr && nTokens < kMaxCountersignatures;
             pValue = pValue->next, ++nTokens) {
            const ASN *pSet = Child(Child(Child(pValue->oASN, 1), 0), 3);
            if (!IsTag(pSet, kTagContext0))
                continue;
            OwnedCollection certs;
            uint32_t nCerts = 0;
            for (const ASNNode *pCell = pSet->m_pHead; pCell != nullptr; pCell = pCell->next) {
                if (!IsTag(pCell->oASN, kTagSequence))
                    continue;  // another choice than a certificate
                if (quarnel::AddCertificate(&certs.certs, pCell->oASN, nCerts, quarnel::kLogTrace) != 0)
                    break;     // the token is refused for it
                ++nCerts;
            }
            for (const X509Certificate *p = certs.certs.head; p != nullptr; p = p->next)
                visit(p);
        }
    }
    for (const quarnel::AnchorSet *pSet : {trust.pAnchors, trust.pTsaAnchors})
        for (uint32_t i = 0; pSet != nullptr && i < pSet->Count(); ++i)
            visit(pSet->Certificate(i));
}

// The hint for a chain that ends untrusted at |pTop| (see UntrustedHint).
// Cross-signed: an anchor (for code or for timestamps), or a certificate
// read that the policy pins, has |pTop|'s subject and key under another
// thumbprint. Else the first pin that no certificate read carries; when the
// pins hold the whole built-in table, its entries are the table's, not pins
// the caller chose, and are not named.
UntrustedHint UntrustedEndHint(const X509Collection *pCollection, const X509Certificate *pTop,
                               const quarnel::Trust &trust)
{
    UntrustedHint hint;
    const Thumbprints top = ThumbprintsOf(pTop);
    const size_t nPins = trust.keys.size() + trust.keys256.size();
    quarnel::Grow<uint8_t> matched;  // one per pin: SHA-1 pins, then SHA-256 ones
    for (size_t i = 0; i < nPins; ++i)
        if (!matched.Push(0))
            return hint;
    ForEachSeenCertificate(pCollection, trust, [&](const X509Certificate *p) {
        const Thumbprints t = ThumbprintsOf(p);
        uint8_t sha1[20];
        std::memcpy(sha1, t.sha1, sizeof sha1);
        const bool bTrusted = TrustOf(p, trust) != Anchored::kNo ||
                              (trust.pTsaAnchors != nullptr && trust.pTsaAnchors->Holds(sha1, t.sha256));
        if (!hint.bCrossSigned && bTrusted && std::memcmp(t.sha256, top.sha256, sizeof top.sha256) != 0 &&
            SameSubjectAndKey(p, pTop))
            hint.bCrossSigned = true;
        for (size_t i = 0; i < trust.keys.size(); ++i)
            matched.Data()[i] |= std::memcmp(t.sha1, trust.keys[i], 20) == 0 ? 1 : 0;
        for (size_t i = 0; i < trust.keys256.size(); ++i)
            matched.Data()[trust.keys.size() + i] |= std::memcmp(t.sha256, trust.keys256[i], 32) == 0 ? 1 : 0;
    });
    if (hint.bCrossSigned)
        return hint;
    const auto inTable = [](const uint8_t(&key)[20]) {
        for (uint32_t i = 0; i < SIZE_OF_TRUSTED_KEYS; ++i)
            if (std::memcmp(TRUSTED_KEYS[i], key, 20) == 0)
                return true;
        return false;
    };
    bool bWholeTable = SIZE_OF_TRUSTED_KEYS != 0;
    for (uint32_t i = 0; bWholeTable && i < SIZE_OF_TRUSTED_KEYS; ++i) {
        bool bHeld = false;
        for (const auto &key : trust.keys)
            bHeld = bHeld || std::memcmp(TRUSTED_KEYS[i], key, 20) == 0;
        bWholeTable = bHeld;
    }
    for (size_t i = 0; i < nPins && hint.pin[0] == '\0'; ++i) {
        if (matched.Data()[i] != 0)
            continue;
        if (i < trust.keys.size()) {
            if (bWholeTable && inTable(trust.keys[i]))
                continue;
            for (size_t k = 0; k < 20; ++k)
                std::snprintf(&hint.pin[2 * k], 3, "%02x", trust.keys[i][k]);
        } else {
            for (size_t k = 0; k < 32; ++k)
                std::snprintf(&hint.pin[2 * k], 3, "%02x", trust.keys256[i - trust.keys.size()][k]);
        }
    }
    return hint;
}

// The file one verification reads: its byte source, the reader's copy of
// the certificate table and the layout the reader and the digest fill.
struct Image {
    const quarnel::ByteSource *source = nullptr;
    quarnel::PeLayout *layout = nullptr;
    quarnel::TableBytes table;
    // The digests one pass took, and the types the file's signatures use:
    // the first digest asked for takes every wanted type in the same pass.
    mutable quarnel::ImageDigest taken[5];
    mutable uint32_t nTaken = 0;
    HashType wanted[5] = {};
    uint32_t nWanted = 0;

    const quarnel::ImageDigest *Taken(HashType type) const
    {
        for (uint32_t i = 0; i < nTaken; ++i)
            if (taken[i].type == type)
                return &taken[i];
        return nullptr;
    }
    void Want(HashType type)
    {
        for (uint32_t i = 0; i < nWanted; ++i)
            if (wanted[i] == type)
                return;
        if (nWanted < 5)
            wanted[nWanted++] = type;
    }
};

// The layout findings of one verification, in its trace: the bits, the
// sizes and the first bytes the signature does not cover.
void TraceLayout(quarnel::PeLayout *pLayout, bool bySections)
{
    if (bySections)
        pLayout->findings |= LAYOUT_DIGEST_BY_SECTIONS;
    QTRACE_AS(kWalk,
              "image layout: findings 0x%x, digest %s, gaps %llu bytes, overlay %llu bytes, after signatures %llu "
              "bytes, after the last entry %llu bytes, after the table %llu bytes, CheckSum 0x%x (file 0x%x)\n",
              pLayout->findings, bySections ? "by sections" : "linear",
              static_cast<unsigned long long>(pLayout->gapBytes),
              static_cast<unsigned long long>(pLayout->overlay.size),
              static_cast<unsigned long long>(pLayout->afterSignatureBytes),
              static_cast<unsigned long long>(pLayout->afterLastEntry.size),
              static_cast<unsigned long long>(pLayout->afterTable.size), pLayout->checkSum,
              pLayout->checkSumComputed);
    quarnel::FileSpan first;
    const char *what = nullptr;
    if (quarnel::FirstUncovered(*pLayout, &first, &what))
        QTRACE_AS(kWalk, "image layout: %llu bytes at 0x%llx %s are not covered by the signature\n",
                  static_cast<unsigned long long>(first.size), static_cast<unsigned long long>(first.offset), what);
}

// Stage 7: the digest selected by the signed digest's size, and the file's
// image digest compared with it: the linear digest, and when it differs the
// digest by sections; a match of either is a match (the layout records
// which). Without |pImage|, the file at |path| is hashed linearly, as
// GetFileHash does. Returns the selection, or null.
const DigestChoice *CompareImageDigest(const ASN *pSignedDigest, const Image *pImage, const char *path,
                                       uint8_t bIs64Bit)
{
    const uint32_t iMessageDigestSize = pSignedDigest->m_aValueSize;
    QTRACE_AS(kWalk, "the file was hashed with a hash of length %d\n", static_cast<int>(iMessageDigestSize));
    const DigestChoice *pChoice = nullptr;
    for (const DigestChoice &choice : kDigestChoices)
        if (choice.size == iMessageDigestSize)
            pChoice = &choice;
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
                              bySections ? digest.sections : digest.linear, iMessageDigestSize, bySections);
    if (pImage != nullptr && pImage->layout != nullptr) {
        TraceLayout(pImage->layout, bySections);
        if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr)
            pOutcome->layout = pImage->layout->findings;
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

// Stages 2 to 8 for one signature, from its ContentInfo's content ([0]):
// the signature judged whole.
int32_t JudgeSignature(const ASN *pContent, X509Collection *pCollection, SignerInfo *pSignerInfo, const char *path,
                       uint8_t bIs64Bit, const Image *pImage, const Trust &trust)
{
    int32_t ret = -1;
    const ASN *pContentInfo = nullptr;
    const ASN *pSignedData = CheckSignedData(pContent, &pContentInfo);
    if (pSignedData == nullptr)
        return ret;
    const int32_t next = ReadCertificates(pSignedData, pCollection, trust.bEcdsa);
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportCertificates(pReport, pCollection);
    if (next < 0)
        return ret;
    const ASN *pSignerInfos = ReadSigner(pSignedData, next, pSignerInfo, pCollection);
    if (pSignerInfos == nullptr || CheckInnerType(pContentInfo) != 0)
        return ret;
    const ASN *pIndirectData = nullptr;
    const ASN *pSignedDigest = SignedImageDigest(pContentInfo, &pIndirectData);
    if (pSignedDigest == nullptr || CheckSignerAlgorithms(pSignedData, pSignerInfos, pIndirectData, trust) != 0)
        return ret;
    const DigestChoice *pChoice = CompareImageDigest(pSignedDigest, pImage, path, bIs64Bit);
    if (pChoice == nullptr)
        return ret;

    QTRACE_AS(kWalk, "Message Digest");
    uint8_t contentDigest[65] = {};
    uint32_t nContentDigest = 0;
    (void)GetHashStr(pIndirectData->m_aValue, pIndirectData->m_aValueSize, contentDigest, &nContentDigest,
                     pChoice->type);
    const uint16_t subsystem = pImage != nullptr && pImage->layout != nullptr ? pImage->layout->subsystem : 0;
    const bool bEfiImage = subsystem >= kSubsystemEfiApplication && subsystem <= kSubsystemEfiRom;
    ret = VerifyCertificate(pCollection, pSignerInfo, contentDigest, nContentDigest, pChoice->type, trust,
                            Child(pSignerInfos, 0), bEfiImage);
    return ret;
}

// The verdict of the signature just judged, for the report.
void ReportVerdict(int32_t ret)
{
    quarnel::ReportSink *pReport = quarnel::CurrentReport();
    if (pReport == nullptr)
        return;
    const quarnel::Outcome *pOutcome = quarnel::CurrentOutcome();
    if (ret == 0 || pOutcome == nullptr)
        quarnel::ReportSignatureVerdict(pReport, ret == 0 ? VERIFY_OK : VERIFY_ERR_MALFORMED, "");
    else
        quarnel::ReportSignatureVerdict(pReport, pOutcome->status, pOutcome->reason);
    if (pOutcome != nullptr)
        quarnel::ReportSignatureFound(pReport, *pOutcome);
}

// Signature 0 alone, under the first-signature rule.
int32_t JudgeOneSignature(const ASN *pContent, X509Collection *pCollection, SignerInfo *pSignerInfo,
                          const char *path, uint8_t bIs64Bit, const Image *pImage, const Trust &trust)
{
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportBeginSignature(pReport, 0, -1);
    const int32_t ret = JudgeSignature(pContent, pCollection, pSignerInfo, path, bIs64Bit, pImage, trust);
    ReportVerdict(ret);
    return ret;
}

// ---- Every signature of a file ----
//
// The PKCS #7 entries of the certificate table, in order, each followed
// (depth first) by the signatures nested in its signer's unsigned
// attributes. Each is judged whole in an outcome of its own; the policy's
// rule and its deny list then decide for the file.

constexpr uint32_t kMaxSignatures = 16;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
constexpr uint8_t kOidNestedSignature[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};  // 1.3.6.1.4.1.311.2.4.1

struct SignatureSlot {
    const ASN *pContentInfo;   // the ContentInfo SEQUENCE, or null for an entry that did not decode
    int32_t parent;            // the signature it is nested in, or -1
    ASN *pOwnRoot;             // the decoded root of a later table entry (owned), else null
    X509Collection certs;      // the signature's certificates (slot 0: the caller's)
    SignerInfo signer;
    quarnel::Outcome outcome;  // its own verdict
    int32_t ret;
    int64_t signingTime;       // its verified timestamp, 0 when none
};

// The last element of a list, or null.
const ASN *LastChild(const ASN *pParent)
{
    return pParent != nullptr && pParent->m_pTail != nullptr ? pParent->m_pTail->oASN : nullptr;
}

// The signer's unauthenticated attributes ([1]) of the SignedData under
// |pContentInfo|, or null; read without a record, the walk judges the shape.
const ASN *UnsignedAttributes(const ASN *pContentInfo)
{
    const ASN *pSignedData = Child(Child(pContentInfo, 1), 0);
    const ASN *pSigner = Child(LastChild(pSignedData), 0);
    const ASN *pLast = LastChild(pSigner);
    return IsTag(pLast, kTagContext1) ? pLast : nullptr;
}

// The signed image digest's size under |pContentInfo|, 0 when absent.
uint32_t SignedDigestSize(const ASN *pContentInfo)
{
    const ASN *pInner = Child(Child(Child(pContentInfo, 1), 0), 2);
    const ASN *pDigest = Child(Child(Child(Child(pInner, 1), 0), 1), 1);
    return pDigest != nullptr ? pDigest->m_aValueSize : 0;
}

class SignatureList {
public:
    SignatureList() = default;
    SignatureList(const SignatureList &) = delete;
    SignatureList &operator=(const SignatureList &) = delete;
    ~SignatureList()
    {
        for (uint32_t i = 0; i < m_n; ++i) {
            SignatureSlot &slot = m_slots.get()[i];
            if (i != 0)
                DestroyX509Collection(&slot.certs);
            if (slot.pOwnRoot != nullptr) {
                FreeASN(slot.pOwnRoot);
                std::free(slot.pOwnRoot);
            }
        }
    }

    bool Init()
    {
        m_slots.reset(static_cast<SignatureSlot *>(std::calloc(kMaxSignatures, sizeof(SignatureSlot))));
        return m_slots != nullptr;
    }

    // Adds a signature and, depth first, the ones nested in it. False once
    // there would be more than kMaxSignatures.
    bool Add(const ASN *pContentInfo, int32_t parent, ASN *pOwnRoot)
    {
        if (m_n == kMaxSignatures) {
            m_bTooMany = true;
            if (pOwnRoot != nullptr) {
                FreeASN(pOwnRoot);
                std::free(pOwnRoot);
            }
            return false;
        }
        const int32_t index = static_cast<int32_t>(m_n);
        SignatureSlot &slot = m_slots.get()[m_n++];
        new (&slot.outcome) quarnel::Outcome();
        slot.pContentInfo = pContentInfo;
        slot.parent = parent;
        slot.pOwnRoot = pOwnRoot;
        slot.ret = -1;
        const ASN *pUnsigned = pContentInfo != nullptr ? UnsignedAttributes(pContentInfo) : nullptr;
        for (const ASNNode *pAttr = pUnsigned != nullptr ? pUnsigned->m_pHead : nullptr; pAttr != nullptr;
             pAttr = pAttr->next) {
            const ASN *pType = Child(pAttr->oASN, 0);
            if (!IsTag(pType, kTagOid) || !ValueIs(pType, kOidNestedSignature))
                continue;
            const ASN *pValues = Child(pAttr->oASN, 1);
            for (const ASNNode *pValue = pValues != nullptr ? pValues->m_pHead : nullptr; pValue != nullptr;
                 pValue = pValue->next)
                if (!Add(pValue->oASN, index, nullptr))
                    return false;
        }
        return true;
    }

    uint32_t Count() const { return m_n; }
    bool TooMany() const { return m_bTooMany; }
    SignatureSlot &operator[](uint32_t i) const { return m_slots.get()[i]; }

private:
    quarnel::MallocPtr<SignatureSlot> m_slots;
    uint32_t m_n = 0;
    bool m_bTooMany = false;
};

// A later table entry's SignedData, decoded strictly into a new root in
// the entry's own outcome; null when it does not decode (refused there).
ASN *DecodeEntry(const uint8_t *pBlob, uint32_t nBlob, const quarnel::WinCertEntry &entry, uint32_t tableOffset,
                 quarnel::Outcome *pOutcome)
{
    quarnel::OutcomeScope scope(pOutcome);
    const uint32_t at = entry.offset - tableOffset;
    constexpr uint32_t kHeader = pe_reader::kWinCertificateHeaderSize;
    const uint32_t size = entry.length >= kHeader ? entry.length - kHeader : 0;
    quarnel::ByteReader content;
    if (at > nBlob || !quarnel::ByteReader(pBlob, nBlob).Sub(at, size <= nBlob - at ? size : nBlob - at, &content)) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, kWalk, "Certificate-table entry at 0x%x does not lie in the table\n",
                   entry.offset);
        return nullptr;
    }
    quarnel::MallocPtr<ASN> root(static_cast<ASN *>(std::calloc(1, sizeof(ASN))));
    if (!root) {
        QREFUSE_AS(VERIFY_ERR_MEMORY, kWalk, "malloc() failed\n");
        return nullptr;
    }
    if (DecodeContentInfo(content.Data(), static_cast<uint32_t>(content.Remaining()), root.get()) == nullptr) {
        FreeASN(root.get());
        return nullptr;
    }
    return root.release();
}

// The deny list against one signature: its certificates. Refuses (in the
// file's outcome) on a hit.
int32_t CheckDenyList(const SignatureSlot &slot, uint32_t index, const Trust &trust)
{
    int32_t ret = -1;
    for (const X509Certificate *pCert = slot.certs.head; pCert != nullptr; pCert = pCert->next) {
        if (DeniedCertificate(pCert, trust)) {
            QREFUSE_AS(VERIFY_ERR_DENIED, kWalk, "Signature %u is denied: certificate %u [%s] is on the deny list\n",
                       index, pCert->index, NameText(SubjectName(pCert)).data());
            return ret;
        }
    }
    ret = 0;
    return ret;
}

// The digest type a deny entry of |size| bytes may be an image digest of,
// or HASH_NONE when it names certificates only.
HashType DeniedImageType(const quarnel::DenyEntry &e)
{
    if (e.kind == DENY_CERTIFICATE)
        return HASH_NONE;
    for (const DigestChoice &choice : kDigestChoices)
        if (choice.size == e.size)
            return choice.type;
    return HASH_NONE;
}

// The deny list against the file's image digests, linear and by sections,
// each entry in the algorithm its length implies whatever the signatures
// use. The pass that compared the first signature's digest took them all;
// when no signature got that far, they are taken here in one pass. Refuses
// (in the file's outcome) on a hit.
int32_t CheckDeniedImage(const Image *pImage, uint8_t bIs64Bit, const Trust &trust)
{
    int32_t ret = -1;
    if (pImage->nTaken == 0 && pImage->nWanted != 0) {
        if (quarnel::ImageDigests(*pImage->source, bIs64Bit, std::span<const HashType>(pImage->wanted, pImage->nWanted),
                                  pImage->taken, pImage->layout, &pImage->table, "GetFileHash") == 0)
            pImage->nTaken = pImage->nWanted;
    }
    for (const quarnel::DenyEntry &e : trust.deny) {
        const quarnel::ImageDigest *d = pImage->Taken(DeniedImageType(e));
        if (d == nullptr)
            continue;
        const bool linear = std::memcmp(e.digest, d->linear, e.size) == 0;
        if (linear || std::memcmp(e.digest, d->sections, e.size) == 0) {
            QREFUSE_AS(VERIFY_ERR_DENIED, kWalk, "Image is denied: its %s image digest%s is on the deny list\n",
                       quarnel::DigestName(d->type), linear ? "" : " by sections");
            return ret;
        }
    }
    ret = 0;
    return ret;
}

// The verdict of |slot| as the file's: status, reason and what was found.
void TakeVerdict(const SignatureSlot &slot, uint32_t index)
{
    quarnel::Outcome *pFile = quarnel::CurrentOutcome();
    if (pFile == nullptr)
        return;
    const uint32_t layout = pFile->layout;
    *pFile = slot.outcome;
    pFile->layout = layout | slot.outcome.layout;
    pFile->signature = static_cast<int32_t>(index);
}

// Every signature of the file judged, then the deny list and the rule.
// Signature 0 is the one already decoded into |pRoot| (|pContent| its
// content); its records are the caller's.
int32_t JudgeEverySignature(const ASN *pRoot, X509Collection *pCollection, SignerInfo *pSignerInfo,
                            const uint8_t *pBlob, uint32_t nBlob, const char *path, uint8_t bIs64Bit,
                            const Image *pImage, const Trust &trust)
{
    int32_t ret = -1;
    SignatureList list;
    if (!list.Init()) {
        QREFUSE_AS(VERIFY_ERR_MEMORY, kWalk, "malloc() failed\n");
        return ret;
    }
    // Entry 0 is the blob's first element; the later PKCS #7 entries follow.
    const quarnel::PeLayout *pLayout = pImage->layout;
    bool bComplete = list.Add(pRoot, -1, nullptr);
    for (uint32_t e = 1; bComplete && pLayout != nullptr && e < pLayout->nEntries; ++e) {
        if (pLayout->entries[e].type != kWinCertTypePkcsSignedData)
            continue;
        quarnel::Outcome decodeOutcome;
        ASN *pEntryRoot = DecodeEntry(pBlob, nBlob, pLayout->entries[e], pLayout->tableOffset, &decodeOutcome);
        const uint32_t at = list.Count();
        bComplete = list.Add(pEntryRoot, -1, pEntryRoot);
        if (bComplete && pEntryRoot == nullptr)
            list[at].outcome = decodeOutcome;
    }
    if (list.TooMany()) {
        QREFUSE_AS(VERIFY_ERR_LIMIT, kWalk, "Signature refused: the file holds more than %u signatures\n",
                   kMaxSignatures);
        return ret;
    }

    // One pass of the image takes every digest the signatures and the deny
    // list want.
    Image &image = const_cast<Image &>(*pImage);
    for (uint32_t i = 0; i < list.Count(); ++i)
        for (const DigestChoice &choice : kDigestChoices)
            if (list[i].pContentInfo != nullptr && choice.size == SignedDigestSize(list[i].pContentInfo))
                image.Want(choice.type);
    for (const quarnel::DenyEntry &e : trust.deny)
        if (DeniedImageType(e) != HASH_NONE)
            image.Want(DeniedImageType(e));

    for (uint32_t i = 0; i < list.Count(); ++i) {
        SignatureSlot &slot = list[i];
        quarnel::ReportSink *pReport = quarnel::CurrentReport();
        if (pReport != nullptr)
            quarnel::ReportBeginSignature(pReport, static_cast<int32_t>(i), slot.parent);
        if (slot.pContentInfo == nullptr) {
            // refused when its entry was decoded
            if (pReport != nullptr)
                quarnel::ReportSignatureVerdict(pReport, slot.outcome.status, slot.outcome.reason);
            continue;
        }
        QTRACE_AS(kWalk, "Signature %u (nested in %d): judged\n", i, static_cast<int>(slot.parent));
        quarnel::OutcomeScope scope(&slot.outcome);
        slot.outcome.signature = static_cast<int32_t>(i);
        X509Collection *pCerts = i == 0 ? pCollection : &slot.certs;
        SignerInfo *pSigner = i == 0 ? pSignerInfo : &slot.signer;
        const ASN *pContent = i == 0 ? Child(pRoot, 1) : CheckContentInfo(slot.pContentInfo);
        t_signingTime = 0;
        slot.ret = pContent != nullptr ? JudgeSignature(pContent, pCerts, pSigner, path, bIs64Bit, pImage, trust) : -1;
        slot.signingTime = t_signingTime;
        if (slot.ret != 0 && slot.outcome.status == VERIFY_OK)
            quarnel::RecordRefusal(VERIFY_ERR_MALFORMED, "Signature %u is refused", i);
        ReportVerdict(slot.ret);
        if (i == 0)
            slot.certs = *pCollection;  // borrowed for the deny list; the caller releases it
        QTRACE_AS(kWalk, "Signature %u: %s\n", i, slot.ret == 0 ? "verified" : slot.outcome.reason);
    }

    // The deny list refuses the file whatever else verified.
    if (!trust.deny.empty() && CheckDeniedImage(pImage, bIs64Bit, trust) != 0) {
        if (quarnel::Outcome *pFile = quarnel::CurrentOutcome(); pFile != nullptr)
            pFile->signature = -1;
        list[0].certs = X509Collection{};
        return ret;
    }
    for (uint32_t i = 0; i < list.Count(); ++i) {
        if (list[i].outcome.status == VERIFY_ERR_DENIED) {
            TakeVerdict(list[i], i);
            if (quarnel::Outcome *pFile = quarnel::CurrentOutcome(); pFile != nullptr)
                pFile->status = VERIFY_OK;  // the file's own refusal names the signature
            QREFUSE_AS(VERIFY_ERR_DENIED, kWalk, "Signature %u is denied: %s\n", i, list[i].outcome.reason);
            t_signingTime = list[i].signingTime;
            if (i == 0)
                list[0].certs = X509Collection{};
            return ret;
        }
        if (!trust.deny.empty() && CheckDenyList(list[i], i, trust) != 0) {
            if (quarnel::Outcome *pFile = quarnel::CurrentOutcome(); pFile != nullptr)
                pFile->signature = static_cast<int32_t>(i);
            t_signingTime = list[i].signingTime;
            if (i == 0)
                list[0].certs = X509Collection{};
            return ret;
        }
    }
    list[0].certs = X509Collection{};

    // The rule: the signature that decides.
    uint32_t decider = 0;
    if (trust.signatureRule == SIGNATURES_ANY) {
        for (uint32_t i = 0; i < list.Count(); ++i)
            if (list[i].ret == 0) {
                decider = i;
                break;
            }
    } else if (trust.signatureRule == SIGNATURES_ALL) {
        for (uint32_t i = 0; i < list.Count(); ++i)
            if (list[i].ret != 0) {
                decider = i;
                break;
            }
    }
    TakeVerdict(list[decider], decider);
    t_signingTime = list[decider].signingTime;
    QTRACE_AS(kWalk, "%u signatures, signature %u decides: %s\n", list.Count(), decider,
              list[decider].ret == 0 ? "verified" : "refused");
    ret = list[decider].ret == 0 ? 0 : -1;
    return ret;
}

// GetPKCS7ContentInfo under |trust|, hashing |pImage| (the file the blob was
// read from) when it holds one, else the file at |path|. Signature 0 alone
// decides under the first-signature rule without a deny list; otherwise
// every signature of the file is judged.
int32_t GetPKCS7ContentInfo(const uint8_t *pSecurityInfo, uint32_t iSecurityInfoSize, ASN *pRoot,
                            X509Collection *pCollection, SignerInfo *pSignerInfo, const char *path, uint8_t bIs64Bit,
                            const Image *pImage, const Trust &trust)
{
    int32_t ret = -1;
    if (pRoot == nullptr || pCollection == nullptr || pSignerInfo == nullptr || path == nullptr) {
        QREFUSE(VERIFY_ERR_MALFORMED, "GetPKCS7ContentInfo: missing record or file path\n");
        return ret;
    }
    // Everything decoded from here on draws from one budget, and every
    // certificate link checked from another.
    quarnel::DecodeBudgetScope budget(kMaxVerificationDecodeBytes);
    LinkBudgetScope links;

    const ASN *pContent = DecodeContentInfo(pSecurityInfo, iSecurityInfoSize, pRoot);
    if (pContent == nullptr)
        return ret;
    const bool bEvery = pImage != nullptr && (trust.signatureRule != SIGNATURES_FIRST || !trust.deny.empty());
    if (bEvery)
        ret = JudgeEverySignature(pRoot, pCollection, pSignerInfo, pSecurityInfo, iSecurityInfoSize, path, bIs64Bit,
                                  pImage, trust);
    else
        ret = JudgeOneSignature(pContent, pCollection, pSignerInfo, path, bIs64Bit, pImage, trust);
    if (ret != 0 && budget.Exhausted()) {
        // The budget's refusal decides over what it made fail on the way.
        if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr)
            pOutcome->status = VERIFY_OK;
        QREFUSE(VERIFY_ERR_LIMIT, "Signature refused: decoding its parts takes more than %u MiB\n",
                static_cast<unsigned>(kMaxVerificationDecodeBytes >> 20));
    } else if (links.Exhausted()) {
        // Refused whatever verified: a countersignature or another signature
        // may have spent the budget.
        if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr)
            pOutcome->status = VERIFY_OK;
        QREFUSE(VERIFY_ERR_LIMIT,
                "Signature refused: its signatures and countersignatures need more than %u certificate links "
                "checked\n", MAX_CHAIN_LINK_CHECKS);
        ret = -1;
    }
    return ret;
}

// One verification of the image |source| holds, under |trust|: read the
// table and the layout, walk the signature, hash the image through the same
// source, release everything. |name| (the path, or a label such as
// "(descriptor 5)") names the file in messages; |pLayout|, when given,
// receives the layout and its findings.
int32_t VerifySource(const quarnel::ByteSource &source, const char *name, const Trust &trust,
                     quarnel::PeLayout *pLayout = nullptr)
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
    ASN root{};
    X509Collection collection{};
    SignerInfo signer{};
    const int32_t ret =
        GetPKCS7ContentInfo(blob.get(), iSecurityInfoSize, &root, &collection, &signer, name, bIs64Bit, &image, trust);
    blob.reset();
    FreeASN(&root);
    DestroyX509Collection(&collection);
    return ret == 0 ? 0 : -1;
}

// VerifySignature under |trust|: the path opened once (a regular file,
// without blocking), then verified through its descriptor.
int32_t VerifySignature(const char *path, const Trust &trust)
{
    quarnel::OpenedFile file;
    if (!pe_reader::OpenFile(path, &file)) {
        QTRACE("Read File Security return: %d\n", -1);
        QTRACE("VerifySignature: Could not find signature in file %s\n", path != nullptr ? path : "(null)");
        return -1;
    }
    return VerifySource(file.source, path, trust);
}

}  // namespace verify
}  // namespace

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
    verify::ResolvedPolicy resolved;
    if (!verify::ResolvePolicy(pPolicy, resolved))
        return -1;
    return verify::VerifySignature(path, resolved.trust);
}

extern "C" int32_t VerifySignature(const char *path)
{
    return VerifySignatureWithPolicy(path, nullptr);
}

namespace quarnel {

Trust BuiltinTrust()
{
    Trust trust;
    trust.publishers = verify::kBuiltinPublishers;
    trust.keys = TRUSTED_KEYS;
    return trust;
}

std::string_view BuiltinPublisher() { return verify::EXPECTED_PUBLISHER_NAME; }

}  // namespace quarnel

// ---- The prepared entry points ----

namespace {
namespace verify {

// A prepared policy that can decide: one that names a publisher, or accepts
// any publisher and names none, and trusts something. False after a refusal.
bool UsablePolicy(const TrustPolicy *pPolicy, const char *op)
{
    if (pPolicy == nullptr) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: no policy\n");
        return false;
    }
    const Trust &trust = pPolicy->trust;
    if (trust.bAnyPublisher && !trust.publishers.empty()) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: it accepts any publisher and names one too\n");
        return false;
    }
    if (trust.publishers.empty() && !trust.bAnyPublisher) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: it names no publisher\n");
        return false;
    }
    if (trust.keys.empty() && trust.keys256.empty() && (trust.pAnchors == nullptr || trust.pAnchors->Count() == 0)) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: it trusts nothing (no thumbprint, no anchor)\n");
        return false;
    }
    if (trust.timePolicy == TIME_AT && !trust.bTimeValue) {
        QREFUSE_AS(VERIFY_ERR_POLICY, op, "Policy refused: its time policy TIME_AT has no POLICY_TIME_VALUE\n");
        return false;
    }
    return true;
}

// Runs one verification under |pPolicy| and fills |pResult| (the fields
// its cbSize holds). |run| takes the trust and returns 0 or -1.
template <typename Run>
int32_t RunPrepared(const TrustPolicy *pPolicy, VerifyResult *pResult, const char *op, Run run,
                    quarnel::ReportSink *pReport = nullptr, bool bBuiltinWhenNull = false)
{
    if (pResult != nullptr && pResult->cbSize < 8) {
        QERROR_AS(op, "Result refused: its cbSize %u is under 8\n", pResult->cbSize);
        return -1;
    }
    quarnel::Outcome outcome;
    int32_t ret = -1;
    {
        quarnel::OutcomeScope scope(&outcome);
        quarnel::ReportScope reportScope(pReport);
        t_signingTime = 0;
        if (pPolicy == nullptr && bBuiltinWhenNull) {
            ret = run(quarnel::BuiltinTrust()) == 0 ? 0 : -1;
        } else if (UsablePolicy(pPolicy, op)) {
            pPolicy->bUsed.store(true, std::memory_order_release);
            ret = run(pPolicy->trust) == 0 ? 0 : -1;
        }
        if (ret != 0 && outcome.status == VERIFY_OK)
            quarnel::RecordRefusal(VERIFY_ERR_MALFORMED, "The file is refused");
    }
    if (pReport != nullptr) {
        quarnel::ReportFileVerdict(pReport, ret == 0 ? VERIFY_OK : outcome.status, ret == 0 ? "" : outcome.reason,
                                   outcome.signature);
        quarnel::ReportFileTime(pReport, outcome.checkedAt, outcome.timeSource);
    }
    if (ret == 0) {
        outcome.status = VERIFY_OK;
        outcome.reason[0] = '\0';
    }
    if (pResult != nullptr) {
        VerifyResult full{};
        full.cbSize = pResult->cbSize;
        full.status = outcome.status;
        std::memcpy(full.reason, outcome.reason, sizeof full.reason);
        std::memcpy(full.publisher, outcome.publisher, sizeof full.publisher);
        std::memcpy(full.signerSha1, outcome.signerSha1, sizeof full.signerSha1);
        full.digestType = outcome.digestType;
        full.signature = outcome.signature;
        full.layout = outcome.layout;
        full.signingTime = t_signingTime;
        full.checkedAt = outcome.checkedAt;
        full.timeSource = outcome.timeSource;
        std::memcpy(pResult, &full, std::min<size_t>(pResult->cbSize, sizeof full));
    }
    return ret;
}

}  // namespace verify
}  // namespace

namespace {
namespace verify {

// One prepared verification of |source|: the signature, then, under a strict
// policy, every byte the signature does not cover.
int32_t VerifyPrepared(const quarnel::ByteSource &source, const char *name, const Trust &trust)
{
    quarnel::MallocPtr<quarnel::PeLayout> layout(static_cast<quarnel::PeLayout *>(std::calloc(1, sizeof(quarnel::PeLayout))));
    if (!layout) {
        QREFUSE_AS(VERIFY_ERR_MEMORY, "VerifySignature", "malloc() failed\n");
        return -1;
    }
    int32_t ret = VerifySource(source, name, trust, layout.get());
    if (quarnel::Outcome *pOutcome = quarnel::CurrentOutcome(); pOutcome != nullptr)
        pOutcome->layout = layout->findings;
    if (quarnel::ReportSink *pReport = quarnel::CurrentReport(); pReport != nullptr)
        quarnel::ReportLayout(pReport, *layout, layout->optionalMagic, layout->machine);
    if (ret == 0 && trust.bStrict)
        ret = quarnel::CheckSignedCoverage(*layout, "VerifySignature");
    return ret;
}

}  // namespace verify
}  // namespace

namespace {
namespace verify {

int32_t RunOnPath(const char *path, const Trust &trust)
{
    quarnel::OpenedFile file;
    if (!pe_reader::OpenFile(path, &file)) {
        if (!quarnel::RefusalRecorded())
            QREFUSE_TRACE(VERIFY_ERR_IO, "Could not open file %s\n", path != nullptr ? path : "(null)");
        return -1;
    }
    return VerifyPrepared(file.source, path, trust);
}

int32_t RunOnDescriptor(int fd, const Trust &trust)
{
    quarnel::ByteSource source;
    switch (quarnel::ByteSource::OverDescriptor(fd, &source)) {
    case quarnel::ByteSource::FdResult::kOk:
        break;
    case quarnel::ByteSource::FdResult::kStatFailed:
        QREFUSE_AS(VERIFY_ERR_IO, "VerifyFd", "Descriptor %d cannot be read\n", fd);
        return -1;
    case quarnel::ByteSource::FdResult::kNotRegular:
        QREFUSE_AS(VERIFY_ERR_IO, "VerifyFd", "Descriptor %d is not a regular file\n", fd);
        return -1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "(descriptor %d)", fd);
    return VerifyPrepared(source, name, trust);
}

int32_t RunOnMemory(const uint8_t *pData, size_t nSize, const Trust &trust)
{
    if (pData == nullptr && nSize != 0) {
        QREFUSE_AS(VERIFY_ERR_IO, "VerifyMemory", "No bytes to read\n");
        return -1;
    }
    return VerifyPrepared(quarnel::ByteSource::OverMemory(pData, nSize), "(memory)", trust);
}

// One Inspect call: the verification with a report sink, the report handed out.
template <typename Run>
int32_t RunInspect(const TrustPolicy *pPolicy, SignatureReport **ppReport, const char *op, Run run)
{
    if (ppReport == nullptr) {
        QERROR_AS(op, "Inspect refused: no place for the report\n");
        return -1;
    }
    *ppReport = nullptr;
    quarnel::ReportSink *pSink = quarnel::NewReportSink();
    if (pSink == nullptr) {
        QERROR_AS(op, "Inspect refused: no memory for the report\n");
        return -1;
    }
    const int32_t ret = RunPrepared(pPolicy, nullptr, op, run, pSink, true);
    *ppReport = quarnel::TakeReport(pSink);
    quarnel::FreeReportSink(pSink);
    return ret;
}

}  // namespace verify
}  // namespace

extern "C" int32_t VerifyFile(const TrustPolicy *pPolicy, const char *path, VerifyResult *pResult)
{
    return verify::RunPrepared(pPolicy, pResult, __func__,
                               [&](const quarnel::Trust &trust) { return verify::RunOnPath(path, trust); },
                               nullptr, true);
}

extern "C" int32_t VerifyFd(const TrustPolicy *pPolicy, int fd, VerifyResult *pResult)
{
    return verify::RunPrepared(pPolicy, pResult, __func__,
                               [&](const quarnel::Trust &trust) { return verify::RunOnDescriptor(fd, trust); },
                               nullptr, true);
}

extern "C" int32_t VerifyMemory(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize,
                                VerifyResult *pResult)
{
    return verify::RunPrepared(pPolicy, pResult, __func__,
                               [&](const quarnel::Trust &trust) { return verify::RunOnMemory(pData, nSize, trust); },
                               nullptr, true);
}

extern "C" int32_t InspectFile(const TrustPolicy *pPolicy, const char *path, SignatureReport **ppReport)
{
    return verify::RunInspect(pPolicy, ppReport, __func__,
                              [&](const quarnel::Trust &trust) { return verify::RunOnPath(path, trust); });
}

extern "C" int32_t InspectFd(const TrustPolicy *pPolicy, int fd, SignatureReport **ppReport)
{
    return verify::RunInspect(pPolicy, ppReport, __func__,
                              [&](const quarnel::Trust &trust) { return verify::RunOnDescriptor(fd, trust); });
}

extern "C" int32_t InspectMemory(const TrustPolicy *pPolicy, const uint8_t *pData, size_t nSize,
                                 SignatureReport **ppReport)
{
    return verify::RunInspect(pPolicy, ppReport, __func__,
                              [&](const quarnel::Trust &trust) { return verify::RunOnMemory(pData, nSize, trust); });
}
