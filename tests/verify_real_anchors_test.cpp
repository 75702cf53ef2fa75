// SPDX-License-Identifier: Apache-2.0
// verify_real_anchors_test.cpp: what the real world signs, under the anchors
// its users trust: every committed signed file under the real CA of its
// signer (Debian's Secure Boot CA, Microsoft's UEFI CA 2011), the real
// Microsoft RFC 3161 token and Symantec PKCS #9 countersignature under their
// own CAs as timestamp anchors; then, built with the test PKI, the rules
// those files need: Netscape Cert Type, certificate sets that hold other
// choices than certificates, the bare-digest countersignature and where it
// is refused, and the hint for a chain that ends at a cross-signed copy of a
// trusted root.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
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


std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

constexpr char kDebianCa[] = "debian-secure-boot-ca.pem";
constexpr char kUefiCa2011[] = "microsoft-uefi-ca-2011.pem";
constexpr char kMicrosoftTsaCa[] = "microsoft-time-stamp-pca-2010.pem";
constexpr char kMicrosoftTsaCa2010[] = "microsoft-time-stamp-pca-2010-to-2025.pem";  // critical certificatePolicies
constexpr char kSymantecTsaCa[] = "symantec-time-stamping-ca-g2.pem";

// Adds every certificate of the PEM file |name| of tests/data as an anchor
// (or, with |bTimestamps|, a timestamp anchor).
void AddPem(TrustPolicy *policy, const char *name, bool bTimestamps = false)
{
    const std::string text = Text(ReadFile(DataPath(name)));
    uint32_t added = 0;
    const int32_t rc = bTimestamps ? TrustPolicyAddTimestampAnchorsPem(policy, text.data(), text.size(), &added)
                                   : TrustPolicyAddAnchorsPem(policy, text.data(), text.size(), &added);
    ASSERT_EQ(rc, 0) << name;
    ASSERT_EQ(added, 1u) << name;
}

// ---------------------------------------------------------------------------
// Real files under real anchors.

// Every committed signed file under each real anchor, with every real
// publisher accepted: only the anchor its signer chains to verifies it.
TEST(RealAnchors, EveryFileUnderEachAnchor)
{
    struct File {
        const char *name;
        bool bDebian;
    } files[] = {
        {"fwupdx64.efi.signed", true},
        {"fwupdaa64.efi.signed", true},
        {"fbaa64.efi.signed", true},
        {"shimx64.efi.signed", false},
    };
    for (const char *anchor : {kDebianCa, kUefiCa2011}) {
        PolicyPtr policy(TrustPolicyCreate());
        for (const char *publisher : {"Debian Secure Boot Signer 2022 - fwupd", "Debian Secure Boot Signer 2022 - shim",
                                      "Microsoft Windows UEFI Driver Publisher"})
            ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), publisher), 0);
        AddPem(policy.get(), anchor);
        for (const File &f : files) {
            SCOPED_TRACE(std::string(f.name) + " under " + anchor);
            const bool bExpected = f.bDebian == (anchor == std::string(kDebianCa));
            VerifyResult r{};
            r.cbSize = sizeof r;
            LogCapture log;
            EXPECT_EQ(VerifyFile(policy.get(), DataPath(f.name).c_str(), &r), bExpected ? 0 : -1) << r.reason;
            EXPECT_EQ(r.status, bExpected ? VERIFY_OK : VERIFY_ERR_UNTRUSTED) << r.reason;
            if (!bExpected) {
                EXPECT_NE(std::string(r.reason).find("Chain ends untrusted at certificate"), std::string::npos)
                    << r.reason;
            }
        }
    }
}

// shim's two signatures (under the UEFI CA 2011 and the UEFI CA 2023) carry
// Microsoft RFC 3161 tokens whose certificate sets hold an attribute
// certificate: each verifies under the Time-Stamp PCA 2010 as a timestamp
// anchor, and the time policy takes the verified time.
TEST(RealAnchors, ShimAtItsTimestampUnderTheUefiCa)
{
    PolicyPtr policy(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), "Microsoft Windows UEFI Driver Publisher"), 0);
    AddPem(policy.get(), kUefiCa2011);
    AddPem(policy.get(), kMicrosoftTsaCa, true);
    ASSERT_EQ(TrustPolicySetOption(policy.get(), POLICY_TIME, TIME_SIGNING), 0);
    ASSERT_EQ(TrustPolicySetOption(policy.get(), POLICY_SIGNATURES, SIGNATURES_FIRST), 0);
    const std::string path = DataPath("shimx64.efi.signed");
    VerifyResult r{};
    r.cbSize = sizeof r;
    LogCapture log;
    ASSERT_EQ(VerifyFile(policy.get(), path.c_str(), &r), 0) << r.reason;
    EXPECT_EQ(r.signingTime, 1778666773);  // 2026-05-13T10:06:13Z
    EXPECT_TRUE(log.HasSubstring("RFC 3161 timestamp: element 2 of the certificates is a v1AttrCert ([1]), passed over"))
        << log.Dump();

    PolicyPtr every(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(every.get(), "Microsoft Windows UEFI Driver Publisher"), 0);
    AddPem(every.get(), kUefiCa2011);
    AddPem(every.get(), kMicrosoftTsaCa, true);
    SignatureReport *raw = nullptr;
    ASSERT_EQ(InspectFile(every.get(), path.c_str(), &raw), 0);
    ReportPtr report(raw);
    ASSERT_EQ(report->signatureCount, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(report->signatures[i].timestampCount, 1u);
        const ReportTimestamp &t = report->signatures[i].timestamps[0];
        EXPECT_EQ(t.kind, TIMESTAMP_RFC3161);
        EXPECT_EQ(t.verified, 1) << t.reason;
        EXPECT_NE(std::string(t.tsa).find("CN=Microsoft Time-Stamp Service"), std::string::npos) << t.tsa;
    }
}

// A real signature of a program too large to commit, carried by a built
// image: its signed image digests (the outer one and any nested one) are
// replaced by the built image's, so the signer fails its attributes check,
// but the countersignatures, which sign the signer's signature value, are
// the real ones, unchanged.
Bytes CarryRealSignature(const char *blobName, const std::vector<std::pair<Bytes, Digest>> &signedDigests)
{
    const Bytes image = PeBuilder().AddSection(".text", Bytes(0x400, 0xC3)).AddSection(".data", Bytes(0x200, 1)).Build();
    Bytes blob = ReadFile(DataPath(blobName));
    const Bytes carried = AttachSignature(image, blob);
    for (const auto &[old, digest] : signedDigests) {
        const Bytes now = authenticode::ImageDigest(carried, digest);
        const auto at = std::search(blob.begin(), blob.end(), old.begin(), old.end());
        if (at == blob.end() || now.size() != old.size()) {
            ADD_FAILURE() << "the signed digest " << der::ToHex(old) << " is not in " << blobName;
            return {};
        }
        std::copy(now.begin(), now.end(), at);
    }
    return AttachSignature(image, blob);
}

