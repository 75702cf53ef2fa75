// SPDX-License-Identifier: Apache-2.0
// deny_list_test.cpp: the deny list at the library level. Each refusal in its
// own words (a certificate of the signature, the image digest linear and by
// sections, the anchor that ends the chain, an embedded copy of an anchor, a
// certificate that a countersignature uses), and entries that must not match:
// a certificate entry never matches an image digest and an image-digest entry
// never a certificate, and an entry's length names the digest it is (20 bytes
// SHA-1, 32 SHA-256, ...) whatever its first bytes equal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "countersign.h"
#include "der.h"
#include "files.h"
#include "handles.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::SignOptions;
using pki::Cert;
using pki::Digest;

constexpr char kPublisher[] = "Pravik Technology Inc.";
constexpr char kLeaf[] = "C=US, O=Pravik Technology Inc., CN=Pravik Technology Inc.";
constexpr char kRoot[] = "C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA";
constexpr char kTsa[] = "O=Quarnel Deny Test, CN=Deny TSA";
constexpr char kTsaRoot[] = "O=Quarnel Deny Test, CN=Deny TSA Root";


struct DenyPki {
    pki::Chain code;
    Cert tsaRoot, tsa;
    static const DenyPki &Get()
    {
        static const DenyPki p = [] {
            DenyPki t;
            t.code = pki::MakeChain();
            pki::CertProfile root;
            root.serial = {0x60};
            root.subject = {{"O", "Quarnel Deny Test", pki::StringType::kPrintable},
                            {"CN", "Deny TSA Root", pki::StringType::kPrintable}};
            root.basicConstraints = pki::BasicConstraints{};
            root.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
            root.keySlot = 120;
            root.keyBits = 1024;
            root.notBefore = "100101000000Z";
            root.notAfter = "20491231235959Z";
            t.tsaRoot = pki::Issue(root);
            pki::CertProfile tsa;
            tsa.serial = {0x61};
            tsa.subject = {{"O", "Quarnel Deny Test", pki::StringType::kPrintable},
                           {"CN", "Deny TSA", pki::StringType::kPrintable}};
            tsa.keyUsage = pki::kDigitalSignature;
            tsa.extendedKeyUsage = {pki::kEkuTimeStamping};
            tsa.extendedKeyUsageCritical = true;
            tsa.keySlot = 121;
            tsa.keyBits = 1024;
            tsa.notBefore = "150101000000Z";
            tsa.notAfter = "20451231235959Z";
            t.tsa = pki::Issue(tsa, &t.tsaRoot);
            return t;
        }();
        return p;
    }
};

// Two sections with a zero gap between them, so that the digest by sections
// is not the linear one.
const Bytes &Image()
{
    static const Bytes image = [] {
        PeSection text{".text", Bytes(0x600, 0xC3)};
        PeSection data{".data", Bytes(0x300, 0x11)};
        data.gapBefore = 0x200;
        return PeBuilder().AddSection(text).AddSection(data).Build();
    }();
    return image;
}

// The image digest of |image| by sections, as the library takes it once a
// table is attached.
Bytes DigestBySections(const Bytes &image, Digest d)
{
    const std::string path = WriteTemp("deny-sections.exe", AttachSignature(image, Bytes(16, 0)));
    uint8_t digest[64] = {};
    uint32_t size = 0;
    EXPECT_EQ(GetFileHashBySections(path.c_str(), digest, &size, d == Digest::kSha1 ? HASH_SHA1 : HASH_SHA256, 1), 0);
    return Bytes(digest, digest + size);
}

Bytes Sha256(const Cert &c) { return pki::DigestOf(Digest::kSha256, c.Der()); }
Bytes Prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
Bytes Padded(Bytes b, size_t n)
{
    b.resize(n, 0xA5);
    return b;
}

