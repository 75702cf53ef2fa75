// SPDX-License-Identifier: Apache-2.0
// signerinfo_test.cpp: SetSignerInfo on real signers, on signers made by
// OpenSSL (PKCS #7 and CMS) and on hand-made shapes.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "der.h"
#include "log_capture.h"
#include "pkcs7_blob.h"
#include "pki.h"
#include "decoded.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

// Tests SetSignerInfo, which reads the first signer of a decoded signerInfos SET into a SignerInfo
// record and logs what it finds. Each test gets DER from a signed file, from OpenSSL or from
// HandSigner, decodes it into a Tree and passes the SET's node. The checks then cover the return
// code, the record and, in many tests, the captured log. Pointers in the record refer to nodes of
// the decoded tree, so the Tree has to outlive the checks. ValueOf turns a node's value into bytes
// for comparison and gives an empty result for a null node.
Bytes ValueOf(const ASN *a) { return a == nullptr || a->m_aValue == nullptr ? Bytes{} : Bytes(a->m_aValue, a->m_aValue + a->m_aValueSize); }

// The signerInfos SET of a decoded ContentInfo holding a SignedData: the
// last SET among the SignedData's children.
ASN *SignerInfosOf(ASN *contentInfo)
{
    // The ContentInfo holds the content type at index 0 and the [0] wrapper at index 1; the
    // SignedData is the first child of that wrapper.
    ASN *signedData = GetPointerForIndex(GetPointerForIndex(contentInfo, 1), 0);
    ASN *last = nullptr;
    // The digestAlgorithms field is a SET with tag 0x31 too and comes earlier, so the loop must
    // not stop at its first match. Certificates and CRLs carry context tags and are passed over.
    // Without a SET among the children the result is null.
    for (ASNNode *n = signedData != nullptr ? signedData->m_pHead : nullptr; n != nullptr; n = n->next)
        if (n->oASN->m_nTag == 0x31)
            last = n->oASN;
    return last;
}

// ---- Real signers ----

TEST(SignerInfoReal, DebianSigners)
{
    for (const char *file : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        SCOPED_TRACE(file);
        Tree tree(FirstElement(Pkcs7BlobOfFile(DataPath(file))));
        ASSERT_EQ(tree.result, 0);
        ASN *set = SignerInfosOf(&tree.root);
        ASSERT_NE(set, nullptr);
        ASN *signer = GetPointerForIndex(set, 0);

        // The capture starts after decoding, so the exact comparison of messages below concerns
        // the SetSignerInfo call and not the decoder.
        LogCapture log;
        SignerInfo info{};
        ASSERT_EQ(SetSignerInfo(&info, set), 0) << log.Dump();
        EXPECT_STREQ(info.issuer, "CN=Debian Secure Boot CA");
        EXPECT_EQ(info.bExpectedIssuer, 0u);
        // The serial of the signing certificate in the same signature.
        EXPECT_EQ(info.serialNumber, GetPointerForIndex(GetPointerForIndex(signer, 1), 1));
        ASSERT_NE(info.serialNumber, nullptr);
        EXPECT_EQ(info.serialNumber->m_aValueSize, 20u);
        // With attributes present the signer's children are version 0, signer identifier 1, digest
        // algorithm 2, attributes 3, encryption algorithm 4 and signature 5. Comparing node
        // pointers shows that the record refers into the tree and holds no copies.
        ASSERT_EQ(info.authenticatedAttributes, GetPointerForIndex(signer, 3));
        EXPECT_EQ(info.authenticatedAttributes->m_nCount, 4u);
        ASSERT_EQ(info.encryptedDigest, GetPointerForIndex(signer, 5));
        EXPECT_EQ(info.encryptedDigest->m_aValueSize, 256u);
        // These strings must equal the logged ones byte for byte, spelling and final newline
        // included.
        const std::vector<std::string> expected = {
            "SetSignerInfo: Issuer = CN=Debian Secure Boot CA\n",
            "SetSignerInfo: Number of Authenticated Attributes = 4\n",
            "SetSignerInfo: found encrypted digest\n",
            "SetSignerInfo: encrptedDigest->m_aValueSize 256\n",
        };
        EXPECT_EQ(log.Messages(), expected);
        // The issuer text starts with "CN=" here, so the comparison with the expected organisation
        // at its start fails and bExpectedIssuer stays 0.
        EXPECT_FALSE(log.Has("Certificate is issued to Pravik.\n"));
        for (const LogRecord &rec : log.Records()) {
            EXPECT_EQ(rec.file, "signerinfo.cpp");
            EXPECT_EQ(rec.function, "SetSignerInfo");
            EXPECT_EQ(rec.priority, 9);
        }
    }
}