struct RealCountersignature {
    const char *name;
    const char *blob;
    std::vector<std::pair<Bytes, Digest>> signedDigests;
    const char *tsaAnchor;
    uint32_t signature;  // which signature of the report
    int32_t kind;
    int64_t time;
    const char *tsa;
    const char *trace;
};

// The real countersignatures verify under their own token's or
// countersigner's CA as the timestamp anchor; none of them is refused as
// malformed or as a bad signature, whatever the anchor.
TEST(RealAnchors, RealCountersignaturesUnderTheirCa)
{
    const RealCountersignature cases[] = {
        {"Microsoft RFC 3161 token (an attribute certificate in its set)", "msalruntime-signature.p7",
         {{der::Hex("b59d27a6db419a82820dbb8da501468b9bda57f78bb145ae9cf8eed56041ca13"), Digest::kSha256}},
         kMicrosoftTsaCa, 0, TIMESTAMP_RFC3161, 1784887100 /* 2026-07-24T09:58:20Z */,
         "CN=Microsoft Time-Stamp Service",
         "RFC 3161 timestamp: element 2 of the certificates is a v1AttrCert ([1]), passed over"},
        {"Microsoft RFC 3161 token under the first Time-Stamp PCA 2010 (critical certificatePolicies)",
         "windows-sign-signtool-signature.p7",
         {{der::Hex("6f40d40f80257f00b0c632abf8e0175a811a5dee84d4efa2db4cc2b50a5dc816"), Digest::kSha256}},
         kMicrosoftTsaCa2010, 0, TIMESTAMP_RFC3161, 1631440054 /* 2021-09-12T09:47:34Z */,
         "CN=Microsoft Time-Stamp Service",
         " has a critical certificatePolicies of 1 policy: no policy is required, so it does not restrict the chain"},
        {"Symantec G4 PKCS #9 countersignature (the bare SHA-1 digest)", "sumatrapdf-signature.p7",
         {{der::Hex("dbf65ae19e0c8a79392b6d0a1dd82041aba5dc2d"), Digest::kSha1},
          {der::Hex("598af7c4de239de667208d1645721a77bceb1cab70d700573876b76ca375e342"), Digest::kSha256}},
         kSymantecTsaCa, 0, TIMESTAMP_PKCS9, 1584228848 /* 2020-03-14T23:34:08Z */,
         "CN=Symantec Time Stamping Services Signer - G4",
         "Countersignature: its RSA block holds the bare SHA1 digest of its attributes, without DigestInfo"},
    };
    for (const RealCountersignature &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = CarryRealSignature(c.blob, c.signedDigests);
        ASSERT_FALSE(file.empty());
        for (const bool bAnchored : {true, false}) {
            SCOPED_TRACE(bAnchored ? "under its CA" : "under another CA");
            PolicyPtr policy(TrustPolicyCreate());
            ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), "Microsoft Corporation"), 0);
            AddPem(policy.get(), kDebianCa);
            AddPem(policy.get(), bAnchored ? c.tsaAnchor : kDebianCa, true);
            ASSERT_EQ(TrustPolicySetOption(policy.get(), POLICY_SIGNATURES, SIGNATURES_ALL), 0);
            LogCapture log;
            SignatureReport *raw = nullptr;
            EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), -1);  // the signers refused
            ReportPtr report(raw);
            ASSERT_NE(report, nullptr);
            ASSERT_GT(report->signatureCount, c.signature);
            // Every signature reaches its countersignatures; none is refused
            // as malformed or for its signature.
            for (uint32_t i = 0; i < report->signatureCount; ++i) {
                const ReportSignature &s = report->signatures[i];
                EXPECT_EQ(s.status, VERIFY_ERR_SIGNER) << i;  // the replaced digest
                ASSERT_GE(s.timestampCount, 1u) << i;
                for (uint32_t k = 0; k < s.timestampCount; ++k) {
                    const ReportTimestamp &t = s.timestamps[k];
                    EXPECT_TRUE(t.verified != 0 || t.status == VERIFY_ERR_UNTRUSTED)
                        << i << "/" << k << ": " << t.status << " " << t.reason;
                }
            }
            const ReportTimestamp &t = report->signatures[c.signature].timestamps[0];
            EXPECT_EQ(t.kind, c.kind);
            EXPECT_EQ(t.time, c.time);
            EXPECT_NE(std::string(t.tsa).find(c.tsa), std::string::npos) << t.tsa;
            EXPECT_EQ(t.verified, bAnchored ? 1 : 0) << t.reason;
            EXPECT_TRUE(log.HasSubstring(c.trace)) << log.Dump();
        }
    }
}

// ---------------------------------------------------------------------------
// The rules, on the test PKI.

pki::CertProfile CaProfile(const std::string &cn, int slot, uint8_t serial)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"O", "Quarnel Real Rules", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    s.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    s.keySlot = slot;
    s.notBefore = "100101000000Z";
    s.notAfter = "20491231235959Z";
    return s;
}

constexpr char kPublisher[] = "Pravik Technology Inc.";

