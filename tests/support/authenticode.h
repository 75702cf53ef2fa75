/* SPDX-License-Identifier: Apache-2.0 */
// authenticode.h: the tests' own Authenticode signer, made with OpenSSL's C
// API and the DER writer, for signature shapes that osslsigncode will not
// make. It computes the image digest itself (independently of the library),
// builds SpcIndirectDataContent, the authenticated attributes (content type,
// message digest, optional SpcSpOpusInfo), signs them with RSA PKCS #1 v1.5
// and assembles ContentInfo / SignedData with the certificates in the order
// given. Each hook of SignOptions breaks one thing.
//
// Usage:
//   using namespace quarnel::test;
//   pki::Chain chain = pki::MakeChain();
//   authenticode::SignOptions o;
//   o.certificates = {chain.leaf, chain.intermediate, chain.root};
//   Bytes image = PeBuilder().AddSection(".text", Bytes(0x200, 0xC3)).Build();
//   Bytes signedImage = authenticode::SignImage(image, chain.leaf, o);
//
//   Also: osslsigncode as an independent signer (OsslSign) and a CRL maker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "pki.h"

namespace quarnel::test::authenticode {

// The Authenticode image digest of a PE image as it will be signed: every
// byte up to the certificate table (or the end of the file, padded with
// zeros to a multiple of 8 when there is no table), except the CheckSum and
// the certificate-table entry. The layout follows the optional-header magic.
Bytes ImageDigest(const Bytes &image, pki::Digest digest);

// Dotted identifier of a digest algorithm (e.g. 2.16.840.1.101.3.4.2.1).
std::string DigestAlgorithmOid(pki::Digest digest);

// Where the signer's fields are, for tests that poke the blob afterwards:
// offsets into the returned PKCS #7 blob.
struct BlobLayout {
    size_t signedImageDigest = 0;  // first byte of the DigestInfo digest
    size_t messageDigest = 0;      // first byte of the messageDigest attribute value
    size_t signature = 0;          // first byte of the encryptedDigest value
    size_t signatureSize = 0;
};

struct SignOptions {
    // Digest of the image, of the attributes and of the signature.
    pki::Digest digest = pki::Digest::kSha256;
    // The certificates set, in this order; empty with noCertificateSet.
    std::vector<pki::Cert> certificates;
    bool noCertificateSet = false;
    // DER certificates written after |certificates| exactly as given (ones
    // OpenSSL will not parse, such as an extension of a malformed shape).
    std::vector<Bytes> rawCertificates;
    // A [1] crls set of these DER CRLs after the certificates.
    std::vector<Bytes> crls;
    bool emptyCrlSet = false;  // a [1] set with no CRL

    // Authenticated attributes.
    bool omitAuthenticatedAttributes = false;
    bool omitContentTypeAttribute = false;
    bool omitMessageDigestAttribute = false;
    bool opusInfo = true;               // SpcSpOpusInfo (1.3.6.1.4.1.311.2.1.12)
    bool sortAttributes = true;         // DER SET OF order; false keeps insertion order
    std::string contentTypeValue = "1.3.6.1.4.1.311.2.1.4";
    // Replaces the messageDigest attribute's value (before signing).
    std::optional<Bytes> messageDigestValue;
    // Extra attributes, as whole Attribute DER, added to the set.
    std::vector<Bytes> extraAttributes;

    // SignedData's contentInfo.
    std::string innerContentType = "1.3.6.1.4.1.311.2.1.4";
    // Replaces the DigestInfo's digest (default: the image digest).
    std::optional<Bytes> signedImageDigest;

    // Signer.
    pki::KeyHandle signingKey;            // null: the signer certificate's key
    std::optional<Bytes> signerIssuerDer; // issuerAndSerialNumber's Name
    std::optional<Bytes> signerSerial;    // its serial INTEGER content bytes
    bool extraSigner = false;             // a second SignerInfo (a copy of the first)
    // Unauthenticated attributes, as whole Attribute DER: a [1] set after the
    // signature, which the signature does not cover.
    std::vector<Bytes> unauthenticatedAttributes;

    // digestEncryptionAlgorithm, written without parameters; empty:
    // rsaEncryption with NULL for an RSA key, ecdsa-with-<digest> for an EC
    // key (whose signature is then an Ecdsa-Sig-Value).
    std::string signatureAlgorithmOid;
    // After signing.
    std::function<void(Bytes &)> editSignature;  // rewrites encryptedDigest's value
    bool flipSignatureByte = false;       // the last byte of encryptedDigest
    bool emptySignature = false;          // encryptedDigest OCTET STRING of no bytes
};

// The PKCS #7 ContentInfo of an Authenticode signature over |image|, by
// |signer| (whose certificate names the issuer and serial of SignerInfo).
// The digest is taken of |image| with the signature table attached the way
// AttachSignature attaches it (zero gap to the 8-aligned offset).
Bytes Sign(const Bytes &image, const pki::Cert &signer, const SignOptions &options,
           BlobLayout *layout = nullptr);

// |image| with Sign()'s blob attached (pe_builder's AttachSignature).
Bytes SignImage(const Bytes &image, const pki::Cert &signer, const SignOptions &options);

// A CRL signed by |issuer| (revoking nothing), DER.
Bytes MakeCrl(const pki::Cert &issuer);

// PEM text of a DER CRL.
std::string CrlPem(const Bytes &crlDer);

// osslsigncode sign with the certificates (PEM file in this order; |extraPem|
// appended to that file, e.g. CRLs), the signer's key and digest. Returns the
// signed image, or empty (and a test failure) when osslsigncode fails.
Bytes OsslSign(const Bytes &image, const pki::Cert &signer, const std::vector<pki::Cert> &certificates,
               pki::Digest digest, const std::string &extraPem = "");

// osslsigncode's name for a digest (-h).
std::string OsslDigestName(pki::Digest digest);

// Puts a thumbprint into TRUSTED_KEYS[entry] while it lives and restores the
// entry afterwards.
class ScopedTrust {
public:
    explicit ScopedTrust(const Bytes &thumbprint, size_t entry = 39);
    ~ScopedTrust();
    ScopedTrust(const ScopedTrust &) = delete;
    ScopedTrust &operator=(const ScopedTrust &) = delete;

private:
    size_t m_entry;
    uint8_t m_saved[20];
};

// Small PE images with two sections that osslsigncode signs.
enum class Layout {
    kPe32,       // 0x10B header, Machine 0x014C
    kPe32Plus,   // 0x20B header, Machine 0x8664
    kArm64,      // 0x20B header, Machine 0xAA64
};
Bytes TestImage(Layout layout);

}  // namespace quarnel::test::authenticode
