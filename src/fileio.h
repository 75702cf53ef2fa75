/* SPDX-License-Identifier: Apache-2.0 */
// fileio.h: the one way the library opens a file it is given by path
// (without blocking, and only when it is a regular file), the whole read of
// a small file that a verification then reads in memory, and what the
// certificate-table reader and the image digest share about one image: its
// layout (headers, sections, certificate table and its entries, the findings
// about bytes the signature does not cover) and the one pass over its bytes
// that takes every digest a verification needs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "ossl.h"
#include "quarnel.h"
#include "source.h"

namespace quarnel {

enum class OpenResult { kOpened, kNotOpened, kStatFailed, kNotRegular };

// A regular file opened by OpenRegularFile: its descriptor, status and the
// byte source over it (valid while the descriptor is open).
struct OpenedFile {
    UniqueFd fd;
    struct stat st {};
    ByteSource source;
};

// Opens |path| for reading. The open itself cannot block (a FIFO without a
// writer, a device node), the opened descriptor is checked, and anything but
// a regular file (FIFO, directory, device, socket) is refused before a byte
// is read.
inline OpenResult OpenRegularFile(const char *path, OpenedFile *out)
{
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
        return OpenResult::kNotOpened;
    struct stat st {};
    switch (ByteSource::OverDescriptor(fd.Get(), &out->source, &st)) {
    case ByteSource::FdResult::kOk:
        break;
    case ByteSource::FdResult::kStatFailed:
        return OpenResult::kStatFailed;
    case ByteSource::FdResult::kNotRegular:
        return OpenResult::kNotRegular;
    }
    out->st = st;
    out->fd = std::move(fd);
    return OpenResult::kOpened;
}

// The largest regular file a verification reads whole, with positional reads
// from offset 0 (one, unless the kernel returns less), and then verifies in
// memory: its headers, section table, certificate table and digested bytes
// then cost one read(2) between them instead of one or more each. The buffer
// (the size in whole blocks, plus the alignment's slack) stays under glibc's
// default mmap threshold of 128 KiB, so it comes from the heap and is reused
// from call to call; a larger one is mapped, faulted in page by page and
// unmapped on every call, which made a 240 KiB file 1.4x slower to verify
// than reading it block by block. It is also below the image digest's read
// chunk (kReadChunkSize in hashutils.cpp), so a file read whole never holds
// more memory than the digest's own buffer does for a large file, and peak
// memory stays flat in the file's size. A larger file is read from its
// descriptor as it comes.
inline constexpr uint64_t kMaxWholeFileSize = 120 * 1024;
// The whole-read buffer's alignment: whole 4096-byte blocks, whatever the
// page size, so that the slack a larger alignment costs cannot push the
// buffer over the mmap threshold.
inline constexpr size_t kWholeFileAlignment = 4096;
static_assert(kMaxWholeFileSize + 2 * kWholeFileAlignment <= 128 * 1024, "under the mmap threshold, slack included");

// A small regular file's bytes, read once into an aligned buffer this owner
// frees. Source() is what the verification reads: memory over those
// bytes, or the descriptor source itself when the file is empty or larger
// than kMaxWholeFileSize, or when the buffer cannot be had or the read fails
// or comes back short (a file that shrank): that source then reads and
// reports exactly as it always has. A file that grows meanwhile is read up
// to the size fstat gave when it was opened.
class WholeFile {
public:
    explicit WholeFile(const ByteSource &source) : m_source(source)
    {
        const uint64_t size = source.Size();
        if (source.InMemory() || size == 0 || size > kMaxWholeFileSize)
            return;
        // Aligned: the kernel's copy out of the page cache is slower into a
        // buffer that does not start on a block boundary.
        const size_t n = static_cast<size_t>(size);
        const size_t rounded = (n + kWholeFileAlignment - 1) / kWholeFileAlignment * kWholeFileAlignment;
        MallocPtr<uint8_t> data(static_cast<uint8_t *>(std::aligned_alloc(kWholeFileAlignment, rounded)));
        if (!data)
            return;
        bool failed = false;
        if (source.ReadAt(0, std::span<uint8_t>(data.get(), n), &failed) != n || failed)
            return;
        m_data = std::move(data);
        m_source = ByteSource::OverMemory(m_data.get(), n);
    }
    WholeFile(const WholeFile &) = delete;
    WholeFile &operator=(const WholeFile &) = delete;

