// SPDX-License-Identifier: Apache-2.0
// The DER toolkit: element tree, decoder (results, messages, partial trees,
// nesting and memory bounds), OID text and DER re-encoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "der.h"
#include "log_capture.h"
#include "quarnel.h"

namespace {

using quarnel::test::Bytes;
using quarnel::test::LogCapture;
using quarnel::test::LogRecord;
namespace der = quarnel::test::der;

// The priority the tests expect on decoder and encoder messages. Failures use it too, so
// FillASN1.Cases and GetBytes.FailuresLeaveNothing compare each captured record with it.
constexpr int kTrace = 9;

// A root record on the stack, released whatever the test did with it.
struct Root {
    // Zeroed at the start because the destructor runs FreeASN even when the decoder refused the
    // input before writing to the record. Tests may also call FreeASN themselves to look at the
    // emptied record; the second release in the destructor then finds nothing left to do.
    ASN asn{};
    ~Root() { FreeASN(&asn); }
};

// The tree as text: tag in hex, then "(children)" or "=value" (hex, no
// spaces); a childless element without value is its tag alone.
std::string Render(const ASN *a)
{
    // Two hex digits and the terminating NUL.
    char tag[3];
    std::snprintf(tag, sizeof tag, "%02x", a->m_nTag);
    std::string out = tag;
    // Children take precedence over the value. A decoded constructed element holds both, and only
    // its children are shown, so a text such as "30=020505" means that the value was stored but no
    // child was attached before the decoder stopped.
    if (a->m_pHead != nullptr) {
        out += "(";
        for (const ASNNode *c = a->m_pHead; c != nullptr; c = c->next) {
            if (c != a->m_pHead)
                out += " ";
            // One stack frame per level and no check for a cell without a record. That suits
            // decoded trees, whose depth the decoder limits; the tests with 500000 levels or with
            // NULL records compare encoded bytes instead of calling this.
            out += Render(c->oASN);
        }
        out += ")";
    } else if (a->m_aValue != nullptr) {
        out += "=";
        for (uint32_t i = 0; i < a->m_aValueSize; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", a->m_aValue[i]);
            out += b;
        }
    }
    return out;
}

// Every list of the tree is consistent: count, tail, records present, a
// value exactly when the size is not 0.
::testing::AssertionResult WellFormed(const ASN *a)
{
    // Each side is a truth value, so they differ in exactly two bad states: a NULL value with a
    // size, or a buffer with size 0. An empty element such as 05 00 must therefore have a NULL
    // value.
    if ((a->m_aValue == nullptr) != (a->m_aValueSize == 0))
        return ::testing::AssertionFailure() << "value and size disagree at tag " << int{a->m_nTag};
    uint32_t n = 0;
    const ASNNode *last = nullptr;
    for (const ASNNode *c = a->m_pHead; c != nullptr; c = c->next) {
        if (c->oASN == nullptr)
            return ::testing::AssertionFailure() << "cell without record";
        auto inner = WellFormed(c->oASN);
        if (!inner)
            return inner;
        last = c;
        ++n;
    }
    // An empty list passes with count 0 and a NULL tail, since |last| is still NULL when the loop
    // never runs. Otherwise the tail must be the very cell the walk ended on, or the next append
    // would go to the wrong place.
    if (n != a->m_nCount || last != a->m_pTail)
        return ::testing::AssertionFailure() << "count " << a->m_nCount << " or tail wrong, " << n << " cells";
    return ::testing::AssertionSuccess();
}

bool AllZero(const ASN &a)
{
    // The state FreeASN must leave behind, tag included. Comparing field by field avoids depending
    // on padding bytes.
    return a.m_nTag == 0 && a.m_aValue == nullptr && a.m_aValueSize == 0 && a.m_pHead == nullptr &&
           a.m_pTail == nullptr && a.m_nCount == 0;
}

// The decoder's five length messages carry a second location prefix: full
// source path, line and function. Splits it off; empty |prefixFile| when the
// message has none.
struct Split {
    std::string prefixFile;
    int prefixLine = 0;
    std::string prefixFunction;
    std::string message;
};

Split SplitSecondPrefix(const std::string &message)
{
    // Matches path, line and function joined by dots, then a colon and a space:
    // "/a/src/asn1.cpp.12.DecodeTLV: text" gives "/a/src/asn1.cpp", 12, "DecodeTLV" and "text".
    // The leading slash keeps messages such as "Decode: ..." whole. [\s\S] is needed because a
    // plain dot does not match the newline that ends the messages.
    static const std::regex kPrefix(R"(^(/[^:]*)\.([0-9]+)\.([A-Za-z0-9_]+): ([\s\S]*)$)");
    std::smatch m;
    Split s;
    if (std::regex_match(message, m, kPrefix)) {
        s.prefixFile = m[1];
        s.prefixLine = std::stoi(m[2]);
        s.prefixFunction = m[3];
        s.message = m[4];
    } else {
        s.message = message;
    }
    return s;
}

// Messages of the capture with any second prefix taken off.
std::vector<std::string> Messages(const LogCapture &log)
{
    std::vector<std::string> out;
    for (const auto &r : log.Records())
        out.push_back(SplitSecondPrefix(r.message).message);
    return out;
}

// The path the library's sources are built from: tests/data is beside src.
std::string Asn1SourcePath()
{
    // Depends on the macro ending in exactly "/tests/data": "/x/tests/data" becomes
    // "/x/src/asn1.cpp". The result is compared with the path in the log prefix as text, so both
    // must be spelled alike.
    std::string data = QUARNEL_TEST_DATA_DIR;
    return data.substr(0, data.size() - std::strlen("/tests/data")) + "/src/asn1.cpp";
}

// |levels| SEQUENCEs, one inside the other, around |inner|.
Bytes Nest(size_t levels, const Bytes &inner)
{
    // Built from the inside out, since each header needs the finished size of its contents. Two
    // levels around 02 01 07 give 30 03 02 01 07 and then 30 05 30 03 02 01 07.
    Bytes out = inner;
    for (size_t i = 0; i < levels; ++i)
        out = der::Tlv(0x30, out);
    return out;
}

// A failure reads from the inside out: an optional length message, this line from the level that
// failed, kRecursiveFailed from each Decode call above it, and kFillFailed last. A refusal for
// depth or memory has no length message and starts here.
const char kDecodeFailed[] = "Decode: could not allocate memory in DecodeTLV or some other error.\n";
const char kRecursiveFailed[] = "Decode: recursive call to Decode failed\n";
const char kFillFailed[] = "FillASN1: Decode failed.\n";
const char kTooLarge[] = "length too large to be valid\n";

// ---------------------------------------------------------------------------
// FillASN1: results, trees and messages.

struct FillCase {
    const char *name;
    const char *input;
    int32_t result;
    const char *tree;                   // Render() of the root afterwards
    std::vector<std::string> messages;  // exactly these, in order
};

// Children are read up to the end of the input, not the end of the root, which is why trailing
// elements join the root. The trees of failed cases show how far decoding came: a bad root header
// leaves only the tag ("30"), a bad first child leaves the root's stored value ("30=020505"), and
// a later failure leaves the children before it ("30(02=05)"). In "tag 0 skips only its header",
// 00 03 is dropped and reading resumes at 02 01 05, inside what the header claimed.
const FillCase kFillCases[] = {
    {"one integer in a sequence", "30 03 02 01 05", 0, "30(02=05)", {}},
    {"empty sequence", "30 00", 0, "30", {}},
    {"primitive root", "02 01 05", 0, "02=05", {}},
    {"zero padding after the root is dropped", "30 03 02 01 05 00 00 00", 0, "30(02=05)", {}},
    {"an element after the root becomes a child", "30 03 02 01 05 02 01 07", 0, "30(02=05 02=07)", {}},
    {"a single byte left over is ignored", "30 04 02 01 05 ff", 0, "30(02=05)", {}},
    {"inner indefinite length is an empty element", "30 07 30 80 02 01 05 00 00", 0, "30(30 02=05)", {}},
    {"tag 0 skips only its header", "30 05 00 03 02 01 05", 0, "30(02=05)", {}},
    {"octet string holding DER stays a leaf", "30 07 04 05 30 03 02 01 05", 0, "30(04=3003020105)", {}},
    {"bit string stays a leaf", "30 05 03 03 00 02 00", 0, "30(03=000200)", {}},
    {"[0] explicit has children", "a0 03 02 01 05", 0, "a0(02=05)", {}},
    {"[0] implicit primitive has none", "80 03 02 01 05", 0, "80=020105", {}},
    {"any constructed tag is recursed into", "30 04 e5 02 05 00", 0, "30(e5(05))", {}},
    {"long form root length", "30 81 03 02 01 05", 0, "30(02=05)", {}},
    {"long form with a leading zero byte", "30 82 00 03 02 01 05", 0, "30(02=05)", {}},
    {"inner long form lengths", "30 0a 04 81 01 aa 04 84 00 00 00 01 bb", 0, "30(04=aa 04=bb)", {}},
    {"high tag number read plainly", "30 03 1f 01 05", 0, "30(1f=05)", {}},
    {"single byte", "30", -1, "00", {"length too small to be valid\n"}},
    {"empty input", "", -1, "00", {"length too small to be valid\n"}},
    {"indefinite root", "30 80 02 01 05 00 00", -1, "30", {"FillASN1: Undefined length encoding.\n"}},
    {"five length bytes", "30 85 00 00 00 00 03 02 01 05", -1, "30",
     {"length too large to fit in an unsigned int, nLenLength=5\n"}},
    {"length bytes past the input", "30 82 01", -1, "30", {kTooLarge}},
    {"value past the input", "04 03 01 02", -1, "04", {kTooLarge}},
    {"length near 2^32 does not wrap", "30 84 ff ff ff ff 00", -1, "30", {kTooLarge}},
    {"inner value past its parent", "30 03 02 05 05", -1, "30=020505", {kTooLarge, kDecodeFailed, kFillFailed}},
    {"inner length bytes past its parent", "30 03 30 82 01", -1, "30=308201", {kTooLarge, kDecodeFailed, kFillFailed}},
    {"inner five length bytes", "30 07 02 85 01 01 01 01 01", -1, "30=02850101010101",
     {"length too large to fit in an unsigned int, nLengthLen=5\n", kDecodeFailed, kFillFailed}},
    {"inner near 2^32 does not wrap", "30 07 04 84 ff ff ff ff 00", -1, "30=0484ffffffff00",
     {kTooLarge, kDecodeFailed, kFillFailed}},
    {"earlier siblings stay after a failure", "30 06 02 01 05 02 05 07", -1, "30(02=05)",
     {kTooLarge, kDecodeFailed, kFillFailed}},
    {"tag 0 with a length past the input fails", "30 02 00 05", -1, "30=0005", {kTooLarge, kDecodeFailed, kFillFailed}},
};

TEST(FillASN1, Cases)
{
    for (const auto &c : kFillCases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Bytes in = der::Hex(c.input);
        Root root;
        EXPECT_EQ(c.result, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
        EXPECT_EQ(c.tree, Render(&root.asn));
        // Checked for failing inputs as well: a partial tree must still have correct counts and
        // tails, because the caller has to release it.
        EXPECT_TRUE(WellFormed(&root.asn));
        EXPECT_EQ(c.messages, Messages(log)) << log.Dump();
        for (const auto &r : log.Records())
            EXPECT_EQ(kTrace, r.priority);
        // Released here, ahead of the destructor, so that the emptied record can be inspected.
        FreeASN(&root.asn);
        EXPECT_TRUE(AllZero(root.asn));
    }
}

TEST(FillASN1, ConstructedRootKeepsItsValueAndChildren)
{
    Bytes in = der::Hex("30 06 02 01 05 04 01 aa");
    Root root;
    ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
    // The value is what follows the two header bytes, 02 01 05 04 01 aa, kept as a copy beside the
    // two children decoded from it. Code that needs the raw contents of a constructed element
    // relies on that copy.
    ASSERT_EQ(6u, root.asn.m_aValueSize);
    EXPECT_EQ(0, std::memcmp(root.asn.m_aValue, in.data() + 2, 6));
    ASSERT_EQ(2u, root.asn.m_nCount);
    ASSERT_TRUE(WellFormed(&root.asn));
    const ASN *second = root.asn.m_pTail->oASN;
    EXPECT_EQ(0x04, second->m_nTag);
    EXPECT_EQ(nullptr, second->m_pHead);
    EXPECT_EQ(0u, second->m_nCount);
}

TEST(FillASN1, ShortInputLeavesRootUntouched)
{
    ASN root{};
    // A marker other than 0, so that a decoder which cleared or filled the root before checking
    // the input size would be noticed. Nothing gets allocated on these paths, so the record needs
    // no release.
    root.m_nTag = 0x42;
    uint8_t one = 0x30;
    EXPECT_EQ(-1, FillASN1(&one, 1, &root));
    EXPECT_EQ(0x42, root.m_nTag);
    // A NULL input is refused even though the size given would be long enough for a header.
    EXPECT_EQ(-1, FillASN1(nullptr, 5, &root));
    EXPECT_EQ(0x42, root.m_nTag);
    EXPECT_EQ(-1, FillASN1(&one, 1, nullptr));
}

// The five length messages carry the second location prefix (full source
// path, line, operation); the others carry none.
TEST(FillASN1, LengthMessagesCarrySecondPrefix)
{
    struct Case {
        const char *input;
        const char *message;
        const char *function;
    };
    // The two operations spell the counter differently, nLenLength for the root and nLengthLen for
    // inner elements, and the texts must stay distinct. "30 85 00" holds only one of its five
    // length bytes, yet the count is what gets reported, so that check comes before the one for
    // space.
    const Case cases[] = {
        {"30", "length too small to be valid\n", "FillASN1"},
        {"30 85 00", "length too large to fit in an unsigned int, nLenLength=5\n", "FillASN1"},
        {"04 03 01", kTooLarge, "FillASN1"},
        {"30 03 02 05 05", kTooLarge, "DecodeTLV"},
        {"30 03 02 85 05", "length too large to fit in an unsigned int, nLengthLen=5\n", "DecodeTLV"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        LogCapture log;
        Bytes in = der::Hex(c.input);
        Root root;
        EXPECT_EQ(-1, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
        ASSERT_FALSE(log.Records().empty());
        // The length message is the first record because it is logged where the fault is found;
        // the records after it come from the callers and must have no second prefix.
        const LogRecord &r = log.Records().front();
        Split s = SplitSecondPrefix(r.message);
        EXPECT_EQ(c.message, s.message);
        EXPECT_EQ(Asn1SourcePath(), s.prefixFile);
        EXPECT_EQ("asn1.cpp", r.file);
        EXPECT_EQ(c.function, r.function);
        EXPECT_EQ(c.function, s.prefixFunction);
        // The line number inside the text must equal the one in the record itself, so both have to
        // be taken at the same logging statement.
        EXPECT_EQ(r.line, s.prefixLine);
        for (size_t i = 1; i < log.Records().size(); ++i)
            EXPECT_TRUE(SplitSecondPrefix(log.Records()[i].message).prefixFile.empty())
                << log.Records()[i].message;
    }
}

// A failure deep in the tree is reported once per level on its way out, and
// everything decoded before it stays in the tree.
TEST(FillASN1, DeepFailureIsReportedOncePerLevel)
{
    // Five levels, each with an INTEGER before the next level; the innermost
    // element claims more than its parent holds.
    Bytes inner = der::Hex("04 09 aa");
    // 04 09 aa claims nine bytes where one is left. The loop then puts INTEGERs 4 down to 1 in
    // front of the wrapped remainder, and the last Tlv makes the root, which gives five SEQUENCEs
    // with INTEGER 1 outermost.
    Bytes tree = der::Cat({der::Int(5), inner});
    for (int level = 4; level >= 1; --level)
        tree = der::Cat({der::Int(level), der::Tlv(0x30, tree)});
    tree = der::Tlv(0x30, tree);

    LogCapture log;
    Root root;
    EXPECT_EQ(-1, FillASN1(tree.data(), static_cast<uint32_t>(tree.size()), &root.asn));
    // The fifth level logs the length message and kDecodeFailed. The four Decode calls above it
    // add one line each, and FillASN1 closes the list.
    std::vector<std::string> expected{kTooLarge, kDecodeFailed};
    for (int i = 0; i < 4; ++i)
        expected.push_back(kRecursiveFailed);
    expected.push_back(kFillFailed);
    EXPECT_EQ(expected, Messages(log)) << log.Dump();

    EXPECT_TRUE(WellFormed(&root.asn));
    // Every level holds its INTEGER and the next level; the innermost holds
    // its INTEGER only.
    EXPECT_EQ("30(02=01 30(02=02 30(02=03 30(02=04 30(02=05)))))", Render(&root.asn));
    FreeASN(&root.asn);
    EXPECT_TRUE(AllZero(root.asn));
}

// ---------------------------------------------------------------------------
// Nesting depth and memory budget.

TEST(FillASN1, SixtyFourLevelsDecode)
{
    Bytes in = Nest(64, der::Int(7));
    LogCapture log;
    Root root;
    ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn)) << log.Dump();
    const ASN *a = &root.asn;
    // The root counts as the first level, and the loop stops at the INTEGER because its tag is not
    // 0x30. So the accepted limit is 64 constructed elements including the root; the primitive
    // inside them does not use up a level.
    int levels = 1;
    while (a->m_pHead != nullptr && a->m_pHead->oASN->m_nTag == 0x30) {
        a = a->m_pHead->oASN;
        ++levels;
    }
    EXPECT_EQ(64, levels);
    EXPECT_EQ("30(02=07)", Render(a));
}

TEST(FillASN1, DeeperNestingIsRefusedWithDecodeMessages)
{
    // 65 is the first depth past the limit. 66 and 5000 must give exactly the same messages and
    // partial tree, which shows that the decoder stops at the limit instead of descending further
    // and failing later.
    for (size_t levels : {65u, 66u, 5000u}) {
        SCOPED_TRACE(levels);
        Bytes in = Nest(levels, der::Int(7));
        LogCapture log;
        Root root;
        EXPECT_EQ(-1, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
        // The call for the contents of the 65th level is refused and logs this line. The 64 calls
        // above it, one for each accepted level, then report the failed recursion.
        std::vector<std::string> expected{kDecodeFailed};
        for (int i = 0; i < 64; ++i)
            expected.push_back(kRecursiveFailed);
        expected.push_back(kFillFailed);
        EXPECT_EQ(expected, Messages(log)) << log.Dump();
        // The partial tree reaches the refused level: 65 records, the last
        // one with its value but without children.
        EXPECT_TRUE(WellFormed(&root.asn));
        const ASN *a = &root.asn;
        int depth = 1;
        while (a->m_pHead != nullptr) {
            a = a->m_pHead->oASN;
            ++depth;
        }
        EXPECT_EQ(65, depth);
        EXPECT_EQ(0x30, a->m_nTag);
        FreeASN(&root.asn);
        EXPECT_TRUE(AllZero(root.asn));
    }
}

// The refusal counts constructed levels, whatever their tags.
TEST(FillASN1, DepthCountsEveryConstructedTag)
{
    // The tags alternate between 0x31 and 0xa0, so no run of equal tags comes near the limit; a
    // counter tied to SEQUENCE or to one repeated tag would accept this input.
    Bytes in = der::Int(1);
    for (int i = 0; i < 65; ++i)
        in = der::Tlv(static_cast<uint8_t>(i % 2 ? 0xa0 : 0x31), in);
    Root root;
    LogCapture log;
    EXPECT_EQ(-1, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
    EXPECT_TRUE(log.Has(kDecodeFailed));
}

// Each element copies its value, so nesting multiplies the input; a
// decode that would copy far more than any real signature does is refused.
TEST(FillASN1, CopiesBeyondTheBudgetAreRefused)
{
    // The payload is one OCTET STRING of 1 MiB, so the size of the input hardly changes with
    // nesting while each level around it adds about another MiB of copied value.
    Bytes payload = der::Octets(Bytes(1 << 20, 0x5a));
    {
        // 24 levels of one MiB: within the budget.
        Bytes in = Nest(24, payload);
        Root root;
        LogCapture log;
        EXPECT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn)) << log.Dump();
    }
    {
        // 63 levels copy 63 MiB from 1 MiB of input.
        Bytes in = Nest(63, payload);
        Root root;
        LogCapture log;
        EXPECT_EQ(-1, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
        std::vector<std::string> messages = Messages(log);
        // 63 levels are within the depth limit, so only the memory budget can cause this refusal.
        // The level at which it runs out is deliberately not fixed: the first and last messages
        // are, and those between must be kRecursiveFailed. At least three are needed for the loop
        // to check anything.
        ASSERT_GE(messages.size(), 3u) << log.Dump();
        EXPECT_EQ(kDecodeFailed, messages.front());
        EXPECT_EQ(kFillFailed, messages.back());
        for (size_t i = 1; i + 1 < messages.size(); ++i)
            EXPECT_EQ(kRecursiveFailed, messages[i]);
        EXPECT_TRUE(WellFormed(&root.asn));
    }
}

// A run of tag-0 headers, each claiming the rest of the input, is dropped
// header by header without copying what it claims (copying would cost the
// square of the input and be refused by the budget).
TEST(FillASN1, TagZeroRunCopiesNothing)
{
    const size_t headers = 200000;
    Bytes body;
    body.reserve(headers * 6);
    for (size_t i = 0; i < headers; ++i) {
        // Each header takes 6 bytes (tag, 84, four length bytes) and claims exactly the headers
        // after it: 1199994 bytes for the first, 0 for the last. The claims are therefore valid
        // lengths, and copying them would add up to about 120 GB.
        uint32_t rest = static_cast<uint32_t>((headers - i - 1) * 6);
        body.insert(body.end(), {0x00, 0x84, uint8_t(rest >> 24), uint8_t(rest >> 16), uint8_t(rest >> 8), uint8_t(rest)});
    }
    // The INTEGER stands after the root and so becomes its child. Finding it in the tree shows
    // that the walk passed the whole run and did not stop early with success.
    Bytes in = der::Cat({der::Tlv(0x30, body), der::Int(9)});
    Root root;
    LogCapture log;
    EXPECT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn)) << log.Dump();
    EXPECT_EQ("30(02=09)", Render(&root.asn));
}

// ---------------------------------------------------------------------------
// DecodeTLV and Decode called directly.

TEST(DecodeTLV, Cases)
{
    struct Case {
        const char *name;
        const char *input;
        uint32_t pos;
        uint32_t limit;  // 0: the input size
        int32_t result;
        uint8_t tag;
        uint32_t length;
        const char *value;  // hex, "" for NULL
        // On success the position is at the first byte of the value, not after it, so the caller
        // has to advance by the length itself. The field is compared only when the call succeeds.
        uint32_t posAfter;
        const char *message;
    };
    // In "value past the limit" the three value bytes exist in the buffer but the limit of 4 cuts
    // them off, so the limit and not the buffer decides. In "length near 2^32 does not wrap" the
    // value starts at 6, and 6 + 0xfffffffe would wrap to 4 in 32 bits, which looks as if it fits
    // into the 7 bytes.
    const Case cases[] = {
        {"short form", "02 01 05", 0, 0, 0, 0x02, 1, "05", 2, nullptr},
        {"from a position", "ff 04 02 aa bb", 1, 0, 0, 0x04, 2, "aabb", 3, nullptr},
        {"long form", "04 82 00 02 aa bb", 0, 0, 0, 0x04, 2, "aabb", 4, nullptr},
        {"empty value is NULL", "05 00", 0, 0, 0, 0x05, 0, "", 2, nullptr},
        {"indefinite is empty", "30 80 02 01 05", 0, 0, 0, 0x30, 0, "", 2, nullptr},
        {"tag 0 value is still handed out", "00 02 aa bb", 0, 0, 0, 0x00, 2, "aabb", 2, nullptr},
        {"one byte left", "02 01 05", 2, 0, -1, 0, 0, "", 2, "space_left too small to be valid\n"},
        {"position past the limit", "02 01 05", 5, 3, -1, 0, 0, "", 5, "space_left too small to be valid\n"},
        {"five length bytes", "02 85 01 01 01 01 01", 0, 0, -1, 0, 0, "", 0,
         "length too large to fit in an unsigned int, nLengthLen=5\n"},
        {"length bytes past the limit", "02 83 01 01", 0, 0, -1, 0, 0, "", 0, kTooLarge},
        {"value past the limit", "02 03 01 02 03", 0, 4, -1, 0, 0, "", 0, kTooLarge},
        {"length near 2^32 does not wrap", "02 84 ff ff ff fe 00", 0, 0, -1, 0, 0, "", 0, kTooLarge},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Bytes in = der::Hex(c.input);
        uint32_t pos = c.pos;
        uint8_t tag = 0;
        uint32_t length = 0;
        uint8_t *value = reinterpret_cast<uint8_t *>(&pos);  // must be reset
        uint32_t limit = c.limit != 0 ? c.limit : static_cast<uint32_t>(in.size());
        EXPECT_EQ(c.result, DecodeTLV(in.data(), &pos, &tag, &length, &value, limit));
        if (c.result == 0) {
            EXPECT_EQ(c.tag, tag);
            EXPECT_EQ(c.length, length);
            EXPECT_EQ(c.posAfter, pos);
            EXPECT_TRUE(log.Records().empty()) << log.Dump();
        } else {
            ASSERT_EQ(1u, log.Records().size()) << log.Dump();
            Split s = SplitSecondPrefix(log.Records()[0].message);
            EXPECT_EQ(c.message, s.message);
            EXPECT_EQ("DecodeTLV", s.prefixFunction);
        }
        // Failing cases have an empty expected value too, so this also requires that the output
        // pointer is NULL after a failure and not left at its starting value.
        if (*c.value == '\0') {
            EXPECT_EQ(nullptr, value);
        } else {
            ASSERT_NE(nullptr, value);
            Bytes expected = der::Hex(c.value);
            EXPECT_EQ(expected, Bytes(value, value + length));
        }
        // If the call left the starting value in place, the pointer is the address of a local
        // variable and must not reach free; the test then reports the failure instead of crashing.
        std::free(value == reinterpret_cast<uint8_t *>(&pos) ? nullptr : value);
    }
}

TEST(Decode, AppendsToAParentFromAPosition)
{
    Bytes in = der::Hex("ff ff 02 01 05 00 00 30 03 04 01 aa 02 01 07");
    ASN parent{};
    parent.m_nTag = 0x31;
    // Skips the two ff bytes. With 15 bytes of input the limit below is 12, so the INTEGER 7 is
    // out of reach and the final position must be 12; the 00 00 pair is passed over without making
    // a child.
    uint32_t pos = 2;
    // The limit cuts the last INTEGER off.
    EXPECT_EQ(0, Decode(&parent, in.data(), &pos, static_cast<uint32_t>(in.size() - 3)));
    EXPECT_EQ("31(02=05 30(04=aa))", Render(&parent));
    EXPECT_EQ(in.size() - 3, pos);
    EXPECT_TRUE(WellFormed(&parent));
    FreeASN(&parent);
    EXPECT_TRUE(AllZero(parent));
}

// ---------------------------------------------------------------------------
// Tree operations.

ASN *NewLeaf(uint8_t tag, const Bytes &value)
{
    // Records, values and cells are taken from the C allocator because the library releases them
    // later as parts of a tree. An empty value stays NULL with size 0, the form that WellFormed
    // requires.
    auto *a = static_cast<ASN *>(std::calloc(1, sizeof(ASN)));
    a->m_nTag = tag;
    if (!value.empty()) {
        a->m_aValue = static_cast<uint8_t *>(std::malloc(value.size()));
        std::memcpy(a->m_aValue, value.data(), value.size());
        a->m_aValueSize = static_cast<uint32_t>(value.size());
    }
    return a;
}

void Append(ASN *parent, ASN *child)
{
    // The parent takes over both the cell and |child|, which may be NULL to build a cell without a
    // record. The cell first points to itself, so an AddNode that did not reset |next| would leave
    // an endless list.
    auto *cell = static_cast<ASNNode *>(std::malloc(sizeof(ASNNode)));
    cell->oASN = child;
    cell->next = reinterpret_cast<ASNNode *>(cell);  // AddNode must reset it
    AddNode(parent, cell);
}

TEST(AddNode, AppendsInOrder)
{
    ASN parent{};
    Append(&parent, NewLeaf(0x02, {1}));
    // The first cell has to be both head and tail; the later appends go through the tail.
    EXPECT_EQ(parent.m_pHead, parent.m_pTail);
    EXPECT_EQ(nullptr, parent.m_pHead->next);
    Append(&parent, NewLeaf(0x02, {2}));
    Append(&parent, NewLeaf(0x02, {3}));
    EXPECT_EQ(3u, parent.m_nCount);
    EXPECT_EQ("00(02=01 02=02 02=03)", Render(&parent));
    EXPECT_TRUE(WellFormed(&parent));
    FreeASN(&parent);
    EXPECT_TRUE(AllZero(parent));
}

TEST(GetPointerForIndex, Cases)
{
    Bytes in = der::Hex("30 06 02 01 01 02 01 02");
    Root root;
    ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
    ASSERT_EQ("30(02=01 02=02)", Render(&root.asn));
    const ASN *first = root.asn.m_pHead->oASN;
    EXPECT_EQ(first, GetPointerForIndex(&root.asn, 0));
    // A negative index gives the first child, while an index past the end or a record without
    // children gives NULL. Callers must therefore not expect -1 to signal an error.
    EXPECT_EQ(first, GetPointerForIndex(&root.asn, -1));
    EXPECT_EQ(root.asn.m_pTail->oASN, GetPointerForIndex(&root.asn, 1));
    EXPECT_EQ(nullptr, GetPointerForIndex(&root.asn, 2));
    EXPECT_EQ(nullptr, GetPointerForIndex(first, 0));
}

TEST(FreeASN, ReleasesWholeTreeAndIsRepeatable)
{
    Bytes in = der::Seq({der::Int(1), der::Set({der::Seq({der::Oid("2.5.4.3"), der::Printable("x")})}),
                         der::Ctx(0, {der::Octets({1, 2, 3})})});
    ASN root{};
    ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root));
    FreeASN(&root);
    EXPECT_TRUE(AllZero(root));
    FreeASN(&root);
    EXPECT_TRUE(AllZero(root));
    FreeASN(nullptr);
    DestroyASNList(nullptr);
    FreeASNNonRecursive(nullptr);
}

