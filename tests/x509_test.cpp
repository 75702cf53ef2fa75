// SPDX-License-Identifier: Apache-2.0
// x509_test.cpp: certificate records and their collection (AddCertificate,
// AddCertificateNode, FreeX509Certificate, DestroyX509Collection), on real
// certificates, on certificates of the test PKI and on hand-made shapes.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "der.h"
#include "log_capture.h"
#include "pkcs7_blob.h"
#include "pki.h"
#include "decoded.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

// Checks certificate records by decoding DER into a Tree, passing the tree's root or a node to
// AddCertificate and comparing the resulting X509Certificate with an independent reading. That
// reading comes from OpenSSL for real and issued certificates, and from the known input for
// hand-made ones. Records point into the tree they were made from, so a Tree has to stay alive
// while such members are compared; the collection itself can be destroyed later. The wrapper here
// releases the collection when a test ends, also when a fatal assertion leaves it early.
struct Collection {
    X509Collection c{};
    // This also runs after a test has destroyed the collection itself, which works because a
    // destroyed collection is empty and may be destroyed again.
    ~Collection() { DestroyX509Collection(&c); }
    // Follows the next links from head instead of using count, so that tests can hold the list and
    // the counter against each other. The pointers are valid until the collection is destroyed.
    std::vector<X509Certificate *> Records() const
    {
        std::vector<X509Certificate *> out;
        for (X509Certificate *r = c.head; r != nullptr; r = r->next)
            out.push_back(r);
        return out;
    }
};

// |a| re-encoded as DER, or nothing.
Bytes Encoded(const ASN *a)
{
    uint8_t *out = nullptr;
    uint32_t size = 0;
    // A null element and a failed encoding both give an empty result, so a comparison with
    // expected bytes fails without a crash.
    if (a == nullptr || GetBytes(a, &out, &size, 0) != 0)
        return {};
    // The bytes are copied first because the buffer from GetBytes belongs to the caller and is
    // freed on the next line.
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

// An element without a value and a null pointer both read as no bytes. Tests that must tell them
// apart check the pointer first.
Bytes ValueOf(const ASN *a) { return a == nullptr || a->m_aValue == nullptr ? Bytes{} : Bytes(a->m_aValue, a->m_aValue + a->m_aValueSize); }
// The marker keeps a null string distinct from an empty one: a Name without attributes gives "", a
// Name that was not read gives "<null>".
std::string Text(const char *s) { return s == nullptr ? "<null>" : s; }

// Name text rendered independently from OpenSSL's view of the Name.
std::string ReferenceText(const X509_NAME *name)
{
    // Attribute types with a short label. A type outside this list is written in dotted form, as
    // the library is expected to do, so the two lists of labels have to agree.
    static const std::pair<int, const char *> kLabels[] = {
        {NID_countryName, "C="},        {NID_organizationName, "O="},        {NID_organizationalUnitName, "OU="},
        {NID_commonName, "CN="},        {NID_localityName, "L="},            {NID_stateOrProvinceName, "S="},
        {NID_streetAddress, "STREET="}, {NID_domainComponent, "DC="},        {NID_userId, "UID="},
        {NID_pkcs9_emailAddress, "E="}, {NID_dnQualifier, "dnQualifier="}, {NID_title, "T="},
        {NID_surname, "SN="},           {NID_givenName, "G="},               {NID_initials, "I="},
    };
    std::string out;
    // OpenSSL lists attributes flat, so those of one multi-valued RDN are joined by the same ", "
    // as separate RDNs.
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        if (i > 0)
            out += ", ";
        const ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(e);
        const char *label = nullptr;
        for (const auto &[nid, l] : kLabels)
            if (OBJ_obj2nid(obj) == nid)
                label = l;
        if (label != nullptr) {
            out += label;
        } else {
            char dotted[128];
            // The final argument 1 forces the numeric form even when OpenSSL knows a name for the
            // type. An attribute of type 1.2.3 with value v becomes "OID.1.2.3=v".
            OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
            out += std::string("OID.") + dotted + "=";
        }
        const ASN1_STRING *v = X509_NAME_ENTRY_get_data(e);
        const unsigned char *d = ASN1_STRING_get0_data(v);
        int n = ASN1_STRING_length(v);
        // A BMPString stores two bytes per character, high byte first. The loop takes offsets 1,
        // 3, 5 and so on, so U+00FC, stored as 00 FC, yields the single byte FC. Other string
        // types are copied byte for byte, UTF-8 included.
        if (ASN1_STRING_type(v) == V_ASN1_BMPSTRING)
            for (int k = 1; k < n; k += 2)
                out += static_cast<char>(d[k]);
        else
            out.append(reinterpret_cast<const char *>(d), static_cast<size_t>(n));
    }
    return out;
}

// Maps the test PKI's digest to the value expected in iHashType. There is no default branch, so
// the compiler can warn when the enumeration grows; -1 covers a value outside it.
HashType HashTypeOf(pki::Digest d)
{
    switch (d) {
    case pki::Digest::kSha1: return HASH_SHA1;
    case pki::Digest::kMd5: return HASH_MD5;
    case pki::Digest::kSha256: return HASH_SHA256;
    case pki::Digest::kSha384: return HASH_SHA384;
    case pki::Digest::kSha512: return HASH_SHA512;
    }
    return -1;
}

// The exact log line for a digest. It has to change together with HashTypeOf when a digest is
// added.
const char *DigestMessage(pki::Digest d)
{
    switch (d) {
    case pki::Digest::kSha1: return "Signature Algorithm is SHA1\n";
    case pki::Digest::kMd5: return "Signature Algorithm is MD5\n";
    case pki::Digest::kSha256: return "Signature Algorithm is SHA256\n";
    case pki::Digest::kSha384: return "Signature Algorithm is SHA384\n";
    case pki::Digest::kSha512: return "Signature Algorithm is SHA512\n";
    }
    return "";
}

// The digest in the record: |expected| followed by zeros up to 65 bytes.
void ExpectTbsHash(const X509Certificate *r, const Bytes &expected)
{
    // These fatal checks leave this helper alone, not the calling test, which goes on with its
    // next line. They protect the copy below from a null pointer and from reading more bytes than
    // the record says it holds.
    ASSERT_NE(r->tbsHash, nullptr);
    ASSERT_EQ(r->tbsHashSize, expected.size());
    EXPECT_EQ(der::ToHex(Bytes(r->tbsHash, r->tbsHash + expected.size())), der::ToHex(expected));
    // The record's buffer is 65 bytes long whatever the digest. SHA-256 leaves bytes 32 to 64 to
    // be zero, SHA-512 just byte 64.
    for (size_t i = expected.size(); i < 65; ++i)
        ASSERT_EQ(r->tbsHash[i], 0) << "byte " << i;
}

