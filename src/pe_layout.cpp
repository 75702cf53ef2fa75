// SPDX-License-Identifier: Apache-2.0
// pe_layout.cpp: the layout of a verification's image: the certificate
// table's entries, the section table and the headers, the findings about
// bytes the signature does not cover, and the coverage a strict policy
// requires. Refusals are logged under the caller's operation.
#include "quarnel.h"

#include <cstdint>
#include <span>

#include "bytes.h"
#include "fileio.h"
#include "log.h"
#include "tags.h"

namespace quarnel {
namespace {

uint32_t AlignUp8(uint32_t v) { return v + ((8 - v % 8) % 8); }

// The size of the DER element that |content| starts with (identifier,
// length and contents), or 0 when it does not start with a SEQUENCE of
// definite length that lies inside it.
uint32_t DerElementSize(quarnel::ByteReader content)
{
    uint8_t tag = 0;
    uint8_t first = 0;
    if (!content.ReadU8(&tag) || tag != kTagSequence || !content.ReadU8(&first))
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

}  // namespace

// The WIN_CERTIFICATE entries of the table, each { dwLength, wRevision,
// wCertificateType, bCertificate[dwLength - 8] } padded to 8 bytes, and the
// findings about bytes the entries do not account for. |rest| holds the
// table after its first header. A first entry whose dwLength does not fit
// the table (it is never examined otherwise) spans the whole table; a later
// one ends the walk.
void ReadEntries(PeLayout *pLayout, const ByteReader &rest)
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

// The sections, read through the same bounds-checked view as every header
// field: NumberOfSections and SizeOfOptionalHeader from the COFF header,
// SizeOfHeaders from the optional header, then the section table.
int32_t ReadSections(const ByteSource &source, const ByteReader &block, uint32_t peOffset, uint64_t signedEnd,
                              PeLayout *pLayout, const char *caller)
{
    int32_t ret = -1;
    const uint32_t nSections = BlockU16(block, peOffset + 6);
    const uint32_t optionalSize = BlockU16(block, peOffset + 20);
    pLayout->peOffset = peOffset;
    pLayout->sizeOfHeaders = BlockU32(block, peOffset + 24 + 60);
    pLayout->checkSumOffset = peOffset + 88;
    pLayout->checkSum = BlockU32(block, peOffset + 88);
    pLayout->nSections = 0;
    if (nSections > kMaxSections) {
        QREFUSE_AS(VERIFY_ERR_LIMIT, caller, "%u sections, more than the %u an image may have\n", nSections,
                   kMaxSections);
        return ret;
    }
    constexpr uint32_t kSectionHeaderSize = 40;
    const uint64_t tableAt = uint64_t{peOffset} + 24 + optionalSize;
    uint8_t tableBytes[kMaxSections * kSectionHeaderSize];
    const size_t want = nSections * kSectionHeaderSize;
    pLayout->sectionTableOffset = tableAt;
    pLayout->sectionTableEnd = tableAt + want;
    if (source.ReadAt(tableAt, std::span<uint8_t>(tableBytes, want)) != want) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, caller, "Section table of %u sections at 0x%llx does not lie in the file\n",
                   nSections, static_cast<unsigned long long>(tableAt));
        return ret;
    }
    const ByteReader table(tableBytes, want);
    for (uint32_t i = 0; i < nSections; ++i) {
        ByteReader header;
        if (!table.Sub(i * kSectionHeaderSize, kSectionHeaderSize, &header))
            return ret;
        PeSectionSpan s;
        s.number = i + 1;
        for (size_t k = 0; k < 8; ++k) {
            uint8_t c = 0;
            (void)header.At(k, &c);
            if (c == 0)
                break;
            s.name[k] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
        s.size = BlockU32(header, 16);
        s.offset = BlockU32(header, 20);
        if (s.size == 0)
            continue;  // no raw data: nothing in the file
        // Sorted by PointerToRawData as they are read (at most 96).
        uint32_t at = pLayout->nSections;
        while (at > 0 && pLayout->sections[at - 1].offset > s.offset) {
            pLayout->sections[at] = pLayout->sections[at - 1];
            --at;
        }
        pLayout->sections[at] = s;
        ++pLayout->nSections;
    }

    // Every byte the loader maps must lie in the signed part: a section that
    // ran past the table's start would put bytes no digest covers into the
    // image.
    const uint64_t end = signedEnd < source.Size() ? signedEnd : source.Size();
    if (pLayout->sizeOfHeaders > end) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, caller,
                   "Headers end at 0x%x (SizeOfHeaders), past the signed part of the file, which ends at 0x%llx\n",
                   pLayout->sizeOfHeaders, static_cast<unsigned long long>(end));
        return ret;
    }
    // The section table says where the loader maps each section: bytes of
    // it that no digest covers would move code after signing.
    if (pLayout->sectionTableEnd > end) {
        QREFUSE_AS(VERIFY_ERR_MALFORMED, caller,
                   "Section table at 0x%llx ends at 0x%llx, past the signed part of the file, which ends at 0x%llx\n",
                   static_cast<unsigned long long>(pLayout->sectionTableOffset),
                   static_cast<unsigned long long>(pLayout->sectionTableEnd), static_cast<unsigned long long>(end));
        return ret;
    }
    for (uint32_t i = 0; i < pLayout->nSections; ++i) {
        const PeSectionSpan &s = pLayout->sections[i];
        const uint64_t sectionEnd = uint64_t{s.offset} + s.size;
        if (sectionEnd > end) {
            QREFUSE_AS(VERIFY_ERR_MALFORMED, caller,
                       "Section %u (%s) ends at 0x%llx, past the signed part of the file, which ends at 0x%llx\n",
                       s.number, s.name, static_cast<unsigned long long>(sectionEnd),
                       static_cast<unsigned long long>(end));
            return ret;
        }
        // Overlapping raw data would be hashed twice by sections and once in
        // file order: the two digests cannot both stand.
        if (i > 0) {
            const PeSectionSpan &prev = pLayout->sections[i - 1];
            const uint64_t prevEnd = uint64_t{prev.offset} + prev.size;
            if (s.offset < prevEnd) {
                QREFUSE_AS(VERIFY_ERR_MALFORMED, caller,
                           "Section %u (%s) at 0x%x overlaps section %u (%s), which ends at 0x%llx\n", s.number,
                           s.name, s.offset, prev.number, prev.name, static_cast<unsigned long long>(prevEnd));
                return ret;
            }
        }
    }
    ret = 0;
    return ret;
}

int32_t CheckSignedCoverage(const PeLayout &layout, const char *caller)
{
    int32_t ret = -1;
    FileSpan first;
    const char *what = nullptr;
    if (FirstUncovered(layout, &first, &what)) {
        QREFUSE_AS(VERIFY_ERR_UNSIGNED_DATA, caller, "%llu bytes at 0x%llx %s are not covered by the signature\n",
                   static_cast<unsigned long long>(first.size), static_cast<unsigned long long>(first.offset), what);
        return ret;
    }
    ret = 0;
    return ret;
}

void TraceLayout(PeLayout *pLayout, bool bySections, const char *op)
{
    if (bySections)
        pLayout->findings |= LAYOUT_DIGEST_BY_SECTIONS;
    QTRACE_AS(op,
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
        QTRACE_AS(op, "image layout: %llu bytes at 0x%llx %s are not covered by the signature\n",
                  static_cast<unsigned long long>(first.size), static_cast<unsigned long long>(first.offset), what);
}

}  // namespace quarnel
