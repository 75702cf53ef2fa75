// SPDX-License-Identifier: Apache-2.0
// hashutils.cpp: the digest selector and buffer digests, the Authenticode
// image digest, the whole-file MD5, the authenticated-attributes digest, the
// RSA check of one certificate link and the trusted thumbprints.
// MD5_* and RSA_* are the deprecated calls this file makes on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarnel.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include "bytes.h"
#include "digests.h"
#include "fileio.h"
#include "log.h"
#include "ossl.h"
#include "rsa_check.h"

// ---- Hash types, buffer digests, image digest, attributes digest ----

namespace {

// The algorithm's block: the header fields come from the first block of a
// file, read with one request of this size, and the rest of the digested
// stretch is counted in blocks of this size.
constexpr uint32_t FILE_BUF_BLOCK_SIZE = 4096;

// The rest of a file is read in chunks of whole blocks into one page-aligned
// buffer, each chunk with one read(2) straight into that buffer (the stream
// is unbuffered, so there is no second copy). Chunks of 64 KiB to 1 MiB all
// run near the hash's own speed; 256 KiB is on that plateau, stays in the L2
// cache while it is hashed and makes 4096 calls per GiB
// (bench/filehash_bench.cpp reports the speed and the calls).
constexpr size_t kReadChunkSize = 256 * 1024;
static_assert(kReadChunkSize % FILE_BUF_BLOCK_SIZE == 0, "chunks are whole blocks");
static_assert(quarnel::kMaxWholeFileSize <= kReadChunkSize, "a file read whole holds no more than one chunk");

// The largest buffer of a file smaller than one chunk (see NewReadBuffer).
constexpr size_t kSmallReadChunkSize = 32 * 1024;
static_assert(kSmallReadChunkSize % FILE_BUF_BLOCK_SIZE == 0, "chunks are whole blocks");

// The most authenticated attributes the attributes digest rebuilds: each
// costs a record and a list cell (88 bytes with the allocator's words) and
// its share of the re-encoding. Real signers write three to six (content
// type, message digest, SpcSpOpusInfo, statement type, signing time).
constexpr uint32_t kMaxAuthenticatedAttributes = 256;

// Largest PE-signature offset: the headers read from the first block then
// still lie inside it.
constexpr uint32_t kMaxPEOffset = 3923;

// The one message of a failed digest update, logged from several places.
#define QUARNEL_UPDATE_FAILED "EVP_DigestUpdate() returned an error, irv=%d\n"

using ByteBuffer = quarnel::MallocPtr<uint8_t>;

// A page-aligned read buffer and its size, whole blocks.
struct ReadBuffer {
    ByteBuffer data;
    size_t size = 0;
};

// A page-aligned read buffer for a file of |fileSize| bytes; data is null on
// failure. The kernel's copy out of the page cache is slower into a buffer
// that does not start on a page boundary, which a large malloc'd block never
// does. A file smaller than one chunk gets a buffer of its size in whole
// pages, at most kSmallReadChunkSize, which malloc serves from its heap: a
// full chunk is mapped and unmapped (and its pages faulted in) on every
// call, and freeing a heap block of 64 KiB or more makes malloc consolidate
// its free lists. A few more read(2) calls cost less than either.
ReadBuffer NewReadBuffer(uint64_t fileSize)
{
    size_t align = FILE_BUF_BLOCK_SIZE;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0 && static_cast<size_t>(page) > align && kReadChunkSize % static_cast<size_t>(page) == 0)
        align = static_cast<size_t>(page);
    ReadBuffer buffer;
    buffer.size = kReadChunkSize;
    if (fileSize < kReadChunkSize) {
        const uint64_t pages = (fileSize + align - 1) / align * align;
        buffer.size = pages < align ? align : static_cast<size_t>(pages);
        if (buffer.size > kSmallReadChunkSize && kSmallReadChunkSize % align == 0)
            buffer.size = kSmallReadChunkSize;
    }
    buffer.data.reset(static_cast<uint8_t *>(std::aligned_alloc(align, buffer.size)));
    return buffer;
}

// Little-endian fields of the first block; a field outside it reads as zero.
using quarnel::BlockU16;
using quarnel::BlockU32;

// Zero bytes that bring |size| up to a multiple of 8.
uint32_t PaddingTo8(uint64_t size) { return size % 8 == 0 ? 0 : static_cast<uint32_t>(8 - size % 8); }

}  // namespace

extern "C" {

const EVP_MD *GetMDFromType(HashType iHashType)
{
    switch (iHashType) {
    case HASH_SHA1:
        return EVP_sha1();
    case HASH_MD5:
        return EVP_md5();
    case HASH_SHA256:
        return EVP_sha256();
    case HASH_SHA384:
        return EVP_sha384();
    case HASH_SHA512:
        return EVP_sha512();
    default:
        QERROR("unsupported file hash\n");
        return nullptr;
    }
}

int32_t GetHashStr(const uint8_t *pData, uint32_t nDataSize, uint8_t *pDigest, uint32_t *pDigestSize,
                   HashType iHashType)
{
    int32_t ret = -1;
    quarnel::EvpMdCtxPtr ctx = quarnel::StartDigest(iHashType, __func__);
    if (!ctx)
        return ret;
    int irv = EVP_DigestUpdate(ctx.get(), pData, nDataSize);
    if (irv != 1) {
        QTRACE("EVP_DigestUpdate() returned an error, irv=%d\n", irv);
        return ret;
    }
    unsigned int length = 0;
    irv = EVP_DigestFinal_ex(ctx.get(), pDigest, &length);
    if (irv != 1) {
        QTRACE("EVP_DigestFinal_ex() returned an error, irv=%d\n", irv);
        return ret;
    }
    ctx.reset();
    if (pDigestSize != nullptr)
        *pDigestSize = length;
    ret = 0;
    return ret;
}

}  // extern "C"

// ---- The one pass over an image ----

