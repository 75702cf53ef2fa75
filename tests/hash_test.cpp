// SPDX-License-Identifier: Apache-2.0
// hash_test.cpp: hash types, buffer digests, the image digest's stretches,
// ends, refusals and short reads, the whole-file MD5, and the attributes
// digest on hand-made attributes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "quarnel.h"

namespace {

using quarnel::test::Bytes;
using quarnel::test::LogCapture;
using quarnel::test::TempPath;
using quarnel::test::WriteTemp;
using quarnel::test::der::Hex;
using quarnel::test::der::ToHex;
namespace der = quarnel::test::der;

// Runs the library's hash functions on bytes made in memory and compares the results with digests
// worked out here through OpenSSL's EVP_Digest. For image and cabinet files, a case table builds
// the bytes, WriteTemp puts them on disk, HashFile runs GetFileHash on the path, and
// ExpectedPeDigest or ExpectedCabinetDigest picks the covered stretches from the same bytes by a
// separate, simpler route. Log text and priority are checked too, with a LogCapture created before
// the call it observes. Failure tests load the outputs with marker values first, so that a write
// on a refused input shows.
constexpr int kError = 2;
constexpr int kTrace = 9;

// Reference digest for the other tests. It chooses the EVP_MD itself instead of asking
// GetMDFromType, so a wrong mapping in the library cannot cancel itself out. An unknown type fails
// the running test and gives empty bytes.
Bytes Digest(HashType type, const Bytes &data)
{
    const EVP_MD *md = nullptr;
    switch (type) {
    case HASH_SHA1: md = EVP_sha1(); break;
    case HASH_MD5: md = EVP_md5(); break;
    case HASH_SHA256: md = EVP_sha256(); break;
    case HASH_SHA384: md = EVP_sha384(); break;
    case HASH_SHA512: md = EVP_sha512(); break;
    default: ADD_FAILURE() << "bad type"; return {};
    }
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
    return Bytes(out, out + n);
}

// Counts records whose text and priority both match exactly, including the trailing newline. Has
// only tells whether a message is there; the refusal tests also need to know how often.
int CountMessage(const LogCapture &log, const std::string &message, int priority)
{
    int n = 0;
    for (const auto &r : log.Records())
        n += r.message == message && r.priority == priority;
    return n;
}

// ---------------------------------------------------------------------------
// Hash types and buffer digests.

TEST(GetMDFromType, MapsTheFiveTypesAndRefusesOthers)
{
    // OpenSSL hands out one constant object per algorithm, so comparing pointers is enough to
    // identify it.
    EXPECT_EQ(GetMDFromType(HASH_SHA1), EVP_sha1());
    EXPECT_EQ(GetMDFromType(HASH_MD5), EVP_md5());
    EXPECT_EQ(GetMDFromType(HASH_SHA256), EVP_sha256());
    EXPECT_EQ(GetMDFromType(HASH_SHA384), EVP_sha384());
    EXPECT_EQ(GetMDFromType(HASH_SHA512), EVP_sha512());
    LogCapture log;
    EXPECT_EQ(GetMDFromType(5), nullptr);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"unsupported file hash\n"});
    EXPECT_EQ(log.Records()[0].priority, kError);
    EXPECT_EQ(log.Records()[0].file, "hashutils.cpp");
}

TEST(GetHashStr, FiveTypesOnTheSameInput)
{
    // The zero byte in the fourth place and the 0xff catch code that would treat the input as a C
    // string: that would hash only the three bytes 61 62 63.
    const Bytes input = Hex("61 62 63 00 ff 10");
    const struct {
        HashType type;
        uint32_t length;
    } kCases[] = {{HASH_SHA1, 20}, {HASH_MD5, 16}, {HASH_SHA256, 32}, {HASH_SHA384, 48}, {HASH_SHA512, 64}};
    for (const auto &c : kCases) {
        // One byte more than the longest digest, SHA-512's 64, so that digest[size] below is still
        // inside the buffer for each type.
        uint8_t digest[65] = {};
        uint32_t size = 0;
        ASSERT_EQ(GetHashStr(input.data(), static_cast<uint32_t>(input.size()), digest, &size, c.type), 0);
        EXPECT_EQ(size, c.length) << c.type;
        EXPECT_EQ(ToHex(Bytes(digest, digest + size)), ToHex(Digest(c.type, input))) << c.type;
        EXPECT_EQ(digest[size], 0) << "wrote past the digest";
    }
}

