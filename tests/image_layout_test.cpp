// SPDX-License-Identifier: Apache-2.0
// image_layout_test.cpp: the byte source, the image digest by sections beside
// the linear one, sections outside the signed part, and the layout findings
// with what strict coverage makes of them, on built images, on images signed
// by sbsign and on Debian's ARM64 fwupd image (a gap between sections).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "authenticode.h"
#include "corpus.h"
#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "pki.h"
#include "quarnel.h"
#include "source.h"

namespace quarnel::test {
namespace {

// Builds small PE32+ images with controlled gaps, overlays and certificate tables, signs them with
// a test chain, and checks how the library reads, digests and verifies them. Expected digests come
// from separate code here that hashes chosen byte stretches with OpenSSL, so the library is not
// compared with itself. Built images pass from GapBuilder through SignWith to a temporary file,
// then to VerifyBuilt. The verdict is the return value, while the layout findings are parsed back
// out of the captured log by TracedLayout, which ties these tests to the exact log wording. The
// signing chain is the state shared between tests.
constexpr int kError = 2;

// ---------------------------------------------------------------------------
// The byte source.

TEST(ByteSource, DescriptorAndMemoryReadTheSameBytesAndLeaveTheOffset)
{
    // The pattern i * 7 + 1 repeats only after 256 bytes and neighbours always differ, so a read
    // shifted by a few bytes cannot compare equal.
    Bytes bytes(10000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string path = WriteTemp("source.bin", bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // An offset other than zero makes a moved descriptor visible at the end: a source that used
    // plain read or lseek would leave something other than 123.
    ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
    {
        // The inner block ends the source's life before the last two checks, so they also prove
        // that its destructor does not close the caller's descriptor.
        ByteSource overFd;
        ASSERT_EQ(ByteSource::OverDescriptor(fd, &overFd), ByteSource::FdResult::kOk);
        const ByteSource overMemory = ByteSource::OverMemory(bytes.data(), bytes.size());
        EXPECT_EQ(overFd.Size(), 10000u);
        EXPECT_EQ(overMemory.Size(), 10000u);
        // The reads cover a plain one, one cut at the end (9990 + 64 leaves 10), one starting
        // exactly at the end, one whose end wraps around (UINT64_MAX - 3 + 8 is 4, which a naive
        // end check would accept), and a longer one from the middle.
        const struct {
            uint64_t offset;
            size_t size;
            size_t expected;
        } kReads[] = {{0, 64, 64}, {9990, 64, 10}, {10000, 8, 0}, {UINT64_MAX - 3, 8, 0}, {4096, 5000, 5000}};
        for (const auto &r : kReads) {
            SCOPED_TRACE(r.offset);
            // Both buffers start as 0xEE and are compared whole, so the two sources must also
            // agree on the tail behind a short read.
            Bytes a(r.size, 0xEE);
            Bytes b(r.size, 0xEE);
            EXPECT_EQ(overFd.ReadAt(r.offset, std::span<uint8_t>(a)), r.expected);
            EXPECT_EQ(overMemory.ReadAt(r.offset, std::span<uint8_t>(b)), r.expected);
            EXPECT_EQ(a, b);
            if (r.expected > 0) {
                EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(r.expected),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(r.offset)));
            }
        }
        // Only memory is read in place, and only inside the buffer.
        ByteReader view;
        EXPECT_FALSE(overFd.View(0, 16, &view));
        // 9984 + 16 is exactly 10000, the last view that fits. One byte later must fail, and so
        // must UINT64_MAX + 2, whose end wraps around to 1.
        ASSERT_TRUE(overMemory.View(9984, 16, &view));
        EXPECT_EQ(view.Data(), bytes.data() + 9984);
        EXPECT_FALSE(overMemory.View(9985, 16, &view));
        EXPECT_FALSE(overMemory.View(UINT64_MAX, 2, &view));
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123);  // never moved
    EXPECT_NE(fcntl(fd, F_GETFD), -1);      // and still open
    close(fd);
}

TEST(ByteSource, OnlyARegularFileIsADescriptorSource)
{
    const std::string fifo = TempPath("source.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK, opening a FIFO for reading would block until a writer appears, and the
    // test would hang.
    const int fifoFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int dirFd = open(QUARNEL_TEST_TMP_DIR, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fifoFd, 0);
    ASSERT_GE(dirFd, 0);
    ByteSource s;
    EXPECT_EQ(ByteSource::OverDescriptor(fifoFd, &s), ByteSource::FdResult::kNotRegular);
    EXPECT_EQ(ByteSource::OverDescriptor(dirFd, &s), ByteSource::FdResult::kNotRegular);
    EXPECT_EQ(ByteSource::OverDescriptor(-1, &s), ByteSource::FdResult::kStatFailed);
    close(fifoFd);
    close(dirFd);
    // A FIFO left behind under this name would make mkfifo fail with EEXIST the next time.
    unlink(fifo.c_str());
}

// ---------------------------------------------------------------------------
// Independent digests of a built or real image.

const EVP_MD *Md(HashType type) { return type == HASH_SHA1 ? EVP_sha1() : EVP_sha256(); }

// A half-open range of file offsets: begin is hashed, end is not. end must not be below begin, or
// the length computed in DigestOf wraps to a huge value.
struct Stretch {
    size_t begin, end;
};

// Hashes the stretches in the order given, and a byte lying in two of them is hashed twice;
// SectionedDigest depends on both. Md maps every type but HASH_SHA1 to SHA-256, so no other type
// gives a usable expected value.
Bytes DigestOf(const Bytes &image, const std::vector<Stretch> &stretches, HashType type)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, Md(type), nullptr), 1);
    for (const Stretch &s : stretches)
        EXPECT_EQ(EVP_DigestUpdate(ctx, image.data() + s.begin, s.end - s.begin), 1);
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out, &n), 1);
    EVP_MD_CTX_free(ctx);
    return Bytes(out, out + n);
}