    [[nodiscard]] const ByteSource &Source() const { return m_source; }

private:
    MallocPtr<uint8_t> m_data;
    ByteSource m_source;
};

// ---- One image's layout ----

// The most sections read. The Windows loader refuses images with more, so no
// real image has them; the bound keeps the layout a fixed record.
inline constexpr uint32_t kMaxSections = 96;
// The most certificate-table entries recorded (real tables hold one or two;
// nested signatures live inside an entry, not beside it).
inline constexpr uint32_t kMaxCertEntries = 16;

struct PeSectionSpan {
    uint32_t number = 0;  // 1-based position in the section table
    char name[9] = {};    // printable ASCII, '?' for any other byte
    uint32_t offset = 0;  // PointerToRawData
    uint32_t size = 0;    // SizeOfRawData (> 0: empty sections are not kept)
};

// A stretch of the file: |size| bytes from |offset|.
struct FileSpan {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// One WIN_CERTIFICATE of the certificate table (offsets absolute).
struct WinCertEntry {
    uint32_t offset = 0;    // the entry's header
    uint32_t length = 0;    // dwLength as stored
    uint16_t revision = 0;  // wRevision
    uint16_t type = 0;      // wCertificateType
    uint32_t end = 0;       // end of the entry's bytes in the table, padded to 8
    uint32_t derEnd = 0;    // end of the DER element after the header; the content's start when there is none
};

struct PeLayout {
    // Headers, as the image digest reads them (the first 4096-byte block).
    uint64_t fileSize = 0;
    uint8_t bIs64Bit = 0;
    uint16_t optionalMagic = 0;  // 0x10B, 0x20B, or what else the header holds
    uint16_t machine = 0;        // COFF Machine
    uint16_t subsystem = 0;      // the optional header's Subsystem (10 to 13: an EFI image);
                                 // 0 when e_lfanew has a high half, so that the loader reads another
    uint32_t peOffset = 0;       // low half of e_lfanew
    uint32_t checkSumOffset = 0; // 0 for a cabinet
    uint32_t checkSum = 0;       // as stored
    uint32_t sizeOfHeaders = 0;
    // The section table: where it starts and ends in the file. The digest by
    // sections hashes the headers up to SizeOfHeaders only, so it covers the
    // table only when the table ends there or before.
    uint64_t sectionTableOffset = 0;
    uint64_t sectionTableEnd = 0;

    // Sections with raw data, sorted by PointerToRawData.
    uint32_t nSections = 0;
    PeSectionSpan sections[kMaxSections];

    // The certificate table (size 0: none) and its entries.
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    uint8_t tableHeader[8] = {};  // the first WIN_CERTIFICATE header, as read
    uint32_t nEntries = 0;
    WinCertEntry entries[kMaxCertEntries];

