// SPDX-License-Identifier: Apache-2.0
// The prepared policy and the structured result: building a TrustPolicy
// (and its refusals), the status each kind of refusal carries with the text
// of its deciding message, the result's fields and its cbSize, floors, and
// one policy shared by many threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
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


const pki::Chain &Chain()
{
    static const pki::Chain chain = pki::MakeChain();
    return chain;
}

SignOptions Standard(Digest digest = Digest::kSha256)
{
    SignOptions o;
    o.certificates = {Chain().leaf, Chain().intermediate, Chain().root};
    o.digest = digest;
    return o;
}

Bytes Signed(const SignOptions &o = Standard(), const pki::Cert *signer = nullptr)
{
    return authenticode::SignImage(authenticode::TestImage(Layout::kPe32Plus), signer ? *signer : Chain().leaf, o);
}

// A policy for the test chain: its publisher and its root pinned.
PolicyPtr ChainPolicy()
{
    PolicyPtr p(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(p.get(), kPublisher), 0);
    const Bytes root = Chain().root.Thumbprint();
    EXPECT_EQ(TrustPolicyAddThumbprint(p.get(), root.data(), static_cast<uint32_t>(root.size())), 0);
    return p;
}

VerifyResult NewResult()
{
    VerifyResult r{};
    r.cbSize = sizeof r;
    return r;
}

