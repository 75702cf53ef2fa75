// SPDX-License-Identifier: Apache-2.0
// hash_corpus_test.cpp: the image digest and the attributes digest on real
// signed files, judged by an independent signer (osslsigncode) and decoder
// (OpenSSL).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>
#include <set>
#include <string>

#include "corpus.h"
#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "quarnel.h"

namespace {

using quarnel::test::Bytes;
using quarnel::test::DataPath;
using quarnel::test::ReadFile;
using quarnel::test::der::ToHex;
namespace corpus = quarnel::test::corpus;

// GetFileHash with the signature's algorithm and the layout flag from the
// optional header's magic must give the digest inside the signature.
void ExpectImageDigestMatches(const std::string &name, const std::string &path)
{
    SCOPED_TRACE(name);
    const Bytes image = ReadFile(path);
    const auto blob = corpus::SignatureBlob(image);
    ASSERT_TRUE(blob.has_value()) << "no certificate table";
    const auto signedDigest = corpus::SignedImageDigest(*blob);
    ASSERT_TRUE(signedDigest.has_value()) << "OpenSSL cannot read the signature";
    ASSERT_GE(signedDigest->hashType, 0);

    quarnel::test::LogCapture log;
    uint8_t digest[65] = {};
    uint32_t digestSize = 0;
    ASSERT_EQ(GetFileHash(path.c_str(), digest, &digestSize, signedDigest->hashType, corpus::LayoutFlag(image)), 0)
        << log.Dump();
    EXPECT_EQ(ToHex(Bytes(digest, digest + digestSize)), ToHex(signedDigest->digest));
}

TEST(ImageDigestCorpus, EverySignedFileMatchesItsSignature)
{
    std::string why;
    const auto *files = corpus::SignedCorpus(&why);
    if (files == nullptr)
        GTEST_SKIP() << why;

    // The corpus must cover every digest on both layouts with the table
    // inside, beyond and at a multiple of the first block, with and without
    // overlay, from both sources.
    std::map<std::pair<bool, HashType>, std::set<corpus::TablePlace>> places;
    std::set<std::pair<bool, bool>> overlayAndProgram;
    for (const corpus::CorpusFile &f : *files) {
        const auto signedDigest = corpus::SignedImageDigest(*corpus::SignatureBlob(ReadFile(f.path)));
        ASSERT_TRUE(signedDigest.has_value()) << f.name;
        EXPECT_EQ(signedDigest->hashType, f.hashType) << f.name;
        places[{f.pe32Plus, f.hashType}].insert(f.place);
        overlayAndProgram.insert({f.overlay, f.program});
        ExpectImageDigestMatches(f.name, f.path);
    }
    EXPECT_EQ(places.size(), 10u);
    for (const auto &[key, set] : places)
        EXPECT_EQ(set.size(), 3u) << "layout " << key.first << " type " << key.second;
    EXPECT_EQ(overlayAndProgram.size(), 4u);
    std::printf("[ corpus   ] %zu signed files checked against their signatures\n", files->size());
}

TEST(ImageDigestCorpus, CommittedDebianFilesMatchTheirSignatures)
{
    // x86-64 (Machine 0x8664) and ARM64 (Machine 0xAA64), both PE32+.
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        const Bytes image = ReadFile(DataPath(name));
        EXPECT_EQ(corpus::LayoutFlag(image), 1) << name;
        ExpectImageDigestMatches(name, DataPath(name));
    }
}

// The signed attributes digest: the attributes' DER bytes from the signature
// with the A0 tag replaced by the SET tag 31, under the file digest's
// algorithm.
void ExpectAttributesDigestMatches(const std::string &name, const Bytes &blob, HashType type)
{
    SCOPED_TRACE(name);
    const auto attributes = corpus::AuthenticatedAttributesDer(blob);
    ASSERT_TRUE(attributes.has_value());
    ASSERT_EQ((*attributes)[0], 0xA0);
    Bytes asSet = *attributes;
    asSet[0] = 0x31;
    uint8_t expected[EVP_MAX_MD_SIZE] = {};
    unsigned int expectedSize = 0;
    ASSERT_EQ(EVP_Digest(asSet.data(), asSet.size(), expected, &expectedSize, GetMDFromType(type), nullptr), 1);

    ASN root{};
    ASSERT_EQ(FillASN1(attributes->data(), static_cast<uint32_t>(attributes->size()), &root), 0);
    ASSERT_GE(root.m_nCount, 2u);  // content type and message digest at least
    uint8_t digest[65] = {};
    uint32_t digestSize = 0;
    EXPECT_EQ(GetHashAuthAttributes(&root, digest, &digestSize, type), 0);
    EXPECT_EQ(ToHex(Bytes(digest, digest + digestSize)), ToHex(Bytes(expected, expected + expectedSize)));
    FreeASN(&root);
}

TEST(AttributesDigestCorpus, RealSignaturesGiveTheSignedAttributesDigest)
{
    std::string why;
    const auto *files = corpus::SignedCorpus(&why);
    if (files == nullptr)
        GTEST_SKIP() << why;
    std::set<HashType> types;
    for (const corpus::CorpusFile &f : *files) {
        if (!types.insert(f.hashType).second && f.program)
            continue;  // every digest once, plus the builder images
        ExpectAttributesDigestMatches(f.name, *corpus::SignatureBlob(ReadFile(f.path)), f.hashType);
    }
    EXPECT_EQ(types.size(), 5u);
}

TEST(AttributesDigestCorpus, CommittedDebianSignatures)
{
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        const auto blob = corpus::SignatureBlob(ReadFile(DataPath(name)));
        ASSERT_TRUE(blob.has_value()) << name;
        const auto signedDigest = corpus::SignedImageDigest(*blob);
        ASSERT_TRUE(signedDigest.has_value()) << name;
        ExpectAttributesDigestMatches(name, *blob, signedDigest->hashType);
    }
}

}  // namespace