// ---- Signers made by OpenSSL ----

const pki::Chain &TestChain()
{
    // The chain is built on first use and then shared. The signing helpers and the serial check
    // must see the same leaf, since a second MakeChain call could give another serial.
    static const pki::Chain chain = pki::MakeChain({});
    return chain;
}

// Gives the DER of a PKCS #7 SignedData, or an empty result when signing or encoding fails;
// callers assert on that before they decode. PKCS7_BINARY is added to the caller's flags so that
// OpenSSL does not convert the content to MIME form.
Bytes Pkcs7Signed(int flags)
{
    const pki::Chain &chain = TestChain();
    const char content[] = "signed content";
    // The BIO reads straight from the array without copying it. The array is declared first and so
    // outlives the BIO. The size minus 1 leaves out the terminating NUL.
    std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(content, sizeof content - 1), BIO_free);
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        PKCS7_sign(chain.leaf.x509(), chain.leaf.key(), nullptr, data.get(), flags | PKCS7_BINARY), PKCS7_free);
    if (!p7)
        return {};
    // A null buffer makes i2d allocate one, which has to go back through OPENSSL_free after the
    // copy. A negative length counts as 0, so a failed encoding yields an empty result.
    unsigned char *buf = nullptr;
    int len = i2d_PKCS7(p7.get(), &buf);
    Bytes out(buf, buf + (len > 0 ? len : 0));
    OPENSSL_free(buf);
    return out;
}

// The CMS counterpart of Pkcs7Signed, with the same leaf, content and failure rule. It exists
// because CMS_sign can name the signer by key identifier, which the PKCS #7 calls do not offer.
Bytes CmsSigned(unsigned flags)
{
    const pki::Chain &chain = TestChain();
    const char content[] = "signed content";
    std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(content, sizeof content - 1), BIO_free);
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        CMS_sign(chain.leaf.x509(), chain.leaf.key(), nullptr, data.get(), flags | CMS_BINARY), CMS_ContentInfo_free);
    if (!cms)
        return {};
    unsigned char *buf = nullptr;
    int len = i2d_CMS_ContentInfo(cms.get(), &buf);
    Bytes out(buf, buf + (len > 0 ? len : 0));
    OPENSSL_free(buf);
    return out;
}

TEST(SignerInfoOpenSsl, IssuerAndSerialWithAttributes)
{
    Bytes der = Pkcs7Signed(0);
    ASSERT_FALSE(der.empty());
    Tree tree(der);
    ASSERT_EQ(tree.result, 0);
    LogCapture log;
    SignerInfo info{};
    ASSERT_EQ(SetSignerInfo(&info, SignerInfosOf(&tree.root)), 0);
    EXPECT_STREQ(info.issuer, "O=Pravik CA, CN=Pravik Code Signing CA");
    EXPECT_EQ(info.bExpectedIssuer, 1u);
    ASSERT_NE(info.serialNumber, nullptr);
    // Both sides become hex so that a mismatch prints readable text.
    EXPECT_EQ(der::ToHex(ValueOf(info.serialNumber)), der::ToHex(TestChain().leaf.SerialBytes()));
    ASSERT_NE(info.authenticatedAttributes, nullptr);
    EXPECT_EQ(info.authenticatedAttributes->m_nTag, 0xA0);
    ASSERT_NE(info.encryptedDigest, nullptr);
    EXPECT_EQ(info.encryptedDigest->m_aValueSize, 256u);  // 2048-bit key
    int issuerAt = log.IndexOf("SetSignerInfo: Issuer = O=Pravik CA, CN=Pravik Code Signing CA\n");
    ASSERT_GE(issuerAt, 0) << log.Dump();
    // The position matters as well as the presence: the match message has to follow the issuer
    // line directly, with nothing logged in between.
    EXPECT_EQ(log.IndexOf("Certificate is issued to Pravik.\n"), issuerAt + 1);
    EXPECT_TRUE(log.HasSubstring("SetSignerInfo: Number of Authenticated Attributes = "));
}

