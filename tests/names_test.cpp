// SPDX-License-Identifier: Apache-2.0
// names_test.cpp: the text form of distinguished names (ToString,
// AppendEntry) and the exported attribute identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "der.h"
#include "pki.h"
#include "decoded.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One AttributeTypeAndValue with the given value element.
Bytes Atv(const std::string &oid, const Bytes &value) { return der::Seq({der::Oid(oid), value}); }
// Takes RDNs as finished elements, unlike der::Name, which the rows use with plain type and value
// pairs.
Bytes NameOf(std::initializer_list<Bytes> rdns) { return der::Tlv(0x30, der::Cat(rdns)); }

constexpr const char *kC = "2.5.4.6";
constexpr const char *kO = "2.5.4.10";
constexpr const char *kOU = "2.5.4.11";
constexpr const char *kCN = "2.5.4.3";

// The text loses information, and the rows pin that down: a multi-valued RDN reads like two RDNs,
// values are not escaped, a BMPString loses its high bytes and a zero byte in a value hides
// whatever follows. Two different Names can therefore give the same text.
struct NameCase {
    const char *name;
    Bytes der;       // the Name
    uint32_t n;      // area size
    std::string text;
};

// Separators, labels and values are fitted one by one, and a later, shorter piece may follow one
// that was skipped. Labels and separators may bring the length to n - 2, values are cut to end at
// n - 1. In the last n = 8 row CN=a is 4, the separator makes 6 and fits, C= would make 8 and is
// skipped, b makes 7. A separator that does not fit between RDNs ends the text, so n = 6 gives
// C=US; inside an RDN writing goes on, so n = 7 gives C=USX.
std::vector<NameCase> NameCases()
{
    const Bytes us = der::Rdn(kC, der::Printable("US"));
    return {
        {"three RDNs in stored order",
         der::Name({{kC, "US"}, {kO, "Example Corp"}, {kCN, "Example CA"}}), 256,
         "C=US, O=Example Corp, CN=Example CA"},
        {"reverse order is not reversed back",
         der::Name({{kCN, "Example CA"}, {kO, "Example Corp"}, {kC, "US"}}), 256,
         "CN=Example CA, O=Example Corp, C=US"},
        {"multi-valued RDN reads like two RDNs",
         NameOf({der::Set({Atv(kCN, der::Printable("a")), Atv(kOU, der::Printable("b"))})}), 256, "CN=a, OU=b"},
        {"every labelled type",
         der::Name({{"2.5.4.6", "c"}, {"2.5.4.10", "o"}, {"2.5.4.11", "ou"}, {"2.5.4.3", "cn"},
                    {"2.5.4.7", "l"}, {"2.5.4.8", "s"}, {"2.5.4.9", "st"}, {"0.9.2342.19200300.100.1.25", "dc"},
                    {"0.9.2342.19200300.100.1.1", "uid"}, {"1.2.840.113549.1.9.1", "e"}, {"2.5.4.46", "q"},
                    {"2.5.4.12", "t"}, {"2.5.4.4", "sn"}, {"2.5.4.42", "g"}, {"2.5.4.43", "i"}}),
         256,
         "C=c, O=o, OU=ou, CN=cn, L=l, S=s, STREET=st, DC=dc, UID=uid, E=e, dnQualifier=q, T=t, SN=sn, G=g, I=i"},
        {"unlisted type 2.5.4.5", der::Name({{"2.5.4.5", "987"}}), 256, "OID.2.5.4.5=987"},
        {"unlisted long type", der::Name({{"1.3.6.1.4.1.311.60.2.1.3", "US"}}), 256,
         "OID.1.3.6.1.4.1.311.60.2.1.3=US"},
        {"a prefix of the X.520 rows matches none",
         NameOf({der::Set({der::Seq({der::Tlv(0x06, der::Hex("55 04")), der::Printable("x")})})}), 256,
         "OID.2.5.4=x"},
        {"a longer type than a row matches none",
         NameOf({der::Set({der::Seq({der::Tlv(0x06, der::Hex("55 04 03 00")), der::Printable("x")})})}), 256,
         "OID.2.5.4.3.0=x"},
        {"streetAddress", der::Name({{"2.5.4.9", "1 Main St"}}), 256, "STREET=1 Main St"},
        {"values are neither quoted nor escaped", der::Name({{kCN, "a, O=b \"c\" "}}), 256, "CN=a, O=b \"c\" "},
        {"BMPString takes the low bytes", NameOf({der::Rdn(kCN, der::Tlv(0x1E, der::Hex("00 41 00 42 00 43")))}),
         256, "CN=ABC"},
        {"BMPString above U+00FF loses the high byte, odd byte ignored",
         NameOf({der::Rdn(kCN, der::Tlv(0x1E, der::Hex("01 41 00 7A 20 AC 00")))}), 256, "CN=Az\xAC"},
        {"UTF8String bytes unchanged", NameOf({der::Rdn(kCN, der::Utf8("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"))}), 256,
         "CN=Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {"IA5String and TeletexString bytes unchanged",
         NameOf({der::Rdn("1.2.840.113549.1.9.1", der::Tlv(0x16, Str("a@b.example"))),
                 der::Rdn(kO, der::Tlv(0x14, Str("T\xE9l")))}),
         256, "E=a@b.example, O=T\xE9l"},
        {"empty RDN keeps its separator", NameOf({us, der::Set({}), der::Rdn(kCN, der::Printable("X"))}), 256,
         "C=US, , CN=X"},
        {"attribute without value writes nothing",
         NameOf({us, der::Set({der::Seq({der::Oid(kCN)})}), der::Rdn(kCN, der::Printable("X"))}), 256,
         "C=US, , CN=X"},
        {"skipped first attribute of an RDN leaves no separator",
         NameOf({der::Set({der::Seq({der::Oid(kO)}), Atv(kCN, der::Printable("a"))})}), 256, "CN=a"},
        {"skipped last attribute of an RDN keeps the separator before it",
         NameOf({der::Set({Atv(kCN, der::Printable("a")), der::Seq({der::Oid(kO)})})}), 256, "CN=a, "},
        {"empty value", NameOf({der::Rdn(kCN, der::Printable(""))}), 256, "CN="},
        {"empty Name", der::Seq({}), 256, ""},
        {"zero byte ends the text",
         NameOf({der::Rdn(kCN, der::Printable(std::string("ab\0cd", 5))), der::Rdn(kO, der::Printable("X"))}), 256,
         "CN=ab"},
        {"zero low byte of a BMPString ends the text",
         NameOf({der::Rdn(kCN, der::Tlv(0x1E, der::Hex("00 41 01 00 00 42"))), der::Rdn(kO, der::Printable("X"))}),
         256, "CN=A"},
        // Cut rules.
        {"n = 8 cuts the value", der::Name({{kCN, "abcdefgh"}}), 8, "CN=abcd"},
        {"n = 6: separator between RDNs does not fit", der::Name({{kC, "US"}, {kO, "X"}}), 6, "C=US"},
        {"n = 7: separator and label inside an RDN do not fit, value does",
         NameOf({der::Set({Atv(kC, der::Printable("US")), Atv(kO, der::Printable("X"))})}), 7, "C=USX"},
        {"n = 3: label does not fit, value does", der::Name({{kCN, "abc"}}), 3, "ab"},
        {"n = 10: OID text does not fit, '=' does", der::Name({{"2.5.4.5", "987"}}), 10, "OID.=987"},
        {"n = 9: value fills to n - 1", der::Name({{kCN, "abcdefgh"}}), 9, "CN=abcde"},
        {"n = 8: separator fits with n - 2 reached, next label does not, its value does",
         der::Name({{kCN, "a"}, {kC, "b"}}), 8, "CN=a, b"},
        {"n = 1", der::Name({{kCN, "a"}}), 1, ""},
    };
}