// Hand-built trees far deeper than the decoder allows are released and
// re-encoded without recursion.
TEST(FreeASN, HandBuiltDeepTree)
{
    // The root and 499999 of the children are SEQUENCEs, and the last child is the INTEGER. One
    // stack frame per level would be likely to overflow the stack, so both GetBytes and FreeASN
    // have to walk this tree iteratively.
    const int levels = 500000;
    ASN root{};
    root.m_nTag = 0x30;
    ASN *at = &root;
    for (int i = 0; i < levels; ++i) {
        ASN *child = NewLeaf(i + 1 < levels ? 0x30 : 0x02, i + 1 < levels ? Bytes{} : Bytes{7});
        Append(at, child);
        at = child;
    }
    uint8_t *out = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(0, GetBytes(&root, &out, &size, 0));
    // Innermost: 02 01 07; the lengths grow outwards.
    ASSERT_GE(size, 3u);
    EXPECT_EQ(0x30, out[0]);
    // Each SEQUENCE has a single child, so the innermost element must be the last thing in the
    // output, whatever the sizes of the headers before it.
    EXPECT_EQ(Bytes({0x02, 0x01, 0x07}), Bytes(out + size - 3, out + size));
    std::free(out);
    FreeASN(&root);
    EXPECT_TRUE(AllZero(root));
}