std::string WithoutNewline(std::string s)
{
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// ---------------------------------------------------------------------------
// Building a policy.

TEST(TrustPolicyBuild, EachAddRefusesBadInputWithItsMessage)
{
    const Bytes leafDer = Chain().leaf.Der();
    Bytes trailing = leafDer;
    trailing.push_back(0);
    const std::string longName(256, 'a');
    const uint8_t zero20[20] = {};
    const uint8_t some16[16] = {1};
    const struct Row {
        const char *name;
        std::function<int32_t(TrustPolicy *)> call;
        int32_t expected;
        std::string message;  // first priority-2 record, "" for none
    } kRows[] = {
        {"publisher", [](TrustPolicy *p) { return TrustPolicyAddPublisher(p, kPublisher); }, 0, ""},
        {"empty publisher", [](TrustPolicy *p) { return TrustPolicyAddPublisher(p, ""); }, -1,
         "Policy refused: its publisher is an empty name\n"},
        {"null publisher", [](TrustPolicy *p) { return TrustPolicyAddPublisher(p, nullptr); }, -1,
         "Policy refused: its publisher is an empty name\n"},
        {"publisher of 256 bytes", [&](TrustPolicy *p) { return TrustPolicyAddPublisher(p, longName.c_str()); }, -1,
         "Policy refused: a publisher is longer than 255 bytes\n"},
        {"16-byte thumbprint", [&](TrustPolicy *p) { return TrustPolicyAddThumbprint(p, some16, 16); }, -1,
         "Policy refused: a thumbprint of 16 bytes is neither SHA-1 (20) nor SHA-256 (32)\n"},
        {"all-zero thumbprint", [&](TrustPolicy *p) { return TrustPolicyAddThumbprint(p, zero20, 20); }, -1,
         "Policy refused: the thumbprint is all zero\n"},
        {"anchor", [&](TrustPolicy *p) { return TrustPolicyAddAnchor(p, leafDer.data(), static_cast<uint32_t>(leafDer.size())); }, 0, ""},
        {"anchor with a byte after it",
         [&](TrustPolicy *p) { return TrustPolicyAddAnchor(p, trailing.data(), static_cast<uint32_t>(trailing.size())); }, -1,
         "Policy refused: the anchor is not a DER certificate\n"},
        {"empty anchor", [&](TrustPolicy *p) { return TrustPolicyAddAnchor(p, leafDer.data(), 0); }, -1,
         "Policy refused: the anchor is not a DER certificate\n"},
        {"PEM without certificates", [](TrustPolicy *p) { return TrustPolicyAddAnchorsPem(p, "hello", 5, nullptr); }, -1,
         "Policy refused: the PEM text holds no usable certificate (0 skipped)\n"},
        {"unknown option", [](TrustPolicy *p) { return TrustPolicySetOption(p, 999, 1); }, -1,
         "Policy refused: option 999 is unknown\n"},
        {"digest floor of no digest", [](TrustPolicy *p) { return TrustPolicySetOption(p, POLICY_MIN_DIGEST, 7); }, -1,
         "Policy refused: option 1 does not take the value 7\n"},
        {"negative key floor", [](TrustPolicy *p) { return TrustPolicySetOption(p, POLICY_MIN_RSA_BITS, -1); }, -1,
         "Policy refused: option 2 does not take the value -1\n"},
        {"strict 2", [](TrustPolicy *p) { return TrustPolicySetOption(p, POLICY_STRICT, 2); }, -1,
         "Policy refused: option 4 does not take the value 2\n"},
        {"no policy", [](TrustPolicy *) { return TrustPolicyAddBuiltinRoots(nullptr); }, -1, "Policy refused: no policy\n"},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        PolicyPtr p(TrustPolicyCreate());
        ASSERT_TRUE(p);
        LogCapture log;
        EXPECT_EQ(row.call(p.get()), row.expected);
        EXPECT_EQ(log.FirstAt(2), row.message) << log.Dump();
    }
}

// The DER of |a| written back with one change at element |target| (pre-order
// from the root, 0) of the kind |kind|; the rest re-encoded as decoded.
enum class Change { kNone, kLongerLength, kLongFormShort, kPadFront, kPadBack, kByteAtEnd, kIndefinite };
void Encode(const ASN *a, size_t target, Change kind, size_t *counter, Bytes *out)
{
    const bool here = (*counter)++ == target;
    Bytes contents;
    if (a->m_nCount != 0 && a->m_pHead != nullptr) {
        if (here && kind == Change::kPadFront)
            contents = {0x00, 0x00};
        for (const ASNNode *cell = a->m_pHead; cell != nullptr; cell = cell->next)
            Encode(cell->oASN, target, kind, counter, &contents);
        if (here && kind == Change::kPadBack)
            contents.insert(contents.end(), {0x00, 0x00});
        if (here && kind == Change::kByteAtEnd)
            contents.push_back(0x05);
    } else if (a->m_aValueSize != 0) {
        contents.assign(a->m_aValue, a->m_aValue + a->m_aValueSize);
    }
    out->push_back(a->m_nTag);
    Bytes length = der::Length(contents.size());
    if (here && kind == Change::kLongerLength) {
        length = der::Length(contents.size());
        Bytes digits = contents.size() < 0x80 ? Bytes{static_cast<uint8_t>(contents.size())}
                                              : Bytes(length.begin() + 1, length.end());
        digits.insert(digits.begin(), 0x00);
        length = {static_cast<uint8_t>(0x80 | digits.size())};
        length.insert(length.end(), digits.begin(), digits.end());
    } else if (here && kind == Change::kLongFormShort && contents.size() < 0x80) {
        length = {0x81, static_cast<uint8_t>(contents.size())};
    } else if (here && kind == Change::kIndefinite) {
        length = {0x80};
    }
    out->insert(out->end(), length.begin(), length.end());
    out->insert(out->end(), contents.begin(), contents.end());
}

// |der| as a PEM "CERTIFICATE" block, in lines of 64 characters.
std::string PemBlock(const Bytes &der)
{
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), der.data(),
                                                   static_cast<int>(der.size()))));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < b64.size(); at += 64)
        pem += b64.substr(at, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

// An anchor is exactly one certificate that re-encodes to the bytes given:
// for every header and every constructed element of a real certificate,
// written with a longer length, padding, a byte left over or an indefinite
// length, the policy keeps it exactly when the exported decoder and
// re-encoder give the bytes back and the record can be made.
TEST(TrustPolicyBuild, AnchorIsKeptExactlyWhenItReencodes)
{
    const Bytes der = Chain().intermediate.Der();
    ASN tree{};
    ASSERT_EQ(FillASN1(der.data(), static_cast<uint32_t>(der.size()), &tree), 0);
    size_t elements = 0;
    {
        Bytes same;
        Encode(&tree, SIZE_MAX, Change::kNone, &elements, &same);
        ASSERT_EQ(same, der);
    }
    auto reference = [](const Bytes &v) {
        ASN t{};
        bool kept = FillASN1(v.data(), static_cast<uint32_t>(v.size()), &t) == 0 && t.m_nTag == 0x30;
        uint8_t *bytes = nullptr;
        uint32_t size = 0;
        kept = kept && GetBytes(&t, &bytes, &size, 0) == 0 && Bytes(bytes, bytes + size) == v;
        std::free(bytes);
        X509Collection certs{};
        kept = kept && AddCertificate(&certs, &t, 0) == 0 && certs.tail != nullptr && certs.tail->subject != nullptr;
        DestroyX509Collection(&certs);
        FreeASN(&t);
        return kept;
    };
    size_t kept = 0;
    size_t refused = 0;
    for (Change kind : {Change::kLongerLength, Change::kLongFormShort, Change::kPadFront, Change::kPadBack,
                        Change::kByteAtEnd, Change::kIndefinite}) {
        for (size_t target = 0; target < elements; ++target) {
            size_t counter = 0;
            Bytes v;
            Encode(&tree, target, kind, &counter, &v);
            for (const Bytes &candidate : {v, der::Cat({v, Bytes{0x00, 0x00}}), der::Cat({v, Bytes{0x05}})}) {
                SCOPED_TRACE(::testing::Message() << "change " << static_cast<int>(kind) << " at element " << target
                                                  << ", " << candidate.size() << " bytes");
                PolicyPtr p(TrustPolicyCreate());
                LogCapture log;
                const bool expected = reference(candidate);
                EXPECT_EQ(TrustPolicyAddAnchor(p.get(), candidate.data(), static_cast<uint32_t>(candidate.size())) == 0,
                          expected);
                uint32_t added = 0;
                const std::string pem = PemBlock(candidate);
                EXPECT_EQ(TrustPolicyAddAnchorsPem(p.get(), pem.data(), pem.size(), &added) == 0, expected);
                (expected ? kept : refused) += 1;
            }
        }
    }
    FreeASN(&tree);
    EXPECT_GT(kept, 0u);
    EXPECT_GT(refused, elements);
}

// A CA bundle: RSA certificates and EC ones on a named curve the library
// verifies are added, others (here a secp256k1 root and a block that is not
// base64) are skipped and counted, other blocks ignored.
TEST(TrustPolicyBuild, PemBundleAddsWhatItCanUse)
{
    auto ecRoot = [](const char *name, const char *curve) {
        pki::CertProfile profile;
        profile.subject = {{"CN", name}};
        EVP_PKEY *ec = EVP_EC_gen(curve);
        EXPECT_NE(ec, nullptr);
        profile.key = pki::AdoptKey(ec);
        return pki::Issue(profile);
    };
    const pki::Cert p256 = ecRoot("EC Root", "P-256");
    const pki::Cert k256 = ecRoot("secp256k1 Root", "secp256k1");
    ASSERT_TRUE(p256);
    ASSERT_TRUE(k256);
    const std::string text = "junk before\n" + Chain().root.Pem() + p256.Pem() + k256.Pem() +
                             "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" +
                             "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + Chain().intermediate.Pem();
    PolicyPtr p(TrustPolicyCreate());
    uint32_t added = 99;
    LogCapture log;
    EXPECT_EQ(TrustPolicyAddAnchorsPem(p.get(), text.data(), text.size(), &added), 0);
    EXPECT_EQ(added, 3u);
    EXPECT_EQ(log.FirstAt(2), "") << log.Dump();
    EXPECT_TRUE(log.Has("PEM certificate 2 is not an RSA or EC certificate the library can use: skipped\n", 9))
        << log.Dump();
    EXPECT_TRUE(log.Has("PEM text: 3 anchors added, 2 certificates skipped\n", 9)) << log.Dump();
}

// Once a verification has used it, a policy is read-only.
TEST(TrustPolicyBuild, AddAfterUseIsRefused)
{
    PolicyPtr p = ChainPolicy();
    const std::string path = WriteTemp("prepared.exe", Signed());
    EXPECT_EQ(VerifyFile(p.get(), path.c_str(), nullptr), 0);
    LogCapture log;
    EXPECT_EQ(TrustPolicyAddPublisher(p.get(), "Other"), -1);
    EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_STRICT, 1), -1);
    EXPECT_EQ(log.FirstAt(2), "Policy refused: it has been used for a verification and is read-only\n");
    EXPECT_EQ(VerifyFile(p.get(), path.c_str(), nullptr), 0);
}