TEST(SignerInfoOpenSsl, WithoutAttributes)
{
    // PKCS7_NOATTR leaves out the [0] field, which moves the signature from index 5 to index 4.
    // The reader has to notice the missing field and not count on a fixed position.
    Bytes der = Pkcs7Signed(PKCS7_NOATTR);
    ASSERT_FALSE(der.empty());
    Tree tree(der);
    LogCapture log;
    SignerInfo info{};
    ASSERT_EQ(SetSignerInfo(&info, SignerInfosOf(&tree.root)), 0);
    EXPECT_EQ(info.authenticatedAttributes, nullptr);
    ASSERT_NE(info.encryptedDigest, nullptr);
    EXPECT_EQ(info.encryptedDigest->m_aValueSize, 256u);
    EXPECT_FALSE(log.HasSubstring("Number of Authenticated Attributes"));
    EXPECT_TRUE(log.Has("SetSignerInfo: found encrypted digest\n", 9));
}

TEST(SignerInfoOpenSsl, SubjectKeyIdentifier)
{
    // CMS_USE_KEYID replaces issuer and serial by the certificate's subject key identifier.
    // CMS_sign fails if the leaf has no such extension, and the empty result then stops the test
    // at the next line.
    Bytes der = CmsSigned(CMS_USE_KEYID);
    ASSERT_FALSE(der.empty());
    Tree tree(der);
    ASSERT_EQ(tree.result, 0);
    ASN *set = SignerInfosOf(&tree.root);
    ASN *sid = GetPointerForIndex(GetPointerForIndex(set, 0), 1);
    ASSERT_NE(sid, nullptr);
    ASSERT_EQ(sid->m_nTag, 0x80);  // [0] IMPLICIT SubjectKeyIdentifier, version 3
    LogCapture log;
    SignerInfo info{};
    ASSERT_EQ(SetSignerInfo(&info, set), 0);
    // A key identifier carries neither name nor serial, so these fields stay empty while the call
    // still succeeds and the later fields are filled.
    EXPECT_STREQ(info.issuer, "");
    EXPECT_EQ(info.serialNumber, nullptr);
    EXPECT_EQ(info.bExpectedIssuer, 0u);
    EXPECT_NE(info.authenticatedAttributes, nullptr);
    ASSERT_NE(info.encryptedDigest, nullptr);
    EXPECT_FALSE(log.HasSubstring("SetSignerInfo: Issuer = "));
}

TEST(SignerInfoOpenSsl, CmsIssuerAndSerial)
{
    Bytes der = CmsSigned(0);
    ASSERT_FALSE(der.empty());
    Tree tree(der);
    SignerInfo info{};
    ASSERT_EQ(SetSignerInfo(&info, SignerInfosOf(&tree.root)), 0);
    EXPECT_STREQ(info.issuer, "O=Pravik CA, CN=Pravik Code Signing CA");
    EXPECT_NE(info.serialNumber, nullptr);
    EXPECT_NE(info.encryptedDigest, nullptr);
}

// ---- Hand-made shapes ----

constexpr const char *kO = "2.5.4.10";
constexpr const char *kC = "2.5.4.6";
constexpr const char *kCN = "2.5.4.3";

Bytes AlgId(const std::string &oid) { return der::Seq({der::Oid(oid), der::Null()}); }

// Builds one SignerInfo from parts. The defaults form a well-formed signer with two attributes,
// and a test alters just the part it is about. Resetting an optional part leaves it out of the
// encoding, which moves the parts after it one position forward.
struct HandSigner {
    Bytes version = der::Int(1);
    // This default gives the issuer text "C=US, O=Example Corp, CN=Example CA", in the order of
    // the name's entries, and the serial "77".
    std::optional<Bytes> sid = der::Seq({der::Name({{kC, "US"}, {kO, "Example Corp"}, {kCN, "Example CA"}}),
                                         der::Int(0x77)});
    std::optional<Bytes> digestAlg = AlgId("2.16.840.1.101.3.4.2.1");
    std::optional<Bytes> attrs = der::Ctx(0, {der::Seq({der::Oid("1.2.840.113549.1.9.3"),
                                                        der::Set({der::Oid("1.3.6.1.4.1.311.2.1.4")})}),
                                              der::Seq({der::Oid("1.2.840.113549.1.9.4"),
                                                        der::Set({der::Octets(Bytes(32, 0x11))})})});
    std::optional<Bytes> encAlg = AlgId("1.2.840.113549.1.1.1");
    // Sixteen filler bytes do as a signature because SetSignerInfo locates the value and reports
    // its size without verifying it.
    std::optional<Bytes> sig = der::Octets(Bytes(16, 0x5C));
    // Extra elements after the signature, for unauthenticated attributes or for decoys that the
    // reader has to ignore.
    std::vector<Bytes> trailing;