namespace {

// A half-open stretch [begin, end) of the file.
struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The linear stream is at most three stretches (two around the CheckSum,
// then the tail after the certificate-table entry); the sectioned one is
// those stretches with each gap between sections taken out.
constexpr size_t kMaxLinearRanges = 3;
constexpr size_t kMaxSectionedRanges = kMaxLinearRanges + quarnel::kMaxSections + 1;

struct RangeList {
    Range items[kMaxSectionedRanges];
    size_t count = 0;

    bool Add(uint64_t begin, uint64_t end)
    {
        if (end <= begin)
            return true;
        if (count == kMaxSectionedRanges)
            return false;
        items[count++] = Range{begin, end};
        return true;
    }
};

constexpr size_t kRunStep = 64;

// The 16-bit little-endian words of |steps| * kRunStep bytes at |p|, summed
// plainly (the caller folds). Each step adds the low and high 16-bit halves
// of sixteen 32-bit words into four independent sets of lanes; each lane
// takes at most 0xFFFF a step, so the four sets' sum stays under 2^32 for
// kRun steps, after which the lanes are emptied into the 64-bit total.
[[gnu::always_inline]] inline uint64_t SumWordRunsIn(const uint8_t *p, size_t steps)
{
    using Lanes = uint32_t __attribute__((vector_size(32)));
    constexpr size_t kRun = 8192;
    uint64_t total = 0;
    while (steps > 0) {
        const size_t run = steps < kRun ? steps : kRun;
        Lanes lo1 = {}, hi1 = {}, lo2 = {}, hi2 = {};
        for (size_t k = 0; k < run; ++k, p += kRunStep) {
            Lanes v;
            Lanes w;
            std::memcpy(&v, p, sizeof v);
            std::memcpy(&w, p + sizeof v, sizeof w);
            if constexpr (std::endian::native != std::endian::little) {
                v = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
                w = (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
            }
            lo1 += v & 0xFFFF;
            hi1 += v >> 16;
            lo2 += w & 0xFFFF;
            hi2 += w >> 16;
        }
        steps -= run;
        const Lanes sum = lo1 + hi1 + lo2 + hi2;
        for (size_t i = 0; i < sizeof sum / sizeof sum[0]; ++i)
            total += sum[i];
    }
    return total;
}

// On x86-64 the loop is built twice, for AVX2 and for the baseline (SSE2),
// and the processor picks at run time: on a 256 MiB file the SSE2 loop alone
// is 3-5 % of the verification beside SHA-256 (bench/README.md). A plain
// test rather than an ifunc, whose resolver runs before a sanitizer's
// runtime is up.
#if defined(__x86_64__)
[[gnu::target("avx2")]] uint64_t SumWordRunsAvx2(const uint8_t *p, size_t steps) { return SumWordRunsIn(p, steps); }
#endif

uint64_t SumWordRuns(const uint8_t *p, size_t steps)
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return SumWordRunsAvx2(p, steps);
#endif
    return SumWordRunsIn(p, steps);
}

// The PE CheckSum: the 16-bit little-endian words of the whole file (the
// field itself read as zero) summed with end-around carry, plus the file
// size. The words are summed plainly into a 64-bit total and folded at the
// end, which gives the same number (end-around carry is addition modulo
// 0xFFFF, and a total is 0 only when every word is); plain sums run in
// vector lanes, so the sum costs little beside the digest.
class CheckSumSum {
public:
    // Feeds the file's bytes [offset, offset + n); bytes before the next
    // expected offset are skipped, and a hole leaves the sum unknown.
    void Feed(uint64_t offset, const uint8_t *p, size_t n)
    {
        if (offset > m_next) {
            m_broken = true;
            return;
        }
        if (offset + n <= m_next)
            return;
        const size_t skip = static_cast<size_t>(m_next - offset);
        p += skip;
        n -= skip;
        uint64_t pos = m_next;
        m_next += n;
        if (n > 0 && (pos & 1) != 0) {
            m_sum += static_cast<uint64_t>(p[0]) << 8;
            ++p;
            --n;
            ++pos;
        }
        // 64 bytes a run step (SumWordRuns); what it leaves is summed below.
        if (n >= kRunStep) {
            const size_t steps = n / kRunStep;
            m_sum += SumWordRuns(p, steps);
            p += steps * kRunStep;
            n -= steps * kRunStep;
        }
        // Whole 32-bit words next; what the loops above took is a multiple of
        // 4 bytes, so |pos| keeps the parity of the bytes that are left.
        uint64_t wide = 0;
        while (n >= 4) {
            uint32_t word = 0;
            std::memcpy(&word, p, 4);
            wide += FromLittleEndian(word);
            p += 4;
            n -= 4;
        }
        m_sum += (wide & 0xFFFFFFFFu) + (wide >> 32);
        for (size_t i = 0; i < n; ++i, ++pos)
            m_sum += (pos & 1) != 0 ? static_cast<uint64_t>(p[i]) << 8 : p[i];
        m_sum = (m_sum & 0xFFFFFFFFu) + (m_sum >> 32);
    }

    [[nodiscard]] bool Complete(uint64_t fileSize) const { return !m_broken && m_next == fileSize; }

    [[nodiscard]] uint32_t Value(uint64_t fileSize) const
    {
        uint64_t s = m_sum;
        while ((s >> 16) != 0)
            s = (s & 0xFFFF) + (s >> 16);
        return static_cast<uint32_t>(s + fileSize);
    }

private:
    static uint32_t FromLittleEndian(uint32_t v)
    {
        if constexpr (std::endian::native == std::endian::little)
            return v;
        return __builtin_bswap32(v);
    }

    uint64_t m_sum = 0;
    uint64_t m_next = 0;
    bool m_broken = false;
};

// What the first block says about the linear digest: the stretches it is
// made of, its end and its zero padding.
struct DigestPlan {
    RangeList linear;
    uint64_t end = 0;
    uint32_t resume = 0;
    uint32_t addSize = 0;
    bool isPE = false;
};

// The digest contexts of one pass: one linear context per type, and one
// sectioned context per type when the layout has a gap.
struct PassContexts {
    quarnel::EvpMdCtxPtr linear[5];
    quarnel::EvpMdCtxPtr sectioned[5];
    size_t count = 0;
    bool bySections = false;
};

// Feeds the file's bytes [offset, offset + size) at |p| to |ctx|, as far as
// they fall inside |ranges|.
bool UpdateRanges(EVP_MD_CTX *ctx, const RangeList &ranges, uint64_t offset, const uint8_t *p, size_t size)
{
    const uint64_t end = offset + size;
    for (size_t i = 0; i < ranges.count; ++i) {
        const uint64_t b = ranges.items[i].begin > offset ? ranges.items[i].begin : offset;
        const uint64_t e = ranges.items[i].end < end ? ranges.items[i].end : end;
        if (b < e && EVP_DigestUpdate(ctx, p + (b - offset), static_cast<size_t>(e - b)) != 1)
            return false;
    }
    return true;
}

// Everything one pass feeds a chunk of the file to.
struct Pass {
    PassContexts *contexts = nullptr;
    const RangeList *linear = nullptr;
    const RangeList *sectioned = nullptr;
    const RangeList *gaps = nullptr;
    quarnel::PeLayout *layout = nullptr;  // full pass: gap contents and CheckSum
    CheckSumSum checkSum;
    bool digestOnly = true;  // the chunk lies in the digested part
    Range tail;                     // the sectioned digest's last stretch, fed again at its end
    uint8_t *keptTail = nullptr;    // its copy, when it is kept during the pass

    bool Feed(uint64_t offset, const uint8_t *p, size_t size)
    {
        if (keptTail != nullptr && digestOnly) {
            const uint64_t b = tail.begin > offset ? tail.begin : offset;
            const uint64_t e = tail.end < offset + size ? tail.end : offset + size;
            if (b < e)
                std::memcpy(keptTail + (b - tail.begin), p + (b - offset), static_cast<size_t>(e - b));
        }
        for (size_t i = 0; digestOnly && i < contexts->count; ++i) {
            if (!UpdateRanges(contexts->linear[i].get(), *linear, offset, p, size))
                return false;
            if (contexts->bySections && !UpdateRanges(contexts->sectioned[i].get(), *sectioned, offset, p, size))
                return false;
        }
        if (layout != nullptr) {
            NoteGapBytes(offset, p, size);
            checkSum.Feed(offset, p, size);
        }
        return true;
    }

    // Records the first non-zero byte of a gap.
    void NoteGapBytes(uint64_t offset, const uint8_t *p, size_t size)
    {
        if ((layout->findings & LAYOUT_GAP_NONZERO) != 0 || gaps == nullptr)
            return;
        const uint64_t end = offset + size;
        for (size_t i = 0; i < gaps->count; ++i) {
            const uint64_t b = gaps->items[i].begin > offset ? gaps->items[i].begin : offset;
            const uint64_t e = gaps->items[i].end < end ? gaps->items[i].end : end;
            for (uint64_t k = b; k < e; ++k) {
                if (p[k - offset] != 0) {
                    layout->findings |= LAYOUT_GAP_NONZERO;
                    layout->firstNonZeroGap.offset = gaps->items[i].begin;
                    layout->firstNonZeroGap.size = gaps->items[i].end - gaps->items[i].begin;
                    return;
                }
            }
        }
    }
};

enum class StreamResult { kDone, kShort, kFailed };

// Streams the file's bytes [from, to) to |pass|: over memory in place, in
// chunks of kReadChunkSize; over a descriptor in chunks of whole blocks into
// one page-aligned buffer, allocated on first use. *pDone counts the bytes
// that came back.
StreamResult Stream(const quarnel::ByteSource &source, ReadBuffer &buffer, uint64_t from, uint64_t to, Pass &pass,
                    uint64_t *pDone, const char *caller)
{
    *pDone = 0;
    uint64_t pos = from;
    while (pos < to) {
        const uint64_t left = to - pos;
        if (source.InMemory()) {
            const uint64_t have = pos < source.Size() ? source.Size() - pos : 0;
            const uint64_t want = left < kReadChunkSize ? left : kReadChunkSize;
            const uint64_t got = want < have ? want : have;
            quarnel::ByteReader view;
            if (got > 0 && (!source.View(pos, got, &view) || !pass.Feed(pos, view.Data(), view.Remaining())))
                return StreamResult::kFailed;
            pos += got;
            *pDone += got;
            if (got < want)
                return StreamResult::kShort;
            continue;
        }
        if (!buffer.data) {
            buffer = NewReadBuffer(source.Size());
            if (!buffer.data) {
                QERROR_AS(caller, "malloc() failed\n");
                return StreamResult::kFailed;
            }
        }
        const size_t want = left < buffer.size ? static_cast<size_t>(left) : buffer.size;
        const size_t got = source.ReadAt(pos, std::span<uint8_t>(buffer.data.get(), want));
        if (got > 0 && !pass.Feed(pos, buffer.data.get(), got))
            return StreamResult::kFailed;
        pos += got;
        *pDone += got;
        if (got < want)
            return StreamResult::kShort;
    }
    return StreamResult::kDone;
}

// The linear digest's plan from the first block, with its trace, as
// GetFileHash has always taken it: header fields from the block only, the
// low half of e_lfanew, the layout from the caller's flag. Patches the
// symbol-table fields in |blockData| when they enter the digest as zeros.
bool PlanDigest(uint8_t *blockData, uint32_t nFirst, uint64_t fileSize, uint8_t bIs64Bit, DigestPlan *plan,
                const char *caller)
{
    const quarnel::ByteReader block(blockData, FILE_BUF_BLOCK_SIZE);
    uint8_t magic[4] = {};
    for (size_t i = 0; i < 4; ++i)
        (void)block.At(i, &magic[i]);
    Range head[2];
    if (magic[0] == 'M' && magic[1] == 'S' && magic[2] == 'C' && magic[3] == 'F') {
        // Cabinet: the first 8 bytes, then from the resume offset (the single
        // byte at 16) to the cabinet size at 8, or to the end of the file.
        const uint32_t cabinetSize = BlockU32(block, 8);
        if (cabinetSize != 0) {
            plan->end = cabinetSize;
        } else {
            plan->end = fileSize;
            plan->addSize = PaddingTo8(fileSize);
        }
        uint8_t resumeByte = 0;
        (void)block.At(16, &resumeByte);
        plan->resume = resumeByte;
        head[0] = Range{0, 8};
    } else {
        plan->isPE = true;
        // Only the low half of e_lfanew is used.
        const uint32_t iPEOffset = BlockU16(block, 0x3C);
        if (iPEOffset > kMaxPEOffset) {
            QTRACE_AS(caller, "GetMD5Hash: Value of iPEOffset =%d is out of range\n", static_cast<int>(iPEOffset));
            return false;
        }
        uint32_t dirSecurityOffset = 0;
        uint32_t stretch = 0;
        if ((bIs64Bit & 1) != 0) {
            dirSecurityOffset = BlockU32(block, iPEOffset + 168);
            QTRACE_AS(caller, "64-bit DUP Update\n");
            stretch = 76;
        } else {
            dirSecurityOffset = BlockU32(block, iPEOffset + 152);
            stretch = 60;
        }
        const uint32_t pointerToSymbolTable = BlockU32(block, iPEOffset + 12);

        QTRACE_AS(caller, "******************************************\n");
        QTRACE_AS(caller, "Directory security offset: %d\n", static_cast<int>(dirSecurityOffset));
        QTRACE_AS(caller, "Coff Symbol Table offset: %d\n", static_cast<int>(pointerToSymbolTable));
        QTRACE_AS(caller, "ipeoffset is :%d\n", static_cast<int>(iPEOffset));
        QTRACE_AS(caller, "PE is :%d\n", static_cast<int>(iPEOffset + 88));
        QTRACE_AS(caller, "******************************************\n");

        if (dirSecurityOffset != 0) {
            plan->end = dirSecurityOffset;
        } else if (pointerToSymbolTable != 0) {
            // PointerToSymbolTable and NumberOfSymbols enter the digest as zeros.
            plan->end = pointerToSymbolTable;
            std::memset(blockData + iPEOffset + 12, 0, 8);
        } else {
            plan->end = fileSize;
            plan->addSize = PaddingTo8(fileSize);
        }
        // 0 .. CheckSum, then CheckSum + 4 .. the certificate-table entry,
        // then the tail after the entry.
        plan->resume = iPEOffset + 100 + stretch;
        head[0] = Range{0, iPEOffset + 88u};
        head[1] = Range{iPEOffset + 92u, uint64_t{iPEOffset} + 92 + stretch};
    }

    // Refuse a tail that would start past its end or past the bytes the first
    // block holds, before anything is hashed.
    if (plan->end < plan->resume) {
        QTRACE_AS(caller, "GetFileHash: end of digest %llu lies before resume offset %u\n",
                  static_cast<unsigned long long>(plan->end), plan->resume);
        return false;
    }
    if (plan->resume > nFirst) {
        QERROR_AS(caller, "GetFileHash: first block of %u bytes does not reach resume offset %u\n", nFirst,
                  plan->resume);
        return false;
    }
    (void)plan->linear.Add(head[0].begin, head[0].end);
    (void)plan->linear.Add(head[1].begin, head[1].end);
    (void)plan->linear.Add(plan->resume, plan->end);
    return true;
}

// The digest by sections as the PE format defines it: the headers (up to
// SizeOfHeaders, without the CheckSum and the certificate-table entry), each
// section's raw data in the order of PointerToRawData, then the stretch
// that starts at the sum of SizeOfHeaders and every SizeOfRawData and ends
// where the digest ends. Without a gap that is the linear stream; with one,
// the last stretch repeats bytes of the last sections (that is what sbsign
// and pesign sign), so it is fed at the end from a copy or a second read.
// Takes the sectioned stretches read in file order into |sectioned|, the
// last one into |pTail|, the gaps into |gaps|, and records the gap and
// overlay findings. False when the layout has no gap (or a section starts
// inside the headers): the sectioned digest is then the linear one.
bool PlanSections(const DigestPlan &plan, quarnel::PeLayout *layout, RangeList *gaps, RangeList *sectioned,
                  Range *pTail)
{
    const uint64_t headersEnd = layout->sizeOfHeaders > plan.resume ? layout->sizeOfHeaders : plan.resume;
    uint64_t prevEnd = headersEnd;
    uint64_t sum = headersEnd;
    for (uint32_t i = 0; i < layout->nSections; ++i) {
        const quarnel::PeSectionSpan &section = layout->sections[i];
        const uint64_t e = section.offset < plan.end ? section.offset : plan.end;
        if (prevEnd < e) {
            (void)gaps->Add(prevEnd, e);
            if (layout->gapBytes == 0)
                layout->firstGap = quarnel::FileSpan{prevEnd, e - prevEnd};
            layout->gapBytes += e - prevEnd;
            layout->findings |= LAYOUT_GAP;
        }
        const uint64_t sectionEnd = uint64_t{section.offset} + section.size;
        prevEnd = sectionEnd > prevEnd ? sectionEnd : prevEnd;
        sum += section.size;
    }
    const uint64_t lastEnd = prevEnd > layout->sizeOfHeaders ? prevEnd : layout->sizeOfHeaders;
    if (layout->tableSize != 0 && lastEnd < layout->tableOffset) {
        layout->overlay = quarnel::FileSpan{lastEnd, layout->tableOffset - lastEnd};
        layout->findings |= LAYOUT_OVERLAY;
    }
    if (gaps->count == 0 || (layout->nSections > 0 && layout->sections[0].offset < headersEnd))
        return false;

    // The headers and the sections, as far as the linear stream holds them
    // (both lists are sorted), then the last stretch.
    for (size_t r = 0; r < plan.linear.count; ++r) {
        uint64_t at = plan.linear.items[r].begin;
        const uint64_t end = plan.linear.items[r].end < prevEnd ? plan.linear.items[r].end : prevEnd;
        for (size_t g = 0; g < gaps->count && at < end; ++g) {
            if (gaps->items[g].end <= at || gaps->items[g].begin >= end)
                continue;
            (void)sectioned->Add(at, gaps->items[g].begin > at ? gaps->items[g].begin : at);
            at = gaps->items[g].end;
        }
        (void)sectioned->Add(at, end);
    }
    *pTail = Range{sum < plan.end ? sum : plan.end, plan.end};
    return true;
}

// The most bytes of the sectioned digest's last stretch kept in memory
// during the pass; a longer one (a large overlay behind a gap) is read again
// after the pass through the same source.
constexpr uint64_t kMaxKeptTail = uint64_t{1} << 20;

// Feeds the last stretch of the sectioned digest to every sectioned context:
// in place over memory, from the copy kept during the pass, or read again.
bool FeedTail(const quarnel::ByteSource &source, ReadBuffer &buffer, const Pass &pass, const char *caller)
{
    const PassContexts &contexts = *pass.contexts;
    const uint64_t size = pass.tail.end - pass.tail.begin;
    auto feed = [&](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < contexts.count; ++i)
            if (EVP_DigestUpdate(contexts.sectioned[i].get(), p, n) != 1)
                return false;
        return true;
    };
    if (size == 0)
        return true;
    if (pass.keptTail != nullptr)
        return feed(pass.keptTail, static_cast<size_t>(size));
    quarnel::ByteReader view;
    if (source.InMemory())
        return source.View(pass.tail.begin, size, &view) && feed(view.Data(), view.Remaining());
    if (!buffer.data) {
        buffer = NewReadBuffer(source.Size());
        if (!buffer.data) {
            QERROR_AS(caller, "malloc() failed\n");
            return false;
        }
    }
    for (uint64_t pos = pass.tail.begin; pos < pass.tail.end;) {
        const uint64_t left = pass.tail.end - pos;
        const size_t want = left < buffer.size ? static_cast<size_t>(left) : buffer.size;
        if (source.ReadAt(pos, std::span<uint8_t>(buffer.data.get(), want)) != want) {
            QERROR_AS(caller, "short read\n");
            return false;
        }
        if (!feed(buffer.data.get(), want))
            return false;
        pos += want;
    }
    return true;
}

void TraceDigest(const char *caller, const char *title, const uint8_t *p, unsigned int n)
{
    QTRACE_AS(caller, "%s", title);
    for (unsigned int i = 0; i < n; ++i)
        QTRACE_AS(caller, "%02x", p[i]);
}

}  // namespace