// ---------------------------------------------------------------------------
// Verdicts: each status with the text of the record that decided.

struct StatusRow {
    const char *name;
    std::function<std::string()> file;          // the path to verify
    std::function<PolicyPtr()> policy;
    int32_t status;
    std::string reason;  // "" on success; a final '*' matches the rest
};

std::string Write(const Bytes &image) { return WriteTemp("status.exe", image); }

// |text| matches |pattern|, where '*' stands for any run of characters.
bool Matches(const char *text, const char *pattern)
{
    if (*pattern == '\0')
        return *text == '\0';
    if (*pattern == '*')
        return Matches(text, pattern + 1) || (*text != '\0' && Matches(text + 1, pattern));
    return *text == *pattern && Matches(text + 1, pattern + 1);
}

void ExpectReason(const std::string &reason, const std::string &want)
{
    EXPECT_TRUE(Matches(reason.c_str(), want.c_str())) << "reason: " << reason << "\nwant:   " << want;
}

TEST(VerifyResultStatus, EachRefusalCarriesItsCode)
{
    const StatusRow kRows[] = {
        {"verified", [] { return Write(Signed()); }, ChainPolicy, VERIFY_OK, ""},
        {"tampered image", [] {
             Bytes image = Signed();
             image[0x400] ^= 0x01;
             return Write(image);
         }, ChainPolicy, VERIFY_ERR_DIGEST, "File hash does not match hash from signature"},
        {"signature value changed", [] {
             SignOptions o = Standard();
             o.flipSignatureByte = true;
             return Write(Signed(o));
         }, ChainPolicy, VERIFY_ERR_SIGNER, "Error occurred while doing RSA hash verification. [0]"},
        {"another publisher", [] { return Write(Signed()); },
         [] {
             PolicyPtr p = ChainPolicy();
             PolicyPtr q(TrustPolicyCreate());
             EXPECT_EQ(TrustPolicyAddPublisher(q.get(), "Someone Else"), 0);
             EXPECT_EQ(TrustPolicyAddPublisher(q.get(), "Another One"), 0);
             const Bytes root = Chain().root.Thumbprint();
             EXPECT_EQ(TrustPolicyAddThumbprint(q.get(), root.data(), 20), 0);
             return q;
         },
         VERIFY_ERR_PUBLISHER,
         "Signing cert is not from Someone Else or Another One: its commonName is Pravik Technology Inc."},
        {"leaf for server authentication only", [] {
             pki::CertProfile leaf;
             leaf.serial = {0x61};
             leaf.subject = {{"CN", kPublisher}};
             leaf.extendedKeyUsage = {pki::kEkuServerAuth};
             leaf.keySlot = 2;
             const pki::Cert cert = pki::Issue(leaf, &Chain().intermediate);
             SignOptions o = Standard();
             o.certificates = {cert, Chain().intermediate, Chain().root};
             return Write(Signed(o, &cert));
         }, ChainPolicy, VERIFY_ERR_USAGE,
         "Signing cert is not for code signing: its extendedKeyUsage lists neither codeSigning nor anyExtendedKeyUsage"},
        {"root not trusted", [] { return Write(Signed()); },
         [] {
             PolicyPtr p(TrustPolicyCreate());
             EXPECT_EQ(TrustPolicyAddPublisher(p.get(), kPublisher), 0);
             const Bytes other = pki::MakeChain({Digest::kSha256, 2048, true, true, {{"CN", "Other Root"}}}).root.Thumbprint();
             EXPECT_EQ(TrustPolicyAddThumbprint(p.get(), other.data(), 20), 0);
             return p;
         },
         VERIFY_ERR_UNTRUSTED, "Chain ends untrusted at certificate *"},
        {"root pinned by SHA-256", [] { return Write(Signed()); },
         [] {
             PolicyPtr p(TrustPolicyCreate());
             EXPECT_EQ(TrustPolicyAddPublisher(p.get(), kPublisher), 0);
             const Bytes sha256 = pki::DigestOf(Digest::kSha256, Chain().root.Der());
             EXPECT_EQ(TrustPolicyAddThumbprint(p.get(), sha256.data(), 32), 0);
             return p;
         },
         VERIFY_OK, ""},
        {"MD5 under the default floor", [] { return Write(Signed(Standard(Digest::kMd5))); }, ChainPolicy,
         VERIFY_ERR_WEAK, "Signature refused: its image digest MD5 is weaker than the policy's floor SHA1"},
        {"MD5 under an MD5 floor", [] { return Write(Signed(Standard(Digest::kMd5))); },
         [] {
             PolicyPtr p = ChainPolicy();
             EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_MIN_DIGEST, HASH_MD5), 0);
             return p;
         },
         VERIFY_OK, ""},
        {"SHA-1 under a SHA-256 floor", [] { return Write(Signed(Standard(Digest::kSha1))); },
         [] {
             PolicyPtr p = ChainPolicy();
             EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_MIN_DIGEST, HASH_SHA256), 0);
             return p;
         },
         VERIFY_ERR_WEAK, "Signature refused: its image digest SHA1 is weaker than the policy's floor SHA256"},
        {"keys under a 4096-bit floor", [] { return Write(Signed()); },
         [] {
             PolicyPtr p = ChainPolicy();
             EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_MIN_RSA_BITS, 4096), 0);
             return p;
         },
         VERIFY_ERR_WEAK, "Signing cert has a 2048-bit RSA key, smaller than the policy's floor of 4096 bits"},
        {"not a PE image", [] { return Write(Bytes(200, 'x')); }, ChainPolicy, VERIFY_ERR_NOT_PE, "ReadFileSecurityInfo: * does not have a valid magic number*"},
        {"unsigned image", [] { return Write(authenticode::TestImage(Layout::kPe32Plus)); }, ChainPolicy,
         VERIFY_ERR_NO_SIGNATURE, "ReadFileSecurityInfo: dirSecuritySize for file *"},
        {"a signature that is not DER", [] {
             Bytes image = Signed();
             const size_t table = image.size() - 8;  // over the end of the blob: cut its last bytes
             image.resize(table);
             return Write(image);
         }, ChainPolicy, VERIFY_ERR_MALFORMED, "*"},
        {"bytes after the table, strict", [] {
             Bytes image = Signed();
             image.insert(image.end(), 16, 0x55);
             return Write(image);
         },
         [] {
             PolicyPtr p = ChainPolicy();
             EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_STRICT, 1), 0);
             return p;
         },
         VERIFY_ERR_UNSIGNED_DATA, "16 bytes at * after the certificate table are not covered by the signature"},
        {"bytes after the table, not strict", [] {
             Bytes image = Signed();
             image.insert(image.end(), 16, 0x55);
             return Write(image);
         }, ChainPolicy, VERIFY_OK, ""},
        {"no policy: the built-in one", [] { return Write(Signed()); }, [] { return PolicyPtr(); },
         VERIFY_ERR_UNTRUSTED, "Root is not trusted"},
        {"a policy without a publisher", [] { return Write(Signed()); },
         [] {
             PolicyPtr p(TrustPolicyCreate());
             EXPECT_EQ(TrustPolicyAddBuiltinRoots(p.get()), 0);
             return p;
         },
         VERIFY_ERR_POLICY, "Policy refused: it names no publisher"},
        {"a policy that trusts nothing", [] { return Write(Signed()); },
         [] {
             PolicyPtr p(TrustPolicyCreate());
             EXPECT_EQ(TrustPolicyAddPublisher(p.get(), kPublisher), 0);
             return p;
         },
         VERIFY_ERR_POLICY, "Policy refused: it trusts nothing (no thumbprint, no anchor)"},
    };
    for (const StatusRow &row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.file();
        PolicyPtr policy = row.policy();
        VerifyResult r{};
        r.cbSize = sizeof r;
        LogCapture log;
        const int32_t rc = VerifyFile(policy.get(), path.c_str(), &r);
        EXPECT_EQ(rc, row.status == VERIFY_OK ? 0 : -1) << log.Dump();
        EXPECT_EQ(r.status, row.status) << log.Dump();
        ExpectReason(r.reason, row.reason);
        if (row.status != VERIFY_OK && log.FirstAt(2) != "") {
            EXPECT_EQ(WithoutNewline(log.FirstAt(2)), r.reason);
        }
        // The descriptor and the memory entry points decide the same.
        const Bytes bytes = ReadFile(path);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        VerifyResult byFd{};
        byFd.cbSize = sizeof byFd;
        VerifyResult byMemory{};
        byMemory.cbSize = sizeof byMemory;
        EXPECT_EQ(VerifyFd(policy.get(), fd, &byFd), rc);
        close(fd);
        EXPECT_EQ(VerifyMemory(policy.get(), bytes.data(), bytes.size(), &byMemory), rc);
        for (const VerifyResult *other : {&byFd, &byMemory}) {
            EXPECT_EQ(other->status, r.status);
            EXPECT_STREQ(other->publisher, r.publisher);
            EXPECT_EQ(other->digestType, r.digestType);
            EXPECT_EQ(other->layout, r.layout);
            EXPECT_EQ(std::memcmp(other->signerSha1, r.signerSha1, 20), 0);
            if (std::string(r.reason).find(path) == std::string::npos) {
                EXPECT_STREQ(other->reason, r.reason);
            }
        }
    }
}