    Bytes Der() const
    {
        // The version has no optional wrapper and is always written; a test can still change its
        // tag or empty it.
        std::vector<Bytes> parts{version};
        // The order of this list is the order in the DER, on which the positions that
        // SetSignerInfo reads depend. Without attrs, for instance, encAlg is at index 3 and sig at
        // index 4.
        for (const auto *f : {&sid, &digestAlg, &attrs, &encAlg, &sig})
            if (*f)
                parts.push_back(**f);
        parts.insert(parts.end(), trailing.begin(), trailing.end());
        return der::Tlv(0x30, der::Cat(parts));
    }
    Bytes SetDer() const { return der::Set({Der()}); }
};

// One row of the table test: the encoded signerInfos SET with the return code, log and record that
// it must produce. Null and -1 stand for a pointer that must be null, which differs from an
// element that is present but empty.
struct SignerCase {
    const char *name;
    Bytes set;
    int32_t result;
    std::vector<std::string> messages;  // the whole log, in order
    const char *issuer;
    const char *serialHex;  // nullptr: serialNumber null
    int attributes;         // number of attributes, -1: null
    int signatureSize;      // -1: encryptedDigest null
    uint32_t flag;
};

// Applies one change to a default signer and returns it by value. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
HandSigner With(void (*shape)(HandSigner &))
{
    HandSigner h;
    shape(h);
    return h;
}

// The line logged for the default HandSigner; rows that change the identifier need another first
// message.
const std::string kExampleIssuer = "SetSignerInfo: Issuer = C=US, O=Example Corp, CN=Example CA\n";