int32_t quarnel::ImageDigests(const ByteSource &source, uint8_t bIs64Bit, std::span<const HashType> types,
                              ImageDigest *out, PeLayout *pLayout, const TableBytes *pTable, const char *caller)
{
    int32_t ret = -1;
    PassContexts contexts;
    if (types.empty() || types.size() > std::size(contexts.linear))
        return ret;
    for (size_t i = 0; i < types.size(); ++i) {
        contexts.linear[i] = quarnel::StartDigest(types[i], caller);
        if (!contexts.linear[i])
            return ret;
        contexts.count = i + 1;
    }
    const uint64_t fileSize = source.Size();
    QTRACE_AS(caller, "File size %lu\n", static_cast<unsigned long>(fileSize));

    // The first block: cleared, then one read; bytes beyond F stay zero.
    uint8_t blockData[FILE_BUF_BLOCK_SIZE] = {};
    const uint32_t nFirst = static_cast<uint32_t>(source.ReadAt(0, std::span<uint8_t>(blockData)));

    // A full pass (a verification) also sums the CheckSum over the original
    // bytes, the field itself read as zero.
    const bool full = pLayout != nullptr && pLayout->tableSize != 0;
    DigestPlan plan;
    Pass pass;
    if (full && pLayout->checkSumOffset != 0 && pLayout->checkSumOffset + 4 <= FILE_BUF_BLOCK_SIZE) {
        uint8_t original[FILE_BUF_BLOCK_SIZE];
        std::memcpy(original, blockData, sizeof original);
        std::memset(original + pLayout->checkSumOffset, 0, 4);
        pass.checkSum.Feed(0, original, nFirst);
    }
    if (!PlanDigest(blockData, nFirst, fileSize, bIs64Bit, &plan, caller))
        return ret;

    RangeList gaps;
    RangeList sectioned;
    if (pLayout != nullptr && plan.isPE)
        contexts.bySections = PlanSections(plan, pLayout, &gaps, &sectioned, &pass.tail);
    quarnel::MallocPtr<uint8_t> keptTail;
    if (contexts.bySections && !source.InMemory() && pass.tail.end - pass.tail.begin <= kMaxKeptTail &&
        pass.tail.end > pass.tail.begin) {
        keptTail.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(pass.tail.end - pass.tail.begin))));
        pass.keptTail = keptTail.get();  // without it, the stretch is read again
    }
    for (size_t i = 0; contexts.bySections && i < contexts.count; ++i) {
        contexts.sectioned[i] = quarnel::StartDigest(types[i], caller);
        if (!contexts.sectioned[i])
            return ret;
    }
    pass.contexts = &contexts;
    pass.linear = &plan.linear;
    pass.sectioned = &sectioned;
    pass.gaps = &gaps;
    pass.layout = full ? pLayout : nullptr;

    if (!pass.Feed(0, blockData, static_cast<size_t>(plan.end <= nFirst ? plan.end : nFirst))) {
        QTRACE_AS(caller, QUARNEL_UPDATE_FAILED, 0);
        return ret;
    }
    if (plan.isPE)
        QTRACE_AS(caller, "pe value after IMAGE_DIRECTORY_ENTRY %d:\n", static_cast<int>(plan.resume));

    // The rest of the digested part, read on after the first block. When
    // the file ends early, the block in which it ended decides the message,
    // exactly as a block-by-block read would.
    ReadBuffer buffer;
    if (plan.end > nFirst) {
        const uint64_t count = plan.end - nFirst;
        const uint64_t fullBytes = (count - 1) / FILE_BUF_BLOCK_SIZE * FILE_BUF_BLOCK_SIZE;
        uint64_t done = 0;
        switch (Stream(source, buffer, nFirst, plan.end, pass, &done, caller)) {
        case StreamResult::kDone:
            break;
        case StreamResult::kShort:
            if (done < fullBytes)
                QERROR_AS(caller, "short read\n");
            else
                QERROR_AS(caller, "iBytesRead =%u, remainder = %u, iBytesRead != remainder\n",
                          static_cast<uint32_t>(done - fullBytes), static_cast<uint32_t>(count - fullBytes));
            return ret;
        case StreamResult::kFailed:
            if (buffer.data || source.InMemory())
                QTRACE_AS(caller, QUARNEL_UPDATE_FAILED, 0);
            return ret;
        }
    }

    // A full pass goes on over the table (the reader's copy) and the bytes
    // after it, for the CheckSum and the gap contents only. When the digest
    // does not end at the table (a table the headers do not point at the
    // usual way), the CheckSum stays unknown.
    if (full && plan.end == pLayout->tableOffset) {
        pass.digestOnly = false;
        if (pTable != nullptr) {
            pass.Feed(pLayout->tableOffset, pTable->header.data(), pTable->header.size());
            pass.Feed(pLayout->tableOffset + pTable->header.size(), pTable->rest.data(), pTable->rest.size());
        }
        const uint64_t tableEnd = uint64_t{pLayout->tableOffset} + pLayout->tableSize;
        const uint64_t from = tableEnd > nFirst ? tableEnd : nFirst;
        uint64_t done = 0;
        if (from < fileSize) {
            switch (Stream(source, buffer, from, fileSize, pass, &done, caller)) {
            case StreamResult::kDone:
                break;
            case StreamResult::kShort:
                QERROR_AS(caller, "short read\n");
                return ret;
            case StreamResult::kFailed:
                return ret;
            }
        }
        pLayout->checkSumComputed = pass.checkSum.Value(fileSize);
        pLayout->bCheckSumKnown = pass.checkSum.Complete(fileSize);
        if (pLayout->bCheckSumKnown && pLayout->checkSumComputed != pLayout->checkSum)
            pLayout->findings |= LAYOUT_CHECKSUM_MISMATCH;
    }

    if (contexts.bySections && !FeedTail(source, buffer, pass, caller)) {
        QTRACE_AS(caller, QUARNEL_UPDATE_FAILED, 0);
        return ret;
    }
    if (plan.addSize > 0) {
        QTRACE_AS(caller, "Add size is greater than zero\n");
        const uint8_t zeros[8] = {};
        for (size_t i = 0; i < contexts.count; ++i) {
            if (EVP_DigestUpdate(contexts.linear[i].get(), zeros, plan.addSize) != 1 ||
                (contexts.bySections && EVP_DigestUpdate(contexts.sectioned[i].get(), zeros, plan.addSize) != 1)) {
                QTRACE_AS(caller, QUARNEL_UPDATE_FAILED, 0);
                return ret;
            }
        }
    }

    for (size_t i = 0; i < contexts.count; ++i) {
        ImageDigest &d = out[i];
        d.type = types[i];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(contexts.linear[i].get(), d.linear, &length) != 1) {
            QTRACE_AS(caller, "EVP_DigestFinal_ex() returned an error, irv=%d\n", 0);
            return ret;
        }
        d.linearSize = length;
        if (contexts.bySections) {
            if (EVP_DigestFinal_ex(contexts.sectioned[i].get(), d.sections, &length) != 1) {
                QTRACE_AS(caller, "EVP_DigestFinal_ex() returned an error, irv=%d\n", 0);
                return ret;
            }
        } else {
            std::memcpy(d.sections, d.linear, length);
        }
        d.sectionsSize = length;
        contexts.linear[i].reset();
        contexts.sectioned[i].reset();
        TraceDigest(caller, "hash of file = ", d.linear, d.linearSize);
        if (contexts.bySections)
            TraceDigest(caller, "hash of file by sections = ", d.sections, d.sectionsSize);
    }
    ret = 0;
    return ret;
}