// Every field of a record against OpenSSL's view of the same certificate.
void ExpectRecordMatches(const X509Certificate *r, const pki::Cert &cert, pki::Digest digest)
{
    X509 *x = cert.x509();
    // Both sides use the encoded number, which is one less than the version's name: version 3 is
    // 2.
    EXPECT_EQ(r->version, X509_get_version(x));
    ASSERT_NE(r->serialNumber, nullptr);
    EXPECT_EQ(r->serialNumber->m_nTag, 0x02);
    // The serial is compared as raw content bytes, not as a number, so a leading 00 or a set top
    // bit must come through unchanged.
    EXPECT_EQ(der::ToHex(ValueOf(r->serialNumber)), der::ToHex(cert.SerialBytes()));
    EXPECT_EQ(Text(r->issuer), ReferenceText(X509_get_issuer_name(x)));
    EXPECT_EQ(Text(r->subject), ReferenceText(X509_get_subject_name(x)));
    // The certificates passed to this helper carry RSA keys, so the key algorithm is the fixed
    // rsaEncryption identifier, independent of the signature digest.
    EXPECT_EQ(Text(r->publicKeyAlgorithm), "1.2.840.113549.1.1.1");
    ASSERT_NE(r->publicKeyParameters, nullptr);  // NULL parameters: an element with no value
    ASSERT_NE(r->subjectPublicKey, nullptr);
    EXPECT_EQ(r->subjectPublicKey->m_nTag, 0x03);
    // The whole content of the BIT STRING is compared, tag 0x03 having been checked just above.
    EXPECT_EQ(der::ToHex(ValueOf(r->subjectPublicKey)), der::ToHex(cert.PublicKeyBits()));
    EXPECT_EQ(Text(r->signatureAlgorithm), pki::SignatureOid(digest));
    EXPECT_EQ(r->iHashType, HashTypeOf(digest));
    // The expected digest is computed over the TBSCertificate bytes OpenSSL gives, using the
    // digest of the signature algorithm. It fails if the library hashes a different range or
    // encodes the tree differently from the input.
    ExpectTbsHash(r, pki::DigestOf(digest, cert.TbsDer()));
}

// ---- Real certificates ----

// The decoded ContentInfo of a signed file and the certificates set in it.
struct RealSignature {
    Bytes blob;
    std::unique_ptr<Tree> tree;
    // Points into the tree, so it is valid as long as this object lives. It stays null when no [0]
    // element was found, and callers have to check for that.
    ASN *certificates = nullptr;
    explicit RealSignature(const std::string &file)
    {
        blob = FirstElement(Pkcs7BlobOfFile(DataPath(file)));
        // The tree is built from blob, so blob has to be assigned first.
        tree = std::make_unique<Tree>(blob);
        // ContentInfo { contentType, [0] SignedData { version, digestAlgorithms,
        // contentInfo, [0] certificates, ..., signerInfos } }
        ASN *signedData = GetPointerForIndex(GetPointerForIndex(&tree->root, 1), 0);
        // Searches by tag instead of by fixed position, and keeps the first 0xA0 child. The loop
        // looks at direct children of SignedData, so the [0] inside contentInfo cannot be mistaken
        // for the certificates.
        for (ASNNode *n = signedData != nullptr ? signedData->m_pHead : nullptr; n != nullptr; n = n->next)
            if (n->oASN->m_nTag == 0xA0 && certificates == nullptr)
                certificates = n->oASN;
    }
};

struct RealCase {
    const char *file;
    const char *subject;
    const char *serialHex;
};

TEST(X509Real, DebianSigningCertificates)
{
    const RealCase cases[] = {
        {"fwupdx64.efi.signed", "CN=Debian Secure Boot Signer 2022 - fwupd",
         "32 a0 28 7f 84 1a 03 6f a3 93 c1 e0 65 c4 3a e6 b2 42 26 41"},
        {"fbaa64.efi.signed", "CN=Debian Secure Boot Signer 2022 - shim",
         "32 a0 28 7f 84 1a 03 6f a3 93 c1 e0 65 c4 3a e6 b2 42 26 44"},
    };
    for (const RealCase &c : cases) {
        SCOPED_TRACE(c.file);
        RealSignature sig(c.file);
        ASSERT_FALSE(sig.blob.empty());
        ASSERT_EQ(sig.tree->result, 0);
        ASSERT_NE(sig.certificates, nullptr);
        ASSERT_EQ(sig.certificates->m_nCount, 1u);

        // OpenSSL's reading of the same blob is the reference.
        const unsigned char *p = sig.blob.data();
        // d2i_PKCS7 moves the pointer it is given past what it has read, hence the separate p
        // instead of the blob's own pointer. The unique_ptr frees the structure on an early return
        // too.
        std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(sig.blob.size())),
                                                         PKCS7_free);
        ASSERT_NE(p7, nullptr);
        STACK_OF(X509) *certs = p7->d.sign->cert;
        ASSERT_EQ(sk_X509_num(certs), 1);
        // The certificate in the stack belongs to p7, so a duplicate is handed over; otherwise
        // both owners would free it.
        pki::Cert reference(pki::AdoptX509(X509_dup(sk_X509_value(certs, 0))), nullptr);

        LogCapture log;
        Collection coll;
        ASSERT_EQ(AddCertificate(&coll.c, GetPointerForIndex(sig.certificates, 0), 0), 0) << log.Dump();
        ASSERT_EQ(coll.c.count, 1u);
        const X509Certificate *r = coll.c.head;
        // The record keeps the address of the node it was given, not a copy of it.
        EXPECT_EQ(r->certASN, GetPointerForIndex(sig.certificates, 0));
        EXPECT_EQ(r->version, 2);
        EXPECT_EQ(Text(r->issuer), "CN=Debian Secure Boot CA");
        EXPECT_EQ(Text(r->subject), c.subject);
        EXPECT_EQ(der::ToHex(ValueOf(r->serialNumber)), c.serialHex);
        ExpectRecordMatches(r, reference, pki::Digest::kSha256);
        EXPECT_TRUE(log.Has("issuer = CN=Debian Secure Boot CA\n", 9));
        EXPECT_TRUE(log.Has(std::string("subject = ") + c.subject + "\n", 9));
        EXPECT_TRUE(log.Has("Validity From: = 2022/08/18\n", 9)) << log.Dump();
        EXPECT_TRUE(log.Has("Validity To: = 2032/08/15\n", 9));
        EXPECT_TRUE(log.Has("Signature Algorithm Oid = 1.2.840.113549.1.1.11\n", 9));
        EXPECT_TRUE(log.Has("Signature Algorithm is SHA256\n", 9));
        EXPECT_TRUE(log.Has("extensions present\n", 9));
        // The algorithm identifier is reported before the extensions, in the order in which the
        // two stand in the TBSCertificate.
        EXPECT_LT(log.IndexOf("Signature Algorithm Oid = 1.2.840.113549.1.1.11\n"),
                  log.IndexOf("extensions present\n"));
        // An empty string from FirstAt means that no message of priority 2 was logged, so nothing
        // was reported as a failure.
        EXPECT_EQ(log.FirstAt(2), "");
        // Holds for the whole capture: decoding happened before the LogCapture was created, so the
        // records here come from AddCertificate itself.
        for (const LogRecord &rec : log.Records()) {
            EXPECT_EQ(rec.file, "x509certificate.cpp");
            EXPECT_EQ(rec.function, "AddCertificate");
            EXPECT_EQ(rec.module, 5);
        }
    }
}