TEST(GetHashStr, EmptyInputAndNullLength)
{
    uint8_t digest[65] = {};
    uint32_t size = 0;
    // A null pointer is accepted together with length 0; the result is the well-known SHA-1 of no
    // input.
    ASSERT_EQ(GetHashStr(nullptr, 0, digest, &size, HASH_SHA1), 0);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(ToHex(Bytes(digest, digest + 20)), ToHex(Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709")));

    const Bytes input = Hex("01 02 03");
    uint8_t again[65] = {};
    // The length pointer is optional. The caller must then know the length from the type, here 32
    // bytes for SHA-256.
    EXPECT_EQ(GetHashStr(input.data(), 3, again, nullptr, HASH_SHA256), 0);
    EXPECT_EQ(ToHex(Bytes(again, again + 32)), ToHex(Digest(HASH_SHA256, input)));
}

TEST(GetHashStr, UnsupportedTypesLogTwiceAndTouchNothing)
{
    for (HashType type : {5, -1}) {
        LogCapture log;
        uint8_t digest[65];
        // The 0x5A fill and the 77 are markers: no digest is 77 bytes long, and checking the first
        // and last buffer bytes shows that neither end was written or cleared.
        std::memset(digest, 0x5A, sizeof digest);
        uint32_t size = 77;
        const Bytes input = Hex("01");
        EXPECT_EQ(GetHashStr(input.data(), 1, digest, &size, type), -1);
        // One refused call leaves two identical records and nothing else, so a change that logs
        // the refusal once, or adds a third message, fails here.
        EXPECT_EQ(CountMessage(log, "unsupported file hash\n", kError), 2) << log.Dump();
        EXPECT_EQ(log.Records().size(), 2u);
        EXPECT_EQ(size, 77u);
        EXPECT_EQ(digest[0], 0x5A);
        EXPECT_EQ(digest[64], 0x5A);
    }
}

// ---------------------------------------------------------------------------
// Image digest.

// A header block to poke: MZ, e_lfanew, PE signature; |size| bytes of a
// pattern so that every stretch is distinguishable.
Bytes Image(size_t size, uint32_t peOffset = 0x80)
{
    // The (i >> 8) term is needed because i * 7 repeats every 256 bytes. With it, byte 0 is 1 and
    // byte 256 is 2, so hashing the wrong block of the same length changes the digest.
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 1);
    // Writes little-endian and drops the bytes that fall past the end, so that files shorter than
    // the headers, even empty ones, can be built.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            if (at + i < b.size())
                b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    if (size >= 2) {
        b[0] = 'M';
        b[1] = 'Z';
    }
    // 0x3C is where the DOS header keeps the offset of the PE signature. It is written even when
    // that offset lies outside the file, which the refusal cases rely on.
    put32(0x3C, peOffset);
    if (peOffset + 4 <= size) {
        b[peOffset] = 'P';
        b[peOffset + 1] = 'E';
        b[peOffset + 2] = 0;
        b[peOffset + 3] = 0;
    }
    return b;
}

// Bytes beyond the end of |b| are left out.
void Put32(Bytes &b, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        if (at + i < b.size())
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const Bytes &b, size_t at)
{
    // Builds the value from the highest byte down; bytes past the end count as zero. A table entry
    // cut off by the end of the file therefore reads as no table.
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | (at + i < b.size() ? b[at + i] : 0);
    return v;
}

// The image digest by the table of stretches, on the bytes in memory.
Bytes ExpectedPeDigest(const Bytes &file, HashType type, bool pe32Plus)
{
    // Only the low 16 bits of the offset count: 0x00010080 gives 0x80.
    const uint32_t d = Get32(file, 0x3C) & 0xFFFF;
    // The certificate-table entry lies 152 bytes after the PE signature in PE32 and 168 in PE32+.
    // With the signature at 128 the entry is at 280 or 296, and hashing resumes after its 8 bytes
    // at 288 or 304.
    const uint32_t entry = d + (pe32Plus ? 168 : 152);
    const uint32_t resume = entry + 8;
    Bytes copy = file;
    // The end of the digest is chosen in order: the certificate table's offset, else the symbol
    // table's offset from the file header, else the end of the file.
    uint64_t end = Get32(file, entry);
    size_t pad = 0;
    if (end == 0) {
        end = Get32(file, d + 12);
        if (end != 0) {
            // When the symbol table sets the end, its offset and its symbol count are hashed as
            // zeros. The change is made in a copy because the caller's bytes must stay equal to
            // the file on disk.
            Put32(copy, d + 12, 0);
            Put32(copy, d + 16, 0);
        } else {
            // Only this last case pads, with zeros up to a multiple of 8: 8005 bytes get 3 more,
            // 8000 get none. An end taken from a table is used as it is, even when odd.
            end = file.size();
            pad = file.size() % 8 ? 8 - file.size() % 8 : 0;
        }
    }
    // Three stretches: up to the CheckSum at d + 88, from behind its 4 bytes to the table entry,
    // and from behind the entry to the end. The iterators are not checked, so the end must be no
    // smaller than the resume offset and no larger than the file; refused or short files must not
    // be passed in.
    Bytes data(copy.begin(), copy.begin() + d + 88);
    data.insert(data.end(), copy.begin() + d + 92, copy.begin() + entry);
    data.insert(data.end(), copy.begin() + resume, copy.begin() + static_cast<std::ptrdiff_t>(end));
    data.insert(data.end(), pad, 0);
    return Digest(type, data);
}

Bytes ExpectedCabinetDigest(const Bytes &file, HashType type)
{
    // The cabinet's own size field at offset 8 sets the end; zero means the end of the file,
    // padded to a multiple of 8 as for images.
    uint64_t end = Get32(file, 8);
    size_t pad = 0;
    if (end == 0) {
        end = file.size();
        pad = file.size() % 8 ? 8 - file.size() % 8 : 0;
    }
    // A single byte holds the resume offset, so it is at most 255.
    const size_t resume = file[16];
    // The first 8 bytes go in whatever the resume offset is. A resume offset of 2 therefore hashes
    // bytes 2 to 7 twice, and one of 40 leaves out bytes 8 to 39.
    Bytes data(file.begin(), file.begin() + 8);
    data.insert(data.end(), file.begin() + resume, file.begin() + static_cast<std::ptrdiff_t>(end));
    data.insert(data.end(), pad, 0);
    return Digest(type, data);
}

// The start values are those of a failed call. A size still at 0xDEAD afterwards proves that
// GetFileHash did not write it.
struct FileHashResult {
    int32_t ret = -1;
    Bytes digest;
    uint32_t size = 0xDEAD;
};

FileHashResult HashFile(const std::string &path, HashType type, uint8_t is64)
{
    FileHashResult r;
    uint8_t digest[65] = {};
    r.ret = GetFileHash(path.c_str(), digest, &r.size, type, is64);
    // The digest is copied only on success: after a failure the size may still be 0xDEAD, far more
    // than the 65 bytes of the buffer.
    if (r.ret == 0)
        r.digest.assign(digest, digest + r.size);
    return r;
}

// One image that must hash successfully. The bytes come from a function, so each image is built
// only when its row runs.
struct DigestCase {
    const char *name;
    std::function<Bytes()> make;
    bool pe32Plus;
    bool padded;  // "Add size is greater than zero" expected
};

const size_t kChunk = 256 * 1024;  // the reader's chunk: ends near it are worth a row

// An image whose certificate-table entry, in the chosen layout, points at |end|. With |end| 0 the
// file has neither table, unless the caller then writes a symbol table offset. The entry's size
// half gets a value larger than most of these files, since only the offset may matter for the
// digest.
Bytes WithTable(size_t size, uint32_t end, bool pe32Plus, uint32_t peOffset = 0x80)
{
    Bytes b = Image(size, peOffset);
    Put32(b, peOffset + 12, 0);  // no symbol table
    Put32(b, peOffset + 16, 0);
    Put32(b, peOffset + (pe32Plus ? 168 : 152), end);
    Put32(b, peOffset + (pe32Plus ? 172 : 156), 0x12345);
    return b;
}

// The rows place the end on, just before and just after the borders where reading changes: the
// first block of 4096 bytes and the chunks after it. The header offsets do the same: 3923 in PE32
// resumes at 3923 + 160 = 4083, still inside the block, while 3920 in PE32+ resumes at 3920 + 176
// = 4096, so nothing of the first block is left to hash after the entry.
const DigestCase kDigestCases[] = {
    {"PE32 table inside the first block", [] { return WithTable(3000, 2000, false); }, false, false},
    {"PE32+ table inside the first block", [] { return WithTable(3000, 2000, true); }, true, false},
    {"table at the resume offset", [] { return WithTable(3000, 0x80 + 160, false); }, false, false},
    {"table at 4096 (k=1)", [] { return WithTable(4200, 4096, false); }, false, false},
    {"table at 8192 (k=2)", [] { return WithTable(9000, 8192, true); }, true, false},
    {"table at 4096*5", [] { return WithTable(4096 * 5 + 8, 4096 * 5, false); }, false, false},
    {"end one past a block", [] { return WithTable(13000, 8193, false); }, false, false},
    {"end one short of a chunk", [] { return WithTable(4096 + kChunk + 50, 4096 + kChunk - 1, false); }, false, false},
    {"end at a chunk", [] { return WithTable(4096 + kChunk + 50, 4096 + kChunk, true); }, true, false},
    {"end one past a chunk", [] { return WithTable(4096 + kChunk + 50, 4096 + kChunk + 1, false); }, false, false},
    {"end after two chunks and a part", [] { return WithTable(4096 + 2 * kChunk + 9000, 4096 + 2 * kChunk + 4095, false); }, false, false},
    {"file ends at the table", [] { return WithTable(50000, 50000, true); }, true, false},
    {"symbol table, no certificate table",
     [] {
         Bytes b = WithTable(6000, 0, false);
         // The end is 3000, in the first block. The count 0x77 next to it must enter the digest as
         // zero, like the offset itself.
         Put32(b, 0x80 + 12, 3000);
         Put32(b, 0x80 + 16, 0x77);
         return b;
     },
     false, false},
    {"symbol table beyond the first block",
     [] {
         Bytes b = WithTable(20000, 0, true);
         // An odd end behind the first block: the digest stops at 10001 without padding, because
         // padding belongs only to files with neither table.
         Put32(b, 0x80 + 12, 10001);
         Put32(b, 0x80 + 16, 3);
         return b;
     },
     true, false},
    {"neither table, size 8k+5", [] { return WithTable(8 * 1000 + 5, 0, false); }, false, true},
    {"neither table, size 8k+5 below a block", [] { return WithTable(1005, 0, true); }, true, true},
    {"neither table, size 8k", [] { return WithTable(8000, 0, false); }, false, false},
    {"iPEOffset 3923 (PE32)", [] { return WithTable(9000, 8000, false, 3923); }, false, false},
    {"PE32+ iPEOffset 3920: resume at the block's end", [] { return WithTable(9000, 8000, true, 3920); }, true, false},
    {"e_lfanew high half ignored",
     [] {
         Bytes b = WithTable(5000, 4500, false);
         // Taken in full, 0x10080 would be 65664, far outside these 5000 bytes. The row succeeds
         // only if the upper 16 bits are dropped.
         Put32(b, 0x3C, 0x00010080);
         return b;
     },
     false, false},
};

TEST(GetFileHash, DigestCoversExactlyTheStretches)
{
    for (const DigestCase &c : kDigestCases) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.make();
        const std::string path = WriteTemp("image.bin", file);
        LogCapture log;
        const FileHashResult r = HashFile(path, HASH_SHA256, c.pe32Plus ? 1 : 0);
        ASSERT_EQ(r.ret, 0) << log.Dump();
        EXPECT_EQ(r.size, 32u);
        EXPECT_EQ(ToHex(r.digest), ToHex(ExpectedPeDigest(file, HASH_SHA256, c.pe32Plus)));
        // Compared with the flag instead of only looked for, so a padding message on a file that
        // needs no padding fails as well.
        EXPECT_EQ(log.Has("Add size is greater than zero\n", kTrace), c.padded);
    }
}