int32_t quarnel::GetFileHash(const ByteSource &source, uint8_t *pDigest, uint32_t *pDigestSize, HashType iHashType,
                             uint8_t bIs64Bit)
{
    int32_t ret = -1;
    const HashType types[1] = {iHashType};
    ImageDigest digest;
    if (ImageDigests(source, bIs64Bit, types, &digest, nullptr, nullptr, "GetFileHash") != 0)
        return ret;
    std::memcpy(pDigest, digest.linear, digest.linearSize);
    if (pDigestSize != nullptr)
        *pDigestSize = digest.linearSize;
    ret = 0;
    return ret;
}

namespace {

// Opens |path| for one of the exported digests, with the messages
// GetFileHash has always logged under |caller|.
bool OpenForDigest(const char *path, quarnel::OpenedFile *file, const char *caller)
{
    if (path == nullptr) {
        QTRACE_AS(caller, "Could not open file %s\n", "(null)");
        return false;
    }
    switch (quarnel::OpenRegularFile(path, file)) {
    case quarnel::OpenResult::kOpened:
        return true;
    case quarnel::OpenResult::kNotOpened:
        QTRACE_AS(caller, "Could not open file %s\n", path);
        return false;
    case quarnel::OpenResult::kStatFailed:
        QTRACE_AS(caller, "fstat() failed on file %s\n", path);
        return false;
    case quarnel::OpenResult::kNotRegular:
        QERROR_AS(caller, "%s is not a regular file\n", path);
        return false;
    }
    return false;
}

}  // namespace

