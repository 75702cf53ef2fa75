// SPDX-License-Identifier: Apache-2.0
// verify_walk_test.cpp: the SignedData walk (GetPKCS7ContentInfo) over
// hand-made blobs: every refusal of its table, the certificate and CRL
// positions, the digest selection and its trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "pkcs7_blob.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using namespace der;

// Builds SignedData blobs from small DER pieces, runs GetPKCS7ContentInfo over them and judges the
// walk by its return value, its certificate count and its log records. The builders nest: Spc goes
// into ContentInfo, that into SignedData beside the algorithms, certificates and signers, and Blob
// adds the outer ContentInfo. RunWalk owns the records for one call and releases them before it
// returns, so a test sees a plain Walk. A LogCapture has to exist before RunWalk is called,
// because the messages show which check stopped the walk.
const std::string kSignedData = "1.2.840.113549.1.7.2";
const std::string kIndirectData = "1.3.6.1.4.1.311.2.1.4";
const std::string kSha256 = "2.16.840.1.101.3.4.2.1";

// SpcIndirectDataContent with a digest of |size| bytes (its algorithm
// identifier says SHA-256 unless told otherwise).
Bytes Spc(size_t size, uint8_t fill = 0xAB, const std::string &digestOid = kSha256)
{
    // The digest sits in the second child, DigestInfo, as an OCTET STRING after its algorithm
    // identifier. Size and identifier are set independently, so a test can make them disagree:
    // Spc(20) holds 20 bytes while the identifier still says SHA-256.
    return Seq({Seq({Oid("1.3.6.1.4.1.311.2.1.15"), Seq({})}),
                Seq({Seq({Oid(digestOid), Null()}), Octets(Bytes(size, fill))})});
}

// The content goes inside an explicit [0]. With the default type the walk goes on to the digest;
// another type is refused after the signer has been read.
Bytes ContentInfo(const Bytes &spc, const std::string &type = kIndirectData) { return Seq({Oid(type), Ctx(0, {spc})}); }

// One SignerInfo without authenticated attributes and with a 16-byte filler as its signature. It
// has enough structure for the walk to find and read the signer, but it cannot verify, so blobs
// built on it are expected to stop earlier.
Bytes Signers(const std::string &digestOid = kSha256)
{
    return Set({Seq({Int(1), Seq({Name({{"2.5.4.3", "Walk Test CA"}}), Int(5)}), Seq({Oid(digestOid), Null()}),
                     Seq({Oid("1.2.840.113549.1.1.1"), Null()}), Octets(Bytes(16, 1))})});
}

// digestAlgorithms: the signer's algorithm, as SignedData lists it.
Bytes DigestAlgorithms(const std::string &digestOid = kSha256) { return Set({Seq({Oid(digestOid), Null()})}); }

// Takes the children as a list so that a test can drop, repeat or reorder them. The walk finds the
// certificates, the CRLs and the signers by position and tag, which makes the order given here
// significant.
Bytes SignedData(const std::vector<Bytes> &children) { return Tlv(0x30, Cat(children)); }

Bytes Blob(const Bytes &signedData) { return Seq({Oid(kSignedData), Ctx(0, {signedData})}); }

// version, digestAlgorithms, contentInfo, certificates, signerInfos.
Bytes Standard(const Bytes &contentInfo, const Bytes &certificates = Ctx(0, {}))
{
    // The certificate set stands at position 3 and the signers at position 4, counted from 0. The
    // default set is present but empty, which is a different shape from a SignedData with no [0]
    // element at all.
    return Blob(SignedData({Int(1), DigestAlgorithms(), contentInfo, certificates, Signers()}));
}


struct Walk {
    int32_t result = 0;
    // Number of records in the collection when the walk returned, including those made before a
    // refusal.
    uint32_t certificates = 0;
};

// Runs the walk on |blob| with the caller's records set up empty, and
// releases them as VerifySignature does.
Walk RunWalk(const Bytes &blob, const std::string &path, uint8_t bIs64Bit = 1)
{
    // The walk fills these three records in place, so they start zeroed; a refusal before anything
    // is decoded then leaves empty records for the release calls below.
    ASN root{};
    X509Collection collection{};
    SignerInfo signer{};
    Walk w;
    // An empty vector may return any pointer from data(), so the empty blob is passed explicitly
    // as a null pointer with size 0.
    w.result = GetPKCS7ContentInfo(blob.empty() ? nullptr : blob.data(), static_cast<uint32_t>(blob.size()), &root,
                                   &collection, &signer, path.c_str(), bIs64Bit);
    // The count has to be copied before DestroyX509Collection, which sets it back to 0.
    w.certificates = collection.count;
    FreeASN(&root);
    DestroyX509Collection(&collection);
    return w;
}