// The image signed (SHA-256, linear digest) by the code leaf with these
// certificates after it, and a countersignature: an RFC 3161 token by the
// TSA holding |tokenCertificates|, or a PKCS #9 one by the TSA.
enum class Counter { kNone, kToken, kLegacy };
Bytes SignedFile(const std::vector<Cert> &certificates, Counter counter,
                 const std::vector<Bytes> &tokenCertificates = {})
{
    const DenyPki &p = DenyPki::Get();
    SignOptions o;
    o.certificates = certificates;
    authenticode::BlobLayout layout;
    const Bytes value = countersign::SignatureValueOf(authenticode::Sign(Image(), p.code.leaf, o, &layout), layout);
    if (counter == Counter::kToken) {
        countersign::TokenOptions t;
        t.signer.signer = &p.tsa;
        t.signatureValue = value;
        t.certificates = tokenCertificates;
        o.unauthenticatedAttributes = {countersign::TimestampToken(t)};
    } else if (counter == Counter::kLegacy) {
        countersign::LegacyOptions s;
        s.signer.signer = &p.tsa;
        s.signatureValue = value;
        o.unauthenticatedAttributes = {countersign::LegacyCountersignature(s)};
    }
    return authenticode::SignImage(Image(), p.code.leaf, o);
}

// What the policy trusts beside the publisher.
enum class Trust {
    kPinned,      // the code root and the TSA root by SHA-1 thumbprint
    kRootAnchor,  // the code root as an anchor, the TSA root pinned
    kLeafAnchor,  // the code leaf itself as an anchor, the TSA root pinned
    kTsaAnchor,   // the code root pinned, the TSA root as a timestamp anchor
};

PolicyPtr PolicyFor(Trust trust)
{
    const DenyPki &p = DenyPki::Get();
    PolicyPtr policy(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    const Bytes root = p.code.root.Der();
    const Bytes leaf = p.code.leaf.Der();
    const Bytes tsaRoot = p.tsaRoot.Der();
    switch (trust) {
    case Trust::kPinned:
    case Trust::kTsaAnchor:
        EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), p.code.root.Thumbprint().data(), 20), 0);
        break;
    case Trust::kRootAnchor:
        EXPECT_EQ(TrustPolicyAddAnchor(policy.get(), root.data(), static_cast<uint32_t>(root.size())), 0);
        break;
    case Trust::kLeafAnchor:
        EXPECT_EQ(TrustPolicyAddAnchor(policy.get(), leaf.data(), static_cast<uint32_t>(leaf.size())), 0);
        break;
    }
    if (trust == Trust::kTsaAnchor) {
        EXPECT_EQ(TrustPolicyAddTimestampAnchor(policy.get(), tsaRoot.data(), static_cast<uint32_t>(tsaRoot.size())), 0);
    } else {
        EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), p.tsaRoot.Thumbprint().data(), 20), 0);
    }
    return policy;
}

struct Row {
    const char *name;
    const Bytes *file;
    Trust trust;
    int32_t kind;     // the one deny entry
    Bytes entry;
    int32_t status;   // the file's
    std::string reason;
    int32_t signature;            // VerifyResult.signature
    const char *stamp = nullptr;  // its countersignature's reason ("" verified); null: it has none
};

