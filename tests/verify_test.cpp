// SPDX-License-Identifier: Apache-2.0
// verify_test.cpp: end-to-end verification of PE files signed at test time,
// by osslsigncode (an independent signer) and by the tests' own signer for
// the shapes osslsigncode will not make; the committed Debian files; and the
// entry point's own messages. The test root's thumbprint is patched into
// TRUSTED_KEYS for each case and restored afterwards.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "pkcs7_blob.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::Layout;
using authenticode::ScopedTrust;
using authenticode::SignOptions;
using pki::Digest;

// Signs test images, writes them to temporary files and checks both what VerifySignature returns
// and which messages it logs at which priority. The two case tables hold functions that build a
// signed image together with the thumbprints to trust; RunCase installs that trust, captures the
// log, verifies the file and compares. Options, StandardChain and the Own helpers assemble the
// usual valid signature, and a case then alters the detail it is about. Certificates come from one
// shared Pki object. The remaining tests cover the entry point's failures, osslsigncode output,
// single changed bytes and concurrent calls.
constexpr char kPublisher[] = "Pravik Technology Inc.";
// Attribute types the signer writes by itself. The cases use them to add a second, an empty or a
// malformed attribute of the same type.
constexpr char kMessageDigestOid[] = "1.2.840.113549.1.9.4";
constexpr char kContentTypeOid[] = "1.2.840.113549.1.9.3";

// ---------------------------------------------------------------------------
// The test PKI: keys are cached, certificates made once per process.

pki::CertProfile CaProfile(const std::string &cn, int slot, uint8_t serial, std::optional<long> pathLen = std::nullopt)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"O", "Quarnel Test", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    // The first value is the cA flag. Without a pathLen the certificate sets no limit on the CAs
    // below it; with 0 it may issue end-entity certificates but no further CA.
    s.basicConstraints = pki::BasicConstraints{true, pathLen, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    // Keys are cached by slot and size, so certificates of one case that need different keys must
    // be given different slots.
    s.keySlot = slot;
    s.keyBits = 1024;
    return s;
}

// The defaults describe a leaf that passes: the exact publisher name and the codeSigning usage. A
// case replaces the one argument it tests; an empty eku list stands for a certificate without that
// extension.
pki::CertProfile LeafProfile(pki::NameProfile subject = {{"CN", kPublisher, pki::StringType::kPrintable}},
                       std::vector<std::string> eku = {pki::kEkuCodeSigning}, uint8_t serial = 0x03)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = std::move(subject);
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = std::move(eku);
    // Leaves made from this profile share a key slot unless the case changes it. Reissuing the
    // leaf with another subject therefore does not by itself change the key.
    s.keySlot = 2;
    return s;
}

struct Pki {
    pki::Cert root, intermediate, leaf;
    pki::KeyHandle otherKey;  // a key nobody's certificate carries

    // Made on first use inside a function, which keeps key and certificate generation out of
    // static initialisation. The references handed out stay good for the rest of the process.
    static const Pki &Get()
    {
        static const Pki pki = [] {
            Pki p;
            pki::Chain chain = pki::MakeChain();
            p.root = chain.root;
            p.intermediate = chain.intermediate;
            p.leaf = chain.leaf;
            p.otherKey = pki::CachedKey(1024, 3);
            return p;
        }();
        return pki;
    }
};

// A leaf under the standard intermediate.
pki::Cert LeafUnderIntermediate(const pki::CertProfile &profile) { return pki::Issue(profile, &Pki::Get().intermediate); }

// ---------------------------------------------------------------------------
// Cases: a signed image, the thumbprints to trust, the expected answer and
// the messages that name the cause.

struct Signed {
    Bytes image;
    // Thumbprints to install before verifying. An empty list means that no test certificate is
    // trusted.
    std::vector<Bytes> trusted;
};

struct Case {
    const char *name;
    // A function rather than a finished image: the tables are built before main starts, and the
    // signing is put off until RunCase reaches the case.
    std::function<Signed()> make;
    int32_t expected;
    std::vector<std::pair<std::string, int>> messages;  // each logged at that priority
    std::string firstError;                              // the first priority-2 message, "" for none
};

// Runs one table row from signing to log comparison. A failed ASSERT leaves this function only, so
// the loops in the matrix tests go on to the next row.
void RunCase(const Case &c)
{
    SCOPED_TRACE(c.name);
    Signed s = c.make();
    ASSERT_FALSE(s.image.empty());
    // The ScopedTrust objects live until the end of the function, so the trust is in place during
    // verification and is undone before the next case.
    std::vector<std::unique_ptr<ScopedTrust>> trust;
    // Each thumbprint gets its own index, counting down from the end: the first goes to 39, the
    // second to 38.
    for (size_t i = 0; i < s.trusted.size(); ++i)
        trust.push_back(std::make_unique<ScopedTrust>(s.trusted[i], 39 - i));
    const std::string path = WriteTemp("case.exe", s.image);
    // Capture starts after the image is signed and written, right before the call under test.
    LogCapture log;
    EXPECT_EQ(VerifySignature(path.c_str()), c.expected) << log.Dump();
    // The listed messages must be present at their priority, but their order is not checked and
    // further messages are allowed.
    for (const auto &[message, priority] : c.messages)
        EXPECT_TRUE(log.Has(message, priority)) << "missing (" << priority << ") " << message << "\n" << log.Dump();
    // Compared for every row. An empty firstError demands that nothing at all was logged at
    // priority 2, so a case that expects success also proves the absence of errors.
    EXPECT_EQ(log.FirstAt(2), c.firstError);
}

// The own signer stores the certificates in the order given here, and the certificate numbers in
// the log follow that order. Cases that expect \"Certificate 2\" depend on it.
SignOptions Options(std::vector<pki::Cert> certificates, Digest digest = Digest::kSha256)
{
    SignOptions o;
    o.certificates = std::move(certificates);
    o.digest = digest;
    return o;
}

// Leaf first: the leaf is certificate 0, the intermediate 1 and the root 2.
std::vector<pki::Cert> StandardChain()
{
    const Pki &p = Pki::Get();
    return {p.leaf, p.intermediate, p.root};
}

// Signed by the tests' own signer over the standard test image.
Signed Own(const SignOptions &o, const pki::Cert &signer, std::vector<Bytes> trusted,
           Layout layout = Layout::kPe32Plus)
{
    // The signer is passed apart from the certificates in the options, so a case can sign with one
    // key while putting quite different certificates into the bag.
    return {authenticode::SignImage(authenticode::TestImage(layout), signer, o), std::move(trusted)};
}