// Read system calls of this process so far, or -1 when /proc/self/io is
// not there.
long long ReadCalls()
{
    // Each line there is a name and a number, so reading pairs is enough; syscr is the kernel's
    // count of read calls made by the process.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscr:")
            return value;
    return -1;
}

TEST(GetFileHash, NothingIsReadAfterTheFirstBlockWhenTheTableStartsInIt)
{
    if (ReadCalls() < 0)
        GTEST_SKIP() << "no /proc/self/io";
    // Tables at 2000 and at 4096 (k = 1): the first block's one read is all.
    // The counter's own reads are measured and taken off; a first run loads
    // OpenSSL's configuration.
    const std::string warm = WriteTemp("image.bin", WithTable(30000, 2000, false));
    ASSERT_EQ(HashFile(warm, HASH_SHA256, 0).ret, 0);
    const long long start = ReadCalls();
    // Each ReadCalls adds reads of its own. Two calls in a row differ by the cost of exactly one,
    // which is then taken off every measured span.
    const long long ownReads = ReadCalls() - start;
    for (uint32_t end : {2000u, 4096u}) {
        SCOPED_TRACE(end);
        const std::string path = WriteTemp("image.bin", WithTable(30000, end, false));
        // Taken after WriteTemp, so that work done to create the file stays out of the count.
        const long long before = ReadCalls();
        const FileHashResult r = HashFile(path, HASH_SHA256, 0);
        const long long reads = ReadCalls() - before - ownReads;
        ASSERT_EQ(r.ret, 0);
        // Exactly one, also for the table at 4096: a second read that only finds nothing left to
        // hash would fail here.
        EXPECT_EQ(reads, 1);
    }
    // With k = 3 the rest is read on.
    const std::string path = WriteTemp("image.bin", WithTable(30000, 3 * 4096, false));
    const long long before = ReadCalls();
    ASSERT_EQ(HashFile(path, HASH_SHA256, 0).ret, 0);
    // The table at 12288 leaves 8192 bytes after the first block. Only "more than one" is asked,
    // so the size of the later reads may change.
    EXPECT_GT(ReadCalls() - before - ownReads, 1);
}

