// SPDX-License-Identifier: Apache-2.0
// verify_rsa_test.cpp: the RSA check of one certificate link, the trusted
// thumbprints, and the signer check (VerifyCertificate) called directly on
// records the library made, for the cases a signed file cannot reach.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

// ---------------------------------------------------------------------------
// The trusted thumbprints.

// SHA-1 thumbprints of every certificate of the installed ca-certificates.
std::set<Bytes> BundleThumbprints()
{
    std::set<Bytes> out;
    // Reads one PEM file holding one or more certificates. A file that cannot be opened adds
    // nothing and raises no failure here, so the size assertion in the first TrustedKeys test is
    // what notices an absent bundle.
    auto addPemFile = [&out](const std::string &path) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
        if (!bio)
            return;
        // PEM_read_bio_X509 hands over one new certificate per call and returns null at the end of
        // the file or at a block it cannot decode, which ends the loop.
        while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            // With a null output i2d_X509 only reports the encoded length. The second call writes
            // the bytes and moves its pointer past them, so it is given the copy p.
            int n = i2d_X509(x, nullptr);
            Bytes der(static_cast<size_t>(n > 0 ? n : 0));
            unsigned char *p = der.data();
            i2d_X509(x, &p);
            X509_free(x);
            // The set folds repeats, so a root found both in the joined bundle and in the
            // directory counts once.
            out.insert(pki::DigestOf(pki::Digest::kSha1, der));
        }
    };
    addPemFile("/etc/ssl/certs/ca-certificates.crt");
    // Two roots of the table left Debian's bundle after its release; the
    // release bundle's copies are committed.
    addPemFile(DataPath("retired-roots/Comodo_AAA_Services_root.crt"));
    addPemFile(DataPath("retired-roots/Entrust_Root_Certification_Authority_-_G4.crt"));
    const std::string dir = "/usr/share/ca-certificates/mozilla";
    if (DIR *d = opendir(dir.c_str())) {
        // The match is on ".crt" anywhere in the name, which also drops the "." and ".." entries.
        while (dirent *e = readdir(d))
            if (std::strstr(e->d_name, ".crt") != nullptr)
                addPemFile(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

// Forty rows of 20-byte SHA-1 values make the 800 bytes asserted below. A mistyped byte shows up
// as a thumbprint missing from the bundle, a repeated row as a failed insert into the set.
TEST(TrustedKeys, FortyDistinctRootsOfTheBundle)
{
    EXPECT_EQ(SIZE_OF_TRUSTED_KEYS, 40u);
    static_assert(sizeof(TRUSTED_KEYS) == 800);
    const std::set<Bytes> bundle = BundleThumbprints();
    // This one is fatal: with no bundle to compare against, each of the forty lookups below would
    // fail and bury the cause.
    ASSERT_GT(bundle.size(), 100u) << "the ca-certificates bundle is not installed";
    std::set<Bytes> seen;
    for (size_t i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        Bytes entry(TRUSTED_KEYS[i], TRUSTED_KEYS[i] + 20);
        EXPECT_NE(entry, Bytes(20, 0));
        EXPECT_TRUE(seen.insert(entry).second) << "duplicate entry";
        EXPECT_EQ(bundle.count(entry), 1u) << der::ToHex(entry) << " is no certificate of the bundle";
    }
}

// Accepting row 39 proves the search reaches the end of the table. Refusing the same row with the
// lowest bit of byte 19 flipped proves the comparison covers the last byte too.
TEST(TrustedKeys, IsValidRootSearchesAllFortyExactly)
{
    for (size_t i = 0; i < 40; ++i) {
        LogCapture log;
        EXPECT_EQ(IsValidRoot(TRUSTED_KEYS[i]), 0) << i;
        EXPECT_TRUE(log.Records().empty());
    }
    uint8_t changed[20];
    std::memcpy(changed, TRUSTED_KEYS[39], 20);
    changed[19] ^= 0x01;
    const uint8_t zero[20] = {};
    // The cast gives both list elements the type const uint8_t *; with differing element types the
    // braced list would not compile.
    for (const uint8_t *thumbprint : {static_cast<const uint8_t *>(changed), zero}) {
        // A new capture per thumbprint means the message has to come from this very call.
        LogCapture log;
        EXPECT_EQ(IsValidRoot(thumbprint), -1);
        EXPECT_TRUE(log.Has("Root is not trusted\n", 9));
    }
}

// ---------------------------------------------------------------------------
// One certificate link.

// A certificate decoded and recorded by the library itself.
class Record {
public:
    // The checks are EXPECT because ASSERT returns from its function, which a constructor does not
    // allow. A failed decode is therefore reported while the test runs on.
    explicit Record(const Bytes &der)
    {
        EXPECT_EQ(FillASN1(der.data(), static_cast<uint32_t>(der.size()), &m_tree), 0);
        EXPECT_EQ(AddCertificate(&m_collection, &m_tree, 0), 0);
    }
    ~Record()
    {
        DestroyX509Collection(&m_collection);
        FreeASN(&m_tree);
    }
    // A copy would share the tree and the list, and both destructors would release them.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    // The constructor adds one certificate to an empty collection, so the head is that
    // certificate.
    X509Certificate *operator->() { return m_collection.head; }
    X509Certificate *get() { return m_collection.head; }
    // A Certificate is a SEQUENCE of the to-be-signed part, the algorithm and the signature, so
    // index 2 is the signature BIT STRING. The node belongs to the live tree: tests edit it in
    // place and the check sees the edit.
    ASN *SignatureValue() { return GetPointerForIndex(&m_tree, 2); }

private:
    ASN m_tree{};
    X509Collection m_collection{};
};

// A BIT STRING element over |content| (unused-bits byte first) that lives in
// the test's own storage.
struct FakeBits {
    // The element points into this object's own buffer, so the object must outlive each use of it,
    // and a copy's element would still point at the buffer of its source.
    explicit FakeBits(Bytes bytes) : content(std::move(bytes))
    {
        asn.m_nTag = 0x03;
        asn.m_aValue = content.empty() ? nullptr : content.data();
        asn.m_aValueSize = static_cast<uint32_t>(content.size());
    }
    Bytes content;
    ASN asn{};
};

// A borrowed member pointed elsewhere for one test, restored afterwards.
class SwapKey {
public:
    // The old pointer is saved in the initializer list, before the body overwrites it. A null key
    // is allowed and stands for a record without one. The certificate must outlive this object,
    // since the destructor writes to it.
    SwapKey(X509Certificate *cert, ASN *key) : m_cert(cert), m_saved(cert->subjectPublicKey) { cert->subjectPublicKey = key; }
    ~SwapKey() { m_cert->subjectPublicKey = m_saved; }

private:
    X509Certificate *m_cert;
    ASN *m_saved;
};

// The byte 0xC3 has its top bit set, so a DER INTEGER needs a zero in front to stay positive: 1 +
// 256 = 257 content bytes.
Bytes Modulus257() { return der::IntBytes(der::Cat({Bytes{0x00}, Bytes(256, 0xC3)})); }

// A BIT STRING body: the unused-bits byte, then |der|.
Bytes KeyBits(const Bytes &der) { return der::Cat({Bytes{0x00}, der}); }

TEST(VerityCertSignature, VerifiesEveryDigestWith2048BitKeys)
{
    for (pki::Digest d : {pki::Digest::kSha1, pki::Digest::kMd5, pki::Digest::kSha256, pki::Digest::kSha384,
                          pki::Digest::kSha512}) {
        SCOPED_TRACE(static_cast<int>(d));
        // The digest chosen here signs the chain, so each round checks the root's signature on the
        // intermediate and the root's signature on itself with the same algorithm.
        pki::Chain chain = pki::MakeChain({.digest = d});
        Record root(chain.root.Der());
        Record inter(chain.intermediate.Der());
        // The modulus of a 2048-bit key is DER-encoded with a leading zero.
        ASN key{};
        // The first byte of the BIT STRING counts unused bits; the DER of the RSA key starts after
        // it, hence + 1 and - 1.
        ASSERT_EQ(FillASN1(root->subjectPublicKey->m_aValue + 1, root->subjectPublicKey->m_aValueSize - 1, &key), 0);
        EXPECT_EQ(GetPointerForIndex(&key, 0)->m_aValueSize, 257u);
        FreeASN(&key);
        // The capture starts after the setup, so the empty log asserted below shows that
        // successful checks write nothing.
        LogCapture log;
        EXPECT_EQ(VerityCertSignature(root.get(), inter.get()), 0) << log.Dump();
        EXPECT_EQ(VerityCertSignature(root.get(), root.get()), 0);
        EXPECT_TRUE(log.Records().empty()) << log.Dump();
    }
}

// Each row spoils one input, calls the check and puts the input back before the next row runs. The
// key messages differ by one letter: "modulus" when a first element exists but is not an INTEGER,
// "Modulus" when no first element can be reached.
TEST(VerityCertSignature, RefusalsNameTheirCause)
{
    pki::Chain chain = pki::MakeChain();
    Record root(chain.root.Der());
    Record inter(chain.intermediate.Der());
    Record leaf(chain.leaf.Der());
    const std::string kError = "VerityCertSignature: Error occurred while doing RSA hash verification.\n";

    struct Row {
        const char *name;
        // The call is stored and not run while the table is built, so a row's change is in force
        // only during its own turn in the loop.
        std::function<int32_t()> call;
        std::string message;
    };
    // The first element is an OID where an RSA key has its modulus.
    FakeBits notRsa(KeyBits(der::Seq({der::Oid("1.2.840.10045.2.1"), der::Int(3)})));
    // Only the unused-bits byte is present, which leaves zero bytes of key to decode.
    FakeBits empty(Bytes{0x00});
    FakeBits modulusOnly(KeyBits(der::Seq({Modulus257()})));
    // A bare INTEGER decodes without trouble but has no children, so there is no first element to
    // take as the modulus.
    FakeBits primitive(KeyBits(der::Int(65537)));
    const Row rows[] = {
        {"issuer's key not an RSA key", [&] { SwapKey s(root.get(), &notRsa.asn); return VerityCertSignature(root.get(), inter.get()); },
         "VerityCertSignature: public key modulus is invalid.\n"},
        {"issuer's key bit string holds no key", [&] { SwapKey s(root.get(), &empty.asn); return VerityCertSignature(root.get(), inter.get()); },
         "VerityCertSignature: public key Modulus is invalid.\n"},
        {"issuer's key decodes to a primitive", [&] { SwapKey s(root.get(), &primitive.asn); return VerityCertSignature(root.get(), inter.get()); },
         "VerityCertSignature: public key Modulus is invalid.\n"},
        {"issuer without key", [&] { SwapKey s(root.get(), nullptr); return VerityCertSignature(root.get(), inter.get()); },
         "VerityCertSignature: public key Modulus is invalid.\n"},
        {"modulus without exponent", [&] { SwapKey s(root.get(), &modulusOnly.asn); return VerityCertSignature(root.get(), inter.get()); },
         "VerityCertSignature: public key Exponent is invalid.\n"},
        {"child hash type 5",
         [&] {
             inter->iHashType = 5;
             int32_t r = VerityCertSignature(root.get(), inter.get());
             // The constant is written back, not a saved value, so this row depends on MakeChain()
             // signing with SHA-256 by default.
             inter->iHashType = HASH_SHA256;
             return r;
         },
         "iHashType is invalid.\n"},
        {"altered to-be-signed digest",
         [&] {
             inter->tbsHash[0] ^= 0x01;
             int32_t r = VerityCertSignature(root.get(), inter.get());
             // A second XOR with the same bit restores the byte.
             inter->tbsHash[0] ^= 0x01;
             return r;
         },
         kError},
        {"child without to-be-signed digest",
         [&] {
             uint8_t *saved = inter->tbsHash;
             inter->tbsHash = nullptr;
             int32_t r = VerityCertSignature(root.get(), inter.get());
             inter->tbsHash = saved;
             return r;
         },
         kError},
        {"child signature of no bytes",
         [&] {
             ASN *sig = inter.SignatureValue();
             uint32_t saved = sig->m_aValueSize;
             // One byte is the unused-bits byte alone, so the signature proper has length 1 - 1 =
             // 0.
             sig->m_aValueSize = 1;
             int32_t r = VerityCertSignature(root.get(), inter.get());
             sig->m_aValueSize = saved;
             return r;
         },
         kError},
        {"signed by another key", [&] { return VerityCertSignature(leaf.get(), inter.get()); }, kError},
        {"no issuer", [&] { return VerityCertSignature(nullptr, inter.get()); }, kError},
        {"no child", [&] { return VerityCertSignature(root.get(), nullptr); }, kError},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        EXPECT_EQ(row.call(), -1);
        // Fatal because back() on an empty list is undefined.
        ASSERT_FALSE(log.Records().empty());
        // Only the last message is compared; earlier ones may precede it.
        EXPECT_EQ(log.Records().back().message, row.message) << log.Dump();
        EXPECT_EQ(log.Records().back().priority, 9);
    }
    // Everything restored: the link verifies again.
    EXPECT_EQ(VerityCertSignature(root.get(), inter.get()), 0);
}

TEST(VerityCertSignature, UnusedBitsByteIsSkippedUnexamined)
{
    pki::Chain chain = pki::MakeChain();
    Record root(chain.root.Der());
    Record inter(chain.intermediate.Der());
    // A count of 5 would make no sense for a signature of whole bytes, yet the result stays 0
    // because the check begins at the following byte.
    inter.SignatureValue()->m_aValue[0] = 0x05;
    EXPECT_EQ(VerityCertSignature(root.get(), inter.get()), 0);
}

// ---------------------------------------------------------------------------
// The signer check on records, as the walk hands them over.

// A signature blob from the tests' signer, decoded and recorded the way the
// walk does it, with the digest of its SpcIndirectDataContent.
class Walked {
public:
    Walked(const Bytes &blob, pki::Digest digest)
    {
        EXPECT_EQ(FillASN1(blob.data(), static_cast<uint32_t>(blob.size()), &m_root), 0);
        // Child 1 of the outer ContentInfo is the explicit [0] wrapper, and its only child is the
        // SignedData. Within that, the children used below are 2 for the content, 3 for the
        // certificates and 4 for the signer infos.
        ASN *signedData = GetPointerForIndex(GetPointerForIndex(&m_root, 1), 0);
        ASN *certs = GetPointerForIndex(signedData, 3);
        for (uint32_t i = 0; i < certs->m_nCount; ++i)
            EXPECT_EQ(AddCertificate(&m_collection, GetPointerForIndex(certs, static_cast<int32_t>(i)), i), 0);
        SetSignerInfo(&m_signer, GetPointerForIndex(signedData, 4));
        ASN *spc = GetPointerForIndex(GetPointerForIndex(GetPointerForIndex(signedData, 2), 1), 0);
        // The digest covers the value bytes without tag and length, which is what PKCS #7
        // prescribes for the message digest.
        m_digest = pki::DigestOf(digest, Bytes(spc->m_aValue, spc->m_aValue + spc->m_aValueSize));
    }
    ~Walked()
    {
        FreeASN(&m_root);
        DestroyX509Collection(&m_collection);
    }
    Walked(const Walked &) = delete;
    Walked &operator=(const Walked &) = delete;

    int32_t Verify(HashType type)
    {
        return VerifyCertificate(&m_root, &m_collection, &m_signer, m_digest.data(), static_cast<uint32_t>(m_digest.size()), type);
    }
    // This overload passes a digest of the caller's choosing, including a null one, in place of
    // the one computed from the blob.
    int32_t Verify(const uint8_t *digest, uint32_t size, HashType type)
    {
        return VerifyCertificate(&m_root, &m_collection, &m_signer, digest, size, type);
    }
    X509Collection &collection() { return m_collection; }
    SignerInfo &signer() { return m_signer; }

private:
    ASN m_root{};
    X509Collection m_collection{};
    SignerInfo m_signer{};
    Bytes m_digest;
};

struct SignerCheck : ::testing::Test {
    void SetUp() override
    {
        chain = pki::MakeChain();
        // The leaf comes first, and tests that swap the signer's key through the collection's head
        // rely on that order.
        options.certificates = {chain.leaf, chain.intermediate, chain.root};
        // Built here and held by pointer because the root's thumbprint is known only once the
        // chain exists.
        trust = std::make_unique<authenticode::ScopedTrust>(chain.root.Thumbprint());
    }
    Bytes Blob() const
    {
        // Signing happens at the call, so a test must change the options before it asks for the
        // blob.
        return authenticode::Sign(authenticode::TestImage(authenticode::Layout::kPe32Plus), chain.leaf, options);
    }
    pki::Chain chain;
    authenticode::SignOptions options;
    std::unique_ptr<authenticode::ScopedTrust> trust;
};

TEST_F(SignerCheck, ValidRecordsVerify)
{
    Walked w(Blob(), pki::Digest::kSha256);
    LogCapture log;
    EXPECT_EQ(w.Verify(HASH_SHA256), 0) << log.Dump();
    EXPECT_TRUE(log.Has("RSA hash check successfull!!!\n", 9));
    EXPECT_TRUE(log.Has("SHA1 Thumbprint of root cert = ", 9));
}

// An unsupported hash type reaches the RSA step only when the message digest
// is as empty as the digests that failed; RSA_verify is then not asked.
TEST_F(SignerCheck, UnsupportedHashTypeIsNotVerified)
{
    options.messageDigestValue = Bytes{};
    Walked w(Blob(), pki::Digest::kSha256);
    LogCapture log;
    // A null digest of size 0 matches the empty message digest signed into the blob, so the
    // comparison passes and type 7 gets as far as the RSA step.
    EXPECT_EQ(w.Verify(nullptr, 0, 7), -1);
    EXPECT_TRUE(log.Has("RSA_verify returned -1\n", 9)) << log.Dump();
    EXPECT_TRUE(log.Has("Error occurred while doing RSA hash verification. [-1]\n", 9));
}

TEST_F(SignerCheck, SignerKeyShapes)
{
    FakeBits modulusOnly(KeyBits(der::Seq({Modulus257()})));
    // The element has the 257 bytes of a real modulus but the OCTET STRING tag, so its type alone
    // is at fault.
    FakeBits notInteger(KeyBits(der::Seq({der::Octets(Bytes(257, 1)), der::Int(3)})));
    const struct {
        const char *name;
        ASN *key;
        std::vector<std::pair<std::string, int>> messages;
    } rows[] = {
        {"modulus and no exponent", &modulusOnly.asn, {{"Head oASN next is NULL!\n", 9}, {"RSA_verify returned -1\n", 9}}},
        {"first element not an INTEGER", &notInteger.asn, {{"public key modulus is invalid.\n", 9}}},
        {"no key at all", nullptr,
         {{"FillASN1 head is NULL! [-1]\n", 2}, {"RSA_verify returned -1\n", 9},
          {"Error occurred while doing RSA hash verification. [-1]\n", 9}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Walked w(Blob(), pki::Digest::kSha256);
        // Declared after the records, the swap is undone before they are released. Each row also
        // decodes a new blob, so no row inherits another's state.
        SwapKey swap(w.collection().head, row.key);
        LogCapture log;
        EXPECT_EQ(w.Verify(HASH_SHA256), -1);
        for (const auto &[message, priority] : row.messages)
            EXPECT_TRUE(log.Has(message, priority)) << message << log.Dump();
    }
}

// Two certificates carry the signer's issuer and serial; the first fails the
// key-size test and the second is taken.
TEST_F(SignerCheck, KeySizeTestSkipsToTheNextCandidate)
{
    options.certificates = {chain.leaf, chain.leaf, chain.intermediate, chain.root};
    Walked w(Blob(), pki::Digest::kSha256);
    // Well-formed but tiny: the unused-bits byte, then a SEQUENCE of three bytes holding the
    // INTEGER 5. The head gets this key while the second copy of the leaf keeps its real one.
    FakeBits tiny(Bytes{0x00, 0x30, 0x03, 0x02, 0x01, 0x05});
    SwapKey swap(w.collection().head, &tiny.asn);
    LogCapture log;
    EXPECT_EQ(w.Verify(HASH_SHA256), 0) << log.Dump();
    // The outer search starts one past the first match, so a second match has an index of at least
    // 1. Two matches show that both candidates were considered.
    EXPECT_EQ(log.IndexOf("Issuers match and serials match\n", log.IndexOf("Issuers match and serials match\n") + 1) > 0, true);
}

TEST_F(SignerCheck, MissingRecordsAreRefused)
{
    LogCapture log;
    // The refusal has to come before any of the null pointers is read, and it is logged at
    // priority 2, unlike the RSA failures at 9.
    EXPECT_EQ(VerifyCertificate(nullptr, nullptr, nullptr, nullptr, 0, HASH_SHA256), -1);
    EXPECT_TRUE(log.Has("VerifyCertificate: no certificate collection or signer record\n", 2));
}

}  // namespace
}  // namespace quarnel::test