// ---- Certificates of the test PKI ----

struct PkiCase {
    const char *name;
    // Edits a fresh copy of BaseProfile, so a row states just what differs from it.
    std::function<void(pki::CertProfile &)> shape;
    // Other messages may stand between these, but their order must hold.
    std::vector<std::string> messages;     // logged, in this order
    std::vector<std::string> notMessages;  // not logged
};

// A small version 3 leaf signed with SHA-256. Its key slot 3 differs from the CA's slot 4 and from
// slot 5 used by the row that signs with another key, so that the three keys are not the same.
pki::CertProfile BaseProfile()
{
    pki::CertProfile s;
    s.keyBits = 1024;
    s.keySlot = 3;
    s.serial = {0x5A, 0x17};
    s.subject = {{"C", "US", pki::StringType::kPrintable}, {"O", "Example Corp", pki::StringType::kPrintable},
                 {"CN", "Example Leaf", pki::StringType::kUtf8}};
    return s;
}

TEST(X509Pki, RecordsMatchTheCertificates)
{
    using pki::Digest;
    pki::CertProfile caProfile;
    caProfile.keyBits = 1024;
    caProfile.keySlot = 4;
    caProfile.subject = {{"C", "US", pki::StringType::kPrintable}, {"CN", "Example CA", pki::StringType::kPrintable}};
    caProfile.basicConstraints = pki::BasicConstraints{};
    caProfile.subjectKeyId = true;
    pki::Cert ca = pki::Issue(caProfile);
    ASSERT_TRUE(ca);

    // Together the rows cover the optional parts of a certificate: version, validity types, unique
    // IDs, extensions, digests and string types. Each result is also compared field by field with
    // OpenSSL, so a row with empty message lists still tests something.
    const PkiCase cases[] = {
        {"version 3 with extensions",
         [](pki::CertProfile &s) {
             s.keyUsage = pki::kDigitalSignature;
             s.extendedKeyUsage = {pki::kEkuCodeSigning};
             s.subjectKeyId = true;
             s.authorityKeyId = true;
         },
         {"issuer = C=US, CN=Example CA\n", "Validity From: = 2024/01/01\n", "Validity To: = 2034/01/01\n",
          "subject = C=US, O=Example Corp, CN=Example Leaf\n", "Signature Algorithm Oid = 1.2.840.113549.1.1.11\n",
          "extensions present\n", "Signature Algorithm is SHA256\n"},
         {}},
        {"version 3 without extensions", [](pki::CertProfile &) {}, {"Signature Algorithm is SHA256\n"},
         {"extensions present\n"}},
        {"version 1", [](pki::CertProfile &s) { s.version = 1; }, {"subject = C=US, O=Example Corp, CN=Example Leaf\n"},
         {"extensions present\n"}},
        {"GeneralizedTime validity is not shown",
         [](pki::CertProfile &s) {
             // The second forbidden message is what a UTCTime reader would make of this value: 20
             // taken as the year, 24 as the month and 01 as the day, giving 2020/24/01.
             s.notBefore = "20240101000000Z";
             s.notAfter = "20991231235959Z";
         },
         {"Signature Algorithm is SHA256\n"},
         {"Validity From: = 2024/01/01\n", "Validity From: = 2020/24/01\n"}},
        {"mixed UTCTime and GeneralizedTime", [](pki::CertProfile &s) { s.notAfter = "20600101000000Z"; },
         {"Validity From: = 2024/01/01\n"}, {}},
        {"UTCTime century is always 20",
         [](pki::CertProfile &s) {
             // The years 49 and 50 lie on either side of the point where RFC 5280 changes century,
             // and both must print with 20 in front.
             s.notBefore = "491231235959Z";
             s.notAfter = "500101000000Z";  // a year 1950 UTCTime still shows 2050
         },
         {"Validity From: = 2049/12/31\n", "Validity To: = 2050/01/01\n"}, {}},
        {"unique IDs and extensions",
         [](pki::CertProfile &s) {
             // These three bytes follow the unused-bits byte of the BIT STRING, so the logged size
             // is 4 and the dump starts with "00 " twice: once for that byte, once for the first
             // data byte.
             s.issuerUid = Bytes{0x00, 0xA1, 0xB2};
             s.subjectUid = Bytes{0x0C};
             s.subjectKeyId = true;
         },
         {"issuerUID = 4", "00 ", "00 ", "a1 ", "b2 ", "\n", "00 ", "0c ", "\n", "extensions present\n"}, {}},
        {"subject unique ID only, version 1", [](pki::CertProfile &s) {
             s.version = 1;
             // Without an issuer ID no "issuerUID" heading may appear; a value of two bytes plus
             // the unused-bits byte would have shown as size 3. The subject's bytes are dumped
             // without a heading of their own.
             s.subjectUid = Bytes{0xFF, 0x01};
         },
         {"00 ", "ff ", "01 ", "\n"}, {"issuerUID = 3", "extensions present\n"}},
        {"SHA-1", [](pki::CertProfile &s) { s.digest = Digest::kSha1; },
         {"Signature Algorithm Oid = 1.2.840.113549.1.1.5\n", "Signature Algorithm is SHA1\n"}, {}},
        {"SHA-384", [](pki::CertProfile &s) { s.digest = Digest::kSha384; }, {"Signature Algorithm is SHA384\n"}, {}},
        {"SHA-512", [](pki::CertProfile &s) { s.digest = Digest::kSha512; }, {"Signature Algorithm is SHA512\n"}, {}},
        {"MD5", [](pki::CertProfile &s) { s.digest = Digest::kMd5; }, {"Signature Algorithm is MD5\n"}, {}},
        {"serial with the top bit set and a long serial",
         [](pki::CertProfile &s) { s.serial = der::Hex("80 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12"); },
         {}, {}},
        {"BMPString and UTF-8 names",
         [](pki::CertProfile &s) {
             // The literal is split before the e because a hex escape takes as many hex digits as
             // follow; written together, \x9Fe would be read as one escape.
             s.subject = {{"O", "Gr\xC3\xBC\xC3\x9F" "e", pki::StringType::kBmp},
                          {"CN", "caf\xC3\xA9", pki::StringType::kUtf8},
                          {"OU", "x", pki::StringType::kUtf8, true}};
         },
         {}, {}},
        {"signed with another key", [](pki::CertProfile &s) { s.signingKey = pki::CachedKey(1024, 5); },
         {"Signature Algorithm is SHA256\n"}, {}},
    };
    for (const PkiCase &c : cases) {
        SCOPED_TRACE(c.name);
        pki::CertProfile profile = BaseProfile();
        c.shape(profile);
        pki::Cert cert = pki::Issue(profile, &ca);
        ASSERT_TRUE(cert);
        // The test PKI signs with the issuer's key unless told otherwise.
        EXPECT_EQ(X509_verify(cert.x509(), ca.key()), profile.signingKey ? 0 : 1);
        Tree tree(cert.Der());
        ASSERT_EQ(tree.result, 0);

        LogCapture log;
        Collection coll;
        // The index 7 differs from the record's position 0, which shows that the given index is
        // stored as it is.
        ASSERT_EQ(AddCertificate(&coll.c, &tree.root, 7), 0) << log.Dump();
        ASSERT_EQ(coll.c.count, 1u);
        const X509Certificate *r = coll.c.head;
        EXPECT_EQ(r->index, 7u);
        EXPECT_EQ(r->version, profile.version - 1);
        ExpectRecordMatches(r, cert, profile.digest);
        if (profile.issuerUid) {
            ASSERT_NE(r->issuerUID, nullptr);
            EXPECT_EQ(r->issuerUID[0], 0x00);  // the unused-bits byte is kept
            // The comparison starts at offset 1, after the unused-bits byte that the profile does
            // not contain.
            EXPECT_EQ(std::memcmp(r->issuerUID + 1, profile.issuerUid->data(), profile.issuerUid->size()), 0);
        } else {
            EXPECT_EQ(r->issuerUID, nullptr);
        }
        if (profile.subjectUid) {
            ASSERT_NE(r->subjectUID, nullptr);
            EXPECT_EQ(std::memcmp(r->subjectUID + 1, profile.subjectUid->data(), profile.subjectUid->size()), 0);
        } else {
            EXPECT_EQ(r->subjectUID, nullptr);
        }
        // Start of the next search. It moves one past every match, so a repeated message needs a
        // record of its own: the two "00 " entries of the unique ID row cannot both match the same
        // one.
        int from = 0;
        for (const std::string &m : c.messages) {
            int at = log.IndexOf(m, from);
            EXPECT_GE(at, 0) << "missing in order: " << m << "\n" << log.Dump();
            // After a missing message the search position stays where it was, so the remaining
            // messages are still looked for and the failure output is more complete.
            if (at >= 0)
                from = at + 1;
        }
        for (const std::string &m : c.notMessages) {
            EXPECT_FALSE(log.Has(m)) << m;
        }
        EXPECT_TRUE(log.Has(DigestMessage(profile.digest), 9));
        EXPECT_EQ(log.FirstAt(2), "");
    }
}

