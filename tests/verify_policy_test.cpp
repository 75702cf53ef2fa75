// SPDX-License-Identifier: Apache-2.0
// verify_policy_test.cpp: verification under a caller's policy (its own
// publisher, thumbprints and anchors) beside the built-in one, on files
// signed for another publisher, on the committed Debian files, and against
// the attacks that the built-in policy refuses.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authenticode.h"
#include "files.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::Layout;
using authenticode::SignOptions;

// Verifies real image files through VerifySignatureWithPolicy and checks the return value together
// with the captured log. A Row pairs a builder of image bytes with a builder of a Policy; RunRow
// writes the image to a file, turns the Policy into the C record through PolicyRecord, makes the
// call and compares the first priority-2 message and the listed messages. The certificates come
// from Foreign, which is shared by the tests and not changed after it is made, so tests that need
// another certificate issue their own under it. Malformed policies, the null policy and concurrent
// calls are tested without RunRow.
constexpr char kForeign[] = "Foreign Tools Ltd";
constexpr char kFwupdSigner[] = "Debian Secure Boot Signer 2022 - fwupd";
constexpr char kShimSigner[] = "Debian Secure Boot Signer 2022 - shim";

// The SHA-1 thumbprints of the Debian files' signing certificates, as
// `openssl x509 -fingerprint -sha1` prints them for the certificate that
// osslsigncode extract-signature finds in each file.
const Bytes kFwupdThumbprint = {0x82, 0xa0, 0xd6, 0xa3, 0xce, 0x1b, 0x56, 0xee, 0xff, 0x87,
                                0xa6, 0x46, 0x7e, 0x57, 0xaa, 0x15, 0x5f, 0x63, 0xa2, 0x68};
// Serves twice: as the pin that accepts fbaa64.efi.signed, and as a pin that matches nothing in
// the fwupd file. The second row spells the same value in hex in its expected message, so the two
// must change together.
const Bytes kShimThumbprint = {0x58, 0xdc, 0x57, 0x21, 0x4d, 0x8a, 0xa2, 0x87, 0xbb, 0x30,
                               0xb3, 0x4e, 0xfe, 0x4a, 0xe6, 0x04, 0x40, 0x33, 0x0b, 0xad};

// The name is built from cn alone, so two calls with the same cn give certificates with equal
// subjects. The root and the impostor differ only in slot, 20 against 23, and that is what gives
// the impostor another key under the root's name and serial.
pki::CertProfile Ca(const std::string &cn, int slot, uint8_t serial)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"O", "Foreign Trust", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    s.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    s.keySlot = slot;
    s.keyBits = 1024;
    return s;
}