// What a verified file's result holds.
TEST(VerifyResultFields, VerifiedFileNamesItsSigner)
{
    PolicyPtr p = ChainPolicy();
    const std::string path = WriteTemp("fields.exe", Signed());
    VerifyResult r{};
    r.cbSize = sizeof r;
    ASSERT_EQ(VerifyFile(p.get(), path.c_str(), &r), 0);
    EXPECT_EQ(r.status, VERIFY_OK);
    EXPECT_STREQ(r.reason, "");
    EXPECT_STREQ(r.publisher, kPublisher);
    const Bytes leaf = Chain().leaf.Thumbprint();
    EXPECT_EQ(Bytes(r.signerSha1, r.signerSha1 + 20), leaf);
    EXPECT_EQ(r.digestType, HASH_SHA256);
    EXPECT_EQ(r.signature, 0);
    EXPECT_EQ(r.signingTime, 0);
}

// ---------------------------------------------------------------------------
// Any publisher.

// A leaf of the test chain's intermediate with another subject.
pki::Cert LeafNamed(const pki::NameProfile &subject, uint8_t serial)
{
    pki::CertProfile leaf;
    leaf.serial = {serial};
    leaf.subject = subject;
    leaf.keySlot = 2;
    leaf.keyUsage = pki::kDigitalSignature;
    leaf.extendedKeyUsage = {pki::kEkuCodeSigning};
    return pki::Issue(leaf, &Chain().intermediate);
}