pki::CertProfile LeafProfile()
{
    pki::CertProfile s;
    s.serial = {0x40};
    s.subject = {{"CN", kPublisher, pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuCodeSigning};
    s.keySlot = 42;
    s.notBefore = "190101000000Z";
    s.notAfter = "20491231235959Z";
    return s;
}

pki::Cert TsaCert(const pki::Cert &issuer)
{
    pki::CertProfile s;
    s.serial = {0x44};
    s.subject = {{"O", "Quarnel Real Rules", pki::StringType::kPrintable}, {"CN", "Quarnel Rules TSA", pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuTimeStamping};
    s.extendedKeyUsageCritical = true;
    s.keySlot = 44;
    s.notBefore = "150101000000Z";
    return pki::Issue(s, &issuer);
}

// Netscape Cert Type, critical, with these bits (bit 0 is the first) and
// this count of unused bits in the last byte.
pki::RawExtension NetscapeCertType(uint8_t bits, uint8_t unused = 0)
{
    return {"2.16.840.1.113730.1.1", true, der::Bits({bits}, unused)};
}

struct RulesPki {
    pki::Cert root, tsaRoot, tsa;
    static const RulesPki &Get()
    {
        static const RulesPki p = [] {
            RulesPki t;
            t.root = pki::Issue(CaProfile("Quarnel Rules Root", 40, 0x40));
            t.tsaRoot = pki::Issue(CaProfile("Quarnel Rules TSA Root", 43, 0x43));
            t.tsa = TsaCert(t.tsaRoot);
            return t;
        }();
        return p;
    }
};

Bytes Image() { return authenticode::TestImage(Layout::kPe32Plus); }

// The publisher, the root pinned, and the TSA root pinned.
PolicyPtr PinnedPolicy(const Bytes &root)
{
    PolicyPtr policy(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), root.data(), 20), 0);
    const Bytes tsaRoot = RulesPki::Get().tsaRoot.Thumbprint();
    EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), tsaRoot.data(), 20), 0);
    return policy;
}

VerifyResult VerifyBytes(const TrustPolicy *policy, const Bytes &file)
{
    VerifyResult r{};
    r.cbSize = sizeof r;
    (void)VerifyMemory(policy, file.data(), file.size(), &r);
    return r;
}

// Netscape Cert Type is processed: critical on an issuer it must set
// objectSigningCA, on the signer objectSigning (Debian's CA sets every bit);
// a TSA's chain is not restricted by it.
TEST(RealRules, NetscapeCertType)
{
    const RulesPki &p = RulesPki::Get();
    struct Case {
        const char *name;
        int caBits;    // -1: no extension on the intermediate
        int leafBits;  // -1: none on the leaf
        int32_t status;
        const char *reason;
        uint8_t caUnused = 0;  // unused bits of the intermediate's BIT STRING
    } cases[] = {
        {"every bit, as Debian's CA", 0xFF, -1, VERIFY_OK, ""},
        // A bit in the unused (padding) positions of the BIT STRING is no
        // named bit: objectSigningCA (bit 7) is padding when a bit is unused.
        {"objectSigningCA only in the padding", 0x01, -1, VERIFY_ERR_CHAIN,
         "Certificate 1 may not issue code-signing certificates: its Netscape Cert Type lacks objectSigningCA", 1},
        {"every bit, 8 unused", 0xFF, -1, VERIFY_ERR_CHAIN,
         "Certificate 1 has an unreadable extensions list or Netscape Cert Type extension", 8},
        {"objectSigningCA alone, and objectSigning on the leaf", 0x01, 0x10, VERIFY_OK, ""},
        {"a CA for SSL and S/MIME only", 0x06, -1, VERIFY_ERR_CHAIN,
         "Certificate 1 may not issue code-signing certificates: its Netscape Cert Type lacks objectSigningCA"},
        {"a leaf for SSL clients only", 0x01, 0x80, VERIFY_ERR_USAGE,
         "Signing cert is not for code signing: its Netscape Cert Type lacks objectSigning"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pki::CertProfile ca = CaProfile("Quarnel Rules Code Signing CA", 41, 0x41);
        if (c.caBits >= 0)
            ca.extraExtensions = {NetscapeCertType(static_cast<uint8_t>(c.caBits), c.caUnused)};
        const pki::Cert intermediate = pki::Issue(ca, &p.root);
        pki::CertProfile leafProfile = LeafProfile();
        if (c.leafBits >= 0)
            leafProfile.extraExtensions = {NetscapeCertType(static_cast<uint8_t>(c.leafBits))};
        const pki::Cert leaf = pki::Issue(leafProfile, &intermediate);
        SignOptions o;
        o.certificates = {leaf, intermediate, p.root};
        const Bytes file = authenticode::SignImage(Image(), leaf, o);
        PolicyPtr policy = PinnedPolicy(p.root.Thumbprint());
        const VerifyResult r = VerifyBytes(policy.get(), file);
        EXPECT_EQ(r.status, c.status) << r.reason;
        EXPECT_STREQ(r.reason, c.reason);
    }

}

// keyUsage is read as DER writes it: a bit in the unused (padding)
// positions of the BIT STRING is not set, and more than 7 unused bits make
// the extension unreadable.
TEST(RealRules, KeyUsagePadding)
{
    const RulesPki &p = RulesPki::Get();
    struct Case {
        const char *name;
        uint8_t bits;
        uint8_t unused;
        int32_t status;
        const char *reason;
    } cases[] = {
        {"keyCertSign and cRLSign", 0x06, 1, VERIFY_OK, ""},
        {"keyCertSign only in the padding", 0x06, 3, VERIFY_ERR_CHAIN,
         "Certificate 1 may not sign certificates: its keyUsage lacks keyCertSign"},
        {"8 unused bits", 0xFF, 8, VERIFY_ERR_CHAIN,
         "Certificate 1 has an unreadable extensions list or keyUsage extension"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pki::CertProfile ca = CaProfile("Quarnel Rules Code Signing CA", 41, 0x41);
        ca.keyUsage.reset();
        ca.extraExtensions = {{"2.5.29.15", true, der::Bits({c.bits}, c.unused)}};
        const pki::Cert intermediate = pki::Issue(ca, &p.root);
        const pki::Cert leaf = pki::Issue(LeafProfile(), &intermediate);
        SignOptions o;
        o.certificates = {leaf, intermediate, p.root};
        const Bytes file = authenticode::SignImage(Image(), leaf, o);
        PolicyPtr policy = PinnedPolicy(p.root.Thumbprint());
        const VerifyResult r = VerifyBytes(policy.get(), file);
        EXPECT_EQ(r.status, c.status) << r.reason;
        EXPECT_STREQ(r.reason, c.reason);
    }
}

// ---------------------------------------------------------------------------
// Timestamps made here: an RFC 3161 token and a PKCS #9 countersignature
// over a signature's value, signed by a TSA of the test PKI.

Bytes RsaSign(EVP_PKEY *key, const Bytes &data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
        return {};
    Bytes sig(n);
    if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1)
        return {};
    sig.resize(n);
    return sig;
}

// The raw RSA private operation on a whole block of the key's length.
Bytes RawRsa(EVP_PKEY *key, const Bytes &block)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    size_t n = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &n, block.data(), block.size()) != 1)
        return {};
    Bytes sig(n);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, block.data(), block.size()) != 1)
        return {};
    sig.resize(n);
    return sig;
}

