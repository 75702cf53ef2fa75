// SPDX-License-Identifier: Apache-2.0
// climb_end_test.cpp: where the chain climb ended, as the report records it
// for a real verification: at a pinned thumbprint (SHA-1 or SHA-256), at an
// anchor (one that signs the top, or an embedded copy of one), at a
// self-issued certificate nothing trusts, at a certificate whose issuer is
// nowhere, at a link that failed (a signature, a CA rule, a denied anchor),
// and not climbed at all (refused before it, the signer found or not); each
// with the chain as climbed, the anchor, and the signature's verdict.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "files.h"
#include "handles.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::SignOptions;
using pki::Cert;
using pki::Digest;

constexpr char kPublisher[] = "Pravik Technology Inc.";
constexpr char kLeaf[] = "C=US, O=Pravik Technology Inc., CN=Pravik Technology Inc.";
constexpr char kIntermediate[] = "O=Pravik CA, CN=Pravik Code Signing CA";
constexpr char kRoot[] = "C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA";


struct ClimbPki {
    pki::Chain chain;    // the usual root, intermediate, leaf
    pki::Chain notCa;    // the same names without basicConstraints on the CAs
    Cert forgedLeaf;     // the leaf's names, signed by another key than the intermediate's
    Cert stranger;       // a root no file carries, for a pin that names none of them
    static const ClimbPki &Get()
    {
        static const ClimbPki p = [] {
            ClimbPki t;
            t.chain = pki::MakeChain();
            pki::ChainOptions o;
            o.caExtensions = false;
            t.notCa = pki::MakeChain(o);
            pki::CertProfile leaf;
            leaf.serial = {0x03};
            leaf.subject = pki::ChainOptions{}.leafSubject;
            leaf.keyUsage = pki::kDigitalSignature;
            leaf.extendedKeyUsage = {pki::kEkuCodeSigning};
            leaf.keySlot = 2;
            leaf.signingKey = pki::CachedKey(2048, 123);
            t.forgedLeaf = pki::Issue(leaf, &t.chain.intermediate);
            pki::CertProfile stranger;
            stranger.subject = {{"CN", "Climb Stranger Root", pki::StringType::kPrintable}};
            stranger.basicConstraints = pki::BasicConstraints{};
            stranger.keySlot = 124;
            t.stranger = pki::Issue(stranger);
            return t;
        }();
        return p;
    }
};

Bytes Image() { return authenticode::TestImage(authenticode::Layout::kPe32Plus); }

Bytes SignedBy(const Cert &signer, const std::vector<Cert> &certificates, bool bBreakDigest = false)
{
    SignOptions o;
    o.certificates = certificates;
    if (bBreakDigest)
        o.signedImageDigest = Bytes(32, 0x42);
    return authenticode::SignImage(Image(), signer, o);
}

std::string Hex(const Bytes &b)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

// What the policy holds beside the publisher.
struct Trusts {
    std::vector<Bytes> pins = {};     // SHA-1 or SHA-256 thumbprints
    std::vector<Bytes> anchors = {};  // DER certificates
    std::vector<Bytes> deny = {};     // certificate entries
    int64_t at = -1;                  // TIME_AT this time, -1: no time policy
};

PolicyPtr PolicyFor(const Trusts &t)
{
    PolicyPtr policy(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    for (const Bytes &pin : t.pins)
        EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), pin.data(), static_cast<uint32_t>(pin.size())), 0);
    for (const Bytes &anchor : t.anchors)
        EXPECT_EQ(TrustPolicyAddAnchor(policy.get(), anchor.data(), static_cast<uint32_t>(anchor.size())), 0);
    for (const Bytes &entry : t.deny)
        EXPECT_EQ(TrustPolicyDeny(policy.get(), DENY_CERTIFICATE, entry.data(), static_cast<uint32_t>(entry.size())), 0);
    if (t.at != -1) {
        EXPECT_EQ(TrustPolicySetOption(policy.get(), POLICY_TIME, TIME_AT), 0);
        EXPECT_EQ(TrustPolicySetOption(policy.get(), POLICY_TIME_VALUE, t.at), 0);
    }
    return policy;
}

struct Row {
    const char *name;
    Bytes file;
    Trusts trust;
    int32_t chainEnd;
    std::vector<uint32_t> chain;  // indices into the signature's certificates, from the signer up
    int32_t anchor;               // the policy's anchor, -1: none
    std::string anchorSubject;    // the details' anchor, "" when none
    int32_t signer;               // the signing certificate's index, -1: not found
    int32_t status;               // the signature's
    std::string reason;           // the signature's, exactly
};