TEST(GetFileHash, EveryTypeAndNullLength)
{
    const Bytes file = WithTable(7000, 6000, true);
    const std::string path = WriteTemp("image.bin", file);
    for (HashType type : {HASH_SHA1, HASH_MD5, HASH_SHA256, HASH_SHA384, HASH_SHA512}) {
        const FileHashResult r = HashFile(path, type, 1);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(ToHex(r.digest), ToHex(ExpectedPeDigest(file, type, true))) << type;
    }
    uint8_t digest[65] = {};
    EXPECT_EQ(GetFileHash(path.c_str(), digest, nullptr, HASH_SHA384, 1), 0);
    EXPECT_EQ(ToHex(Bytes(digest, digest + 48)), ToHex(ExpectedPeDigest(file, HASH_SHA384, true)));
}

TEST(GetFileHash, LayoutFlagBitZeroOnly)
{
    // Entries for both layouts, so that both readings succeed.
    Bytes file = WithTable(9000, 8000, false);
    // The PE32 entry at 280 says 8000 and the PE32+ entry at 296 says 7000. Both ends lie in the
    // file, so a wrongly read flag shows as another digest and not as a failure.
    Put32(file, 0x80 + 168, 7000);
    const std::string path = WriteTemp("image.bin", file);
    const Bytes pe32 = ExpectedPeDigest(file, HASH_SHA1, false);
    const Bytes pe32Plus = ExpectedPeDigest(file, HASH_SHA1, true);
    // Without this check the comparisons below could pass whichever layout was used.
    ASSERT_NE(ToHex(pe32), ToHex(pe32Plus));
    EXPECT_EQ(ToHex(HashFile(path, HASH_SHA1, 0).digest), ToHex(pe32));
    // 2 has bit 0 clear and counts as PE32, although it is not zero; 0xFF has it set and counts as
    // PE32+.
    EXPECT_EQ(ToHex(HashFile(path, HASH_SHA1, 2).digest), ToHex(pe32));
    EXPECT_EQ(ToHex(HashFile(path, HASH_SHA1, 1).digest), ToHex(pe32Plus));
    EXPECT_EQ(ToHex(HashFile(path, HASH_SHA1, 0xFF).digest), ToHex(pe32Plus));
}

