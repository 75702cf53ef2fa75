/* SPDX-License-Identifier: Apache-2.0 */
// redteam_9_2_test.cpp: hand-built attacks on what the prepared policy took
// on in 9.2, each row beside a control that verifies: ECDSA keys, signature
// values and algorithm pairings; extension lists with a malformed cell or a
// duplicate beside the extensions that are processed; TIME_AUTO on images
// that only look like EFI images; the hint for a chain that ends at a copy
// of a trusted root; POLICY_ANY_PUBLISHER, which lifts the commonName test
// and nothing else.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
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

constexpr char kPublisher[] = "Pravik Technology Inc.";
constexpr char kEcdsaSha256[] = "1.2.840.10045.4.3.2";


struct Verdict {
    int32_t ret = -1;
    VerifyResult r{};
};

Verdict Verify(const TrustPolicy *pPolicy, const Bytes &image)
{
    Verdict v;
    v.r.cbSize = sizeof v.r;
    v.ret = VerifyMemory(pPolicy, image.data(), image.size(), &v.r);
    return v;
}

// A policy with the publisher (or any publisher), these anchors, these
// pinned certificates and these options.
PolicyPtr Policy(const std::vector<const pki::Cert *> &anchors, const std::vector<const pki::Cert *> &pins = {},
                 const std::vector<std::pair<int32_t, int64_t>> &options = {}, bool bAnyPublisher = false)
{
    PolicyPtr policy(TrustPolicyCreate());
    if (bAnyPublisher)
        EXPECT_EQ(TrustPolicySetOption(policy.get(), POLICY_ANY_PUBLISHER, 1), 0);
    else
        EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    for (const pki::Cert *a : anchors) {
        const Bytes der = a->Der();
        EXPECT_EQ(TrustPolicyAddAnchor(policy.get(), der.data(), static_cast<uint32_t>(der.size())), 0);
    }
    for (const pki::Cert *p : pins) {
        const Bytes t = p->Thumbprint();
        EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), t.data(), 20), 0);
    }
    for (const auto &[option, value] : options)
        EXPECT_EQ(TrustPolicySetOption(policy.get(), option, value), 0);
    return policy;
}

std::string Hex(const Bytes &b)
{
    std::string hex = der::ToHex(b);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

pki::CertProfile CaProfile(const std::string &cn, uint8_t serial, pki::KeyHandle key = nullptr, int slot = 50)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"O", "Quarnel Red Team", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    s.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    s.key = std::move(key);
    s.keySlot = slot;
    s.notBefore = "100101000000Z";
    s.notAfter = "20491231235959Z";
    return s;
}

pki::CertProfile LeafProfile(uint8_t serial, pki::KeyHandle key = nullptr, Digest digest = Digest::kSha256)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"CN", kPublisher, pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuCodeSigning};
    s.key = std::move(key);
    s.keySlot = 53;
    s.digest = digest;
    s.notBefore = "190101000000Z";
    s.notAfter = "20491231235959Z";
    return s;
}

// The roots and CAs the tables share, made once.
struct RedPki {
    pki::Cert ecRoot, ecRoot384, rsaRoot, rsaCa;
    static const RedPki &Get()
    {
        static const RedPki p = [] {
            RedPki t;
            t.ecRoot = pki::Issue(CaProfile("Red EC Root P-256", 0x01, pki::EcKey("P-256")));
            pki::CertProfile r384 = CaProfile("Red EC Root P-384", 0x02, pki::EcKey("P-384"));
            r384.digest = Digest::kSha384;
            t.ecRoot384 = pki::Issue(r384);
            t.rsaRoot = pki::Issue(CaProfile("Red RSA Root", 0x03, nullptr, 50));
            t.rsaCa = pki::Issue(CaProfile("Red RSA Code Signing CA", 0x04, nullptr, 51), &t.rsaRoot);
            return t;
        }();
        return p;
    }
};

Bytes Image() { return authenticode::TestImage(Layout::kPe32Plus); }

struct Row {
    const char *name;
    std::function<Bytes()> file;
    std::function<PolicyPtr()> policy;
    int32_t status;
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
        EXPECT_EQ(v.r.status, row.status) << v.r.reason;
        std::string want = row.reason;
        const bool bPrefix = want.ends_with("...");
        if (bPrefix)
            want.resize(want.size() - 3);
        const std::string got = v.r.reason;
        EXPECT_EQ(bPrefix ? got.substr(0, want.size()) : got, want) << log.Dump();
    }
}

// ---------------------------------------------------------------------------
// ECDSA.