    // Findings: LAYOUT_ bits and where each lies. The first of each kind is
    // kept with the total count of such bytes.
    uint32_t findings = 0;
    uint64_t gapBytes = 0;
    FileSpan firstGap;
    FileSpan firstNonZeroGap;     // the gap that holds the first non-zero byte
    FileSpan overlay;             // after the last section, before the table
    uint64_t afterSignatureBytes = 0;
    FileSpan firstAfterSignature; // inside an entry after its DER element and padding
    FileSpan afterLastEntry;      // inside the table after the last entry
    FileSpan afterTable;          // after the table, to the end of the file
    uint32_t checkSumComputed = 0;
    bool bCheckSumKnown = false;  // the digest pass read every byte and computed it
};

// The sections and headers of the image whose first block is |block| (the
// file's first bytes, at most 4096), into |pLayout|; the section table is
// read through |source|. Refuses (logged under |caller|, recorded with
// VERIFY_ERR_MALFORMED or VERIFY_ERR_LIMIT) a section table that does not
// lie in the file, more than kMaxSections sections, sections whose raw data
// overlap, and headers or a section that end past |signedEnd| (the
// certificate table's start, or the end of what the digest covers) or past
// the end of the file. Returns 0 or -1.
int32_t ReadSections(const ByteSource &source, const ByteReader &block, uint32_t peOffset, uint64_t signedEnd,
                     PeLayout *pLayout, const char *caller);

// The first stretch, in file order, of bytes the signature does not cover
// beyond the zero padding the format allows: non-zero bytes in a gap
// between sections, bytes after an entry's SignedData, after the last entry,
// after the table. The overlay before the table is digested and is not one.
// False when there is none; |*pWhat| says where it lies.
inline bool FirstUncovered(const PeLayout &layout, FileSpan *pSpan, const char **pWhat)
{
    const struct {
        uint32_t bit;
        const FileSpan *span;
        const char *what;
    } kinds[] = {
        {LAYOUT_GAP_NONZERO, &layout.firstNonZeroGap, "between sections"},
        {LAYOUT_AFTER_SIGNATURE, &layout.firstAfterSignature, "inside a certificate-table entry after its signature"},
        {LAYOUT_AFTER_LAST_ENTRY, &layout.afterLastEntry, "inside the certificate table after its last entry"},
        {LAYOUT_AFTER_TABLE, &layout.afterTable, "after the certificate table"},
    };
    bool found = false;
    for (const auto &k : kinds) {
        if ((layout.findings & k.bit) == 0 || k.span->size == 0 || (found && k.span->offset >= pSpan->offset))
            continue;
        *pSpan = *k.span;
        *pWhat = k.what;
        found = true;
    }
    return found;
}

// Each WIN_CERTIFICATE entry starts with an 8-byte header: dwLength,
// wRevision, wCertificateType.
inline constexpr uint32_t kWinCertificateHeaderSize = 8;

// The WIN_CERTIFICATE entries of the certificate table and the findings
// about bytes the entries do not account for, into |pLayout| (whose
// tableOffset, tableSize and tableHeader are set). |rest| holds the table
// after its first header.
void ReadEntries(PeLayout *pLayout, const ByteReader &rest);

// The layout findings of one verification, in its trace under |op|: the
// bits (LAYOUT_DIGEST_BY_SECTIONS added when |bySections|), the sizes and
// the first bytes the signature does not cover.
void TraceLayout(PeLayout *pLayout, bool bySections, const char *op);

// CheckSignedCoverage refuses (VERIFY_ERR_UNSIGNED_DATA, logged under
// |caller|) an image with bytes the signature does not cover beyond the zero
// padding the format allows: after an entry's SignedData, after the last
// entry, after the table, or non-zero bytes between sections. The overlay
// before the table is covered by the digest and passes. Returns 0 or -1.
int32_t CheckSignedCoverage(const PeLayout &layout, const char *caller);

// ---- The image digest ----

struct ImageDigest {
    HashType type = HASH_NONE;
    uint8_t linear[64] = {};     // today's digest: the file in file order
    uint32_t linearSize = 0;
    uint8_t sections[64] = {};   // headers, sections' raw data, the rest up to the table
    uint32_t sectionsSize = 0;   // equal to linear when the layout has no gap
};

// How the table travels into the pass: the reader's copy of it (the 8-byte
// first header and the bytes after it), so that the CheckSum covers it
// without a second read.
struct TableBytes {
    std::span<const uint8_t> header;
    std::span<const uint8_t> rest;
};

// Takes, in one pass over |source|, the linear and the sectioned digest of
// every type in |types| into out[0 .. types.size()). With |pLayout| (sections
// read by ReadSections, the table recorded), the pass also reads the bytes
// after the table and fills the gap, overlay and CheckSum findings; without
// it, the digests are those of GetFileHash and GetFileHashBySections and
// nothing after the digested part is read. Messages are logged under
// |caller|. Returns 0 or -1.
int32_t ImageDigests(const ByteSource &source, uint8_t bIs64Bit, std::span<const HashType> types,
                     ImageDigest *out, PeLayout *pLayout, const TableBytes *pTable, const char *caller);

// GetFileHash as exported, over |source|: the linear image digest.
int32_t GetFileHash(const ByteSource &source, uint8_t *pDigest, uint32_t *pDigestSize, HashType iHashType,
                    uint8_t bIs64Bit);

}  // namespace quarnel
