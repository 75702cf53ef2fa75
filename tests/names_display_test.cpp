// SPDX-License-Identifier: Apache-2.0
// names_display_test.cpp: distinguished names read without loss (names.h):
// directory strings decoded to UTF-8, the one commonName of a Name, the
// escaped display text of a Name and of a single value.
//
// These helpers are internal to the library, which exports none of them, so
// the suite builds their source file (and the logging it uses) into itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decoded.h"
#include "der.h"
#include "files.h"
#include "pki.h"

#include "log.cpp"
#include "asn1.cpp"
#include "digest.cpp"
#include "x509certificate.cpp"
#include "ec_check.cpp"

namespace quarnel::test {
namespace {

using quarnel::CommonNameFind;
using quarnel::DirectoryString;

// Copies the string by its size, so a NUL inside it reaches the encoding when the string was built
// with an explicit length.
Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }
// One attribute of an RDN: a SEQUENCE of the type's OID and an already encoded value element. Rows
// put several of these in a der::Set to build an RDN with more than one attribute.
Bytes Atv(const std::string &oid, const Bytes &value) { return der::Seq({der::Oid(oid), value}); }
// Puts finished RDN encodings, in the order given, under the SEQUENCE tag 0x30. Nothing here
// checks that they are RDNs, which lets a row hold a malformed Name.
Bytes NameOf(std::initializer_list<Bytes> rdns) { return der::Tlv(0x30, der::Cat(rdns)); }

constexpr const char *kC = "2.5.4.6";
constexpr const char *kO = "2.5.4.10";
constexpr const char *kOU = "2.5.4.11";
constexpr const char *kCN = "2.5.4.3";

// "Ňůůd": its BMPString's low bytes spell "Good".
const std::u16string kLookalike = u"\u0147\u016F\u016Fd";
// Seven bytes: U+0147 is C5 87, U+016F is C5 AF, twice, then 'd'. The literal is split before 'd'
// because 'd' is a hex digit and would otherwise be read as part of the \xAF escape.
const std::string kLookalikeUtf8 = "\xC5\x87\xC5\xAF\xC5\xAF" "d";

// One row: an encoded element and what DecodeDirectoryString must make of it. Each row is used
// twice, with an output area and for measuring alone.
struct StringCase {
    const char *name;
    Bytes der;  // the value element
    DirectoryString result;
    // Expected text without its terminator; its size is also the expected length.
    std::string utf8;
};

std::vector<StringCase> StringCases()
{
    // kUndecodable is for a known string tag whose content breaks the rules of that type;
    // kNotString is for a tag the decoder does not take as a directory string, whatever the
    // content.
    const auto ok = DirectoryString::kOk;
    const auto bad = DirectoryString::kUndecodable;
    const auto notString = DirectoryString::kNotString;
    // Many rows sit at a limit. F4 8F BF BF is U+10FFFF and passes; F4 90 80 80 would be 0x110000
    // and fails. C0 AF would give 0x2F, '/', in two bytes where one is enough. D8 3D DE 00 would
    // be U+1F600 as a UTF-16 pair, but a BMPString has no pairs, so it fails, while a
    // UniversalString carries that character as 00 01 F6 00. Tag 0x2C is UTF8String's 0x0C with
    // the constructed bit 0x20 set, which makes it kNotString.
    return {
        {"UTF8String", der::Utf8("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"), ok, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {"UTF8String, four-byte character", der::Utf8("\xF0\x9F\x98\x80"), ok, "\xF0\x9F\x98\x80"},
        {"UTF8String, U+10FFFF", der::Utf8("\xF4\x8F\xBF\xBF"), ok, "\xF4\x8F\xBF\xBF"},
        {"UTF8String, empty", der::Utf8(""), ok, ""},
        {"UTF8String, overlong '/' in two bytes", der::Utf8("\xC0\xAF"), bad, ""},
        {"UTF8String, overlong in three bytes", der::Utf8("\xE0\x80\xAF"), bad, ""},
        {"UTF8String, overlong in four bytes", der::Utf8("\xF0\x80\x80\xAF"), bad, ""},
        {"UTF8String, overlong NUL", der::Utf8("a\xC0\x80"), bad, ""},
        {"UTF8String, surrogate U+D800", der::Utf8("\xED\xA0\x80"), bad, ""},
        {"UTF8String, above U+10FFFF", der::Utf8("\xF4\x90\x80\x80"), bad, ""},
        {"UTF8String, five-byte lead", der::Utf8("\xF8\x88\x80\x80\x80"), bad, ""},
        {"UTF8String, lone continuation byte", der::Utf8("a\x80"), bad, ""},
        {"UTF8String, cut sequence", der::Utf8("a\xE2\x82"), bad, ""},
        {"UTF8String, Latin-1 byte", der::Utf8("T\xE9l"), bad, ""},
        {"UTF8String, NUL", der::Utf8(std::string("a\0b", 3)), bad, ""},
        {"PrintableString, its whole set", der::Printable("Az09 '()+,-./:=?"), ok, "Az09 '()+,-./:=?"},
        {"PrintableString, '@'", der::Printable("a@b"), bad, ""},
        {"PrintableString, '*'", der::Printable("a*"), bad, ""},
        {"PrintableString, NUL", der::Printable(std::string("ab\0cd", 5)), bad, ""},
        {"IA5String", der::Tlv(0x16, Str("ci@example.org")), ok, "ci@example.org"},
        {"IA5String, control kept", der::Tlv(0x16, Str("a\tb")), ok, "a\tb"},
        {"IA5String, byte above 0x7F", der::Tlv(0x16, Str("a\xE9")), bad, ""},
        {"TeletexString as Latin-1", der::Tlv(0x14, Str("T\xE9l")), ok, "T\xC3\xA9l"},
        {"BMPString", der::Bmp(u"M\u00FCller \u20AC"), ok, "M\xC3\xBCller \xE2\x82\xAC"},
        {"BMPString whose low bytes spell Good", der::Bmp(kLookalike), ok, kLookalikeUtf8},
        {"BMPString, odd length", der::Tlv(0x1E, der::Hex("00 41 00")), bad, ""},
        {"BMPString, surrogate pair", der::Tlv(0x1E, der::Hex("D8 3D DE 00")), bad, ""},
        {"BMPString, U+0000", der::Tlv(0x1E, der::Hex("00 41 00 00")), bad, ""},
        {"UniversalString", der::Tlv(0x1C, der::Hex("00 00 00 41 00 01 F6 00")), ok, "A\xF0\x9F\x98\x80"},
        {"UniversalString, length not a multiple of 4", der::Tlv(0x1C, der::Hex("00 00 00 41 00 00")), bad, ""},
        {"UniversalString, above U+10FFFF", der::Tlv(0x1C, der::Hex("00 11 00 00")), bad, ""},
        {"UniversalString, surrogate", der::Tlv(0x1C, der::Hex("00 00 DC 00")), bad, ""},
        {"OCTET STRING", der::Octets(Str("Good")), notString, ""},
        {"INTEGER", der::Int(5), notString, ""},
        {"constructed UTF8String", der::Tlv(0x2C, der::Utf8("a")), notString, ""},
        {"NumericString", der::Tlv(0x12, Str("123")), notString, ""},
    };
}

TEST(DirectoryStringDecode, Table)
{
    for (const StringCase &c : StringCases()) {
        SCOPED_TRACE(c.name);
        Tree tree(c.der);
        // The root means nothing after a failed parse, so a failure here ends the whole test and
        // not just this row.
        ASSERT_EQ(tree.result, 0);
        char out[64];
        // The fill leaves no NUL in the area, so the std::string built from it below is right only
        // if the decoder wrote its own terminator.
        std::memset(out, 'Z', sizeof out);
        // No row can yield 99 from a 64-byte area, so a decoder that leaves length untouched is
        // caught, on failure as well as on success.
        size_t length = 99;
        EXPECT_EQ(quarnel::DecodeDirectoryString(&tree.root, out, sizeof out, &length), c.result);
        EXPECT_EQ(std::string(out), c.utf8);
        EXPECT_EQ(length, c.utf8.size());
        // Measuring alone gives the same answer and length.
        length = 99;
        // A null area with size 0 asks for the length only. A real area with size 0 is a different
        // case, which the next test expects to be refused.
        EXPECT_EQ(quarnel::DecodeDirectoryString(&tree.root, nullptr, 0, &length), c.result);
        EXPECT_EQ(length, c.utf8.size());
    }
    // A missing element is answered as not a string, and the length pointer may be null as well.
    EXPECT_EQ(quarnel::DecodeDirectoryString(nullptr, nullptr, 0, nullptr), DirectoryString::kNotString);
}

// A value that does not fit the area is refused, never cut.
TEST(DirectoryStringDecode, AreaMustHoldTheWholeValue)
{
    Tree tree(der::Bmp(kLookalike));
    // Seven bytes of text and the terminator, so 8 is the smallest size that works. The area gets
    // four guard bytes more.
    const size_t need = kLookalikeUtf8.size() + 1;
    std::vector<char> area(need + 4, 'Z');
    size_t length = 0;
    EXPECT_EQ(quarnel::DecodeDirectoryString(&tree.root, area.data(), need, &length), DirectoryString::kOk);
    EXPECT_EQ(std::string(area.data()), kLookalikeUtf8);
    EXPECT_EQ(area[need], 'Z');
    // At 7 the text would fit but not its terminator; at 1 only the terminator fits. Both must
    // leave an empty string and length 0, so that a caller who overlooks the result never shows
    // part of a name.
    for (size_t n : {need - 1, size_t{1}}) {
        SCOPED_TRACE(n);
        // Refilled for each size; otherwise the NUL left in area[0] by the previous refusal would
        // satisfy the check below.
        std::fill(area.begin(), area.end(), 'Z');
        EXPECT_EQ(quarnel::DecodeDirectoryString(&tree.root, area.data(), n, &length), DirectoryString::kUndecodable);
        EXPECT_EQ(area[0], '\0');
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(area[n], 'Z');
    }
    // The loop left a NUL here. With size 0 there is no room even for a terminator, so the byte
    // must stay as set.
    area[0] = 'Z';
    EXPECT_EQ(quarnel::DecodeDirectoryString(&tree.root, area.data(), 0, &length), DirectoryString::kUndecodable);
    EXPECT_EQ(area[0], 'Z');
}

// One row: a whole Name, how the search for its commonName must end, and the text and length that
// go with that result.
struct CommonNameCase {
    const char *name;
    Bytes der;  // the Name
    CommonNameFind result;
    std::string value;
};

std::vector<CommonNameCase> CommonNameCases()
{
    // An RDN of another type, placed before or between the commonNames so that taking the first
    // RDN cannot give the right answer.
    const Bytes us = der::Rdn(kC, der::Printable("US"));
    const Bytes cn = der::Rdn(kCN, der::Printable("Pravik Technology Inc."));
    // What counts is the number of attributes of the commonName type, whatever their values: two
    // equal names, or an OCTET STRING beside a proper one, are kSeveral. A single one gives
    // kNotString for a wrong tag or an absent value, and kUndecodable for bad content. In the last
    // row the type bytes 55 04 03 00 begin with commonName's 55 04 03, so the comparison must
    // cover the length too; that attribute is not counted and the result is kOne.
    return {
        {"one among others", NameOf({us, der::Rdn(kO, der::Printable("Pravik")), cn}), CommonNameFind::kOne,
         "Pravik Technology Inc."},
        {"inside a multi-valued RDN",
         NameOf({us, der::Set({Atv(kOU, der::Printable("Build")), Atv(kCN, der::Utf8("Signer"))})}),
         CommonNameFind::kOne, "Signer"},
        {"BMPString decoded, not its low bytes", NameOf({der::Rdn(kCN, der::Bmp(kLookalike))}), CommonNameFind::kOne,
         kLookalikeUtf8},
        {"none", NameOf({us, der::Rdn(kO, der::Printable("Pravik"))}), CommonNameFind::kNone, ""},
        {"empty Name", der::Seq({}), CommonNameFind::kNone, ""},
        {"a SET is not a Name", der::Set({cn}), CommonNameFind::kNone, ""},
        {"two in two RDNs", NameOf({cn, us, der::Rdn(kCN, der::Printable("Other"))}), CommonNameFind::kSeveral, ""},
        {"two equal ones", NameOf({cn, cn}), CommonNameFind::kSeveral, ""},
        {"two in one RDN",
         NameOf({der::Set({Atv(kCN, der::Printable("A")), Atv(kCN, der::Printable("B"))})}),
         CommonNameFind::kSeveral, ""},
        {"two, the first not a string", NameOf({der::Rdn(kCN, der::Octets(Str("x"))), cn}),
         CommonNameFind::kSeveral, ""},
        {"as an OCTET STRING", NameOf({us, der::Rdn(kCN, der::Octets(Str("Pravik Technology Inc.")))}),
         CommonNameFind::kNotString, ""},
        {"as an INTEGER", NameOf({der::Rdn(kCN, der::Int(5))}), CommonNameFind::kNotString, ""},
        {"without a value", NameOf({der::Set({der::Seq({der::Oid(kCN)})})}), CommonNameFind::kNotString, ""},
        {"with a NUL", NameOf({der::Rdn(kCN, der::Printable(std::string("Pravik\0x", 8)))}),
         CommonNameFind::kUndecodable, ""},
        {"invalid UTF-8", NameOf({der::Rdn(kCN, der::Utf8("Pravik \xC0\xAF"))}), CommonNameFind::kUndecodable, ""},
        {"a longer type that begins like commonName",
         NameOf({der::Set({der::Seq({der::Tlv(0x06, der::Hex("55 04 03 00")), der::Printable("x")})}), cn}),
         CommonNameFind::kOne, "Pravik Technology Inc."},
    };
}

TEST(CommonName, Table)
{
    for (const CommonNameCase &c : CommonNameCases()) {
        SCOPED_TRACE(c.name);
        Tree tree(c.der);
        ASSERT_EQ(tree.result, 0);
        char out[64];
        std::memset(out, 'Z', sizeof out);
        // As in the decoder's table, 99 and the fill show that length and terminator are written
        // for each result, not just for kOne.
        size_t length = 99;
        EXPECT_EQ(quarnel::FindCommonName(&tree.root, out, sizeof out, &length), c.result);
        EXPECT_EQ(std::string(out), c.value);
        EXPECT_EQ(length, c.value.size());
    }
    // A null Name is treated as one without a commonName; the area and the length pointer may be
    // null with it.
    EXPECT_EQ(quarnel::FindCommonName(nullptr, nullptr, 0, nullptr), CommonNameFind::kNone);
}

// A name made by OpenSSL: every string type it writes decodes.
TEST(CommonName, OpenSslNames)
{
    using pki::StringType;
    // Only the type of CN varies. All four types can carry this text, so the result must stay the
    // same, although a BMPString stores two bytes for each character.
    for (StringType type : {StringType::kPrintable, StringType::kUtf8, StringType::kIa5, StringType::kBmp}) {
        SCOPED_TRACE(static_cast<int>(type));
        Tree tree(pki::NameDer({{"C", "DE", StringType::kPrintable},
                                {"O", "Example", StringType::kUtf8},
                                {"CN", "Example Signer", type}}));
        ASSERT_EQ(tree.result, 0);
        char out[64];
        size_t length = 0;
        EXPECT_EQ(quarnel::FindCommonName(&tree.root, out, sizeof out, &length), CommonNameFind::kOne);
        EXPECT_STREQ(out, "Example Signer");
    }
}

// One row: a Name, the size of the area given to NameDisplayText, and the exact text it must leave
// there.
struct DisplayCase {
    const char *name;
    Bytes der;  // the Name
    // Counts the terminator, so at most n - 1 bytes of text fit. For the value "a,b" and n = 6,
    // "CN=a" uses 4 of the 5 bytes and the two-byte escape of ',' no longer fits. The text ends
    // there, though the 'b' alone would have fitted. The separator ", " is likewise written whole
    // or not at all.
    size_t n;   // area size
    std::string text;
};

std::vector<DisplayCase> DisplayCases()
{
    const Bytes us = der::Rdn(kC, der::Printable("US"));
    // RDNs are joined by ", " and the attributes of one RDN by " + ". In a value, '#' is escaped
    // only at the start and a space only at either end, so the middle space of "# x " stays plain.
    // A string that cannot be decoded is shown wholly as hex, good bytes included: 41 C3 28 gives
    // \41\C3\28. A value that is no string becomes '#' and its DER: tag 04, length 02, then 48 69
    // for "Hi".
    return {
        {"RDNs in stored order", der::Name({{kC, "US"}, {kO, "Example Corp"}, {kCN, "Example CA"}}), 256,
         "C=US, O=Example Corp, CN=Example CA"},
        {"multi-valued RDN", NameOf({us, der::Set({Atv(kCN, der::Printable("a")), Atv(kOU, der::Printable("b"))})}),
         256, "C=US, CN=a + OU=b"},
        {"unlabelled type as its dotted OID", der::Name({{"2.5.4.5", "987"}}), 256, "2.5.4.5=987"},
        {"every special character escaped", NameOf({der::Rdn(kCN, der::Utf8("a,b+c\"d;e<f>g=h\\i"))}), 256,
         "CN=a\\,b\\+c\\\"d\\;e\\<f\\>g\\=h\\\\i"},
        {"leading '#' and trailing space", NameOf({der::Rdn(kCN, der::Utf8("# x "))}), 256, "CN=\\# x\\ "},
        {"leading space, '#' later", NameOf({der::Rdn(kCN, der::Utf8(" a#"))}), 256, "CN=\\ a#"},
        {"one space", NameOf({der::Rdn(kCN, der::Utf8(" "))}), 256, "CN=\\ "},
        {"controls as hex", NameOf({der::Rdn(kCN, der::Utf8("a\nb\x7F" "c\x1B"))}), 256, "CN=a\\0Ab\\7Fc\\1B"},
        {"BMPString decoded, not its low bytes", NameOf({der::Rdn(kCN, der::Bmp(kLookalike))}), 256,
         "CN=" + kLookalikeUtf8},
        {"TeletexString as Latin-1", NameOf({der::Rdn(kO, der::Tlv(0x14, Str("T\xE9l")))}), 256, "O=T\xC3\xA9l"},
        {"undecodable UTF-8 as hex of its bytes", NameOf({der::Rdn(kCN, der::Utf8("A\xC3("))}), 256,
         "CN=\\41\\C3\\28"},
        {"NUL: the whole value as hex, the rest follows",
         NameOf({der::Rdn(kCN, der::Printable(std::string("ab\0c", 4))), der::Rdn(kO, der::Printable("X"))}), 256,
         "CN=\\61\\62\\00\\63, O=X"},
        {"OCTET STRING value as '#' and its DER", NameOf({der::Rdn(kCN, der::Octets(Str("Hi")))}), 256,
         "CN=#04024869"},
        {"INTEGER value as '#' and its DER", NameOf({der::Rdn("2.5.4.5", der::Int(5))}), 256, "2.5.4.5=#020105"},
        {"not a type and value: its DER", NameOf({der::Set({der::Int(7)})}), 256, "#020107"},
        {"attribute without value", NameOf({der::Set({der::Seq({der::Oid(kCN)})})}), 256, "CN="},
        {"empty RDN keeps its place", NameOf({us, der::Set({}), der::Rdn(kCN, der::Printable("X"))}), 256,
         "C=US, , CN=X"},
        {"empty Name", der::Seq({}), 256, ""},
        // Cuts fall between characters and escapes, and nothing follows one.
        {"cut before an escape", NameOf({der::Rdn(kCN, der::Utf8("a,b"))}), 6, "CN=a"},
        {"cut before a two-byte character", NameOf({der::Rdn(kCN, der::Bmp(kLookalike))}), 7, "CN=\xC5\x87"},
        {"cut before a hex escape", NameOf({der::Rdn(kCN, der::Utf8("a\n"))}), 6, "CN=a"},
        {"cut inside the separator", der::Name({{kC, "US"}, {kO, "X"}}), 6, "C=US"},
        {"cut inside a run of plain characters", der::Name({{kCN, "Example"}}), 7, "CN=Exa"},
        {"cut inside the run after an escape", NameOf({der::Rdn(kCN, der::Utf8("a,bcdef"))}), 9, "CN=a\\,bc"},
        {"exact fit", der::Name({{kC, "US"}}), 5, "C=US"},
        {"n = 1", der::Name({{kC, "US"}}), 1, ""},
    };
}

TEST(NameDisplay, Table)
{
    for (const DisplayCase &c : DisplayCases()) {
        SCOPED_TRACE(c.name);
        Tree tree(c.der);
        ASSERT_EQ(tree.result, 0);
        // Eight guard bytes follow the n bytes the function is told about.
        std::vector<char> area(c.n + 8, 'Z');
        const size_t length = quarnel::NameDisplayText(&tree.root, area.data(), c.n);
        EXPECT_EQ(std::string(area.data()), c.text);
        // The return value is the length of the text written, not the length the full text would
        // need: the cut rows expect the size of the cut text.
        EXPECT_EQ(length, c.text.size());
        // Starts at n and not at the terminator, because the bytes in between belong to the area
        // and may be used.
        for (size_t i = c.n; i < area.size(); ++i)
            ASSERT_EQ(area[i], 'Z') << "written past the area at " << i;
    }
}

// One rule for every string type: each character at the edges of the
// escaped ranges, in a UTF8String, a BMPString, a UniversalString and (up to
// U+00FF) a TeletexString, is shown as the \XX of its UTF-8 bytes or kept.
TEST(NameDisplay, EscapedCharactersOfEveryStringType)
{
    struct Case {
        char32_t code;
        bool escaped;
    };
    // The values lie on both sides of the edges of four escaped ranges: U+0001 to U+001F, U+007F
    // to U+009F, U+2028 to U+202E and U+2066 to U+2069. Neighbours such as 0x7E, 0xA0, 0x2027 and
    // 0x206A must be kept.
    const Case cases[] = {
        {0x01, true},     {0x1B, true},     {0x1F, true},     {0x20, false},    {0x7E, false},   {0x7F, true},
        {0x80, true},     {0x85, true},     {0x9B, true},     {0x9F, true},     {0xA0, false},   {0xE9, false},
        {0x2027, false},  {0x2028, true},   {0x2029, true},   {0x202A, true},   {0x202D, true},  {0x202E, true},
        {0x202F, false},  {0x2065, false},  {0x2066, true},   {0x2069, true},   {0x206A, false}, {0x200F, false},
        {0x1F600, false},
    };
    for (const Case &c : cases) {
        char utf8[4];
        // EncodeUtf8 fills the buffer and returns the byte count. Both arguments are evaluated
        // before the constructor copies, so it sees the filled bytes. Four bytes are the most a
        // character takes, and no terminator is needed.
        const std::string code(utf8, EncodeUtf8(c.code, utf8));
        std::string shown;
        for (const char b : code) {
            char hex[4];
            // Without the cast a byte such as 0xE2 would be sign-extended where char is signed and
            // print as FFFFFFE2. U+202E, stored as E2 80 AE, becomes \E2\80\AE.
            std::snprintf(hex, sizeof hex, "\\%02X", static_cast<unsigned char>(b));
            shown += c.escaped ? std::string(hex) : std::string(1, b);
        }
        // The character stands between 'a' and 'b' so that the rule for a first or last space,
        // which 0x20 would otherwise meet, does not apply.
        std::vector<std::pair<const char *, Bytes>> values = {
            {"UTF8String", der::Utf8("a" + code + "b")},
            {"UniversalString", der::Tlv(0x1C, der::Cat({der::Hex("00 00 00 61"),
                                                          Bytes{0, static_cast<uint8_t>(c.code >> 16),
                                                                static_cast<uint8_t>(c.code >> 8),
                                                                static_cast<uint8_t>(c.code)},
                                                          der::Hex("00 00 00 62")}))},
        };
        // A BMPString holds one 16-bit unit per character, so U+1F600 has no form in it.
        if (c.code < 0x10000)
            values.emplace_back("BMPString", der::Bmp(std::u16string(u"a") + static_cast<char16_t>(c.code) + u"b"));
        // Read as Latin-1, the single byte is the code point itself.
        if (c.code < 0x100)
            values.emplace_back("TeletexString", der::Tlv(0x14, Bytes{'a', static_cast<uint8_t>(c.code), 'b'}));
        for (const auto &[type, value] : values) {
            SCOPED_TRACE(std::string(type) + " U+" + std::to_string(static_cast<uint32_t>(c.code)));
            // The rule is asked directly here, then through the two functions that produce text.
            EXPECT_EQ(quarnel::ShownEscaped(c.code), c.escaped);
            Tree tree(NameOf({der::Rdn(kCN, value)}));
            ASSERT_EQ(tree.result, 0);
            char area[64];
            quarnel::NameDisplayText(&tree.root, area, sizeof area);
            EXPECT_EQ(std::string(area), "CN=a" + shown + "b");
            // The commonName, as a message shows it, by the same rule.
            char cn[64];
            size_t n = 0;
            // cn receives the decoded characters, controls included. Were they escaped already,
            // EscapedText would double the backslashes and the last check would fail.
            ASSERT_EQ(quarnel::FindCommonName(&tree.root, cn, sizeof cn, &n), CommonNameFind::kOne);
            quarnel::EscapedText(cn, n, area, sizeof area);
            EXPECT_EQ(std::string(area), "a" + shown + "b");
        }
    }
}

// ToString keeps its text, in which the lookalike reads "Good"; the display
// text and the commonName do not.
TEST(NameDisplay, ToStringKeepsItsText)
{
    Tree tree(NameOf({der::Rdn(kCN, der::Bmp(kLookalike))}));
    // Zeroed so that the comparison does not depend on ToString writing a terminator.
    char legacy[64] = {};
    ToString(&tree.root, legacy, sizeof legacy);
    // These are the low bytes 47 6F 6F 64 of the four BMPString units, with the high bytes
    // dropped.
    EXPECT_STREQ(legacy, "CN=Good");
    char display[64];
    quarnel::NameDisplayText(&tree.root, display, sizeof display);
    EXPECT_EQ(std::string(display), "CN=" + kLookalikeUtf8);
}

TEST(NameDisplay, EmptyAreaIsNotWritten)
{
    Tree tree(der::Name({{kCN, "abc"}}));
    char area[2] = {'Z', 'Z'};
    // Size 0 and a null area both give 0. The area is real in this call, so its fill shows whether
    // anything was stored.
    EXPECT_EQ(quarnel::NameDisplayText(&tree.root, area, 0), 0u);
    EXPECT_EQ(quarnel::NameDisplayText(&tree.root, nullptr, 16), 0u);
    EXPECT_EQ(quarnel::EscapedText("abc", 3, area, 0), 0u);
    EXPECT_EQ(area[0], 'Z');
    // Without a Name there is still room to write, so the area becomes an empty string that a
    // caller can print.
    EXPECT_EQ(quarnel::NameDisplayText(nullptr, area, sizeof area), 0u);
    EXPECT_EQ(area[0], '\0');
}

// One row for EscapedText, which takes a plain value and its length instead of DER; n is again the
// area size with the terminator.
struct EscapeCase {
    const char *name;
    std::string in;
    size_t n;
    std::string out;
};

TEST(EscapedValue, Table)
{
    // In a single value ',' '+' and '=' separate nothing and stay plain. The backslash is still
    // doubled, or the text \41 would look like an escaped byte. Invalid bytes are escaped singly:
    // C3 28 gives \C3 and '(', where NameDisplayText turns the whole value into hex. The escapes
    // of one character stay together: U+202E needs 9 bytes, and an area of 11 has only 8 left
    // after "ab" and the terminator.
    const EscapeCase cases[] = {
        {"plain text unchanged", "Pravik Technology Inc.", 64, "Pravik Technology Inc."},
        {"separators unchanged in a single value", "a, b + c=d", 64, "a, b + c=d"},
        {"UTF-8 unchanged", kLookalikeUtf8, 64, kLookalikeUtf8},
        {"controls as hex", "a\nb\r\x7F", 64, "a\\0Ab\\0D\\7F"},
        {"C1, separator and bidi controls as hex of their UTF-8",
         "a\xC2\x85\xC2\x9B" "b\xE2\x80\xA8\xE2\x80\xAE\xE2\x81\xA6", 64,
         "a\\C2\\85\\C2\\9Bb\\E2\\80\\A8\\E2\\80\\AE\\E2\\81\\A6"},
        {"cut before an escaped character", "ab\xE2\x80\xAE", 11, "ab"},
        {"NUL as hex", std::string("a\0b", 3), 64, "a\\00b"},
        {"backslash doubled", "a\\41", 64, "a\\\\41"},
        {"invalid UTF-8 as hex", "a\xC3(\xED\xA0\x80", 64, "a\\C3(\\ED\\A0\\80"},
        {"cut before an escape", "ab\n", 5, "ab"},
        {"cut before a character", "a" + kLookalikeUtf8, 3, "a"},
        {"exact fit", "abc", 4, "abc"},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> area(c.n + 4, 'Z');
        // The length is passed explicitly, so a NUL inside the input is a character to escape and
        // not its end.
        const size_t length = quarnel::EscapedText(c.in.data(), c.in.size(), area.data(), c.n);
        EXPECT_EQ(std::string(area.data()), c.out);
        EXPECT_EQ(length, c.out.size());
        // The first guard byte. In the exact-fit row "abc" and its terminator use all 4 bytes
        // before it.
        EXPECT_EQ(area[c.n], 'Z');
    }
}

}  // namespace
}  // namespace quarnel::test