// How an RSA signature over SHA-256 data is made.
enum class Block {
    kDigestInfo,    // PKCS #1 v1.5 with the DigestInfo
    kBare,          // 00 01 FF... 00 and the bare SHA-256 digest
    kShortPadding,  // 00 01, 7 bytes FF, 00, zeros, then the bare digest
    kSha1Length,    // 00 01 FF... 00 and a bare SHA-1 digest: not the length of SHA-256
};

Bytes SignBlock(EVP_PKEY *key, const Bytes &data, Block how)
{
    if (how == Block::kDigestInfo)
        return RsaSign(key, data);
    const size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    const Bytes digest = pki::DigestOf(how == Block::kSha1Length ? Digest::kSha1 : Digest::kSha256, data);
    Bytes block = {0x00, 0x01};
    const size_t nPadding = how == Block::kShortPadding ? 7 : n - 3 - digest.size();
    block.insert(block.end(), nPadding, 0xFF);
    block.push_back(0x00);
    block.resize(n - digest.size(), 0x00);
    block.insert(block.end(), digest.begin(), digest.end());
    return RawRsa(key, block);
}

constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kRsa[] = "1.2.840.113549.1.1.1";

// An RFC 3161 timestamp attribute over |signatureValue| at 2021-01-01 by
// |tsa|, whose SignedData's certificates set holds |certificates| (any
// elements) in this order.
Bytes SignedToken(const pki::Cert &tsa, const std::vector<Bytes> &certificates, const Bytes &signatureValue,
                  Block how = Block::kDigestInfo)
{
    using namespace der;
    const std::string genTime = "20210101000000Z";
    const Bytes tst = Seq({Int(1), Oid("1.2.3.4"), Seq({Seq({Oid(kSha256), Null()}), Octets(pki::DigestOf(Digest::kSha256, signatureValue))}),
                           Int(7), Tlv(0x18, Bytes(genTime.begin(), genTime.end()))});
    std::vector<Bytes> attrs = {
        Seq({Oid("1.2.840.113549.1.9.3"), Set({Oid("1.2.840.113549.1.9.16.1.4")})}),
        Seq({Oid("1.2.840.113549.1.9.4"), Set({Octets(pki::DigestOf(Digest::kSha256, tst))})}),
    };
    std::sort(attrs.begin(), attrs.end());
    const Bytes content = Cat(attrs);
    const Bytes signerInfo = Seq({Int(1), Seq({tsa.IssuerDer(), IntBytes(tsa.SerialBytes())}),
                                  Seq({Oid(kSha256), Null()}), Tlv(0xA0, content), Seq({Oid(kRsa), Null()}),
                                  Octets(SignBlock(tsa.key(), Tlv(0x31, content), how))});
    const Bytes signedData = Seq({Int(3), Set({Seq({Oid(kSha256), Null()})}),
                                  Seq({Oid("1.2.840.113549.1.9.16.1.4"), Ctx(0, {Octets(tst)})}),
                                  Tlv(0xA0, Cat(certificates)), Set({signerInfo})});
    return Seq({Oid("1.3.6.1.4.1.311.3.3.1"),
                Set({Seq({Oid("1.2.840.113549.1.7.2"), Ctx(0, {signedData})})})});
}

// A PKCS #9 countersignature attribute over |signatureValue| at 2021-01-01
// by |signer| (SHA-256), its RSA block made |how|.
Bytes Countersignature(const pki::Cert &signer, const Bytes &signatureValue, Block how)
{
    using namespace der;
    const std::string utcTime = "210101000000Z";
    std::vector<Bytes> attrs = {
        Seq({Oid("1.2.840.113549.1.9.3"), Set({Oid("1.2.840.113549.1.7.1")})}),
        Seq({Oid("1.2.840.113549.1.9.5"), Set({Tlv(0x17, Bytes(utcTime.begin(), utcTime.end()))})}),
        Seq({Oid("1.2.840.113549.1.9.4"), Set({Octets(pki::DigestOf(Digest::kSha256, signatureValue))})}),
    };
    std::sort(attrs.begin(), attrs.end());
    const Bytes content = Cat(attrs);
    const Bytes signerInfo = Seq({Int(1), Seq({signer.IssuerDer(), IntBytes(signer.SerialBytes())}),
                                  Seq({Oid(kSha256), Null()}), Tlv(0xA0, content), Seq({Oid(kRsa), Null()}),
                                  Octets(SignBlock(signer.key(), Tlv(0x31, content), how))});
    return Seq({Oid("1.2.840.113549.1.9.6"), Set({signerInfo})});
}

// A signature by the rules PKI's leaf (root pinned), its blob and its value.
struct Signed {
    pki::Cert leaf, intermediate;
    SignOptions options;
    Bytes blob;
    authenticode::BlobLayout layout;
    Bytes value;
};

Signed SignedFile(const std::vector<pki::Cert> &extra)
{
    const RulesPki &p = RulesPki::Get();
    Signed s;
    s.intermediate = pki::Issue(CaProfile("Quarnel Rules Code Signing CA", 41, 0x41), &p.root);
    s.leaf = pki::Issue(LeafProfile(), &s.intermediate);
    s.options.certificates = {s.leaf, s.intermediate, p.root};
    s.options.certificates.insert(s.options.certificates.end(), extra.begin(), extra.end());
    s.blob = authenticode::Sign(Image(), s.leaf, s.options, &s.layout);
    s.value.assign(s.blob.begin() + static_cast<std::ptrdiff_t>(s.layout.signature),
                   s.blob.begin() + static_cast<std::ptrdiff_t>(s.layout.signature + s.layout.signatureSize));
    return s;
}

// The one countersignature of |s| with |attribute| added, as reported
// under the pinned policy; the signature itself must verify.
ReportTimestamp OnlyTimestamp(const Signed &s, const Bytes &attribute)
{
    SignOptions o = s.options;
    o.unauthenticatedAttributes = {attribute};
    const Bytes file = authenticode::SignImage(Image(), s.leaf, o);
    PolicyPtr policy = PinnedPolicy(RulesPki::Get().root.Thumbprint());
    SignatureReport *raw = nullptr;
    EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), 0);
    ReportPtr report(raw);
    if (report == nullptr || report->signatureCount != 1 || report->signatures[0].timestampCount != 1) {
        ADD_FAILURE() << "no single countersignature reported";
        return {};
    }
    EXPECT_EQ(report->signatures[0].verified, 1);
    return report->signatures[0].timestamps[0];
}