// The OIW identifiers of RSA with SHA-1 and with MD5 (old CA certificates
// carry sha1WithRSA) name the same signatures as PKCS #1's: the record gets
// the digest, and the issuer's key verifies the link. OpenSSL, as an
// independent verifier, agrees on every row; signed by another key, none
// verifies.
TEST(X509Pki, OiwSignatureAlgorithmsVerify)
{
    struct Row {
        const char *oid;
        pki::Digest digest;
        HashType hashType;
        const char *message;
    };
    const Row rows[] = {
        {"1.3.14.3.2.29", pki::Digest::kSha1, HASH_SHA1, "Signature Algorithm is SHA1\n"},
        {"1.3.14.3.2.3", pki::Digest::kMd5, HASH_MD5, "Signature Algorithm is MD5\n"},
    };
    // The CA is issued anew for each row with that row's identifier and digest, so its own
    // signature is tested with the same algorithm as the child's.
    pki::CertProfile caProfile;
    caProfile.keySlot = 4;
    caProfile.subject = {{"CN", "OIW Test CA", pki::StringType::kPrintable}};
    caProfile.basicConstraints = pki::BasicConstraints{};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.oid);
        caProfile.signatureOid = row.oid;
        caProfile.digest = row.digest;
        pki::Cert ca = pki::Issue(caProfile);
        pki::CertProfile childProfile;
        childProfile.keySlot = 5;
        childProfile.subject = {{"CN", "OIW Test Child", pki::StringType::kPrintable}};
        childProfile.signatureOid = row.oid;
        childProfile.digest = row.digest;
        pki::Cert child = pki::Issue(childProfile, &ca);
        // Set after child has been issued, so the next certificate has the same profile but is
        // signed by a key that is not the CA's. The profile is local to the loop body, and the
        // change does not reach the next row.
        childProfile.signingKey = pki::CachedKey(2048, 6);
        pki::Cert forged = pki::Issue(childProfile, &ca);
        ASSERT_TRUE(ca && child && forged);
        const Bytes childDer = child.Der();
        // OpenSSL has to confirm one good and one bad signature first; otherwise the results of
        // VerityCertSignature below would prove little.
        EXPECT_EQ(X509_verify(child.x509(), ca.key()), 1);
        EXPECT_EQ(X509_verify(forged.x509(), ca.key()), 0);

        // The trees are declared before the collection and are therefore destroyed after it, and
        // they are still there when the signatures are verified.
        Tree caTree(ca.Der()), childTree(childDer), forgedTree(forged.Der());
        Collection coll;
        LogCapture log;
        // The order fixes the positions used below: 0 is the child, 1 the CA, 2 the child signed
        // by the other key.
        ASSERT_EQ(AddCertificate(&coll.c, &childTree.root, 0), 0);
        ASSERT_EQ(AddCertificate(&coll.c, &caTree.root, 1), 0);
        ASSERT_EQ(AddCertificate(&coll.c, &forgedTree.root, 2), 0);
        EXPECT_TRUE(log.Has(row.message, 9)) << log.Dump();
        EXPECT_EQ(log.FirstAt(2), "") << log.Dump();
        auto records = coll.Records();
        for (const X509Certificate *r : records) {
            EXPECT_EQ(Text(r->signatureAlgorithm), row.oid);
            EXPECT_EQ(r->iHashType, row.hashType);
        }
        ExpectTbsHash(records[0], pki::DigestOf(row.digest, child.TbsDer()));
        // Both identifiers of the certificate say the OIW algorithm: the
        // TBSCertificate's (after version and serial) and the outer one.
        const Bytes algorithm = der::Seq({der::Oid(row.oid), der::Null()});
        EXPECT_EQ(der::ToHex(Encoded(GetPointerForIndex(GetPointerForIndex(&childTree.root, 0), 2))),
                  der::ToHex(algorithm));
        EXPECT_EQ(der::ToHex(Encoded(GetPointerForIndex(&childTree.root, 1))), der::ToHex(algorithm));
        // The issuer comes first, the certificate to check second; 0 means that the signature
        // verifies. The next line passes the self-signed CA as both.
        EXPECT_EQ(VerityCertSignature(records[1], records[0]), 0) << log.Dump();
        EXPECT_EQ(VerityCertSignature(records[1], records[1]), 0) << log.Dump();
        EXPECT_EQ(VerityCertSignature(records[1], records[2]), -1);
    }
}