// Serial and key slot are fixed, so leaves from this profile share them unless the caller
// overrides them. The row that puts two such certificates in one chain gives the issuing one
// serial 0x41 and slot 24. The eku list is replaced, not extended: passing serverAuth leaves
// codeSigning out.
pki::CertProfile Leaf(const std::string &cn, std::vector<std::string> eku = {pki::kEkuCodeSigning})
{
    pki::CertProfile s;
    s.serial = {0x33};
    s.subject = {{"O", "Foreign Tools", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = std::move(eku);
    s.keySlot = 22;
    s.keyBits = 1024;
    return s;
}

// Another publisher's PKI, made once per process: root, intermediate, leaf,
// and an impostor root with the root's name and another key.
struct Foreign {
    pki::Cert root, intermediate, leaf, impostor;

    static const Foreign &Get()
    {
        // The initializer runs on the first call, and C++ makes other threads wait for it. Since
        // the rows reach it only from inside functions, no key is made during static
        // initialization.
        static const Foreign f = [] {
            Foreign x;
            // The order runs from the top down because each certificate below a root is issued
            // with a pointer to its finished issuer. The root and the impostor are given no issuer
            // and so name themselves as issuer.
            x.root = pki::Issue(Ca("Foreign Root CA", 20, 0x31));
            x.intermediate = pki::Issue(Ca("Foreign Code Signing CA", 21, 0x32), &x.root);
            x.leaf = pki::Issue(Leaf(kForeign), &x.intermediate);
            x.impostor = pki::Issue(Ca("Foreign Root CA", 23, 0x31));
            return x;
        }();
        return f;
    }
};

// The signer and the embedded certificates are separate arguments, so a caller chooses how much of
// the chain the file carries. Callers list the signer first and then each issuer in turn, which is
// the numbering the expected messages use: leaf 0, intermediate 1, root 2.
Bytes SignWith(const pki::Cert &leaf, std::vector<pki::Cert> certificates)
{
    SignOptions o;
    o.certificates = std::move(certificates);
    return authenticode::SignImage(authenticode::TestImage(Layout::kPe32Plus), leaf, o);
}

// A policy of test values.
struct Policy {
    // Without a value the record gets a null publisher, which selects the built-in name; an empty
    // string would be a different thing, refused as a bad policy.
    std::optional<std::string> publisher;
    // Each entry must be exactly 20 bytes, because PolicyRecord joins them end to end and passes
    // on only their number.
    std::vector<Bytes> keys;
    std::vector<Bytes> anchors;
};

// The C record of a Policy, pointing into storage of its own.
class PolicyRecord {
public:
    // The argument is copied first and every pointer is then taken into that copy or into the
    // vectors, so a temporary Policy may be passed. The record holds as long as this object lives.
    explicit PolicyRecord(const Policy &p) : m_policy(p)
    {
        // The C record wants one contiguous array of 20-byte rows. Two thumbprints become 40 bytes
        // with a count of 2, the second starting at byte 20.
        for (const Bytes &k : m_policy.keys)
            m_keys.insert(m_keys.end(), k.begin(), k.end());
        for (const Bytes &a : m_policy.anchors) {
            m_anchors.push_back(a.data());
            m_sizes.push_back(static_cast<uint32_t>(a.size()));
        }
        // The pointers are taken only now that the vectors are full: a later insert or push_back
        // could move their storage and leave the record pointing at freed memory.
        m_record.publisher = m_policy.publisher ? m_policy.publisher->c_str() : nullptr;
        // An empty list becomes a null pointer with a count of 0. A null pointer with a count
        // above 0 is what the library refuses, and this class cannot produce it.
        m_record.trustedKeys = m_keys.empty() ? nullptr : reinterpret_cast<const uint8_t(*)[20]>(m_keys.data());
        m_record.trustedKeyCount = static_cast<uint32_t>(m_policy.keys.size());
        m_record.anchors = m_anchors.empty() ? nullptr : m_anchors.data();
        m_record.anchorSizes = m_sizes.empty() ? nullptr : m_sizes.data();
        m_record.anchorCount = static_cast<uint32_t>(m_anchors.size());
    }
    // A copy would carry the pointers of the first object and dangle once that object is gone.
    // RunRow therefore builds its record in place with emplace.
    PolicyRecord(const PolicyRecord &) = delete;
    PolicyRecord &operator=(const PolicyRecord &) = delete;
    const VerifyPolicy *Get() const { return &m_record; }

private:
    Policy m_policy;
    std::vector<uint8_t> m_keys;
    std::vector<const uint8_t *> m_anchors;
    std::vector<uint32_t> m_sizes;
    VerifyPolicy m_record{};
};

struct Row {
    const char *name;
    // A function rather than bytes, so that signing and file reading wait until the row runs
    // instead of happening while the table is initialized.
    std::function<Bytes()> image;
    std::function<Policy()> policy;  // null: the built-in policy (NULL)
    // 0 for accepted and -1 for refused. It is checked apart from firstError because an accepted
    // file may still log a priority-2 message, as the pinned intermediate under an ECDSA root
    // does.
    int32_t expected;
    std::string firstError;                             // the first priority-2 message, "" for none; a final '*'
                                                        // matches the rest (thumbprints of the test's own keys)
    std::vector<std::pair<std::string, int>> messages;  // each logged at that priority
};

void RunRow(const Row &r)
{
    SCOPED_TRACE(r.name);
    const Bytes image = r.image();
    // A fatal assertion returns from this function only, so the loop over the table goes on with
    // the next row.
    ASSERT_FALSE(image.empty());
    const std::string path = WriteTemp("policy.exe", image);
    // Left empty when the row has no policy function, which makes the call below pass a null
    // pointer. It is declared out here because the record must outlive that call.
    std::optional<PolicyRecord> policy;
    if (r.policy)
        policy.emplace(r.policy());
    // The capture starts after the image and the policy are built, so the messages compared below
    // are those of the verification.
    LogCapture log;
    EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), policy ? policy->Get() : nullptr), r.expected) << log.Dump();
    // With a final '*' both sides are cut to the length before it; a shorter or missing message
    // still differs, since substr then returns just what there is. Without it the match is exact,
    // so an empty firstError demands that nothing was logged at priority 2.
    if (!r.firstError.empty() && r.firstError.back() == '*')
        EXPECT_EQ(log.FirstAt(2).substr(0, r.firstError.size() - 1), r.firstError.substr(0, r.firstError.size() - 1));
    else
        EXPECT_EQ(log.FirstAt(2), r.firstError) << log.Dump();
    for (const auto &[message, priority] : r.messages)
        EXPECT_TRUE(log.Has(message, priority)) << "missing (" << priority << ") " << message << "\n" << log.Dump();
}

