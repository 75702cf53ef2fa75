/* SPDX-License-Identifier: Apache-2.0 */
// ECDSA under a prepared policy: files signed by osslsigncode with EC keys on
// P-256, P-384 and P-521 under their anchors, chains that mix RSA and ECDSA,
// every digest, an ECDSA timestamping authority (osslsigncode's built-in
// TSA); each refusal with its own reason (explicit parameters, other curves,
// a point off its curve or of another curve's size, a signature value that
// is not strict DER, the EC floor, a digest other than the signer's); the
// report's key; and VerifySignature and VerifySignatureWithPolicy, which stay
// RSA-only.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "handles.h"
#include "log_capture.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::Layout;
using authenticode::SignOptions;
using pki::Digest;

constexpr char kPublisher[] = "Pravik Technology Inc.";


pki::CertProfile CaProfile(const std::string &cn, uint8_t serial, pki::KeyHandle key)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"O", "Quarnel EC Test", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    s.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    s.key = std::move(key);  // null: an RSA key
    s.keySlot = 30;
    return s;
}

pki::Cert Ca(const std::string &cn, uint8_t serial, pki::KeyHandle key, const pki::Cert *issuer = nullptr,
             Digest digest = Digest::kSha256)
{
    pki::CertProfile s = CaProfile(cn, serial, std::move(key));
    s.digest = digest;
    return pki::Issue(s, issuer);
}

pki::Cert Leaf(const pki::Cert &issuer, pki::KeyHandle key, uint8_t serial, Digest digest = Digest::kSha256,
               std::vector<std::string> eku = {pki::kEkuCodeSigning})
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"CN", kPublisher, pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = std::move(eku);
    s.key = std::move(key);
    s.keySlot = 31;
    s.digest = digest;
    return pki::Issue(s, &issuer);
}

// The CAs the rows share, made once.
struct EcPki {
    pki::Cert p256, p384, p521, rsa;  // roots
    pki::Cert p384UnderRsa;           // an EC intermediate under the RSA root
    pki::Cert k256UnderP256;          // a secp256k1 intermediate under the P-256 root
    pki::Cert tsaRoot, tsa;           // an ECDSA timestamping authority
    static const EcPki &Get()
    {
        static const EcPki p = [] {
            EcPki t;
            t.p256 = Ca("EC Root P-256", 0x01, pki::EcKey("P-256"));
            t.p384 = Ca("EC Root P-384", 0x02, pki::EcKey("P-384"), nullptr, Digest::kSha384);
            t.p521 = Ca("EC Root P-521", 0x03, pki::EcKey("P-521"), nullptr, Digest::kSha512);
            t.rsa = Ca("RSA Root", 0x04, nullptr);
            t.p384UnderRsa = Ca("EC CA P-384 under RSA", 0x05, pki::EcKey("P-384"), &t.rsa);
            t.k256UnderP256 = Ca("EC CA secp256k1", 0x06, pki::EcKey("secp256k1"), &t.p256);
            t.tsaRoot = Ca("EC TSA Root P-384", 0x07, pki::EcKey("P-384"), nullptr, Digest::kSha384);
            pki::CertProfile s;
            s.serial = {0x08};
            s.subject = {{"CN", "Quarnel EC TSA", pki::StringType::kPrintable}};
            s.keyUsage = pki::kDigitalSignature;
            s.extendedKeyUsage = {pki::kEkuTimeStamping};
            s.extendedKeyUsageCritical = true;
            s.key = pki::EcKey("P-256");
            s.digest = Digest::kSha384;
            t.tsa = pki::Issue(s, &t.tsaRoot);
            return t;
        }();
        return p;
    }
};