TEST(FreeASN, CellsWithoutRecordAreSkipped)
{
    ASN root{};
    Append(&root, NewLeaf(0x02, {1}));
    // This cell still counts in m_nCount, which is 3, but contributes no bytes: the encoded length
    // is 6, from the two INTEGERs alone.
    Append(&root, nullptr);
    Append(&root, NewLeaf(0x02, {2}));
    root.m_nTag = 0x30;
    uint8_t *out = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(0, GetBytes(&root, &out, &size, 0));
    EXPECT_EQ(der::Hex("30 06 02 01 01 02 01 02"), Bytes(out, out + size));
    std::free(out);
    FreeASN(&root);
    EXPECT_TRUE(AllZero(root));
}

// A temporary record whose children are shallow copies of another tree's
// records: FreeASNNonRecursive releases the copies and cells only, and
// re-tagging it re-encodes the same children as a SET.
TEST(FreeASNNonRecursive, ReleasesShallowCopiesOnly)
{
    Bytes in = der::Hex("a0 05 30 03 02 01 05");
    Root root;
    ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
    ASN set{};
    set.m_nTag = 0x31;
    for (const ASNNode *c = root.asn.m_pHead; c != nullptr; c = c->next) {
        // The assignment below copies the structure only, so the copy shares its value and child
        // list with the record in |root|. FreeASN on |set| would release those shared parts, and
        // the destructor of |root| would release them again; hence FreeASNNonRecursive.
        auto *copy = static_cast<ASN *>(std::malloc(sizeof(ASN)));
        *copy = *c->oASN;
        Append(&set, copy);
    }
    uint8_t *out = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(0, GetBytes(&set, &out, &size, 0));
    EXPECT_EQ(der::Hex("31 05 30 03 02 01 05"), Bytes(out, out + size));
    std::free(out);
    FreeASNNonRecursive(&set);
    EXPECT_EQ(nullptr, set.m_pHead);
    // The original tree is intact and still released by FreeASN.
    EXPECT_EQ("a0(30(02=05))", Render(&root.asn));
    EXPECT_TRUE(WellFormed(&root.asn));
}