// The digest by sections as signers take it: the headers without the
// CheckSum and the certificate-table entry, the sections' raw data sorted by
// PointerToRawData, then from SizeOfHeaders plus every SizeOfRawData to the
// table. The image has a table and a PE32+ header.
Bytes SectionedDigest(const Bytes &image, HashType type)
{
    const PeOffsets at = FindPeOffsets(image);
    const size_t opt = at.optionalHeader;
    // Offsets count from the PE signature: NumberOfSections is at 6 and SizeOfOptionalHeader at
    // 20. The section table follows the optional header directly, so its place is computed from
    // that size and not from a fixed header length.
    const uint16_t nSections = GetU16(image, at.peOffset + 6);
    const size_t table = opt + GetU16(image, at.peOffset + 20);
    std::vector<Stretch> sections;
    size_t sum = at.sizeOfHeaders;
    for (size_t i = 0; i < nSections; ++i) {
        // Each section header takes 40 bytes, with SizeOfRawData at 16 and PointerToRawData at 20.
        // A section without raw data adds no stretch, as its pointer need not mean anything.
        const uint32_t size = GetU32(image, table + i * 40 + 16);
        const uint32_t offset = GetU32(image, table + i * 40 + 20);
        if (size != 0)
            sections.push_back({offset, offset + size});
        sum += size;
    }
    std::sort(sections.begin(), sections.end(), [](const Stretch &a, const Stretch &b) { return a.begin < b.begin; });
    std::vector<Stretch> stretches = {{0, at.checkSum}, {at.checkSum + 4, at.securityEntry},
                                      {at.securityEntry + 8, at.sizeOfHeaders}};
    stretches.insert(stretches.end(), sections.begin(), sections.end());
    // With no gap, sum is the end of the last section and this stretch is just the overlay. With a
    // gap, sum falls short of that end by the size of the gap, so the stretch starts earlier and
    // hashes some bytes a second time. sum must not exceed the table's offset.
    stretches.push_back({sum, at.certTable});
    return DigestOf(image, stretches, type);
}

// One run from behind the certificate-table entry to the table, so gaps between sections are
// hashed here while SectionedDigest may leave them out.
Bytes LinearDigest(const Bytes &image, HashType type)
{
    const PeOffsets at = FindPeOffsets(image);
    return DigestOf(image, {{0, at.checkSum}, {at.checkSum + 4, at.securityEntry}, {at.securityEntry + 8, at.certTable}},
                    type);
}

// The PE CheckSum: 16-bit words with end-around carry (the field as zero),
// plus the file size.
uint32_t CheckSumOf(const Bytes &image)
{
    const size_t field = FindPeOffsets(image).checkSum;
    uint32_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        // In a file of odd length the last byte is paired with a zero high byte.
        uint32_t word = image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0);
        if (i >= field && i < field + 4)
            word = 0;
        sum += word;
        // Folds the carry back after each word: 0xFFFF + 0x0002 gives 0x10001, which becomes
        // 0x0001 + 1 = 2. The sum therefore stays within 16 bits before the file size is added.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + static_cast<uint32_t>(image.size());
}

// digest stays empty unless ret is 0, so a failed call cannot pass for one that produced bytes.
struct HashOut {
    int32_t ret = -1;
    Bytes digest;
};