// Signs with the standard leaf whatever certificates the options hold, and trusts the standard
// root alone.
Signed OwnStandard(const SignOptions &o) { return Own(o, Pki::Get().leaf, {Pki::Get().root.Thumbprint()}); }

// A leaf with |profile| under the standard intermediate, signing with the
// standard chain above it.
Signed OwnWithLeaf(const pki::CertProfile &profile)
{
    const Pki &p = Pki::Get();
    // The reissued leaf both signs the image and stands first in the bag; otherwise the signer's
    // issuer and serial would lead to a certificate with different contents.
    pki::Cert leaf = LeafUnderIntermediate(profile);
    return Own(Options({leaf, p.intermediate, p.root}), leaf, {p.root.Thumbprint()});
}

// The messageDigest attribute value the signer computes for |o|.
Bytes CorrectMessageDigest(const SignOptions &o)
{
    // Signs once and cuts the digest out of the result at the offset the signer reports. The
    // length 32 fits SHA-256, the default of Options, so the options passed in must use that
    // digest. The value covers the signed content and not the attributes, which lets a case change
    // attributes afterwards and still use it.
    authenticode::BlobLayout at;
    Bytes blob = authenticode::Sign(authenticode::TestImage(Layout::kPe32Plus), Pki::Get().leaf, o, &at);
    return Bytes(blob.begin() + static_cast<long>(at.messageDigest), blob.begin() + static_cast<long>(at.messageDigest) + 32);
}

Bytes Attribute(const std::string &type, const Bytes &value)
{
    // An attribute is a SEQUENCE of its type and a SET of values, here with one value. Cases that
    // need a missing or empty SET write the sequence out themselves.
    return der::Seq({der::Oid(type), der::Set({value})});
}

// The certificates of a signed image in their stored order, read with
// OpenSSL's own PKCS #7 parser.
std::vector<Bytes> StoredCertificates(const Bytes &signedImage)
{
    Bytes blob = FirstElement(Pkcs7BlobOf(signedImage));
    // d2i_PKCS7 moves the pointer it is given past what it parsed, hence a separate variable
    // instead of the vector's own pointer.
    const unsigned char *p = blob.data();
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size())),
                                                     PKCS7_free);
    std::vector<Bytes> out;
    // An unreadable blob yields an empty list, which makes the callers' comparison with a full
    // chain fail.
    if (!p7 || !PKCS7_type_is_signed(p7.get()))
        return out;
    // This stack belongs to p7 and must not be freed here. If it is null, sk_X509_num gives -1 and
    // the loop does not run.
    STACK_OF(X509) *certs = p7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509 *x = sk_X509_value(certs, i);
        // The first call with a null output returns the length alone; the second writes the bytes
        // and advances q, so the vector is filled through a copy of its pointer.
        int n = i2d_X509(x, nullptr);
        Bytes der(static_cast<size_t>(n));
        unsigned char *q = der.data();
        i2d_X509(x, &q);
        out.push_back(der);
    }
    return out;
}

// Encodes the expected chain in the given order, ready to be compared with StoredCertificates, so
// that both the contents and the sequence are checked.
std::vector<Bytes> Ders(const std::vector<pki::Cert> &certs)
{
    std::vector<Bytes> out;
    for (const auto &c : certs)
        out.push_back(c.Der());
    return out;
}

// ---------------------------------------------------------------------------
// The entry point.

TEST(VerifySignatureEntry, MissingFileLogsReaderThenEntryMessages)
{
    const std::string path = TempPath("does-not-exist.exe");
    LogCapture log;
    EXPECT_EQ(VerifySignature(path.c_str()), -1);
    // IndexOf gives -1 for a message that is absent. Requiring open >= 0 and then strictly rising
    // positions proves that the three messages exist and came in this order.
    const int open = log.IndexOf("ReadFileSecurityInfo: Could not open file " + path + "\n");
    const int read = log.IndexOf("Read File Security return: -1\n");
    const int none = log.IndexOf("VerifySignature: Could not find signature in file " + path + "\n");
    EXPECT_GE(open, 0) << log.Dump();
    EXPECT_GT(read, open);
    EXPECT_GT(none, read);
    // IndexOf looks at the text alone, so the priority is checked separately.
    EXPECT_TRUE(log.Has("Read File Security return: -1\n", 9));
    EXPECT_TRUE(log.Has("VerifySignature: Could not find signature in file " + path + "\n", 9));
}

TEST(VerifySignatureEntry, ImageWithoutCertificateTable)
{
    const std::string path = WriteTemp("unsigned.exe", authenticode::TestImage(Layout::kPe32Plus));
    LogCapture log;
    EXPECT_EQ(VerifySignature(path.c_str()), -1);
    EXPECT_TRUE(log.Has("Read File Security return: -1\n", 9)) << log.Dump();
    EXPECT_TRUE(log.Has("VerifySignature: Could not find signature in file " + path + "\n", 9));
    // The content type of the signed data must not be logged: without a certificate table there is
    // nothing to parse.
    EXPECT_EQ(log.IndexOf("Signed Data Oid = 1.2.840.113549.1.7.2\n"), -1);
}

TEST(VerifySignatureEntry, NullPathIsRefused)
{
    LogCapture log;
    EXPECT_EQ(VerifySignature(nullptr), -1);
    // The null path has to end as a normal refusal, with the placeholder \"(null)\" in the message
    // where the name would stand.
    EXPECT_TRUE(log.Has("VerifySignature: Could not find signature in file (null)\n", 9)) << log.Dump();
}

// ---------------------------------------------------------------------------
// Real files signed with real keys: everything up to the publisher test
// passes, and the publisher is not ours.

TEST(VerifyDebianFiles, RefusedOnlyForThePublisher)
{
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        SCOPED_TRACE(name);
        LogCapture log;
        EXPECT_EQ(VerifySignature(DataPath(name).c_str()), -1);
        // No ScopedTrust is installed, and none is needed: the publisher test comes before the
        // checks of the RSA signature and the chain, so the missing trust in these files' roots
        // never shows up as an error.
        EXPECT_EQ(log.FirstAt(2), "Signing cert is not from Pravik\n") << log.Dump();
        EXPECT_TRUE(log.Has("Read File Security return: 0\n", 9));
        EXPECT_TRUE(log.Has("Message Digest", 9));  // the image digest matched
        EXPECT_TRUE(log.Has("Issuers match and serials match\n", 9));
        EXPECT_EQ(log.IndexOf("RSA_verify returned 1\n"), -1);  // nothing after the publisher test
    }
}