void RunRow(const Row &row)
{
    SCOPED_TRACE(row.name);
    {
        // Without the entry the file verifies, its countersignature too.
        PolicyPtr plain = PolicyFor(row.trust);
        VerifyResult r{};
        r.cbSize = sizeof r;
        EXPECT_EQ(VerifyMemory(plain.get(), row.file->data(), row.file->size(), &r), 0) << r.reason;
        EXPECT_EQ(r.signingTime, row.stamp != nullptr ? 1609459200 : 0);
    }
    PolicyPtr policy = PolicyFor(row.trust);
    ASSERT_EQ(TrustPolicyDeny(policy.get(), row.kind, row.entry.data(), static_cast<uint32_t>(row.entry.size())), 0);
    LogCapture log;
    VerifyResult r{};
    r.cbSize = sizeof r;
    const int32_t ret = VerifyMemory(policy.get(), row.file->data(), row.file->size(), &r);
    EXPECT_EQ(ret == 0, row.status == VERIFY_OK);
    EXPECT_EQ(r.status, row.status) << r.reason << "\n" << log.Dump();
    EXPECT_EQ(std::string(r.reason), row.reason);
    EXPECT_EQ(r.signature, row.signature);

    // The report says the same, and holds the countersignature's own verdict.
    SignatureReport *raw = nullptr;
    EXPECT_EQ(InspectMemory(policy.get(), row.file->data(), row.file->size(), &raw), ret);
    const ReportPtr report(raw);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->status, row.status);
    EXPECT_EQ(std::string(report->reason), row.reason);
    EXPECT_EQ(report->signature, row.signature);
    ASSERT_EQ(report->signatureCount, 1u);
    if (row.stamp == nullptr) {
        EXPECT_EQ(report->signatures[0].timestampCount, 0u);
        return;
    }
    ASSERT_EQ(report->signatures[0].timestampCount, 1u);
    const ReportTimestamp &t = report->signatures[0].timestamps[0];
    EXPECT_EQ(t.verified, row.stamp[0] == '\0' ? 1 : 0);
    EXPECT_EQ(t.status, row.stamp[0] == '\0' ? VERIFY_OK : VERIFY_ERR_DENIED);
    EXPECT_STREQ(t.reason, row.stamp);
    EXPECT_EQ(r.signingTime, row.stamp[0] == '\0' ? 1609459200 : 0);
}