// Takes either digest function, as both share one signature. The final argument 1 is the PE32+
// layout flag, so only PE32+ images may be passed.
HashOut Hash(decltype(&GetFileHash) fn, const std::string &path, HashType type)
{
    HashOut out;
    uint8_t digest[65] = {};
    uint32_t size = 0;
    out.ret = fn(path.c_str(), digest, &size, type, 1);
    if (out.ret == 0)
        out.digest.assign(digest, digest + size);
    return out;
}

// ---------------------------------------------------------------------------
// Built images: two sections, the second |gap| bytes of |fill| after the first.

PeBuilder GapBuilder(uint32_t gap, uint8_t fill = 0, const Bytes &overlay = {})
{
    // The 0x600 bytes of the first section are relied on further down: tests compute the start of
    // the gap as the section's start plus 0x600, so changing this size means changing them too.
    PeSection text{".text", Bytes(0x600, 0xC3)};
    PeSection data{".data", Bytes(0x300, 0x11)};
    data.gapBefore = gap;
    data.gapFill = fill;
    PeBuilder b;
    b.AddSection(text).AddSection(data);
    if (!overlay.empty())
        b.Overlay(overlay);
    return b;
}

// The chain is made once, on first use. SignWith and VerifyBuilt must see the same certificates,
// since the root pinned by the policy has to be the one that the signature leads to.
const pki::Chain &Chain()
{
    static const pki::Chain chain = pki::MakeChain();
    return chain;
}

// |image| (unsigned, 8-aligned) signed over |digest|, or over its linear
// digest when |digest| is empty, with |table| (from the blob) as its table.
Bytes SignWith(const PeBuilder &builder, const Bytes &digest = {},
               const std::function<Bytes(const Bytes &)> &table = {})
{
    authenticode::SignOptions o;
    o.certificates = {Chain().leaf, Chain().intermediate, Chain().root};
    if (!digest.empty())
        o.signedImageDigest = digest;
    const Bytes base = builder.Build();
    // The signature is made over the image without a table, so the table has to begin right where
    // that image ends. Padding in between would be hashed by the verification but would be missing
    // from the signed digest.
    EXPECT_EQ(base.size() % 8, 0u);
    const Bytes blob = authenticode::Sign(base, Chain().leaf, o);
    // CertTable changes the builder it is called on, so the table goes into a copy and the caller
    // can build from the original again.
    PeBuilder withTable = builder;
    return withTable.CertTable(table ? table(blob) : WinCertificate(blob)).Build();
}

// The sectioned digest of the image |builder| makes, once signed: the
// digest excludes the table, so a stand-in table gives the same stretches.
Bytes SectionedDigestOf(const PeBuilder &builder)
{
    PeBuilder withTable = builder;
    return SectionedDigest(withTable.CertTable(Bytes(16, 0)).Build(), HASH_SHA256);
}

int32_t VerifyBuilt(const std::string &path)
{
    // The policy keeps a pointer into these bytes, so they must live until the verification
    // returns. The cast presents them as a list of one 20-byte thumbprint.
    const Bytes root = Chain().root.Thumbprint();
    const VerifyPolicy policy{"Pravik Technology Inc.", reinterpret_cast<const uint8_t(*)[20]>(root.data()), 1,
                              nullptr, nullptr, 0};
    return VerifySignatureWithPolicy(path.c_str(), &policy);
}

constexpr const char *kDebianPublisher = "Debian Secure Boot Signer 2022 - fwupd";
const uint8_t kDebianSigner[1][20] = {{0x82, 0xA0, 0xD6, 0xA3, 0xCE, 0x1B, 0x56, 0xEE, 0xFF, 0x87,
                                       0xA6, 0x46, 0x7E, 0x57, 0xAA, 0x15, 0x5F, 0x63, 0xA2, 0x68}};

// The findings a verification traced: the bit set, and the first bytes the
// signature does not cover ("" when none).
struct Traced {
    // Tells a traced value of 0, which is a valid result, from a log without any findings line.
    bool found = false;
    uint32_t findings = 0;
    std::string uncovered;
};

// The findings line shares its "image layout: " prefix with the uncovered-bytes line, so it has to
// be tried first or it would be stored as uncovered text. If a kind of line occurs more than once,
// the last one counts.
Traced TracedLayout(const LogCapture &log)
{
    Traced t;
    for (const auto &r : log.Records()) {
        unsigned int bits = 0;
        if (std::sscanf(r.message.c_str(), "image layout: findings 0x%x,", &bits) == 1) {
            t.found = true;
            t.findings = bits;
        } else if (r.message.rfind("image layout: ", 0) == 0) {
            // 14 is the length of the prefix. The trailing newline stays in, which is why the text
            // built by Uncovered ends with one too.
            t.uncovered = r.message.substr(14);
        }
    }
    return t;
}