// ---------------------------------------------------------------------------
// Positive matrix, osslsigncode.

struct OsslRow {
    const char *name;
    Layout layout;
    Digest digest;
};

// Three layouts times five digests give 15 rows. The layouts differ in where the header fields
// lie, the digests in the hash that has to be chosen and in its length.
const OsslRow kOsslRows[] = {
    {"PE32 MD5", Layout::kPe32, Digest::kMd5},
    {"PE32 SHA-1", Layout::kPe32, Digest::kSha1},
    {"PE32 SHA-256", Layout::kPe32, Digest::kSha256},
    {"PE32 SHA-384", Layout::kPe32, Digest::kSha384},
    {"PE32 SHA-512", Layout::kPe32, Digest::kSha512},
    {"PE32+ MD5", Layout::kPe32Plus, Digest::kMd5},
    {"PE32+ SHA-1", Layout::kPe32Plus, Digest::kSha1},
    {"PE32+ SHA-256", Layout::kPe32Plus, Digest::kSha256},
    {"PE32+ SHA-384", Layout::kPe32Plus, Digest::kSha384},
    {"PE32+ SHA-512", Layout::kPe32Plus, Digest::kSha512},
    {"ARM64 MD5", Layout::kArm64, Digest::kMd5},
    {"ARM64 SHA-1", Layout::kArm64, Digest::kSha1},
    {"ARM64 SHA-256", Layout::kArm64, Digest::kSha256},
    {"ARM64 SHA-384", Layout::kArm64, Digest::kSha384},
    {"ARM64 SHA-512", Layout::kArm64, Digest::kSha512},
};

// Indexed by the numeric value of Digest, so the order must follow that enumeration and not the
// order of the rows above, where MD5 comes first.
const char *const kDigestNames[] = {"SHA1", "SHA256", "SHA384", "SHA512", "MD5"};

TEST(VerifyOsslsigncode, EveryLayoutAndDigestVerifies)
{
    // Here a missing osslsigncode is a failure and not a skip, so the independent signer cannot
    // drop out of the run unnoticed.
    ASSERT_TRUE(HaveProgram("osslsigncode"));
    const Pki &p = Pki::Get();
    ScopedTrust trust(p.root.Thumbprint());
    for (const OsslRow &row : kOsslRows) {
        SCOPED_TRACE(row.name);
        Bytes image = authenticode::OsslSign(authenticode::TestImage(row.layout), p.leaf, StandardChain(), row.digest);
        ASSERT_FALSE(image.empty());
        // osslsigncode stores the set in DER order: here root, intermediate, leaf.
        EXPECT_EQ(StoredCertificates(image), Ders({p.root, p.intermediate, p.leaf}));
        const std::string path = WriteTemp("ossl.exe", image);
        LogCapture log;
        EXPECT_EQ(VerifySignature(path.c_str()), 0) << log.Dump();
        EXPECT_EQ(log.FirstAt(2), "");
        EXPECT_TRUE(log.Has(std::string(kDigestNames[static_cast<int>(row.digest)]) + " from certificate = ", 9));
        EXPECT_TRUE(log.Has("RSA hash check successfull!!!\n", 9));
        // The root is number 0 because it is stored first, as the comparison of the stored
        // certificates above has established.
        EXPECT_TRUE(log.Has("Certificate 0 is the root cert\n", 9));
    }
}

// osslsigncode sorts the certificate set; a chain whose leaf encodes
// shortest and whose root encodes longest is stored leaf first.
TEST(VerifyOsslsigncode, ChainStoredLeafFirst)
{
    ASSERT_TRUE(HaveProgram("osslsigncode"));
    // DER sorts a set by comparing encodings byte by byte, and the length stands near the front,
    // so a shorter certificate sorts earlier. The long name and the 2048-bit key push the root to
    // the end.
    pki::CertProfile rootProfile = CaProfile("Quarnel Test Root CA with a long name that makes it encode longest", 8, 0x21);
    rootProfile.keyBits = 2048;
    pki::Cert root = pki::Issue(rootProfile);
    pki::CertProfile interProfile = CaProfile("Pravik Code Signing CA (long)", 9, 0x22, 0);
    interProfile.keyBits = 2048;
    pki::Cert inter = pki::Issue(interProfile, &root);
    pki::CertProfile leafProfile = LeafProfile();
    // A 1024-bit key makes this the shortest of the three. It gets a slot of its own, so the
    // leaves used elsewhere are untouched.
    leafProfile.keyBits = 1024;
    leafProfile.keySlot = 10;
    pki::Cert leaf = pki::Issue(leafProfile, &inter);
    ScopedTrust trust(root.Thumbprint());
    for (Layout layout : {Layout::kPe32, Layout::kPe32Plus, Layout::kArm64}) {
        // The certificates are handed over root first, the reverse of the order expected back.
        // Leaf first can then be the result of the sorting alone.
        Bytes image = authenticode::OsslSign(authenticode::TestImage(layout), leaf, {root, inter, leaf}, Digest::kSha256);
        // The premise of the test: if the stored order were different, the check for certificate 2
        // below would say nothing about a chain stored leaf first.
        ASSERT_EQ(StoredCertificates(image), Ders({leaf, inter, root}));
        const std::string path = WriteTemp("ossl-leaf-first.exe", image);
        LogCapture log;
        EXPECT_EQ(VerifySignature(path.c_str()), 0) << log.Dump();
        EXPECT_TRUE(log.Has("Certificate 2 is the root cert\n", 9));
    }
}

// ---------------------------------------------------------------------------
// Positive matrix, the tests' own signer.

