// SPDX-License-Identifier: Apache-2.0
// trust_attacks_test.cpp: attacks on the trust decision, each refused with
// its own reason, and the valid chains shaped like them that must verify:
// a private CA's policy that still trusted the built-in roots, subjects
// with several or non-string commonNames, anchors and pinned certificates
// that are no CA, pathLenConstraint evaded through names that render alike,
// critical extensions nobody processes, usages that do not allow the link,
// and digest identifiers that lie about the digest. One table; each row is
// a signed file, a policy, the status and the first error.
//
// Each row was also put to independent verifiers: its chain to `openssl
// verify -x509_strict -purpose any -no-CApath -no-CAstore -CAfile <trusted>
// -untrusted <bag> leaf.pem` (OpenSSL 3.0; -partial_chain where a
// certificate is pinned), its file to `osslsigncode verify -CAfile
// <trusted>`. Set QUARNEL_EXPORT_ATTACKS to a folder to write those inputs
// again. Their answers are noted at the rows, with why we refuse what they
// accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "handles.h"
#include "log_capture.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::ScopedTrust;
using authenticode::SignOptions;
using pki::Cert;
using pki::CertProfile;
using pki::NameProfile;
using pki::StringType;

constexpr char kPublisher[] = "Good Corp";
constexpr char kNameConstraintsOid[] = "2.5.29.30";
constexpr char kPrivateOid[] = "1.3.6.1.4.1.55555.7.1";  // an extension nobody here processes

NameProfile Named(const std::string &cn) { return {{"O", "Good Trust", StringType::kPrintable}, {"CN", cn, StringType::kUtf8}}; }

CertProfile CaProfile(NameProfile subject, int slot, uint8_t serial, std::optional<long> pathLen = std::nullopt)
{
    CertProfile s;
    s.serial = {serial};
    s.subject = std::move(subject);
    s.basicConstraints = pki::BasicConstraints{true, pathLen, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    s.subjectKeyId = true;
    s.authorityKeyId = true;
    s.keySlot = slot;
    s.keyBits = 1024;
    return s;
}

CertProfile LeafProfile(NameProfile subject = {{"O", "Good Corp Ltd", StringType::kPrintable},
                                               {"CN", kPublisher, StringType::kUtf8}})
{
    CertProfile s;
    s.serial = {0x7C};
    s.subject = std::move(subject);
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuCodeSigning};
    s.subjectKeyId = true;
    s.authorityKeyId = true;
    s.keySlot = 62;
    s.keyBits = 1024;
    return s;
}

// A private CA (root and intermediate), a root that the tests stand into
// TRUSTED_KEYS with its own intermediate, and an older root that
// cross-signs the private one. Made once per process.
struct Pki {
    Cert root, intermediate, builtinRoot, builtinIntermediate, oldRoot;

    static const Pki &Get()
    {
        static const Pki pki = [] {
            Pki p;
            p.root = pki::Issue(CaProfile(Named("Good Root CA"), 60, 0x60));
            p.intermediate = pki::Issue(CaProfile(Named("Good Code Signing CA"), 61, 0x61), &p.root);
            p.builtinRoot = pki::Issue(CaProfile({{"CN", "Built-in Test Root", StringType::kPrintable}}, 63, 0x63));
            p.builtinIntermediate =
                pki::Issue(CaProfile({{"CN", "Built-in Test Code Signing CA", StringType::kPrintable}}, 64, 0x64),
                           &p.builtinRoot);
            p.oldRoot = pki::Issue(CaProfile(Named("Old Root CA"), 70, 0x70));
            return p;
        }();
        return pki;
    }
};

Cert Leaf(const Cert &issuer, CertProfile profile = LeafProfile()) { return pki::Issue(profile, &issuer); }

// Which entry point a row goes through.
enum class Api {
    kPolicy,    // VerifySignatureWithPolicy with a VerifyPolicy
    kPrepared,  // VerifyFile with a TrustPolicy
};