Bytes FullChain()
{
    const Foreign &f = Foreign::Get();
    return SignWith(f.leaf, {f.leaf, f.intermediate, f.root});
}

// The embedded chain ends at certificate 1, the intermediate. It verifies only if certificate 0 or
// 1 is pinned or if an anchor holds the key that signed certificate 1.
Bytes WithoutRoot()
{
    const Foreign &f = Foreign::Get();
    return SignWith(f.leaf, {f.leaf, f.intermediate});
}

// Trusts the root by thumbprint, not as an anchor, so it accepts only files that embed the root: a
// thumbprint carries no key with which to check the intermediate. Passing nullopt keeps the root
// trusted but falls back to the built-in publisher.
Policy TrustRoot(std::optional<std::string> publisher = kForeign)
{
    return {std::move(publisher), {Foreign::Get().root.Thumbprint()}, {}};
}

Bytes DataFile(const char *name) { return ReadFile(DataPath(name)); }

// Must stay above kRows, which copies it during initialization, and that runs in order of
// definition. The final newline is part of the message; the row with a wrong pin cuts it off
// before adding the tail.
const std::string kFwupdUntrusted =
    "Chain ends untrusted at certificate 0 [CN=Debian Secure Boot Signer 2022 - fwupd], thumbprint "
    "82a0d6a3ce1b56eeff87a6467e57aa155f63a268, issued by [CN=Debian Secure Boot CA], which is neither embedded "
    "nor an anchor of the policy\n";

// The tail of an untrusted end when a pin of the policy names no
// certificate of the signature.
std::string PinNamesNothing(const std::string &hex)
{
    // Starts with a semicolon because it continues the untrusted-end line, and brings the newline
    // that ends the whole message.
    return "; pin " + hex + " names no certificate of the signature: a root it does not embed is trusted with "
           "--trust-pem\n";
}