// The other choices of a certificate set beside certificates.
struct Choice {
    const char *name;
    Bytes element;
};
std::vector<Choice> OtherChoices()
{
    using namespace der;
    return {
        {"an extendedCertificate ([0])", Ctx(0, {Seq({Int(1)}), Seq({Oid(kRsa)}), Bits({1})})},
        {"a v1AttrCert ([1])", Ctx(1, {Seq({Int(0)}), Seq({Oid(kRsa)}), Bits({1})})},
        {"a v2AttrCert ([2])", Ctx(2, {Seq({Int(1)}), Seq({Oid(kRsa)}), Bits({1})})},
        {"an other certificate format ([3])", Ctx(3, {Oid("1.2.3.4"), Int(0)})},
    };
}

// A token's certificates set may hold each other choice: passed over,
// traced; an element that claims to be a certificate and is none still
// refuses the token, and only the token.
TEST(RealRules, TokenCertificateChoices)
{
    const RulesPki &p = RulesPki::Get();
    const Signed s = SignedFile({});
    for (const Choice &c : OtherChoices()) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const ReportTimestamp t =
            OnlyTimestamp(s, SignedToken(p.tsa, {p.tsa.Der(), p.tsaRoot.Der(), c.element}, s.value));
        EXPECT_EQ(t.verified, 1) << t.reason;
        EXPECT_TRUE(log.HasSubstring(std::string("RFC 3161 timestamp: element 2 of the certificates is ") + c.name +
                                     ", passed over"))
            << log.Dump();
    }
    using namespace der;
    for (const Bytes &bad : {Seq({Int(1)}), Int(5)}) {
        SCOPED_TRACE(ToHex(bad));
        const ReportTimestamp t = OnlyTimestamp(s, SignedToken(p.tsa, {p.tsa.Der(), p.tsaRoot.Der(), bad}, s.value));
        EXPECT_EQ(t.verified, 0);
        EXPECT_EQ(t.status, VERIFY_ERR_MALFORMED);
        EXPECT_STREQ(t.reason, "RFC 3161 timestamp refused: its certificate 2 cannot be read");
    }
}

// The DER elements inside |element| (after its tag and length).
std::vector<Bytes> Children(const Bytes &element)
{
    std::vector<Bytes> out;
    size_t at = element.size() > 1 && (element[1] & 0x80) != 0 ? 2 + (element[1] & 0x7F) : 2;
    while (at < element.size()) {
        const Bytes rest(element.begin() + static_cast<std::ptrdiff_t>(at), element.end());
        size_t length = rest[1];
        size_t header = 2;
        if ((length & 0x80) != 0) {
            header = 2 + (length & 0x7F);
            length = 0;
            for (size_t i = 2; i < header; ++i)
                length = length << 8 | rest[i];
        }
        out.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(header + length));
        at += header + length;
    }
    return out;
}

// |blob| (ContentInfo { OID, [0] SignedData }) with |element| inserted at
// |position| of SignedData's certificates set.
Bytes WithCertificateElement(const Bytes &blob, const Bytes &element, size_t position)
{
    using namespace der;
    std::vector<Bytes> info = Children(blob);
    std::vector<Bytes> signedData = Children(Children(info[1])[0]);
    std::vector<Bytes> certs = Children(signedData[3]);
    certs.insert(certs.begin() + static_cast<std::ptrdiff_t>(position), element);
    signedData[3] = Tlv(0xA0, Cat(certs));
    return Seq({info[0], Tlv(0xA0, Tlv(0x30, Cat(signedData)))});
}

}  // namespace
}  // namespace quarnel::test