// POLICY_ANY_PUBLISHER accepts the signing certificate whatever its
// commonName, none included, and the result names it; every other rule
// holds: the trust, and exactly one commonName when there is one.
TEST(AnyPublisher, AcceptsEveryNameAndKeepsTheTrust)
{
    PolicyPtr any(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicySetOption(any.get(), POLICY_ANY_PUBLISHER, 1), 0);
    const Bytes root = Chain().root.Thumbprint();
    ASSERT_EQ(TrustPolicyAddThumbprint(any.get(), root.data(), 20), 0);
    const struct Row {
        const char *name;
        pki::NameProfile subject;
        int32_t status;
        const char *publisher;  // VerifyResult.publisher
    } kRows[] = {
        {"another name", {{"O", "Elsewhere Ltd"}, {"CN", "Someone Else"}}, VERIFY_OK, "Someone Else"},
        {"the built-in name", {{"CN", kPublisher}}, VERIFY_OK, kPublisher},
        {"no commonName", {{"O", "Nameless Ltd"}}, VERIFY_OK, ""},
        {"two commonNames", {{"CN", "One"}, {"CN", "Two"}}, VERIFY_ERR_PUBLISHER, ""},
    };
    uint8_t serial = 0x40;
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        const pki::Cert leaf = LeafNamed(row.subject, serial++);
        SignOptions o = Standard();
        o.certificates = {leaf, Chain().intermediate, Chain().root};
        const Bytes file = Signed(o, &leaf);
        VerifyResult r{};
        r.cbSize = sizeof r;
        EXPECT_EQ(VerifyMemory(any.get(), file.data(), file.size(), &r), row.status == VERIFY_OK ? 0 : -1);
        EXPECT_EQ(r.status, row.status) << r.reason;
        EXPECT_STREQ(r.publisher, row.publisher);
        // The report names the signer's commonName per signature.
        SignatureReport *raw = nullptr;
        (void)InspectMemory(any.get(), file.data(), file.size(), &raw);
        ASSERT_NE(raw, nullptr);
        ASSERT_EQ(raw->signatureCount, 1u);
        ASSERT_NE(raw->details, nullptr);
        EXPECT_STREQ(raw->details[0].publisher, row.publisher);
        FreeSignatureReport(raw);
    }
    // The trust still decides: a root the policy does not name.
    PolicyPtr other(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicySetOption(other.get(), POLICY_ANY_PUBLISHER, 1), 0);
    const Bytes otherRoot = pki::MakeChain({.rootSubject = {{"CN", "Quarnel Other Root"}}}).root.Thumbprint();
    ASSERT_EQ(TrustPolicyAddThumbprint(other.get(), otherRoot.data(), 20), 0);
    const Bytes file = Signed();
    VerifyResult r{};
    r.cbSize = sizeof r;
    EXPECT_EQ(VerifyMemory(other.get(), file.data(), file.size(), &r), -1);
    EXPECT_EQ(r.status, VERIFY_ERR_UNTRUSTED) << r.reason;
    EXPECT_STREQ(r.publisher, kPublisher);
}

// Any publisher and a named one cannot be meant at once; the option takes 0
// or 1 only; without trust the policy is unusable as before.
TEST(AnyPublisher, PolicyThatAlsoNamesAPublisherIsUnusable)
{
    const Bytes root = Chain().root.Thumbprint();
    const Bytes file = Signed();
    const struct Row {
        const char *name;
        bool bPublisher;
        bool bTrust;
        const char *reason;
    } kRows[] = {
        {"and a publisher", true, true, "Policy refused: it accepts any publisher and names one too"},
        {"and no trust", false, false, "Policy refused: it trusts nothing (no thumbprint, no anchor)"},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        PolicyPtr p(TrustPolicyCreate());
        ASSERT_EQ(TrustPolicySetOption(p.get(), POLICY_ANY_PUBLISHER, 1), 0);
        if (row.bPublisher) {
            ASSERT_EQ(TrustPolicyAddPublisher(p.get(), kPublisher), 0);
        }
        if (row.bTrust) {
            ASSERT_EQ(TrustPolicyAddThumbprint(p.get(), root.data(), 20), 0);
        }
        VerifyResult r{};
        r.cbSize = sizeof r;
        LogCapture log;
        EXPECT_EQ(VerifyMemory(p.get(), file.data(), file.size(), &r), -1);
        EXPECT_EQ(r.status, VERIFY_ERR_POLICY);
        EXPECT_STREQ(r.reason, row.reason);
        EXPECT_EQ(WithoutNewline(log.FirstAt(2)), row.reason);
    }
    PolicyPtr p(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_ANY_PUBLISHER, 2), -1);
    EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_ANY_PUBLISHER, -1), -1);
    EXPECT_EQ(TrustPolicySetOption(p.get(), POLICY_ANY_PUBLISHER, 0), 0);
}