PolicyPtr PolicyFor(const std::vector<const pki::Cert *> &anchors, int64_t minEcBits = -1)
{
    PolicyPtr policy(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    for (const pki::Cert *a : anchors) {
        const Bytes der = a->Der();
        EXPECT_EQ(TrustPolicyAddAnchor(policy.get(), der.data(), static_cast<uint32_t>(der.size())), 0);
    }
    if (minEcBits >= 0) {
        EXPECT_EQ(TrustPolicySetOption(policy.get(), POLICY_MIN_EC_BITS, minEcBits), 0);
    }
    return policy;
}

struct Verdict {
    int32_t ret = -1;
    int32_t status = -1;
    std::string reason;
};

Verdict Verify(const TrustPolicy *pPolicy, const Bytes &image)
{
    VerifyResult result{};
    result.cbSize = sizeof result;
    Verdict v;
    v.ret = VerifyMemory(pPolicy, image.data(), image.size(), &result);
    v.status = result.status;
    v.reason = result.reason;
    return v;
}

Bytes Image() { return authenticode::TestImage(Layout::kPe32Plus); }

// |cert| with its SubjectPublicKeyInfo replaced by |spki| and signed again
// by |issuerKey|, with the subject's own private key.
pki::Cert WithSpki(const pki::Cert &cert, const Bytes &spki, EVP_PKEY *issuerKey, Digest digest = Digest::kSha256)
{
    const Bytes tbs = cert.TbsDer();
    std::vector<Bytes> fields = der::Children(tbs, 0);
    const size_t p = !fields.empty() && fields[0][0] == 0xA0 ? 1 : 0;
    fields[p + 5] = spki;
    const Bytes certDer = pki::SignTbs(der::Tlv(0x30, der::Cat(fields)), issuerKey, digest);
    pki::Cert parsed = pki::FromDer(certDer);
    EXPECT_TRUE(parsed) << "the edited certificate does not parse";
    return pki::Cert(parsed.x509Handle(), cert.keyHandle());
}

Bytes SpkiOf(EVP_PKEY *key)
{
    unsigned char *out = nullptr;
    const int n = i2d_PUBKEY(key, &out);
    Bytes spki(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return spki;
}

// The leaf's key written with the explicit parameters of its own curve.
Bytes ExplicitSpki(const pki::Cert &leaf)
{
    EVP_PKEY *copy = EVP_PKEY_dup(leaf.key());
    EXPECT_EQ(EVP_PKEY_set_utf8_string_param(copy, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT), 1);
    Bytes spki = SpkiOf(copy);
    EVP_PKEY_free(copy);
    return spki;
}

// An Ecdsa-Sig-Value SEQUENCE { r, s } with a 00 before r: not minimal.
void PadR(Bytes &sig)
{
    ASSERT_GE(sig.size(), 8u);
    ASSERT_LT(sig[1], 0x7F);
    const uint8_t rLength = sig[3];
    Bytes out = {0x30, static_cast<uint8_t>(sig[1] + 1), 0x02, static_cast<uint8_t>(rLength + 1), 0x00};
    out.insert(out.end(), sig.begin() + 4, sig.end());
    sig = out;
}

struct Row {
    const char *name;
    std::function<Bytes()> file;
    std::function<PolicyPtr()> policy;
    int32_t status;   // VERIFY_OK or the refusal's
    const char *reason;  // the whole reason, or its start when it ends with "..."
};

void RunRows(const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes image = row.file();
        ASSERT_FALSE(image.empty());
        PolicyPtr policy = row.policy();
        LogCapture log;
        const Verdict v = Verify(policy.get(), image);
        EXPECT_EQ(v.ret, row.status == VERIFY_OK ? 0 : -1) << log.Dump();
        EXPECT_EQ(v.status, row.status) << v.reason;
        std::string want = row.reason;
        const bool bPrefix = want.ends_with("...");
        if (bPrefix)
            want.resize(want.size() - 3);
        EXPECT_EQ(bPrefix ? v.reason.substr(0, want.size()) : v.reason, want) << log.Dump();
        // The deciding record is logged at priority 2.
        if (row.status != VERIFY_OK && bPrefix) {
            EXPECT_EQ(log.FirstAt(2).substr(0, want.size()), want) << log.Dump();
        } else if (row.status != VERIFY_OK) {
            EXPECT_TRUE(log.Has(want + "\n", 2)) << log.Dump();
        }
    }
}

// osslsigncode signs with EC keys on each curve and each digest; mixed chains.
TEST(VerifyEcdsa, OsslsigncodeFilesVerifyUnderTheirAnchors)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const EcPki &p = EcPki::Get();
    const pki::Cert l256 = Leaf(p.p256, pki::EcKey("P-256"), 0x20);
    const pki::Cert l384 = Leaf(p.p384, pki::EcKey("P-384"), 0x21, Digest::kSha384);
    const pki::Cert l521 = Leaf(p.p521, pki::EcKey("P-521"), 0x22, Digest::kSha512);
    const pki::Cert l256UnderRsa = Leaf(p.p384UnderRsa, pki::EcKey("P-256"), 0x23);
    const pki::Cert rsaUnderP256 = Leaf(p.p256, nullptr, 0x24);
    auto sign = [](const pki::Cert &leaf, std::vector<pki::Cert> certs, Digest digest) {
        return [=] { return authenticode::OsslSign(Image(), leaf, certs, digest); };
    };
    auto anchored = [](const pki::Cert &root) { return [&root] { return PolicyFor({&root}); }; };
    RunRows({
        {"P-256 under P-256, SHA-256", sign(l256, {l256}, Digest::kSha256), anchored(p.p256), VERIFY_OK, ""},
        {"P-384 under P-384, SHA-384", sign(l384, {l384}, Digest::kSha384), anchored(p.p384), VERIFY_OK, ""},
        {"P-521 under P-521, SHA-512", sign(l521, {l521}, Digest::kSha512), anchored(p.p521), VERIFY_OK, ""},
        {"P-256 signing with SHA-1", sign(l256, {l256}, Digest::kSha1), anchored(p.p256), VERIFY_OK, ""},
        {"P-521 signing with SHA-256", sign(l521, {l521}, Digest::kSha256), anchored(p.p521), VERIFY_OK, ""},
        {"EC leaf, EC intermediate, RSA root", sign(l256UnderRsa, {l256UnderRsa, p.p384UnderRsa}, Digest::kSha256),
         anchored(p.rsa), VERIFY_OK, ""},
        {"RSA leaf under an EC root", sign(rsaUnderP256, {rsaUnderP256}, Digest::kSha256), anchored(p.p256),
         VERIFY_OK, ""},
        {"the root embedded and pinned", sign(l384, {l384, p.p384}, Digest::kSha384),
         [&] {
             PolicyPtr policy(TrustPolicyCreate());
             EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
             const Bytes t = p.p384.Thumbprint();
             EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), t.data(), 20), 0);
             return policy;
         },
         VERIFY_OK, ""},
        {"P-384 under another curve's anchor", sign(l384, {l384}, Digest::kSha384), anchored(p.p256),
         VERIFY_ERR_UNTRUSTED, "Chain ends untrusted at certificate 0 [CN=Pravik Technology Inc.]..."},
    });
}