const Case kOwnPositive[] = {
    {"standard chain, leaf first", [] { return OwnStandard(Options(StandardChain())); }, 0, {{"Certificate 2 is the root cert\n", 9}}, ""},
    {"standard chain, root first",
     [] {
         const Pki &p = Pki::Get();
         // With the order turned round the root is certificate 0. The verifier therefore has to
         // find issuers by searching the bag and not by taking the next certificate.
         return OwnStandard(Options({p.root, p.intermediate, p.leaf}));
     },
     0, {{"Certificate 0 is the root cert\n", 9}}, ""},
    {"PE32 image", [] { const Pki &p = Pki::Get(); return Own(Options(StandardChain()), p.leaf, {p.root.Thumbprint()}, Layout::kPe32); }, 0, {}, ""},
    {"ARM64 image, SHA-512", [] { const Pki &p = Pki::Get(); return Own(Options(StandardChain(), Digest::kSha512), p.leaf, {p.root.Thumbprint()}, Layout::kArm64); }, 0, {}, ""},
    {"CRL set, leaf first",
     [] {
         SignOptions o = Options(StandardChain());
         // The CRL set sits between the certificates and the signers in the encoding, so a parser
         // that does not step over it would look for the signer in the wrong place.
         o.crls = {authenticode::MakeCrl(Pki::Get().intermediate)};
         return OwnStandard(o);
     },
     0, {{"Crls is present\n", 9}}, ""},
    {"CRL set, root first",
     [] {
         const Pki &p = Pki::Get();
         SignOptions o = Options({p.root, p.intermediate, p.leaf}, Digest::kSha1);
         o.crls = {authenticode::MakeCrl(p.root), authenticode::MakeCrl(p.intermediate)};
         return OwnStandard(o);
     },
     0, {{"Crls is present\n", 9}}, ""},
    {"empty CRL set", [] { SignOptions o = Options(StandardChain()); o.emptyCrlSet = true; return OwnStandard(o); }, 0, {{"Crls is present\n", 9}}, ""},
    {"no SpcSpOpusInfo", [] { SignOptions o = Options(StandardChain()); o.opusInfo = false; return OwnStandard(o); }, 0, {}, ""},
    {"attributes unsorted, with another attribute type among them",
     [] {
         SignOptions o = Options(StandardChain());
         // Without sorting the attributes keep the order in which they were written, so the
         // verifier may not count on finding the ones it needs at fixed positions.
         o.sortAttributes = false;
         o.extraAttributes = {Attribute("1.3.6.1.4.1.311.2.1.11", der::Seq({der::Oid("1.3.6.1.4.1.311.2.1.21")}))};
         return OwnStandard(o);
     },
     0, {}, ""},
    {"attributes lacking type, value set or first value are skipped",
     [] {
         SignOptions o = Options(StandardChain());
         // Three incomplete attributes: one with nothing in it, one with a type but no value set,
         // one with an empty value set. The signer's own complete attributes are still there, and
         // those must be the ones used.
         o.extraAttributes = {der::Seq({}), der::Seq({der::Oid(kMessageDigestOid)}),
                              der::Seq({der::Oid(kContentTypeOid), der::Set({})})};
         return OwnStandard(o);
     },
     0, {}, ""},
    {"two message digests: the later one is compared",
     [] {
         SignOptions o = Options(StandardChain());
         // The right value has to be fetched before messageDigestValue is set, since the helper
         // signs with the options as they stand.
         Bytes good = CorrectMessageDigest(o);
         // Sorting would be free to swap the two digests. Left unsorted, the signer's own
         // attribute, filled with 0xEE, comes first and the right one second, so success shows
         // that the later one counts.
         o.sortAttributes = false;
         o.messageDigestValue = Bytes(32, 0xEE);
         o.extraAttributes = {Attribute(kMessageDigestOid, der::Octets(good))};
         return OwnStandard(o);
     },
     0, {}, ""},
    {"a second signer is ignored", [] { SignOptions o = Options(StandardChain()); o.extraSigner = true; return OwnStandard(o); }, 0, {}, ""},
    {"certificates signed with SHA-1",
     [] {
         // The chain's digest and the digest of the file signature are separate settings. Here the
         // certificates use SHA-1 while the image keeps the SHA-256 default; the next row pairs
         // SHA-384 certificates with an MD5 image.
         pki::Chain c = pki::MakeChain({.digest = Digest::kSha1});
         return Own(Options({c.leaf, c.intermediate, c.root}), c.leaf, {c.root.Thumbprint()});
     },
     0, {}, ""},
    {"certificates signed with SHA-384, image MD5",
     [] {
         pki::Chain c = pki::MakeChain({.digest = Digest::kSha384});
         return Own(Options({c.leaf, c.intermediate, c.root}, Digest::kMd5), c.leaf, {c.root.Thumbprint()});
     },
     0, {}, ""},
    {"root not embedded, intermediate pinned",
     [] {
         const Pki &p = Pki::Get();
         // The chain ends at certificate 1 because its thumbprint is trusted, although it is not
         // self-signed and its own issuer is absent from the file.
         return Own(Options({p.leaf, p.intermediate}), p.leaf, {p.intermediate.Thumbprint()});
     },
     0, {{"Certificate 1 is the root cert\n", 9}}, ""},
    {"self-signed signing certificate, pinned",
     [] {
         // Issued without a parent, so it signs itself. It issues no other certificate, which is
         // why it passes without being a CA.
         pki::Cert self = pki::Issue(LeafProfile());
         return Own(Options({self}), self, {self.Thumbprint()});
     },
     0, {{"Certificate 0 is the root cert\n", 9}}, ""},
    {"trusted version 1 root without extensions is exempt",
     [] {
         pki::CertProfile rootProfile;
         // Extensions exist from version 3 on, so this root cannot carry basicConstraints. A
         // pinned version 3 issuer without them is refused in the negative table; the exemption is
         // for this old form.
         rootProfile.version = 1;
         rootProfile.serial = {0x31};
         rootProfile.subject = {{"CN", "Quarnel Old Root"}};
         rootProfile.keySlot = 11;
         rootProfile.keyBits = 1024;
         pki::Cert root = pki::Issue(rootProfile);
         pki::Cert inter = pki::Issue(CaProfile("Pravik CA under v1", 12, 0x32), &root);
         pki::Cert leaf = pki::Issue(LeafProfile(), &inter);
         return Own(Options({leaf, inter, root}), leaf, {root.Thumbprint()});
     },
     0, {}, ""},
    {"pathLenConstraint 1 allows one CA below",
     [] {
         const Pki &p = Pki::Get();
         // A limit of 1 leaves room for the one CA below, inter2, whose own limit of 0 is met
         // because just the leaf follows. The leaf is not counted as a CA.
         pki::Cert inter1 = pki::Issue(CaProfile("Pravik Policy CA", 5, 0x51, 1), &p.root);
         pki::Cert inter2 = pki::Issue(CaProfile("Pravik Issuing CA", 12, 0x52, 0), &inter1);
         pki::Cert leaf = pki::Issue(LeafProfile(), &inter2);
         return Own(Options({leaf, inter2, inter1, p.root}), leaf, {p.root.Thumbprint()});
     },
     0, {}, ""},
    {"a cross certificate after the trusted root: the climb stops at trust",
     [] {
         const Pki &p = Pki::Get();
         pki::CertProfile oldProfile = CaProfile("Quarnel Older Root", 6, 0x61);
         pki::Cert oldRoot = pki::Issue(oldProfile);
         pki::CertProfile crossProfile;
         // The cross certificate carries the root's subject and key but is issued by the older
         // root. To the intermediate it looks like an equally good issuer, which gives the climb a
         // second path to an untrusted top.
         crossProfile.serial = {0x62};
         crossProfile.subject = {{"C", "US", pki::StringType::kPrintable},
                              {"O", "Quarnel Test Trust", pki::StringType::kPrintable},
                              {"CN", "Quarnel Test Root CA", pki::StringType::kPrintable}};
         // Sharing the key matters: the intermediate's signature checks out under either
         // certificate, so a failed signature cannot be what rules this path out.
         crossProfile.key = p.root.keyHandle();
         crossProfile.basicConstraints = pki::BasicConstraints{};
         crossProfile.keyUsage = pki::kKeyCertSign;
         pki::Cert cross = pki::Issue(crossProfile, &oldRoot);
         // Guards the setup. If the encoded names differed, the cross certificate would not match
         // as an issuer and the case would pass without testing anything.
         EXPECT_EQ(cross.SubjectDer(), p.root.SubjectDer());
         return Own(Options({p.leaf, p.intermediate, p.root, cross, oldRoot}), p.leaf, {p.root.Thumbprint()});
     },
     0, {{"Certificate 2 is the root cert\n", 9}}, ""},
    {"a trusted root whose self-signature is broken: never checked",
     [] {
         const Pki &p = Pki::Get();
         pki::CertProfile rootProfile = CaProfile("Quarnel Root With Bad Self Signature", 13, 0x71);
         // The root's own signature is made with a foreign key, while the intermediate below is
         // signed with the root's proper key. The link that gets checked is sound, and the climb
         // ends at the trusted thumbprint before the root's signature matters.
         rootProfile.signingKey = p.otherKey;
         pki::Cert root = pki::Issue(rootProfile);
         pki::Cert inter = pki::Issue(CaProfile("Pravik CA Under Bad Root", 14, 0x72, 0), &root);
         pki::Cert leaf = pki::Issue(LeafProfile(), &inter);
         return Own(Options({leaf, inter, root}), leaf, {root.Thumbprint()});
     },
     0, {}, ""},
    {"the trusted root stored 40 times",
     [] {
         const Pki &p = Pki::Get();
         std::vector<pki::Cert> certs = {p.leaf, p.intermediate};
         // Every copy would serve as an issuer of the next, but the first one is already trusted,
         // so the copies cost no further links. Compare the 70 untrusted copies in the negative
         // table.
         certs.insert(certs.end(), 40, p.root);
         return OwnStandard(Options(certs));
     },
     0, {}, ""},
    {"40 unrelated certificates in the bag",
     [] {
         const Pki &p = Pki::Get();
         pki::Cert stranger = pki::Issue(CaProfile("Unrelated CA", 15, 0x7A));
         // The strangers fill numbers 0 to 39, so the real chain starts at 40 with the root and
         // the leaf is number 42. They must neither be taken for the signer nor use up a limit.
         std::vector<pki::Cert> certs(40, stranger);
         certs.push_back(p.root);
         certs.push_back(p.intermediate);
         certs.push_back(p.leaf);
         return OwnStandard(Options(certs));
     },
     0, {}, ""},
    {"an ECDSA certificate of another chain in the bag is kept without a digest",
     [] {
         pki::CertProfile ecProfile = CaProfile("Quarnel ECDSA Timestamping CA", 16, 0x7B);
         // An elliptic-curve key in place of the cached one gives the certificate a signature
         // algorithm the verifier does not know. It logs an error at priority 2 and goes on, which
         // makes this the one accepted row with a non-empty firstError.
         ecProfile.key = pki::AdoptKey(EVP_EC_gen("P-256"));
         pki::Cert ec = pki::Issue(ecProfile);
         const Pki &p = Pki::Get();
         return OwnStandard(Options({p.leaf, ec, p.intermediate, p.root}));
     },
     0, {{"X509Certificate: unrecognized hash algorithm\n", 2}}, "X509Certificate: unrecognized hash algorithm\n"},
    // The whole publisher name: exact commonName values pass in any string kind.
    {"common name as BMPString", [] { return OwnWithLeaf(LeafProfile({{"CN", kPublisher, pki::StringType::kBmp}})); }, 0, {}, ""},
    {"common name as UTF8String", [] { return OwnWithLeaf(LeafProfile({{"CN", kPublisher, pki::StringType::kUtf8}})); }, 0, {}, ""},
    {"common name as TeletexString", [] { return OwnWithLeaf(LeafProfile({{"CN", kPublisher, pki::StringType::kTeletex}})); }, 0, {}, ""},
    {"common name in a multi-valued RDN after other RDNs",
     [] {
         // The last flag joins the common name to the RDN of the organisation before it. The name
         // is then neither the first RDN nor alone in its own, and it has to be found all the
         // same.
         return OwnWithLeaf(LeafProfile({{"C", "US", pki::StringType::kPrintable},
                                      {"O", "Pravik", pki::StringType::kUtf8},
                                      {"CN", kPublisher, pki::StringType::kUtf8, true}}));
     },
     0, {}, ""},
    // Code signing only: these usages allow it.
    {"extendedKeyUsage anyExtendedKeyUsage", [] { return OwnWithLeaf(LeafProfile({{"CN", kPublisher}}, {pki::kEkuAny})); }, 0, {}, ""},
    {"extendedKeyUsage serverAuth and codeSigning",
     [] { return OwnWithLeaf(LeafProfile({{"CN", kPublisher}}, {pki::kEkuServerAuth, pki::kEkuCodeSigning})); }, 0, {}, ""},
    {"no extendedKeyUsage", [] { return OwnWithLeaf(LeafProfile({{"CN", kPublisher}}, {})); }, 0, {}, ""},
};