extern "C" {

// The Authenticode image digest: the file in file order up to the certificate
// table (or the symbol table, or the end with zero padding), leaving out the
// CheckSum and the certificate-table entry. Cabinet files have a rule of their
// own. Header fields come from the first block only.
int32_t GetFileHash(const char *path, uint8_t *pDigest, uint32_t *pDigestSize, HashType iHashType,
                    uint8_t bIs64Bit)
{
    int32_t ret = -1;
    if (!GetMDFromType(iHashType)) {
        QERROR("unsupported file hash\n");
        return ret;
    }
    quarnel::OpenedFile file;
    if (!OpenForDigest(path, &file, __func__))
        return ret;
    return quarnel::GetFileHash(file.source, pDigest, pDigestSize, iHashType, bIs64Bit);
}

// The image digest by sections: the same stretches as GetFileHash without the
// bytes between the headers and the sections and between sections.
int32_t GetFileHashBySections(const char *path, uint8_t *pDigest, uint32_t *pDigestSize, HashType iHashType,
                              uint8_t bIs64Bit)
{
    int32_t ret = -1;
    if (!GetMDFromType(iHashType)) {
        QERROR("unsupported file hash\n");
        return ret;
    }
    quarnel::OpenedFile file;
    if (!OpenForDigest(path, &file, __func__))
        return ret;
    // The headers' fields come from the first block, as the digest reads it.
    uint8_t blockData[FILE_BUF_BLOCK_SIZE] = {};
    const size_t nFirst = file.source.ReadAt(0, std::span<uint8_t>(blockData));
    const quarnel::ByteReader block(blockData, nFirst);
    const uint32_t peOffset = BlockU16(block, 0x3C);
    const uint32_t tableOffset = BlockU32(block, peOffset + ((bIs64Bit & 1) != 0 ? 168 : 152));
    quarnel::MallocPtr<quarnel::PeLayout> layout(static_cast<quarnel::PeLayout *>(std::calloc(1, sizeof(quarnel::PeLayout))));
    if (!layout) {
        QERROR("malloc() failed\n");
        return ret;
    }
    if (quarnel::ReadSections(file.source, block, peOffset, tableOffset != 0 ? tableOffset : file.source.Size(),
                              layout.get(), __func__) != 0) {
        QTRACE("%s: the sections cannot be digested\n", path);
        return ret;
    }
    const HashType types[1] = {iHashType};
    quarnel::ImageDigest digest;
    if (quarnel::ImageDigests(file.source, bIs64Bit, types, &digest, layout.get(), nullptr, __func__) != 0)
        return ret;
    std::memcpy(pDigest, digest.sections, digest.sectionsSize);
    if (pDigestSize != nullptr)
        *pDigestSize = digest.sectionsSize;
    ret = 0;
    return ret;
}

// The plain MD5 of the whole file. A read error before the end fails: the
// digest of part of a file is not the file's MD5.
int32_t GetMD5HashNormal(const char *path, uint8_t *pDigest)
{
    int32_t ret = -1;
    MD5_CTX md5;
    MD5_Init(&md5);
    quarnel::OpenedFile file;
    const quarnel::OpenResult opened = quarnel::OpenRegularFile(path != nullptr ? path : "", &file);
    if (opened == quarnel::OpenResult::kNotRegular) {
        QERROR("GetMD5HashNormal: %s is not a regular file\n", path);
        return ret;
    }
    if (opened != quarnel::OpenResult::kOpened) {
        QTRACE("ReadFileSecurityInfo: Could not open file %s\n", path != nullptr ? path : "(null)");
        return ret;
    }
    const ReadBuffer buffer = NewReadBuffer(file.source.Size());
    if (!buffer.data) {
        QERROR("malloc() failed\n");
        return ret;
    }
    // To the end of the file as it reads, as a stream would: a file that
    // grows while it is read is digested to where its reads end.
    uint64_t offset = 0;
    for (;;) {
        bool failed = false;
        const size_t got = file.source.ReadAt(offset, std::span<uint8_t>(buffer.data.get(), buffer.size), &failed);
        if (got > 0)
            MD5_Update(&md5, buffer.data.get(), got);
        offset += got;
        if (failed) {
            QERROR("GetMD5HashNormal: could not read file %s\n", path);
            return ret;
        }
        if (got < buffer.size)
            break;
    }
    MD5_Final(pDigest, &md5);
    file.fd.Reset();
    QTRACE("MD5 of file = ");
    for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i)
        QTRACE("%02x", pDigest[i]);
    QTRACE("\n");
    ret = 0;
    return ret;
}