TEST(DenyList, EachRefusalAndEveryEntryThatMustNotMatch)
{
    const DenyPki &p = DenyPki::Get();
    const Cert &leaf = p.code.leaf;
    const Cert &intermediate = p.code.intermediate;
    const Cert &root = p.code.root;
    const Bytes stamped = SignedFile({leaf, intermediate, root}, Counter::kToken, {p.tsa.Der(), p.tsaRoot.Der()});
    const Bytes stampedUnderAnchor = SignedFile({leaf, intermediate, root}, Counter::kToken, {p.tsa.Der()});
    const Bytes anchored = SignedFile({leaf, intermediate}, Counter::kNone);
    const Bytes legacy = SignedFile({leaf, intermediate, root, p.tsa, p.tsaRoot}, Counter::kLegacy);
    const Bytes linear256 = authenticode::ImageDigest(Image(), Digest::kSha256);
    const Bytes linear1 = authenticode::ImageDigest(Image(), Digest::kSha1);
    const Bytes linear512 = authenticode::ImageDigest(Image(), Digest::kSha512);
    const Bytes sections256 = DigestBySections(Image(), Digest::kSha256);
    ASSERT_NE(sections256, linear256);

    const std::string leafDenied = std::string("Signature 0 is denied: certificate 0 [") + kLeaf + "] is on the deny list";
    const char *kTsaDenied = "RFC 3161 timestamp refused: certificate 0 [O=Quarnel Deny Test, CN=Deny TSA] is on the "
                             "deny list";
    const Row rows[] = {
        // The signature's own certificates, by either thumbprint.
        {"the signer by SHA-1", &stamped, Trust::kPinned, DENY_CERTIFICATE, leaf.Thumbprint(), VERIFY_ERR_DENIED,
         leafDenied, 0, ""},
        {"the signer by SHA-256, an entry of either kind", &stamped, Trust::kPinned, DENY_ANY, Sha256(leaf),
         VERIFY_ERR_DENIED, leafDenied, 0, ""},
        {"the intermediate by SHA-256", &stamped, Trust::kPinned, DENY_CERTIFICATE, Sha256(intermediate),
         VERIFY_ERR_DENIED,
         "Signature 0 is denied: certificate 1 [O=Pravik CA, CN=Pravik Code Signing CA] is on the deny list", 0, ""},
        {"the pinned root", &stamped, Trust::kPinned, DENY_CERTIFICATE, root.Thumbprint(), VERIFY_ERR_DENIED,
         std::string("Signature 0 is denied: certificate 2 [") + kRoot + "] is on the deny list", 0, ""},

        // The anchor that ends the chain, and an embedded copy of an anchor.
        {"the anchor", &anchored, Trust::kRootAnchor, DENY_CERTIFICATE, Sha256(root), VERIFY_ERR_DENIED,
         std::string("Signature 0 is denied: anchor 0 [") + kRoot + "] is on the deny list", 0},
        {"the signer, a copy of an anchor", &stamped, Trust::kLeafAnchor, DENY_CERTIFICATE, leaf.Thumbprint(),
         VERIFY_ERR_DENIED,
         std::string("Signature 0 is denied: certificate (a copy of an anchor) 0 [") + kLeaf + "] is on the deny list",
         0, ""},

        // The image digest, linear and by sections, in its own algorithm or another.
        {"the SHA-256 image digest", &stamped, Trust::kPinned, DENY_IMAGE_DIGEST, linear256, VERIFY_ERR_DENIED,
         "Image is denied: its SHA256 image digest is on the deny list", -1, ""},
        {"the SHA-1 image digest of a SHA-256 signature", &stamped, Trust::kPinned, DENY_ANY, linear1,
         VERIFY_ERR_DENIED, "Image is denied: its SHA1 image digest is on the deny list", -1, ""},
        {"the SHA-256 image digest by sections of a file signed linearly", &stamped, Trust::kPinned, DENY_ANY,
         sections256, VERIFY_ERR_DENIED, "Image is denied: its SHA256 image digest by sections is on the deny list",
         -1, ""},

        // A certificate that a countersignature uses: it gives no time.
        {"the token's TSA", &stamped, Trust::kPinned, DENY_CERTIFICATE, p.tsa.Thumbprint(), VERIFY_OK, "", 0,
         kTsaDenied},
        {"the TSA root in the token", &stamped, Trust::kPinned, DENY_ANY, Sha256(p.tsaRoot), VERIFY_OK, "", 0,
         "RFC 3161 timestamp refused: certificate 1 [O=Quarnel Deny Test, CN=Deny TSA Root] is on the deny list"},
        {"the TSA's timestamp anchor", &stampedUnderAnchor, Trust::kTsaAnchor, DENY_CERTIFICATE,
         p.tsaRoot.Thumbprint(), VERIFY_OK, "", 0,
         "anchor 0 [O=Quarnel Deny Test, CN=Deny TSA Root] is on the deny list"},
        // A PKCS #9 countersigner is one of the signature's certificates.
        {"the PKCS #9 countersigner", &legacy, Trust::kPinned, DENY_CERTIFICATE, p.tsa.Thumbprint(),
         VERIFY_ERR_DENIED, std::string("Signature 0 is denied: certificate 3 [") + kTsa + "] is on the deny list", 0,
         "Countersignature refused: certificate 3 [O=Quarnel Deny Test, CN=Deny TSA] is on the deny list"},

        // An entry of one kind never matches a digest of the other kind.
        {"an image-digest entry that is the signer's SHA-1 thumbprint", &stamped, Trust::kPinned, DENY_IMAGE_DIGEST,
         leaf.Thumbprint(), VERIFY_OK, "", 0, ""},
        {"an image-digest entry that is the signer's SHA-256 thumbprint", &stamped, Trust::kPinned,
         DENY_IMAGE_DIGEST, Sha256(leaf), VERIFY_OK, "", 0, ""},
        {"an image-digest entry that is the TSA's thumbprint", &stamped, Trust::kPinned, DENY_IMAGE_DIGEST,
         p.tsa.Thumbprint(), VERIFY_OK, "", 0, ""},
        {"a certificate entry that is the SHA-256 image digest", &stamped, Trust::kPinned, DENY_CERTIFICATE,
         linear256, VERIFY_OK, "", 0, ""},
        {"a certificate entry that is the SHA-1 image digest", &stamped, Trust::kPinned, DENY_CERTIFICATE, linear1,
         VERIFY_OK, "", 0, ""},
        {"a certificate entry that is the image digest by sections", &stamped, Trust::kPinned, DENY_CERTIFICATE,
         sections256, VERIFY_OK, "", 0, ""},

        // An entry's length names its digest: SHA-1's length is not a cut
        // SHA-256, nor SHA-256's a padded SHA-1.
        {"20 bytes: the start of the signer's SHA-256 thumbprint", &stamped, Trust::kPinned, DENY_ANY,
         Prefix(Sha256(leaf), 20), VERIFY_OK, "", 0, ""},
        {"32 bytes: the signer's SHA-1 thumbprint, padded", &stamped, Trust::kPinned, DENY_ANY,
         Padded(leaf.Thumbprint(), 32), VERIFY_OK, "", 0, ""},
        {"20 bytes: the start of the SHA-256 image digest", &stamped, Trust::kPinned, DENY_ANY, Prefix(linear256, 20),
         VERIFY_OK, "", 0, ""},
        {"32 bytes: the SHA-1 image digest, padded", &stamped, Trust::kPinned, DENY_ANY, Padded(linear1, 32),
         VERIFY_OK, "", 0, ""},
        {"32 bytes: the start of the SHA-512 image digest", &stamped, Trust::kPinned, DENY_ANY,
         Prefix(linear512, 32), VERIFY_OK, "", 0, ""},
        {"64 bytes: the SHA-256 image digest, padded", &stamped, Trust::kPinned, DENY_IMAGE_DIGEST,
         Padded(linear256, 64), VERIFY_OK, "", 0, ""},
    };
    for (const Row &row : rows)
        RunRow(row);
}

