// SPDX-License-Identifier: Apache-2.0
// authenticode.cpp: the tests' own Authenticode signer (OpenSSL and the DER
// writer), its independent image digest, CRLs, and osslsigncode as a second,
// independent signer.
#include "authenticode.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "der.h"
#include "ossl.h"
#include "pe_builder.h"
#include "quarnel.h"

namespace quarnel::test::authenticode {

namespace {

// Builds Authenticode signatures for the tests from DER pieces, with OpenSSL for the RSA signature
// and the digests. ImageDigest hashes the image, Sign wraps that digest in a PKCS #7 SignedData
// with whatever deviations the options ask for, and SignImage attaches the result to the image.
// OsslSign goes from image to signed image through an external tool instead. Failures in OpenSSL,
// in the tool or in an input are reported as test failures and mostly give an empty result, so
// callers keep running. ScopedTrust is the one part that changes state outside this code: it
// replaces a row of TRUSTED_KEYS and puts it back when it goes out of scope.
template <auto Fn>
using Free = quarnel::Deleter<Fn>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;

constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
constexpr char kContentTypeAttr[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigestAttr[] = "1.2.840.113549.1.9.4";
constexpr char kOpusInfoAttr[] = "1.3.6.1.4.1.311.2.1.12";
constexpr char kPeImageDataOid[] = "1.3.6.1.4.1.311.2.1.15";
constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";

// Reads little-endian, so bytes 80 00 00 00 give 0x80. Bytes beyond the end count as 0, which lets
// ImageDigest read all its header fields first and check the size once afterwards.
uint32_t U32At(const Bytes &b, size_t off)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(off + i < b.size() ? b[off + i] : 0) << (8 * i);
    return v;
}

// Same rule for two bytes: 0B 02 gives 0x20B.
uint16_t U16At(const Bytes &b, size_t off)
{
    return static_cast<uint16_t>((off < b.size() ? b[off] : 0) | ((off + 1 < b.size() ? b[off + 1] : 0) << 8));
}

Bytes AlgorithmId(pki::Digest d) { return der::Seq({der::Oid(DigestAlgorithmOid(d)), der::Null()}); }

// RSA PKCS #1 v1.5 signature of |data| under |digest|.
Bytes RsaSign(EVP_PKEY *key, pki::Digest digest, const Bytes &data)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t size = 0;
    // With a null output EVP_DigestSign just reports the largest possible signature size; nothing
    // is signed until the second call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, pki::Md(digest), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, data.data(), data.size()) != 1) {
        ADD_FAILURE() << "EVP_DigestSign setup failed";
        return {};
    }
    Bytes sig(size);
    if (EVP_DigestSign(ctx.get(), sig.data(), &size, data.data(), data.size()) != 1) {
        ADD_FAILURE() << "EVP_DigestSign failed";
        return {};
    }
    // The second call sets size to the bytes really written, which may be fewer than the buffer
    // holds.
    sig.resize(size);
    return sig;
}

// Gives the offset of the first match. 0 also stands for "not found", so callers must search for
// bytes they know to be present.
size_t Find(const Bytes &haystack, const Bytes &needle)
{
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return it == haystack.end() ? 0 : static_cast<size_t>(it - haystack.begin());
}

// Keeps spaces and shell characters in paths literal. The string must not contain a single quote
// itself, as that would end the quoting.
std::string Quote(const std::string &s) { return "'" + s + "'"; }

}  // namespace

std::string DigestAlgorithmOid(pki::Digest digest)
{
    switch (digest) {
    case pki::Digest::kSha1: return "1.3.14.3.2.26";
    case pki::Digest::kSha256: return "2.16.840.1.101.3.4.2.1";
    case pki::Digest::kSha384: return "2.16.840.1.101.3.4.2.2";
    case pki::Digest::kSha512: return "2.16.840.1.101.3.4.2.3";
    case pki::Digest::kMd5: return "1.2.840.113549.2.5";
    }
    return "";
}

std::string OsslDigestName(pki::Digest digest)
{
    switch (digest) {
    case pki::Digest::kSha1: return "sha1";
    case pki::Digest::kSha256: return "sha256";
    case pki::Digest::kSha384: return "sha384";
    case pki::Digest::kSha512: return "sha512";
    case pki::Digest::kMd5: return "md5";
    }
    return "";
}