// One row's file and trust.
struct Built {
    Cert signer;
    SignOptions options;         // options.certificates: the bag, in order
    std::vector<Bytes> anchors;  // DER
    std::vector<Bytes> pins;     // SHA-1 thumbprints that end the climb
    std::vector<Bytes> builtin;  // thumbprints stood into TRUSTED_KEYS for the row
    bool builtinRoots = false;   // TrustPolicyAddBuiltinRoots (kPrepared only)
    Api api = Api::kPrepared;
    std::string top;             // replaces "{top}" in the expected message
    // Certificates swapped into the signed file for others of the same
    // size: ones OpenSSL will not build, which the signer cannot carry.
    std::vector<std::pair<Bytes, Bytes>> swaps;
};

Built Make(Cert signer, std::vector<Cert> bag, std::vector<Bytes> anchors, Api api = Api::kPrepared)
{
    Built b;
    b.signer = std::move(signer);
    b.options.certificates = std::move(bag);
    b.anchors = std::move(anchors);
    b.api = api;
    return b;
}

// The usual shape: the leaf and the private intermediate embedded, the
// private root an anchor.
Built UnderIntermediate(const Cert &leaf, Api api = Api::kPrepared)
{
    const Pki &p = Pki::Get();
    return Make(leaf, {leaf, p.intermediate}, {p.root.Der()}, api);
}

Built WithLeaf(CertProfile profile, Api api = Api::kPrepared)
{
    return UnderIntermediate(Leaf(Pki::Get().intermediate, std::move(profile)), api);
}

// nameConstraints permitting only the DNS subtree corp.test.
Bytes NameConstraints()
{
    const std::string dns = "corp.test";
    return der::Seq({der::Ctx(0, {der::Seq({der::Tlv(0x82, Bytes(dns.begin(), dns.end()))})})});
}

pki::RawExtension Critical(const char *oid, Bytes value = der::Seq({}))
{
    return {oid, true, std::move(value)};
}

// A leaf whose commonName value is re-tagged |tag| (same content), signed
// again by the intermediate and swapped into the file for the UTF8String one.
Built WithCommonNameTag(uint8_t tag, Api api)
{
    const Pki &p = Pki::Get();
    const Cert leaf = Leaf(p.intermediate, LeafProfile({{"CN", kPublisher, StringType::kUtf8}}));
    Built b = UnderIntermediate(leaf, api);
    Bytes tbs = leaf.TbsDer();
    const Bytes value = der::Utf8(kPublisher);
    const auto at = std::search(tbs.begin(), tbs.end(), value.begin(), value.end());
    if (at == tbs.end()) {
        ADD_FAILURE() << "no commonName value in the leaf";
        return b;
    }
    *at = tag;
    b.swaps = {{leaf.Der(), pki::SignTbs(tbs, p.intermediate.key())}};
    return b;
}