TEST(NameText, Table)
{
    for (const NameCase &c : NameCases()) {
        SCOPED_TRACE(c.name);
        Tree tree(c.der);
        ASSERT_EQ(tree.result, 0);
        constexpr size_t kGuard = 16;
        // The 'Z' pass shows that ToString itself clears the bytes after the text; with the zero
        // fill alone, leftover zeros would hide a missing terminator.
        for (char fill : {'\0', 'Z'}) {
            // The text lands inside the n bytes, terminated, with nothing but
            // zeros behind it, whether the area came zero-filled or not.
            std::vector<char> buf(c.n + kGuard, fill);
            // The guard is nonzero in both passes, so even a zero written past n shows up.
            std::memset(buf.data() + c.n, 0x5A, kGuard);
            ToString(&tree.root, buf.data(), c.n);
            // strnlen stops at n, so an unterminated area gives a text of n bytes and fails
            // ASSERT_LT below instead of reading into the guard.
            std::string text(buf.data(), strnlen(buf.data(), c.n));
            EXPECT_EQ(text, c.text) << "fill " << int(fill);
            ASSERT_LT(text.size(), c.n);
            for (size_t i = text.size(); i < c.n; ++i)
                ASSERT_EQ(buf[i], '\0') << "offset " << i;
            for (size_t i = c.n; i < buf.size(); ++i)
                ASSERT_EQ(buf[i], 0x5A) << "written past the area at " << i;
        }
    }
}

TEST(NameText, EmptyAreaIsNotWritten)
{
    Tree tree(der::Name({{kCN, "abc"}}));
    // There is no terminator, hence the explicit length 4 in the checks. Passing buf + 2 keeps two
    // bytes on either side of the start, so a stray write before or after it shows.
    char buf[4] = {'x', 'x', 'x', 'x'};
    ToString(&tree.root, buf + 2, 0);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
    // A null Name normally clears the area, as the next test expects; size 0 has to win over that.
    ToString(nullptr, buf + 2, 0);
    ToString(&tree.root, nullptr, 16);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
}