TEST(VerifyOwnSigner, PositiveMatrix)
{
    for (const Case &c : kOwnPositive)
        RunCase(c);
}

// ---------------------------------------------------------------------------
// Negative matrix: each case breaks one thing and is refused with the
// message that names it.

const std::pair<std::string, int> kRsaFailed0[] = {{"RSA_verify returned 0\n", 9},
                                                  {"Error occurred while doing RSA hash verification. [0]\n", 9}};

// Copies the two messages into the form Case holds. They describe a signature value that does not
// check out under the signer's key, and both are logged at priority 9, so on their own they leave
// firstError empty.
std::vector<std::pair<std::string, int>> RsaFailed0() { return {std::begin(kRsaFailed0), std::end(kRsaFailed0)}; }

// This array and kRsaFailed0 have to stay above kNegative. Objects of one source file are
// initialised from top to bottom, and that table copies these strings while it is being built.
const std::pair<std::string, int> kBrokenLink[] = {
    {"VerityCertSignature: Error occurred while doing RSA hash verification.\n", 9},
    {"hash check between parent and child failed.\n", 9}};

// Each row must return -1. Checking the message next to the result keeps a row from passing
// because something else was wrong. In the BMPString row the first letter is U+0150, whose low
// byte 0x50 is the letter P: a reader that dropped the high bytes would accept it.
const Case kNegative[] = {
    // A pinned issuer is held to the CA rules like any other.
    {"pinned end-entity issuer",
     [] {
         pki::CertProfile eeProfile = LeafProfile({{"CN", "Pravik Signing Service"}}, {}, 0x41);
         // Another slot than the leaf profile's 2, so that issuer and leaf do not end up with the
         // same key.
         eeProfile.keySlot = 4;
         eeProfile.keyBits = 1024;
         pki::Cert ee = LeafUnderIntermediate(eeProfile);
         pki::Cert leaf = pki::Issue(LeafProfile(), &ee);
         // The issuer itself is pinned, so trust is not the obstacle. The refusal must come from
         // the CA rule, which is applied to a trusted issuer as well.
         return Own(Options({leaf, ee}), leaf, {ee.Thumbprint()});
     },
     -1, {}, "Certificate 1 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0\n"},
    {"the second of two common names is the publisher",
     [] { return OwnWithLeaf(LeafProfile({{"CN", "Signing"}, {"CN", kPublisher}})); }, -1, {},
     "Signing cert has more than one commonName: the publisher must be exactly one\n"},
    {"changed signature value",
     [] { SignOptions o = Options(StandardChain()); o.flipSignatureByte = true; return OwnStandard(o); }, -1, RsaFailed0(), ""},
    {"signed with another key",
     [] { SignOptions o = Options(StandardChain()); o.signingKey = Pki::Get().otherKey; return OwnStandard(o); }, -1, RsaFailed0(), ""},
    {"empty signature value",
     [] { SignOptions o = Options(StandardChain()); o.emptySignature = true; return OwnStandard(o); }, -1, RsaFailed0(),
     "pSignerInfo->encryptedDigest->m_aValue is NULL!\n"},
    {"changed messageDigest attribute",
     [] {
         SignOptions o = Options(StandardChain());
         Bytes md = CorrectMessageDigest(o);
         // Changes one bit and keeps the length, so the comparison of contents has to catch it.
         // The next row covers a wrong length, which has a message of its own.
         md[5] ^= 0x40;
         o.messageDigestValue = md;
         return OwnStandard(o);
     },
     -1, {{"Hash do not match\n", 9}}, ""},
    {"messageDigest attribute of SHA-1 size under SHA-256",
     [] { SignOptions o = Options(StandardChain()); o.messageDigestValue = Bytes(20, 0x11); return OwnStandard(o); }, -1,
     {{"Hash sizes do not match\n", 9}}, ""},
    {"two message digests, the later one wrong",
     [] {
         SignOptions o = Options(StandardChain());
         // The mirror image of the accepted row with two digests: the right value comes first and
         // the wrong one second, and the second decides again.
         o.sortAttributes = false;
         o.extraAttributes = {Attribute(kMessageDigestOid, der::Octets(Bytes(32, 0xEE)))};
         return OwnStandard(o);
     },
     -1, {{"Hash do not match\n", 9}}, ""},
    {"no authenticated attributes",
     [] { SignOptions o = Options(StandardChain()); o.omitAuthenticatedAttributes = true; return OwnStandard(o); }, -1,
     {{"Authenticated attribtues not found\n", 9}}, ""},
    {"no content-type attribute",
     [] { SignOptions o = Options(StandardChain()); o.omitContentTypeAttribute = true; return OwnStandard(o); }, -1,
     {{"contentType is invalid\n", 9}}, ""},
    {"content-type attribute without a value",
     [] {
         SignOptions o = Options(StandardChain());
         // The signer's own attribute is removed and one with an empty value set takes its place.
         // It has to count as absent, with the same message as when the attribute is missing.
         o.omitContentTypeAttribute = true;
         o.extraAttributes = {der::Seq({der::Oid(kContentTypeOid), der::Set({})})};
         return OwnStandard(o);
     },
     -1, {{"contentType is invalid\n", 9}}, ""},
    {"content-type attribute of another type",
     [] { SignOptions o = Options(StandardChain()); o.contentTypeValue = "1.2.840.113549.1.7.1"; return OwnStandard(o); }, -1,
     {{"contentType is invalid\n", 9}}, ""},
    {"no message-digest attribute",
     [] { SignOptions o = Options(StandardChain()); o.omitMessageDigestAttribute = true; return OwnStandard(o); }, -1,
     {{"messageDigest is invalid\n", 9}}, ""},
    {"message-digest attribute without a value",
     [] {
         SignOptions o = Options(StandardChain());
         // The same substitution for the message digest: an attribute of the right type without a
         // value must not pass for a digest.
         o.omitMessageDigestAttribute = true;
         o.extraAttributes = {der::Seq({der::Oid(kMessageDigestOid), der::Set({})})};
         return OwnStandard(o);
     },
     -1, {{"messageDigest is invalid\n", 9}}, ""},
    {"signed image digest differs",
     [] { SignOptions o = Options(StandardChain()); o.signedImageDigest = Bytes(32, 0x5C); return OwnStandard(o); }, -1,
     {{"File hash does not match hash from signature\n", 2}}, "File hash does not match hash from signature\n"},
    {"signed image digest of 28 bytes",
     [] { SignOptions o = Options(StandardChain()); o.signedImageDigest = Bytes(28, 0x5C); return OwnStandard(o); }, -1,
     {{"Unsupported Hash algorithm\n", 2}}, "Unsupported Hash algorithm\n"},
    {"no certificate with the signer's serial",
     [] { SignOptions o = Options(StandardChain()); o.signerSerial = Bytes{0x7F}; return OwnStandard(o); }, -1,
     {{"RSA hash check failed!!!\n", 9}}, ""},
    {"no certificate with the signer's issuer",
     [] {
         SignOptions o = Options(StandardChain());
         o.signerIssuerDer = der::Name({{"2.5.4.3", "Someone Else"}});
         return OwnStandard(o);
     },
     -1, {{"RSA hash check failed!!!\n", 9}}, ""},
    {"a certificate with the signer's issuer and serial but another key",
     [] {
         const Pki &p = Pki::Get();
         pki::CertProfile profile = LeafProfile();
         // Issuer, subject and serial stay as they are and the key alone changes. Standing first
         // in the bag, the impostor is taken as the signer, and the signature made with the real
         // leaf's key fails under it.
         profile.keySlot = 3;
         profile.keyBits = 1024;
         pki::Cert impostor = LeafUnderIntermediate(profile);
         return Own(Options({impostor, p.leaf, p.intermediate, p.root}), p.leaf, {p.root.Thumbprint()});
     },
     -1, RsaFailed0(), ""},
    {"the first certificate with the signer's issuer and serial lacks the publisher",
     [] {
         const Pki &p = Pki::Get();
         pki::Cert other = LeafUnderIntermediate(LeafProfile({{"CN", "Other Company"}}));
         // Two certificates match the signer's issuer and serial. The first match is judged on its
         // publisher, and the proper leaf behind it is not tried as a replacement.
         return Own(Options({other, p.leaf, p.intermediate, p.root}), p.leaf, {p.root.Thumbprint()});
     },
     -1, {{"Signing cert is not from Pravik\n", 2}}, "Signing cert is not from Pravik\n"},
    {"untrusted top", [] { const Pki &p = Pki::Get(); return Own(Options(StandardChain()), p.leaf, {}); }, -1,
     {{"Root is not trusted\n", 9}, {"Certificate 2 is the root cert\n", 9}}, ""},
    {"root not embedded: the intermediate is the top and untrusted",
     [] { const Pki &p = Pki::Get(); return Own(Options({p.leaf, p.intermediate}), p.leaf, {p.root.Thumbprint()}); }, -1,
     {{"Root is not trusted\n", 9}, {"Certificate 1 is the root cert\n", 9}}, ""},
    {"broken intermediate link",
     [] {
         const Pki &p = Pki::Get();
         pki::CertProfile profile = CaProfile("Pravik Code Signing CA", 1, 0x02, 0);
         // Replaces the organisation CaProfile writes, so that the leaf's issuer name still leads
         // to this certificate. The climb then gets as far as the link that is broken.
         profile.subject = {{"O", "Pravik CA", pki::StringType::kPrintable},
                         {"CN", "Pravik Code Signing CA", pki::StringType::kPrintable}};
         profile.keyBits = 2048;
         // The certificate names the root as its issuer but is signed with a different key, so
         // checking it against the root's key fails.
         profile.signingKey = p.otherKey;
         pki::Cert inter = pki::Issue(profile, &p.root);
         return Own(Options({p.leaf, inter, p.root}), p.leaf, {p.root.Thumbprint()});
     },
     -1, {std::begin(kBrokenLink), std::end(kBrokenLink)}, ""},
    {"broken leaf link",
     [] {
         const Pki &p = Pki::Get();
         pki::CertProfile profile = LeafProfile();
         // The leaf keeps its own key, so the signature over the file still holds. What fails is
         // the intermediate's supposed signature on the leaf.
         profile.signingKey = p.otherKey;
         pki::Cert leaf = LeafUnderIntermediate(profile);
         return Own(Options({leaf, p.intermediate, p.root}), leaf, {p.root.Thumbprint()});
     },
     -1, {std::begin(kBrokenLink), std::end(kBrokenLink)}, ""},
    // Only CAs issue.
    {"an end-entity certificate used as an issuer",
     [] {
         const Pki &p = Pki::Get();
         pki::CertProfile eeProfile = LeafProfile({{"CN", "Pravik Signing Service"}}, {}, 0x41);
         eeProfile.keySlot = 4;
         eeProfile.keyBits = 1024;
         pki::Cert ee = LeafUnderIntermediate(eeProfile);
         pki::Cert leaf = pki::Issue(LeafProfile(), &ee);
         // Names and signatures fit all the way up to a trusted root. The one thing missing is the
         // cA flag on certificate 1.
         return Own(Options({leaf, ee, p.intermediate, p.root}), leaf, {p.root.Thumbprint()});
     },
     -1, {{"Certificate 1 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0\n", 2}},
     "Certificate 1 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0\n"},
    {"an issuer with basicConstraints cA FALSE",
     [] {
         const Pki &p = Pki::Get();
         pki::CertProfile profile = CaProfile("Pravik Not A CA", 4, 0x42);
         // The extension is present but says cA FALSE. It must be treated like a missing one, and
         // the message is the same.
         profile.basicConstraints = pki::BasicConstraints{false, std::nullopt, true};
         pki::Cert notCa = LeafUnderIntermediate(profile);
         pki::Cert leaf = pki::Issue(LeafProfile(), &notCa);
         return Own(Options({leaf, notCa, p.intermediate, p.root}), leaf, {p.root.Thumbprint()});
     },
     -1, {}, "Certificate 1 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0\n"},
    {"a CA whose keyUsage lacks keyCertSign",
     [] {
         const Pki &p = Pki::Get();
         pki::CertProfile profile = CaProfile("Pravik CRL Only CA", 5, 0x43);
         profile.keyUsage = pki::kCrlSign | pki::kDigitalSignature;
         // Issued straight from the root, because the standard intermediate has a path length of 0
         // and would add a second reason to refuse the chain.
         pki::Cert ca = pki::Issue(profile, &p.root);
         pki::Cert leaf = pki::Issue(LeafProfile(), &ca);
         return Own(Options({leaf, ca, p.root}), leaf, {p.root.Thumbprint()});
     },
     -1, {}, "Certificate 1 may not sign certificates: its keyUsage lacks keyCertSign\n"},
    {"a CA below an intermediate with pathLenConstraint 0",
     [] {
         const Pki &p = Pki::Get();
         pki::Cert inter2 = LeafUnderIntermediate(CaProfile("Pravik Issuing CA", 5, 0x44));
         pki::Cert leaf = pki::Issue(LeafProfile(), &inter2);
         // The numbers are leaf 0, inter2 1, standard intermediate 2, root 3. Certificate 2 allows
         // no CA below it, but inter2 is one, hence \"allows 0\" and \"has 1\" in the message.
         return Own(Options({leaf, inter2, p.intermediate, p.root}), leaf, {p.root.Thumbprint()});
     },
     -1, {}, "Certificate 2 allows 0 CA certificates below it (pathLenConstraint), the chain has 1\n"},
    // The whole publisher name.
    {"common name longer than the publisher",
     [] { return OwnWithLeaf(LeafProfile({{"CN", std::string(kPublisher) + " Holdings"}})); }, -1, {},
     "Signing cert is not from Pravik\n"},
    {"common name with a prefix", [] { return OwnWithLeaf(LeafProfile({{"CN", std::string("x") + kPublisher}})); }, -1, {},
     "Signing cert is not from Pravik\n"},
    {"publisher entry only inside an organisation value",
     [] { return OwnWithLeaf(LeafProfile({{"O", std::string("CN=") + kPublisher}})); }, -1, {},
     "Signing cert is not from Pravik\n"},
    {"BMPString whose low bytes spell the publisher",
     [] { return OwnWithLeaf(LeafProfile({{"CN", "\xC5\x90ravik Technology Inc.", pki::StringType::kBmp}})); }, -1,
     {{"cert subject = [CN=\xC5\x90ravik Technology Inc.]\n", 9}}, "Signing cert is not from Pravik\n"},
    // Code signing only.
    {"serverAuth-only extendedKeyUsage",
     [] { return OwnWithLeaf(LeafProfile({{"CN", kPublisher}}, {pki::kEkuServerAuth})); }, -1, {},
     "Signing cert is not for code signing: its extendedKeyUsage lists neither codeSigning nor "
     "anyExtendedKeyUsage\n"},
    {"timeStamping-only extendedKeyUsage",
     [] { return OwnWithLeaf(LeafProfile({{"CN", kPublisher}}, {pki::kEkuTimeStamping})); }, -1, {},
     "Signing cert is not for code signing: its extendedKeyUsage lists neither codeSigning nor "
     "anyExtendedKeyUsage\n"},
    // Bounded work.
    {"70 copies of an untrusted self-signed root",
     [] {
         const Pki &p = Pki::Get();
         std::vector<pki::Cert> certs = {p.leaf, p.intermediate};
         // Each copy is self-signed, so another copy always matches as its issuer, and with
         // nothing trusted the climb has no natural end. The 70 copies exceed the cap of 64 links,
         // which has to stop it.
         certs.insert(certs.end(), 70, p.root);
         return Own(Options(certs), p.leaf, {});
     },
     -1, {}, "Chain refused: more than 64 certificate links to check\n"},
};