// The number in "Certificate N is the root cert" shows where the climb stopped. With the same
// three foreign certificates, pinning the root gives 2, the intermediate 1 and the leaf 0. The
// publisher is reported ahead of the chain: under the built-in policy the foreign root is
// untrusted too, yet the first error names the publisher.
const Row kRows[] = {
    // Another publisher's files: refused by the built-in policy, accepted under theirs.
    {"foreign file, built-in policy", FullChain, nullptr, -1, "Signing cert is not from Pravik\n", {}},
    {"foreign file, its publisher and root", FullChain, [] { return TrustRoot(); }, 0, "",
     {{"Signing cert is from Foreign Tools Ltd\n", 9}, {"Certificate 2 is the root cert\n", 9}}},
    {"foreign file, its intermediate pinned", FullChain,
     [] { return Policy{kForeign, {Foreign::Get().intermediate.Thumbprint()}, {}}; }, 0, "",
     {{"Certificate 1 is the root cert\n", 9}}},
    {"foreign file, its signing certificate pinned", WithoutRoot,
     [] { return Policy{kForeign, {Foreign::Get().leaf.Thumbprint()}, {}}; }, 0, "",
     {{"Certificate 0 is the root cert\n", 9}}},
    {"foreign file, the built-in publisher under the foreign root", FullChain,
     [] { return TrustRoot(std::nullopt); }, -1, "Signing cert is not from Pravik\n", {}},
    {"foreign file, another publisher named", FullChain, [] { return TrustRoot("Pravik Technology Inc."); }, -1,
     "Signing cert is not from Pravik Technology Inc.: its commonName is Foreign Tools Ltd\n", {}},
    // Anchors complete a chain whose root is not embedded.
    {"root not embedded, root given as an anchor", WithoutRoot,
     [] { return Policy{kForeign, {}, {Foreign::Get().root.Der()}}; }, 0, "",
     {{"Certificate 1 is signed by anchor 0 of the policy: O=Foreign Trust, CN=Foreign Root CA\n", 9}}},
    {"root not embedded, an impostor anchor with the root's name", WithoutRoot,
     [] { return Policy{kForeign, {}, {Foreign::Get().impostor.Der()}}; }, -1,
     "Chain ends untrusted at certificate 1 [O=Foreign Trust, CN=Foreign Code Signing CA], thumbprint *",
     {{"VerityCertSignature: Error occurred while doing RSA hash verification.\n", 9},
      {"Certificate 1 is not signed by anchor 0 of the policy\n", 9}}},
    {"root not embedded, the impostor and the root given", WithoutRoot,
     [] { return Policy{kForeign, {}, {Foreign::Get().impostor.Der(), Foreign::Get().root.Der()}}; }, 0, "",
     {{"Certificate 1 is signed by anchor 1 of the policy: O=Foreign Trust, CN=Foreign Root CA\n", 9}}},
    // An embedded copy of an anchor is that anchor: the climb takes the anchor's key for the link.
    {"embedded root identical to an anchor", FullChain,
     [] { return Policy{kForeign, {}, {Foreign::Get().root.Der()}}; }, 0, "",
     {{"Certificate 1 is signed by anchor 0 of the policy: O=Foreign Trust, CN=Foreign Root CA\n", 9}}},
    // The Debian files embed only their signing certificate.
    {"fwupd file, its publisher and signing certificate", [] { return DataFile("fwupdx64.efi.signed"); },
     [] { return Policy{kFwupdSigner, {kFwupdThumbprint}, {}}; }, 0, "", {{"Certificate 0 is the root cert\n", 9}}},
    {"shim-signed file, its publisher and signing certificate", [] { return DataFile("fbaa64.efi.signed"); },
     [] { return Policy{kShimSigner, {kShimThumbprint}, {}}; }, 0, "", {}},
    {"fwupd file, only its publisher", [] { return DataFile("fwupdx64.efi.signed"); },
     [] { return Policy{kFwupdSigner, {}, {}}; }, -1, kFwupdUntrusted, {{"Root is not trusted\n", 9}}},
    {"fwupd file, the other file's certificate pinned", [] { return DataFile("fwupdx64.efi.signed"); },
     [] { return Policy{kFwupdSigner, {kShimThumbprint}, {}}; }, -1,
     kFwupdUntrusted.substr(0, kFwupdUntrusted.size() - 1) + PinNamesNothing("58dc57214d8aa287bb30b34efe4ae60440330bad"),
     {}},
    // The attacks stay refused under a policy that trusts their root.
    {"an end-entity certificate used as an issuer",
     [] {
         const Foreign &f = Foreign::Get();
         // The empty list leaves out extendedKeyUsage values, and Leaf sets no basicConstraints.
         // Everything else in the chain of four is in order up to the pinned root, so the refusal
         // can come only from certificate 1 issuing certificate 0.
         pki::CertProfile eeProfile = Leaf("Foreign Signing Service", {});
         eeProfile.serial = {0x41};
         eeProfile.keySlot = 24;
         pki::Cert ee = pki::Issue(eeProfile, &f.intermediate);
         pki::Cert leaf = pki::Issue(Leaf(kForeign), &ee);
         return SignWith(leaf, {leaf, ee, f.intermediate, f.root});
     },
     [] { return TrustRoot(); }, -1,
     "Certificate 1 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0\n", {}},
    {"a common name that only begins with the publisher",
     [] {
         const Foreign &f = Foreign::Get();
         // The full publisher name followed by more text would pass a prefix comparison, so this
         // row holds the library to comparing the whole commonName.
         pki::Cert leaf = pki::Issue(Leaf(std::string(kForeign) + " Holdings"), &f.intermediate);
         return SignWith(leaf, {leaf, f.intermediate, f.root});
     },
     [] { return TrustRoot(); }, -1,
     "Signing cert is not from Foreign Tools Ltd: its commonName is Foreign Tools Ltd Holdings\n", {}},
    {"a serverAuth-only signing certificate",
     [] {
         const Foreign &f = Foreign::Get();
         pki::Cert leaf = pki::Issue(Leaf(kForeign, {pki::kEkuServerAuth}), &f.intermediate);
         return SignWith(leaf, {leaf, f.intermediate, f.root});
     },
     [] { return TrustRoot(); }, -1,
     "Signing cert is not for code signing: its extendedKeyUsage lists neither codeSigning nor "
     "anyExtendedKeyUsage\n",
     {}},
    {"a changed byte in the hashed image",
     [] {
         Bytes image = FullChain();
         // The flip comes after signing, so the signature and its chain stay intact and only the
         // digest of the file changes. The byte has to lie in the hashed part; one in the
         // certificate table would not show up as a hash mismatch.
         image[0x40] ^= 0x01;  // the DOS stub
         return image;
     },
     [] { return TrustRoot(); }, -1, "File hash does not match hash from signature\n", {}},
};