// |cert| with its SubjectPublicKeyInfo replaced by |spki|, signed again by
// |issuerKey|; the subject keeps its own private key.
pki::Cert WithSpki(const pki::Cert &cert, const Bytes &spki, EVP_PKEY *issuerKey)
{
    std::vector<Bytes> fields = der::Children(cert.TbsDer(), 0);
    const size_t p = !fields.empty() && fields[0][0] == 0xA0 ? 1 : 0;
    fields[p + 5] = spki;
    pki::Cert parsed = pki::FromDer(pki::SignTbs(der::Tlv(0x30, der::Cat(fields)), issuerKey));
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

// A P-256 SubjectPublicKeyInfo whose point is |point| as written.
Bytes P256Spki(const Bytes &point)
{
    return der::Seq({der::Seq({der::Oid("1.2.840.10045.2.1"), der::Oid("1.2.840.10045.3.1.7")}),
                     der::Bits(point)});
}

// An ECDSA signature by |key| of |data| with SHA-256, for keys whose size
// OpenSSL cannot tell in advance (explicit parameters).
Bytes EcdsaSign(EVP_PKEY *key, const Bytes &data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes sig(256);
    size_t n = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1 || sig[0] != 0x30 || sig[1] >= 0x80) {
        ADD_FAILURE() << "cannot sign with the EC key";
        return {};
    }
    sig.resize(size_t{sig[1]} + 2);
    return sig;
}

// A P-256 key written with explicit parameters whose generator is |point|
// and whose private key is 1: its public point is |point|, the point of
// someone else's named-curve key.
pki::KeyHandle ExplicitKeyAt(EVP_PKEY *named)
{
    uint8_t q[133];
    size_t nQ = 0;
    BIGNUM *p = nullptr, *a = nullptr, *b = nullptr, *n = nullptr;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(named, OSSL_PKEY_PARAM_PUB_KEY, q, sizeof q, &nQ), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(named, OSSL_PKEY_PARAM_EC_P, &p), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(named, OSSL_PKEY_PARAM_EC_A, &a), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(named, OSSL_PKEY_PARAM_EC_B, &b), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(named, OSSL_PKEY_PARAM_EC_ORDER, &n), 1);
    BIGNUM *one = BN_new();
    BN_one(one);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field, 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_A, a);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_B, b);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, q, nQ);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_ORDER, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_COFACTOR, one);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q, nQ);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, one);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *x : {p, a, b, n, one})
        BN_free(x);
    return pki::AdoptKey(key);
}

// |tbs| signed by |key| (explicit parameters) as ecdsa-with-SHA256.
Bytes SignTbsExplicit(const Bytes &tbs, EVP_PKEY *key)
{
    return der::Seq({tbs, der::Seq({der::Oid(kEcdsaSha256)}), der::Bits(EcdsaSign(key, tbs))});
}

// Ecdsa-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }: the two INTEGERs'
// content bytes, and the value made of two such.
std::pair<Bytes, Bytes> SplitSig(const Bytes &sig)
{
    const std::vector<Bytes> parts = der::Children(sig, 0);
    EXPECT_EQ(parts.size(), 2u);
    auto content = [](const Bytes &integer) { return Bytes(integer.begin() + 2, integer.end()); };
    return {content(parts[0]), content(parts[1])};
}
Bytes JoinSig(const Bytes &r, const Bytes &s) { return der::Seq({der::IntBytes(r), der::IntBytes(s)}); }