TEST(VerifyOwnSigner, NegativeMatrix)
{
    for (const Case &c : kNegative)
        RunCase(c);
}

// One changed byte anywhere in the hashed image; the same change outside
// the hashed stretches keeps the signature valid.
TEST(VerifyOsslsigncode, ChangedImageByte)
{
    ASSERT_TRUE(HaveProgram("osslsigncode"));
    const Pki &p = Pki::Get();
    ScopedTrust trust(p.root.Thumbprint());
    for (Layout layout : {Layout::kPe32, Layout::kArm64}) {
        const Bytes image = authenticode::OsslSign(authenticode::TestImage(layout), p.leaf, StandardChain(), Digest::kSha256);
        ASSERT_FALSE(image.empty());
        const PeOffsets at = FindPeOffsets(image);
        ASSERT_TRUE(at.ok);
        // A position of 0 would mean there is no table, and certTable - 1 below would wrap around.
        ASSERT_GT(at.certTable, 0u);
        // One offset for each kind of region. The time stamp lies 8 bytes after the PE signature
        // starts: 4 for the signature, 2 for the machine and 2 for the section count. CheckSum is
        // left out of the Authenticode digest, so changing it must not matter.
        const struct {
            const char *name;
            size_t offset;
            int32_t expected;
        } kBytes[] = {
            {"DOS stub", 0x50, -1},
            {"COFF TimeDateStamp", at.peOffset + 8u, -1},
            {"section table", at.sectionTable + 1, -1},
            {"section data", at.sizeOfHeaders + 0x123u, -1},
            {"last byte before the certificate table", at.certTable - 1u, -1},
            {"CheckSum (not hashed)", at.checkSum, 0},
        };
        for (const auto &b : kBytes) {
            SCOPED_TRACE(b.name);
            // A fresh copy for each row, so a change never carries over into the next one.
            Bytes changed = image;
            // Flipping a bit, unlike writing a fixed value, is certain to change the byte whatever
            // it held before.
            changed[b.offset] ^= 0x20;
            const std::string path = WriteTemp("changed.exe", changed);
            LogCapture log;
            EXPECT_EQ(VerifySignature(path.c_str()), b.expected) << log.Dump();
            // The refusal must be the digest mismatch. The offsets are chosen so that the file can
            // still be parsed after the change.
            EXPECT_EQ(log.FirstAt(2), b.expected == 0 ? "" : "File hash does not match hash from signature\n");
        }
    }
}