// An entry the kind cannot have is refused when it is added, in its own words.
TEST(DenyList, EntriesTheKindCannotHave)
{
    const Bytes some(64, 0x5A);
    const struct {
        int32_t kind;
        uint32_t size;
        bool bNull;
        const char *message;  // "": accepted
    } cases[] = {
        {DENY_CERTIFICATE, 20, false, ""},
        {DENY_CERTIFICATE, 32, false, ""},
        {DENY_CERTIFICATE, 16, false, "Policy refused: a deny entry of kind 1 cannot have 16 bytes\n"},
        {DENY_CERTIFICATE, 48, false, "Policy refused: a deny entry of kind 1 cannot have 48 bytes\n"},
        {DENY_CERTIFICATE, 64, false, "Policy refused: a deny entry of kind 1 cannot have 64 bytes\n"},
        {DENY_IMAGE_DIGEST, 16, false, ""},
        {DENY_IMAGE_DIGEST, 48, false, ""},
        {DENY_IMAGE_DIGEST, 64, false, ""},
        {DENY_IMAGE_DIGEST, 21, false, "Policy refused: a deny entry of kind 2 cannot have 21 bytes\n"},
        {DENY_ANY, 0, false, "Policy refused: a deny entry of kind 3 cannot have 0 bytes\n"},
        {DENY_ANY, 20, true, "Policy refused: a deny entry of kind 3 cannot have 0 bytes\n"},
        {0, 20, false, "Policy refused: a deny entry of kind 0 cannot have 20 bytes\n"},
        {4, 32, false, "Policy refused: a deny entry of kind 4 cannot have 32 bytes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.size));
        PolicyPtr policy(TrustPolicyCreate());
        LogCapture log;
        const int32_t ret = TrustPolicyDeny(policy.get(), c.kind, c.bNull ? nullptr : some.data(), c.size);
        EXPECT_EQ(ret, *c.message == '\0' ? 0 : -1);
        if (*c.message != '\0') {
            EXPECT_TRUE(log.Has(c.message, 2)) << log.Dump();
        }
    }
    PolicyPtr policy(TrustPolicyCreate());
    LogCapture log;
    const Bytes zero(32, 0);
    EXPECT_EQ(TrustPolicyDeny(policy.get(), DENY_CERTIFICATE, zero.data(), 32), -1);
    EXPECT_TRUE(log.Has("Policy refused: the deny entry is all zero\n", 2)) << log.Dump();
}

}  // namespace
}  // namespace quarnel::test
