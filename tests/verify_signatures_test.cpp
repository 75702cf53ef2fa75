// SPDX-License-Identifier: Apache-2.0
// Every signature of a file: table entries and nested signatures, each
// judged whole, the policy's rule (first, any, all) and the deny list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "handles.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::Layout;
using authenticode::SignOptions;
using pki::Digest;

// Builds PE images that carry several signatures and checks which of them VerifyMemory reports as
// the deciding one, and with what status. Blob signs the shared test image under one of two
// chains, WithEntries lays such blobs out as certificate table entries, and Policy and Verify run
// the library on the result. The chains and the image are made once and shared, so each blob made
// here covers the same bytes that WithEntries attaches it to. The tests vary the signature rule,
// the deny list, the digest floor and the number of signatures.
constexpr char kPublisher[] = "Pravik Technology Inc.";
// Type of the unauthenticated attribute whose value set holds the nested signatures. Being
// unauthenticated, it is not covered by the outer signature, so nesting leaves that one valid.
constexpr char kNestedOid[] = "1.3.6.1.4.1.311.2.4.1";


// Two chains for the same publisher: the policy trusts the first one's root
// only, so a signature under the second is the bad one.
struct Chains {
    pki::Chain trusted;
    // The options rename the root and the intermediate but leave the leaf's subject at its
    // default. The publisher test therefore passes under this chain too, and what fails is the
    // trust in its root.
    pki::Chain other;
    // Built on first use and kept for the whole process. Callers hold references into it, and
    // Policy relies on seeing the same root that Blob signed under.
    static const Chains &Get()
    {
        static const Chains c = [] {
            Chains x;
            x.trusted = pki::MakeChain();
            pki::ChainOptions o;
            o.rootSubject = {{"CN", "Untrusted Test Root"}};
            o.intermediateSubject = {{"CN", "Untrusted Code Signing CA"}};
            x.other = pki::MakeChain(o);
            return x;
        }();
        return c;
    }
};

const Bytes &Image()
{
    static const Bytes image = authenticode::TestImage(Layout::kPe32Plus);
    return image;
}

// One signature blob: good (the trusted chain) or bad (the other one), with
// signatures nested in it.
Bytes Blob(bool good, Digest digest, std::vector<Bytes> nested = {})
{
    // The root is embedded for both chains, so a bad signature is one with a complete chain that
    // ends at an untrusted root.
    const pki::Chain &c = good ? Chains::Get().trusted : Chains::Get().other;
    SignOptions o;
    o.certificates = {c.leaf, c.intermediate, c.root};
    o.digest = digest;
    // The nested blobs are joined, in the order given, inside one SET (tag 0x31): two nested
    // signatures are two values of one attribute, not two attributes. With none, the attribute is
    // left out altogether.
    if (!nested.empty()) {
        Bytes values;
        for (const Bytes &n : nested)
            values.insert(values.end(), n.begin(), n.end());
        o.unauthenticatedAttributes = {der::Seq({der::Oid(kNestedOid), der::Tlv(0x31, values)})};
    }
    return authenticode::Sign(Image(), c.leaf, o);
}

// The image with these blobs as table entries, each padded to 8 bytes.
Bytes WithEntries(const std::vector<Bytes> &blobs)
{
    PeOffsets at;
    // The first blob goes in through AttachSignature, which also reports the offsets needed below;
    // at(0) throws on an empty list. The loop then appends the remaining blobs by hand.
    Bytes file = AttachSignature(Image(), blobs.at(0), &at);
    for (size_t i = 1; i < blobs.size(); ++i) {
        Bytes entry(8, 0);
        // The length field counts the 8-byte header and the blob but not the padding. A blob of
        // 1001 bytes gives length 1009, while the entry itself grows to (1009 + 7) / 8 * 8 = 1016
        // bytes, which is where the next entry starts.
        const uint32_t length = static_cast<uint32_t>(8 + blobs[i].size());
        for (int k = 0; k < 4; ++k)
            entry[static_cast<size_t>(k)] = static_cast<uint8_t>(length >> (8 * k));
        entry[4] = 0x00;
        entry[5] = 0x02;  // wRevision 0x0200
        entry[6] = 0x02;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
        entry.insert(entry.end(), blobs[i].begin(), blobs[i].end());
        entry.resize((entry.size() + 7) / 8 * 8, 0);
        file.insert(file.end(), entry.begin(), entry.end());
    }
    // The directory size has to span the added entries, or a reader would stop after the first.
    // Taking everything from certTable to the end of the file works because the table is the last
    // thing in it.
    const uint32_t size = static_cast<uint32_t>(file.size() - at.certTable);
    // A data directory entry is a 4-byte position followed by a 4-byte size, hence the + 4; both
    // are little-endian.
    for (int k = 0; k < 4; ++k)
        file[at.securityEntry + 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (8 * k));
    return file;
}