// ---------------------------------------------------------------------------
// The built-in policy as a prepared one.

// TrustPolicyCreateBuiltin trusts as the built-in policy does (its
// publisher, TRUSTED_KEYS as they stood when it was made, every digest,
// signature 0 decides) and stays editable until its first use.
TEST(BuiltinPolicy, TrustsAsTheNullPolicyDoes)
{
    PolicyPtr before(TrustPolicyCreateBuiltin());  // TRUSTED_KEYS without the test root
    const authenticode::ScopedTrust trust(Chain().root.Thumbprint());
    const pki::Cert other = LeafNamed({{"CN", "Someone Else"}}, 0x71);
    SignOptions foreign = Standard();
    foreign.certificates = {other, Chain().intermediate, Chain().root};
    const struct Row {
        const char *name;
        Bytes file;
        int32_t status;
        const char *reason;
    } kRows[] = {
        {"the publisher's file", Signed(), VERIFY_OK, ""},
        {"MD5, which a new policy refuses", Signed(Standard(Digest::kMd5)), VERIFY_OK, ""},
        {"another publisher", Signed(foreign, &other), VERIFY_ERR_PUBLISHER, "Signing cert is not from Pravik"},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        PolicyPtr builtin(TrustPolicyCreateBuiltin());
        ASSERT_TRUE(builtin);
        VerifyResult r{}, null{};
        r.cbSize = null.cbSize = sizeof r;
        EXPECT_EQ(VerifyMemory(builtin.get(), row.file.data(), row.file.size(), &r), row.status == VERIFY_OK ? 0 : -1);
        EXPECT_EQ(r.status, row.status);
        EXPECT_STREQ(r.reason, row.reason);
        EXPECT_EQ(VerifyMemory(nullptr, row.file.data(), row.file.size(), &null), row.status == VERIFY_OK ? 0 : -1);
        EXPECT_EQ(null.status, r.status);
        EXPECT_STREQ(null.reason, r.reason);
    }
    const Bytes file = Signed();
    VerifyResult r{};
    r.cbSize = sizeof r;
    EXPECT_EQ(VerifyMemory(before.get(), file.data(), file.size(), &r), -1);
    EXPECT_EQ(r.status, VERIFY_ERR_UNTRUSTED) << "the roots as they stood at its making";

    // Signature 0 decides, until the caller sets another rule.
    for (const int32_t rule : {int32_t{-1}, int32_t{SIGNATURES_ANY}}) {
        PolicyPtr builtin(TrustPolicyCreateBuiltin());
        if (rule >= 0) {
            ASSERT_EQ(TrustPolicySetOption(builtin.get(), POLICY_SIGNATURES, rule), 0);
        }
        SignatureReport *raw = nullptr;
        EXPECT_EQ(InspectMemory(builtin.get(), file.data(), file.size(), &raw), 0);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->signatureRule, rule >= 0 ? rule : SIGNATURES_FIRST);
        EXPECT_EQ(raw->timeSource, TIME_SOURCE_NONE);
        FreeSignatureReport(raw);
        EXPECT_EQ(TrustPolicySetOption(builtin.get(), POLICY_STRICT, 1), -1) << "read-only once used";
    }
}

// The built-in publisher beside a trust of the caller's: refused in the
// built-in policy's words.
TEST(BuiltinPolicy, BuiltinPublisherBesideTheCallersTrust)
{
    PolicyPtr p(TrustPolicyCreate());
    const Bytes root = Chain().root.Thumbprint();
    ASSERT_EQ(TrustPolicyAddThumbprint(p.get(), root.data(), 20), 0);
    ASSERT_EQ(TrustPolicyAddBuiltinPublisher(p.get()), 0);
    const Bytes file = Signed();
    const pki::Cert other = LeafNamed({{"CN", "Someone Else"}}, 0x72);
    SignOptions o = Standard();
    o.certificates = {other, Chain().intermediate, Chain().root};
    const Bytes foreign = Signed(o, &other);
    VerifyResult r{};
    r.cbSize = sizeof r;
    EXPECT_EQ(VerifyMemory(p.get(), file.data(), file.size(), &r), 0) << r.reason;
    EXPECT_STREQ(r.publisher, kPublisher);
    EXPECT_EQ(VerifyMemory(p.get(), foreign.data(), foreign.size(), &r), -1);
    EXPECT_EQ(r.status, VERIFY_ERR_PUBLISHER);
    EXPECT_STREQ(r.reason, "Signing cert is not from Pravik");

    LogCapture log;
    EXPECT_EQ(TrustPolicyAddBuiltinPublisher(p.get()), -1);
    EXPECT_EQ(log.FirstAt(2), "Policy refused: it has been used for a verification and is read-only\n");
    log.Clear();
    EXPECT_EQ(TrustPolicyAddBuiltinPublisher(nullptr), -1);
    EXPECT_EQ(log.FirstAt(2), "Policy refused: no policy\n");
}

// ---------------------------------------------------------------------------
// Status phrases.