TEST(GetFileHash, TraceOfAPe32PlusImage)
{
    // The numbers in the trace follow from the signature at 128: the CheckSum is at 128 + 88 = 216
    // and hashing resumes at 128 + 168 + 8 = 304.
    const Bytes file = WithTable(5000, 4800, true);
    const std::string path = WriteTemp("image.bin", file);
    LogCapture log;
    const FileHashResult r = HashFile(path, HASH_SHA1, 1);
    ASSERT_EQ(r.ret, 0);
    const std::string stars = "******************************************\n";
    const std::vector<std::string> head = {
        "File size 5000\n",
        "64-bit DUP Update\n",
        stars,
        "Directory security offset: 4800\n",
        "Coff Symbol Table offset: 0\n",
        "ipeoffset is :128\n",
        "PE is :216\n",
        stars,
        "pe value after IMAGE_DIRECTORY_ENTRY 304:\n",
        "hash of file = ",
    };
    const auto messages = log.Messages();
    // Ten leading messages and one for each of the 20 SHA-1 bytes. The count is exact, so an extra
    // message, even a closing newline, fails.
    ASSERT_EQ(messages.size(), head.size() + 20) << log.Dump();
    for (size_t i = 0; i < head.size(); ++i)
        EXPECT_EQ(messages[i], head[i]) << i;
    for (size_t i = 0; i < 20; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", r.digest[i]);
        EXPECT_EQ(messages[head.size() + i], hex);
    }
    for (const auto &rec : log.Records()) {
        EXPECT_EQ(rec.priority, kTrace);
        EXPECT_EQ(rec.function, "GetFileHash");
    }
}

TEST(GetFileHash, Pe32TraceNamesItsResumeOffset)
{
    const std::string path = WriteTemp("image.bin", WithTable(5000, 4800, false));
    LogCapture log;
    ASSERT_EQ(HashFile(path, HASH_SHA1, 0).ret, 0);
    // In PE32 the entry lies 16 bytes earlier, so hashing resumes at 128 + 152 + 8 = 288.
    EXPECT_TRUE(log.Has("pe value after IMAGE_DIRECTORY_ENTRY 288:\n", kTrace)) << log.Dump();
    EXPECT_FALSE(log.Has("64-bit DUP Update\n"));
}