TEST(X509Pki, ChainInOrder)
{
    pki::Chain chain = pki::MakeChain({});
    ASSERT_TRUE(chain.leaf);
    // Trees are held by pointer so that their roots keep their addresses when the vector grows.
    // Stored by value they would move, and the records' pointers into the earlier ones would be
    // left dangling.
    std::vector<std::unique_ptr<Tree>> trees;
    Collection coll;
    uint32_t i = 0;
    for (const pki::Cert *cert : {&chain.leaf, &chain.intermediate, &chain.root}) {
        trees.push_back(std::make_unique<Tree>(cert->Der()));
        ASSERT_EQ(AddCertificate(&coll.c, &trees.back()->root, i++), 0);
    }
    auto records = coll.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(coll.c.count, 3u);
    // Head, tail and the final null link are checked separately, because a walk from head would
    // not notice a wrong tail until the next append.
    EXPECT_EQ(coll.c.head, records[0]);
    EXPECT_EQ(coll.c.tail, records[2]);
    EXPECT_EQ(records[2]->next, nullptr);
    EXPECT_EQ(Text(records[0]->subject), "C=US, O=Pravik Technology Inc., CN=Pravik Technology Inc.");
    // Names compare as texts: each issuer equals the next subject.
    EXPECT_EQ(Text(records[0]->issuer), Text(records[1]->subject));
    EXPECT_EQ(Text(records[1]->issuer), Text(records[2]->subject));
    // The root is self-issued, so the chain ends with a record whose issuer text equals its own
    // subject.
    EXPECT_EQ(Text(records[2]->issuer), Text(records[2]->subject));
    EXPECT_EQ(Text(records[1]->subject), "O=Pravik CA, CN=Pravik Code Signing CA");
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(records[k]->index, k);
    ExpectRecordMatches(records[0], chain.leaf, pki::Digest::kSha256);
    ExpectRecordMatches(records[2], chain.root, pki::Digest::kSha256);
    // Destroyed here by hand to see that the fields are reset; the wrapper's destructor later runs
    // on the empty collection.
    DestroyX509Collection(&coll.c);
    EXPECT_EQ(coll.c.head, nullptr);
    EXPECT_EQ(coll.c.tail, nullptr);
    EXPECT_EQ(coll.c.count, 0u);
}

// ---- Hand-made shapes ----

constexpr const char *kCN = "2.5.4.3";
constexpr const char *kSha256Rsa = "1.2.840.113549.1.1.11";

Bytes AlgId(const std::string &oid) { return der::Seq({der::Oid(oid), der::Null()}); }
// The text is not checked, so a row can also make a time of the wrong length.
Bytes Utc(const std::string &t) { return der::Tlv(0x17, Bytes(t.begin(), t.end())); }

// A certificate built field by field; a field set to nullopt is left out.
struct HandCert {
    // Version 3 in its explicit [0] wrapper. Leaving it out gives the version 1 layout, where the
    // serial is the first field.
    std::optional<Bytes> version = der::Ctx(0, {der::Int(2)});
    std::optional<Bytes> serial = der::Int(0x1234);
    std::optional<Bytes> signature = AlgId(kSha256Rsa);
    std::optional<Bytes> issuer = der::Name({{kCN, "Hand CA"}});
    std::optional<Bytes> validity = der::Seq({Utc("240101000000Z"), Utc("340101000000Z")});
    std::optional<Bytes> subject = der::Name({{kCN, "Hand Leaf"}});
    // The key is a placeholder: the modulus is the single value 0xC5. It serves to be recorded and
    // is not used for verification.
    std::optional<Bytes> spki = der::Seq({AlgId("1.2.840.113549.1.1.1"),
                                          der::Bits(der::Seq({der::Int(0xC5), der::Int(65537)}))});
    std::vector<Bytes> trailing;  // after subjectPublicKeyInfo
    // Replaces the TBSCertificate alone, the outer algorithm and signature staying in place; whole
    // below takes precedence over it.
    std::optional<Bytes> tbsOverride;
    std::optional<Bytes> whole;  // the whole Certificate, replacing everything
    std::optional<Bytes> sigAlg = AlgId(kSha256Rsa);
    // Two arbitrary bytes, not a signature. The rows expecting success show that AddCertificate
    // does not verify it.
    std::optional<Bytes> sigValue = der::Bits({0x01, 0x02});

    Bytes Tbs() const
    {
        if (tbsOverride)
            return *tbsOverride;
        std::vector<Bytes> parts;
        // The order of this list is the field order of a TBSCertificate and must be kept, since
        // the fields before the trailing ones carry no names, just positions and tags. An omitted
        // field makes the later ones move up by one.
        for (const auto *f : {&version, &serial, &signature, &issuer, &validity, &subject, &spki})
            if (*f)
                parts.push_back(**f);
        parts.insert(parts.end(), trailing.begin(), trailing.end());
        return der::Tlv(0x30, der::Cat(parts));
    }
    Bytes Der() const
    {
        if (whole)
            return *whole;
        // The TBSCertificate is present unless whole is used; the two outer fields can be left out
        // one by one.
        std::vector<Bytes> parts{Tbs()};
        for (const auto *f : {&sigAlg, &sigValue})
            if (*f)
                parts.push_back(**f);
        return der::Tlv(0x30, der::Cat(parts));
    }
};

