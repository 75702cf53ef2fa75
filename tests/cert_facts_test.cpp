// SPDX-License-Identifier: Apache-2.0
// cert_facts_test.cpp: a certificate's facts are read once and read alike by
// the checks and by the report. For an issuing CA or a signer whose
// extension is malformed in the ways a separate reading would take apart
// (a named bit in the padding, a count of unused bits over 7, an element
// deep inside the value that is not DER), the verdict's message, the
// report's record of that certificate, and a verification of the same file
// all say the same thing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "handles.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using pki::Cert;
using pki::RawExtension;

constexpr char kPublisher[] = "Pravik Technology Inc.";


// Where the malformed extension sits.
enum class On { kIssuer, kSigner };

struct Row {
    const char *name;
    On on;
    std::vector<RawExtension> extensions;  // in place of the usual keyUsage, extendedKeyUsage or basicConstraints
    bool noKeyUsage;                       // the profile's own keyUsage left out
    bool noBasicConstraints;               // the profile's own basicConstraints left out
    bool noExtKeyUsage;                    // the profile's own extendedKeyUsage left out
    int32_t status;
    std::string reason;
    // The report's record of the certificate that carries the extension.
    int32_t isCa;
    int32_t hasKeyUsage;
    uint32_t keyUsage;
    uint32_t extKeyUsageCount;
};

RawExtension Raw(const std::string &oid, const Bytes &value) { return {oid, false, value}; }

// Root (slot 0, pinned), intermediate (slot 1), leaf (slot 2), as the usual
// chain has them, with |row|'s extension on one of the two below the root.
struct RowChain {
    Cert root, intermediate, leaf;
};

RowChain ChainFor(const Row &row)
{
    const pki::ChainOptions names;
    RowChain c;
    pki::CertProfile root;
    root.serial = {0x01};
    root.subject = names.rootSubject;
    root.basicConstraints = pki::BasicConstraints{};
    root.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    c.root = pki::Issue(root);

    pki::CertProfile inter;
    inter.serial = {0x02};
    inter.subject = names.intermediateSubject;
    inter.keySlot = 1;
    inter.basicConstraints = pki::BasicConstraints{true, 0, true};
    inter.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    pki::CertProfile leaf;
    leaf.serial = {0x03};
    leaf.subject = names.leafSubject;
    leaf.keySlot = 2;
    leaf.keyUsage = pki::kDigitalSignature;
    leaf.extendedKeyUsage = {pki::kEkuCodeSigning};

    pki::CertProfile &target = row.on == On::kIssuer ? inter : leaf;
    if (row.noKeyUsage)
        target.keyUsage.reset();
    if (row.noBasicConstraints)
        target.basicConstraints.reset();
    if (row.noExtKeyUsage)
        target.extendedKeyUsage.clear();
    target.extraExtensions = row.extensions;
    c.intermediate = pki::Issue(inter, &c.root);
    c.leaf = pki::Issue(leaf, &c.intermediate);
    return c;
}

PolicyPtr PinnedPolicy(const Cert &root)
{
    PolicyPtr policy(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    const Bytes pin = root.Thumbprint();
    EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), pin.data(), static_cast<uint32_t>(pin.size())), 0);
    return policy;
}

TEST(CertFacts, TheChecksAndTheReportReadOneExtensionAlike)
{
    const std::vector<Row> rows = {
        {"an issuer's keyCertSign only in the padding", On::kIssuer,
         {Raw("2.5.29.15", der::Bits({0x04}, 3))}, true, false, false, VERIFY_ERR_CHAIN,
         "Certificate 1 may not sign certificates: its keyUsage lacks keyCertSign", 1, 1, 0, 0},
        {"an issuer's keyUsage with 8 unused bits", On::kIssuer,
         {Raw("2.5.29.15", der::Tlv(0x03, {0x08, 0xFF}))}, true, false, false, VERIFY_ERR_CHAIN,
         "Certificate 1 has an unreadable extensions list or keyUsage extension", 1, 1, 0, 0},
        {"an issuer's basicConstraints with an element inside that is not DER", On::kIssuer,
         {Raw("2.5.29.19", der::Seq({der::Tlv(0x01, {0xFF}), der::Hex("30 81 03 02 01 00")}))}, false, true, false,
         VERIFY_ERR_CHAIN, "Certificate 1 has an unreadable extensions list or basicConstraints extension", 0, 1,
         (1u << 5) | (1u << 6), 0},
        {"a signer's keyUsage with 8 unused bits", On::kSigner,
         {Raw("2.5.29.15", der::Tlv(0x03, {0x08, 0xFF}))}, true, false, false, VERIFY_ERR_USAGE,
         "Signing cert has an unreadable keyUsage extension", 0, 1, 0, 1},
        {"a signer's extendedKeyUsage with an element inside that is not DER", On::kSigner,
         {Raw("2.5.29.37", der::Seq({der::Oid(pki::kEkuCodeSigning), der::Hex("30 81 03 02 01 05")}))}, false, false,
         true, VERIFY_ERR_USAGE, "Signing cert has an unreadable extensions list or extendedKeyUsage extension", 0, 1,
         1, 0},
        {"a signer's objectSigning only in the padding", On::kSigner,
         {Raw("2.16.840.1.113730.1.1", der::Bits({0x10}, 5))}, false, false, false, VERIFY_ERR_USAGE,
         "Signing cert is not for code signing: its Netscape Cert Type lacks objectSigning", 0, 1, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const RowChain c = ChainFor(row);
        ASSERT_TRUE(c.root && c.intermediate && c.leaf);
        authenticode::SignOptions o;
        o.certificates = {c.leaf, c.intermediate, c.root};
        const Bytes file =
            authenticode::SignImage(authenticode::TestImage(authenticode::Layout::kPe32Plus), c.leaf, o);
        const PolicyPtr policy = PinnedPolicy(c.root);

        VerifyResult result{};
        result.cbSize = sizeof result;
        EXPECT_EQ(VerifyMemory(policy.get(), file.data(), file.size(), &result), -1);
        EXPECT_EQ(result.status, row.status);
        EXPECT_STREQ(result.reason, row.reason.c_str());

        SignatureReport *pReport = nullptr;
        EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &pReport), -1);
        const ReportPtr report(pReport);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->status, result.status);
        EXPECT_STREQ(report->reason, result.reason);
        ASSERT_EQ(report->signatureCount, 1u);
        const ReportSignature &s = report->signatures[0];
        EXPECT_EQ(s.status, row.status);
        EXPECT_STREQ(s.reason, row.reason.c_str());
        ASSERT_EQ(s.certificateCount, 3u);
        const ReportCertificate &rc = s.certificates[row.on == On::kIssuer ? 1 : 0];
        EXPECT_EQ(rc.isCa, row.isCa);
        EXPECT_EQ(rc.hasKeyUsage, row.hasKeyUsage);
        EXPECT_EQ(rc.keyUsage, row.keyUsage);
        EXPECT_EQ(rc.extKeyUsageCount, row.extKeyUsageCount);
    }
}

}  // namespace
}  // namespace quarnel::test
