// SPDX-License-Identifier: Apache-2.0
// reader_test.cpp: the PE certificate-table reader (ReadFileSecurityInfo) and
// the byte assemblers ConvertToUint16/ConvertToUint32, on built images, on
// images signed by osslsigncode and on Debian's signed EFI binaries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "files.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "quarnel.h"

namespace {

using namespace quarnel::test;

// The tests feed ReadFileSecurityInfo with files and check its return value, its three outputs and
// its log records. Most images come from PeBuilder, written to a temporary file and read through
// Read, which gathers the outputs in a ReadResult. Two tables drive the bulk of the work:
// kRefusals pairs an image with the message that must end the log, kAccepted pairs one with the
// expected layout flag and blob. The later tests use real signed binaries, images signed by
// osslsigncode, and sizes at the limits. The two sentinel values here show whether an output was
// written at all.
constexpr uint32_t kSizeUntouched = 0xDEADBEEF;
// Differs from both 0 and 1, the flag values the tests expect from the reader, so a flag that was
// left alone can be told from one that was set.
constexpr uint8_t kFlagUntouched = 0xAA;

// A stand-in PKCS #7 blob: the reader hands out bytes, it parses nothing.
const Bytes kBlob = {0x30, 0x82, 0x00, 0x06, 0x06, 0x01, 0x2A, 0x04, 0x01, 0x55};

// Outputs of one call, preset so that an output the reader does not write keeps a recognisable
// value.
struct ReadResult {
    int32_t ret = 0;
    bool pointerNull = true;
    // A copy of the bytes handed out, filled just on success, so checks can run after the reader's
    // buffer has been freed.
    Bytes blob;
    uint32_t size = kSizeUntouched;
    uint8_t is64 = kFlagUntouched;
};

// Runs the reader once and takes over the buffer it returns. Tests get plain values and need not
// release anything.
ReadResult Read(const std::string &path)
{
    ReadResult r;
    uint8_t *p = nullptr;
    r.ret = ReadFileSecurityInfo(path.c_str(), &p, &r.size, &r.is64);
    r.pointerNull = p == nullptr;
    // The size means something only after a successful call; on a refusal it still holds the
    // sentinel, and copying that many bytes would run far past a buffer.
    if (p != nullptr && r.ret == 0)
        r.blob.assign(p, p + r.size);
    // The caller owns the buffer and releases it with free, which accepts a null pointer, so
    // refusals need no branch of their own.
    std::free(p);
    return r;
}

// The refusal messages, with %s for the path.
constexpr const char *kOpen = "ReadFileSecurityInfo: Could not open file %s\n";
constexpr const char *kInvalid = "ReadFileSecurityInfo: %s is a invalid windows file\n";
constexpr const char *kCab = "ReadFileSecurityInfo: Cab files are not supported.\n";
constexpr const char *kMagic = "ReadFileSecurityInfo: %s does not have a valid magic number\n";
// Covers the PE offset and the table entry alike, measured against n, the bytes held in the first
// block of at most 4096. PE32 needs offset + 160 below n, PE32+ needs offset + 176 within it.
constexpr const char *kRange = "ReadFileSecurityInfo: %s has out of range PE offset\n";
// Expected when the offset is in range but the two bytes found there are not P and E.
constexpr const char *kSignature = "ReadFileSecurityInfo: %s does not have a valid PE offset\n";
// Expected when the Machine field, read from the file at the whole e_lfanew, lies wholly or partly
// past the end of the file.
constexpr const char *kFread = "fread() failed\n";
constexpr const char *kSmall = "ReadFileSecurityInfo: dirSecuritySize for file %s is less than 8\n";
// The count is written out in the text, because WithPath fills in the path and nothing else; hence
// a second constant for the count 4.
constexpr const char *kNoEntry0 = "ReadFileSecurityInfo: %s has no certificate-table entry (NumberOfRvaAndSizes 0)\n";
constexpr const char *kNoEntry4 = "ReadFileSecurityInfo: %s has no certificate-table entry (NumberOfRvaAndSizes 4)\n";
// For a sum that does not fit 32 bits, such as 0xFFFFFFF0 + 32. With 15 the sum is 0xFFFFFFFF,
// which still fits, so that case gets as far as the read and ends with kShort.
constexpr const char *kOverflow = "ReadFileSecurityInfo: dirSecurityOffset and/or dirSecuritySize are invalid\n";
constexpr const char *kShort = "ReadFileSecurityInfo: could not read file security info\n";
constexpr const char *kSuccess = "ReadFileSecurityInfo: successfully read file security info\n";

// Replaces the first %s with the path. A message without one, such as kCab, comes back unchanged,
// so callers can pass either kind.
std::string WithPath(const std::string &format, const std::string &path)
{
    std::string s = format;
    const size_t at = s.find("%s");
    if (at != std::string::npos)
        s.replace(at, 2, path);
    return s;
}

// Builds a zeroed file with just the MZ mark and the low half of the PE offset at 0x3C. The size
// must be at least 0x3E, since those bytes are written without a check.
Bytes MzFile(size_t size, uint16_t peOffset)
{
    Bytes b(size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    PutU16(b, 0x3C, peOffset);
    return b;
}

// Pads the prefix with zeros up to the given size. A size below the prefix length would cut the
// prefix.
Bytes WithPrefix(const std::string &prefix, size_t size)
{
    Bytes b(prefix.begin(), prefix.end());
    b.resize(size, 0);
    return b;
}

// An image whose whole first part is the table: entry (0, size of file), so
// the blob is the file after its first 8 bytes.
Bytes SelfTable(PeBuilder b, size_t size)
{
    // The size is used twice, as the file length and as the table size, so the table ends exactly
    // at the end of the file. For 0x80 + 161 = 289 bytes the blob is 281 bytes.
    return b.TruncateTo(size).SecurityEntry(0, static_cast<uint32_t>(size)).Build();
}

// Takes the image by value and returns the changed copy, which lets a table entry build and alter
// an image in one expression.
Bytes Poked16(Bytes image, size_t offset, uint16_t value)
{
    PutU16(image, offset, value);
    return image;
}

// One image that must be refused. The image is built by a function when its case runs, and the
// message may contain %s for the path, which is known only then.
struct RefusalCase {
    const char *name;
    std::function<Bytes()> make;
    const char *message;
};

// Every case ends with its message as the last record, -1, a null blob and
// the size untouched.
const RefusalCase kRefusals[] = {
    {"63 bytes", [] { return MzFile(63, 0); }, kInvalid},
    {"empty file", [] { return Bytes(); }, kInvalid},
    {"64 bytes, MZ, PE offset 0", [] { return MzFile(64, 0); }, kRange},
    {"cabinet MSCF", [] { return WithPrefix("MSCF", 200); }, kCab},
    {"MS and anything else", [] { return WithPrefix("MSCX", 200); }, kMagic},
    {"MS only", [] { return WithPrefix("MS", 200); }, kMagic},
    {"ZM",
     [] {
         // A fully signed image with its first two letters swapped, so the magic number is the one
         // thing wrong with it.
         Bytes b = PeBuilder().Signature(kBlob).Build();
         b[0] = 'Z';
         b[1] = 'M';
         return b;
     },
     kMagic},
    {"ELF", [] { return WithPrefix("\x7f" "ELF", 200); }, kMagic},
    {"MX", [] { return WithPrefix("MX", 200); }, kMagic},
    {"PE offset + 160 equal to n",
     [] { return PeBuilder().Pe32().Signature(kBlob).TruncateTo(0x80 + 160).Build(); }, kRange},
    {"PE offset beyond the block",
     [] { return PeBuilder().Pe32().PeOffset(0x1000).Signature(kBlob).Build(); }, kRange},
    {"PE offset + 160 equal to 4096",
     [] { return PeBuilder().Pe32().PeOffset(4096 - 160).Signature(kBlob).Build(); }, kRange},
    {"PE32+ entry end one past n",
     [] { return PeBuilder().Signature(kBlob).TruncateTo(0x80 + 175).Build(); }, kRange},
    {"PE32+ entry reaching past the block",
     [] { return PeBuilder().PeOffset(4096 - 170).Signature(kBlob).Build(); }, kRange},
    {"unknown magic, Machine 0x8664, entry past n",
     [] { return PeBuilder().Magic(0).Machine(kMachineAmd64).Signature(kBlob).TruncateTo(0x80 + 170).Build(); },
     kRange},
    {"P X signature", [] { return Poked16(PeBuilder().Signature(kBlob).Build(), 0x80, 'P' | ('X' << 8)); },
     kSignature},
    {"X E signature", [] { return Poked16(PeBuilder().Signature(kBlob).Build(), 0x80, 'X' | ('E' << 8)); },
     kSignature},
    {"pe signature", [] { return Poked16(PeBuilder().Signature(kBlob).Build(), 0x80, 'p' | ('e' << 8)); },
     kSignature},
    {"PE signature elsewhere",
     [] {
         // The signature stays at 0x80 while the header field now says 0x84. The reader has to
         // follow the field, so it finds other bytes there.
         Bytes b = PeBuilder().Signature(kBlob).Build();
         PutU32(b, 0x3C, 0x84);
         return b;
     },
     kSignature},
    {"e_lfanew high half past the end of file",
     [] { return PeBuilder().LfanewField(0x00010080).Signature(kBlob).Build(); }, kFread},
    {"e_lfanew Machine read cut short",
     [] {
         // The headers take 0x200 bytes, so with this overlay the file is 0x10085 bytes long.
         // Machine would start at 0x10080 + 4 = 0x10084, which leaves its second byte outside the
         // file.
         PeBuilder b;
         b.LfanewField(0x00010080).Overlay(Bytes(0x10085 - 0x200, 0));
         return b.Build();  // exactly one byte of Machine in the file
     },
     kFread},
    {"unsigned image (size 0)", [] { return PeBuilder().AddSection(".text", Bytes(16, 0xC3)).Build(); }, kSmall},
    {"size 8", [] { return PeBuilder().CertTable(WinCertificate({})).Build(); }, kSmall},
    {"size 1", [] { return PeBuilder().SecurityEntry(0x100, 1).Build(); }, kSmall},
    // Read with the other layout, NumberOfRvaAndSizes is another field (0).
    {"PE32 image, entry at +168 in a Machine 0x8664 file with unknown magic",
     [] { return PeBuilder().Pe32().Magic(0x0107).Machine(kMachineAmd64).Signature(kBlob).Build(); }, kNoEntry0},
    {"PE32+ image, entry at +152 in a Machine 0xAA64 file with unknown magic",
     [] { return PeBuilder().Magic(0x0107).Machine(kMachineArm64).Signature(kBlob).Build(); }, kNoEntry0},
    {"NumberOfRvaAndSizes 0, a table in entry 4 all the same",
     [] { return PeBuilder().NumberOfRvaAndSizes(0).Signature(kBlob).Build(); }, kNoEntry0},
    {"NumberOfRvaAndSizes 4, PE32",
     [] { return PeBuilder().Pe32().NumberOfRvaAndSizes(4).Signature(kBlob).Build(); }, kNoEntry4},
    {"offset + size overflows",
     [] { return PeBuilder().SecurityEntry(0xFFFFFFF0u, 32).Build(); }, kOverflow},
    {"offset + size overflows by one",
     [] { return PeBuilder().SecurityEntry(0xFFFFFFF0u, 17).Build(); }, kOverflow},
    {"offset + size ends at 2^32 - 1, past the end of file",
     [] { return PeBuilder().SecurityEntry(0xFFFFFFF0u, 15).Build(); }, kShort},
    {"table one byte past the end of file",
     [] {
         PeOffsets at;
         Bytes b = PeBuilder().Signature(kBlob).Build(&at);
         // The directory entry keeps the full size, so offset + size is now one more than the
         // length of the file.
         b.pop_back();
         return b;
     },
     kShort},
    {"1 KiB file asking for the largest table read",
     [] { return PeBuilder().SecurityEntry(0x100, 4u << 20).Build(); }, kShort},
    {"table starting past the end of file", [] { return PeBuilder().SecurityEntry(0x10000, 64).Build(); }, kShort},
};

// Shared by the rows of kRefusals. The assertion on an empty log returns from this function only,
// so the loop in the test goes on to the next case.
void CheckRefusal(const RefusalCase &c)
{
    const std::string path = WriteTemp("refusal.bin", c.make());
    // Has to exist before the call to Read, whose records it collects.
    LogCapture log;
    const ReadResult r = Read(path);
    EXPECT_EQ(-1, r.ret);
    EXPECT_TRUE(r.pointerNull);
    EXPECT_EQ(kSizeUntouched, r.size) << "nothing may be allocated";
    // Unlike the size, the flag is written on a refusal as well, so the sentinel must be gone
    // whatever value took its place.
    EXPECT_NE(kFlagUntouched, r.is64) << "the flag is set right after the open";
    ASSERT_FALSE(log.Messages().empty());
    // Earlier trace records are allowed, since some refusals come after header fields were logged.
    // What counts is that the refusal is the last one.
    EXPECT_EQ(WithPath(c.message, path), log.Messages().back()) << log.Dump();
    EXPECT_TRUE(log.Has(WithPath(c.message, path), 9));
    EXPECT_FALSE(log.Has(kSuccess));
    EXPECT_EQ("", log.FirstAt(2)) << "the reader logs no errors";
}

TEST(ReaderRefusals, EachEndsWithItsMessage)
{
    for (const RefusalCase &c : kRefusals) {
        // Adds the name of the case to each failure reported inside CheckRefusal, where the row
        // could not be told otherwise.
        SCOPED_TRACE(c.name);
        CheckRefusal(c);
    }
}

TEST(ReaderRefusals, MissingFileClearsTheFlag)
{
    // The path is only made up and no file is written there, so the open itself fails.
    const std::string path = TempPath("missing.exe");
    LogCapture log;
    const ReadResult r = Read(path);
    EXPECT_EQ(-1, r.ret);
    EXPECT_TRUE(r.pointerNull);
    EXPECT_EQ(kSizeUntouched, r.size);
    EXPECT_EQ(0, r.is64);
    // Compares the whole list, so the open failure must be the one record logged.
    EXPECT_EQ(std::vector<std::string>{WithPath(kOpen, path)}, log.Messages());
}

TEST(ReaderRefusals, NullArgumentsAreRefused)
{
    uint8_t *p = nullptr;
    uint32_t size = kSizeUntouched;
    uint8_t is64 = kFlagUntouched;
    // The image is a valid signed one, so in the three calls that name it the null argument is the
    // only reason for a refusal.
    const std::string path = PeBuilder().Signature(kBlob).BuildTemp("null-args.exe");
    LogCapture log;
    // A null path is expected to end like a failed open: the flag is cleared and the message shows
    // (null) in place of the path.
    EXPECT_EQ(-1, ReadFileSecurityInfo(nullptr, &p, &size, &is64));
    EXPECT_EQ(0, is64);
    EXPECT_EQ(-1, ReadFileSecurityInfo(path.c_str(), nullptr, &size, &is64));
    EXPECT_EQ(-1, ReadFileSecurityInfo(path.c_str(), &p, nullptr, &is64));
    EXPECT_EQ(-1, ReadFileSecurityInfo(path.c_str(), &p, &size, nullptr));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(kSizeUntouched, size);
    EXPECT_TRUE(log.Has(WithPath(kOpen, "(null)"), 9));
    EXPECT_FALSE(log.Has(kSuccess));
}

// A table one byte short is refused with the size of the table still in
// the entry; a read of the same table whole succeeds (the refusal is not a
// fault of the image).
TEST(ReaderRefusals, TablePastEndOfFileIsNotAllocated)
{
    PeOffsets at;
    Bytes image = PeBuilder().Signature(kBlob).Build(&at);
    image.resize(image.size() - 1);
    const ReadResult cut = Read(WriteTemp("cut.exe", image));
    EXPECT_EQ(-1, cut.ret);
    EXPECT_EQ(kSizeUntouched, cut.size);
    // The byte cut off was zero padding: the 8-byte header and the 10 bytes of kBlob make 18,
    // padded to 24. Appending a zero therefore restores the exact image.
    image.push_back(0);
    const ReadResult whole = Read(WriteTemp("whole.exe", image));
    EXPECT_EQ(0, whole.ret);
    // The entry counts the 8-byte header, which is not handed out, so a table of 24 bytes gives a
    // blob of 16.
    EXPECT_EQ(at.certTableSize - 8, whole.size);
}

// One image that must be read, with the layout flag it should give. The expected blob is a
// function of the image, because some cases take their bytes from the file itself.
struct AcceptCase {
    const char *name;
    std::function<Bytes()> make;
    uint8_t is64;
    std::function<Bytes(const Bytes &image)> blob;  // the expected blob
};

// kBlob as the table holds it: padded to 8 with zeros.
Bytes PaddedBlob(const Bytes &)
{
    // The header is dropped and the padding kept, since the reader goes by the size in the
    // directory: 24 bytes of table give 10 bytes of blob and 6 zeros.
    const Bytes table = WinCertificate(kBlob);
    return Bytes(table.begin() + 8, table.end());
}
// Partner of SelfTable, where the table starts at file offset 0 and its skipped header is the
// start of the file.
Bytes AfterEight(const Bytes &image) { return Bytes(image.begin() + 8, image.end()); }

// An image where the 32-bit Machine read from the whole e_lfanew differs from
// the Machine in the block: PE32+ layout with an unknown magic, 0x014C at the
// low half, 0x8664 at the whole value.
Bytes HighHalfMachineImage()
{
    // The low half, 0x0080, leads to the real headers, while the whole value points at 0x10080,
    // inside the overlay.
    const uint32_t whole = 0x00010080;
    // The overlay begins at file offset 0x200, so subtracting that turns a file offset into an
    // index. It ends at 0x10086, right after the two bytes of Machine.
    Bytes overlay(whole + 6 - 0x200, 0);
    PutU16(overlay, whole + 4 - 0x200, kMachineAmd64);
    return PeBuilder().Magic(0).Machine(kMachineI386).LfanewField(whole).Overlay(overlay).Signature(kBlob).Build();
}

// The flag follows the optional header's magic when it is a known one. For any other magic,
// Machine 0x8664 and 0x0200 give 1, while 0xAA64 and 0x014C give 0, and each image is laid out to
// match so that its entry is found.
const AcceptCase kAccepted[] = {
    // Layout by magic.
    {"PE32+ Machine 0x8664", [] { return PeBuilder().Signature(kBlob).Build(); }, 1, PaddedBlob},
    {"PE32+ Machine 0x014C", [] { return PeBuilder().Machine(kMachineI386).Signature(kBlob).Build(); }, 1,
     PaddedBlob},
    {"PE32+ ARM64", [] { return PeBuilder().Machine(kMachineArm64).Signature(kBlob).Build(); }, 1, PaddedBlob},
    {"PE32 Machine 0x014C", [] { return PeBuilder().Pe32().Signature(kBlob).Build(); }, 0, PaddedBlob},
    {"PE32 Machine 0x8664", [] { return PeBuilder().Pe32().Machine(kMachineAmd64).Signature(kBlob).Build(); }, 0,
     PaddedBlob},
    {"PE32 Machine 0x0200", [] { return PeBuilder().Pe32().Machine(kMachineIa64).Signature(kBlob).Build(); }, 0,
     PaddedBlob},
    {"PE32 ARM", [] { return PeBuilder().Pe32().Machine(kMachineArmNt).Signature(kBlob).Build(); }, 0, PaddedBlob},
    // Machine rule for any other magic.
    {"unknown magic, Machine 0x8664",
     [] { return PeBuilder().Magic(0x0107).Machine(kMachineAmd64).Signature(kBlob).Build(); }, 1, PaddedBlob},
    {"unknown magic, Machine 0x0200",
     [] { return PeBuilder().Magic(0x0107).Machine(kMachineIa64).Signature(kBlob).Build(); }, 1, PaddedBlob},
    {"unknown magic, Machine 0xAA64",
     [] { return PeBuilder().Pe32().Magic(0x0107).Machine(kMachineArm64).Signature(kBlob).Build(); }, 0,
     PaddedBlob},
    {"unknown magic, Machine 0x014C",
     [] { return PeBuilder().Pe32().Magic(0x020C).Machine(kMachineI386).Signature(kBlob).Build(); }, 0,
     PaddedBlob},
    {"the Machine is read at the whole e_lfanew", HighHalfMachineImage, 1, PaddedBlob},
    // Range edges.
    {"PE offset + 161 equal to n", [] { return SelfTable(PeBuilder().Pe32(), 0x80 + 161); }, 0, AfterEight},
    {"PE32+ entry ending at n", [] { return SelfTable(PeBuilder(), 0x80 + 176); }, 1, AfterEight},
    {"PE32+ entry ending at the block's end",
     [] { return PeBuilder().PeOffset(4096 - 176).Signature(kBlob).Build(); }, 1, PaddedBlob},
    {"PE32 signature near the block's end",
     [] { return PeBuilder().Pe32().PeOffset(4096 - 161).Signature(kBlob).Build(); }, 0, PaddedBlob},
    // The signature test looks at two bytes only.
    {"P E followed by non-zero bytes",
     [] { return Poked16(PeBuilder().Signature(kBlob).Build(), 0x82, 0x4141); }, 1, PaddedBlob},
    // Sizes.
    {"size 9: a 1-byte blob",
     [] { return PeBuilder().CertTable(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x30}).Build(); }, 1,
     [](const Bytes &) { return Bytes{0x30}; }},
    {"WIN_CERTIFICATE header never examined",
     [] {
         // Odd values in the header fields, then the largest possible length at offset 0. The blob
         // must come out the same, because its size is taken from the directory entry.
         Bytes table = WinCertificate(kBlob, 0x1234, 0xFFFF);
         PutU32(table, 0, 0xFFFFFFFF);
         return PeBuilder().CertTable(table).Build();
     },
     1, PaddedBlob},
    {"dwLength 0",
     [] {
         // The same check at the other extreme: a reader that trusted this length would hand out
         // nothing.
         Bytes table = WinCertificate(kBlob);
         PutU32(table, 0, 0);
         return PeBuilder().CertTable(table).Build();
     },
     1, PaddedBlob},
    {"further entries belong to the blob",
     [] {
         Bytes table = WinCertificate(kBlob);
         const Bytes second = WinCertificate({0x30, 0x80, 0, 0});
         // The directory size covers both certificates, 24 + 16 = 40 bytes, so the blob is 32
         // bytes long.
         table.insert(table.end(), second.begin(), second.end());
         return PeBuilder().CertTable(table).Build();
     },
     1,
     [](const Bytes &) {
         // Only the first header is skipped. The second certificate appears whole, with its own
         // 8-byte header.
         Bytes b = PaddedBlob({});
         const Bytes second = WinCertificate({0x30, 0x80, 0, 0});
         b.insert(b.end(), second.begin(), second.end());
         return b;
     }},
    {"table inside the header block",
     [] { return PeBuilder().AddSection(".text", Bytes(100, 0xC3)).CertTableAt(0x300, WinCertificate(kBlob)).Build(); },
     1, PaddedBlob},
    {"data after the table is ignored",
     [] {
         PeOffsets at;
         Bytes b = PeBuilder().Signature(kBlob).Build(&at);
         // The entry is unchanged and the table now ends 100 bytes before the end of the file, so
         // the reader must stop at the size it was given.
         b.resize(b.size() + 100, 0xEE);
         return b;
     },
     1, PaddedBlob},
    {"sections and overlay",
     [] {
         return PeBuilder()
             .AddSection(".text", Bytes(0x345, 0xC3))
             .AddSection(".data", Bytes(0x20, 0x11))
             .Overlay(Bytes(13, 0x77))
             .Signature(kBlob)
             .Build();
     },
     1, PaddedBlob},
};

// Shared by the rows of kAccepted. The image is kept in a variable because the expected blob may
// be computed from it.
void CheckAccept(const AcceptCase &c)
{
    const Bytes image = c.make();
    const std::string path = WriteTemp("accept.exe", image);
    LogCapture log;
    const ReadResult r = Read(path);
    // Stops the case here on a refusal, when size and blob would hold nothing worth comparing.
    ASSERT_EQ(0, r.ret) << log.Dump();
    EXPECT_FALSE(r.pointerNull);
    EXPECT_EQ(c.is64, r.is64);
    const Bytes expected = c.blob(image);
    EXPECT_EQ(expected.size(), r.size);
    EXPECT_EQ(expected, r.blob);
    ASSERT_FALSE(log.Messages().empty());
    EXPECT_EQ(kSuccess, log.Messages().back());
    EXPECT_EQ("", log.FirstAt(2));
}

TEST(ReaderAccepts, HandsOutTheBlobAndTheLayout)
{
    for (const AcceptCase &c : kAccepted) {
        SCOPED_TRACE(c.name);
        CheckAccept(c);
    }
}

// The trace of a successful read, in order.
TEST(ReaderAccepts, TracesTheHeaderFields)
{
    // Filled in by the builder, so the expected trace uses the real position and size of the table
    // and not fixed numbers.
    PeOffsets at;
    const std::string path = PeBuilder().AddSection(".text", Bytes(10, 1)).Signature(kBlob).BuildTemp("trace.exe", &at);
    LogCapture log;
    ASSERT_EQ(0, Read(path).ret);
    // The full list in order; 128 is the PE offset 0x80 in decimal. An added, missing or moved
    // trace record would fail the comparison.
    const std::vector<std::string> expected = {
        "peoffset: 128\n",
        "directory security offset : " + std::to_string(at.certTable) + "\n",
        "directory security size: " + std::to_string(at.certTableSize) + "\n",
        kSuccess,
    };
    EXPECT_EQ(expected, log.Messages());
    for (const LogRecord &rec : log.Records())
        EXPECT_EQ(9, rec.priority);
}

// The low half of e_lfanew finds the signature; the whole value is logged
// and used for the Machine read only.
TEST(ReaderAccepts, HighHalfOfLfanewIsLoggedWhole)
{
    LogCapture log;
    const ReadResult r = Read(WriteTemp("high.exe", HighHalfMachineImage()));
    // Success shows that the signature was looked up at 0x0080. Had the whole value been used for
    // it, zeros from the overlay would have been found.
    EXPECT_EQ(0, r.ret);
    // The header block says 0x014C, which would give 0, so a flag of 1 proves that Machine came
    // from the overlay.
    EXPECT_EQ(1, r.is64);
    // 65664 is 0x10080, the whole field and not its low half.
    EXPECT_TRUE(log.Has("peoffset: 65664\n", 9)) << log.Dump();
}

TEST(ConvertTo, AssemblesMostSignificantFirst)
{
    EXPECT_EQ(0x8664, ConvertToUint16(0x86, 0x64));
    EXPECT_EQ(0x0000, ConvertToUint16(0, 0));
    EXPECT_EQ(0xFFFF, ConvertToUint16(0xFF, 0xFF));
    // Unequal bytes show the order: swapped arguments would give 0xFF00.
    EXPECT_EQ(0x00FF, ConvertToUint16(0x00, 0xFF));
    EXPECT_EQ(0x12345678u, ConvertToUint32(0x12, 0x34, 0x56, 0x78));
    EXPECT_EQ(0xFFFFFFFFu, ConvertToUint32(0xFF, 0xFF, 0xFF, 0xFF));
    // The top bit has to survive the shift of the first byte and stay a positive unsigned value.
    EXPECT_EQ(0x80000001u, ConvertToUint32(0x80, 0, 0, 1));
    const Bytes image = PeBuilder().LfanewField(0x7FFF0080).Build();
    // The field is stored little-endian as 80 00 FF 7F from 0x3C on, so the bytes are passed from
    // the last to the first.
    EXPECT_EQ(0x7FFF0080u, ConvertToUint32(image[0x3F], image[0x3E], image[0x3D], image[0x3C]));
}

// Debian's signed EFI binaries: an x86-64 and an ARM64 image, both PE32+.
void CheckRealFile(const std::string &name, uint16_t machine)
{
    const Bytes file = ReadFile(DataPath(name));
    // The test helper locates the table on its own, which gives the reader's result something
    // independent to be compared with.
    const PeOffsets at = FindPeOffsets(file);
    ASSERT_TRUE(at.ok);
    ASSERT_TRUE(at.pe32Plus);
    EXPECT_EQ(machine, GetU16(file, at.machine));
    // Makes sure that the table runs to the end of the file, as the blob comparison below takes
    // the bytes from its start + 8 up to the end.
    ASSERT_EQ(file.size(), size_t{at.certTable} + at.certTableSize);
    LogCapture log;
    const ReadResult r = Read(DataPath(name));
    ASSERT_EQ(0, r.ret) << log.Dump();
    EXPECT_EQ(1, r.is64);
    EXPECT_EQ(at.certTableSize - 8, r.size);
    // Guards the indexing that follows, which would otherwise read outside an empty blob.
    ASSERT_GE(r.blob.size(), 4u);
    // 0x30 0x82 opens a DER SEQUENCE whose length takes two bytes, the usual start of a PKCS #7
    // signature.
    EXPECT_EQ(0x30, r.blob[0]);
    EXPECT_EQ(0x82, r.blob[1]);
    EXPECT_EQ(Bytes(file.begin() + at.certTable + 8, file.end()), r.blob);
    EXPECT_EQ(kSuccess, log.Messages().back());
}

TEST(ReaderRealFiles, DebianSignedEfiBinaries)
{
    {
        // The inner block limits this trace to one file, so a failure in the second is not
        // labelled with both names.
        SCOPED_TRACE("fwupdx64.efi.signed");
        CheckRealFile("fwupdx64.efi.signed", kMachineAmd64);
    }
    {
        SCOPED_TRACE("fbaa64.efi.signed");
        CheckRealFile("fbaa64.efi.signed", kMachineArm64);
    }
}

// Signs one image, has the signer verify its own output, then checks that the reader hands out the
// same table.
void CheckSignedByOsslsigncode(const std::string &in, const std::string &key, const std::string &cert, uint8_t is64)
{
    const std::string out = TempPath("signed.exe");
    ASSERT_EQ(0, RunCommand("osslsigncode sign -certs " + cert + " -key " + key + " -h sha256 -in " + in +
                            " -out " + out + " >/dev/null 2>&1"));
    // The certificate is self-signed, so it serves as its own CA file.
    EXPECT_EQ(0, RunCommand("osslsigncode verify -CAfile " + cert + " -in " + out + " >/dev/null 2>&1"));
    const Bytes file = ReadFile(out);
    const PeOffsets at = FindPeOffsets(file);
    ASSERT_TRUE(at.ok);
    // A zero offset would mean that the output carries no table, and the comparisons below would
    // be pointless.
    ASSERT_NE(0u, at.certTable);
    ASSERT_EQ(file.size(), size_t{at.certTable} + at.certTableSize);
    const ReadResult r = Read(out);
    ASSERT_EQ(0, r.ret);
    EXPECT_EQ(is64, r.is64);
    EXPECT_EQ(at.certTableSize - 8, r.size);
    ASSERT_GE(r.blob.size(), 2u);
    EXPECT_EQ(0x30, r.blob[0]);
    EXPECT_EQ(0x82, r.blob[1]);
    EXPECT_EQ(Bytes(file.begin() + at.certTable + 8, file.end()), r.blob);
}

// Images from the builder, signed by an independent signer, read back: the
// table osslsigncode writes is the one the reader hands out.
TEST(ReaderRealFiles, BuilderImagesSignedByOsslsigncode)
{
    if (!HaveProgram("osslsigncode") || !HaveProgram("openssl"))
        GTEST_SKIP() << "osslsigncode or openssl not installed";
    const std::string key = TempPath("key.pem");
    const std::string cert = TempPath("cert.pem");
    // One fresh key and self-signed certificate serve all three layouts, so nothing secret has to
    // be kept with the tests.
    ASSERT_EQ(0, RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                            " -subj /CN=quarnel-test -days 2 >/dev/null 2>&1"));
    struct Layout {
        const char *name;
        PeBuilder builder;
        uint8_t is64;
    };
    const Layout layouts[] = {
        {"PE32+ x86-64", PeBuilder(), 1},
        {"PE32 i386", PeBuilder().Pe32(), 0},
        {"PE32+ ARM64", PeBuilder().Machine(kMachineArm64), 1},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        // The builder in the const array cannot be changed, and the calls below add sections to
        // it, so they work on a copy.
        PeBuilder b = l.builder;
        b.AddSection(".text", Bytes(0x456, 0xC3)).AddSection(".data", Bytes(0x100, 0x42)).Overlay(Bytes(5, 9));
        CheckSignedByOsslsigncode(b.BuildTemp("unsigned.exe"), key, cert, l.is64);
    }
}