TEST(NameText, NullNameGivesEmptyText)
{
    char buf[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    ToString(nullptr, buf, sizeof buf);
    // All 8 bytes must be zero, not only the first: the area is cleared even when there is no Name
    // to render.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
}

TEST(NameText, LongValueIsCutAtTheLimit)
{
    const std::string value(3000, 'v');
    Tree tree(der::Name({{kCN, value}, {kO, "after"}}));
    std::vector<char> area(1024, '\0');
    ToString(&tree.root, area.data(), 1024);
    // 1024 bytes less the terminator and the 3 characters of CN= leave 1020 for the value. The
    // second RDN must not appear, since no room is left for its separator.
    EXPECT_EQ(std::string(area.data()), "CN=" + value.substr(0, 1020));
    EXPECT_EQ(area[1023], '\0');
}

TEST(NameText, AppendEntryContinuesAtTheCurrentLength)
{
    Tree rdn(der::Set({Atv(kO, der::Printable("X")), Atv(kCN, der::Printable("Y"))}));
    char area[32] = "prefix:";
    // Holds the write position on entry, here the 7 characters of the prefix, and the new text
    // length on return.
    uint32_t length = 7;
    // Takes a single RDN, not a Name. The limit 31 is the last index of the 32-byte area, which
    // leaves room for a terminator. The RDN adds 9 characters, and 7 + 9 = 16.
    AppendEntry(area, 31, &length, &rdn.root);
    EXPECT_STREQ(area, "prefix:O=X, CN=Y");
    EXPECT_EQ(length, 16u);
    // Past the limit nothing more is written and the length stays.
    length = 40;
    // 40 lies past the limit and also outside the array, so the limit must be checked before
    // area[length] is touched.
    AppendEntry(area, 31, &length, &rdn.root);
    EXPECT_EQ(length, 40u);
    EXPECT_STREQ(area, "prefix:O=X, CN=Y");
    AppendEntry(area, 31, &length, nullptr);
    EXPECT_EQ(length, 40u);
}

// The same Name made by OpenSSL renders as written in the test support.
TEST(NameText, OpenSslNamesRender)
{
    using pki::StringType;
    // The flag on OU puts it into the same RDN as O. The expected text shows three conversions: ST
    // is labelled S, emailAddress is labelled E, and the BMPString's U+00FC becomes the single
    // byte FC, which is not valid UTF-8.
    Bytes der = pki::NameDer({{"C", "DE", StringType::kPrintable},
                              {"ST", "Bayern", StringType::kUtf8},
                              {"O", "M\xC3\xBCller GmbH", StringType::kBmp},
                              {"OU", "Build", StringType::kUtf8, true},
                              {"CN", "Signer", StringType::kUtf8},
                              {"emailAddress", "ci@example.org", StringType::kIa5}});
    Tree tree(der);
    ASSERT_EQ(tree.result, 0);
    char area[256] = {};
    ToString(&tree.root, area, sizeof area);
    // OpenSSL sorts a multi-valued RDN by DER, so OU comes before O here.
    std::string text(area);
    EXPECT_TRUE(text == "C=DE, S=Bayern, O=M\xFCller GmbH, OU=Build, CN=Signer, E=ci@example.org" ||
                text == "C=DE, S=Bayern, OU=Build, O=M\xFCller GmbH, CN=Signer, E=ci@example.org")
        << text;
}

// The pointer carries no length, so size is taken with sizeof in the rows, which works only while
// the exported names are declared as arrays with a known bound.
struct ArrayCase {
    const char *name;
    const uint8_t *bytes;
    size_t size;
    const char *oid;
};

TEST(NameText, ExportedAttributeArrays)
{
    const ArrayCase cases[] = {
        {"countryName", countryName, sizeof countryName, "2.5.4.6"},
        {"organizationName", organizationName, sizeof organizationName, "2.5.4.10"},
        {"organizationalUnitName", organizationalUnitName, sizeof organizationalUnitName, "2.5.4.11"},
        {"commonName", commonName, sizeof commonName, "2.5.4.3"},
        {"localityName", localityName, sizeof localityName, "2.5.4.7"},
        {"stateOrProvinceName", stateOrProvinceName, sizeof stateOrProvinceName, "2.5.4.8"},
        {"streetAddress", streetAddress, sizeof streetAddress, "2.5.4.9"},
        {"domainComponent", domainComponent, sizeof domainComponent, "0.9.2342.19200300.100.1.25"},
        {"userid", userid, sizeof userid, "0.9.2342.19200300.100.1.1"},
        {"email", email, sizeof email, "1.2.840.113549.1.9.1"},
        {"dnQualifier", dnQualifier, sizeof dnQualifier, "2.5.4.46"},
        {"title", title, sizeof title, "2.5.4.12"},
        {"surname", surname, sizeof surname, "2.5.4.4"},
        {"givenName", givenName, sizeof givenName, "2.5.4.42"},
        {"initial", initial, sizeof initial, "2.5.4.43"},
    };
    for (const ArrayCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing as hex makes a mismatch print readable bytes, and an extra byte at the end of
        // an array fails as well.
        EXPECT_EQ(der::ToHex(Bytes(c.bytes, c.bytes + c.size)), der::ToHex(der::OidBody(c.oid)));
    }
}

}  // namespace
}  // namespace quarnel::test