TEST(VerifyStatusText, OnePhrasePerStatusAndOneForUnknownCodes)
{
    const struct Row {
        int32_t status;
        const char *text;
    } kRows[] = {
        {VERIFY_OK, "verified"},
        {VERIFY_ERR_IO, "cannot be read"},
        {VERIFY_ERR_NOT_PE, "not a PE file"},
        {VERIFY_ERR_NO_SIGNATURE, "not signed"},
        {VERIFY_ERR_MALFORMED, "the signature is malformed"},
        {VERIFY_ERR_LIMIT, "over a limit on hostile input"},
        {VERIFY_ERR_DIGEST, "the image digest does not match"},
        {VERIFY_ERR_SIGNER, "the signer's signature does not verify"},
        {VERIFY_ERR_PUBLISHER, "not from an accepted publisher"},
        {VERIFY_ERR_USAGE, "the certificate's usage does not allow code signing"},
        {VERIFY_ERR_CHAIN, "the certificate chain is invalid"},
        {VERIFY_ERR_UNTRUSTED, "untrusted chain"},
        {VERIFY_ERR_DENIED, "on the deny list"},
        {VERIFY_ERR_WEAK, "below the policy's algorithm floor"},
        {VERIFY_ERR_POLICY, "the policy is unusable"},
        {VERIFY_ERR_MEMORY, "out of memory"},
        {VERIFY_ERR_UNSIGNED_DATA, "bytes the signature does not cover"},
        {VERIFY_ERR_TIME, "a certificate is not valid at the time checked"},
        {-1, "unknown status"},
        {VERIFY_ERR_TIME + 1, "unknown status"},
        {INT32_MIN, "unknown status"},
        {INT32_MAX, "unknown status"},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.status);
        ASSERT_NE(VerifyStatusText(row.status), nullptr);
        EXPECT_STREQ(VerifyStatusText(row.status), row.text);
        // Stable: the same static text on every call.
        EXPECT_EQ(VerifyStatusText(row.status), VerifyStatusText(row.status));
    }
}

// A result of an earlier, smaller layout gets only the fields that fit; a
// cbSize under 8 is refused and nothing is written.
TEST(VerifyResultFields, SmallerResultsGetWhatFits)
{
    PolicyPtr p = ChainPolicy();
    const std::string path = WriteTemp("small.exe", Signed());
    struct {
        VerifyResult r;
        uint8_t guard[16];
    } area;
    std::memset(&area, 0xA5, sizeof area);
    area.r.cbSize = offsetof(VerifyResult, publisher);
    EXPECT_EQ(VerifyFile(p.get(), path.c_str(), &area.r), 0);
    EXPECT_EQ(area.r.status, VERIFY_OK);
    EXPECT_STREQ(area.r.reason, "");
    for (size_t i = offsetof(VerifyResult, publisher); i < sizeof area; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t *>(&area)[i], 0xA5) << i;

    std::memset(&area, 0xA5, sizeof area);
    area.r.cbSize = 4;
    LogCapture log;
    EXPECT_EQ(VerifyFile(p.get(), path.c_str(), &area.r), -1);
    EXPECT_EQ(log.FirstAt(2), "Result refused: its cbSize 4 is under 8\n");
    EXPECT_EQ(area.r.status, static_cast<int32_t>(0xA5A5A5A5));
}

// A descriptor is read in place: its offset is where the caller left it,
// and it stays open. Memory is only read: a read-only mapping verifies.
TEST(VerifyPreparedSources, DescriptorOffsetAndReadOnlyMemory)
{
    PolicyPtr p = ChainPolicy();
    const Bytes image = Signed();
    const std::string path = WriteTemp("sources.exe", image);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
    EXPECT_EQ(VerifyFd(p.get(), fd, nullptr), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123);
    EXPECT_EQ(VerifyFd(p.get(), fd, nullptr), 0) << "still open";
    close(fd);

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (image.size() + page - 1) / page * page;
    void *area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    std::memcpy(area, image.data(), image.size());
    ASSERT_EQ(mprotect(area, mapped, PROT_READ), 0);
    VerifyResult r{};
    r.cbSize = sizeof r;
    EXPECT_EQ(VerifyMemory(p.get(), static_cast<const uint8_t *>(area), image.size(), &r), 0) << r.reason;
    munmap(area, mapped);

    LogCapture log;
    VerifyResult pipe{};
    pipe.cbSize = sizeof pipe;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(VerifyFd(p.get(), fds[0], &pipe), -1);
    EXPECT_EQ(pipe.status, VERIFY_ERR_IO);
    EXPECT_STREQ(pipe.reason, ("Descriptor " + std::to_string(fds[0]) + " is not a regular file").c_str());
    close(fds[0]);
    close(fds[1]);
}