// AttachSignature on a built image gives the same table as Signature().
TEST(PeBuilderHelpers, AttachSignatureMatchesBuiltTable)
{
    PeOffsets built;
    // Three overlay bytes leave the end of the file off an 8-byte boundary, so both ways of adding
    // the table have to align it.
    const Bytes direct = PeBuilder().Pe32().AddSection(".text", Bytes(33, 1)).Overlay({1, 2, 3}).Signature(kBlob).Build(&built);
    PeOffsets attached;
    const Bytes later =
        AttachSignature(PeBuilder().Pe32().AddSection(".text", Bytes(33, 1)).Overlay({1, 2, 3}).Build(), kBlob, &attached);
    EXPECT_EQ(direct, later);
    EXPECT_EQ(built.certTable, attached.certTable);
    EXPECT_EQ(built.certTableSize, attached.certTableSize);
    EXPECT_EQ(built.securityEntry, attached.securityEntry);
    // The checksum position must agree as well, and the byte comparison above covers the value
    // stored there.
    EXPECT_EQ(built.checkSum, attached.checkSum);
    EXPECT_EQ(0u, built.certTable % 8);
    // The first field is 18, the header plus 10 blob bytes without padding, while the table size
    // in the directory is rounded up to a multiple of 8. The last four bytes are revision 0x0200
    // and type 0x0002.
    EXPECT_EQ(Bytes({18, 0, 0, 0, 0x00, 0x02, 0x02, 0x00}), Bytes(direct.begin() + built.certTable, direct.begin() + built.certTable + 8));
    EXPECT_EQ(0u, built.certTableSize % 8);
}