// Authenticated attributes are stored as [0] IMPLICIT, but the signer
// digested their encoding as a SET OF (tag 0x31):
//   SignerInfo ::= SEQUENCE { ..., authenticatedAttributes [0] IMPLICIT Attributes OPTIONAL, ... }
//   Attributes ::= SET OF Attribute
// The set is rebuilt from shallow copies of the attribute records, so that
// the caller's tree is neither changed nor freed here.
int32_t GetHashAuthAttributes(const ASN *pAuthAttributes, uint8_t *pDigest, uint32_t *pDigestSize,
                              HashType iHashType)
{
    int32_t ret = -1;
    if (pAuthAttributes == nullptr) {
        QTRACE("attr is NULL.\n");
        return ret;
    }
    if (pAuthAttributes->m_nCount > kMaxAuthenticatedAttributes) {
        QERROR("%u authenticated attributes, more than the %u digested at most\n", pAuthAttributes->m_nCount,
               kMaxAuthenticatedAttributes);
        return ret;
    }
    ASN set{};
    set.m_nTag = quarnel::kTagSet;

    // The list is walked once (the same children, in the same order, as by
    // index), so that many attributes cost linear time.
    const ASNNode *cell = pAuthAttributes->m_pHead;
    for (uint32_t i = 0; i < pAuthAttributes->m_nCount; ++i) {
        const ASN *attr = cell != nullptr ? cell->oASN : nullptr;
        cell = cell != nullptr ? cell->next : nullptr;
        if (attr == nullptr) {
            QTRACE("attr is NULL.\n");
            FreeASNNonRecursive(&set);
            return ret;
        }
        auto *node = static_cast<ASNNode *>(std::malloc(sizeof(ASNNode)));
        if (node == nullptr) {
            QTRACE("could not allocate memory.\n");
            FreeASNNonRecursive(&set);
            return ret;
        }
        auto *copy = static_cast<ASN *>(std::malloc(sizeof(ASN)));
        if (copy == nullptr) {
            QTRACE("malloc() failed\n");
            std::free(node);
            FreeASNNonRecursive(&set);
            return ret;
        }
        copy->m_nTag = attr->m_nTag;
        copy->m_aValue = attr->m_aValue;
        copy->m_aValueSize = attr->m_aValueSize;
        copy->m_pHead = attr->m_pHead;
        copy->m_pTail = attr->m_pTail;
        copy->m_nCount = attr->m_nCount;
        node->oASN = copy;
        node->next = nullptr;
        AddNode(&set, node);
    }

    uint8_t *encoded = nullptr;
    uint32_t encodedSize = 0;
    (void)GetBytes(&set, &encoded, &encodedSize, 0);
    FreeASNNonRecursive(&set);
    const ByteBuffer owned(encoded);
    if (owned && encodedSize > 0)
        (void)GetHashStr(owned.get(), encodedSize, pDigest, pDigestSize, iHashType);
    ret = 0;
    return ret;
}

}  // extern "C"

#undef QUARNEL_UPDATE_FAILED

// ---- RSA link check and trusted roots ----

static_assert(sizeof(TRUSTED_KEYS) / sizeof(TRUSTED_KEYS[0]) == 40 && sizeof(TRUSTED_KEYS[0]) == 20);

