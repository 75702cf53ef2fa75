// SPDX-License-Identifier: Apache-2.0
// asn1_strict_test.cpp: the strict decodes (DecodeSignature,
// DecodeStrictElement) against DER's form of an element header: the
// shortest length and one identifier octet, each fault naming its element;
// the parts a strict tree's element is digested over without re-encoding;
// and the in-place reading of a strict element (derview.h), which must take
// exactly what DecodeStrictElement takes.
//
// Both decodes are internal to the library, which exports neither, so the
// suite builds the decoder's source file (and the logging it uses) into
// itself; it runs no verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "der.h"
#include "derview.h"
#include "files.h"
#include "log_capture.h"

#include "asn1.cpp"
#include "digest.cpp"
#include "log.cpp"

namespace quarnel::test {
namespace {

using quarnel::SignatureDecode;

struct StrictCase {
    const char *name;
    std::string hex;
    SignatureDecode result;
    uint32_t offset;  // of the element named, for the header faults
    uint8_t tag;
};

std::vector<StrictCase> StrictCases()
{
    const auto ok = SignatureDecode::kOk;
    const auto nonMinimal = SignatureDecode::kNonMinimalLength;
    const auto shortLong = SignatureDecode::kLongFormShortLength;
    const auto highTag = SignatureDecode::kHighTagNumber;
    return {
        {"short form", "30 03 02 01 05", ok, 0, 0},
        {"long form from 128 on", "04 81 80", ok, 0, 0},  // 128 value bytes added below
        {"root: long form under 128", "30 81 03 02 01 05", shortLong, 0, 0x30},
        {"root: long form of 0", "30 81 00", shortLong, 0, 0x30},
        {"root: leading zero octet", "30 82 00 03 02 01 05", nonMinimal, 0, 0x30},
        {"root: leading zero octet before a length over 127", "04 83 00 00 80", nonMinimal, 0, 0x04},
        {"root: high-tag-number form", "1f 21 01 00", highTag, 0, 0x1f},
        {"child: long form under 128", "30 06 30 81 03 02 01 05", shortLong, 2, 0x30},
        {"child: leading zero octet", "30 07 a0 82 00 03 02 01 05", nonMinimal, 2, 0xa0},
        {"grandchild: leading zero octet", "30 09 30 07 04 82 00 01 ff 05 00", nonMinimal, 4, 0x04},
        {"child: high-tag-number form, context class", "30 05 02 01 05 bf 1f", highTag, 5, 0xbf},
        {"child: high-tag-number form, universal", "30 03 1f 01 00", highTag, 2, 0x1f},
        {"tag 30 (0x1e) is one octet", "30 02 1e 00", ok, 0, 0},
        {"the header fault comes before a length past the end", "30 04 30 82 00 ff", nonMinimal, 2, 0x30},
        {"indefinite length stays malformed", "30 04 30 80 00 00", SignatureDecode::kMalformed, 0, 0},
        {"bytes after the element are not decoded", "30 03 02 01 05 30 81 00", ok, 0, 0},
    };
}

Bytes CaseBytes(const StrictCase &c)
{
    Bytes b = der::Hex(c.hex);
    // "long form from 128 on": an OCTET STRING of 128 bytes.
    if (b.size() == 3 && b[0] == 0x04 && b[1] == 0x81)
        b.resize(3 + 128, 0xAB);
    return b;
}

// Every case from the heap, and again into a verification's arena: the
// same answers and the same element named.
TEST(StrictDer, DecodeSignatureTable)
{
    for (const bool bArena : {false, true})
    for (const StrictCase &c : StrictCases()) {
        SCOPED_TRACE(std::string(c.name) + (bArena ? ", in the arena" : ""));
        std::optional<quarnel::SignatureArenaScope> scope;
        if (bArena)
            scope.emplace();
        const Bytes b = CaseBytes(c);
        ASN root{};
        quarnel::DerElementAt at{99, 99};
        EXPECT_EQ(quarnel::DecodeSignature(b.data(), static_cast<uint32_t>(b.size()), &root, &at), c.result);
        quarnel::ReleaseSignatureTree(&root);
        EXPECT_EQ(root.m_pHead, nullptr);
        if (c.result == SignatureDecode::kNonMinimalLength || c.result == SignatureDecode::kLongFormShortLength ||
            c.result == SignatureDecode::kHighTagNumber) {
            EXPECT_EQ(at.offset, c.offset);
            EXPECT_EQ(at.tag, c.tag);
        } else {
            EXPECT_EQ(at.offset, 99u);  // named only for a header fault
        }
    }
}

Bytes Encode(const ASN *a)
{
    uint8_t *out = nullptr;
    uint32_t size = 0;
    if (GetBytes(a, &out, &size, 0) != 0 || out == nullptr)
        return {};
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

// A child's value is a view into its parent's (one copy of the input), as
// only an arena's tree has it.
bool ValuesShared(const ASN &root)
{
    const ASN *pChild = root.m_pHead != nullptr ? root.m_pHead->oASN : nullptr;
    return pChild != nullptr && root.m_aValue != nullptr && pChild->m_aValue == root.m_aValue + 2;
}

// Under a scope the signature's tree comes from the arena and re-encodes to
// its input; ReleaseSignatureTree leaves it there, and still frees a tree
// from the heap (one decoded before the scope, or past its roots). The
// sanitizer builds catch a leak or a free of the arena's memory.
TEST(StrictDer, DecodeSignatureIntoTheArena)
{
    const Bytes b = der::Hex("30 08 30 03 02 01 05 04 01 ff");
    const auto n = static_cast<uint32_t>(b.size());
    ASN heap{};
    ASSERT_EQ(quarnel::DecodeSignature(b.data(), n, &heap), SignatureDecode::kOk);
    EXPECT_FALSE(ValuesShared(heap));
    {
        quarnel::SignatureArenaScope scope;
        {
            quarnel::SignatureArenaScope inner;  // changes nothing
        }
        std::vector<ASN> trees(quarnel::SignatureArenaScope::kMaxRoots + 1);
        for (size_t i = 0; i < trees.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(quarnel::DecodeSignature(b.data(), n, &trees[i]), SignatureDecode::kOk);
            EXPECT_EQ(Encode(&trees[i]), b);
            EXPECT_EQ(ValuesShared(trees[i]), i < quarnel::SignatureArenaScope::kMaxRoots);
        }
        quarnel::ReleaseSignatureTree(&heap);
        for (ASN &tree : trees)
            quarnel::ReleaseSignatureTree(&tree);
    }
    EXPECT_EQ(heap.m_pHead, nullptr);
}

// The lenient decoder keeps reading every one of those forms.
TEST(StrictDer, FillAsn1StaysLenient)
{
    for (const char *hex : {"30 81 03 02 01 05", "30 82 00 03 02 01 05", "30 07 a0 82 00 03 02 01 05"}) {
        SCOPED_TRACE(hex);
        const Bytes b = der::Hex(hex);
        ASN root{};
        EXPECT_EQ(FillASN1(b.data(), static_cast<uint32_t>(b.size()), &root), 0);
        FreeASN(&root);
    }
}

TEST(StrictDer, DecodeStrictElementFillsTheBuffer)
{
    struct Case {
        const char *name;
        std::string hex;
        SignatureDecode result;
    } cases[] = {
        {"one element exactly", "30 06 02 01 05 04 01 ff", SignatureDecode::kOk},
        {"a primitive exactly", "02 01 05", SignatureDecode::kOk},
        {"a byte after it", "30 03 02 01 05 00", SignatureDecode::kMalformed},
        {"a second element after it", "02 01 05 02 01 06", SignatureDecode::kMalformed},
        {"shorter than its length", "30 04 02 01 05", SignatureDecode::kMalformed},
        {"a byte left inside", "30 04 02 01 05 ff", SignatureDecode::kMalformed},
        {"non-minimal length inside", "30 07 04 82 00 01 ff 05 00", SignatureDecode::kNonMinimalLength},
        {"high-tag-number form", "9f 81 00 00", SignatureDecode::kHighTagNumber},
        {"empty", "", SignatureDecode::kMalformed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = der::Hex(c.hex);
        ASN root{};
        EXPECT_EQ(quarnel::DecodeStrictElement(b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size()), &root),
                  c.result);
        FreeASN(&root);
    }
    // The element named is where it stands in the buffer.
    const Bytes b = der::Hex("30 07 04 82 00 01 ff 05 00");
    ASN root{};
    quarnel::DerElementAt at;
    EXPECT_EQ(quarnel::DecodeStrictElement(b.data(), static_cast<uint32_t>(b.size()), &root, &at),
              SignatureDecode::kNonMinimalLength);
    EXPECT_EQ(at.offset, 2u);
    EXPECT_EQ(at.tag, 0x04);
    FreeASN(&root);
}

// The certificate facts read extension values in place; a value they take
// must be one the strict decode takes, and no other. Every element of the
// tables above, and every value one byte away from a few real extension
// values (each byte set to the values that break a header, and each length
// of truncation), is read both ways.
TEST(StrictDer, InPlaceReadingTakesWhatTheStrictDecodeTakes)
{
    std::vector<Bytes> inputs;
    for (const StrictCase &c : StrictCases())
        inputs.push_back(CaseBytes(c));
    for (const char *hex : {"30 06 02 01 05 04 01 ff", "02 01 05", "30 03 02 01 05 00", "30 04 02 01 05 ff", "",
                            "30 00", "00 00", "30 02 00 00", "a0 80 00 00", "31 05 30 03 30 01 00"})
        inputs.push_back(der::Hex(hex));
    // basicConstraints { cA TRUE, pathLen 0 }, an extendedKeyUsage of two
    // purposes, a keyUsage BIT STRING, and certificatePolicies with a
    // qualifier: the shapes the facts read.
    const Bytes seeds[] = {
        der::Hex("30 06 01 01 ff 02 01 00"),
        der::Seq({der::Oid("1.3.6.1.5.5.7.3.3"), der::Oid("2.5.29.37.0")}),
        der::Bits({0x86}, 1),
        der::Seq({der::Seq({der::Oid("2.23.140.1.4.1"),
                            der::Seq({der::Seq({der::Oid("1.3.6.1.5.5.7.2.1"), der::Tlv(0x16, {'h', 't'})})})})}),
    };
    for (const Bytes &seed : seeds) {
        for (size_t n = 0; n <= seed.size(); ++n)
            inputs.emplace_back(seed.begin(), seed.begin() + static_cast<long>(n));
        for (size_t i = 0; i < seed.size(); ++i) {
            for (const uint8_t v : {0x00, 0x01, 0x1f, 0x30, 0x7f, 0x80, 0x81, 0x82, 0x84, 0x85, 0xa0, 0xff}) {
                Bytes b = seed;
                b[i] = v;
                inputs.push_back(b);
                b[i] = static_cast<uint8_t>(seed[i] + 1);
                inputs.push_back(b);
            }
        }
    }
    // Nesting at the bound and one past it.
    for (const uint32_t depth : {64u, 65u}) {
        Bytes b = {0x05, 0x00};
        for (uint32_t i = 0; i < depth; ++i)
            b = der::Tlv(0x30, b);
        inputs.push_back(b);
    }
    size_t nTaken = 0;
    for (const Bytes &b : inputs) {
        SCOPED_TRACE(der::ToHex(b));
        ASN root{};
        const bool bDecoded = quarnel::DecodeStrictElement(b.empty() ? nullptr : b.data(),
                                                           static_cast<uint32_t>(b.size()), &root) ==
                              SignatureDecode::kOk;
        uint8_t tag = 0;
        quarnel::ByteReader contents;
        const bool bRead = quarnel::ReadStrictDer(quarnel::ByteReader(b.data(), b.size()), &tag, &contents);
        EXPECT_EQ(bRead, bDecoded);
        if (bRead && bDecoded) {
            ++nTaken;
            EXPECT_EQ(tag, root.m_nTag);
            EXPECT_EQ(contents.Remaining(), root.m_aValueSize);
        }
        FreeASN(&root);
    }
    // Both ways take many and refuse many: the rows reach either side.
    EXPECT_GT(nTaken, 100u);
    EXPECT_GT(inputs.size() - nTaken, 100u);
}

// Every element of a strictly decoded tree is its header, as re-encoding
// writes it, and its contents as decoded: ElementEncoding's two parts
// joined equal the element's re-encoding, at each length form (short, one
// to three length octets) and in a real signature, its certificates and
// its Microsoft timestamp's. Its digest is the re-encoding's; a tree that
// is not exact is re-encoded.
void ExpectEveryElementExact(const ASN *pElement, size_t *pCount)
{
    const quarnel::ElementEncoding exact(pElement, quarnel::kStrictlyDecoded);
    ASSERT_TRUE(exact.Ok());
    Bytes joined(exact.Header().begin(), exact.Header().end());
    joined.insert(joined.end(), exact.Contents().begin(), exact.Contents().end());
    ASSERT_EQ(joined, Encode(pElement)) << "element " << *pCount << ", tag " << int{pElement->m_nTag};
    ++*pCount;
    for (const ASNNode *p = pElement->m_pHead; p != nullptr; p = p->next)
        ExpectEveryElementExact(p->oASN, pCount);
}

TEST(StrictDer, ElementsOfAStrictTreeNeedNoReencoding)
{
    std::vector<Bytes> octets;
    for (const size_t n : {0, 1, 127, 128, 255, 256, 65535, 65536})
        octets.push_back(der::Octets(Bytes(n, 0x5A)));
    const Bytes built = der::Seq({der::Seq({octets[0], octets[1], octets[2]}), octets[3], octets[4], octets[5],
                                  octets[6], octets[7]});
    const Bytes real = ReadFile(DataPath("sumatrapdf-signature.p7"));
    for (const Bytes *b : {&built, &real}) {
        quarnel::SignatureArenaScope scope;
        ASN root{};
        ASSERT_EQ(quarnel::DecodeSignature(b->data(), static_cast<uint32_t>(b->size()), &root),
                  SignatureDecode::kOk);
        size_t count = 0;
        ExpectEveryElementExact(&root, &count);
        if (b == &built)
            EXPECT_EQ(count, 10u);
        else
            EXPECT_GT(count, 1000u);  // its certificates, their names and extensions
        uint8_t viaParts[64] = {};
        uint8_t viaBytes[64] = {};
        uint32_t nParts = 0;
        uint32_t nBytes = 0;
        const Bytes whole = Encode(&root);
        ASSERT_EQ(quarnel::ElementDigest(quarnel::ElementEncoding(&root, true), HASH_SHA256, viaParts, &nParts), 0);
        ASSERT_EQ(GetHashStr(whole.data(), static_cast<uint32_t>(whole.size()), viaBytes, &nBytes, HASH_SHA256), 0);
        EXPECT_EQ(Bytes(viaParts, viaParts + nParts), Bytes(viaBytes, viaBytes + nBytes));
        quarnel::ReleaseSignatureTree(&root);
    }
    // A lenient tree whose lengths are not the shortest re-encodes: the
    // parts are then the re-encoding whole.
    const Bytes lenient = der::Hex("30 82 00 03 02 01 05");
    ASN tree{};
    ASSERT_EQ(FillASN1(lenient.data(), static_cast<uint32_t>(lenient.size()), &tree), 0);
    const quarnel::ElementEncoding reencoded(&tree, false);
    ASSERT_TRUE(reencoded.Ok());
    EXPECT_TRUE(reencoded.Header().empty());
    EXPECT_EQ(Bytes(reencoded.Contents().begin(), reencoded.Contents().end()), der::Hex("30 03 02 01 05"));
    FreeASN(&tree);
    EXPECT_FALSE(quarnel::ElementEncoding(nullptr, true).Ok());
}

}  // namespace
}  // namespace quarnel::test
