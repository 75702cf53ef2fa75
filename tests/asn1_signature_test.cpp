// SPDX-License-Identifier: Apache-2.0
// The DER toolkit on real signatures: Debian's signed EFI binaries and a
// signature with nested and timestamp signatures made by osslsigncode. Each
// decodes, re-encodes to exactly its input, and so does every certificate in
// it.
#include <gtest/gtest.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "der.h"
#include "files.h"
#include "log_capture.h"
#include "pkcs7_blob.h"
#include "quarnel.h"

namespace {

using quarnel::test::Bytes;
using quarnel::test::LogCapture;
namespace der = quarnel::test::der;

struct Root {
    ASN asn{};
    ~Root() { FreeASN(&asn); }
};

Bytes Encode(const ASN *a)
{
    uint8_t *out = nullptr;
    uint32_t size = 0;
    if (GetBytes(a, &out, &size, 0) != 0 || out == nullptr)
        return {};
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

std::string OidText(const ASN *a)
{
    char text[128];
    ConvertToOid(a->m_aValue, a->m_aValueSize, text);
    return text;
}

// Constructed levels on the deepest path.
int Depth(const ASN *a)
{
    int deepest = 0;
    for (const ASNNode *c = a->m_pHead; c != nullptr; c = c->next)
        deepest = std::max(deepest, Depth(c->oASN));
    return a->m_pHead != nullptr ? deepest + 1 : 0;
}

// Every certificate of every SignedData in the tree, nested ones included:
// ContentInfo ::= SEQUENCE { contentType (signedData), [0] EXPLICIT
// SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo,
// certificates [0] IMPLICIT SET OF Certificate, ... } }
void CollectCertificates(const ASN *a, std::vector<const ASN *> *certs, int *signedDatas)
{
    const ASN *type = GetPointerForIndex(a, 0);
    const ASN *content = GetPointerForIndex(a, 1);
    if (a->m_nTag == 0x30 && type != nullptr && type->m_nTag == 0x06 && OidText(type) == "1.2.840.113549.1.7.2" &&
        content != nullptr && content->m_nTag == 0xa0) {
        ++*signedDatas;
        const ASN *signedData = GetPointerForIndex(content, 0);
        for (const ASNNode *c = signedData->m_pHead; c != nullptr; c = c->next)
            if (c->oASN->m_nTag == 0xa0)
                for (const ASNNode *cert = c->oASN->m_pHead; cert != nullptr; cert = cert->next)
                    certs->push_back(cert->oASN);
    }
    for (const ASNNode *c = a->m_pHead; c != nullptr; c = c->next)
        CollectCertificates(c->oASN, certs, signedDatas);
}

// The certificates OpenSSL finds in the outer SignedData, as DER.
std::vector<Bytes> OpenSslCertificates(const Bytes &blob)
{
    std::vector<Bytes> out;
    const unsigned char *p = blob.data();
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size()));
    if (p7 == nullptr || !PKCS7_type_is_signed(p7)) {
        PKCS7_free(p7);
        return out;
    }
    STACK_OF(X509) *certs = p7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        unsigned char *der = nullptr;
        int n = i2d_X509(sk_X509_value(certs, i), &der);
        if (n > 0)
            out.emplace_back(der, der + n);
        OPENSSL_free(der);
    }
    PKCS7_free(p7);
    return out;
}

bool Contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Decodes |blob| and checks the round trip of the root and of every
// certificate. Returns the number of certificates found.
void CheckSignature(const Bytes &blob, size_t *certCount, int *depth)
{
    Bytes element = quarnel::test::FirstElement(blob);
    ASSERT_FALSE(element.empty());
    // Behind the element there is only the table's zero padding.
    EXPECT_TRUE(std::all_of(blob.begin() + static_cast<std::ptrdiff_t>(element.size()), blob.end(),
                            [](uint8_t b) { return b == 0; }));

    LogCapture log;
    Root root;
    ASSERT_EQ(0, FillASN1(blob.data(), static_cast<uint32_t>(blob.size()), &root.asn)) << log.Dump();
    EXPECT_TRUE(log.Records().empty()) << log.Dump();
    EXPECT_EQ(element, Encode(&root.asn));
    *depth = Depth(&root.asn) + 1;

    std::vector<const ASN *> certs;
    int signedDatas = 0;
    CollectCertificates(&root.asn, &certs, &signedDatas);
    ASSERT_GE(signedDatas, 1);
    ASSERT_FALSE(certs.empty());
    std::vector<Bytes> reference = OpenSslCertificates(element);
    size_t outer = 0;
    for (const ASN *cert : certs) {
        Bytes der = Encode(cert);
        // The same bytes stand in the input, and OpenSSL reads them as a
        // certificate.
        EXPECT_TRUE(Contains(element, der));
        EXPECT_EQ(cert->m_aValueSize + 1 + der::Length(cert->m_aValueSize).size(), der.size());
        const unsigned char *p = der.data();
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(nullptr, x);
        X509_free(x);
        if (outer < reference.size() && der == reference[outer])
            ++outer;
    }
    // The outer SignedData's certificates come first, in OpenSSL's order.
    EXPECT_EQ(reference.size(), outer);
    *certCount = certs.size();
}