extern "C" {

// SHA-1 thumbprints (digest of the whole DER certificate) of the root
// certificates whose chains are trusted: 40 roots of the ca-certificates
// bundle, in a fixed order. Modifiable data: a deployment may pin its own
// roots by patching entries.
uint8_t TRUSTED_KEYS[40][20] = {
    {0x05, 0x63, 0xb8, 0x63, 0x0d, 0x62, 0xd7, 0x5a, 0xbb, 0xc8, 0xab, 0x1e, 0x4b, 0xdf, 0xb5, 0xa8, 0x99, 0xb2, 0x4d, 0x43},  // 0 DigiCert_Assured_ID_Root_CA
    {0xa1, 0x4b, 0x48, 0xd9, 0x43, 0xee, 0x0a, 0x0e, 0x40, 0x90, 0x4f, 0x3c, 0xe0, 0xa4, 0xc0, 0x91, 0x93, 0x51, 0x5d, 0x3f},  // 1 DigiCert_Assured_ID_Root_G2
    {0xa8, 0x98, 0x5d, 0x3a, 0x65, 0xe5, 0xe5, 0xc4, 0xb2, 0xd7, 0xd6, 0x6d, 0x40, 0xc6, 0xdd, 0x2f, 0xb1, 0x9c, 0x54, 0x36},  // 2 DigiCert_Global_Root_CA
    {0xdf, 0x3c, 0x24, 0xf9, 0xbf, 0xd6, 0x66, 0x76, 0x1b, 0x26, 0x80, 0x73, 0xfe, 0x06, 0xd1, 0xcc, 0x8d, 0x4f, 0x82, 0xa4},  // 3 DigiCert_Global_Root_G2
    {0x5f, 0xb7, 0xee, 0x06, 0x33, 0xe2, 0x59, 0xdb, 0xad, 0x0c, 0x4c, 0x9a, 0xe6, 0xd3, 0x8f, 0x1a, 0x61, 0xc7, 0xdc, 0x25},  // 4 DigiCert_High_Assurance_EV_Root_CA
    {0xdd, 0xfb, 0x16, 0xcd, 0x49, 0x31, 0xc9, 0x73, 0xa2, 0x03, 0x7d, 0x3f, 0xc8, 0x3a, 0x4d, 0x7d, 0x77, 0x5d, 0x05, 0xe4},  // 5 DigiCert_Trusted_Root_G4
    {0x2b, 0x8f, 0x1b, 0x57, 0x33, 0x0d, 0xbb, 0xa2, 0xd0, 0x7a, 0x6c, 0x51, 0xf7, 0x0e, 0xe9, 0x0d, 0xda, 0xb9, 0xad, 0x8e},  // 6 USERTrust_RSA_Certification_Authority
    {0xaf, 0xe5, 0xd2, 0x44, 0xa8, 0xd1, 0x19, 0x42, 0x30, 0xff, 0x47, 0x9f, 0xe2, 0xf8, 0x97, 0xbb, 0xcd, 0x7a, 0x8c, 0xb4},  // 7 COMODO_RSA_Certification_Authority
    {0x66, 0x31, 0xbf, 0x9e, 0xf7, 0x4f, 0x9e, 0xb6, 0xc9, 0xd5, 0xa6, 0x0c, 0xba, 0x6a, 0xbe, 0xd1, 0xf7, 0xbd, 0xef, 0x7b},  // 8 COMODO_Certification_Authority
    {0xd1, 0xeb, 0x23, 0xa4, 0x6d, 0x17, 0xd6, 0x8f, 0xd9, 0x25, 0x64, 0xc2, 0xf1, 0xf1, 0x60, 0x17, 0x64, 0xd8, 0xe3, 0x49},  // 9 Comodo_AAA_Services_root
    {0xb1, 0xbc, 0x96, 0x8b, 0xd4, 0xf4, 0x9d, 0x62, 0x2a, 0xa8, 0x9a, 0x81, 0xf2, 0x15, 0x01, 0x52, 0xa4, 0x1d, 0x82, 0x9c},  // 10 GlobalSign_Root_CA
    {0xd6, 0x9b, 0x56, 0x11, 0x48, 0xf0, 0x1c, 0x77, 0xc5, 0x45, 0x78, 0xc1, 0x09, 0x26, 0xdf, 0x5b, 0x85, 0x69, 0x76, 0xad},  // 11 GlobalSign_Root_CA_-_R3
    {0x80, 0x94, 0x64, 0x0e, 0xb5, 0xa7, 0xa1, 0xca, 0x11, 0x9c, 0x1f, 0xdd, 0xd5, 0x9f, 0x81, 0x02, 0x63, 0xa7, 0xfb, 0xd1},  // 12 GlobalSign_Root_CA_-_R6
    {0x53, 0xa2, 0xb0, 0x4b, 0xca, 0x6b, 0xd6, 0x45, 0xe6, 0x39, 0x8a, 0x8e, 0xc4, 0x0d, 0xd2, 0xbf, 0x77, 0xc3, 0xa2, 0x90},  // 13 GlobalSign_Root_R46
    {0xb3, 0x1e, 0xb1, 0xb7, 0x40, 0xe3, 0x6c, 0x84, 0x02, 0xda, 0xdc, 0x37, 0xd4, 0x4d, 0xf5, 0xd4, 0x67, 0x49, 0x52, 0xf9},  // 14 Entrust_Root_Certification_Authority
    {0x8c, 0xf4, 0x27, 0xfd, 0x79, 0x0c, 0x3a, 0xd1, 0x66, 0x06, 0x8d, 0xe8, 0x1e, 0x57, 0xef, 0xbb, 0x93, 0x22, 0x72, 0xd4},  // 15 Entrust_Root_Certification_Authority_-_G2
    {0x14, 0x88, 0x4e, 0x86, 0x26, 0x37, 0xb0, 0x26, 0xaf, 0x59, 0x62, 0x5c, 0x40, 0x77, 0xec, 0x35, 0x29, 0xba, 0x96, 0x01},  // 16 Entrust_Root_Certification_Authority_-_G4
    {0x50, 0x30, 0x06, 0x09, 0x1d, 0x97, 0xd4, 0xf5, 0xae, 0x39, 0xf7, 0xcb, 0xe7, 0x92, 0x7d, 0x7d, 0x65, 0x2d, 0x34, 0x31},  // 17 Entrust.net_Premium_2048_Secure_Server_CA
    {0xb7, 0xab, 0x33, 0x08, 0xd1, 0xea, 0x44, 0x77, 0xba, 0x14, 0x80, 0x12, 0x5a, 0x6f, 0xbd, 0xa9, 0x36, 0x49, 0x0c, 0xbb},  // 18 SSL.com_Root_Certification_Authority_RSA
    {0x74, 0x3a, 0xf0, 0x52, 0x9b, 0xd0, 0x32, 0xa0, 0xf4, 0x4a, 0x83, 0xcd, 0xd4, 0xba, 0xa9, 0x7b, 0x7c, 0x2e, 0xc4, 0x9a},  // 19 SSL.com_EV_Root_Certification_Authority_RSA_R2
    {0x07, 0xe0, 0x32, 0xe0, 0x20, 0xb7, 0x2c, 0x3f, 0x19, 0x2f, 0x06, 0x28, 0xa2, 0x59, 0x3a, 0x19, 0xa7, 0x0f, 0x06, 0x9e},  // 20 Certum_Trusted_Network_CA
    {0xd3, 0xdd, 0x48, 0x3e, 0x2b, 0xbf, 0x4c, 0x05, 0xe8, 0xaf, 0x10, 0xf5, 0xfa, 0x76, 0x26, 0xcf, 0xd3, 0xdc, 0x30, 0x92},  // 21 Certum_Trusted_Network_CA_2
    {0xc8, 0x83, 0x44, 0xc0, 0x18, 0xae, 0x9f, 0xcc, 0xf1, 0x87, 0xb7, 0x8f, 0x22, 0xd1, 0xc5, 0xd7, 0x45, 0x84, 0xba, 0xe5},  // 22 Certum_Trusted_Root_CA
    {0x47, 0xbe, 0xab, 0xc9, 0x22, 0xea, 0xe8, 0x0e, 0x78, 0x78, 0x34, 0x62, 0xa7, 0x9f, 0x45, 0xc2, 0x54, 0xfd, 0xe6, 0x8b},  // 23 Go_Daddy_Root_Certificate_Authority_-_G2
    {0x27, 0x96, 0xba, 0xe6, 0x3f, 0x18, 0x01, 0xe2, 0x77, 0x26, 0x1b, 0xa0, 0xd7, 0x77, 0x70, 0x02, 0x8f, 0x20, 0xee, 0xe4},  // 24 Go_Daddy_Class_2_CA
    {0xb5, 0x1c, 0x06, 0x7c, 0xee, 0x2b, 0x0c, 0x3d, 0xf8, 0x55, 0xab, 0x2d, 0x92, 0xf4, 0xfe, 0x39, 0xd4, 0xe7, 0x0f, 0x0e},  // 25 Starfield_Root_Certificate_Authority_-_G2
    {0xad, 0x7e, 0x1c, 0x28, 0xb0, 0x64, 0xef, 0x8f, 0x60, 0x03, 0x40, 0x20, 0x14, 0xc3, 0xd0, 0xe3, 0x37, 0x0e, 0xb5, 0x8a},  // 26 Starfield_Class_2_CA
    {0x73, 0xa5, 0xe6, 0x4a, 0x3b, 0xff, 0x83, 0x16, 0xff, 0x0e, 0xdc, 0xcc, 0x61, 0x8a, 0x90, 0x6e, 0x4e, 0xae, 0x4d, 0x74},  // 27 Microsoft_RSA_Root_Certificate_Authority_2017
    {0x09, 0x3c, 0x61, 0xf3, 0x8b, 0x8b, 0xdc, 0x7d, 0x55, 0xdf, 0x75, 0x38, 0x02, 0x05, 0x00, 0xe1, 0x25, 0xf5, 0xc8, 0x36},  // 28 QuoVadis_Root_CA_2_G3
    {0x48, 0x12, 0xbd, 0x92, 0x3c, 0xa8, 0xc4, 0x39, 0x06, 0xe7, 0x30, 0x6d, 0x27, 0x96, 0xe6, 0xa4, 0xcf, 0x22, 0x2e, 0x7d},  // 29 QuoVadis_Root_CA_3_G3
    {0xdf, 0x71, 0x7e, 0xaa, 0x4a, 0xd9, 0x4e, 0xc9, 0x55, 0x84, 0x99, 0x60, 0x2d, 0x48, 0xde, 0x5f, 0xbc, 0xf0, 0x3a, 0x25},  // 30 IdenTrust_Commercial_Root_CA_1
    {0xda, 0xfa, 0xf7, 0xfa, 0x66, 0x84, 0xec, 0x06, 0x8f, 0x14, 0x50, 0xbd, 0xc7, 0xc2, 0x81, 0xa5, 0xbc, 0xa9, 0x64, 0x57},  // 31 Buypass_Class_3_Root_CA
    {0xf3, 0x73, 0xb3, 0x87, 0x06, 0x5a, 0x28, 0x84, 0x8a, 0xf2, 0xf3, 0x4a, 0xce, 0x19, 0x2b, 0xdd, 0xc7, 0x8e, 0x9c, 0xac},  // 32 Actalis_Authentication_Root_CA
    {0xd8, 0xc5, 0x38, 0x8a, 0xb7, 0x30, 0x1b, 0x1b, 0x6e, 0xd4, 0x7a, 0xe6, 0x45, 0x25, 0x3a, 0x6f, 0x9f, 0x1a, 0x27, 0x61},  // 33 SwissSign_Gold_CA_-_G2
    {0x55, 0xa6, 0x72, 0x3e, 0xcb, 0xf2, 0xec, 0xcd, 0xc3, 0x23, 0x74, 0x70, 0x19, 0x9d, 0x2a, 0xbe, 0x11, 0xe3, 0x81, 0xd1},  // 34 T-TeleSec_GlobalRoot_Class_3
    {0x58, 0xe8, 0xab, 0xb0, 0x36, 0x15, 0x33, 0xfb, 0x80, 0xf7, 0x9b, 0x1b, 0x6d, 0x29, 0xd3, 0xff, 0x8d, 0x5f, 0x00, 0xf0},  // 35 D-TRUST_Root_Class_3_CA_2_2009
    {0xb8, 0x01, 0x86, 0xd1, 0xeb, 0x9c, 0x86, 0xa5, 0x41, 0x04, 0xcf, 0x30, 0x54, 0xf3, 0x4c, 0x52, 0xb7, 0xe5, 0x58, 0xc6},  // 36 XRamp_Global_CA_Root
    {0x87, 0x82, 0xc6, 0xc3, 0x04, 0x35, 0x3b, 0xcf, 0xd2, 0x96, 0x92, 0xd2, 0x59, 0x3e, 0x7d, 0x44, 0xd9, 0x34, 0xff, 0x11},  // 37 SecureTrust_CA
    {0x3a, 0x44, 0x73, 0x5a, 0xe5, 0x81, 0x90, 0x1f, 0x24, 0x86, 0x61, 0x46, 0x1e, 0x3b, 0x9c, 0xc4, 0x5f, 0xf5, 0x3a, 0x1b},  // 38 Secure_Global_CA
    {0xd4, 0xde, 0x20, 0xd0, 0x5e, 0x66, 0xfc, 0x53, 0xfe, 0x1a, 0x50, 0x88, 0x2c, 0x78, 0xdb, 0x28, 0x52, 0xca, 0xe4, 0x74},  // 39 Baltimore_CyberTrust_Root
};

// The number of entries of TRUSTED_KEYS, for code outside the library.
extern const uint32_t SIZE_OF_TRUSTED_KEYS = 40;

int32_t VerityCertSignature(const X509Certificate *pParent, const X509Certificate *pChild)
{
    int32_t ret = -1;
    if (pParent == nullptr || pChild == nullptr) {
        QTRACE("VerityCertSignature: Error occurred while doing RSA hash verification.\n");
        return ret;
    }

    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
    //                            signatureValue BIT STRING }
    const ASN *pSignature = pChild->certASN != nullptr ? GetPointerForIndex(pChild->certASN, 2) : nullptr;

    quarnel::RsaPtr rsa(RSA_new());
    if (!rsa) {
        QERROR("VerityCertSignature: RSA_new failed: no key object for the issuer's key\n");
        return ret;
    }

    quarnel::RsaKeyRead key;
    quarnel::ReadRsaKey(pParent, &key);

    const ASN *pModulus = key.pModulus;
    if (pModulus == nullptr) {
        QTRACE("VerityCertSignature: public key Modulus is invalid.\n");
        return ret;
    }
    if (pModulus->m_nTag != quarnel::kTagInteger) {
        QTRACE("VerityCertSignature: public key modulus is invalid.\n");
        return ret;
    }
    quarnel::BignumPtr modulus = quarnel::BignumOf(pModulus);
    if (!modulus) {
        QTRACE("VerityCertSignature: public key Modulus is invalid.\n");
        return ret;
    }
    const ASN *pExponent = key.pExponent;
    quarnel::BignumPtr exponent = pExponent != nullptr ? quarnel::BignumOf(pExponent) : nullptr;
    if (!exponent) {
        QTRACE("VerityCertSignature: public key Exponent is invalid.\n");
        return ret;
    }
    // The key object owns the numbers once they are set.
    if (RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr) == 1) {
        (void)modulus.release();
        (void)exponent.release();
    }

    int nid = quarnel::RsaDigestNid(pChild->iHashType);
    if (nid == 0) {
        QTRACE("iHashType is invalid.\n");
        return ret;
    }

    // A child without signature bytes or without a digest of its
    // to-be-signed part cannot verify; RSA_verify is not asked.
    int verified = 0;
    if (pSignature != nullptr && pSignature->m_aValue != nullptr && pSignature->m_aValueSize > 1 &&
        pChild->tbsHash != nullptr && pChild->tbsHashSize != 0) {
        quarnel::ByteReader sig(pSignature->m_aValue, pSignature->m_aValueSize);
        if (sig.Skip(1))  // the unused-bits count, not examined
            verified = RSA_verify(nid, pChild->tbsHash, pChild->tbsHashSize, sig.Data(),
                                  static_cast<unsigned int>(sig.Remaining()), rsa.get());
    }
    if (verified != 1) {
        QTRACE("VerityCertSignature: Error occurred while doing RSA hash verification.\n");
        return ret;
    }
    ret = 0;
    return ret;
}