std::vector<SignerCase> SignerCases()
{
    const std::string pravik = "SetSignerInfo: Issuer = O=Pravik CA, CN=Pravik Signing\n";
    const std::string attrs2 = "SetSignerInfo: Number of Authenticated Attributes = 2\n";
    const std::string found = "SetSignerInfo: found encrypted digest\n";
    const std::string size16 = "SetSignerInfo: encrptedDigest->m_aValueSize 16\n";
    // The rows fall into three groups: variations in issuer and signature that succeed, odd
    // versions or identifiers that succeed with some fields empty, and malformed signers at the
    // end that return -1. A missing or mistagged signature still returns 0 and shows up only as a
    // null encryptedDigest and a different message. The least number of children is five: the
    // default without attributes has exactly five and passes, and without the signature too it has
    // four and fails.
    return {
        {"issuer and serial, with attributes", HandSigner().SetDer(), 0, {kExampleIssuer, attrs2, found, size16},
         "C=US, O=Example Corp, CN=Example CA", "77", 2, 16, 0},
        {"expected organisation first",
         With([](HandSigner &h) {
             // The expected prefix "O=Pravik CA" is 11 characters long. This issuer and "O=Pravik
             // CA Holdings" both start with it and set the flag to 1. "O=Pravik C" has just 10
             // characters, and "C=US, O=Pravik CA" starts differently, so both leave it 0.
             h.sid = der::Seq({der::Name({{kO, "Pravik CA"}, {kCN, "Pravik Signing"}}), der::Int(0x77)});
         }).SetDer(),
         0, {pravik, "Certificate is issued to Pravik.\n", attrs2, found, size16}, "O=Pravik CA, CN=Pravik Signing",
         "77", 2, 16, 1},
        {"only 11 characters are compared",
         With([](HandSigner &h) { h.sid = der::Seq({der::Name({{kO, "Pravik CA Holdings"}}), der::Int(1)}); })
             .SetDer(),
         0,
         {"SetSignerInfo: Issuer = O=Pravik CA Holdings\n", "Certificate is issued to Pravik.\n", attrs2, found,
          size16},
         "O=Pravik CA Holdings", "01", 2, 16, 1},
        {"expected organisation not first",
         With([](HandSigner &h) { h.sid = der::Seq({der::Name({{kC, "US"}, {kO, "Pravik CA"}}), der::Int(1)}); })
             .SetDer(),
         0, {"SetSignerInfo: Issuer = C=US, O=Pravik CA\n", attrs2, found, size16}, "C=US, O=Pravik CA", "01", 2, 16,
         0},
        {"a shorter organisation does not match",
         With([](HandSigner &h) { h.sid = der::Seq({der::Name({{kO, "Pravik C"}}), der::Int(1)}); }).SetDer(), 0,
         {"SetSignerInfo: Issuer = O=Pravik C\n", attrs2, found, size16}, "O=Pravik C", "01", 2, 16, 0},
        {"without attributes the signature is at position 4",
         With([](HandSigner &h) { h.attrs.reset(); }).SetDer(), 0, {kExampleIssuer, found, size16},
         "C=US, O=Example Corp, CN=Example CA", "77", -1, 16, 0},
        {"five children with attributes: no signature",
         With([](HandSigner &h) { h.sig.reset(); }).SetDer(), 0,
         {kExampleIssuer, attrs2, "SetSignerInfo: encrptedDigest is NULL!\n"}, "C=US, O=Example Corp, CN=Example CA",
         "77", 2, -1, 0},
        {"signature as BIT STRING", With([](HandSigner &h) { h.sig = der::Bits({0x01, 0x02}); }).SetDer(), 0,
         {kExampleIssuer, attrs2, "SetSignerInfo: encrptedDigest->m_nTag is found!\n"},
         "C=US, O=Example Corp, CN=Example CA", "77", 2, -1, 0},
        {"signature of another tag without attributes",
         With([](HandSigner &h) {
             // Without attributes the INTEGER lands at index 4, where the signature is expected,
             // and the OCTET STRING at index 5. The null signature in the result shows that the
             // reader does not go on to search for a better match.
             h.attrs.reset();
             h.sig = der::Int(5);
             h.trailing = {der::Octets({0x01})};
         }).SetDer(),
         0, {kExampleIssuer, "SetSignerInfo: encrptedDigest->m_nTag is found!\n"},
         "C=US, O=Example Corp, CN=Example CA", "77", -1, -1, 0},
        {"unauthenticated attributes are not read",
         With([](HandSigner &h) { h.trailing = {der::Ctx(1, {der::Seq({der::Oid("1.2.3")})})}; }).SetDer(), 0,
         {kExampleIssuer, attrs2, found, size16}, "C=US, O=Example Corp, CN=Example CA", "77", 2, 16, 0},
        {"version 3 with a subject key identifier",
         With([](HandSigner &h) {
             // The identifier is 20 raw bytes under tag 0x80 with no name inside, so no issuer
             // line is expected and the log starts with the attribute count.
             h.version = der::Int(3);
             h.sid = der::Tlv(0x80, Bytes(20, 0xAB));
         }).SetDer(),
         0, {attrs2, found, size16}, "", nullptr, 2, 16, 0},
        {"version 1 with a [0] element is read as issuer and serial",
         With([](HandSigner &h) { h.sid = der::Tlv(0x80, Bytes(20, 0xAB)); }).SetDer(), 0, {attrs2, found, size16}, "",
         nullptr, 2, 16, 0},
        {"empty version INTEGER is not version 3",
         With([](HandSigner &h) {
             // An INTEGER without content bytes passes the version check, so the call succeeds.
             // The expected record equals that of version 3 because a childless [0] yields no
             // issuer on either path.
             h.version = der::Tlv(0x02, {});
             h.sid = der::Tlv(0x80, Bytes(20, 0xAB));
         }).SetDer(),
         0, {attrs2, found, size16}, "", nullptr, 2, 16, 0},
        {"version 3 with issuer and serial", With([](HandSigner &h) { h.version = der::Int(3); }).SetDer(), 0,
         {kExampleIssuer, attrs2, found, size16}, "C=US, O=Example Corp, CN=Example CA", "77", 2, 16, 0},
        {"issuerAndSerialNumber without serial",
         With([](HandSigner &h) { h.sid = der::Seq({der::Name({{kCN, "Only"}})}); }).SetDer(), 0,
         {"SetSignerInfo: Issuer = CN=Only\n", attrs2, found, size16}, "CN=Only", nullptr, 2, 16, 0},
        {"empty issuer Name",
         With([](HandSigner &h) { h.sid = der::Seq({der::Seq({}), der::Int(2)}); }).SetDer(), 0,
         {"SetSignerInfo: Issuer = \n", attrs2, found, size16}, "", "02", 2, 16, 0},
        {"only the first of two signers is read",
         der::Set({HandSigner().Der(),
                   With([](HandSigner &h) { h.sid = der::Seq({der::Name({{kO, "Pravik CA"}}), der::Int(9)}); })
                       .Der()}),
         0, {kExampleIssuer, attrs2, found, size16}, "C=US, O=Example Corp, CN=Example CA", "77", 2, 16, 0},
        {"four children", With([](HandSigner &h) { h.attrs.reset(); h.sig.reset(); }).SetDer(), -1,
         {"SetSignerInfo: Invalid SignedData\n"}, "", nullptr, -1, -1, 0},
        {"signer not a SEQUENCE", der::Set({der::Set({der::Int(1), der::Int(2), der::Int(3), der::Int(4), der::Int(5)})}),
         -1, {"SetSignerInfo: Invalid SignedData\n"}, "", nullptr, -1, -1, 0},
        {"empty signerInfos set", der::Set({}), -1, {"SetSignerInfo: Invalid SignedData\n"}, "", nullptr, -1, -1, 0},
        {"version not an INTEGER", With([](HandSigner &h) { h.version = der::Octets({1}); }).SetDer(), -1,
         {"SetSignerInfo: Invalid Version\n"}, "", nullptr, -1, -1, 0},
    };
}