struct ShapeCase {
    const char *name;
    std::function<void(HandCert &)> shape;
    // Independent of recordMade: a certificate whose key part is refused returns -1 and still
    // leaves a record.
    int32_t result;
    std::string message;  // logged (empty: nothing particular)
    // Priority of the message above. A value other than 2 also demands that nothing at all was
    // logged at priority 2.
    int priority;
    bool recordMade;
    // Further checks on the new record, or null when the message and the count say enough. It is
    // called when recordMade is set.
    std::function<void(const X509Certificate *)> check;
    std::string absent = {};  // no message contains this
};

Bytes Sha256(const Bytes &b) { return pki::DigestOf(pki::Digest::kSha256, b); }

std::vector<ShapeCase> ShapeCases()
{
    // The rows fall into three groups: refusals before a record exists, refusals after it was
    // appended, and odd certificates that are accepted with some fields left null. The second
    // group matters to callers, who must release the collection even after -1.
    return {
        {"well formed", [](HandCert &) {}, 0, "Signature Algorithm is SHA256\n", 9, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->version, 2);
             EXPECT_EQ(Text(r->issuer), "CN=Hand CA");
             EXPECT_EQ(Text(r->subject), "CN=Hand Leaf");
             EXPECT_EQ(der::ToHex(ValueOf(r->serialNumber)), "12 34");
             EXPECT_EQ(r->iHashType, HASH_SHA256);
             ExpectTbsHash(r, Sha256(HandCert().Tbs()));
         }},
        {"Certificate without children", [](HandCert &h) { h.whole = der::Seq({}); }, -1, "AddCertificate: Error: invalid tag on first element\n",
         9, false, nullptr},
        {"TBSCertificate not a SEQUENCE", [](HandCert &h) { h.tbsOverride = der::Set({der::Int(1)}); }, -1,
         "AddCertificate: Error: invalid tag on first element\n", 9, false, nullptr},
        {"empty [0] version is taken as the serial",
         [](HandCert &h) { h.version = der::Ctx(0, {}); }, -1, "AddCertificate: Error: invalid sn tag\n", 9, false,
         nullptr},
        {"serial of another tag", [](HandCert &h) { h.serial = der::Octets({0x01}); }, -1,
         "AddCertificate: Error: invalid sn tag\n", 9, false, nullptr},
        {"TBSCertificate without fields: no serial, no key", [](HandCert &h) { h.tbsOverride = der::Seq({}); }, -1,
         "subjectPublicKeyInfo is NULL \n", 9, true,
         [](const X509Certificate *r) {
             // Nothing was there to read, yet the record had been appended before the key was
             // missed, so its fields must be null and not left undefined.
             EXPECT_EQ(r->serialNumber, nullptr);
             EXPECT_EQ(r->issuer, nullptr);
             EXPECT_EQ(r->subject, nullptr);
         }},
        {"empty version INTEGER reads as version 0",
         [](HandCert &h) { h.version = der::Ctx(0, {der::Tlv(0x02, {})}); }, 0, "Signature Algorithm is SHA256\n", 9,
         true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->version, 0);
             EXPECT_EQ(der::ToHex(ValueOf(r->serialNumber)), "12 34");
         }},
        {"version 1 layout", [](HandCert &h) { h.version.reset(); }, 0, "subject = CN=Hand Leaf\n", 9, true,
         [](const X509Certificate *r) {
             // With no wrapper the first field is the serial, so the version stays 0 and the later
             // fields move up with it.
             EXPECT_EQ(r->version, 0);
             EXPECT_EQ(der::ToHex(ValueOf(r->serialNumber)), "12 34");
             EXPECT_NE(r->tbsHash, nullptr);
         }},
        {"no subjectPublicKeyInfo", [](HandCert &h) { h.spki.reset(); }, -1, "subjectPublicKeyInfo is NULL \n", 9,
         true,
         [](const X509Certificate *r) {
             // The subject comes before the key and has been filled by then, while the digest is
             // taken later and is still missing.
             EXPECT_EQ(Text(r->subject), "CN=Hand Leaf");
             EXPECT_EQ(r->tbsHash, nullptr);
         }},
        {"empty subjectPublicKeyInfo", [](HandCert &h) { h.spki = der::Seq({}); }, -1, "algorithm is NULL \n", 9,
         true, nullptr},
        {"algorithm SEQUENCE without identifier",
         [](HandCert &h) { h.spki = der::Seq({der::Seq({}), der::Bits({0x01})}); }, -1, "algo is NULL \n", 9, true,
         nullptr},
        {"no key element", [](HandCert &h) { h.spki = der::Seq({AlgId("1.2.840.113549.1.1.1")}); }, -1,
         "subjectPublicKey is NULL \n", 9, true,
         [](const X509Certificate *r) { EXPECT_EQ(Text(r->publicKeyAlgorithm), "1.2.840.113549.1.1.1"); }},
        {"algorithm element not a SEQUENCE: no key, no message",
         [](HandCert &h) { h.spki = der::Seq({der::Oid("1.2.840.113549.1.1.1"), der::Bits({0x01})}); }, 0,
         "Signature Algorithm is SHA256\n", 9, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->publicKeyAlgorithm, nullptr);
             EXPECT_EQ(r->subjectPublicKey, nullptr);
             EXPECT_NE(r->tbsHash, nullptr);
         }},
        {"key of another tag", [](HandCert &h) {
             h.spki = der::Seq({AlgId("1.2.840.113549.1.1.1"), der::Octets({0x01})});
         },
         0, "Signature Algorithm is SHA256\n", 9, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->subjectPublicKey, nullptr);
             EXPECT_NE(r->publicKeyParameters, nullptr);
         }},
        {"key algorithm identifier not an OID, parameters kept",
         [](HandCert &h) { h.spki = der::Seq({der::Seq({der::Int(1), der::Octets({0xAB, 0xCD})}), der::Bits({0x01})}); },
         0, "", 9, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->publicKeyAlgorithm, nullptr);
             ASSERT_NE(r->publicKeyParameters, nullptr);
             EXPECT_EQ(r->publicKeyParameters[0], 0xAB);
             EXPECT_EQ(r->publicKeyParameters[1], 0xCD);
             ASSERT_NE(r->subjectPublicKey, nullptr);
         }},
        {"RSASSA-PSS is kept without a digest",
         [](HandCert &h) { h.sigAlg = der::Seq({der::Oid("1.2.840.113549.1.1.10"), der::Seq({})}); }, 0,
         "X509Certificate: unrecognized hash algorithm\n", 2, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(Text(r->signatureAlgorithm), "1.2.840.113549.1.1.10");
             EXPECT_EQ(r->tbsHash, nullptr);
             // Pointer, size and type have to agree on there being no digest, since a reader may
             // test any one of them.
             EXPECT_EQ(r->tbsHashSize, 0u);
             EXPECT_EQ(r->iHashType, HASH_NONE);
             EXPECT_NE(r->signatureParameters, nullptr);
         }},
        {"ECDSA is kept without a digest",
         [](HandCert &h) { h.sigAlg = der::Seq({der::Oid("1.2.840.10045.4.3.2")}); }, 0,
         "X509Certificate: unrecognized hash algorithm\n", 2, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->tbsHash, nullptr);
             // This algorithm SEQUENCE has no second element, unlike the PSS row, whose empty
             // SEQUENCE counts as parameters.
             EXPECT_EQ(r->signatureParameters, nullptr);
             EXPECT_EQ(r->iHashType, HASH_NONE);  // not SHA-1 (0): no digest has it
             EXPECT_EQ(GetMDFromType(r->iHashType), nullptr);
         }},
        {"md2WithRSA is kept without a digest", [](HandCert &h) { h.sigAlg = AlgId("1.2.840.113549.1.1.2"); }, 0,
         "X509Certificate: unrecognized hash algorithm\n", 2, true,
         [](const X509Certificate *r) { EXPECT_EQ(r->tbsHash, nullptr); }},
        {"a prefix of a known identifier is not recognised",
         [](HandCert &h) { h.sigAlg = AlgId("1.2.840.113549.1.1.1"); }, 0,
         "X509Certificate: unrecognized hash algorithm\n", 2, true,
         [](const X509Certificate *r) { EXPECT_EQ(r->tbsHash, nullptr); }},
        {"no signatureAlgorithm element", [](HandCert &h) { h.sigAlg.reset(); h.sigValue.reset(); }, 0, "", 9, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->signatureAlgorithm, nullptr);
             EXPECT_EQ(r->tbsHash, nullptr);
             EXPECT_NE(r->subjectPublicKey, nullptr);
         }},
        {"signatureAlgorithm without an OID", [](HandCert &h) { h.sigAlg = der::Seq({der::Int(5)}); }, 0, "", 9, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->signatureAlgorithm, nullptr);
             EXPECT_EQ(r->tbsHash, nullptr);
             EXPECT_EQ(r->iHashType, HASH_NONE);
         }},
        {"empty issuer and subject Names",
         [](HandCert &h) {
             h.issuer = der::Seq({});
             h.subject = der::Seq({});
         },
         0, "subject = \n", 9, true,
         [](const X509Certificate *r) {
             // An empty Name is still a Name, so the record gets an allocated empty string. The
             // next row has a wrong tag and leaves the pointer null.
             ASSERT_NE(r->issuer, nullptr);
             ASSERT_NE(r->subject, nullptr);
             EXPECT_EQ(Text(r->issuer), "");
             EXPECT_EQ(Text(r->subject), "");
         }},
        {"Name of another tag is left null", [](HandCert &h) { h.issuer = der::Set({}); }, 0, "", 9, true,
         [](const X509Certificate *r) { EXPECT_EQ(r->issuer, nullptr); }},
        {"issuer of a 100-byte value: area 200",
         [](HandCert &h) { h.issuer = der::Name({{kCN, std::string(89, 'x')}}); }, 0, "", 9, true,
         [](const X509Certificate *r) { EXPECT_EQ(Text(r->issuer), "CN=" + std::string(89, 'x')); }},
        {"issuer text longer than its area is cut",
         [](HandCert &h) {
             // Three RDNs of 30 bytes whose unlisted type renders as 83
             // characters: the area is 180 bytes, the limit 178, so only the
             // first dotted text fits.
             Bytes type = der::Tlv(0x06, der::Cat({{0x2F}, Bytes(20, 0x7F)}));
             // The type takes 23 bytes and the value 3, which the SEQUENCE and SET headers bring
             // to 30. The first RDN writes 89 characters and ", OID." another 6, so a second
             // dotted text of 83 would end at 178 and is dropped, while the short pieces around it
             // still fit.
             Bytes rdn = der::Set({der::Seq({type, der::Printable("v")})});
             h.issuer = der::Tlv(0x30, der::Cat({rdn, rdn, rdn}));
         },
         0, "", 9, true,
         [](const X509Certificate *r) {
             // The first byte 0x2F is 47, that is 1 * 40 + 7, and gives "1.7"; the twenty bytes
             // 0x7F each add ".127". That makes 3 + 20 * 4 = 83 characters.
             std::string dotted = "1.7";
             for (int i = 0; i < 20; ++i)
                 dotted += ".127";
             EXPECT_EQ(Text(r->issuer), "OID." + dotted + "=v, OID.=v, OID.=v");
         }},
        {"unique IDs of the documented bytes",
         [](HandCert &h) { h.trailing = {der::Tlv(0x81, der::Hex("00 A1 B2")), der::Tlv(0x82, der::Hex("00 A1 B2"))}; },
         0, "issuerUID = 3", 9, true,
         [](const X509Certificate *r) {
             ASSERT_NE(r->issuerUID, nullptr);
             ASSERT_NE(r->subjectUID, nullptr);
             // Index 2 is the last of the three content bytes, so the leading 00 has been kept in
             // front.
             EXPECT_EQ(r->subjectUID[2], 0xB2);
         }},
        {"empty unique IDs", [](HandCert &h) { h.trailing = {der::Tlv(0x81, {}), der::Tlv(0x82, {})}; }, 0,
         "issuerUID = 0", 9, true,
         [](const X509Certificate *r) {
             // Present but empty is kept apart from absent: the pointers are set although there is
             // nothing behind them to read, and their size is logged as 0.
             EXPECT_NE(r->issuerUID, nullptr);
             EXPECT_NE(r->subjectUID, nullptr);
         }},
        {"subjectUniqueID before issuerUniqueID: the second is not read",
         [](HandCert &h) { h.trailing = {der::Tlv(0x82, {0x07}), der::Tlv(0x81, {0x08}), der::Ctx(3, {})}; }, 0, "",
         9, true,
         [](const X509Certificate *r) {
             EXPECT_EQ(r->issuerUID, nullptr);
             ASSERT_NE(r->subjectUID, nullptr);
         }},
        {"validity of other sizes and an empty validity",
         [](HandCert &h) { h.validity = der::Seq({Utc("2401010000Z")}); }, 0, "", 9, true, nullptr, "Validity"},
        {"validity of another tag", [](HandCert &h) { h.validity = der::Set({Utc("240101000000Z")}); }, 0, "", 9,
         true, nullptr, "Validity"},
    };
}