// Each refusal has its own reason, at priority 2.
TEST(VerifyEcdsa, EachRefusalHasItsOwnReason)
{
    const EcPki &p = EcPki::Get();
    const pki::Cert l256 = Leaf(p.p256, pki::EcKey("P-256"), 0x30);
    const pki::Cert l384 = Leaf(p.p384, pki::EcKey("P-384"), 0x31, Digest::kSha384);
    auto signedBy = [](const pki::Cert &leaf, std::vector<pki::Cert> certs, SignOptions o = {}) {
        return [=]() mutable {
            o.certificates = certs;
            return authenticode::SignImage(Image(), leaf, o);
        };
    };
    auto under256 = [&] { return PolicyFor({&p.p256}); };
    SignOptions padded;
    padded.editSignature = PadR;
    SignOptions trailing;
    trailing.editSignature = [](Bytes &sig) { sig.push_back(0x00); };
    SignOptions flipped;
    flipped.flipSignatureByte = true;
    SignOptions otherDigest;
    otherDigest.signatureAlgorithmOid = "1.2.840.10045.4.3.3";  // ecdsa-with-SHA384 over a SHA-256 signature
    SignOptions bareKeyAlgorithm;
    bareKeyAlgorithm.signatureAlgorithmOid = "1.2.840.10045.2.1";  // id-ecPublicKey: the digest is digestAlgorithm's

    const pki::Cert explicitLeaf = WithSpki(l256, ExplicitSpki(l256), p.p256.key());
    const pki::Cert k256 = Leaf(p.p256, pki::EcKey("secp256k1"), 0x32);
    const pki::Cert brainpool = Leaf(p.p256, pki::EcKey("brainpoolP256r1"), 0x33);
    Bytes offSpki = SpkiOf(l256.key());
    offSpki.back() ^= 0x01;
    const pki::Cert offCurve = WithSpki(l256, offSpki, p.p256.key());
    // namedCurve P-256 over a P-384 point.
    const Bytes p384Bits = l384.PublicKeyBits();
    const Bytes mislabelled = der::Seq({der::Seq({der::Oid("1.2.840.10045.2.1"), der::Oid("1.2.840.10045.3.1.7")}),
                                        der::Tlv(0x03, p384Bits)});
    const pki::Cert wrongCurve = WithSpki(l384, mislabelled, p.p256.key(), Digest::kSha384);
    const pki::Cert l384Under256 = Leaf(p.p256, pki::EcKey("P-384"), 0x35);
    const pki::Cert underK256 = Leaf(p.k256UnderP256, pki::EcKey("P-256"), 0x34);
    // 70 EC CAs named as the leaf's issuer, none with its key: each is an
    // ECDSA link check, counted against the verification's budget.
    const pki::Cert bagCa = Ca("EC Bag CA", 0x36, pki::EcKey("P-256"), &p.p256);
    const pki::Cert bagLeaf = Leaf(bagCa, pki::EcKey("P-256"), 0x37);
    std::vector<pki::Cert> bag = {bagLeaf};
    for (int i = 0; i < 70; ++i)
        bag.push_back(Ca("EC Bag CA", static_cast<uint8_t>(0x60 + i), pki::EcKey("P-256")));

    RunRows({
        {"test signer, P-256", signedBy(l256, {l256}), under256, VERIFY_OK, ""},
        {"id-ecPublicKey as the signature algorithm", signedBy(l256, {l256}, bareKeyAlgorithm), under256, VERIFY_OK,
         ""},
        {"explicit parameters copying P-256's", signedBy(explicitLeaf, {explicitLeaf}), under256, VERIFY_ERR_SIGNER,
         "Signing cert has an EC key with explicit curve parameters, which are refused"},
        {"secp256k1", signedBy(k256, {k256}), under256, VERIFY_ERR_SIGNER,
         "Signing cert has an EC key on curve 1.3.132.0.10, which is not P-256, P-384 or P-521"},
        {"brainpoolP256r1", signedBy(brainpool, {brainpool}), under256, VERIFY_ERR_SIGNER,
         "Signing cert has an EC key on curve 1.3.36.3.3.2.8.1.1.7, which is not P-256, P-384 or P-521"},
        {"a point off the curve", signedBy(offCurve, {offCurve}), under256, VERIFY_ERR_SIGNER,
         "Signing cert has an EC key whose point is not on curve P-256"},
        {"a P-384 point named P-256", signedBy(wrongCurve, {wrongCurve}), under256, VERIFY_ERR_SIGNER,
         "Signing cert has an EC key whose point does not have the size of a P-256 point"},
        {"a non-minimal INTEGER in the signature", signedBy(l256, {l256}, padded), under256, VERIFY_ERR_MALFORMED,
         "The signer: its ECDSA signature value has a length or an INTEGER that is not minimally encoded"},
        {"a byte after the signature", signedBy(l256, {l256}, trailing), under256, VERIFY_ERR_MALFORMED,
         "The signer: its ECDSA signature value has bytes after its Ecdsa-Sig-Value"},
        {"a signature that does not verify", signedBy(l256, {l256}, flipped), under256, VERIFY_ERR_SIGNER,
         "The signer's ECDSA signature does not verify"},
        {"ecdsa-with-SHA384 over SHA-256", signedBy(l256, {l256}, otherDigest), under256, VERIFY_ERR_MALFORMED,
         "SignerInfo digestEncryptionAlgorithm names SHA384, another digest than its digestAlgorithm SHA256"},
        {"a P-256 signer under a floor of 384 bits", signedBy(l256, {l256}), [&] { return PolicyFor({&p.p256}, 384); },
         VERIFY_ERR_WEAK, "Signing cert has a 256-bit EC key, smaller than the policy's floor of 384 bits"},
        {"a P-256 anchor under a floor of 384 bits", signedBy(l384Under256, {l384Under256}),
         [&] { return PolicyFor({&p.p256}, 384); }, VERIFY_ERR_WEAK,
         "Anchor 0 has a 256-bit EC key, smaller than the policy's floor of 384 bits"},
        {"70 EC issuers by name, none by key", signedBy(bagLeaf, bag), under256, VERIFY_ERR_LIMIT,
         "Signature refused: its signatures and countersignatures need more than 64 certificate links checked"},
        {"a secp256k1 intermediate", signedBy(underK256, {underK256, p.k256UnderP256}), under256, VERIFY_ERR_CHAIN,
         "Certificate 1 has an EC key on curve 1.3.132.0.10, which is not P-256, P-384 or P-521"},
    });
}