TEST(SignerInfoShapes, Table)
{
    for (const SignerCase &c : SignerCases()) {
        SCOPED_TRACE(c.name);
        Tree tree(c.set);
        // ASSERT leaves the whole test function, so a row that does not decode also stops the rows
        // after it. The plain EXPECT checks below let the loop go on.
        ASSERT_EQ(tree.result, 0);
        SignerInfo info{};
        // The first two fields are cleared whatever follows.
        ASN dummy{};
        // The pointers start non-null on purpose. Where a row expects null, also on a -1 return,
        // the check passes only if SetSignerInfo wrote that null itself.
        info.authenticatedAttributes = &dummy;
        info.encryptedDigest = &dummy;
        // Created anew for each row and after decoding, so the messages of one row cannot mix with
        // those of another.
        LogCapture log;
        EXPECT_EQ(SetSignerInfo(&info, &tree.root), c.result);
        EXPECT_EQ(log.Messages(), c.messages) << log.Dump();
        for (const auto &r : log.Records())
            EXPECT_EQ(r.priority, 9) << r.message;
        EXPECT_STREQ(info.issuer, c.issuer);
        if (c.serialHex == nullptr) {
            EXPECT_EQ(info.serialNumber, nullptr);
        } else {
            ASSERT_NE(info.serialNumber, nullptr);
            EXPECT_EQ(der::ToHex(ValueOf(info.serialNumber)), c.serialHex);
        }
        if (c.attributes < 0) {
            EXPECT_EQ(info.authenticatedAttributes, nullptr);
        } else {
            ASSERT_NE(info.authenticatedAttributes, nullptr);
            // The table holds signed numbers to make room for -1; that value is handled above, so
            // the cast sees counts of zero or more.
            EXPECT_EQ(info.authenticatedAttributes->m_nCount, static_cast<uint32_t>(c.attributes));
        }
        if (c.signatureSize < 0) {
            EXPECT_EQ(info.encryptedDigest, nullptr);
        } else {
            ASSERT_NE(info.encryptedDigest, nullptr);
            EXPECT_EQ(info.encryptedDigest->m_nTag, 0x04);
            EXPECT_EQ(info.encryptedDigest->m_aValueSize, static_cast<uint32_t>(c.signatureSize));
        }
        EXPECT_EQ(info.bExpectedIssuer, c.flag);
    }
}