TEST(X509Shapes, Table)
{
    // A record made before each case shows that refusals leave earlier
    // records alone.
    Tree first(HandCert().Der());
    for (const ShapeCase &c : ShapeCases()) {
        SCOPED_TRACE(c.name);
        HandCert h;
        c.shape(h);
        Tree tree(h.Der());
        ASSERT_EQ(tree.result, 0);
        Collection coll;
        // Added before the LogCapture below exists, so its messages cannot satisfy a row's
        // expectation.
        ASSERT_EQ(AddCertificate(&coll.c, &first.root, 0), 0);

        LogCapture log;
        EXPECT_EQ(AddCertificate(&coll.c, &tree.root, 1), c.result) << log.Dump();
        if (!c.message.empty()) {
            EXPECT_TRUE(log.Has(c.message, c.priority)) << log.Dump();
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(log.HasSubstring(c.absent)) << log.Dump();
        }
        // Rows expecting a message of priority 9, refusals among them, must not log anything at
        // priority 2.
        if (c.priority != 2) {
            EXPECT_EQ(log.FirstAt(2), "") << log.Dump();
        }
        ASSERT_EQ(coll.c.count, c.recordMade ? 2u : 1u);
        auto records = coll.Records();
        // The linked list and the counter must agree, also after a refusal.
        ASSERT_EQ(records.size(), coll.c.count);
        EXPECT_EQ(records[0]->index, 0u);
        EXPECT_EQ(Text(records[0]->subject), "CN=Hand Leaf");
        // The first record's digest is recomputed from a default HandCert, so memory overwritten
        // by the second call would be noticed.
        ExpectTbsHash(records[0], Sha256(HandCert().Tbs()));
        EXPECT_EQ(coll.c.tail, records.back());
        if (c.recordMade) {
            EXPECT_EQ(records[1]->index, 1u);
            EXPECT_EQ(records[1]->certASN, &tree.root);
            if (c.check)
                c.check(records[1]);
        }
    }
}