// The walk's own messages, in order.
std::vector<std::string> WalkMessages(const LogCapture &log)
{
    std::vector<std::string> out;
    // Records are filtered by function name because AddCertificate, SetSignerInfo and others log
    // into the same capture. Without the filter, the last message of a refused walk could belong
    // to one of them.
    for (const LogRecord &r : log.Records())
        if (r.function == "GetPKCS7ContentInfo")
            out.push_back(r.message);
    return out;
}

int PriorityOf(const LogCapture &log, const std::string &message)
{
    // The first record with this exact text decides; -1 means that it was not logged, and it
    // differs from the priorities 2 and 9 used in the table.
    for (const LogRecord &r : log.Records())
        if (r.message == message)
            return r.priority;
    return -1;
}

// One row of the refusal table: a blob, the message the walk must end with, and the priority of
// that message.
struct Refusal {
    const char *name;
    Bytes blob;
    std::string message;  // the walk's last message
    int priority;
};

std::vector<Refusal> Refusals()
{
    // The shared well-formed inner content. Rows that use it unchanged differ from an acceptable
    // blob in the outer structure alone, so the message can be traced to that one difference.
    const Bytes ci = ContentInfo(Spc(32));
    // Rows run roughly in the order of the walk: DER framing, outer ContentInfo, SignedData and
    // its children, inner content, digest. Rows ending in "Failed to compute file hash" are shapes
    // the walk accepts; they get through the structural checks and stop because the file does not
    // exist. In the row with the length past the blob, 0x10 promises 16 bytes while the identifier
    // element supplies 11.
    return {
        {"1-byte blob", {0x30}, "Signature refused: it is not one complete DER element\n", 2},
        {"zero padding inside ContentInfo",
         Tlv(0x30, Cat({Oid(kSignedData), Ctx(0, {SignedData({Int(1), DigestAlgorithms(), ci, Signers()})}), {0, 0}})),
         "Signature refused: it is not one complete DER element\n", 2},
        {"one byte left over inside ContentInfo",
         Tlv(0x30, Cat({Oid(kSignedData), Ctx(0, {SignedData({Int(1), DigestAlgorithms(), ci, Signers()})}), {0x05}})),
         "Signature refused: it is not one complete DER element\n", 2},
        {"indefinite length inside ContentInfo", Tlv(0x30, Cat({Oid(kSignedData), {0xA0, 0x80}})),
         "Signature refused: it is not one complete DER element\n", 2},
        {"ContentInfo's length past the blob", Cat({{0x30, 0x10}, Oid(kSignedData)}),
         "Signature refused: it is not one complete DER element\n", 2},
        {"65 nested SEQUENCEs", [] {
             Bytes b = Int(1);
             // Wraps the INTEGER 65 times, one level more than the 64 that the expected message
             // allows. The encoding is otherwise well formed, so nesting depth is the one reason
             // for refusal.
             for (int i = 0; i < 65; ++i)
                 b = Seq({b});
             return b;
         }(), "Signature refused: its elements nest more than 64 deep\n", 2},
        {"bytes after ContentInfo are not read", Cat({Standard(ci), {0xFF, 0x30, 0x80, 0x00}}),
         "Failed to compute file hash\n", 2},
        {"empty blob", {}, "Signature refused: it is not one complete DER element\n", 2},
        {"root not a SEQUENCE", Set({Oid(kSignedData)}), "Invalid ASN1.\n", 9},
        {"no content type", Seq({}), "ASN1 is not valid before ConvertToOid\n", 9},
        {"content type without value bytes", Seq({Tlv(0x06, {}), Ctx(0, {})}), "ASN1 is not valid before ConvertToOid\n", 9},
        {"content type not an OID", Seq({Int(5), Ctx(0, {})}), "Invalid contentType\n", 9},
        {"data content type", Seq({Oid("1.2.840.113549.1.7.1"), Ctx(0, {Seq({})})}), "Oid does not match signed oid\n", 9},
        {"data content type, no content", Seq({Oid("1.2.840.113549.1.7.1")}), "Invalid content\n", 9},
        {"content not [0]", Seq({Oid(kSignedData), Seq({})}), "Invalid content\n", 9},
        {"empty content", Seq({Oid(kSignedData), Ctx(0, {})}), "Invalid SignedData\n", 9},
        {"SignedData not a SEQUENCE", Seq({Oid(kSignedData), Ctx(0, {Set({Int(1), DigestAlgorithms(), ci, Signers()})})}),
         "Invalid SignedData\n", 9},
        {"SignedData with 3 children", Blob(SignedData({Int(1), DigestAlgorithms(), ci})), "Invalid SignedData\n", 9},
        {"version not an INTEGER", Blob(SignedData({Set({}), Set({}), ci, Signers()})), "Invalid Version\n", 9},
        {"contentInfo not a SEQUENCE", Blob(SignedData({Int(1), DigestAlgorithms(), Set({Oid(kIndirectData)}), Signers()})),
         "Invalid ASN1 for signed data.\n", 9},
        {"contentInfo without children", Blob(SignedData({Int(1), DigestAlgorithms(), Seq({}), Signers()})),
         "Invalid ASN1 for signed data.\n", 9},
        {"contentInfo type not an OID", Blob(SignedData({Int(1), DigestAlgorithms(), Seq({Int(4)}), Signers()})),
         "Invalid contentType for signed data\n", 9},
        {"a certificate that is not a SEQUENCE", Standard(ci, Ctx(0, {Int(5)})), "Could not read Certificate\n", 9},
        {"exactly 4 children, the fourth the certificate set", Blob(SignedData({Int(1), DigestAlgorithms(), ci, Ctx(0, {})})),
         "Signer info not found\n", 9},
        {"CRL set and no signer", Blob(SignedData({Int(1), DigestAlgorithms(), ci, Ctx(0, {}), Ctx(1, {})})),
         "Signer info not found\n", 9},
        {"inner content type not indirect data", Standard(ContentInfo(Spc(32), "1.2.840.113549.1.7.1")),
         "Oid does not match spcIndirectDataContext oid\n", 9},
        {"inner content type without value bytes", Standard(Seq({Tlv(0x06, {}), Ctx(0, {Spc(32)})})),
         "Invalid SpcIndirectDataContent\n", 9},
        {"no explicit content", Standard(Seq({Oid(kIndirectData)})), "Invalid SpcIndirectDataContent\n", 9},
        {"empty explicit content", Standard(Seq({Oid(kIndirectData), Ctx(0, {})})), "Invalid SpcIndirectDataContent\n", 9},
        {"SpcIndirectDataContent without DigestInfo",
         Standard(ContentInfo(Seq({Seq({Oid("1.3.6.1.4.1.311.2.1.15")})}))), "Invalid SpcIndirectDataContent\n", 9},
        {"DigestInfo without digest", Standard(ContentInfo(Seq({Seq({}), Seq({Seq({Oid(kSha256)})})}))),
         "Invalid SpcIndirectDataContent\n", 9},
        {"28-byte digest", Standard(ContentInfo(Spc(28))), "Unsupported Hash algorithm\n", 2},
        {"empty digest", Standard(ContentInfo(Spc(0))), "Unsupported Hash algorithm\n", 2},
        // The identifiers must name the digest the length picks.
        {"SHA-256 identifiers over a 20-byte digest", Standard(ContentInfo(Spc(20))),
         "DigestInfo digestAlgorithm 2.16.840.1.101.3.4.2.1 names a digest of 32 bytes, the signed digest has 20\n", 2},
        {"SHA-256 identifiers over a 16-byte digest", Standard(ContentInfo(Spc(16))),
         "DigestInfo digestAlgorithm 2.16.840.1.101.3.4.2.1 names a digest of 32 bytes, the signed digest has 16\n", 2},
        {"identifiers of no known digest",
         Blob(SignedData({Int(1), DigestAlgorithms("1.2.3.4"), ContentInfo(Spc(32, 0xAB, "1.2.3.4")), Ctx(0, {}),
                          Signers("1.2.3.4")})),
         "DigestInfo digestAlgorithm 1.2.3.4 is not a digest the library knows\n", 2},
        {"file digest cannot be computed", Standard(ci), "Failed to compute file hash\n", 2},
        {"a version of any value passes", Blob(SignedData({Int(77), DigestAlgorithms(), ci, Ctx(0, {}), Signers()})),
         "Failed to compute file hash\n", 2},
        {"no certificate set: signers at position 3", Blob(SignedData({Int(1), DigestAlgorithms(), ci, Signers()})),
         "Failed to compute file hash\n", 2},
        {"no certificate set, CRL set at 3, signers at 4",
         Blob(SignedData({Int(1), DigestAlgorithms(), ci, Ctx(1, {}), Signers()})), "Failed to compute file hash\n", 2},
        {"empty certificate set, CRL set at 4, signers at 5",
         Blob(SignedData({Int(1), DigestAlgorithms(), ci, Ctx(0, {}), Ctx(1, {}), Signers()})), "Failed to compute file hash\n", 2},
    };
}