// ---------------------------------------------------------------------------
// OID text.

struct OidCase {
    const char *name;
    const char *body;
    std::string text;
};

// The first sub-identifier holds two arcs: below 40 it gives 0.n, from 40 to 79 it gives 1.(n-40),
// and from 80 on 2.(n-80). So 88 37 is 8 * 128 + 55 = 1079, hence 2.999. Arcs are kept in 32 bits:
// in 90 80 80 80 01 the leading 16 * 2^28 equals 2^32 and drops out, which leaves 1.
const OidCase kOidCases[] = {
    {"two-byte arc", "2b 06 01 04 01 82 37 02 01 04", "1.3.6.1.4.1.311.2.1.4"},
    {"content type", "2a 86 48 86 f7 0d 01 09 03", "1.2.840.113549.1.9.3"},
    {"message digest", "2a 86 48 86 f7 0d 01 09 04", "1.2.840.113549.1.9.4"},
    {"one byte", "55", "2.5"},
    {"common name", "55 04 03", "2.5.4.3"},
    {"first byte 39", "27", "0.39"},
    {"first byte 40", "28", "1.0"},
    {"first byte 80", "50", "2.0"},
    {"first byte 119", "77", "2.39"},
    {"first byte 120", "78", "2.40"},
    {"first byte 127", "7f", "2.47"},
    {"unfinished last arc is dropped", "2a 86", "1.2"},
    {"arc beyond 32 bits wraps", "2a 90 80 80 80 01", "1.2.1"},
    {"largest 32-bit arc", "2a 8f ff ff ff 7f", "1.2.4294967295"},
    {"multi-byte first sub-identifier", "81 00", "2.48"},
    {"multi-byte first sub-identifier with arcs", "88 37 03", "2.999.3"},
    {"unfinished first sub-identifier", "88", ""},
    {"zero arcs", "00 00 00", "0.0.0.0"},
};