namespace quarnel::test {
namespace {

// Netscape Cert Type does not restrict a TSA's chain: a TSA and its CA
// that allow SSL only still timestamp.
TEST(RealRules, NetscapeCertTypeInATsaChain)
{
    const RulesPki &p = RulesPki::Get();
    // A TSA chain whose CA and TSA allow SSL only: the timestamp still verifies.
    pki::CertProfile tsaCa = CaProfile("Quarnel Rules SSL-only TSA CA", 45, 0x45);
    tsaCa.extendedKeyUsage = {pki::kEkuTimeStamping};
    tsaCa.extraExtensions = {NetscapeCertType(0x06)};
    const pki::Cert tsaIntermediate = pki::Issue(tsaCa, &p.tsaRoot);
    pki::CertProfile tsaProfile;
    tsaProfile.serial = {0x46};
    tsaProfile.subject = {{"CN", "Quarnel Rules SSL TSA", pki::StringType::kPrintable}};
    tsaProfile.keyUsage = pki::kDigitalSignature;
    tsaProfile.extendedKeyUsage = {pki::kEkuTimeStamping};
    tsaProfile.extendedKeyUsageCritical = true;
    tsaProfile.extraExtensions = {NetscapeCertType(0x80)};
    tsaProfile.keySlot = 44;
    tsaProfile.notBefore = "150101000000Z";
    const pki::Cert tsa = pki::Issue(tsaProfile, &tsaIntermediate);
    const Signed s = SignedFile({});
    const Bytes token = SignedToken(tsa, {tsa.Der(), tsaIntermediate.Der(), p.tsaRoot.Der()}, s.value);
    const ReportTimestamp t = OnlyTimestamp(s, token);
    EXPECT_EQ(t.verified, 1) << t.reason;
}

// certificatePolicies is processed with no policy required: a well-formed
// one, critical, restricts neither a code-signing nor a TSA chain; a
// critical one that is not of its strict form refuses, with its own
// message; a non-critical one is not read. The policy extensions that can
// require an explicit policy stay unprocessed, so critical they refuse.
TEST(RealRules, CertificatePolicies)
{
    using namespace der;
    const RulesPki &p = RulesPki::Get();
    constexpr char kPolicies[] = "2.5.29.32";
    const Bytes cps = Seq({Oid("1.3.6.1.5.5.7.2.1"), Tlv(0x16, {'h', 't', 't', 'p', ':', '/', '/', 'x'})});
    const Bytes notice = Seq({Oid("1.3.6.1.5.5.7.2.2"), Seq({Bmp(u"Legal")})});
    const Bytes policy = Oid("1.3.6.1.4.1.311.46.3");
    struct Case {
        const char *name;
        pki::RawExtension extension;
        bool bReadable;
        const char *refused;  // "" when the chain verifies, else the reason's tail
    } cases[] = {
        {"one policy with a CPS and a user notice, as Microsoft's Time-Stamp PCA 2010",
         {kPolicies, true, Seq({Seq({policy, Seq({cps, notice})})})}, true, ""},
        {"two policies, one of them anyPolicy, no qualifiers",
         {kPolicies, true, Seq({Seq({policy}), Seq({Oid("2.5.29.32.0")})})}, true, ""},
        {"not critical and unreadable: not read", {kPolicies, false, Seq({})}, true, ""},
        {"no policy", {kPolicies, true, Seq({})}, false, ""},
        {"a policy named twice", {kPolicies, true, Seq({Seq({policy}), Seq({policy, Seq({cps})})})}, false, ""},
        {"an empty list of qualifiers", {kPolicies, true, Seq({Seq({policy, Seq({})})})}, false, ""},
        {"a qualifier without its value", {kPolicies, true, Seq({Seq({policy, Seq({Seq({Oid("1.3.6.1.5.5.7.2.1")})})})})},
         false, ""},
        {"a third element in PolicyInformation", {kPolicies, true, Seq({Seq({policy, Seq({cps}), Null()})})}, false, ""},
        {"an identifier that is not an OID", {kPolicies, true, Seq({Seq({Int(3)})})}, false, ""},
        {"an OID with a padded subidentifier", {kPolicies, true, Seq({Seq({Tlv(0x06, {0x2B, 0x80, 0x06})})})}, false,
         ""},
        {"a length not in its shortest form", {kPolicies, true, Hex("30 81 07 30 05 06 03 2b 06 01")}, false, ""},
        {"critical policyConstraints", {"2.5.29.36", true, Seq({Tlv(0x80, {0x00})})}, true,
         "carries the critical extension 2.5.29.36, which the library does not process"},
        {"critical inhibitAnyPolicy", {"2.5.29.54", true, Int(0)}, true,
         "carries the critical extension 2.5.29.54, which the library does not process"},
        {"critical policyMappings", {"2.5.29.33", true, Seq({Seq({policy, Oid("1.2.3.4")})})}, true,
         "carries the critical extension 2.5.29.33, which the library does not process"},
    };
    const Signed plain = SignedFile({});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // On the code-signing CA (certificate 1) and on the signer (certificate 0).
        for (const bool bOnLeaf : {false, true}) {
            SCOPED_TRACE(bOnLeaf ? "on the signer" : "on the CA");
            pki::CertProfile ca = CaProfile("Quarnel Rules Code Signing CA", 41, 0x41);
            pki::CertProfile leafProfile = LeafProfile();
            (bOnLeaf ? leafProfile : ca).extraExtensions = {c.extension};
            const pki::Cert intermediate = pki::Issue(ca, &p.root);
            const pki::Cert leaf = pki::Issue(leafProfile, &intermediate);
            SignOptions o;
            o.certificates = {leaf, intermediate, p.root};
            PolicyPtr policy = PinnedPolicy(p.root.Thumbprint());
            const VerifyResult r = VerifyBytes(policy.get(), authenticode::SignImage(Image(), leaf, o));
            const std::string who = bOnLeaf ? "Certificate 0 " : "Certificate 1 ";
            const std::string reason = !c.bReadable ? who + "has an unreadable certificatePolicies extension"
                                       : c.refused[0] != '\0' ? who + c.refused : "";
            EXPECT_EQ(r.status, reason.empty() ? VERIFY_OK : VERIFY_ERR_CHAIN) << r.reason;
            EXPECT_EQ(std::string(r.reason), reason);
        }
        // On a TSA's CA (certificate 1 of the token's set).
        pki::CertProfile tsaCa = CaProfile("Quarnel Rules Policy TSA CA", 45, 0x45);
        tsaCa.extendedKeyUsage = {pki::kEkuTimeStamping};
        tsaCa.extraExtensions = {c.extension};
        const pki::Cert tsaIntermediate = pki::Issue(tsaCa, &p.tsaRoot);
        pki::CertProfile tsaProfile;
        tsaProfile.serial = {0x46};
        tsaProfile.subject = {{"CN", "Quarnel Rules Policy TSA", pki::StringType::kPrintable}};
        tsaProfile.keyUsage = pki::kDigitalSignature;
        tsaProfile.extendedKeyUsage = {pki::kEkuTimeStamping};
        tsaProfile.extendedKeyUsageCritical = true;
        tsaProfile.keySlot = 44;
        tsaProfile.notBefore = "150101000000Z";
        const pki::Cert tsa = pki::Issue(tsaProfile, &tsaIntermediate);
        const ReportTimestamp t =
            OnlyTimestamp(plain, SignedToken(tsa, {tsa.Der(), tsaIntermediate.Der(), p.tsaRoot.Der()}, plain.value));
        const std::string reason = !c.bReadable ? "Certificate 1 has an unreadable certificatePolicies extension"
                                   : c.refused[0] != '\0' ? std::string("Certificate 1 ") + c.refused : "";
        EXPECT_EQ(t.verified, reason.empty() ? 1 : 0) << t.reason;
        EXPECT_EQ(std::string(t.reason), reason);
    }
}

// The signature's own certificates set may hold the other choices too; the
// certificates keep their numbers in the collection.
TEST(RealRules, SignatureCertificateChoices)
{
    const Signed s = SignedFile({});
    PolicyPtr policy = PinnedPolicy(RulesPki::Get().root.Thumbprint());
    for (const Choice &c : OtherChoices()) {
        SCOPED_TRACE(c.name);
        const Bytes file = AttachSignature(Image(), WithCertificateElement(s.blob, c.element, 1));
        LogCapture log;
        const VerifyResult r = VerifyBytes(policy.get(), file);
        EXPECT_EQ(r.status, VERIFY_OK) << r.reason;
        EXPECT_TRUE(log.HasSubstring(std::string("The signature: element 1 of the certificates is ") + c.name +
                                     ", passed over"))
            << log.Dump();
        SignatureReport *raw = nullptr;
        EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), 0);
        ReportPtr report(raw);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->signatures[0].certificateCount, 3u);
        ASSERT_EQ(report->signatures[0].chainCount, 3u);
        EXPECT_EQ(report->signatures[0].chain[2], 2u);  // the root, third certificate of the collection
    }
    const Bytes file = AttachSignature(Image(), WithCertificateElement(s.blob, der::Seq({der::Int(1)}), 1));
    const VerifyResult r = VerifyBytes(policy.get(), file);
    EXPECT_EQ(r.status, VERIFY_ERR_MALFORMED) << r.reason;
}