TEST(GetFileHash, CabinetRule)
{
    // Builds a cabinet by its "MSCF" mark, with a size field at 8 and a resume field at 16. The
    // second is written as 32 bits so that a value above 255 can be tried.
    auto cabinet = [](size_t size, uint32_t cabinetSize, uint32_t resumeField) {
        Bytes b(size);
        for (size_t i = 0; i < size; ++i)
            b[i] = static_cast<uint8_t>(i * 13 + 5);
        b[0] = 'M';
        b[1] = 'S';
        b[2] = 'C';
        b[3] = 'F';
        Put32(b, 8, cabinetSize);
        Put32(b, 16, resumeField);
        return b;
    };
    // With size 0 the padding follows the file's length: 9003 bytes get 5 zeros and 301 bytes get
    // 3.
    const struct {
        const char *name;
        Bytes file;
        bool padded;
    } kCases[] = {
        {"size inside the block", cabinet(3000, 2500, 40), false},
        {"size beyond the block", cabinet(20000, 17000, 36), false},
        {"size 0: the file's end with padding", cabinet(9003, 0, 24), true},
        {"size 0, short file with padding", cabinet(301, 0, 20), true},
        {"resume before the first 8 bytes end", cabinet(3000, 2000, 2), false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTemp("cabinet.bin", c.file);
        LogCapture log;
        const FileHashResult r = HashFile(path, HASH_SHA256, 0);
        ASSERT_EQ(r.ret, 0) << log.Dump();
        EXPECT_EQ(ToHex(r.digest), ToHex(ExpectedCabinetDigest(c.file, HASH_SHA256)));
        EXPECT_EQ(log.Has("Add size is greater than zero\n"), c.padded);
        // The mark alone selects the cabinet rule, so none of the messages about PE offsets may
        // appear.
        EXPECT_FALSE(log.HasSubstring("ipeoffset is"));
        EXPECT_FALSE(log.HasSubstring("pe value after"));
    }

    // The resume offset is the single byte at 16: a field of 0x12C resumes
    // at 0x2C, not at 300.
    const Bytes wide = cabinet(3000, 2000, 0x12C);
    // Byte 16 is 0x2C in both files, and bytes 8 to 43 are not hashed, so the two fields must lead
    // to the same digest.
    Bytes narrow = wide;
    Put32(narrow, 16, 0x2C);
    const FileHashResult r = HashFile(WriteTemp("cabinet.bin", wide), HASH_SHA1, 0);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(ToHex(r.digest), ToHex(ExpectedCabinetDigest(narrow, HASH_SHA1)));
}

// Refusals before anything is hashed.
struct RefusalCase {
    // A file that GetFileHash must turn down, with the exact message and the priority it is logged
    // at.
    const char *name;
    std::function<Bytes()> make;
    uint8_t is64;
    std::string message;
    int priority;
};

// Writes only the byte at 16 and leaves the three after it at the fill value. The size must be at
// least 17, as the writes are not checked against it.
Bytes Cabinet(size_t size, uint32_t cabinetSize, uint8_t resume)
{
    Bytes b(size, 0x11);
    b[0] = 'M';
    b[1] = 'S';
    b[2] = 'C';
    b[3] = 'F';
    Put32(b, 8, cabinetSize);
    b[16] = resume;
    return b;
}

// Two checks are told apart. An end before the resume offset is logged as trace: 100 is less than
// 288. A first block that stops before the resume offset is an error: 3923 + 176 = 4099 is more
// than 4096. In the 220-byte file the entry's offset half fills bytes 216 to 219, just enough for
// the end of 5000 to be read, so the second check is the one that refuses it.
const RefusalCase kRefusals[] = {
    {"iPEOffset 3924", [] { return WithTable(9000, 8000, false, 3924); }, 0,
     "GetMD5Hash: Value of iPEOffset =3924 is out of range\n", kTrace},
    {"iPEOffset 0xFFFF", [] { return WithTable(9000, 8000, false, 0xFFFF); }, 1,
     "GetMD5Hash: Value of iPEOffset =65535 is out of range\n", kTrace},
    {"table offset inside the headers", [] { return WithTable(3000, 100, false); }, 0,
     "GetFileHash: end of digest 100 lies before resume offset 288\n", kTrace},
    {"table offset one before the resume offset", [] { return WithTable(3000, 303, true); }, 1,
     "GetFileHash: end of digest 303 lies before resume offset 304\n", kTrace},
    {"symbol table inside the headers",
     [] {
         Bytes b = WithTable(3000, 0, false);
         // 50 is not zero, so it is taken as the end and refused; there is no fall back to the end
         // of the file.
         Put32(b, 0x80 + 12, 50);
         return b;
     },
     0, "GetFileHash: end of digest 50 lies before resume offset 288\n", kTrace},
    {"file shorter than the headers", [] { return WithTable(200, 0, false, 0x40); }, 0,
     "GetFileHash: end of digest 200 lies before resume offset 224\n", kTrace},
    {"empty file", [] { return Bytes(); }, 0, "GetFileHash: end of digest 0 lies before resume offset 160\n", kTrace},
    {"first block too short for a table beyond it", [] { return WithTable(220, 5000, false, 0x40); }, 0,
     "GetFileHash: first block of 220 bytes does not reach resume offset 224\n", kError},
    {"PE32+ at iPEOffset 3923 resumes past the block", [] { return WithTable(9000, 8000, true, 3923); }, 1,
     "GetFileHash: first block of 4096 bytes does not reach resume offset 4099\n", kError},
    {"cabinet resume beyond the cabinet size", [] { return Cabinet(3000, 10, 20); }, 0,
     "GetFileHash: end of digest 10 lies before resume offset 20\n", kTrace},
    {"cabinet first block too short", [] { return Cabinet(100, 5000, 200); }, 0,
     "GetFileHash: first block of 100 bytes does not reach resume offset 200\n", kError},
};

TEST(GetFileHash, RefusesStretchesThatDoNotExist)
{
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTemp("image.bin", c.make());
        LogCapture log;
        const FileHashResult r = HashFile(path, HASH_SHA256, c.is64);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.size, 0xDEADu);
        EXPECT_TRUE(log.Has(c.message, c.priority)) << log.Dump();
        // This trace comes once the resume offset has been accepted. Its absence, with the missing
        // hash line, shows that the refusal came before that.
        EXPECT_FALSE(log.HasSubstring("pe value after")) << log.Dump();
        EXPECT_FALSE(log.Has("hash of file = "));
    }
}

// The tail is counted in full blocks and a last part of 1 to 4096 bytes; a
// file that ends early fails in the block where it ends.
struct ShortReadCase {
    // An image whose end lies beyond the file, with the one error its reading must stop on.
    const char *name;
    size_t fileSize;
    uint32_t end;
    std::string message;
};

// The tail starts at 4096. For an end of 12000 it is 7904 bytes, one full block and a last part of
// 3808; a file of 10000 has 5904 of them, the full block and 1808. For an end of 12288 the tail is
// 8192, and its second block counts as the last part, not as a full one. So 8191 bytes fail in the
// full block with "short read", while 8192 fail in the last part with 0 bytes read.
const ShortReadCase kShortReads[] = {
    {"ends in a full block", 10000, 20000, "short read\n"},
    {"ends in the last part", 10000, 12000, "iBytesRead =1808, remainder = 3808, iBytesRead != remainder\n"},
    {"multiple of the block: last full block is the last part", 12287, 12288,
     "iBytesRead =4095, remainder = 4096, iBytesRead != remainder\n"},
    {"multiple of the block: ends before the last part", 8192, 12288,
     "iBytesRead =0, remainder = 4096, iBytesRead != remainder\n"},
    {"multiple of the block: ends in a full block", 8191, 12288, "short read\n"},
    {"ends one short of a chunk", 4096 + kChunk - 1, static_cast<uint32_t>(4096 + kChunk + 4096), "short read\n"},
    {"ends at a chunk", 4096 + kChunk, static_cast<uint32_t>(4096 + kChunk + 4096),
     "iBytesRead =0, remainder = 4096, iBytesRead != remainder\n"},
    {"ends a block into the second chunk", 4096 + kChunk + 4096, static_cast<uint32_t>(4096 + kChunk + 8000),
     "iBytesRead =0, remainder = 3904, iBytesRead != remainder\n"},
    {"table offset far beyond the file", 5000, 0x7FFFFFF0, "short read\n"},
};