TEST(ConvertToOid, Cases)
{
    for (const auto &c : kOidCases) {
        SCOPED_TRACE(c.name);
        Bytes body = der::Hex(c.body);
        char out[128];
        // Filling the buffer first makes missing terminators visible. Besides ending the text, the
        // function writes a NUL to the last of 128 characters even for short texts, so a caller
        // must provide the full 128.
        std::memset(out, 'x', sizeof out);
        ConvertToOid(body.data(), static_cast<uint32_t>(body.size()), out);
        EXPECT_EQ(c.text, std::string(out));
        EXPECT_EQ('\0', out[127]);
    }
}

// A body whose text would exceed 126 characters gives its first 126, and
// the whole body is taken into account (no arc beyond the cut shows).
TEST(ConvertToOid, LongBodyKeepsFirst126Characters)
{
    // Each one-digit arc adds two characters to "1.2": 60 arcs give 123 characters, 61 give 125,
    // and 62 give 127, the first text that is cut. That cut takes only the final digit and leaves
    // a trailing dot.
    for (size_t arcs : {60u, 61u, 62u, 63u, 300u, 5000u}) {
        SCOPED_TRACE(arcs);
        Bytes body{0x2a};
        std::string full = "1.2";
        for (size_t i = 0; i < arcs; ++i) {
            uint8_t arc = static_cast<uint8_t>(i % 10);
            body.push_back(arc);
            full += "." + std::to_string(arc);
        }
        char out[128];
        std::memset(out, 'x', sizeof out);
        ConvertToOid(body.data(), static_cast<uint32_t>(body.size()), out);
        EXPECT_EQ(full.substr(0, 126), std::string(out));
        EXPECT_EQ('\0', out[127]);
    }
}