Bytes ImageDigest(const Bytes &image, pki::Digest digest)
{
    // e_lfanew at 0x3C; the optional header follows the PE signature and the
    // 20-byte COFF header. CheckSum is at +64 of it, the certificate-table
    // entry (data directory 4) at +128 (PE32) or +144 (PE32+).
    const size_t pe = U32At(image, 0x3C);
    // With a PE header at 0x80, the optional header is at 0x98 and CheckSum at 0xD8. The
    // certificate-table entry is then at 0x118 for PE32 or 0x128 for PE32+.
    const size_t optional = pe + 24;
    const bool plus = U16At(image, optional) == 0x20B;
    const size_t checkSum = optional + 64;
    const size_t entry = optional + (plus ? 144 : 128);
    const uint32_t tableOffset = U32At(image, entry);
    const uint32_t tableSize = U32At(image, entry + 4);

    Bytes data = image;
    size_t end = data.size();
    // A signed image is hashed up to its certificate table, whose address is a file offset. An
    // unsigned one is padded with zeros to a multiple of 8, such as 0x401 to 0x408 bytes, so its
    // digest still holds once a table is attached at that aligned offset.
    if (tableOffset != 0 && tableSize != 0)
        end = std::min<size_t>(tableOffset, data.size());
    else
        data.resize((data.size() + 7) / 8 * 8, 0), end = data.size();
    // CheckSum lies before the table entry, so this one test covers the bounds of all three ranges
    // below.
    if (entry + 8 > end) {
        ADD_FAILURE() << "image too short for its headers";
        return {};
    }
    Bytes hashed;
    // The three ranges leave out the 4 bytes of CheckSum and the 8 bytes of the table entry. Both
    // change when a signature is attached, and hashing them would make the digest invalid at that
    // moment.
    hashed.insert(hashed.end(), data.begin(), data.begin() + static_cast<long>(checkSum));
    hashed.insert(hashed.end(), data.begin() + static_cast<long>(checkSum + 4), data.begin() + static_cast<long>(entry));
    hashed.insert(hashed.end(), data.begin() + static_cast<long>(entry + 8), data.begin() + static_cast<long>(end));
    return pki::DigestOf(digest, hashed);
}