// The certificate-table entry is the fifth of the data directory: five
// entries are enough, in either layout.
TEST(ReaderDirectory, FiveEntriesHoldTheTable)
{
    for (bool pe32 : {true, false}) {
        SCOPED_TRACE(pe32 ? "PE32" : "PE32+");
        PeBuilder b;
        // The builder starts out as PE32+, so only the other layout needs a call.
        if (pe32)
            b.Pe32();
        // With five entries the indexes run from 0 to 4, and the table is at index 4. A count of 4
        // is refused in kRefusals.
        const std::string path = WriteTemp("five.exe", b.NumberOfRvaAndSizes(5).Signature(kBlob).Build());
        LogCapture log;
        const ReadResult r = Read(path);
        EXPECT_EQ(r.ret, 0) << log.Dump();
        EXPECT_EQ(r.blob.size(), 16u);  // the blob and the table's zero padding
    }
}

TEST(ReaderLimits, LargestTableIsReadOneMoreByteIsRefused)
{
    // 4 MiB, or 4194304 bytes, counted with the 8-byte header; the largest blob is therefore
    // 4194296 bytes.
    const size_t kLargest = size_t{4} << 20;
    for (size_t size : {kLargest, kLargest + 1}) {
        SCOPED_TRACE(size);
        // The table is all zeros and really present in the file, so the oversized case cannot fail
        // merely because the file is too short.
        const std::string path = WriteTemp("large.exe", PeBuilder().CertTable(Bytes(size, 0)).Build());
        LogCapture log;
        const ReadResult r = Read(path);
        if (size == kLargest) {
            EXPECT_EQ(r.ret, 0) << log.Dump();
            EXPECT_EQ(r.size, size - 8);
        } else {
            EXPECT_EQ(r.ret, -1);
            EXPECT_TRUE(r.pointerNull);
            // This refusal is logged at priority 2, whereas the cases in kRefusals must log
            // nothing at that level.
            EXPECT_EQ(log.FirstAt(2), "ReadFileSecurityInfo: certificate table of 4194305 bytes is larger than the "
                                      "largest read, 4194304 bytes\n")
                << log.Dump();
        }
    }
}

}  // namespace