std::string Hex(const Bytes &b)
{
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

struct Row {
    const char *name;
    std::function<Built()> build;
    int32_t status;     // VERIFY_OK or the VERIFY_ERR_ code (kPrepared rows); the result is 0 for VERIFY_OK
    std::string first;  // the first priority-2 message, "" for none
};

// A CA certificate issued by |issuer|.
Cert CaUnder(const Cert &issuer, NameProfile subject, int slot, uint8_t serial, std::optional<long> pathLen = {})
{
    return pki::Issue(CaProfile(std::move(subject), slot, serial, pathLen), &issuer);
}

const Row kRows[] = {
    // ---- A policy for one private CA trusts only that CA. openssl and
    // osslsigncode, given only the private root: refused (self-signed
    // certificate in certificate chain; unable to get local issuer
    // certificate).
    {"a private CA's anchors, a file under a built-in root",
     [] {
         const Pki &p = Pki::Get();
         const Cert leaf = Leaf(p.builtinIntermediate);
         Built b = Make(leaf, {leaf, p.builtinIntermediate, p.builtinRoot}, {p.root.Der()}, Api::kPolicy);
         b.builtin = {p.builtinRoot.Thumbprint()};
         b.top = Hex(p.builtinRoot.Thumbprint());
         return b;
     },
     VERIFY_ERR_UNTRUSTED,
     "Chain ends untrusted at certificate 2 [CN=Built-in Test Root], thumbprint {top}, issued by "
     "[CN=Built-in Test Root]\n"},
    {"a prepared policy with the private root, a file under a built-in root",
     [] {
         const Pki &p = Pki::Get();
         const Cert leaf = Leaf(p.builtinIntermediate);
         Built b = Make(leaf, {leaf, p.builtinIntermediate}, {p.root.Der()});
         b.builtin = {p.builtinRoot.Thumbprint()};
         b.top = Hex(p.builtinIntermediate.Thumbprint());
         return b;
     },
     VERIFY_ERR_UNTRUSTED,
     "Chain ends untrusted at certificate 1 [CN=Built-in Test Code Signing CA], thumbprint {top}, issued by "
     "[CN=Built-in Test Root], which is neither embedded nor an anchor of the policy\n"},
    // Both: accepted, with the built-in root trusted as the caller asked.
    {"the built-in roots added on purpose",
     [] {
         const Pki &p = Pki::Get();
         const Cert leaf = Leaf(p.builtinIntermediate);
         Built b = Make(leaf, {leaf, p.builtinIntermediate, p.builtinRoot}, {p.root.Der()});
         b.builtin = {p.builtinRoot.Thumbprint()};
         b.builtinRoots = true;
         return b;
     },
     VERIFY_OK, ""},

    // ---- Exactly one commonName, a directory string. Both peers verify
    // chains, not publishers: they accept the first three (a publisher
    // check that takes any one of two commonNames lets a CA's customer
    // name another), and cannot load the last two (OpenSSL refuses a name
    // value that is no string: "mstring wrong tag").
    {"CN=Evil Corp, then CN=Good Corp",
     [] {
         return WithLeaf(LeafProfile({{"CN", "Evil Corp", StringType::kUtf8}, {"CN", kPublisher, StringType::kUtf8}}));
     },
     VERIFY_ERR_PUBLISHER, "Signing cert has more than one commonName: the publisher must be exactly one\n"},
    {"CN=Good Corp, then CN=Evil Corp",
     [] {
         return WithLeaf(LeafProfile({{"CN", kPublisher, StringType::kUtf8}, {"CN", "Evil Corp", StringType::kUtf8}}),
                         Api::kPolicy);
     },
     VERIFY_ERR_PUBLISHER, "Signing cert has more than one commonName: the publisher must be exactly one\n"},
    {"CN=Evil Corp + CN=Good Corp in one RDN",
     [] {
         return WithLeaf(
             LeafProfile({{"CN", "Evil Corp", StringType::kUtf8}, {"CN", kPublisher, StringType::kUtf8, true}}));
     },
     VERIFY_ERR_PUBLISHER, "Signing cert has more than one commonName: the publisher must be exactly one\n"},
    {"a commonName that is an OCTET STRING", [] { return WithCommonNameTag(0x04, Api::kPrepared); },
     VERIFY_ERR_PUBLISHER, "Signing cert's commonName is not a directory string\n"},
    {"a commonName that is an INTEGER", [] { return WithCommonNameTag(0x02, Api::kPolicy); }, VERIFY_ERR_PUBLISHER,
     "Signing cert's commonName is not a directory string\n"},

    // ---- Whatever issues a certificate is a CA: anchors and pinned ones
    // too. openssl: all refused but the pathLenConstraint 1 row (invalid CA
    // certificate, path length constraint exceeded, key usage does not
    // include certificate signing).
    {"an end-entity anchor whose key signed the publisher's certificate",
     [] {
         CertProfile ee = LeafProfile(Named("Good Signing Service"));
         ee.extendedKeyUsage = {};
         ee.keySlot = 65;
         const Cert anchor = pki::Issue(ee);
         const Cert leaf = Leaf(anchor);
         return Make(leaf, {leaf}, {anchor.Der()});
     },
     VERIFY_ERR_CHAIN, "Anchor 0 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0\n"},
    {"a pinned certificate with cA FALSE that issued the publisher's",
     [] {
         CertProfile ee = LeafProfile(Named("Good Signing Service"));
         ee.basicConstraints = pki::BasicConstraints{false, std::nullopt, true};
         ee.extendedKeyUsage = {};
         ee.keySlot = 65;
         const Cert pinned = pki::Issue(ee, &Pki::Get().root);
         const Cert leaf = Leaf(pinned);
         Built b = Make(leaf, {leaf, pinned}, {}, Api::kPolicy);
         b.pins = {pinned.Thumbprint()};
         return b;
     },
     VERIFY_ERR_CHAIN,
     "Certificate 1 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0\n"},
    {"an anchor with pathLenConstraint 0 above one intermediate",
     [] {
         const Cert anchor = pki::Issue(CaProfile(Named("Good Root CA, no sub-CA"), 66, 0x66, 0));
         const Cert inter = CaUnder(anchor, Named("Good Sub CA"), 67, 0x67);
         const Cert leaf = Leaf(inter);
         return Make(leaf, {leaf, inter}, {anchor.Der()});
     },
     VERIFY_ERR_CHAIN, "Anchor 0 allows 0 CA certificates below it (pathLenConstraint), the chain has 1\n"},
    {"an anchor with pathLenConstraint 0 above two intermediates",
     [] {
         const Cert anchor = pki::Issue(CaProfile(Named("Good Root CA, no sub-CA"), 66, 0x66, 0));
         const Cert upper = CaUnder(anchor, Named("Good Sub CA"), 67, 0x67);
         const Cert lower = CaUnder(upper, Named("Good Sub-sub CA"), 68, 0x68);
         const Cert leaf = Leaf(lower);
         return Make(leaf, {leaf, lower, upper}, {anchor.Der()}, Api::kPolicy);
     },
     VERIFY_ERR_CHAIN, "Anchor 0 allows 0 CA certificates below it (pathLenConstraint), the chain has 2\n"},
    {"an anchor with pathLenConstraint 1 above one intermediate",
     [] {
         const Cert anchor = pki::Issue(CaProfile(Named("Good Root CA, one sub-CA"), 66, 0x69, 1));
         const Cert inter = CaUnder(anchor, Named("Good Sub CA"), 67, 0x67);
         const Cert leaf = Leaf(inter);
         return Make(leaf, {leaf, inter}, {anchor.Der()});
     },
     VERIFY_OK, ""},
    {"a pinned intermediate with pathLenConstraint 0 above another",
     [] {
         const Cert upper = CaUnder(Pki::Get().root, Named("Good Sub CA, no sub-CA"), 67, 0x6A, 0);
         const Cert lower = CaUnder(upper, Named("Good Sub-sub CA"), 68, 0x68);
         const Cert leaf = Leaf(lower);
         Built b = Make(leaf, {leaf, lower, upper}, {});
         b.pins = {upper.Thumbprint()};
         return b;
     },
     VERIFY_ERR_CHAIN, "Certificate 2 allows 0 CA certificates below it (pathLenConstraint), the chain has 1\n"},
    {"an anchor whose keyUsage lacks keyCertSign",
     [] {
         CertProfile root = CaProfile(Named("Good Root CA, CRLs only"), 66, 0x6B);
         root.keyUsage = pki::kCrlSign | pki::kDigitalSignature;
         const Cert anchor = pki::Issue(root);
         const Cert inter = CaUnder(anchor, Named("Good Sub CA"), 67, 0x67);
         const Cert leaf = Leaf(inter);
         return Make(leaf, {leaf, inter}, {anchor.Der()}, Api::kPolicy);
     },
     VERIFY_ERR_CHAIN, "Anchor 0 may not sign certificates: its keyUsage lacks keyCertSign\n"},

    // ---- pathLenConstraint counts every CA whose names differ, however
    // they render. Both peers: refused (path length constraint exceeded);
    // the self-issued one accepted.
    {"a sub-CA named \"Evil CA\\0 sub-CA\" under an anchor \"Evil CA\" with pathLenConstraint 0",
     [] {
         const Cert anchor = pki::Issue(CaProfile({{"CN", "Evil CA", StringType::kUtf8}}, 66, 0x6C, 0));
         const Cert sub = CaUnder(anchor, {{"CN", std::string("Evil CA\0 sub-CA", 15), StringType::kUtf8}}, 67, 0x6D);
         const Cert leaf = Leaf(sub);
         return Make(leaf, {leaf, sub}, {anchor.Der()});
     },
     VERIFY_ERR_CHAIN, "Anchor 0 allows 0 CA certificates below it (pathLenConstraint), the chain has 1\n"},
    {"a sub-CA CN=\"Evil CA, O=Evil\" under CN=Evil CA, O=Evil with pathLenConstraint 0",
     [] {
         const Cert evil = CaUnder(Pki::Get().root,
                                   {{"CN", "Evil CA", StringType::kUtf8}, {"O", "Evil", StringType::kUtf8}}, 66,
                                   0x6E, 0);
         const Cert sub = CaUnder(evil, {{"CN", "Evil CA, O=Evil", StringType::kUtf8}}, 67, 0x6F);
         const Cert leaf = Leaf(sub);
         return Make(leaf, {leaf, sub, evil}, {Pki::Get().root.Der()}, Api::kPolicy);
     },
     VERIFY_ERR_CHAIN, "Certificate 2 allows 0 CA certificates below it (pathLenConstraint), the chain has 1\n"},
    // A truly self-issued CA (the same name, a new key: a key rollover) is
    // not counted.
    {"a self-issued CA under an anchor of its name with pathLenConstraint 0",
     [] {
         const Cert anchor = pki::Issue(CaProfile({{"CN", "Evil CA", StringType::kUtf8}}, 66, 0x6C, 0));
         const Cert rollover = CaUnder(anchor, {{"CN", "Evil CA", StringType::kUtf8}}, 67, 0x71);
         const Cert leaf = Leaf(rollover);
         return Make(leaf, {leaf, rollover}, {anchor.Der()});
     },
     VERIFY_OK, ""},

    // ---- Critical extensions the library does not process refuse the
    // certificate, wherever it stands. Both peers refuse the private one
    // (unhandled critical extension). They process nameConstraints and
    // accept those rows, as a DNS subtree constrains none of these names;
    // the library does not evaluate name constraints, and passing a
    // critical constraint by unread could accept a name the CA was
    // forbidden to certify.
    {"critical nameConstraints on the signing certificate",
     [] {
         CertProfile leaf = LeafProfile();
         leaf.extraExtensions = {Critical(kNameConstraintsOid, NameConstraints())};
         return WithLeaf(leaf);
     },
     VERIFY_ERR_CHAIN,
     "Certificate 0 carries the critical extension 2.5.29.30, which the library does not process\n"},
    {"a critical private extension on the signing certificate",
     [] {
         CertProfile leaf = LeafProfile();
         leaf.extraExtensions = {Critical(kPrivateOid)};
         return WithLeaf(leaf, Api::kPolicy);
     },
     VERIFY_ERR_CHAIN,
     "Certificate 0 carries the critical extension 1.3.6.1.4.1.55555.7.1, which the library does not process\n"},
    {"critical nameConstraints on the intermediate",
     [] {
         CertProfile inter = CaProfile(Named("Good Constrained CA"), 67, 0x72);
         inter.extraExtensions = {Critical(kNameConstraintsOid, NameConstraints())};
         const Cert ca = pki::Issue(inter, &Pki::Get().root);
         const Cert leaf = Leaf(ca);
         return Make(leaf, {leaf, ca}, {Pki::Get().root.Der()});
     },
     VERIFY_ERR_CHAIN,
     "Certificate 1 carries the critical extension 2.5.29.30, which the library does not process\n"},
    {"a critical private extension on the intermediate",
     [] {
         CertProfile inter = CaProfile(Named("Good Private CA"), 67, 0x73);
         inter.extraExtensions = {Critical(kPrivateOid)};
         const Cert ca = pki::Issue(inter, &Pki::Get().root);
         const Cert leaf = Leaf(ca);
         return Make(leaf, {leaf, ca}, {Pki::Get().root.Der()}, Api::kPolicy);
     },
     VERIFY_ERR_CHAIN,
     "Certificate 1 carries the critical extension 1.3.6.1.4.1.55555.7.1, which the library does not process\n"},
    {"critical nameConstraints on the anchor",
     [] {
         CertProfile root = CaProfile(Named("Good Constrained Root"), 66, 0x74);
         root.extraExtensions = {Critical(kNameConstraintsOid, NameConstraints())};
         const Cert anchor = pki::Issue(root);
         const Cert inter = CaUnder(anchor, Named("Good Sub CA"), 67, 0x67);
         const Cert leaf = Leaf(inter);
         return Make(leaf, {leaf, inter}, {anchor.Der()});
     },
     VERIFY_ERR_CHAIN,
     "Anchor 0 carries the critical extension 2.5.29.30, which the library does not process\n"},
    {"non-critical private extensions on the leaf and the intermediate",
     [] {
         CertProfile inter = CaProfile(Named("Good Private CA"), 67, 0x75);
         inter.extraExtensions = {{kPrivateOid, false, der::Seq({})}};
         const Cert ca = pki::Issue(inter, &Pki::Get().root);
         CertProfile leaf = LeafProfile();
         leaf.extraExtensions = {{kPrivateOid, false, der::Seq({})}};
         const Cert signer = Leaf(ca, leaf);
         return Make(signer, {signer, ca}, {Pki::Get().root.Der()});
     },
     VERIFY_OK, ""},

    // ---- Usages. Both peers accept every row: OpenSSL 3.0 has no
    // code-signing purpose, and -purpose any (osslsigncode's check too)
    // reads no extendedKeyUsage and no leaf keyUsage. We refuse them as
    // Windows does: an issuer's extendedKeyUsage bounds the purposes of
    // what it certifies, and a key not certified for signatures may not
    // sign.
    {"an issuing CA whose extendedKeyUsage allows only serverAuth",
     [] {
         CertProfile inter = CaProfile(Named("Good TLS CA"), 67, 0x76);
         inter.extendedKeyUsage = {pki::kEkuServerAuth};
         const Cert ca = pki::Issue(inter, &Pki::Get().root);
         const Cert leaf = Leaf(ca);
         return Make(leaf, {leaf, ca}, {Pki::Get().root.Der()});
     },
     VERIFY_ERR_CHAIN,
     "Certificate 1 may not issue code-signing certificates: its extendedKeyUsage lists neither codeSigning "
     "nor anyExtendedKeyUsage\n"},
    {"an anchor whose extendedKeyUsage allows only serverAuth",
     [] {
         CertProfile root = CaProfile(Named("Good TLS Root"), 66, 0x77);
         root.extendedKeyUsage = {pki::kEkuServerAuth};
         const Cert anchor = pki::Issue(root);
         const Cert inter = CaUnder(anchor, Named("Good Sub CA"), 67, 0x67);
         const Cert leaf = Leaf(inter);
         return Make(leaf, {leaf, inter}, {anchor.Der()}, Api::kPolicy);
     },
     VERIFY_ERR_CHAIN,
     "Anchor 0 may not issue code-signing certificates: its extendedKeyUsage lists neither codeSigning "
     "nor anyExtendedKeyUsage\n"},
    {"an issuing CA whose extendedKeyUsage allows code signing",
     [] {
         CertProfile inter = CaProfile(Named("Good Code CA"), 67, 0x78);
         inter.extendedKeyUsage = {pki::kEkuServerAuth, pki::kEkuCodeSigning};
         const Cert ca = pki::Issue(inter, &Pki::Get().root);
         const Cert leaf = Leaf(ca);
         return Make(leaf, {leaf, ca}, {Pki::Get().root.Der()});
     },
     VERIFY_OK, ""},
    {"a signing certificate whose keyUsage lacks digitalSignature",
     [] {
         CertProfile leaf = LeafProfile();
         leaf.keyUsage = pki::kKeyEncipherment | pki::kNonRepudiation;
         return WithLeaf(leaf);
     },
     VERIFY_ERR_USAGE, "Signing cert may not sign: its keyUsage lacks digitalSignature\n"},

    // ---- Identifiers that say SHA-256 over a shorter digest, in a real
    // signature (the signer's own, over SHA-256 attributes).
    // osslsigncode: refused (it takes the identifier and its SHA-256 image
    // digest differs); openssl verify judges only the chain, and accepts.
    {"SHA-256 identifiers over the image's SHA-1 digest",
     [] {
         Built b = UnderIntermediate(Leaf(Pki::Get().intermediate));
         b.options.signedImageDigest =
             authenticode::ImageDigest(authenticode::TestImage(authenticode::Layout::kPe32Plus), pki::Digest::kSha1);
         return b;
     },
     VERIFY_ERR_MALFORMED,
     "DigestInfo digestAlgorithm 2.16.840.1.101.3.4.2.1 names a digest of 32 bytes, the signed digest has 20\n"},
    {"SHA-256 identifiers over the image's MD5 digest",
     [] {
         Built b = UnderIntermediate(Leaf(Pki::Get().intermediate), Api::kPolicy);
         b.options.signedImageDigest =
             authenticode::ImageDigest(authenticode::TestImage(authenticode::Layout::kPe32Plus), pki::Digest::kMd5);
         return b;
     },
     VERIFY_ERR_MALFORMED,
     "DigestInfo digestAlgorithm 2.16.840.1.101.3.4.2.1 names a digest of 32 bytes, the signed digest has 16\n"},

    // ---- Copies of an anchor in the bag never hide it. Both peers:
    // accepted.
    {"the bag holds a cross-signed copy of the anchor",
     [] {
         const Pki &p = Pki::Get();
         CertProfile cross = CaProfile(Named("Good Root CA"), 60, 0x79);
         cross.key = p.root.keyHandle();
         const Cert crossed = pki::Issue(cross, &p.oldRoot);
         const Cert leaf = Leaf(p.intermediate);
         return Make(leaf, {leaf, p.intermediate, crossed}, {p.root.Der()});
     },
     VERIFY_OK, ""},
    {"the bag holds a cross-signed copy of the anchor and its issuer",
     [] {
         const Pki &p = Pki::Get();
         CertProfile cross = CaProfile(Named("Good Root CA"), 60, 0x79);
         cross.key = p.root.keyHandle();
         const Cert crossed = pki::Issue(cross, &p.oldRoot);
         const Cert leaf = Leaf(p.intermediate);
         return Make(leaf, {leaf, crossed, p.intermediate, p.oldRoot}, {p.root.Der()}, Api::kPolicy);
     },
     VERIFY_OK, ""},
    {"the bag holds a damaged copy of the anchor",
     [] {
         const Pki &p = Pki::Get();
         Bytes damaged = p.root.Der();
         damaged[damaged.size() - 5] ^= 0x5A;  // inside the signature value
         const Cert leaf = Leaf(p.intermediate);
         return Make(leaf, {leaf, p.intermediate, pki::FromDer(damaged)}, {p.root.Der()});
     },
     VERIFY_OK, ""},
};

// The C record of a row's VerifyPolicy, pointing into the row.
struct PolicyRecord {
    std::vector<uint8_t> keys;
    std::vector<const uint8_t *> anchors;
    std::vector<uint32_t> sizes;
    VerifyPolicy record{};

    explicit PolicyRecord(const Built &b)
    {
        for (const Bytes &k : b.pins)
            keys.insert(keys.end(), k.begin(), k.end());
        for (const Bytes &a : b.anchors) {
            anchors.push_back(a.data());
            sizes.push_back(static_cast<uint32_t>(a.size()));
        }
        record.publisher = kPublisher;
        record.trustedKeys = keys.empty() ? nullptr : reinterpret_cast<const uint8_t(*)[20]>(keys.data());
        record.trustedKeyCount = static_cast<uint32_t>(b.pins.size());
        record.anchors = anchors.empty() ? nullptr : anchors.data();
        record.anchorSizes = sizes.empty() ? nullptr : sizes.data();
        record.anchorCount = static_cast<uint32_t>(anchors.size());
    }
};

using TrustPolicyPtr = std::unique_ptr<TrustPolicy, PolicyFree>;

TrustPolicyPtr Prepare(const Built &b)
{
    TrustPolicyPtr policy(TrustPolicyCreate());
    if (!policy || TrustPolicyAddPublisher(policy.get(), kPublisher) != 0)
        return nullptr;
    for (const Bytes &a : b.anchors)
        if (TrustPolicyAddAnchor(policy.get(), a.data(), static_cast<uint32_t>(a.size())) != 0)
            return nullptr;
    for (const Bytes &k : b.pins)
        if (TrustPolicyAddThumbprint(policy.get(), k.data(), static_cast<uint32_t>(k.size())) != 0)
            return nullptr;
    if (b.builtinRoots && TrustPolicyAddBuiltinRoots(policy.get()) != 0)
        return nullptr;
    return policy;
}

// Writes what `openssl verify` needs to judge the row's chain (the trusted
// certificates: anchors, pinned ones and the built-in roots when the
// policy adds them; the rest of the bag; the leaf as the file holds it) and
// the signed file, for `osslsigncode verify`.
void Export(const std::string &folder, const std::string &rowName, const Built &b, const Bytes &image)
{
    std::string name;
    for (char c : rowName)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    const std::filesystem::path dir = std::filesystem::path(folder) / name;
    std::filesystem::create_directories(dir);
    auto pem = [](const Bytes &der) {
        std::string text = "-----BEGIN CERTIFICATE-----\n";
        std::unique_ptr<char[]> b64(new char[der.size() / 3 * 4 + 8]);
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.get()), der.data(), static_cast<int>(der.size()));
        for (std::string_view rest(b64.get()); !rest.empty(); rest.remove_prefix(std::min<size_t>(64, rest.size())))
            text += std::string(rest.substr(0, 64)) + "\n";
        return text + "-----END CERTIFICATE-----\n";
    };
    auto asInFile = [&](const Bytes &der) {
        for (const auto &[from, to] : b.swaps)
            if (from == der)
                return to;
        return der;
    };
    std::string trusted, untrusted;
    for (const Bytes &a : b.anchors)
        trusted += pem(a);
    for (const Cert &c : b.options.certificates) {
        const Bytes t = c.Thumbprint();
        bool bTrusted = false;
        for (const Bytes &k : b.pins)
            bTrusted = bTrusted || k == t;
        for (const Bytes &k : b.builtin)
            bTrusted = bTrusted || (b.builtinRoots && k == t);
        if (bTrusted)
            trusted += pem(c.Der());
        else if (c.Der() != b.signer.Der())
            untrusted += pem(asInFile(c.Der()));
    }
    std::ofstream(dir / "trusted.pem") << trusted;
    std::ofstream(dir / "untrusted.pem") << untrusted;
    std::ofstream(dir / "leaf.pem") << pem(asInFile(b.signer.Der()));
    std::ofstream(dir / "partial") << (b.pins.empty() ? "" : "-partial_chain");
    WriteFile((dir / "signed.exe").string(), image);
}