int32_t IsValidRoot(const uint8_t *pThumbprint)
{
    return quarnel::IsValidRoot(pThumbprint, TRUSTED_KEYS);
}

}  // extern "C"

int32_t quarnel::IsValidRoot(const uint8_t *pThumbprint, std::span<const uint8_t[20]> keys)
{
    int32_t ret = -1;
    if (pThumbprint != nullptr) {
        for (const auto &key : keys) {
            if (std::memcmp(pThumbprint, key, sizeof key) == 0) {
                ret = 0;
                return ret;
            }
        }
    }
    QTRACE("Root is not trusted\n");
    return ret;
}

int32_t quarnel::VerifyBareDigestSignature(const X509Certificate *pSigner, const uint8_t *pSignature,
                                           uint32_t nSignature, const uint8_t *pDigest, uint32_t nDigest)
{
    constexpr uint32_t kMinPadding = 8;     // PKCS #1 v1.5: at least 8 bytes FF
    constexpr uint32_t kMaxBlock = 16384 / 8;  // the largest modulus OpenSSL takes
    int32_t ret = -1;
    if (pSigner == nullptr || pSignature == nullptr || pDigest == nullptr)
        return ret;
    quarnel::RsaKeyRead key;
    quarnel::ReadRsaKey(pSigner, &key);
    if (!IsTag(key.pModulus, kTagInteger) || !IsTag(key.pExponent, kTagInteger)) {
        QTRACE("Bare digest: the signer's RSA key cannot be read\n");
        return ret;
    }
    quarnel::RsaPtr rsa = quarnel::RsaKeyOf(key.pModulus, key.pExponent);
    if (!rsa) {
        QTRACE("Bare digest: no key object for the signer's key\n");
        return ret;
    }
    const int nKey = RSA_size(rsa.get());
    if (nKey <= 0 || static_cast<uint32_t>(nKey) > kMaxBlock || nSignature != static_cast<uint32_t>(nKey)) {
        QTRACE("Bare digest: the signature has %u bytes, the key %d\n", nSignature, nKey);
        return ret;
    }
    uint8_t block[kMaxBlock];
    if (RSA_public_decrypt(nKey, pSignature, block, rsa.get(), RSA_NO_PADDING) != nKey) {
        QTRACE("Bare digest: the signature does not decrypt under the signer's key\n");
        return ret;
    }
    const uint32_t nBlock = static_cast<uint32_t>(nKey);
    quarnel::ByteReader in(block, nBlock);
    uint8_t b0 = 0xFF, b1 = 0;
    if (!in.ReadU8(&b0) || !in.ReadU8(&b1) || b0 != 0x00 || b1 != 0x01) {
        QTRACE("Bare digest: the block does not start with 00 01\n");
        return ret;
    }
    uint32_t nPadding = 0;
    uint8_t b = 0;
    while (in.ReadU8(&b) && b == 0xFF)
        ++nPadding;
    if (b != 0x00 || nPadding < kMinPadding) {
        QTRACE("Bare digest: %u bytes FF, then %02x: not a padding of at least %u bytes FF and 00\n", nPadding, b,
               kMinPadding);
        return ret;
    }
    if (in.Remaining() != nDigest) {
        QTRACE("Bare digest: %zu bytes follow the padding, the digest has %u\n", in.Remaining(), nDigest);
        return ret;
    }
    if (CRYPTO_memcmp(in.Data(), pDigest, nDigest) != 0) {
        QTRACE("Bare digest: the block holds another digest\n");
        return ret;
    }
    ret = 0;
    return ret;
}