Bytes Sign(const Bytes &image, const pki::Cert &signer, const SignOptions &o, BlobLayout *layout)
{
    using namespace der;
    const Bytes imageDigest = o.signedImageDigest ? *o.signedImageDigest : ImageDigest(image, o.digest);

    // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
    //                                       messageDigest DigestInfo }
    // SpcPeImageData ::= SEQUENCE { flags BIT STRING, file [0] SpcLink }, the
    // link being [2] SpcString, [0] IMPLICIT BMPString "<<<Obsolete>>>".
    Bytes obsolete = Bmp(u"<<<Obsolete>>>");
    obsolete[0] = 0x80;  // [0] IMPLICIT
    const Bytes peImageData = Seq({Bits({}), Ctx(0, {Ctx(2, {obsolete})})});
    const Bytes spcContent = Cat({Seq({Oid(kPeImageDataOid), peImageData}),
                                  Seq({AlgorithmId(o.digest), Octets(imageDigest)})});
    const Bytes spc = Tlv(0x30, spcContent);
    const Bytes contentInfo = Seq({Oid(o.innerContentType), Ctx(0, {spc})});

    // Authenticated attributes, digested as a SET OF and stored [0] IMPLICIT.
    const Bytes messageDigest = o.messageDigestValue ? *o.messageDigestValue : pki::DigestOf(o.digest, spcContent);
    std::vector<Bytes> attributes;
    if (!o.omitContentTypeAttribute)
        attributes.push_back(Seq({Oid(kContentTypeAttr), Set({Oid(o.contentTypeValue)})}));
    if (o.opusInfo)
        attributes.push_back(Seq({Oid(kOpusInfoAttr), Set({Seq({})})}));
    if (!o.omitMessageDigestAttribute)
        attributes.push_back(Seq({Oid(kMessageDigestAttr), Set({Octets(messageDigest)})}));
    attributes.insert(attributes.end(), o.extraAttributes.begin(), o.extraAttributes.end());
    if (o.sortAttributes)
        std::sort(attributes.begin(), attributes.end());
    const Bytes attributeSet = Tlv(0x31, Cat(attributes));

    EVP_PKEY *key = o.signingKey ? o.signingKey.get() : signer.key();
    Bytes signature;
    if (o.omitAuthenticatedAttributes)
        signature = RsaSign(key, o.digest, spcContent);
    else
        signature = RsaSign(key, o.digest, attributeSet);
    if (o.editSignature)
        o.editSignature(signature);
    if (o.emptySignature)
        signature.clear();
    if (o.flipSignatureByte && !signature.empty())
        signature.back() ^= 0x01;

    // SignerInfo ::= SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm,
    //     authenticatedAttributes [0] IMPLICIT OPTIONAL, digestEncryptionAlgorithm,
    //     encryptedDigest OCTET STRING, unauthenticatedAttributes [1] IMPLICIT OPTIONAL }
    const Bytes issuer = o.signerIssuerDer ? *o.signerIssuerDer : signer.IssuerDer();
    const Bytes serial = o.signerSerial ? *o.signerSerial : signer.SerialBytes();
    std::vector<Bytes> signerFields = {Int(1), Seq({issuer, IntBytes(serial)}), AlgorithmId(o.digest)};
    if (!o.omitAuthenticatedAttributes)
        signerFields.push_back(Tlv(0xA0, Cat(attributes)));
    if (!o.signatureAlgorithmOid.empty())
        signerFields.push_back(Seq({Oid(o.signatureAlgorithmOid)}));
    else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC)
        signerFields.push_back(Seq({Oid(pki::SignatureOid(o.digest, key))}));
    else
        signerFields.push_back(Seq({Oid(kRsaEncryptionOid), Null()}));
    signerFields.push_back(Octets(signature));
    if (!o.unauthenticatedAttributes.empty())
        signerFields.push_back(Tlv(0xA1, Cat(o.unauthenticatedAttributes)));
    const Bytes signerInfo = Tlv(0x30, Cat(signerFields));
    const Bytes signerInfos = o.extraSigner ? Set({signerInfo, signerInfo}) : Set({signerInfo});

    // SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo,
    //     certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos }
    std::vector<Bytes> signedFields = {Int(1), Set({AlgorithmId(o.digest)}), contentInfo};
    if (!o.noCertificateSet) {
        std::vector<Bytes> certs;
        for (const pki::Cert &c : o.certificates)
            certs.push_back(c.Der());
        certs.insert(certs.end(), o.rawCertificates.begin(), o.rawCertificates.end());
        signedFields.push_back(Tlv(0xA0, Cat(certs)));
    }
    if (!o.crls.empty() || o.emptyCrlSet)
        signedFields.push_back(Tlv(0xA1, Cat(o.crls)));
    signedFields.push_back(signerInfos);
    const Bytes blob = Seq({Oid(kSignedDataOid), Ctx(0, {Tlv(0x30, Cat(signedFields))})});

    if (layout != nullptr) {
        layout->signedImageDigest = Find(blob, Octets(imageDigest)) + 2;
        layout->messageDigest = Find(blob, Octets(messageDigest)) + 2;
        layout->signature = signature.empty() ? 0 : Find(blob, signature);
        layout->signatureSize = signature.size();
    }
    return blob;
}

Bytes SignImage(const Bytes &image, const pki::Cert &signer, const SignOptions &options)
{
    return AttachSignature(image, Sign(image, signer, options));
}