TEST(GetFileHash, ShortReadsFailInTheirBlock)
{
    for (const ShortReadCase &c : kShortReads) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTemp("image.bin", WithTable(c.fileSize, c.end, false));
        LogCapture log;
        const FileHashResult r = HashFile(path, HASH_SHA1, 0);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.size, 0xDEADu);
        // Exactly one error for each file, so reading must stop at the first short block.
        EXPECT_EQ(CountMessage(log, c.message, kError), 1) << log.Dump();
        EXPECT_FALSE(log.Has("hash of file = "));
    }
}

TEST(GetFileHash, UnsupportedTypeAndMissingFile)
{
    const std::string path = WriteTemp("image.bin", WithTable(5000, 4800, false));
    {
        LogCapture log;
        const FileHashResult r = HashFile(path, 5, 0);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.size, 0xDEADu);
        EXPECT_EQ(CountMessage(log, "unsupported file hash\n", kError), 2) << log.Dump();
        // No other record at all: the type is refused before even the file size is traced.
        EXPECT_EQ(log.Records().size(), 2u);
    }
    {
        LogCapture log;
        const std::string missing = TempPath("missing.bin");
        EXPECT_EQ(HashFile(missing, HASH_SHA256, 0).ret, -1);
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"Could not open file " + missing + "\n"});
    }
    {
        // A directory opens but cannot be read: nothing to digest.
        LogCapture log;
        const std::string dir = TempPath("dir");
        // mkdir fails if the name exists, so TempPath has to give a path that nothing has created
        // yet in this test.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        EXPECT_EQ(HashFile(dir, HASH_SHA256, 0).ret, -1);
        EXPECT_FALSE(log.Has("hash of file = "));
    }
}

// ---------------------------------------------------------------------------
// Whole-file MD5.

TEST(GetMD5HashNormal, EmptyAndLargerFiles)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{600000}}) {
        SCOPED_TRACE(size);
        Bytes data(size);
        // The (i >> 12) term makes each 4096-byte block differ from the one before it, so a
        // repeated or skipped block changes the MD5 of the largest file.
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
        const std::string path = WriteTemp("plain.bin", data);
        LogCapture log;
        uint8_t digest[16] = {};
        ASSERT_EQ(GetMD5HashNormal(path.c_str(), digest), 0);
        EXPECT_EQ(ToHex(Bytes(digest, digest + 16)), ToHex(Digest(HASH_MD5, data)));
        const auto messages = log.Messages();
        // A heading, one message for each of the 16 bytes and a closing newline. The last byte,
        // digest[15], is therefore message 16.
        ASSERT_EQ(messages.size(), 18u) << log.Dump();
        EXPECT_EQ(messages[0], "MD5 of file = ");
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[15]);
        EXPECT_EQ(messages[16], hex);
        EXPECT_EQ(messages[17], "\n");
    }
    uint8_t empty[16] = {};
    ASSERT_EQ(GetMD5HashNormal(WriteTemp("empty.bin", {}).c_str(), empty), 0);
    // The known MD5 of no input, written out so that the empty case does not rest on the reference
    // helper alone.
    EXPECT_EQ(ToHex(Bytes(empty, empty + 16)), ToHex(Hex("d41d8cd98f00b204e9800998ecf8427e")));
}

TEST(GetMD5HashNormal, MissingFileAndDirectory)
{
    {
        LogCapture log;
        const std::string missing = TempPath("missing.bin");
        uint8_t digest[16] = {};
        EXPECT_EQ(GetMD5HashNormal(missing.c_str(), digest), -1);
        // The message carries the name ReadFileSecurityInfo, not that of the called function, and
        // is only a trace, while the directory below is logged as an error.
        EXPECT_TRUE(log.Has("ReadFileSecurityInfo: Could not open file " + missing + "\n", kTrace)) << log.Dump();
    }
    {
        // A directory is refused before anything is read: not the MD5 of anything.
        LogCapture log;
        const std::string dir = TempPath("dir");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        uint8_t digest[16] = {};
        EXPECT_EQ(GetMD5HashNormal(dir.c_str(), digest), -1);
        EXPECT_TRUE(log.Has("GetMD5HashNormal: " + dir + " is not a regular file\n", kError)) << log.Dump();
        EXPECT_FALSE(log.Has("MD5 of file = "));
    }
}

// ---------------------------------------------------------------------------
// Attributes digest on hand-made attributes.

Bytes Attribute(const std::string &oid, const Bytes &value) { return der::Seq({der::Oid(oid), der::Set({value})}); }