// r + n, the group order of P-256 added: the same residue, out of range.
Bytes PlusOrder(const Bytes &r)
{
    BIGNUM *x = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM *n = nullptr;
    EXPECT_GT(BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"), 0);
    BN_add(x, x, n);
    Bytes out(static_cast<size_t>(BN_num_bytes(x)));
    BN_bn2bin(x, out.data());
    BN_free(x);
    BN_free(n);
    if (!out.empty() && (out[0] & 0x80) != 0)
        out.insert(out.begin(), 0x00);
    return out;
}

// Keys, points, signature values and algorithm pairings an attacker can
// write; each is refused with its reason, beside the controls that verify.
TEST(RedTeam92, Ecdsa)
{
    const RedPki &p = RedPki::Get();
    const pki::Cert leaf = pki::Issue(LeafProfile(0x10, pki::EcKey("P-256")), &p.ecRoot);
    auto signedBy = [](const pki::Cert &signer, std::vector<pki::Cert> certs, SignOptions o = {}) {
        return [=]() mutable {
            o.certificates = certs;
            return authenticode::SignImage(Image(), signer, o);
        };
    };
    auto underEc = [&] { return Policy({&p.ecRoot}); };
    auto edit = [](std::function<void(Bytes &)> f) {
        SignOptions o;
        o.editSignature = std::move(f);
        return o;
    };

    // CVE-2020-0601's shape: a self-issued certificate with the anchor's name
    // and point, written with explicit parameters whose generator is that
    // point, so that its private key is 1; the leaf is signed with it.
    const pki::KeyHandle forged = ExplicitKeyAt(p.ecRoot.key());
    std::vector<Bytes> fakeFields = der::Children(p.ecRoot.TbsDer(), 0);
    fakeFields[1 + 5] = SpkiOf(forged.get());
    const pki::Cert fakeRoot = pki::FromDer(SignTbsExplicit(der::Tlv(0x30, der::Cat(fakeFields)), forged.get()));
    const pki::Cert forgedLeaf(pki::FromDer(SignTbsExplicit(leaf.TbsDer(), forged.get())).x509Handle(), leaf.keyHandle());
    // The anchor's name on a certificate of another named-curve key.
    pki::CertProfile impostor = CaProfile("Red EC Root P-256", 0x01, pki::EcKey("P-256"));
    const pki::Cert impostorRoot = pki::Issue(impostor);
    const pki::Cert impostorLeaf = pki::Issue(LeafProfile(0x11, pki::EcKey("P-256")), &impostorRoot);

    // Points: compressed (valid), hybrid (06/07), the point at infinity.
    EVP_PKEY *compressedKey = EVP_PKEY_dup(leaf.key());
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressedKey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                             OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED), 1);
    const pki::Cert compressed = WithSpki(leaf, SpkiOf(compressedKey), p.ecRoot.key());
    EVP_PKEY_free(compressedKey);
    const Bytes bits = leaf.PublicKeyBits();
    Bytes point(bits.begin() + 1, bits.end());
    ASSERT_EQ(point.size(), 65u);
    point[0] = static_cast<uint8_t>(0x06 | (point.back() & 1));
    const pki::Cert hybrid = WithSpki(leaf, P256Spki(point), p.ecRoot.key());
    const pki::Cert infinity = WithSpki(leaf, P256Spki({0x00}), p.ecRoot.key());

    // Links whose signature algorithm and issuer key disagree.
    pki::CertProfile ecdsaLabel = LeafProfile(0x12, pki::EcKey("P-256"));
    ecdsaLabel.signatureOid = kEcdsaSha256;  // an RSA signature labelled ECDSA
    const pki::Cert rsaSignedEcdsaLabel = pki::Issue(ecdsaLabel, &p.rsaCa);
    pki::CertProfile rsaLabel = LeafProfile(0x13, pki::EcKey("P-256"));
    rsaLabel.signatureOid = "1.2.840.113549.1.1.11";  // an ECDSA signature labelled sha256WithRSAEncryption
    const pki::Cert ecSignedRsaLabel = pki::Issue(rsaLabel, &p.ecRoot);
    const pki::Cert rsaLeafUnderEc = pki::Issue(LeafProfile(0x14), &p.ecRoot);

    // Floors.
    const pki::Cert sha1Leaf = pki::Issue(LeafProfile(0x15, pki::EcKey("P-256"), Digest::kSha1), &p.ecRoot);
    const pki::Cert ca256 = pki::Issue(CaProfile("Red EC CA P-256", 0x16, pki::EcKey("P-256")), &p.ecRoot384);
    const pki::Cert leaf384 = pki::Issue(LeafProfile(0x17, pki::EcKey("P-384")), &ca256);

    SignOptions ecdsaOnRsa;
    ecdsaOnRsa.signatureAlgorithmOid = kEcdsaSha256;
    SignOptions rsaOnEc;
    rsaOnEc.signatureAlgorithmOid = "1.2.840.113549.1.1.1";
    SignOptions sha1Named256;
    sha1Named256.digest = Digest::kSha1;
    sha1Named256.signatureAlgorithmOid = kEcdsaSha256;

    RunRows({
        {"control: P-256 under its anchor", signedBy(leaf, {leaf}), underEc, VERIFY_OK, ""},
        {"control: the leaf and the anchor embedded", signedBy(leaf, {leaf, p.ecRoot}), underEc, VERIFY_OK, ""},
        {"explicit parameters with the anchor's point as generator, as the leaf's issuer",
         signedBy(forgedLeaf, {forgedLeaf, fakeRoot}), underEc, VERIFY_ERR_CHAIN,
         "Certificate 1 has an EC key with explicit curve parameters, which are refused"},
        {"the same forged issuer pinned by its own thumbprint", signedBy(forgedLeaf, {forgedLeaf, fakeRoot}),
         [&] { return Policy({&p.ecRoot}, {&fakeRoot}); }, VERIFY_ERR_CHAIN,
         "Certificate 1 has an EC key with explicit curve parameters, which are refused"},
        {"a forged issuer before the real one in the bag", signedBy(leaf, {leaf, fakeRoot, p.ecRoot}),
         [&] { return Policy({}, {&p.ecRoot}); }, VERIFY_OK, ""},
        {"a forged anchor before the real one", signedBy(leaf, {leaf}),
         [&] { return Policy({&fakeRoot, &p.ecRoot}); }, VERIFY_OK, ""},
        {"the anchor's name on another named-curve key", signedBy(impostorLeaf, {impostorLeaf, impostorRoot}),
         underEc, VERIFY_ERR_UNTRUSTED, "Chain ends untrusted at certificate 1 [O=Quarnel Red Team, CN=Red EC Root P-256]..."},
        {"control: a compressed point", signedBy(compressed, {compressed}), underEc, VERIFY_OK, ""},
        {"a hybrid point", signedBy(hybrid, {hybrid}), underEc, VERIFY_ERR_SIGNER,
         "Signing cert has an EC key whose point does not have the size of a P-256 point"},
        // A one-byte key is too short for any signature: the signer search passes it by.
        {"the point at infinity", signedBy(infinity, {infinity}), underEc, VERIFY_ERR_SIGNER,
         "RSA hash check failed!!!"},
        {"r zero", signedBy(leaf, {leaf}, edit([](Bytes &sig) { sig = JoinSig({0x00}, SplitSig(sig).second); })),
         underEc, VERIFY_ERR_MALFORMED, "The signer: its ECDSA signature value has an INTEGER that is not positive"},
        {"s negative", signedBy(leaf, {leaf}, edit([](Bytes &sig) {
             Bytes s = SplitSig(sig).second;
             s.erase(s.begin(), s.begin() + (s[0] == 0 ? 1 : 0));
             s[0] |= 0x80;
             sig = JoinSig(SplitSig(sig).first, s);
         })),
         underEc, VERIFY_ERR_MALFORMED, "The signer: its ECDSA signature value has an INTEGER that is not positive"},
        {"r plus the group order", signedBy(leaf, {leaf}, edit([](Bytes &sig) {
             const auto [r, s] = SplitSig(sig);
             sig = JoinSig(PlusOrder(r), s);
         })),
         underEc, VERIFY_ERR_SIGNER, "The signer's ECDSA signature does not verify"},
        {"an RSA signature labelled ecdsa-with-SHA256 under an RSA CA",
         signedBy(rsaSignedEcdsaLabel, {rsaSignedEcdsaLabel}), [&] { return Policy({&p.rsaCa}); },
         VERIFY_ERR_UNTRUSTED, "Chain ends untrusted at certificate 0 [CN=Pravik Technology Inc.]..."},
        {"an ECDSA signature labelled sha256WithRSAEncryption under an EC root",
         signedBy(ecSignedRsaLabel, {ecSignedRsaLabel}), underEc, VERIFY_ERR_UNTRUSTED,
         "Chain ends untrusted at certificate 0 [CN=Pravik Technology Inc.]..."},
        {"control: an RSA leaf under the EC root", signedBy(rsaLeafUnderEc, {rsaLeafUnderEc}), underEc, VERIFY_OK, ""},
        {"an RSA signer whose signature says ECDSA", signedBy(rsaLeafUnderEc, {rsaLeafUnderEc}, ecdsaOnRsa), underEc,
         VERIFY_ERR_SIGNER, "Signing cert has no EC key, and the signature is ECDSA"},
        {"an EC signer whose signature says rsaEncryption", signedBy(leaf, {leaf}, rsaOnEc), underEc,
         VERIFY_ERR_SIGNER, "Signing cert has an EC key, and the signature is not ECDSA"},
        {"ecdsa-with-SHA256 with a SHA-1 digestAlgorithm", signedBy(leaf, {leaf}, sha1Named256), underEc,
         VERIFY_ERR_MALFORMED, "SignerInfo digestEncryptionAlgorithm names SHA256, another digest than its digestAlgorithm SHA1"},
        {"a leaf signed with ecdsa-with-SHA1 under a SHA-256 floor", signedBy(sha1Leaf, {sha1Leaf}),
         [&] { return Policy({&p.ecRoot}, {}, {{POLICY_MIN_DIGEST, HASH_SHA256}}); }, VERIFY_ERR_WEAK,
         "Certificate 0 is signed with SHA1, weaker than the policy's floor SHA256"},
        {"control: the P-256 CA under a floor of 256", signedBy(leaf384, {leaf384, ca256}),
         [&] { return Policy({&p.ecRoot384}); }, VERIFY_OK, ""},
        {"the P-256 CA under a floor of 384", signedBy(leaf384, {leaf384, ca256}),
         [&] { return Policy({&p.ecRoot384}, {}, {{POLICY_MIN_EC_BITS, 384}}); }, VERIFY_ERR_WEAK,
         "Certificate 1 has a 256-bit EC key, smaller than the policy's floor of 384 bits"},
    });
}