TEST(VerifyPolicy, BesideTheBuiltInPolicy)
{
    for (const Row &row : kRows) {
        RunRow(row);
    }
}

std::string Hex(const Bytes &b)
{
    std::string s;
    // Two digits and the terminating NUL. The width of 2 keeps leading zeros, so 0x0a gives "0a",
    // and the digits are lower case as in the library's messages.
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

// An untrusted end names the certificate, its thumbprint and its issuer:
// what the user would pin; and a pin that names no certificate of the
// signature.
TEST(VerifyPolicy, UntrustedEndNamesWhatToPin)
{
    const Foreign &f = Foreign::Get();
    // The root is its own issuer and is embedded, so this message has no clause about a missing
    // issuer. The policy has no pins either, so no tail about a pin follows.
    const std::string root = "Chain ends untrusted at certificate 2 [O=Foreign Trust, CN=Foreign Root CA], thumbprint " +
                             Hex(f.root.Thumbprint()) + ", issued by [O=Foreign Trust, CN=Foreign Root CA]\n";
    // Here the issuer is absent from the file and the policy pins the impostor's thumbprint, which
    // belongs to no embedded certificate. Both the missing-issuer clause and the pin tail are
    // therefore expected.
    const std::string inter =
        "Chain ends untrusted at certificate 1 [O=Foreign Trust, CN=Foreign Code Signing CA], thumbprint " +
        Hex(f.intermediate.Thumbprint()) +
        ", issued by [O=Foreign Trust, CN=Foreign Root CA], which is neither embedded nor an anchor of the policy" +
        PinNamesNothing(Hex(f.impostor.Thumbprint()));
    RunRow({"only the publisher", FullChain, [] { return Policy{kForeign, {}, {}}; }, -1, root,
         {{"Root is not trusted\n", 9}}});
    RunRow({"root not embedded, another thumbprint", WithoutRoot,
         [] { return Policy{kForeign, {Foreign::Get().impostor.Thumbprint()}, {}}; }, -1, inter,
         {{"Root is not trusted\n", 9}}});
    RunRow({"the built-in list is not consulted under a policy's own list", FullChain,
         [] { return Policy{std::nullopt, {Foreign::Get().impostor.Thumbprint()}, {}}; }, -1,
         "Signing cert is not from Pravik\n", {}});
}

// A pinned RSA intermediate issued by an ECDSA root: the climb stops at the
// intermediate, whose own signature (which the library cannot check) is
// never used.
TEST(VerifyPolicy, PinnedCertificateSignedWithAnUnverifiedAlgorithm)
{
    pki::CertProfile ecProfile = Ca("Foreign ECDSA Root", 25, 0x51);
    // Replaces the RSA key that the profile would otherwise use, so whatever this root issues
    // carries an ECDSA signature.
    ecProfile.key = pki::AdoptKey(EVP_EC_gen("P-256"));
    pki::Cert ecRoot = pki::Issue(ecProfile);
    // Its own key is RSA, so the leaf's signature can be checked with it; only the signature on
    // this certificate is of the kind the library does not know.
    pki::Cert inter = pki::Issue(Ca("Foreign RSA CA under ECDSA", 26, 0x52), &ecRoot);
    pki::Cert leaf = pki::Issue(Leaf(kForeign), &inter);
    const Bytes image = SignWith(leaf, {leaf, inter});
    // Acceptance comes with a priority-2 message here: reading the embedded intermediate reports
    // its algorithm without refusing the file. The lambdas capture locals by reference, which
    // works because RunRow calls them before it returns.
    RunRow({"intermediate pinned", [&] { return image; },
         [&] { return Policy{kForeign, {inter.Thumbprint()}, {}}; }, 0, "X509Certificate: unrecognized hash algorithm\n",
         {{"Certificate 1 is the root cert\n", 9}}});
    // Pinning the leaf ends the climb one step earlier, but the intermediate is still embedded, so
    // its algorithm is still reported.
    RunRow({"leaf pinned", [&] { return image; }, [&] { return Policy{kForeign, {leaf.Thumbprint()}, {}}; }, 0,
         "X509Certificate: unrecognized hash algorithm\n", {{"Certificate 0 is the root cert\n", 9}}});
}

// An anchor's own signature is never checked, so one of a kind the library
// does not verify (an ECDSA root, as in every CA bundle) is no error: it
// neither decides nor masks the reason of a refusal.
TEST(VerifyPolicy, AnchorOfAnotherSignatureKindIsNoError)
{
    pki::CertProfile ecProfile = Ca("Foreign ECDSA Bundle Root", 27, 0x61);
    ecProfile.key = pki::AdoptKey(EVP_EC_gen("P-256"));
    const Bytes ecRoot = pki::Issue(ecProfile).Der();
    // The ECDSA anchor comes first, so it is in the way of the usable one. Its algorithm message
    // is expected at priority 9, unlike that of an embedded certificate, and no priority-2 message
    // may appear.
    RunRow({"an ECDSA anchor beside the root", WithoutRoot,
            [&] { return Policy{kForeign, {}, {ecRoot, Foreign::Get().root.Der()}}; }, 0, "",
            {{"X509Certificate: unrecognized hash algorithm\n", 9}}});
    const std::string path = WriteTemp("policy-ec-anchor.exe", WithoutRoot());
    // With no usable anchor the file is refused, and the first priority-2 message must be the end
    // of the chain and not the anchor's algorithm.
    const PolicyRecord onlyEc(Policy{kForeign, {}, {ecRoot}});
    LogCapture log;
    EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), onlyEc.Get()), -1);
    const std::string expected = "Chain ends untrusted at certificate 1 [O=Foreign Trust, CN=Foreign Code Signing CA]";
    EXPECT_EQ(log.FirstAt(2).substr(0, expected.size()), expected) << log.Dump();
}