// An RFC 3161 token from osslsigncode's built-in TSA with an EC key, on an
// ECDSA signature and on an RSA one; the report names each EC key.
// A bundle's EC certificates are kept only with a point on a curve the
// library verifies: one whose point is off its curve, of another curve's
// size or under explicit parameters is skipped like any unusable kind.
TEST(VerifyEcdsa, PemAnchorsKeepOnlyPointsOnTheirCurve)
{
    const EcPki &p = EcPki::Get();
    const pki::Cert l256 = Leaf(p.p256, pki::EcKey("P-256"), 0x40);
    const pki::Cert l384 = Leaf(p.p384, pki::EcKey("P-384"), 0x41, Digest::kSha384);
    Bytes offSpki = SpkiOf(l256.key());
    offSpki.back() ^= 0x01;
    const pki::Cert offCurve = WithSpki(l256, offSpki, p.p256.key());
    const Bytes mislabelled = der::Seq({der::Seq({der::Oid("1.2.840.10045.2.1"), der::Oid("1.2.840.10045.3.1.7")}),
                                        der::Tlv(0x03, l384.PublicKeyBits())});
    const pki::Cert wrongCurve = WithSpki(l384, mislabelled, p.p256.key(), Digest::kSha384);
    const pki::Cert explicitLeaf = WithSpki(l256, ExplicitSpki(l256), p.p256.key());
    const std::string text = l256.Pem() + offCurve.Pem() + wrongCurve.Pem() + explicitLeaf.Pem() + l384.Pem();
    PolicyPtr policy(TrustPolicyCreate());
    uint32_t added = 0;
    LogCapture log;
    EXPECT_EQ(TrustPolicyAddAnchorsPem(policy.get(), text.data(), text.size(), &added), 0);
    EXPECT_EQ(added, 2u);
    for (int i : {1, 2, 3})
        EXPECT_TRUE(log.Has("PEM certificate " + std::to_string(i) +
                                " is not an RSA or EC certificate the library can use: skipped\n",
                            9))
            << log.Dump();
    EXPECT_TRUE(log.Has("PEM text: 2 anchors added, 3 certificates skipped\n", 9)) << log.Dump();
}