// ---------------------------------------------------------------------------
// Extension lists.

// |cert|'s TBSCertificate with |cell| appended to its extensions, signed
// again by |issuerKey|, as DER (OpenSSL would not parse some of them).
Bytes WithExtensionCell(const pki::Cert &cert, const Bytes &cell, EVP_PKEY *issuerKey)
{
    std::vector<Bytes> fields = der::Children(cert.TbsDer(), 0);
    EXPECT_EQ(fields.back()[0], 0xA3);
    std::vector<Bytes> cells = der::Children(der::Children(fields.back(), 0)[0], 0);
    cells.push_back(cell);
    fields.back() = der::Tlv(0xA3, der::Tlv(0x30, der::Cat(cells)));
    return pki::SignTbs(der::Tlv(0x30, der::Cat(fields)), issuerKey);
}

// An extension cell of a malformed shape smuggled into the list is no
// extension the checks may skip: the list is unreadable, whatever the cell
// names, on the CA and on the signer alike. Duplicates of an extension the
// checks read make it unreadable too.
TEST(RedTeam92, SmuggledExtensions)
{
    using namespace der;
    const RedPki &p = RedPki::Get();
    const Bytes nameConstraints = Seq({Ctx(0, {Seq({Tlv(0x82, {'x', '.', 'e', 'x'})})})});
    const Bytes id = Oid("2.5.29.30");
    const Bytes value = Octets(nameConstraints);
    struct Case {
        const char *name;
        Bytes cell;
        const char *caReason;      // "" when the chain verifies
        const char *signerReason;
    } cases[] = {
        {"control: nameConstraints, not critical", Seq({id, value}), "", ""},
        {"control: nameConstraints, critical FALSE spelled out", Seq({id, Tlv(0x01, {0x00}), value}), "", ""},
        {"control: nameConstraints, critical",
         Seq({id, Tlv(0x01, {0xFF}), value}),
         "Certificate 1 carries the critical extension 2.5.29.30, which the library does not process",
         "Certificate 0 carries the critical extension 2.5.29.30, which the library does not process"},
        {"a criticality BOOLEAN of two bytes", Seq({id, Tlv(0x01, {0xFF, 0xFF}), value}),
         "Certificate 1 has an unreadable extensions list or basicConstraints extension",
         "Signing cert has an unreadable extensions list or extendedKeyUsage extension"},
        {"a criticality BOOLEAN of no byte", Seq({id, Tlv(0x01, {}), value}),
         "Certificate 1 has an unreadable extensions list or basicConstraints extension",
         "Signing cert has an unreadable extensions list or extendedKeyUsage extension"},
        {"an INTEGER in place of the criticality", Seq({id, Int(1), value}),
         "Certificate 1 has an unreadable extensions list or basicConstraints extension",
         "Signing cert has an unreadable extensions list or extendedKeyUsage extension"},
        {"the criticality after the value", Seq({id, value, Tlv(0x01, {0xFF})}),
         "Certificate 1 has an unreadable extensions list or basicConstraints extension",
         "Signing cert has an unreadable extensions list or extendedKeyUsage extension"},
        {"no value", Seq({id}), "Certificate 1 has an unreadable extensions list or basicConstraints extension",
         "Signing cert has an unreadable extensions list or extendedKeyUsage extension"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pki::Cert leaf = pki::Issue(LeafProfile(0x20), &p.rsaCa);
        for (const bool bOnSigner : {false, true}) {
            SCOPED_TRACE(bOnSigner ? "on the signer" : "on the CA");
            SignOptions o;
            o.rawCertificates = {bOnSigner ? WithExtensionCell(leaf, c.cell, p.rsaCa.key()) : leaf.Der(),
                                 bOnSigner ? p.rsaCa.Der() : WithExtensionCell(p.rsaCa, c.cell, p.rsaRoot.key())};
            PolicyPtr policy = Policy({}, {&p.rsaRoot});
            o.rawCertificates.push_back(p.rsaRoot.Der());
            const Bytes file = authenticode::SignImage(Image(), leaf, o);
            const Verdict v = Verify(policy.get(), file);
            // The report reads the same certificates and decides alike.
            SignatureReport *report = nullptr;
            EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &report), v.ret);
            ASSERT_NE(report, nullptr);
            EXPECT_EQ(report->status, v.r.status);
            FreeSignatureReport(report);
            const std::string reason = bOnSigner ? c.signerReason : c.caReason;
            const int32_t status = reason.empty() ? VERIFY_OK
                                   : reason.starts_with("Signing cert") ? VERIFY_ERR_USAGE
                                                                        : VERIFY_ERR_CHAIN;
            EXPECT_EQ(v.r.status, status) << v.r.reason;
            EXPECT_EQ(std::string(v.r.reason), reason);
        }
    }

    const pki::RawExtension policies{"2.5.29.32", true, Seq({Seq({Oid("1.3.6.1.4.1.311.46.3")})})};
    // Many policies, each named once, then with the first named again last.
    std::vector<Bytes> many;
    for (int i = 1; i <= 3000; ++i)
        many.push_back(Seq({Oid("1.2.3." + std::to_string(i))}));
    const pki::RawExtension manyPolicies{"2.5.29.32", true, Tlv(0x30, Cat(many))};
    many.push_back(many.front());
    const pki::RawExtension manyWithTwin{"2.5.29.32", true, Tlv(0x30, Cat(many))};
    struct Duplicate {
        const char *name;
        std::vector<pki::RawExtension> extensions;
        const char *reason;
    } duplicates[] = {
        {"control: certificatePolicies, critical", {policies}, ""},
        {"control: 3000 policies", {manyPolicies}, ""},
        {"3000 policies, the first named again last", {manyWithTwin},
         "Certificate 1 has an unreadable certificatePolicies extension"},
        {"certificatePolicies twice, the second not critical",
         {policies, {"2.5.29.32", false, policies.value}},
         "Certificate 1 has an unreadable certificatePolicies extension"},
        {"Netscape Cert Type twice", {{"2.16.840.1.113730.1.1", true, Bits({0xFF})}, {"2.16.840.1.113730.1.1", false, Bits({0xFF})}},
         "Certificate 1 has an unreadable extensions list or Netscape Cert Type extension"},
        {"keyUsage twice", {{"2.5.29.15", true, Bits({0x06}, 1)}},
         "Certificate 1 has an unreadable extensions list or keyUsage extension"},
        {"critical certificatePolicies beside a critical nameConstraints", {policies, {"2.5.29.30", true, nameConstraints}},
         "Certificate 1 carries the critical extension 2.5.29.30, which the library does not process"},
    };
    for (const Duplicate &d : duplicates) {
        SCOPED_TRACE(d.name);
        pki::CertProfile ca = CaProfile("Red RSA Code Signing CA", 0x04, nullptr, 51);
        ca.extraExtensions = d.extensions;
        const pki::Cert intermediate = pki::Issue(ca, &p.rsaRoot);
        const pki::Cert leaf = pki::Issue(LeafProfile(0x21), &intermediate);
        SignOptions o;
        o.certificates = {leaf, intermediate, p.rsaRoot};
        PolicyPtr policy = Policy({}, {&p.rsaRoot});
        const Verdict v = Verify(policy.get(), authenticode::SignImage(Image(), leaf, o));
        EXPECT_EQ(v.r.status, d.reason[0] == '\0' ? VERIFY_OK : VERIFY_ERR_CHAIN) << v.r.reason;
        EXPECT_STREQ(v.r.reason, d.reason);
    }
}

// basicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint
// INTEGER OPTIONAL }: any other element, or one more, makes it unreadable, so
// a pathLenConstraint of another type cannot pass for no limit.
TEST(RedTeam92, BasicConstraintsShape)
{
    using namespace der;
    const RedPki &p = RedPki::Get();
    const Bytes ca = Tlv(0x01, {0xFF});
    constexpr char kUnreadable[] = "Certificate 1 has an unreadable extensions list or basicConstraints extension";
    struct Case {
        const char *name;
        Bytes value;
        const char *reason;
    } cases[] = {
        {"control: cA", Seq({ca}), ""},
        {"control: cA, pathLenConstraint 0", Seq({ca, Int(0)}), ""},
        {"pathLenConstraint as an OCTET STRING", Seq({ca, Tlv(0x04, {0x00})}), kUnreadable},
        {"pathLenConstraint as a BOOLEAN", Seq({ca, Tlv(0x01, {0x00})}), kUnreadable},
        {"an element after pathLenConstraint", Seq({ca, Int(0), Int(5)}), kUnreadable},
        {"an INTEGER before cA", Seq({Int(0), ca}), kUnreadable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pki::CertProfile profile = CaProfile("Red RSA Code Signing CA", 0x05, nullptr, 51);
        profile.basicConstraints.reset();
        profile.extraExtensions = {{"2.5.29.19", true, c.value}};
        const pki::Cert intermediate = pki::Issue(profile, &p.rsaRoot);
        const pki::Cert leaf = pki::Issue(LeafProfile(0x22), &intermediate);
        SignOptions o;
        o.certificates = {leaf, intermediate, p.rsaRoot};
        PolicyPtr policy = Policy({}, {&p.rsaRoot});
        const Verdict v = Verify(policy.get(), authenticode::SignImage(Image(), leaf, o));
        EXPECT_EQ(v.r.status, c.reason[0] == '\0' ? VERIFY_OK : VERIFY_ERR_CHAIN) << v.r.reason;
        EXPECT_STREQ(v.r.reason, c.reason);
    }
}

// ---------------------------------------------------------------------------
// TIME_AUTO.

// The Authenticode digest (SHA-256) of a PE32+ |image| whose headers are
// read at |pe|, with the table to be appended at its 8-aligned end.
Bytes DigestWithHeadersAt(const Bytes &image, size_t pe)
{
    const size_t checkSum = pe + 24 + 64;
    const size_t entry = pe + 24 + 144;
    Bytes data = image;
    data.resize((data.size() + 7) / 8 * 8, 0);
    Bytes hashed(data.begin(), data.begin() + static_cast<long>(checkSum));
    hashed.insert(hashed.end(), data.begin() + static_cast<long>(checkSum + 4), data.begin() + static_cast<long>(entry));
    hashed.insert(hashed.end(), data.begin() + static_cast<long>(entry + 8), data.end());
    return pki::DigestOf(Digest::kSha256, hashed);
}

// Under TIME_AUTO an EFI image is judged without dates: only the Subsystem
// the image's loader reads makes it one. An expired signer (no timestamp)
// is refused on a Windows image whatever a second header says.
TEST(RedTeam92, TimeAutoOnImagesThatLookEfi)
{
    const RedPki &p = RedPki::Get();
    pki::CertProfile expired = LeafProfile(0x30);
    expired.notAfter = "200101000000Z";
    const pki::Cert leaf = pki::Issue(expired, &p.rsaCa);
    SignOptions o;
    o.certificates = {leaf, p.rsaCa};
    auto image = [](uint16_t subsystem, bool bPe32) {
        PeBuilder b;
        if (bPe32)
            b.Pe32().Machine(kMachineI386);
        return b.Subsystem(subsystem).AddSection(".text", Bytes(0x400, 0xC3)).Build();
    };
    auto signedImage = [&](uint16_t subsystem, bool bPe32) { return authenticode::SignImage(image(subsystem, bPe32), leaf, o); };

    // Headers at e_lfanew's low half (0x80) say EFI application; the ones at
    // e_lfanew itself (0x10080), where a loader reads them, say Windows GUI.
    // Signed over the digest the library takes.
    const Bytes twoHeaders = [&] {
        PeOffsets at;
        Bytes img = PeBuilder().PeOffset(0x80).LfanewField(0x10080).Subsystem(10)
                        .AddSection(".text", Bytes(0x10400, 0xC3)).Build(&at);
        const size_t headersEnd = at.sectionTable + 40;
        Bytes copy(img.begin() + 0x80, img.begin() + static_cast<long>(headersEnd));
        PutU16(copy, 24 + 68, 2);  // Subsystem: Windows GUI
        std::copy(copy.begin(), copy.end(), img.begin() + 0x10080);
        SignOptions s = o;
        s.signedImageDigest = DigestWithHeadersAt(img, 0x80);
        const Bytes table = WinCertificate(authenticode::Sign(img, leaf, s));
        img.resize((img.size() + 7) / 8 * 8, 0);
        PutU32(img, 0x80 + 24 + 144, static_cast<uint32_t>(img.size()));
        PutU32(img, 0x80 + 24 + 148, static_cast<uint32_t>(table.size()));
        img.insert(img.end(), table.begin(), table.end());
        return img;
    }();
    Bytes patched = signedImage(2, false);
    PutU16(patched, FindPeOffsets(patched).optionalHeader + 68, 10);

    struct Case {
        const char *name;
        Bytes file;
        bool bTrusted;
        int32_t status;
        const char *reason;
        int32_t timeSource;
    } cases[] = {
        {"control: an EFI application", signedImage(10, false), true, VERIFY_OK, "", TIME_SOURCE_EFI_IMAGE},
        {"control: an EFI ROM, PE32", signedImage(13, true), true, VERIFY_OK, "", TIME_SOURCE_EFI_IMAGE},
        {"a Windows GUI image", signedImage(2, false), true, VERIFY_ERR_TIME,
         "Certificate 0 [CN=Pravik Technology Inc.] is not valid at ", TIME_SOURCE_CLOCK},
        {"a Windows console image, PE32", signedImage(3, true), true, VERIFY_ERR_TIME,
         "Certificate 0 [CN=Pravik Technology Inc.] is not valid at ", TIME_SOURCE_CLOCK},
        {"a Windows boot application", signedImage(16, false), true, VERIFY_ERR_TIME,
         "Certificate 0 [CN=Pravik Technology Inc.] is not valid at ", TIME_SOURCE_CLOCK},
        {"an EFI header at e_lfanew's low half, a Windows one at e_lfanew", twoHeaders, true, VERIFY_ERR_TIME,
         "Certificate 0 [CN=Pravik Technology Inc.] is not valid at ", TIME_SOURCE_CLOCK},
        {"a Windows image made EFI after signing", patched, true, VERIFY_ERR_DIGEST, "", TIME_SOURCE_NONE},
        {"an EFI image whose chain is untrusted: no date checked", signedImage(10, false), false,
         VERIFY_ERR_UNTRUSTED, "Chain ends untrusted at ", TIME_SOURCE_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pki::Cert &trusted = c.bTrusted ? p.rsaRoot : p.ecRoot;
        PolicyPtr policy = Policy({&trusted}, {}, {{POLICY_TIME, TIME_AUTO}});
        const Verdict v = Verify(policy.get(), c.file);
        EXPECT_EQ(v.r.status, c.status) << v.r.reason;
        EXPECT_EQ(std::string(v.r.reason).substr(0, std::strlen(c.reason)), c.reason);
        EXPECT_EQ(v.r.timeSource, c.timeSource);
        if (c.timeSource == TIME_SOURCE_CLOCK) {
            EXPECT_NEAR(static_cast<double>(v.r.checkedAt), static_cast<double>(std::time(nullptr)), 60.0);
        } else {
            EXPECT_EQ(v.r.checkedAt, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// The hint for a chain that ends at a copy of a trusted root.

// A chain can end untrusted at a certificate with the subject and key of a
// root the policy holds: a real cross-signed copy, or one anyone can write
// from the root's public key, since the top's own signature is never
// checked. The hint names both fixes; a pin trusts the copy as the file
// holds it (here without the root's pathLenConstraint), which is what a pin
// of any certificate means, while the root as an anchor keeps its own
// constraints. Only a chain signed with the root's own key gets this far.
TEST(RedTeam92, CrossSignedHintOnAWrittenCopy)
{
    const RedPki &p = RedPki::Get();
    pki::CertProfile rootProfile = CaProfile("Red Strict Root", 0x40, nullptr, 54);
    rootProfile.basicConstraints = pki::BasicConstraints{true, 0, true};  // no CA below it
    const pki::Cert root = pki::Issue(rootProfile);
    const pki::Cert ca = pki::Issue(CaProfile("Red Strict CA", 0x41, nullptr, 55), &root);
    const pki::Cert leaf = pki::Issue(LeafProfile(0x42), &ca);
    // The forger's copy: the root's name and public key, no pathLenConstraint,
    // issued and signed by a root of the forger's own.
    const pki::Cert forgerRoot = pki::Issue(CaProfile("Red Forger Root", 0x43, nullptr, 56));
    pki::CertProfile copyProfile = CaProfile("Red Strict Root", 0x44, root.keyHandle());
    const pki::Cert copy = pki::Issue(copyProfile, &forgerRoot);
    SignOptions o;
    o.certificates = {leaf, ca, copy};
    const Bytes file = authenticode::SignImage(Image(), leaf, o);
    const std::string copySha1 = Hex(copy.Thumbprint());

    // The root held as a timestamp anchor: the copy is recognised.
    PolicyPtr held = Policy({}, {&p.rsaRoot});
    const Bytes rootDer = root.Der();
    ASSERT_EQ(TrustPolicyAddTimestampAnchor(held.get(), rootDer.data(), static_cast<uint32_t>(rootDer.size())), 0);
    const Verdict hinted = Verify(held.get(), file);
    EXPECT_EQ(hinted.r.status, VERIFY_ERR_UNTRUSTED) << hinted.r.reason;
    EXPECT_EQ(std::string(hinted.r.reason),
              "Chain ends untrusted at certificate 2, issued by [O=Quarnel Red Team, CN=Red Forger Root]: the file "
              "embeds a cross-signed copy of [O=Quarnel Red Team, CN=Red Strict Root]; trust it with --trust-pem, "
              "or pin thumbprint " + copySha1);

    // The root as an anchor refuses the chain by its own constraint.
    PolicyPtr anchored = Policy({&root});
    const Verdict byRoot = Verify(anchored.get(), file);
    EXPECT_EQ(byRoot.r.status, VERIFY_ERR_CHAIN) << byRoot.r.reason;
    EXPECT_STREQ(byRoot.r.reason, "Anchor 0 allows 0 CA certificates below it (pathLenConstraint), the chain has 1");
    // A pin of the copy trusts what the copy says.
    PolicyPtr pinned = Policy({}, {&copy});
    EXPECT_EQ(Verify(pinned.get(), file).r.status, VERIFY_OK);
}

// ---------------------------------------------------------------------------
// POLICY_ANY_PUBLISHER.

// Any publisher lifts the commonName comparison and nothing else: one
// commonName at most, the usages, the chain and its trust all hold.
TEST(RedTeam92, AnyPublisherLiftsOnlyTheName)
{
    const RedPki &p = RedPki::Get();
    auto leafWith = [&](std::function<void(pki::CertProfile &)> change) {
        pki::CertProfile s = LeafProfile(0x50);
        change(s);
        return pki::Issue(s, &p.rsaCa);
    };
    struct Case {
        const char *name;
        pki::Cert leaf;
        bool bTrusted;
        int32_t status;
        const char *reason;
        const char *publisher;
    } cases[] = {
        {"control: another publisher",
         leafWith([](pki::CertProfile &s) { s.subject = {{"CN", "Someone Else Ltd", pki::StringType::kUtf8}}; }), true,
         VERIFY_OK, "", "Someone Else Ltd"},
        {"control: no commonName",
         leafWith([](pki::CertProfile &s) { s.subject = {{"O", "Nameless", pki::StringType::kUtf8}}; }), true,
         VERIFY_OK, "", ""},
        {"two commonNames",
         leafWith([](pki::CertProfile &s) { s.subject.push_back({"CN", "Second Name", pki::StringType::kUtf8}); }),
         true, VERIFY_ERR_PUBLISHER, "Signing cert has more than one commonName: the publisher must be exactly one",
         ""},
        {"a commonName with a NUL",
         leafWith([](pki::CertProfile &s) { s.subject = {{"CN", std::string("Pravik\0X", 8), pki::StringType::kUtf8}}; }),
         true, VERIFY_ERR_PUBLISHER, "Signing cert's commonName does not decode to UTF-8 without loss", ""},
        {"a server certificate",
         leafWith([](pki::CertProfile &s) { s.extendedKeyUsage = {pki::kEkuServerAuth}; }), true, VERIFY_ERR_USAGE,
         "Signing cert is not for code signing: its extendedKeyUsage lists neither codeSigning nor "
         "anyExtendedKeyUsage", kPublisher},
        {"a key that may not sign",
         leafWith([](pki::CertProfile &s) { s.keyUsage = pki::kKeyEncipherment; }), true, VERIFY_ERR_USAGE,
         "Signing cert may not sign: its keyUsage lacks digitalSignature", kPublisher},
        {"an untrusted chain", leafWith([](pki::CertProfile &) {}), false, VERIFY_ERR_UNTRUSTED,
         "Chain ends untrusted at certificate 1 [O=Quarnel Red Team, CN=Red RSA Code Signing CA]...", kPublisher},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignOptions o;
        o.certificates = {c.leaf, p.rsaCa};
        PolicyPtr policy = Policy({c.bTrusted ? &p.rsaRoot : &p.ecRoot}, {}, {}, true);
        const Verdict v = Verify(policy.get(), authenticode::SignImage(Image(), c.leaf, o));
        EXPECT_EQ(v.r.status, c.status) << v.r.reason;
        std::string want = c.reason;
        const bool bPrefix = want.ends_with("...");
        if (bPrefix)
            want.resize(want.size() - 3);
        EXPECT_EQ(bPrefix ? std::string(v.r.reason).substr(0, want.size()) : std::string(v.r.reason), want);
        EXPECT_STREQ(v.r.publisher, c.publisher);
    }
}

}  // namespace
}  // namespace quarnel::test