TEST(PKCS7Walk, RefusalTable)
{
    // The file must not exist: rows with an acceptable structure then end at the file hash, a
    // fixed point before any signature is checked.
    const std::string missing = TempPath("no-such-file.exe");
    for (const Refusal &r : Refusals()) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        Walk w = RunWalk(r.blob, missing);
        EXPECT_EQ(w.result, -1);
        // The last message is compared, not the first, because the walk traces identifiers and
        // certificates before it refuses. The fatal check for an empty list guards the call to
        // back().
        std::vector<std::string> messages = WalkMessages(log);
        ASSERT_FALSE(messages.empty()) << log.Dump();
        EXPECT_EQ(messages.back(), r.message) << log.Dump();
        EXPECT_EQ(PriorityOf(log, r.message), r.priority);
        // Nothing of the signer check runs after a refusal here.
        EXPECT_EQ(log.IndexOf("Authenticated attribtues not found\n"), -1);
    }
}

TEST(PKCS7Walk, CrlSetIsSkippedAtEitherPosition)
{
    const Bytes ci = ContentInfo(Spc(32));
    // The first blob has no certificate set, so the CRL set [1] takes position 3 and the signers
    // position 4. The second has both sets, which moves the CRLs to 4 and the signers to 5, and
    // its CRL set is not empty. The signer count of 1 shows that the right element was taken in
    // both.
    for (const Bytes &blob : {Blob(SignedData({Int(1), DigestAlgorithms(), ci, Ctx(1, {}), Signers()})),
                              Blob(SignedData({Int(1), DigestAlgorithms(), ci, Ctx(0, {}), Ctx(1, {Seq({})}), Signers()}))}) {
        LogCapture log;
        EXPECT_EQ(RunWalk(blob, TempPath("missing")).result, -1);
        EXPECT_TRUE(log.Has("Crls is present\n", 9)) << log.Dump();
        EXPECT_TRUE(log.Has("signerInfo is present with count = 1\n", 9));
    }
}