TEST(RealSignature, DebianBlobsRoundTrip)
{
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        SCOPED_TRACE(name);
        Bytes blob = quarnel::test::Pkcs7BlobOfFile(quarnel::test::DataPath(name));
        ASSERT_FALSE(blob.empty());
        size_t certs = 0;
        int depth = 0;
        CheckSignature(blob, &certs, &depth);
        EXPECT_GE(certs, 1u);
    }
}

// Signs a copy of a Debian binary with a throwaway PKI: a timestamp on the
// original signature, then two nested signatures, each timestamped. Returns
// the signed file's path, or "" when the tools are missing or fail.
std::string MakeNestedSignature()
{
    if (!quarnel::test::HaveProgram("osslsigncode") || !quarnel::test::HaveProgram("openssl"))
        return "";
    std::string dir = quarnel::test::TempPath("nested");
    std::string script = R"(set -e
mkdir -p "$D" && cd "$D"
cat > ext.cnf <<'EOF'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[tsa]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj "/O=Test/CN=Root" -days 3650 -addext basicConstraints=critical,CA:TRUE
openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj "/O=Test/CN=Intermediate"
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -out inter.pem -days 3650 -extfile ext.cnf -extensions ca
for n in leaf tsa; do
  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj "/O=Test/CN=$n"
  openssl x509 -req -in $n.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out $n.pem -days 3650 -extfile ext.cnf -extensions $n
done
cat leaf.pem inter.pem root.pem > chain.pem
cat tsa.pem inter.pem root.pem > tsachain.pem
TSA="-TSA-certs tsachain.pem -TSA-key tsa.key -TSA-time 1700000000"
osslsigncode add $TSA -in "$IN" -out a.efi
osslsigncode sign -nest -h sha256 -certs chain.pem -key leaf.key $TSA -in a.efi -out b.efi
osslsigncode sign -nest -h sha512 -certs chain.pem -key leaf.key $TSA -in b.efi -out signed.efi
)";
    std::string command = "D='" + dir + "' IN='" + quarnel::test::DataPath("fwupdx64.efi.signed") + "' sh -c '" +
                          [&] {
                              std::string quoted;
                              for (char c : script)
                                  quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
                              return quoted;
                          }() +
                          "' >/dev/null 2>&1";
    if (quarnel::test::RunCommand(command) != 0)
        return "";
    return dir + "/signed.efi";
}

// The deepest real shape: timestamp tokens inside nested signatures reach
// far below the outer certificates, and every value is copied once per level.
// Such signatures stay well inside the decoder's bounds.
TEST(RealSignature, NestedAndTimestampedSignatureRoundTrips)
{
    std::string path = MakeNestedSignature();
    if (path.empty())
        GTEST_SKIP() << "osslsigncode or openssl missing or failing";
    Bytes blob = quarnel::test::Pkcs7BlobOfFile(path);
    ASSERT_FALSE(blob.empty());
    size_t certs = 0;
    int depth = 0;
    CheckSignature(blob, &certs, &depth);
    // At least the Debian certificate, two signing chains and three
    // timestamp chains of three.
    EXPECT_GE(certs, 1u + 2 * 3 + 3 * 3);
    EXPECT_GE(depth, 25);

    // The signature walk's strict decode reads all of it as DER: the walk
    // goes past the decode and refuses nothing for its form.
    LogCapture log;
    Root root;
    X509Collection collection{};
    SignerInfo signer{};
    (void)GetPKCS7ContentInfo(blob.data(), static_cast<uint32_t>(blob.size()), &root.asn, &collection, &signer,
                              path.c_str(), 1);
    DestroyX509Collection(&collection);
    EXPECT_FALSE(log.HasSubstring("Signature refused:")) << log.Dump();
    EXPECT_TRUE(log.Has("Signed Data Oid = 1.2.840.113549.1.7.2\n", 9)) << log.Dump();
}

}  // namespace