Bytes MakeCrl(const pki::Cert &issuer)
{
    CrlPtr crl(X509_CRL_new());
    TimePtr last(ASN1_TIME_new());
    TimePtr next(ASN1_TIME_new());
    Bytes out;
    // The chain stops at the first failing call. X509_CRL_sign returns the signature's size and
    // not 1, hence the different test. Version 1 is the encoded value for a v2 CRL.
    if (!crl || !last || !next || X509_CRL_set_version(crl.get(), 1) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.x509())) != 1 ||
        ASN1_TIME_set_string(last.get(), "240101000000Z") != 1 ||
        ASN1_TIME_set_string(next.get(), "340101000000Z") != 1 || X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 ||
        X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1 ||
        X509_CRL_sign(crl.get(), issuer.key(), EVP_sha256()) <= 0) {
        ADD_FAILURE() << "cannot make a CRL";
        return out;
    }
    int size = i2d_X509_CRL(crl.get(), nullptr);
    if (size <= 0) {
        ADD_FAILURE() << "cannot encode the CRL";
        return out;
    }
    out.resize(static_cast<size_t>(size));
    // i2d moves the pointer it is given past the written bytes, so it gets a copy.
    unsigned char *p = out.data();
    i2d_X509_CRL(crl.get(), &p);
    return out;
}

std::string CrlPem(const Bytes &crlDer)
{
    const unsigned char *p = crlDer.data();
    CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size())));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!crl || !bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) {
        ADD_FAILURE() << "cannot write the CRL as PEM";
        return "";
    }
    char *data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
    // released.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, data + (len > 0 ? len : 0));
}

// Signs through temporary files and a shell command. The extra PEM text goes after the
// certificates in the same file, so output of CrlPem can be passed there.
Bytes OsslSign(const Bytes &image, const pki::Cert &signer, const std::vector<pki::Cert> &certificates,
               pki::Digest digest, const std::string &extraPem)
{
    std::string pem;
    for (const pki::Cert &c : certificates)
        pem += c.Pem();
    pem += extraPem;
    const std::string chainPath = WriteTemp("chain.pem", Bytes(pem.begin(), pem.end()));
    const std::string keyPath = signer.WriteKeyPem();
    const std::string in = WriteTemp("unsigned.exe", image);
    const std::string out = TempPath("signed.exe");
    const std::string log = TempPath("osslsigncode.log");
    // Standard error is sent to the same log as standard output, and a failure then shows the
    // tool's own messages.
    const std::string command = "osslsigncode sign -certs " + Quote(chainPath) + " -key " + Quote(keyPath) + " -h " +
                                OsslDigestName(digest) + " -in " + Quote(in) + " -out " + Quote(out) + " >" +
                                Quote(log) + " 2>&1";
    if (RunCommand(command) != 0) {
        Bytes text = ReadFile(log);
        ADD_FAILURE() << "osslsigncode failed: " << std::string(text.begin(), text.end());
        return {};
    }
    return ReadFile(out);
}

// The row is saved before the size check: a wrong size leaves the constructor early, yet the
// destructor still runs and must have valid bytes to write back.
ScopedTrust::ScopedTrust(const Bytes &thumbprint, size_t entry) : m_entry(entry)
{
    std::copy(std::begin(TRUSTED_KEYS[m_entry]), std::end(TRUSTED_KEYS[m_entry]), m_saved);
    if (thumbprint.size() != sizeof m_saved) {
        ADD_FAILURE() << "a thumbprint has 20 bytes";
        return;
    }
    std::copy(thumbprint.begin(), thumbprint.end(), TRUSTED_KEYS[m_entry]);
}

// Objects for the same entry have to end in reverse order of creation, as nested scopes do;
// otherwise an older value would be overwritten by a later one.
ScopedTrust::~ScopedTrust() { std::copy(std::begin(m_saved), std::end(m_saved), TRUSTED_KEYS[m_entry]); }

Bytes TestImage(Layout layout)
{
    PeBuilder builder;
    switch (layout) {
    case Layout::kPe32: builder.Pe32().Machine(kMachineI386); break;
    case Layout::kPe32Plus: builder.Pe32Plus().Machine(kMachineAmd64); break;
    case Layout::kArm64: builder.Pe32Plus().Machine(kMachineArm64); break;
    }
    Bytes text(0x400);
    // The value wraps at 256: index 36 gives 255 and index 37 gives 6. Neighbouring bytes differ,
    // so shifted data changes the digest, and the image is the same on every run.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>(i * 7 + 3);
    return builder.AddSection(".text", text).AddSection(".data", Bytes(0x90, 0x5A)).Build();
}

}  // namespace quarnel::test::authenticode