// Policies that cannot be used are refused at the call, before the file is read.
TEST(VerifyPolicy, BadPoliciesAreRefused)
{
    const std::string path = WriteTemp("policy-bad.exe", FullChain());
    const Bytes root = Foreign::Get().root.Der();
    // A whole certificate plus one byte, with the size counting that byte. A parser that stopped
    // at the end of the certificate would accept it, so the test requires that the given size be
    // used up exactly.
    Bytes trailing = root;
    trailing.push_back(0x00);
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    static const uint8_t kZeroKey[1][20] = {};
    // One nonzero byte is enough to make a thumbprint usable. It accompanies the empty publisher
    // so that the name is that policy's only defect.
    static const uint8_t kSomeKey[1][20] = {{1}};
    const uint8_t *const rootPtr[] = {root.data()};
    const uint32_t rootSize[] = {static_cast<uint32_t>(root.size())};
    const uint8_t *const trailingPtr[] = {trailing.data()};
    const uint32_t trailingSize[] = {static_cast<uint32_t>(trailing.size())};
    const uint8_t *const garbagePtr[] = {garbage.data()};
    const uint32_t garbageSize[] = {static_cast<uint32_t>(garbage.size())};
    const uint8_t *const nullPtr[] = {nullptr};
    const uint32_t zeroSize[] = {0};
    // The records are written by hand because PolicyRecord derives counts and null pointers from
    // its lists and cannot express a count that contradicts them. Each entry breaks one thing: the
    // null anchor has a real size, and the empty anchor has a real pointer.
    const struct {
        const char *name;
        VerifyPolicy policy;
        std::string message;
    } kBad[] = {
        {"empty publisher", {"", kSomeKey, 1, nullptr, nullptr, 0}, "Policy refused: its publisher is an empty name\n"},
        {"thumbprint count without thumbprints", {kForeign, nullptr, 2, nullptr, nullptr, 0},
         "Policy refused: it counts 2 trusted thumbprints but gives none\n"},
        {"all-zero thumbprint", {kForeign, kZeroKey, 1, nullptr, nullptr, 0},
         "Policy refused: trusted thumbprint 0 is all zero\n"},
        {"anchor count without anchors", {kForeign, nullptr, 0, nullptr, rootSize, 1},
         "Policy refused: it counts 1 anchors but gives no anchors or no sizes\n"},
        {"anchors without sizes", {kForeign, nullptr, 0, rootPtr, nullptr, 1},
         "Policy refused: it counts 1 anchors but gives no anchors or no sizes\n"},
        {"an anchor that is not a certificate", {kForeign, nullptr, 0, garbagePtr, garbageSize, 1},
         "Policy refused: anchor 0 is not a DER certificate\n"},
        {"an anchor with a byte after it", {kForeign, nullptr, 0, trailingPtr, trailingSize, 1},
         "Policy refused: anchor 0 is not a DER certificate\n"},
        {"a null anchor", {kForeign, nullptr, 0, nullPtr, rootSize, 1},
         "Policy refused: anchor 0 is not a DER certificate\n"},
        {"an empty anchor", {kForeign, nullptr, 0, rootPtr, zeroSize, 1},
         "Policy refused: anchor 0 is not a DER certificate\n"},
    };
    for (const auto &bad : kBad) {
        SCOPED_TRACE(bad.name);
        LogCapture log;
        EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), &bad.policy), -1);
        EXPECT_EQ(log.FirstAt(2), bad.message) << log.Dump();
        // IndexOf gives -1 when the message was not logged, and its absence shows that the policy
        // was refused before the signature was read.
        EXPECT_EQ(log.IndexOf("Read File Security return: 0\n"), -1) << "the file was read";
    }
    // The same file verifies under a sound policy with that anchor.
    const VerifyPolicy good{kForeign, nullptr, 0, rootPtr, rootSize, 1};
    LogCapture log;
    EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), &good), 0) << log.Dump();
}