TEST(SignerInfoShapes, NullArguments)
{
    // This capture also spans the decoding, which is why the checks search for single messages and
    // do not compare the whole log.
    LogCapture log;
    Tree tree(HandSigner().SetDer());
    EXPECT_EQ(SetSignerInfo(nullptr, &tree.root), -1);
    EXPECT_TRUE(log.Has("SetSignerInfo: Invalid pSignerInfo\n", 9));
    SignerInfo info{};
    ASN dummy{};
    // A null SET is refused before any field is cleared, unlike a malformed signer, whose record
    // has these pointers reset. The marker pointer tells the two apart.
    info.encryptedDigest = &dummy;
    EXPECT_EQ(SetSignerInfo(&info, nullptr), -1);
    EXPECT_TRUE(log.Has("SetSignerInfo: Invalid pSignerInfoASN1\n", 9));
    EXPECT_EQ(info.encryptedDigest, &dummy);  // untouched
}

TEST(SignerInfoShapes, LongIssuerIsCutAt1023)
{
    HandSigner h;
    // Two long entries put the cut inside the second one, so the test also covers text appended to
    // a partly filled buffer.
    h.sid = der::Seq({der::Name({{kO, std::string(700, 'o')}, {kCN, std::string(700, 'c')}}), der::Int(1)});
    Tree tree(h.SetDer());
    SignerInfo info{};
    ASSERT_EQ(SetSignerInfo(&info, &tree.root), 0);
    // The text before the second value takes 2 + 700 + 5 = 707 characters: "O=", the organisation
    // and ", CN=". That leaves 1023 - 707 = 316 characters of the common name.
    std::string expected = "O=" + std::string(700, 'o') + ", CN=" + std::string(1023 - 707, 'c');
    EXPECT_EQ(std::string(info.issuer), expected);
    // strnlen stops at the end of the array, so a missing terminator would show as the array's
    // size and not as a read past it.
    EXPECT_EQ(strnlen(info.issuer, sizeof info.issuer), 1023u);
}

// Only version 3 reads a [0] element as a subject key identifier; any other
// version reads it as issuerAndSerialNumber. (A decoded [0] has no children,
// so the element is re-tagged in memory to tell the two apart.)
TEST(SignerInfoShapes, SubjectKeyIdentifierNeedsVersion3)
{
    for (int version : {1, 3}) {
        SCOPED_TRACE(version);
        HandSigner h;
        h.version = der::Int(version);
        Tree tree(h.SetDer());
        ASN *sid = GetPointerForIndex(GetPointerForIndex(&tree.root, 0), 1);
        ASSERT_NE(sid, nullptr);
        // Just the tag changes; the name and serial stay attached as children. Version 1 therefore
        // still finds them, while version 3 must go by the tag and leave them unread.
        sid->m_nTag = 0x80;
        SignerInfo info{};
        ASSERT_EQ(SetSignerInfo(&info, &tree.root), 0);
        if (version == 3) {
            EXPECT_STREQ(info.issuer, "");
            EXPECT_EQ(info.serialNumber, nullptr);
        } else {
            EXPECT_STREQ(info.issuer, "C=US, O=Example Corp, CN=Example CA");
            EXPECT_NE(info.serialNumber, nullptr);
        }
    }
}

// A record filled twice holds the second issuer only.
TEST(SignerInfoShapes, ReusedRecordHoldsTheNewIssuer)
{
    // The longer issuer goes first. If the second call appended to the old text or left its tail
    // in place, the result would not be exactly "O=X".
    HandSigner longer;
    longer.sid = der::Seq({der::Name({{kO, "Pravik CA"}, {kCN, "A long common name"}}), der::Int(1)});
    HandSigner shorter;
    shorter.sid = der::Seq({der::Name({{kO, "X"}}), der::Int(2)});
    // Both trees live until the end of the test, because the serial read at the end is a node of
    // the second one.
    Tree a(longer.SetDer());
    Tree b(shorter.SetDer());
    SignerInfo info{};
    ASSERT_EQ(SetSignerInfo(&info, &a.root), 0);
    ASSERT_EQ(SetSignerInfo(&info, &b.root), 0);
    EXPECT_STREQ(info.issuer, "O=X");
    EXPECT_EQ(der::ToHex(ValueOf(info.serialNumber)), "02");
}

}  // namespace
}  // namespace quarnel::test