// The named calls name the file as the caller does in every message and
// record, where the others say "(descriptor N)" or "(memory)"; a null or
// empty name keeps those. The name is text, never a format.
TEST(VerifyPreparedSources, NamedCallsNameTheFileInTheirMessages)
{
    PolicyPtr p = ChainPolicy();
    const Bytes image = authenticode::TestImage(Layout::kPe32Plus);  // unsigned: the refusal names the file
    const std::string path = WriteTemp("named.exe", image);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string byNumber = "(descriptor " + std::to_string(fd) + ")";
    const char *kName = "dir/100%s %n.exe";
    const auto verify = [](int32_t ret, const VerifyResult &r) {
        EXPECT_EQ(ret, -1);
        return std::string(r.reason);
    };
    // |raw| by address: the report is read after the call that made it.
    const auto inspect = [](int32_t ret, SignatureReport *const *raw) {
        EXPECT_EQ(ret, -1);
        const std::string reason = *raw != nullptr ? (*raw)->reason : "(no report)";
        FreeSignatureReport(*raw);
        return reason;
    };
    const TrustPolicy *policy = p.get();
    const struct Row {
        const char *name;
        std::function<std::string()> call;  // the reason
        std::string named;                  // how the messages name the file
    } kRows[] = {
        {"VerifyFd", [&] { VerifyResult r = NewResult(); return verify(VerifyFd(policy, fd, &r), r); }, byNumber},
        {"VerifyFdNamed", [&] { VerifyResult r = NewResult(); return verify(VerifyFdNamed(policy, fd, kName, &r), r); }, kName},
        {"VerifyFdNamed, null", [&] { VerifyResult r = NewResult(); return verify(VerifyFdNamed(policy, fd, nullptr, &r), r); },
         byNumber},
        {"VerifyFdNamed, empty", [&] { VerifyResult r = NewResult(); return verify(VerifyFdNamed(policy, fd, "", &r), r); },
         byNumber},
        {"VerifyMemoryNamed", [&] {
             VerifyResult r = NewResult();
             return verify(VerifyMemoryNamed(policy, image.data(), image.size(), "standard input", &r), r);
         }, "standard input"},
        {"VerifyMemoryNamed, null", [&] {
             VerifyResult r = NewResult();
             return verify(VerifyMemoryNamed(policy, image.data(), image.size(), nullptr, &r), r);
         }, "(memory)"},
        {"InspectFdNamed", [&] {
             SignatureReport *raw = nullptr;
             return inspect(InspectFdNamed(policy, fd, kName, &raw), &raw);
         }, kName},
        {"InspectFdNamed under the built-in policy", [&] {
             SignatureReport *raw = nullptr;
             return inspect(InspectFdNamed(nullptr, fd, kName, &raw), &raw);
         }, kName},
        {"InspectMemoryNamed", [&] {
             SignatureReport *raw = nullptr;
             return inspect(InspectMemoryNamed(policy, image.data(), image.size(), "standard input", &raw), &raw);
         }, "standard input"},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        EXPECT_EQ(row.call(), "ReadFileSecurityInfo: dirSecuritySize for file " + row.named + " is less than 8");
        EXPECT_TRUE(log.HasSubstring(row.named)) << log.Dump();
        if (row.named != byNumber && row.named != "(memory)") {
            EXPECT_FALSE(log.HasSubstring("(descriptor")) << log.Dump();
            EXPECT_FALSE(log.HasSubstring("(memory)")) << log.Dump();
        }
    }
    // A signed file verifies under any name, with the same result.
    const Bytes file = Signed();
    VerifyResult named = NewResult(), plain = NewResult();
    EXPECT_EQ(VerifyMemoryNamed(policy, file.data(), file.size(), kName, &named), 0) << named.reason;
    EXPECT_EQ(VerifyMemory(policy, file.data(), file.size(), &plain), 0);
    EXPECT_EQ(std::memcmp(&named, &plain, sizeof named), 0);
    close(fd);
}

// Debian's ARM64 fwupd image is signed over its sections (it has a gap
// between them): it verifies by sections under its publisher and signer.
TEST(VerifyPreparedSources, DebianArm64ImageVerifiesBySections)
{
    static const uint8_t kFwupdSigner[20] = {0x82, 0xA0, 0xD6, 0xA3, 0xCE, 0x1B, 0x56, 0xEE, 0xFF, 0x87,
                                             0xA6, 0x46, 0x7E, 0x57, 0xAA, 0x15, 0x5F, 0x63, 0xA2, 0x68};
    PolicyPtr p(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(p.get(), "Debian Secure Boot Signer 2022 - fwupd"), 0);
    ASSERT_EQ(TrustPolicyAddThumbprint(p.get(), kFwupdSigner, 20), 0);
    const std::string arm64 = std::string(QUARNEL_TEST_DATA_DIR) + "/fwupdaa64.efi.signed";
    const std::string x64 = std::string(QUARNEL_TEST_DATA_DIR) + "/fwupdx64.efi.signed";
    VerifyResult r{};
    r.cbSize = sizeof r;
    EXPECT_EQ(VerifyFile(p.get(), arm64.c_str(), &r), 0) << r.reason;
    EXPECT_NE(r.layout & LAYOUT_DIGEST_BY_SECTIONS, 0u);
    EXPECT_NE(r.layout & LAYOUT_GAP, 0u);
    EXPECT_EQ(r.layout & LAYOUT_CHECKSUM_MISMATCH, 0u);
    EXPECT_EQ(VerifyFile(p.get(), x64.c_str(), &r), 0) << r.reason;
    EXPECT_EQ(r.layout & LAYOUT_DIGEST_BY_SECTIONS, 0u) << "the x64 image is signed linearly";
}

// One policy, many threads at once: each gets its own verdict.
TEST(VerifyPreparedThreads, OnePolicySharedBySixteenThreads)
{
    PolicyPtr p = ChainPolicy();
    const std::string good = WriteTemp("good.exe", Signed());
    Bytes bad = Signed();
    bad[0x400] ^= 0x01;
    const std::string tampered = WriteTemp("bad.exe", bad);
    std::vector<std::thread> threads;
    std::vector<int32_t> statuses(16, -1);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 8; ++k) {
                VerifyResult r{};
                r.cbSize = sizeof r;
                (void)VerifyFile(p.get(), (i % 2 == 0 ? good : tampered).c_str(), &r);
                if (k == 0 || statuses[i] == r.status)
                    statuses[i] = r.status;
                else
                    statuses[i] = -2;
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(statuses[i], i % 2 == 0 ? VERIFY_OK : VERIFY_ERR_DIGEST) << i;
}

}  // namespace
}  // namespace quarnel::test