// A PKCS #9 countersignature may hold the bare digest, when the block is
// otherwise exact and the digest has the countersignature's length; nothing
// else may: not a token, not the file's signer, not a certificate link.
TEST(RealRules, BareDigest)
{
    const RulesPki &p = RulesPki::Get();
    const Signed s = SignedFile({p.tsa, p.tsaRoot});
    struct Case {
        const char *name;
        Block how;
        int verified;
        const char *trace;
    } cases[] = {
        {"with DigestInfo", Block::kDigestInfo, 1, "Countersignature 0 at 2021-01-01T00:00:00Z"},
        {"bare", Block::kBare, 1,
         "Countersignature: its RSA block holds the bare SHA256 digest of its attributes, without DigestInfo"},
        {"short padding", Block::kShortPadding, 0,
         "Bare digest: 7 bytes FF, then 00: not a padding of at least 8 bytes FF and 00"},
        {"a SHA-1 digest for SHA-256", Block::kSha1Length, 0, "Bare digest: 20 bytes follow the padding, the digest has 32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const ReportTimestamp t = OnlyTimestamp(s, Countersignature(p.tsa, s.value, c.how));
        EXPECT_EQ(t.verified, c.verified) << t.reason;
        if (c.verified == 0) {
            EXPECT_EQ(t.status, VERIFY_ERR_SIGNER);
            EXPECT_STREQ(t.reason, "Countersignature refused: its RSA signature does not verify");
        }
        EXPECT_TRUE(log.HasSubstring(c.trace)) << log.Dump();
    }

    // An RFC 3161 token's signer.
    const Signed plain = SignedFile({});
    const ReportTimestamp t = OnlyTimestamp(plain, SignedToken(p.tsa, {p.tsa.Der(), p.tsaRoot.Der()}, plain.value, Block::kBare));
    EXPECT_EQ(t.verified, 0);
    EXPECT_EQ(t.status, VERIFY_ERR_SIGNER);
    EXPECT_STREQ(t.reason, "RFC 3161 timestamp refused: its RSA signature does not verify");

    PolicyPtr policy = PinnedPolicy(p.root.Thumbprint());
    // The file's signer: its attributes' digest, bare, in place of its signature.
    {
        const unsigned char *q = plain.blob.data();
        std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &q, static_cast<long>(plain.blob.size())),
                                                         PKCS7_free);
        ASSERT_TRUE(p7);
        PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        unsigned char *attrs = nullptr;
        const int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(si->auth_attr), &attrs,
                                    ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
        ASSERT_GT(n, 0);
        const Bytes set(attrs, attrs + n);
        OPENSSL_free(attrs);
        const Bytes bare = SignBlock(plain.leaf.key(), set, Block::kBare);
        ASSERT_EQ(bare.size(), plain.layout.signatureSize);
        Bytes blob = plain.blob;
        std::copy(bare.begin(), bare.end(), blob.begin() + static_cast<std::ptrdiff_t>(plain.layout.signature));
        const VerifyResult r = VerifyBytes(policy.get(), AttachSignature(Image(), blob));
        EXPECT_EQ(r.status, VERIFY_ERR_SIGNER) << r.reason;
        // And with its real signature it verifies.
        EXPECT_EQ(VerifyBytes(policy.get(), AttachSignature(Image(), plain.blob)).status, VERIFY_OK);
    }
    // A certificate link: the leaf signed by its CA with a bare digest.
    {
        using namespace der;
        const Bytes tbs = plain.leaf.TbsDer();
        const Bytes leafDer = Seq({tbs, Seq({Oid("1.2.840.113549.1.1.11"), Null()}),
                                   Bits(SignBlock(plain.intermediate.key(), tbs, Block::kBare))});
        const pki::Cert bareLeaf = pki::FromDer(leafDer);
        ASSERT_TRUE(bareLeaf);
        SignOptions o = plain.options;
        o.certificates[0] = bareLeaf;
        const Bytes file = authenticode::SignImage(Image(), plain.leaf, o);
        const VerifyResult r = VerifyBytes(policy.get(), file);
        EXPECT_EQ(r.status, VERIFY_ERR_CHAIN) << r.reason;
    }
}

