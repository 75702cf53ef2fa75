// SPDX-License-Identifier: Apache-2.0
// hash_coverage_test.cpp: which bytes of a signed image the image digest
// covers, by changing every byte of small signed images one at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corpus.h"
#include "der.h"
#include "files.h"
#include "pe_builder.h"
#include "quarnel.h"

namespace {

using quarnel::test::Bytes;
using quarnel::test::PeOffsets;
using quarnel::test::ReadFile;
using quarnel::test::der::ToHex;
namespace corpus = quarnel::test::corpus;

// The digest of |path| as hex, or "failed".
std::string Hash(const std::string &path, uint8_t is64)
{
    uint8_t digest[65] = {};
    uint32_t size = 0;
    if (GetFileHash(path.c_str(), digest, &size, HASH_SHA256, is64) != 0)
        return "failed";
    return ToHex(Bytes(digest, digest + size));
}

class CoverageSweep : public ::testing::TestWithParam<bool> {};

// Changing the CheckSum, the size half of the certificate-table entry, or
// any byte at or after the table leaves the digest unchanged; changing any
// other byte changes it. The offset half of the entry is not hashed either,
// but it is where the digest ends, so changing it moves the end and changes
// the digest (or makes it fail).
TEST_P(CoverageSweep, EveryByteOfASignedImage)
{
    std::string why;
    const corpus::CorpusFile *image = corpus::SmallSignedImage(GetParam(), &why);
    if (image == nullptr)
        GTEST_SKIP() << why;
    const Bytes original = ReadFile(image->path);
    const PeOffsets at = quarnel::test::FindPeOffsets(original);
    ASSERT_TRUE(at.ok);
    ASSERT_EQ(at.pe32Plus, GetParam());
    ASSERT_GT(at.certTable, 0u);
    ASSERT_EQ(at.certTable + at.certTableSize, original.size());
    const uint8_t is64 = corpus::LayoutFlag(original);

    const std::string path = quarnel::test::WriteTemp("sweep.exe", original);
    const std::string reference = Hash(path, is64);
    ASSERT_NE(reference, "failed");

    auto inRange = [](size_t i, size_t start, size_t length) { return i >= start && i < start + length; };
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    size_t unchanged = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        const uint8_t flipped = static_cast<uint8_t>(original[i] ^ 0xFF);
        ASSERT_EQ(pwrite(fd, &flipped, 1, static_cast<off_t>(i)), 1);
        const std::string changed = Hash(path, is64);
        ASSERT_EQ(pwrite(fd, &original[i], 1, static_cast<off_t>(i)), 1);

        const bool excluded = inRange(i, at.checkSum, 4) || inRange(i, at.securityEntry + 4, 4) || i >= at.certTable;
        if (excluded) {
            EXPECT_EQ(changed, reference) << "byte " << i << " changed the digest";
            ++unchanged;
        } else {
            EXPECT_NE(changed, reference) << "byte " << i << " is not covered by the digest";
        }
    }
    close(fd);
    EXPECT_EQ(unchanged, 8 + at.certTableSize);

    // Bytes appended after the table are not hashed either.
    Bytes longer = original;
    longer.insert(longer.end(), 100, 0x5C);
    EXPECT_EQ(Hash(quarnel::test::WriteTemp("longer.exe", longer), is64), reference);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CoverageSweep, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Pe32Plus" : "Pe32"; });

}  // namespace