// VerifySignature is VerifySignatureWithPolicy with no policy: the same
// answer and the same trace.
TEST(VerifyPolicy, NullPolicyIsTheBuiltInOne)
{
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        const std::string path = DataPath(name);
        LogCapture plain;
        EXPECT_EQ(VerifySignature(path.c_str()), -1);
        // The messages are copied out before Clear, since the same capture then records the second
        // call. Comparing the full lists also catches a message that is added, dropped or
        // reordered.
        const std::vector<std::string> expected = plain.Messages();
        plain.Clear();
        EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), nullptr), -1);
        EXPECT_EQ(plain.Messages(), expected);
    }
}

// Two policies on two threads at once: each call reads only its own.
TEST(VerifyPolicy, TwoPoliciesOnTwoThreads)
{
    const std::string foreignPath = WriteTemp("policy-thread-foreign.exe", FullChain());
    const std::string debianPath = DataPath("fwupdx64.efi.signed");
    // Both records are built before the threads start and are only read by them. They must outlive
    // the joins, because the threads hold references to them.
    const PolicyRecord foreign(TrustRoot());
    const PolicyRecord debian(Policy{kFwupdSigner, {kFwupdThumbprint}, {}});
    const VerifyPolicy &foreignRecord = *foreign.Get();
    const VerifyPolicy &debianRecord = *debian.Get();
    constexpr int kRounds = 20;
    // One counter for each thread, written by that thread alone and read after both joins, so no
    // atomic is needed. A round can add at most 2.
    int failures[2] = {0, 0};
    auto worker = [&](int t) {
        const VerifyPolicy &mine = t == 0 ? foreignRecord : debianRecord;
        const VerifyPolicy &theirs = t == 0 ? debianRecord : foreignRecord;
        const std::string &myFile = t == 0 ? foreignPath : debianPath;
        for (int r = 0; r < kRounds; ++r) {
            LogCapture log;
            if (VerifySignatureWithPolicy(myFile.c_str(), &mine) != 0 || !log.FirstAt(2).empty())
                ++failures[t];
            log.Clear();
            // The same file under the other policy must fail on the publisher. Alternating the two
            // calls means both policies are in use on both threads, so a policy kept in shared
            // state would show up as a wrong answer here or in the accepting call.
            if (VerifySignatureWithPolicy(myFile.c_str(), &theirs) != -1 ||
                log.FirstAt(2).rfind("Signing cert is not from ", 0) != 0)
                ++failures[t];
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
}

}  // namespace
}  // namespace quarnel::test