TEST(PKCS7Walk, SecondOfThreeCertificatesFailsToParse)
{
    const Bytes good = pki::MakeChain().leaf.Der();
    // The INTEGER between two good certificates has the wrong tag for a certificate. The good one
    // after it shows that the walk stops at the first failure instead of skipping the bad entry.
    const Bytes blob = Standard(ContentInfo(Spc(32)), Ctx(0, {good, Int(7), good}));
    LogCapture log;
    Walk w = RunWalk(blob, TempPath("missing"));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.certificates, 1u);  // the first stays for the caller to release
    // The full list is compared, so a "Processing cert 2" message would fail the test as well. The
    // lone "\n\n" closes certificate 0; certificate 1 fails before its own closing message.
    const std::vector<std::string> expected = {"Signed Data Oid = 1.2.840.113549.1.7.2\n",
                                               "\n\nProcessing cert 0\n", "\n\n", "\n\nProcessing cert 1\n",
                                               "Could not read Certificate\n"};
    EXPECT_EQ(WalkMessages(log), expected) << log.Dump();
}

TEST(PKCS7Walk, SignerInfoIsFilledBeforeTheInnerTypeIsJudged)
{
    LogCapture log;
    EXPECT_EQ(RunWalk(Standard(ContentInfo(Spc(32), "1.2.3")), TempPath("missing")).result, -1);
    // Index of the first record logged by SetSignerInfo, or -1. The two comparisons below need a
    // larger index, so a message that is absent, and therefore has index -1, fails them too.
    int signer = -1;
    for (size_t i = 0; i < log.Records().size(); ++i)
        if (log.Records()[i].function == "SetSignerInfo" && signer < 0)
            signer = static_cast<int>(i);
    EXPECT_GE(signer, 0) << log.Dump();
    EXPECT_GT(log.IndexOf("Content Oid = 1.2.3\n"), signer);
    EXPECT_GT(log.IndexOf("Oid does not match spcIndirectDataContext oid\n"), signer);
}