// ---------------------------------------------------------------------------
// The digest by sections.

TEST(DigestBySections, DebianArm64ImageIsSignedBySections)
{
    const std::string path = DataPath("fwupdaa64.efi.signed");
    const Bytes image = ReadFile(path);
    const auto signedDigest = corpus::SignedImageDigest(*corpus::SignatureBlob(image));
    ASSERT_TRUE(signedDigest.has_value());
    ASSERT_EQ(signedDigest->hashType, HASH_SHA256);
    const HashOut linear = Hash(GetFileHash, path, HASH_SHA256);
    const HashOut sections = Hash(GetFileHashBySections, path, HASH_SHA256);
    ASSERT_EQ(linear.ret, 0);
    ASSERT_EQ(sections.ret, 0);
    EXPECT_EQ(der::ToHex(sections.digest), der::ToHex(signedDigest->digest));
    EXPECT_EQ(der::ToHex(sections.digest), der::ToHex(SectionedDigest(image, HASH_SHA256)));
    // The linear digest has to differ from the signed one, otherwise this image would say nothing
    // about the match by sections.
    EXPECT_NE(der::ToHex(linear.digest), der::ToHex(signedDigest->digest));

    // The whole verification, pinned to its signing certificate, matches by
    // sections; the file's CheckSum is right and nothing lies outside.
    const VerifyPolicy policy{kDebianPublisher, kDebianSigner, 1, nullptr, nullptr, 0};
    LogCapture log;
    EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), &policy), 0) << log.Dump();
    const Traced t = TracedLayout(log);
    EXPECT_EQ(t.findings, static_cast<uint32_t>(LAYOUT_DIGEST_BY_SECTIONS | LAYOUT_GAP)) << log.Dump();
    EXPECT_EQ(t.uncovered, "");
    EXPECT_TRUE(log.Has("the image digest by sections matches the signed one\n", 9));
}

TEST(DigestBySections, EqualsTheLinearDigestWithoutAGap)
{
    for (const HashType type : {HASH_SHA1, HASH_SHA256}) {
        SCOPED_TRACE(type);
        // The 0x30 bytes are no real signature; that is enough, as only the digest functions run
        // here and the digest stops where the table starts. The 40 overlay bytes reach the
        // sectioned digest through its last stretch.
        const Bytes image = GapBuilder(0, 0, Bytes(40, 7)).Signature(Bytes(100, 0x30)).Build();
        const std::string path = WriteTemp("nogap.efi", image);
        const HashOut linear = Hash(GetFileHash, path, type);
        const HashOut sections = Hash(GetFileHashBySections, path, type);
        ASSERT_EQ(sections.ret, 0);
        EXPECT_EQ(sections.digest, linear.digest);
        EXPECT_EQ(sections.digest, SectionedDigest(image, type));
    }
    // A gap of 0x5A bytes is hashed by the linear digest and not, in full, by the sectioned one.
    // The last check proves that the two expected values really differ, so the pair before it
    // cannot pass with the functions swapped.
    const Bytes gapped = GapBuilder(0x1000, 0x5A).Signature(Bytes(100, 0x30)).Build();
    const std::string path = WriteTemp("gap.efi", gapped);
    EXPECT_EQ(Hash(GetFileHashBySections, path, HASH_SHA256).digest, SectionedDigest(gapped, HASH_SHA256));
    EXPECT_EQ(Hash(GetFileHash, path, HASH_SHA256).digest, LinearDigest(gapped, HASH_SHA256));
    EXPECT_NE(SectionedDigest(gapped, HASH_SHA256), LinearDigest(gapped, HASH_SHA256));
}