TEST(ConvertToOid, EmptyBodyWritesEmptyTextAndReadsNothing)
{
    char out[128];
    std::memset(out, 'x', sizeof out);
    ConvertToOid(nullptr, 0, out);
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ('\0', out[127]);
    // A non-NULL body of length 0 is not read either (ASan would see it).
    auto *guard = static_cast<uint8_t *>(std::malloc(1));
    std::memset(out, 'x', sizeof out);
    ConvertToOid(guard + 1, 0, out);
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ('\0', out[127]);
    std::free(guard);
}

// Every identifier the DER writer makes reads back as its dotted text.
TEST(ConvertToOid, ReadsBackWrittenIdentifiers)
{
    // The last entry is the upper edge: 4294967215 + 80 is 4294967295, the largest first
    // sub-identifier that fits into 32 bits. 2.100.3 covers a first sub-identifier of 180, which
    // needs two bytes.
    for (const char *dotted : {"1.2.840.113549.1.7.2", "1.3.6.1.4.1.311.2.1.4", "2.5.29.37.0", "0.9.2342.19200300.100.1.25",
                               "1.3.6.1.5.5.7.3.3", "2.16.840.1.101.3.4.2.1", "2.100.3", "2.4294967215"}) {
        SCOPED_TRACE(dotted);
        Bytes body = der::OidBody(dotted);
        char out[128];
        ConvertToOid(body.data(), static_cast<uint32_t>(body.size()), out);
        EXPECT_EQ(std::string(dotted), std::string(out));
    }
}