void RunRow(const Row &r)
{
    SCOPED_TRACE(r.name);
    const Built b = r.build();
    ASSERT_TRUE(b.signer);
    Bytes image = authenticode::SignImage(authenticode::TestImage(authenticode::Layout::kPe32Plus), b.signer,
                                          b.options);
    ASSERT_FALSE(image.empty());
    for (const auto &[from, to] : b.swaps) {
        ASSERT_EQ(from.size(), to.size());
        const auto at = std::search(image.begin(), image.end(), from.begin(), from.end());
        ASSERT_NE(at, image.end());
        std::copy(to.begin(), to.end(), at);
    }
    if (const char *folder = std::getenv("QUARNEL_EXPORT_ATTACKS"); folder != nullptr)
        Export(folder, r.name, b, image);
    std::string first = r.first;
    if (const size_t at = first.find("{top}"); at != std::string::npos)
        first.replace(at, 5, b.top);
    const int32_t expected = r.status == VERIFY_OK ? 0 : -1;

    std::vector<std::unique_ptr<ScopedTrust>> standIns;
    for (size_t i = 0; i < b.builtin.size(); ++i)
        standIns.push_back(std::make_unique<ScopedTrust>(b.builtin[i], 39 - i));
    const std::string path = WriteTemp("attack.exe", image);
    if (b.api == Api::kPolicy) {
        const PolicyRecord policy(b);
        LogCapture log;
        EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), &policy.record), expected) << log.Dump();
        EXPECT_EQ(log.FirstAt(2), first) << log.Dump();
        return;
    }
    const TrustPolicyPtr policy = Prepare(b);
    ASSERT_TRUE(policy);
    VerifyResult result{};
    result.cbSize = sizeof result;
    LogCapture log;
    EXPECT_EQ(VerifyFile(policy.get(), path.c_str(), &result), expected) << log.Dump();
    EXPECT_EQ(result.status, r.status) << result.reason;
    EXPECT_EQ(log.FirstAt(2), first) << log.Dump();
    std::string reason = first;
    if (!reason.empty() && reason.back() == '\n')
        reason.pop_back();
    EXPECT_EQ(std::string(result.reason), reason);
}

TEST(TrustAttacks, EachRefusedWithItsReason)
{
    for (const Row &row : kRows)
        RunRow(row);
}

}  // namespace
}  // namespace quarnel::test