// The digest's size selects the algorithm, which its identifiers must
// name; the trace shows its name and then one record per byte.
TEST(PKCS7Walk, DigestSelectionAndTrace)
{
    // The five digest lengths with the name the trace prints and the identifier that has to agree.
    // The loop puts that identifier into digestAlgorithms, DigestInfo and the SignerInfo alike, as
    // a disagreement would end the walk before the trace.
    const struct {
        size_t size;
        const char *name;
        const char *oid;
    } kSizes[] = {{16, "MD5", "1.2.840.113549.2.5"},
                  {20, "SHA1", "1.3.14.3.2.26"},
                  {32, "SHA256", "2.16.840.1.101.3.4.2.1"},
                  {48, "SHA384", "2.16.840.1.101.3.4.2.2"},
                  {64, "SHA512", "2.16.840.1.101.3.4.2.3"}};
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.name);
        LogCapture log;
        const Bytes blob = Blob(SignedData({Int(1), DigestAlgorithms(s.oid), ContentInfo(Spc(s.size, 0x3C, s.oid)),
                                            Ctx(0, {}), Signers(s.oid)}));
        EXPECT_EQ(RunWalk(blob, TempPath("missing")).result, -1);
        const int heading = log.IndexOf(std::string(s.name) + " from certificate = ");
        ASSERT_GE(heading, 0) << log.Dump();
        // The length message must come directly before the heading, which ties both to the same
        // selection.
        EXPECT_EQ(log.IndexOf("the file was hashed with a hash of length " + std::to_string(s.size) + "\n"), heading - 1);
        // Byte records start right after the heading: for SHA-1 they are heading + 1 to heading +
        // 20. The fill 0x3C prints as "3c", in lower case and without a separator.
        for (size_t i = 1; i <= s.size; ++i)
            EXPECT_EQ(log.Records()[static_cast<size_t>(heading) + i].message, "3c");
        EXPECT_TRUE(log.Has("Failed to compute file hash\n", 2));
    }
}

// A real image whose digest differs from the signed one: refused before any
// signature is looked at.
TEST(PKCS7Walk, FileDigestMismatchStopsBeforeTheSigner)
{
    // The image is PE32+, which matches the default bIs64Bit of 1 in RunWalk. The file exists
    // here, so the walk gets past hashing and reaches the comparison.
    const std::string path = WriteTemp("image.exe", authenticode::TestImage(authenticode::Layout::kPe32Plus));
    LogCapture log;
    EXPECT_EQ(RunWalk(Standard(ContentInfo(Spc(32, 0))), path).result, -1);
    // FirstAt(2) gives the first message of priority 2, so an earlier refusal for another reason
    // would show up here instead of being hidden by a later one.
    EXPECT_EQ(log.FirstAt(2), "File hash does not match hash from signature\n") << log.Dump();
    for (const LogRecord &r : log.Records())
        EXPECT_NE(r.function, "VerifyCertificate");
}

// A valid signature through the walk alone.
TEST(PKCS7Walk, ValidSignature)
{
    pki::Chain chain = pki::MakeChain();
    authenticode::SignOptions o;
    // The whole chain up to the root is embedded, which is why the walk must report three
    // certificates.
    o.certificates = {chain.leaf, chain.intermediate, chain.root};
    const Bytes image = authenticode::SignImage(authenticode::TestImage(authenticode::Layout::kPe32), chain.leaf, o);
    const std::string path = WriteTemp("signed.exe", image);
    // A named local, so that the trust set up for this root is still in place while the walk runs.
    authenticode::ScopedTrust trust(chain.root.Thumbprint(), 0);
    LogCapture log;
    // This image is PE32, so bIs64Bit is passed as 0 instead of the default.
    Walk w = RunWalk(FirstElement(Pkcs7BlobOf(image)), path, 0);
    EXPECT_EQ(w.result, 0) << log.Dump();
    EXPECT_EQ(w.certificates, 3u);
}

TEST(PKCS7Walk, MissingRecordsAreRefused)
{
    const Bytes blob = Standard(ContentInfo(Spc(32)));
    ASN root{};
    X509Collection collection{};
    SignerInfo signer{};
    LogCapture log;
    // One call lacks the root record, the other the file path; the blob is well formed in both, so
    // the missing argument is the reason for -1. The log is checked once for the two calls.
    EXPECT_EQ(GetPKCS7ContentInfo(blob.data(), static_cast<uint32_t>(blob.size()), nullptr, &collection, &signer, "x", 0), -1);
    EXPECT_EQ(GetPKCS7ContentInfo(blob.data(), static_cast<uint32_t>(blob.size()), &root, &collection, &signer, nullptr, 0), -1);
    EXPECT_TRUE(log.Has("GetPKCS7ContentInfo: missing record or file path\n", 2));
    // The second call was given a usable root. It must still be empty, which means the arguments
    // are judged before decoding starts, and nothing is left here to release.
    EXPECT_EQ(root.m_pHead, nullptr);
}

}  // namespace
}  // namespace quarnel::test