struct AttributesCase {
    const char *name;
    Bytes attributes;  // the whole [0] element
};

// The first row is also used by the two tests below, and one of them needs it to have exactly two
// children. The row without attributes must give the digest of the two bytes 31 00.
const AttributesCase kAttributeCases[] = {
    {"content type and message digest",
     der::Ctx(0, {Attribute("1.2.840.113549.1.9.3", der::Oid("1.3.6.1.4.1.311.2.1.4")),
                  Attribute("1.2.840.113549.1.9.4", der::Octets(Bytes(32, 0xAB)))})},
    {"no attributes", Hex("A0 00")},
    {"content of 128 bytes or more: long-form length",
     der::Ctx(0, {Attribute("1.2.840.113549.1.9.3", der::Oid("1.3.6.1.4.1.311.2.1.4")),
                  Attribute("1.3.6.1.4.1.311.2.1.12", der::Seq({der::Octets(Bytes(300, 0x42))})),
                  Attribute("1.2.840.113549.1.9.4", der::Octets(Bytes(64, 0xCD)))})},
};

TEST(GetHashAuthAttributes, DigestOfTheAttributesAsASet)
{
    for (const AttributesCase &c : kAttributeCases) {
        SCOPED_TRACE(c.name);
        Bytes asSet = c.attributes;
        // Only the tag changes. The length bytes, short or long form, and the content are hashed
        // as they were in the element.
        asSet[0] = 0x31;
        ASN root{};
        ASSERT_EQ(FillASN1(c.attributes.data(), static_cast<uint32_t>(c.attributes.size()), &root), 0);
        // Shallow copies, taken before hashing, of the root and its first child. An element
        // without children has no head to follow, hence the count check.
        const ASN before = root;
        const ASN firstChild = root.m_nCount ? *root.m_pHead->oASN : ASN{};
        // Compares the pointers themselves, so a tree rebuilt with equal content still counts as
        // changed.
        auto same = [](const ASN &a, const ASN &b) {
            return a.m_nTag == b.m_nTag && a.m_aValue == b.m_aValue && a.m_aValueSize == b.m_aValueSize &&
                   a.m_pHead == b.m_pHead && a.m_pTail == b.m_pTail && a.m_nCount == b.m_nCount;
        };
        // Three calls on the same tree: one that left the tag or the list altered would also spoil
        // the digest of the next.
        for (HashType type : {HASH_SHA1, HASH_SHA256, HASH_SHA512}) {
            uint8_t digest[65] = {};
            uint32_t size = 0;
            EXPECT_EQ(GetHashAuthAttributes(&root, digest, &size, type), 0);
            EXPECT_EQ(ToHex(Bytes(digest, digest + size)), ToHex(Digest(type, asSet)));
        }
        // The input tree is unchanged (ASan sees any record freed twice).
        EXPECT_TRUE(same(root, before));
        if (root.m_nCount) {
            EXPECT_TRUE(same(*root.m_pHead->oASN, firstChild));
        }
        FreeASN(&root);
    }
}

TEST(GetHashAuthAttributes, UnsupportedTypeKeepsTheLength)
{
    const Bytes attributes = kAttributeCases[0].attributes;
    ASN root{};
    ASSERT_EQ(FillASN1(attributes.data(), static_cast<uint32_t>(attributes.size()), &root), 0);
    LogCapture log;
    uint8_t digest[65] = {};
    // No digest is 55 bytes long, so finding 55 afterwards proves that the length was not written.
    uint32_t size = 55;
    EXPECT_EQ(GetHashAuthAttributes(&root, digest, &size, 7), 0);
    EXPECT_EQ(size, 55u);
    EXPECT_EQ(CountMessage(log, "unsupported file hash\n", kError), 2) << log.Dump();
    FreeASN(&root);
}

TEST(GetHashAuthAttributes, CountBeyondTheChildrenFails)
{
    const Bytes attributes = kAttributeCases[0].attributes;
    ASN root{};
    ASSERT_EQ(FillASN1(attributes.data(), static_cast<uint32_t>(attributes.size()), &root), 0);
    ASSERT_EQ(root.m_nCount, 2u);
    // The count now claims a third child while the list holds two, so the walk runs out of
    // children before the count is used up.
    root.m_nCount = 3;
    LogCapture log;
    uint8_t digest[65] = {};
    uint32_t size = 55;
    EXPECT_EQ(GetHashAuthAttributes(&root, digest, &size, HASH_SHA256), -1);
    EXPECT_EQ(size, 55u);
    EXPECT_EQ(digest[0], 0);
    EXPECT_TRUE(log.Has("attr is NULL.\n", kTrace)) << log.Dump();
    // Put back before the tree is released, so that FreeASN sees the count that matches the list.
    root.m_nCount = 2;
    FreeASN(&root);

    LogCapture nullLog;
    // A null root ends in the same result and the same message as a missing child. A new
    // LogCapture keeps the earlier message from satisfying this check.
    EXPECT_EQ(GetHashAuthAttributes(nullptr, digest, &size, HASH_SHA256), -1);
    EXPECT_TRUE(nullLog.Has("attr is NULL.\n", kTrace));
}

}  // namespace