TEST(VerifyEcdsa, EcdsaTimestampAndTheReport)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const EcPki &p = EcPki::Get();
    const pki::Cert l521 = Leaf(p.p521, pki::EcKey("P-521"), 0x40, Digest::kSha512);
    const pki::Cert rsaLeaf = Leaf(p.rsa, nullptr, 0x41);
    for (const pki::Cert *leaf : {&l521, &rsaLeaf}) {
        SCOPED_TRACE(leaf == &l521 ? "P-521 signer" : "RSA signer");
        std::string pem = leaf->Pem();
        const std::string chain = WriteTemp("ec-chain.pem", Bytes(pem.begin(), pem.end()));
        std::string tsaPem = p.tsa.Pem() + p.tsaRoot.Pem();
        const std::string tsaChain = WriteTemp("ec-tsa.pem", Bytes(tsaPem.begin(), tsaPem.end()));
        const std::string in = WriteTemp("ec-unsigned.exe", Image());
        const std::string out = TempPath("ec-signed.exe");
        const std::string log = TempPath("ec-osslsigncode.log");
        const std::string command = "osslsigncode sign -certs '" + chain + "' -key '" + leaf->WriteKeyPem() +
                                    "' -h sha256 -TSA-certs '" + tsaChain + "' -TSA-key '" + p.tsa.WriteKeyPem() +
                                    "' -TSA-time 1735689600 -in '" + in + "' -out '" + out + "' >'" + log + "' 2>&1";
        ASSERT_EQ(RunCommand(command), 0) << [&] { const Bytes t = ReadFile(log); return std::string(t.begin(), t.end()); }();
        const Bytes image = ReadFile(out);

        PolicyPtr policy = PolicyFor({leaf == &l521 ? &p.p521 : &p.rsa, &p.tsaRoot});
        SignatureReport *pReport = nullptr;
        EXPECT_EQ(InspectMemory(policy.get(), image.data(), image.size(), &pReport), 0);
        ReportPtr report(pReport);
        ASSERT_NE(report, nullptr);
        ASSERT_EQ(report->signatureCount, 1u);
        const ReportSignature &s = report->signatures[0];
        ASSERT_EQ(s.timestampCount, 1u);
        EXPECT_EQ(s.timestamps[0].kind, TIMESTAMP_RFC3161);
        EXPECT_EQ(s.timestamps[0].verified, 1) << s.timestamps[0].reason;
        EXPECT_EQ(s.timestamps[0].time, 1735689600);
        EXPECT_STREQ(s.timestamps[0].tsa, "CN=Quarnel EC TSA");
        ASSERT_GE(s.certificateCount, 1u);
        EXPECT_STREQ(s.certificates[0].keyAlgorithm, leaf == &l521 ? "EC P-521" : "1.2.840.113549.1.1.1");
        EXPECT_EQ(s.certificates[0].keyBits, leaf == &l521 ? 521u : 2048u);

        // Under a floor above the TSA's P-256 key the token no longer verifies;
        // the signature still does, by its own chain.
        PolicyPtr strict = PolicyFor({leaf == &l521 ? &p.p521 : &p.rsa, &p.tsaRoot}, 384);
        pReport = nullptr;
        EXPECT_EQ(InspectMemory(strict.get(), image.data(), image.size(), &pReport), 0);
        ReportPtr weak(pReport);
        ASSERT_NE(weak, nullptr);
        ASSERT_EQ(weak->signatures[0].timestampCount, 1u);
        EXPECT_EQ(weak->signatures[0].timestamps[0].verified, 0);
        EXPECT_STREQ(weak->signatures[0].timestamps[0].reason,
                     "RFC 3161 timestamp refused: its signing certificate has a 256-bit EC key, smaller than the "
                     "policy's floor of 384 bits");
    }
}