// ---------------------------------------------------------------------------
// DER re-encoding.

Bytes Encode(const ASN *a)
{
    // Both outputs start with values that a correct call must replace. The buffer returned belongs
    // to the caller and is released with free once copied; on failure the test is marked as failed
    // and an empty result is returned.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t size = 1234;
    int32_t r = GetBytes(a, &out, &size, 0);
    EXPECT_EQ(0, r);
    if (r != 0 || out == nullptr)
        return {};
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

TEST(GetBytes, DecodedCases)
{
    struct Case {
        const char *name;
        const char *input;
        const char *output;
    };
    // Lengths are computed anew from the children, from the inside out. In "nested non-minimal
    // lengths" 04 81 00 shrinks to 04 00, so its parent becomes 30 02 and the root 30 04, although
    // the stored values still hold the longer forms.
    const Case cases[] = {
        {"DER comes back unchanged", "30 03 02 01 05", "30 03 02 01 05"},
        {"non-minimal length comes out minimal", "30 81 03 02 01 05", "30 03 02 01 05"},
        {"nested non-minimal lengths", "30 07 30 82 00 03 04 81 00", "30 04 30 02 04 00"},
        {"inner indefinite becomes empty with siblings after it", "30 07 30 80 02 01 05 00 00",
         "30 05 30 00 02 01 05"},
        {"tag-0 elements are absent", "30 05 00 00 02 01 05", "30 03 02 01 05"},
        {"stored value of a constructed element is not used", "30 06 30 81 03 02 01 05",
         "30 05 30 03 02 01 05"},
        {"empty sequence", "30 00", "30 00"},
        {"primitive keeps its value", "04 03 30 81 00", "04 03 30 81 00"},
        {"elements after the root are re-encoded inside it", "30 03 02 01 05 02 01 07",
         "30 06 02 01 05 02 01 07"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = der::Hex(c.input);
        Root root;
        ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
        // Compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(der::ToHex(der::Hex(c.output)), der::ToHex(Encode(&root.asn)));
    }
}

// Length forms by contents size, on leaves and on constructed elements.
TEST(GetBytes, LengthForms)
{
    struct Case {
        size_t contents;
        const char *header;
    };
    // The sizes sit on both sides of each step in the length form: 127 is the last in one byte,
    // 128 needs 81, 256 needs 82, 65536 needs 83 and 16777216 needs 84.
    const Case cases[] = {
        {0, "04 00"},          {1, "04 01"},          {127, "04 7f"},          {128, "04 81 80"},
        {255, "04 81 ff"},     {256, "04 82 01 00"},  {65535, "04 82 ff ff"},  {65536, "04 83 01 00 00"},
        {16777215, "04 83 ff ff ff"}, {16777216, "04 84 01 00 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.contents);
        Bytes value(c.contents);
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<uint8_t>(i * 7);
        Bytes header = der::Hex(c.header);
        {
            ASN *leaf = NewLeaf(0x04, value);
            Bytes out = Encode(leaf);
            ASSERT_EQ(header.size() + c.contents, out.size());
            EXPECT_EQ(header, Bytes(out.begin(), out.begin() + header.size()));
            EXPECT_TRUE(std::equal(value.begin(), value.end(), out.begin() + header.size()));
            FreeASN(leaf);
            std::free(leaf);
        }
        if (c.contents >= 2 && c.contents <= 65536) {
            // A SEQUENCE whose one child fills the contents.
            Bytes inner = der::Tlv(0x04, Bytes(c.contents - 1 - der::Length(c.contents - 2).size(), 0xab));
            // The child's value is the contents less one tag byte and the length field, whose size
            // is estimated from contents - 2. For 256 that is 256 - 1 - 2 = 253, and 1 + 2 + 253
            // is 256 again. The estimate misses where the length form changes: 130 would give a
            // child of 129 bytes, so a new size in the table may stop here.
            ASSERT_EQ(c.contents, inner.size());
            Bytes in = der::Tlv(0x30, inner);
            Root root;
            ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
            Bytes out = Encode(&root.asn);
            EXPECT_EQ(in, out);
            // The length bytes depend on the contents size alone, so the leaf's expected header
            // serves for the SEQUENCE once its tag is replaced.
            header[0] = 0x30;
            EXPECT_EQ(header, Bytes(out.begin(), out.begin() + header.size()));
        }
    }
}

TEST(GetBytes, HandBuiltRecords)
{
    {
        ASN leaf{};
        leaf.m_nTag = 0x04;
        EXPECT_EQ(der::Hex("04 00"), Encode(&leaf));
    }
    {
        // Children announced but no list: empty contents.
        ASN odd{};
        odd.m_nTag = 0x30;
        odd.m_nCount = 3;
        EXPECT_EQ(der::Hex("30 00"), Encode(&odd));
    }
    {
        // No count: a leaf, whatever the list holds.
        Bytes in = der::Hex("30 05 30 03 02 01 05");
        Root root;
        ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
        ASSERT_EQ("30(30(02=05))", Render(&root.asn));
        // Makes the encoder treat the inner SEQUENCE as a leaf and write its stored value. The
        // changed byte further down proves it: 04 appears in the output although the child in the
        // list still has tag 02.
        root.asn.m_pHead->oASN->m_nCount = 0;
        EXPECT_EQ(der::Hex("30 05 30 03 02 01 05"), Encode(&root.asn));
        root.asn.m_pHead->oASN->m_aValue[0] = 0x04;
        EXPECT_EQ(der::Hex("30 05 30 03 04 01 05"), Encode(&root.asn));
        // Restores the count so that the record agrees with its list again when |root| is
        // released.
        root.asn.m_pHead->oASN->m_nCount = 1;
    }
    {
        // The tag is copied as stored: re-tagging [0] IMPLICIT as a SET.
        Bytes in = der::Hex("a0 06 02 01 05 02 01 06");
        Root root;
        ASSERT_EQ(0, FillASN1(in.data(), static_cast<uint32_t>(in.size()), &root.asn));
        root.asn.m_nTag = 0x31;
        EXPECT_EQ(der::Hex("31 06 02 01 05 02 01 06"), Encode(&root.asn));
    }
}

TEST(GetBytes, FailuresLeaveNothing)
{
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t size = 99;
    // A NULL record is refused, and both outputs are reset instead of keeping what the caller had
    // in them. This call precedes the log capture, so it has no part in the messages compared
    // below.
    EXPECT_EQ(-1, GetBytes(nullptr, &out, &size, 0));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, size);

    // 300 cells that all point to one 16 MiB leaf: the encoding would need
    // more than 4 GiB, which a 32-bit size cannot describe.
    ASN *leaf = NewLeaf(0x04, {});
    // Only one byte is allocated for a claimed 16 MiB, so the encoder must refuse on the sizes
    // alone, before it reads any value. 300 * 16 MiB is 4800 MiB, above the 4096 MiB that a 32-bit
    // size can count.
    leaf->m_aValue = static_cast<uint8_t *>(std::malloc(1));
    leaf->m_aValueSize = 16u << 20;
    ASN parent{};
    parent.m_nTag = 0x30;
    for (int i = 0; i < 300; ++i)
        Append(&parent, leaf);
    LogCapture log;
    out = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(-1, GetBytes(&parent, &out, &size, 0));
    EXPECT_EQ(nullptr, out);
    // So would a leaf of 4 GiB - 1 bytes.
    leaf->m_aValueSize = UINT32_MAX;
    out = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(-1, GetBytes(leaf, &out, &size, 0));
    // Back to the size really allocated before the leaf is released.
    leaf->m_aValueSize = 1;
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ((std::vector<std::string>{"GetBytes: Could not allocate memory for sDer6\n",
                                        "GetBytes: Could not allocate memory for sDer6\n"}),
              log.Messages());
    for (const LogRecord &r : log.Records()) {
        EXPECT_EQ(kTrace, r.priority);
        EXPECT_EQ("GetBytes", r.function);  // the operation, not its helper
    }
    // The cells are released by hand because they share one leaf: FreeASN on |parent| would
    // release it once per cell. The leaf follows separately, its contents through FreeASN and the
    // record itself through free.
    for (ASNNode *c = parent.m_pHead; c != nullptr;) {
        ASNNode *next = c->next;
        std::free(c);
        c = next;
    }
    FreeASN(leaf);
    std::free(leaf);
}

}  // namespace