// Calls on different threads share only TRUSTED_KEYS (read) and the cached
// log prefixes: four threads verifying at once each get the full answer and
// their own complete trace.
TEST(VerifyConcurrency, ThreadsVerifyAtOnce)
{
    Signed good = OwnStandard(Options(StandardChain()));
    Bytes tampered = good.image;
    tampered[0x40] ^= 0x01;  // inside the DOS stub: hashed
    // Set before the threads start and destroyed after they are joined, so TRUSTED_KEYS does not
    // change while they read it.
    ScopedTrust trust(good.trusted[0]);
    const std::string goodPath = WriteTemp("threads-good.exe", good.image);
    const std::string badPath = WriteTemp("threads-bad.exe", tampered);

    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    // One counter per thread. Each thread writes to its own element, so no lock is needed, and the
    // values are read after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The rest can
        // be taken by reference, since these variables outlive the joined threads.
        threads.emplace_back([&, t] {
            // Threads 0 and 2 verify the good file, 1 and 3 the changed one. A result or a message
            // leaking from one thread to another would then be the wrong one there.
            const bool bGood = t % 2 == 0;
            for (int r = 0; r < kRounds; ++r) {
                // A new capture for each round, made on the thread that verifies. A good run must
                // show no priority-2 message, although the other threads are logging some at the
                // same moment.
                LogCapture log;
                const int32_t result = VerifySignature((bGood ? goodPath : badPath).c_str());
                const bool ok = bGood ? result == 0 && log.Has("RSA hash check successfull!!!\n", 9) &&
                                            log.FirstAt(2).empty()
                                      : result == -1 &&
                                            log.FirstAt(2) == "File hash does not match hash from signature\n";
                // Failures are counted here and reported by the main thread, with the thread's
                // number, once all have finished.
                if (!ok)
                    ++failures[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quarnel::test