// A chain that ends untrusted at a certificate with the subject and key of
// one the policy trusts, under another thumbprint (a cross-signed copy of a
// root), says so and names the fix; following it verifies.
TEST(RealRules, CrossSignedCopyOfATrustedRoot)
{
    const RulesPki &p = RulesPki::Get();
    const pki::Cert root = pki::Issue(CaProfile("Quarnel Rules Cross Root", 47, 0x47));
    const pki::Cert oldRoot = pki::Issue(CaProfile("Quarnel Rules Old Root", 48, 0x48));
    const pki::Cert copy = pki::Issue(CaProfile("Quarnel Rules Cross Root", 47, 0x49), &oldRoot);
    pki::CertProfile utf8 = CaProfile("Quarnel Rules Cross Root", 47, 0x4A);
    for (pki::NameEntry &e : utf8.subject)
        e.stringType = pki::StringType::kUtf8;
    const pki::Cert reencoded = pki::Issue(utf8);  // the same text and key, self-signed
    const pki::Cert leaf = pki::Issue(LeafProfile(), &root);
    SignOptions o;
    o.certificates = {leaf, copy, reencoded};
    const Bytes file = authenticode::SignImage(Image(), leaf, o);
    const std::string copySha1 = [&] {
        std::string hex = der::ToHex(copy.Thumbprint());
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        return hex;
    }();
    const std::string hint = "Chain ends untrusted at certificate 1, issued by [O=Quarnel Real Rules, CN=Quarnel Rules "
                             "Old Root]: the file embeds a cross-signed copy of [O=Quarnel Real Rules, CN=Quarnel Rules "
                             "Cross Root]; trust it with --trust-pem, or pin thumbprint " + copySha1;
    const Bytes unrelated = p.tsaRoot.Thumbprint();
    const Bytes rootDer = root.Der();
    const std::string untrusted = "Chain ends untrusted at certificate 1 [O=Quarnel Real Rules, CN=Quarnel Rules Cross "
                                  "Root], thumbprint " + copySha1 + ", issued by [O=Quarnel Real Rules, CN=Quarnel "
                                  "Rules Old Root], which is neither embedded nor an anchor of the policy";
    const auto pinHint = [](const Bytes &pin) {
        std::string hex = der::ToHex(pin);
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        return "; pin " + hex + " names no certificate of the signature: a root it does not embed is trusted with "
               "--trust-pem";
    };
    struct Case {
        const char *name;
        std::function<void(TrustPolicy *)> trust;
        int32_t status;
        std::string reason;
    } cases[] = {
        {"the root as a timestamp anchor only",
         [&](TrustPolicy *t) {
             ASSERT_EQ(TrustPolicyAddThumbprint(t, unrelated.data(), 20), 0);
             ASSERT_EQ(TrustPolicyAddTimestampAnchor(t, rootDer.data(), static_cast<uint32_t>(rootDer.size())), 0);
         },
         VERIFY_ERR_UNTRUSTED, hint},
        {"an embedded copy of the root in another encoding, pinned",
         [&](TrustPolicy *t) {
             const Bytes pin = reencoded.Thumbprint();
             ASSERT_EQ(TrustPolicyAddThumbprint(t, pin.data(), 20), 0);
         },
         VERIFY_ERR_UNTRUSTED, hint},
        {"the root's thumbprint alone: it names no certificate of the signature",
         [&](TrustPolicy *t) {
             const Bytes pin = root.Thumbprint();
             ASSERT_EQ(TrustPolicyAddThumbprint(t, pin.data(), 20), 0);
         },
         VERIFY_ERR_UNTRUSTED, untrusted + pinHint(root.Thumbprint())},
        {"the root's SHA-256 thumbprint alone",
         [&](TrustPolicy *t) {
             const Bytes pin = pki::DigestOf(Digest::kSha256, rootDer);
             ASSERT_EQ(TrustPolicyAddThumbprint(t, pin.data(), 32), 0);
         },
         VERIFY_ERR_UNTRUSTED, untrusted + pinHint(pki::DigestOf(Digest::kSha256, rootDer))},
        {"the built-in roots: the table's entries are not named",
         [&](TrustPolicy *t) { ASSERT_EQ(TrustPolicyAddBuiltinRoots(t), 0); }, VERIFY_ERR_UNTRUSTED, untrusted},
        {"the fix: the root as an anchor",
         [&](TrustPolicy *t) {
             ASSERT_EQ(TrustPolicyAddAnchor(t, rootDer.data(), static_cast<uint32_t>(rootDer.size())), 0);
         },
         VERIFY_OK, ""},
        {"the fix: the copy pinned",
         [&](TrustPolicy *t) {
             const Bytes pin = copy.Thumbprint();
             ASSERT_EQ(TrustPolicyAddThumbprint(t, pin.data(), 20), 0);
         },
         VERIFY_OK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyPtr policy(TrustPolicyCreate());
        ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
        c.trust(policy.get());
        const VerifyResult r = VerifyBytes(policy.get(), file);
        EXPECT_EQ(r.status, c.status) << r.reason;
        const std::string reason = r.reason;
        EXPECT_TRUE(c.reason.empty() ? reason.empty()
                                     : reason.size() >= c.reason.size() &&
                                           reason.compare(reason.size() - c.reason.size(), c.reason.size(), c.reason) == 0)
            << reason;
    }
}

// The pinned root may sit in a timestamp token's bag rather than the
// signature's: the chain that ends at its cross-signed copy still names it,
// and a pin is matched against the tokens' bags too.
TEST(RealRules, CrossSignedCopyWithTheRootInATokensBag)
{
    const RulesPki &p = RulesPki::Get();
    const pki::Cert root = pki::Issue(CaProfile("Quarnel Rules Cross Root", 47, 0x47));
    const pki::Cert oldRoot = pki::Issue(CaProfile("Quarnel Rules Old Root", 48, 0x48));
    const pki::Cert copy = pki::Issue(CaProfile("Quarnel Rules Cross Root", 47, 0x49), &oldRoot);
    const pki::Cert leaf = pki::Issue(LeafProfile(), &root);
    SignOptions o;
    o.certificates = {leaf, copy};
    authenticode::BlobLayout layout;
    const Bytes blob = authenticode::Sign(Image(), leaf, o, &layout);
    const Bytes value(blob.begin() + static_cast<std::ptrdiff_t>(layout.signature),
                      blob.begin() + static_cast<std::ptrdiff_t>(layout.signature + layout.signatureSize));
    o.unauthenticatedAttributes = {SignedToken(p.tsa, {p.tsa.Der(), p.tsaRoot.Der(), root.Der()}, value)};
    const Bytes file = authenticode::SignImage(Image(), leaf, o);
    std::string copySha1 = der::ToHex(copy.Thumbprint());
    copySha1.erase(std::remove(copySha1.begin(), copySha1.end(), ' '), copySha1.end());
    const std::string hint = "Chain ends untrusted at certificate 1, issued by [O=Quarnel Real Rules, CN=Quarnel Rules "
                             "Old Root]: the file embeds a cross-signed copy of [O=Quarnel Real Rules, CN=Quarnel Rules "
                             "Cross Root]; trust it with --trust-pem, or pin thumbprint " + copySha1;
    PolicyPtr policy = PinnedPolicy(root.Thumbprint());  // and the TSA's root
    const VerifyResult r = VerifyBytes(policy.get(), file);
    EXPECT_EQ(r.status, VERIFY_ERR_UNTRUSTED) << r.reason;
    EXPECT_EQ(std::string(r.reason), hint);
    // A pin that names a certificate of the token's bag (the TSA's root)
    // names a certificate of the signature: no pin is said to name none.
    {
        PolicyPtr tsaOnly(TrustPolicyCreate());
        ASSERT_EQ(TrustPolicyAddPublisher(tsaOnly.get(), kPublisher), 0);
        const Bytes pin = p.tsaRoot.Thumbprint();
        ASSERT_EQ(TrustPolicyAddThumbprint(tsaOnly.get(), pin.data(), 20), 0);
        const VerifyResult only = VerifyBytes(tsaOnly.get(), file);
        EXPECT_EQ(only.status, VERIFY_ERR_UNTRUSTED) << only.reason;
        EXPECT_EQ(std::string(only.reason),
                  "Chain ends untrusted at certificate 1 [O=Quarnel Real Rules, CN=Quarnel Rules Cross Root], "
                  "thumbprint " + copySha1 + ", issued by [O=Quarnel Real Rules, CN=Quarnel Rules Old Root], which is "
                  "neither embedded nor an anchor of the policy");
    }
    // The token itself verifies: its bag holds the TSA's root, pinned.
    SignatureReport *raw = nullptr;
    EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), -1);
    ReportPtr report(raw);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->signatures[0].timestampCount, 1u);
    EXPECT_EQ(report->signatures[0].timestamps[0].verified, 1) << report->signatures[0].timestamps[0].reason;
}
}  // namespace
}  // namespace quarnel::test