TEST(X509Shapes, RefusalMessages)
{
    LogCapture log;
    Collection coll;
    // Three kinds of bad argument: no node, a node that is not a SEQUENCE, and a good node without
    // a collection. For the last one the return value alone is checked.
    EXPECT_EQ(AddCertificate(&coll.c, nullptr, 0), -1);
    EXPECT_TRUE(log.Has("AddCertificate: Error: currentNode is NULL\n", 9));
    Tree notSeq(der::Int(3));
    EXPECT_EQ(AddCertificate(&coll.c, &notSeq.root, 0), -1);
    EXPECT_TRUE(log.Has("AddCertificate: Error: invalid tag\n", 9));
    Tree good(HandCert().Der());
    EXPECT_EQ(AddCertificate(nullptr, &good.root, 0), -1);
    // None of the refusals may have appended a record; the two that had this collection stopped
    // before making one.
    EXPECT_EQ(coll.c.count, 0u);
    EXPECT_EQ(coll.c.head, nullptr);
}

TEST(X509Shapes, UniqueIdDump)
{
    HandCert h;
    // Both IDs hold the same bytes, so the dump has to show them twice, and the empty [3] after
    // them leads to the extensions message.
    h.trailing = {der::Tlv(0x81, der::Hex("00 A1 B2")), der::Tlv(0x82, der::Hex("00 A1 B2")), der::Ctx(3, {})};
    Tree tree(h.Der());
    LogCapture log;
    Collection coll;
    ASSERT_EQ(AddCertificate(&coll.c, &tree.root, 0), 0);
    std::vector<std::string> m = log.Messages();
    int at = log.IndexOf("issuerUID = 3");
    ASSERT_GE(at, 0) << log.Dump();
    const std::vector<std::string> expected = {"issuerUID = 3", "00 ", "a1 ", "b2 ", "\n",
                                               "00 ",           "a1 ", "b2 ", "\n", "extensions present\n"};
    // Checked before the range below is built, because the iterators would otherwise run past the
    // end of the messages.
    ASSERT_LE(static_cast<size_t>(at) + expected.size(), m.size());
    // Compared as one unbroken run, so an extra message between the bytes fails here, unlike in
    // the searches that merely require an order.
    EXPECT_EQ(std::vector<std::string>(m.begin() + at, m.begin() + at + static_cast<long>(expected.size())), expected);
}

TEST(X509Collection, AppendFreeDestroy)
{
    X509Collection coll{};
    // The records come from calloc because the collection takes ownership and
    // DestroyX509Collection releases them. Zeroed members also mean there is nothing inside them
    // to free yet.
    auto *a = static_cast<X509Certificate *>(calloc(1, sizeof(X509Certificate)));
    auto *b = static_cast<X509Certificate *>(calloc(1, sizeof(X509Certificate)));
    a->next = b;  // stale link is cleared on append
    AddCertificateNode(&coll, a);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(coll.head, a);
    EXPECT_EQ(coll.tail, a);
    AddCertificateNode(&coll, b);
    EXPECT_EQ(coll.head, a);
    EXPECT_EQ(coll.tail, b);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(coll.count, 2u);
    // Gives the record two allocated members, so that FreeX509Certificate has something to
    // release.
    b->issuer = static_cast<char *>(malloc(4));
    b->tbsHash = static_cast<uint8_t *>(calloc(65, 1));
    // Releases the members but not the record itself, which is still linked and is read on the
    // next lines. The members must become null, or DestroyX509Collection would free them a second
    // time.
    FreeX509Certificate(b);
    EXPECT_EQ(b->issuer, nullptr);
    EXPECT_EQ(b->tbsHash, nullptr);
    FreeX509Certificate(nullptr);
    DestroyX509Collection(&coll);
    EXPECT_EQ(coll.head, nullptr);
    EXPECT_EQ(coll.tail, nullptr);
    EXPECT_EQ(coll.count, 0u);
    DestroyX509Collection(&coll);  // empty and reusable
    DestroyX509Collection(nullptr);
}

// The tree may be released before the collection: no borrowed member is read.
TEST(X509Collection, TreeReleasedFirst)
{
    // Declared outside the block so that it outlives both trees.
    Collection coll;
    {
        Tree a(HandCert().Der());
        HandCert h;
        // Without a key the second certificate is refused after its record was appended, so the
        // collection also holds a half-filled record when the trees go away.
        h.spki.reset();
        Tree b(h.Der());
        ASSERT_EQ(AddCertificate(&coll.c, &a.root, 0), 0);
        ASSERT_EQ(AddCertificate(&coll.c, &b.root, 1), -1);
    }
    EXPECT_EQ(coll.c.count, 2u);
    // Both trees are gone here, and the records' pointers into them are dangling. Destroying must
    // therefore free just what the records own and not follow certASN or the serial.
    DestroyX509Collection(&coll.c);
    EXPECT_EQ(coll.c.count, 0u);
}

}  // namespace
}  // namespace quarnel::test