// VerifySignature and VerifySignatureWithPolicy stay RSA-only: an ECDSA
// signer is refused as before, with the same message.
TEST(VerifyEcdsa, SeedEntryPointsStayRsaOnly)
{
    const EcPki &p = EcPki::Get();
    const pki::Cert l256 = Leaf(p.p256, pki::EcKey("P-256"), 0x50);
    SignOptions o;
    o.certificates = {l256, p.p256};
    const std::string path = WriteTemp("ecdsa-seed.exe", authenticode::SignImage(Image(), l256, o));
    {
        authenticode::ScopedTrust trust(p.p256.Thumbprint());
        LogCapture log;
        EXPECT_EQ(VerifySignature(path.c_str()), -1);
        EXPECT_EQ(log.FirstAt(2), "X509Certificate: unrecognized hash algorithm\n") << log.Dump();
        EXPECT_TRUE(log.Has("SignerInfo digestEncryptionAlgorithm is not RSA\n", 2)) << log.Dump();
    }
    const Bytes root = p.p256.Der();
    const uint8_t *anchors[] = {root.data()};
    const uint32_t sizes[] = {static_cast<uint32_t>(root.size())};
    VerifyPolicy policy{};
    policy.publisher = kPublisher;
    policy.anchors = anchors;
    policy.anchorSizes = sizes;
    policy.anchorCount = 1;
    LogCapture log;
    EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), &policy), -1);
    EXPECT_EQ(log.FirstAt(2), "X509Certificate: unrecognized hash algorithm\n") << log.Dump();
    EXPECT_TRUE(log.Has("SignerInfo digestEncryptionAlgorithm is not RSA\n", 2)) << log.Dump();
    // The same file verifies under a prepared policy.
    PolicyPtr prepared = PolicyFor({&p.p256});
    EXPECT_EQ(VerifyFile(prepared.get(), path.c_str(), nullptr), 0);
}

}  // namespace
}  // namespace quarnel::test