TEST(DigestBySections, RefusesAsGetFileHashDoes)
{
    const std::string good = WriteTemp("refusals.efi", GapBuilder(0x200).Signature(Bytes(100, 0x30)).Build());
    const std::string missing = TempPath("missing.efi");
    const struct {
        const char *name;
        const char *path;
        HashType type;
        std::string message;
    } kCases[] = {
        {"unsupported type", good.c_str(), 7, "unsupported file hash\n"},
        {"missing file", missing.c_str(), HASH_SHA256, "Could not open file " + missing + "\n"},
        {"no path", nullptr, HASH_SHA256, "Could not open file (null)\n"},
        {"a directory", QUARNEL_TEST_TMP_DIR, HASH_SHA256, std::string(QUARNEL_TEST_TMP_DIR) + " is not a regular file\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // Both functions have to refuse with the same message, so a change of wording in one must
        // be made in the other.
        for (auto fn : {GetFileHash, GetFileHashBySections}) {
            LogCapture log;
            uint8_t digest[65] = {};
            // The marker 0xAAAA shows that a refused call leaves the caller's size untouched.
            uint32_t size = 0xAAAA;
            EXPECT_EQ(fn(c.path, digest, &size, c.type, 1), -1);
            EXPECT_EQ(size, 0xAAAAu);
            EXPECT_TRUE(log.Has(c.message)) << log.Dump();
        }
    }
}

TEST(DigestBySections, GappedImageVerifiesAndASectionByteDoesNotChange)
{
    const PeBuilder builder = GapBuilder(0x1000, 0, Bytes(24, 9));
    const Bytes image = SignWith(builder, SectionedDigestOf(builder));
    const PeOffsets at = FindPeOffsets(image);
    const uint32_t textAt = GetU32(image, at.sectionTable + 20);
    const uint32_t dataAt = GetU32(image, at.sectionTable + 40 + 20);
    ASSERT_EQ(dataAt, textAt + 0x600 + 0x1000);
    // 16 and 56 (40 + 16) are the SizeOfRawData fields of the two sections. The first section
    // starts at SizeOfHeaders, so sum lies in the gap, as far past its start as the second section
    // is long. The gap byte at 0x10 lies before sum and is not hashed by sections, while the byte
    // at sum is.
    const uint32_t sum = at.sizeOfHeaders + GetU32(image, at.sectionTable + 16) + GetU32(image, at.sectionTable + 56);
    const struct {
        const char *name;
        size_t offset;  // the byte changed; 0: none
        int32_t expected;
    } kCases[] = {
        {"as signed", 0, 0},
        {"a byte of the first section", textAt + 0x10, -1},
        {"a byte of the second section", dataAt + 0x2FF, -1},
        {"a byte of the overlay", at.certTable - 1, -1},
        // A match by sections stands only over zero gaps.
        {"a byte of the gap", textAt + 0x600 + 0x10, -1},
        // The stretch after the sections starts at SizeOfHeaders plus the raw
        // sizes, so it takes in the last gap and overlay bytes again.
        {"a byte of the gap at that sum", sum, -1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes changed = image;
        if (c.offset != 0)
            changed[c.offset] ^= 0x01;
        LogCapture log;
        EXPECT_EQ(VerifyBuilt(WriteTemp("gap-signed.efi", changed)), c.expected) << log.Dump();
        // The gap byte at 0x10 is the one failing case in which the digest by sections still
        // matches, so it gets a message of its own. The other failures are plain mismatches and
        // have no findings to compare.
        if (c.expected != 0 && c.offset != textAt + 0x600 + 0x10) {
            EXPECT_EQ(log.FirstAt(kError), "File hash does not match hash from signature\n");
            continue;
        }
        if (c.expected != 0) {
            char gapAt[16];
            std::snprintf(gapAt, sizeof gapAt, "%x", textAt + 0x600);
            EXPECT_EQ(log.FirstAt(kError), "Image digest matches only by sections, and the gap of 4096 bytes at 0x" +
                                               std::string(gapAt) + ", which it does not cover, holds non-zero bytes\n");
        }
        // Just two cases get here, the image as signed and the one with the changed gap byte, so
        // an offset other than 0 means a non-zero gap.
        const uint32_t bits = LAYOUT_DIGEST_BY_SECTIONS | LAYOUT_GAP | LAYOUT_OVERLAY | LAYOUT_CHECKSUM_MISMATCH |
                              (c.offset != 0 ? LAYOUT_GAP_NONZERO : 0);
        EXPECT_EQ(TracedLayout(log).findings, bits) << log.Dump();
    }
}

TEST(DigestBySections, ImageSignedBySbsignVerifies)
{
    if (!HaveProgram("sbsign"))
        GTEST_SKIP() << "sbsign not installed";
    // The gap is filled with zeros because a match by sections is refused over a gap that holds
    // anything else.
    const std::string in = WriteTemp("sbsign-in.efi", GapBuilder(0x800, 0).Build());
    const std::string out = TempPath("sbsign-out.efi");
    const std::string cert = Chain().leaf.WritePem("sbsign-cert.pem");
    const std::string key = Chain().leaf.WriteKeyPem("sbsign-key.pem");
    ASSERT_EQ(RunCommand("sbsign --key '" + key + "' --cert '" + cert + "' --output '" + out + "' '" + in +
                         "' >/dev/null 2>&1"),
              0);
    // sbsign embeds only the signing certificate: pin it.
    const Bytes leaf = Chain().leaf.Thumbprint();
    const VerifyPolicy policy{"Pravik Technology Inc.", reinterpret_cast<const uint8_t(*)[20]>(leaf.data()), 1,
                              nullptr, nullptr, 0};
    LogCapture log;
    EXPECT_EQ(VerifySignatureWithPolicy(out.c_str(), &policy), 0) << log.Dump();
    // Tests a single bit, since the other findings depend on how sbsign lays out its output.
    EXPECT_NE(TracedLayout(log).findings & LAYOUT_DIGEST_BY_SECTIONS, 0u) << log.Dump();
}

// ---------------------------------------------------------------------------
// Sections and headers outside the signed part, and sections that overlap:
// refused before any digest is taken, by the verification and by
// GetFileHashBySections.

TEST(SignedPart, SectionsOutsideItAreRefused)
{
    const Bytes signedImage = SignWith(GapBuilder(0));
    const PeOffsets at = FindPeOffsets(signedImage);
    const size_t text = at.sectionTable;
    const size_t data = at.sectionTable + 40;
    const uint32_t dataAt = GetU32(signedImage, data + 20);
    char buffer[200];
    // The result is copied into a string before the buffer is used again, so all the messages can
    // share one buffer.
    auto text_of = [&](const char *fmt, auto... args) {
        std::snprintf(buffer, sizeof buffer, fmt, args...);
        return std::string(buffer);
    };
    // Each poke changes one signed, valid image, so the first error comes from that change. The
    // first case ends the section at the table plus 1, the smallest overrun. In the second,
    // 0xFFFFFF00 + 0x600 is 0x100000500, which does not fit in 32 bits: the end has to be computed
    // in 64 bits or it would wrap to 0x500 and look valid.
    const struct {
        const char *name;
        std::function<void(Bytes &)> poke;
        std::string message;
        bool verify = true;  // false: the cut file loses its table, only the digest gets that far
    } kCases[] = {
        {"second section one byte past the table",
         [&](Bytes &b) { PutU32(b, data + 16, at.certTable - dataAt + 1); },
         text_of("Section 2 (.data) ends at 0x%x, past the signed part of the file, which ends at 0x%x\n",
                 at.certTable + 1, at.certTable)},
        {"first section far past the end of the file", [&](Bytes &b) { PutU32(b, text + 20, 0xFFFFFF00); },
         text_of("Section 1 (.text) ends at 0x%llx, past the signed part of the file, which ends at 0x%x\n",
                 0xFFFFFF00ull + 0x600, at.certTable)},
        {"headers past the table", [&](Bytes &b) { PutU32(b, at.optionalHeader + 60, at.certTable + 8); },
         text_of("Headers end at 0x%x (SizeOfHeaders), past the signed part of the file, which ends at 0x%x\n",
                 at.certTable + 8, at.certTable)},
        {"sections that overlap", [&](Bytes &b) { PutU32(b, data + 20, dataAt - 0x10); },
         text_of("Section 2 (.data) at 0x%x overlaps section 1 (.text), which ends at 0x%x\n", dataAt - 0x10,
                 dataAt)},
        {"an unprintable name, overlapping",
         [&](Bytes &b) {
             PutU32(b, data + 20, dataAt - 0x10);
             // Overwrites the second character of the name with a control byte, which the message
             // has to show as a question mark.
             b[text + 1] = 0x07;
         },
         text_of("Section 2 (.data) at 0x%x overlaps section 1 (.?ext), which ends at 0x%x\n", dataAt - 0x10,
                 dataAt)},
        {"97 sections", [&](Bytes &b) { PutU16(b, at.peOffset + 6, 97); },
         std::string("97 sections, more than the 96 an image may have\n")},
        {"a section table past the end of the file",
         [&](Bytes &b) {
             // 96 passes the limit on the count, so the next check is the one reached: the table
             // needs 96 * 40 = 3840 bytes, but the file is cut to hold 50 * 40 = 2000 of them.
             PutU16(b, at.peOffset + 6, 96);
             b.resize(text + 40 * 50);
         },
         text_of("Section table of 96 sections at 0x%zx does not lie in the file\n", text), false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes image = signedImage;
        c.poke(image);
        const std::string path = WriteTemp("outside.efi", image);
        LogCapture log;
        if (c.verify) {
            EXPECT_EQ(VerifyBuilt(path), -1);
            EXPECT_EQ(log.FirstAt(kError), c.message) << log.Dump();
            EXPECT_FALSE(log.HasSubstring("hash of file")) << "refused before any digest";
            // Without this the next check would find the verification's error again instead of the
            // one from GetFileHashBySections.
            log.Clear();
        }
        EXPECT_EQ(Hash(GetFileHashBySections, path, HASH_SHA256).ret, -1);
        EXPECT_EQ(log.FirstAt(kError), c.message) << log.Dump();
    }
}

// ---------------------------------------------------------------------------
// Layout findings: each on a built, signed image, with its bits, its
// verdict (every one verifies) and the first bytes strict coverage refuses.

struct LayoutCase {
    const char *name;
    // A function rather than ready bytes, so an image is signed only when its case runs.
    std::function<Bytes()> make;
    uint32_t findings;
    std::string uncovered;  // "" when strict coverage accepts
};

// The table's offset in an image built by |b| with a table at its end.
uint32_t TableAt(const PeBuilder &b)
{
    // The offset depends on what comes before the table, so eight zero bytes will do in place of a
    // signature.
    PeBuilder copy = b;
    return FindPeOffsets(copy.CertTable(Bytes(8, 0)).Build()).certTable;
}

// CheckSumOf counts the field as zero, so the old value does not matter. The image digest leaves
// the field out, so a signed image stays valid after this.
Bytes WithCheckSum(Bytes image)
{
    PutU32(image, FindPeOffsets(image).checkSum, CheckSumOf(image));
    return image;
}

std::string Uncovered(uint64_t size, uint64_t offset, const char *what)
{
    char text[200];
    std::snprintf(text, sizeof text, "%llu bytes at 0x%llx %s are not covered by the signature\n",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset), what);
    return text;
}

const std::vector<LayoutCase> &LayoutCases()
{
    // The lambdas in the list capture by value because they outlive the locals of this
    // initialiser.
    static const std::vector<LayoutCase> cases = [] {
        const PeBuilder plain = GapBuilder(0);
        const PeBuilder overlay = GapBuilder(0, 0, Bytes(0x48, 0x77));
        const PeBuilder gap = GapBuilder(0x400, 0);
        const PeBuilder gapNonZero = GapBuilder(0x400, 0x90);
        const uint32_t table = TableAt(plain);
        const uint32_t gapAt = static_cast<uint32_t>(FindPeOffsets(gap.Build()).sizeOfHeaders) + 0x600;
        const uint32_t kMismatch = LAYOUT_CHECKSUM_MISMATCH;
        // A blob whose DER ends where the signature's does: |extra| bytes follow it inside the entry.
        auto withinEntry = [](const Bytes &extra) {
            // The extra bytes join the blob before the entry is made, so they count as part of the
            // entry and not as data behind it.
            return [extra](const Bytes &blob) {
                Bytes inner = blob;
                inner.insert(inner.end(), extra.begin(), extra.end());
                return WinCertificate(inner);
            };
        };
        size_t blobSize = 0;
        {
            authenticode::SignOptions o;
            o.certificates = {Chain().leaf, Chain().intermediate, Chain().root};
            // A trial signature supplies the length only. The offsets derived from it hold as long
            // as every signature over the plain image has the same DER length.
            blobSize = authenticode::Sign(plain.Build(), Chain().leaf, o).size();
        }
        // The entry's header takes 8 bytes before the DER. Expected spans run from here to the
        // entry's end, rounded up to 8: for derEnd 0x1003, eight extra zeros end at 0x1010 and
        // leave 13 bytes uncovered, while three extra bytes end at 0x1008 and leave 5.
        const uint64_t derEnd = table + 8 + blobSize;
        return std::vector<LayoutCase>{
            {"plain", [=] { return SignWith(plain); }, kMismatch, ""},
            {"CheckSum right", [=] { return WithCheckSum(SignWith(plain)); }, 0, ""},
            {"overlay before the table", [=] { return SignWith(overlay); }, LAYOUT_OVERLAY | kMismatch, ""},
            {"zero gap between sections", [=] { return SignWith(gap, SectionedDigestOf(gap)); },
             LAYOUT_DIGEST_BY_SECTIONS | LAYOUT_GAP | kMismatch, ""},
            {"non-zero gap, signed linearly", [=] { return SignWith(gapNonZero); },
             LAYOUT_GAP | LAYOUT_GAP_NONZERO | kMismatch, Uncovered(0x400, gapAt, "between sections")},
            {"dwLength counts the padding",
             [=] {
                 Bytes b = SignWith(plain);
                 // dwLength is the first field of the entry. Setting it to the table's size takes
                 // in the padding zeros, which must not be reported as data after the signature.
                 PutU32(b, table, FindPeOffsets(b).certTableSize);
                 return b;
             },
             kMismatch, ""},
            {"zeros after the signature beyond the padding", [=] { return SignWith(plain, {}, withinEntry(Bytes(8, 0))); },
             LAYOUT_AFTER_SIGNATURE | kMismatch,
             Uncovered((derEnd + 7) / 8 * 8 + 8 - derEnd, derEnd, "inside a certificate-table entry after its signature")},
            {"data after the signature", [=] { return SignWith(plain, {}, withinEntry(Bytes(3, 0xAB))); },
             LAYOUT_AFTER_SIGNATURE | kMismatch,
             Uncovered((derEnd + 3 + 7) / 8 * 8 - derEnd, derEnd,
                       "inside a certificate-table entry after its signature")},
            {"data after the last entry",
             [=] {
                 return SignWith(plain, {}, [](const Bytes &blob) {
                     Bytes t = WinCertificate(blob);
                     // The offset of these bytes is known only from the finished image, so the row
                     // leaves its text empty and the test fills it in.
                     t.insert(t.end(), 8, 0xCD);
                     return t;
                 });
             },
             LAYOUT_AFTER_LAST_ENTRY | kMismatch, ""},
            {"data after the table",
             [=] {
                 Bytes b = SignWith(plain);
                 b.insert(b.end(), 16, 0xEE);
                 return b;
             },
             LAYOUT_AFTER_TABLE | kMismatch, ""},
            {"table not 8-aligned",
             [=] {
                 // Moving the table by 4 breaks its alignment and leaves four bytes before it that
                 // belong to the signed part, hence the overlay finding. The digest must cover
                 // them, so it is taken from an image with a blank table at the same offset and
                 // handed to the signer in place of the plain image's own.
                 const uint32_t at = table + 4;
                 PeBuilder stand = plain;
                 const Bytes digest = authenticode::ImageDigest(stand.CertTableAt(at, Bytes(16, 0)).Build(),
                                                                pki::Digest::kSha256);
                 authenticode::SignOptions o;
                 o.certificates = {Chain().leaf, Chain().intermediate, Chain().root};
                 o.signedImageDigest = digest;
                 PeBuilder b = plain;
                 return b.CertTableAt(at, WinCertificate(authenticode::Sign(plain.Build(), Chain().leaf, o))).Build();
             },
             LAYOUT_TABLE_UNALIGNED | LAYOUT_OVERLAY | kMismatch, ""},
        };
    }();
    return cases;
}

TEST(LayoutFindings, EachOnABuiltImageWithItsStrictVerdict)
{
    for (const LayoutCase &c : LayoutCases()) {
        SCOPED_TRACE(c.name);
        const Bytes image = c.make();
        LogCapture log;
        EXPECT_EQ(VerifyBuilt(WriteTemp("layout.efi", image)), 0) << log.Dump();
        const Traced t = TracedLayout(log);
        // Needed before comparing, because the case with the right CheckSum expects findings of 0,
        // which is also the default when nothing was traced.
        ASSERT_TRUE(t.found) << log.Dump();
        EXPECT_EQ(t.findings, c.findings) << std::hex << t.findings;
        std::string expected = c.uncovered;
        // The spans the table cannot know in advance: the last entry's end and the table's.
        const PeOffsets at = FindPeOffsets(image);
        if ((c.findings & LAYOUT_AFTER_LAST_ENTRY) != 0)
            expected = Uncovered(8, at.certTable + at.certTableSize - 8,
                                 "inside the certificate table after its last entry");
        if ((c.findings & LAYOUT_AFTER_TABLE) != 0)
            expected = Uncovered(16, at.certTable + at.certTableSize, "after the certificate table");
        EXPECT_EQ(t.uncovered, expected) << log.Dump();
    }
}

// The reader's and the digest's results through the one descriptor the
// verification opens are the exported path functions' results.
TEST(LayoutFindings, RealFilesHaveTheirCheckSumAndNoUncoveredBytes)
{
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        SCOPED_TRACE(name);
        const std::string path = DataPath(name);
        LogCapture log;
        (void)VerifySignature(path.c_str());  // refused for its publisher, after the digest
        const Traced t = TracedLayout(log);
        // The exact comparison also rules out a CheckSum mismatch. An overlay lies before the
        // table and is hashed, so it is a finding without any uncovered bytes.
        EXPECT_EQ(t.findings, static_cast<uint32_t>(LAYOUT_OVERLAY)) << log.Dump();
        EXPECT_EQ(t.uncovered, "");
    }
}

}  // namespace
}  // namespace quarnel::test