// Trusts the publisher name and the root of Chains::trusted, nothing else. It uses EXPECT because
// the ASSERT macros need a function that returns void.
PolicyPtr Policy(int32_t rule)
{
    PolicyPtr p(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(p.get(), kPublisher), 0);
    const Bytes root = Chains::Get().trusted.root.Thumbprint();
    EXPECT_EQ(TrustPolicyAddThumbprint(p.get(), root.data(), 20), 0);
    EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_SIGNATURES, rule), 0);
    return p;
}

VerifyResult Verify(const TrustPolicy *p, const Bytes &file)
{
    VerifyResult r{};
    // The structure states its own size before the call. The return value is dropped because the
    // tests read the status from the structure.
    r.cbSize = sizeof r;
    (void)VerifyMemory(p, file.data(), file.size(), &r);
    return r;
}

// Files of two and three signatures in which each one in turn is the only
// good one (or all are good, or none): the verdict and the deciding
// signature under each rule.
TEST(EverySignature, EachRuleDecidesAsItSays)
{
    struct Row {
        const char *name;
        // An outer signature comes first, then those nested in it, then the next table entry. For
        // the three-signature rows that is entry 0, its nested one, entry 1.
        std::vector<bool> good;  // per signature, in their numbering
        Bytes file;
    };
    const Digest kSha256 = Digest::kSha256;
    const Digest kSha1 = Digest::kSha1;
    std::vector<Row> rows;
    for (bool first : {true, false})
        for (bool second : {true, false})
            rows.push_back({"nested", {first, second}, WithEntries({Blob(first, kSha1, {Blob(second, kSha256)})})});
    for (bool first : {true, false})
        for (bool second : {true, false})
            rows.push_back({"two entries", {first, second}, WithEntries({Blob(first, kSha256), Blob(second, kSha1)})});
    // Exactly one signature is good in each of these rows. With good == 1 the shape is BGB: the
    // nested signature verifies while both table entries are bad.
    for (int good = 0; good < 3; ++good)
        rows.push_back({"entry with a nested one, and a second entry",
                        {good == 0, good == 1, good == 2},
                        WithEntries({Blob(good == 0, kSha256, {Blob(good == 1, kSha1)}), Blob(good == 2, kSha256)})});

    for (const Row &row : rows) {
        std::string shape;
        for (bool g : row.good)
            shape += g ? 'G' : 'B';
        SCOPED_TRACE(std::string(row.name) + " " + shape);
        int firstGood = -1;
        int firstBad = -1;
        for (size_t i = 0; i < row.good.size(); ++i) {
            if (row.good[i] && firstGood < 0)
                firstGood = static_cast<int>(i);
            if (!row.good[i] && firstBad < 0)
                firstBad = static_cast<int>(i);
        }
        // For BGB firstGood is 1 and firstBad is 0: FIRST refuses on signature 0, ANY accepts on
        // signature 1, ALL refuses on signature 0. When ANY finds no good signature, or ALL finds
        // no bad one, the reported decider is 0.
        const struct {
            int32_t rule;
            bool verified;
            int decider;
        } kRules[] = {
            {SIGNATURES_FIRST, row.good[0], 0},
            {SIGNATURES_ANY, firstGood >= 0, firstGood >= 0 ? firstGood : 0},
            {SIGNATURES_ALL, firstBad < 0, firstBad >= 0 ? firstBad : 0},
        };
        for (const auto &rule : kRules) {
            SCOPED_TRACE(rule.rule);
            PolicyPtr p = Policy(rule.rule);
            LogCapture log;
            const VerifyResult r = Verify(p.get(), row.file);
            EXPECT_EQ(r.status == VERIFY_OK, rule.verified) << r.reason << "\n" << log.Dump();
            EXPECT_EQ(r.signature, rule.decider) << r.reason;
            // A bad signature differs from a good one in its chain, so a refusal with any other
            // status would mean the file itself was built wrongly.
            if (!rule.verified) {
                EXPECT_EQ(r.status, VERIFY_ERR_UNTRUSTED) << r.reason;
            }
        }
    }
}