TEST(ClimbEnd, EachEndAsTheReportRecordsIt)
{
    const ClimbPki &p = ClimbPki::Get();
    const Cert &leaf = p.chain.leaf;
    const Cert &intermediate = p.chain.intermediate;
    const Cert &root = p.chain.root;
    const Bytes rootSha1 = root.Thumbprint();
    const Bytes intermediateSha256 = pki::DigestOf(Digest::kSha256, intermediate.Der());
    const Bytes full = SignedBy(leaf, {leaf, intermediate, root});
    const Bytes withoutRoot = SignedBy(leaf, {leaf, intermediate});
    const std::string pinNamesNone = "; pin " + Hex(p.stranger.Thumbprint()) +
                                     " names no certificate of the signature: a root it does not embed is trusted "
                                     "with --trust-pem";
    const int64_t k2040 = 2208988800;  // 2040-01-01T00:00:00Z, after the leaf's validity

    const Row rows[] = {
        {"at the root, pinned by SHA-1", full, {{rootSha1}}, CHAIN_TRUSTED_THUMBPRINT, {0, 1, 2}, -1, "", 0,
         VERIFY_OK, ""},
        {"at the intermediate, pinned by SHA-256", full, {{intermediateSha256}}, CHAIN_TRUSTED_THUMBPRINT, {0, 1},
         -1, "", 0, VERIFY_OK, ""},
        {"at the anchor that signs the intermediate", withoutRoot, {{}, {root.Der()}}, CHAIN_ANCHOR, {0, 1}, 0,
         kRoot, 0, VERIFY_OK, ""},
        {"at the signer, an embedded copy of the second anchor", full, {{}, {root.Der(), leaf.Der()}}, CHAIN_ANCHOR,
         {0}, 1, kLeaf, 0, VERIFY_OK, ""},
        {"at a self-issued root nothing trusts", full, {{p.stranger.Thumbprint()}}, CHAIN_SELF_ISSUED, {0, 1, 2}, -1,
         "", 0, VERIFY_ERR_UNTRUSTED,
         std::string("Chain ends untrusted at certificate 2 [") + kRoot + "], thumbprint " + Hex(rootSha1) +
             ", issued by [" + kRoot + "]" + pinNamesNone},
        {"at an intermediate whose issuer is nowhere", withoutRoot, {{p.stranger.Thumbprint()}},
         CHAIN_ISSUER_MISSING, {0, 1}, -1, "", 0, VERIFY_ERR_UNTRUSTED,
         std::string("Chain ends untrusted at certificate 1 [") + kIntermediate + "], thumbprint " +
             Hex(intermediate.Thumbprint()) + ", issued by [" + kRoot +
             "], which is neither embedded nor an anchor of the policy" + pinNamesNone},
        {"a link whose signature does not verify", SignedBy(p.forgedLeaf, {p.forgedLeaf, intermediate, root}),
         {{rootSha1}}, CHAIN_LINK_FAILED, {0}, -1, "", 0, VERIFY_ERR_CHAIN,
         "hash check between parent and child failed."},
        {"an issuer that is not a CA",
         SignedBy(p.notCa.leaf, {p.notCa.leaf, p.notCa.intermediate, p.notCa.root}), {{p.notCa.root.Thumbprint()}},
         CHAIN_LINK_FAILED, {0}, -1, "", 0, VERIFY_ERR_CHAIN,
         "Certificate 1 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0"},
        {"a denied anchor", withoutRoot, {{}, {root.Der()}, {rootSha1}}, CHAIN_LINK_FAILED, {0, 1}, -1, "", 0,
         VERIFY_ERR_DENIED, std::string("anchor 0 [") + kRoot + "] is on the deny list"},
        {"not climbed: the image digest differs", SignedBy(leaf, {leaf, intermediate, root}, true), {{rootSha1}},
         CHAIN_NOT_CLIMBED, {}, -1, "", -1, VERIFY_ERR_DIGEST, "File hash does not match hash from signature"},
        {"not climbed: the signer is another publisher", SignedBy(p.stranger, {p.stranger}), {{rootSha1}},
         CHAIN_NOT_CLIMBED, {}, -1, "", 0, VERIFY_ERR_PUBLISHER, "Signing cert is not from Pravik"},
        {"climbed, then refused for a date", full, {{rootSha1}, {}, {}, k2040}, CHAIN_TRUSTED_THUMBPRINT, {0, 1, 2},
         -1, "", 0, VERIFY_ERR_TIME,
         std::string("Certificate 0 [") + kLeaf +
             "] is not valid at 2040-01-01T00:00:00Z: it is valid from 2024-01-01T00:00:00Z to "
             "2034-01-01T00:00:00Z"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PolicyPtr policy = PolicyFor(row.trust);
        SignatureReport *raw = nullptr;
        const int32_t ret = InspectMemory(policy.get(), row.file.data(), row.file.size(), &raw);
        const ReportPtr report(raw);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(ret == 0, row.status == VERIFY_OK);
        ASSERT_EQ(report->signatureCount, 1u);
        const ReportSignature &s = report->signatures[0];
        EXPECT_EQ(s.chainEnd, row.chainEnd);
        EXPECT_EQ(std::vector<uint32_t>(s.chain, s.chain + s.chainCount), row.chain);
        EXPECT_EQ(s.anchor, row.anchor);
        EXPECT_EQ(s.signer, row.signer);
        EXPECT_EQ(s.verified, row.status == VERIFY_OK ? 1 : 0);
        EXPECT_EQ(s.status, row.status) << s.reason;
        EXPECT_EQ(std::string(s.reason), row.reason);
        ASSERT_NE(report->details, nullptr);
        EXPECT_EQ(std::string(report->details[0].anchorSubject), row.anchorSubject);
    }
}

}  // namespace
}  // namespace quarnel::test