// The deny list refuses the file under every rule, whichever signature it
// touches and whatever else verified.
TEST(EverySignature, DenyListRefusesUnderEveryRule)
{
    const Chains &c = Chains::Get();
    // Signature 0 is good and signature 1 is not, so FIRST and ANY would settle on signature 0.
    // The deny entries below must still win, even the one that names the nested signer.
    const Bytes nestedFile = WithEntries({Blob(true, Digest::kSha256, {Blob(false, Digest::kSha1)})});
    // This entry is a SHA-256 digest of the certificate, whereas the anchor row below denies by
    // the 20-byte thumbprint. Both forms are thus exercised.
    const Bytes otherLeafSha256 = pki::DigestOf(Digest::kSha256, c.other.leaf.Der());
    const Bytes imageSha256 = authenticode::ImageDigest(Image(), Digest::kSha256);
    const Bytes imageSha1 = authenticode::ImageDigest(Image(), Digest::kSha1);

    // A file whose root is not embedded: the anchor completes its chain.
    SignOptions o;
    o.certificates = {c.trusted.leaf, c.trusted.intermediate};
    const Bytes anchoredFile = WithEntries({authenticode::Sign(Image(), c.trusted.leaf, o)});
    const Bytes rootDer = c.trusted.root.Der();
    const Bytes rootSha1 = c.trusted.root.Thumbprint();

    const struct {
        const char *name;
        const Bytes *file;
        // Chooses how the root is trusted: as a full certificate, needed when the file does not
        // embed it, or by thumbprint alone.
        bool anchor;
        int32_t kind;
        Bytes entry;
        std::string reason;
    } kRows[] = {
        {"the nested signer's certificate", &nestedFile, false, DENY_CERTIFICATE, otherLeafSha256,
         "Signature 1 is denied: certificate 0 [C=US, O=Pravik Technology Inc., CN=Pravik Technology Inc.] is on the "
         "deny list"},
        {"the image's SHA-256 digest", &nestedFile, false, DENY_IMAGE_DIGEST, imageSha256,
         "Image is denied: its SHA256 image digest is on the deny list"},
        {"the image's SHA-1 digest, which only the nested signature takes", &nestedFile, false, DENY_ANY, imageSha1,
         "Image is denied: its SHA1 image digest is on the deny list"},
        {"the anchor", &anchoredFile, true, DENY_ANY, rootSha1,
         "Signature 0 is denied: anchor 0 [C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA] is on the deny list"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        for (int32_t rule : {SIGNATURES_FIRST, SIGNATURES_ANY, SIGNATURES_ALL}) {
            SCOPED_TRACE(rule);
            PolicyPtr p(TrustPolicyCreate());
            ASSERT_EQ(TrustPolicyAddPublisher(p.get(), kPublisher), 0);
            if (row.anchor)
                ASSERT_EQ(TrustPolicyAddAnchor(p.get(), rootDer.data(), static_cast<uint32_t>(rootDer.size())), 0);
            else
                ASSERT_EQ(TrustPolicyAddThumbprint(p.get(), c.trusted.root.Thumbprint().data(), 20), 0);
            ASSERT_EQ(TrustPolicySetOption(p.get(), POLICY_SIGNATURES, rule), 0);
            {
                // Without the entry the file verifies under this rule.
                PolicyPtr q(TrustPolicyCreate());
                ASSERT_EQ(TrustPolicyAddPublisher(q.get(), kPublisher), 0);
                if (row.anchor)
                    ASSERT_EQ(TrustPolicyAddAnchor(q.get(), rootDer.data(), static_cast<uint32_t>(rootDer.size())), 0);
                else
                    ASSERT_EQ(TrustPolicyAddThumbprint(q.get(), c.trusted.root.Thumbprint().data(), 20), 0);
                ASSERT_EQ(TrustPolicySetOption(q.get(), POLICY_SIGNATURES, SIGNATURES_ANY), 0);
                EXPECT_EQ(Verify(q.get(), *row.file).status, VERIFY_OK);
            }
            ASSERT_EQ(TrustPolicyDeny(p.get(), row.kind, row.entry.data(), static_cast<uint32_t>(row.entry.size())), 0);
            LogCapture log;
            const VerifyResult r = Verify(p.get(), *row.file);
            // For the nested file under ALL, signature 1 also lacks a trusted root; the denial is
            // still the status reported.
            EXPECT_EQ(r.status, VERIFY_ERR_DENIED) << r.reason << "\n" << log.Dump();
            if (row.reason != "*") {
                EXPECT_EQ(std::string(r.reason), row.reason);
            } else {
                EXPECT_NE(std::string(r.reason).find("is on the deny list"), std::string::npos) << r.reason;
            }
        }
    }
}

// More than sixteen signatures are refused.
TEST(EverySignature, MoreThanSixteenAreRefused)
{
    // Sixteen nested signatures plus the outer one make 17, one past the limit. Each is good and
    // the rule is ANY, so the refusal can come from the count alone.
    std::vector<Bytes> nested;
    for (int i = 0; i < 16; ++i)
        nested.push_back(Blob(true, Digest::kSha256));
    const Bytes file = WithEntries({Blob(true, Digest::kSha256, nested)});
    PolicyPtr p = Policy(SIGNATURES_ANY);
    const VerifyResult r = Verify(p.get(), file);
    EXPECT_EQ(r.status, VERIFY_ERR_LIMIT);
    EXPECT_STREQ(r.reason, "Signature refused: the file holds more than 16 signatures");
}

// An osslsigncode dual signature (SHA-1, with a SHA-256 one nested): under
// a SHA-256 floor only the nested one is good enough, and ANY takes it.
TEST(EverySignature, OsslsigncodeNestedSignatureUnderAFloor)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode is not installed";
    const pki::Chain &c = Chains::Get().trusted;
    const Bytes first = authenticode::OsslSign(Image(), c.leaf, {c.leaf, c.intermediate, c.root}, Digest::kSha1);
    ASSERT_FALSE(first.empty());
    const std::string in = WriteTemp("dual-in.exe", first);
    const std::string out = TempPath("dual-out.exe");
    const std::string certs = TempPath("dual-certs.pem");
    WriteFile(certs, [&] {
        std::string pem = c.leaf.Pem() + c.intermediate.Pem() + c.root.Pem();
        return Bytes(pem.begin(), pem.end());
    }());
    const std::string key = c.leaf.WriteKeyPem("dual-key.pem");
    // The -nest option keeps the SHA-1 signature already in the file and puts the new SHA-256 one
    // inside it, so the outer is signature 0 and the nested signature 1.
    const std::string cmd = "osslsigncode sign -nest -h sha256 -certs " + certs + " -key " + key + " -in " + in +
                            " -out " + out + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Bytes dual = ReadFile(out);
    PolicyPtr p = Policy(SIGNATURES_ANY);
    ASSERT_EQ(TrustPolicySetOption(p.get(), POLICY_MIN_DIGEST, HASH_SHA256), 0);
    const VerifyResult r = Verify(p.get(), dual);
    EXPECT_EQ(r.status, VERIFY_OK) << r.reason;
    EXPECT_EQ(r.signature, 1);
    EXPECT_EQ(r.digestType, HASH_SHA256);
    PolicyPtr first_only = Policy(SIGNATURES_FIRST);
    ASSERT_EQ(TrustPolicySetOption(first_only.get(), POLICY_MIN_DIGEST, HASH_SHA256), 0);
    // FIRST judges signature 0 alone. Its SHA-1 digest is below the floor, and the stronger nested
    // signature does not rescue the file.
    EXPECT_EQ(Verify(first_only.get(), dual).status, VERIFY_ERR_WEAK);
}

}  // namespace
}  // namespace quarnel::test
