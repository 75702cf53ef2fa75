/* SPDX-License-Identifier: Apache-2.0 */
// pki.h: a throwaway PKI for the tests, made with OpenSSL: RSA keys (cached),
// X.509 certificates of version 1 or 3 with chosen names, validity forms,
// unique IDs, extensions and signature digests, signed by their issuer or
// deliberately by another key, and a typical root/intermediate/leaf chain.
// Everything is exported as DER, PEM and files for other signers.
//
// Stable interface: later changes are additive only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

namespace quarnel::test::pki {

// Shared owners of OpenSSL objects; copies share the object.
using X509Handle = std::shared_ptr<X509>;
using KeyHandle = std::shared_ptr<EVP_PKEY>;

// Takes ownership of |x| / |k| (null stays null).
X509Handle AdoptX509(X509 *x);
KeyHandle AdoptKey(EVP_PKEY *k);

// Signature digests (RSA PKCS #1 v1.5 with this digest).
enum class Digest { kSha1, kSha256, kSha384, kSha512, kMd5 };

// The OpenSSL digest for |d|.
const EVP_MD *Md(Digest d);
// Raw digest of |data| under |d|.
Bytes DigestOf(Digest d, const Bytes &data);
// Dotted signature algorithm identifier (e.g. "1.2.840.113549.1.1.11").
std::string SignatureOid(Digest d);
// The signature algorithm identifier for |d| made by |key|: the PKCS #1 one
// for RSA, ecdsa-with-SHA1/256/384/512 for an EC key.
std::string SignatureOid(Digest d, const EVP_PKEY *key);
// A fresh EC key on the curve OpenSSL calls |curve| ("P-256", "secp256k1",
// "brainpoolP256r1"), never cached.
KeyHandle EcKey(const char *curve);

// An RSA key pair of |bits| (1024 or 2048 suggested). The same (bits, slot)
// gives the same key for the whole process; keys are also cached as PEM in
// the build's temporary folder, so that slow machines (qemu) generate each
// one once. Different slots give different keys.
KeyHandle CachedKey(int bits = 2048, int slot = 0);
// A fresh key, never cached.
KeyHandle GenerateKey(int bits);

// String types for name values.
enum class StringType {
    kPrintable,  // 0x13, the value's bytes unchanged
    kUtf8,       // 0x0C, the value's bytes unchanged
    kIa5,        // 0x16, the value's bytes unchanged
    kTeletex,    // 0x14, the value's bytes unchanged
    kBmp,        // 0x1E, the value (UTF-8 text) converted to big-endian UTF-16
    kUniversal,  // 0x1C, the value (UTF-8 text) converted to big-endian UCS-4
};

// One AttributeTypeAndValue of a Name. |type| is a short name known to
// OpenSSL ("CN", "O", "C", "emailAddress", ...) or dotted text. With
// |sameRdn| the entry joins the previous entry's RDN (multi-valued RDN);
// otherwise it starts a new RDN.
struct NameEntry {
    std::string type;
    std::string value;
    StringType stringType = StringType::kUtf8;
    bool sameRdn = false;
};
using NameProfile = std::vector<NameEntry>;

// A new X509_NAME in the given order (first entry first in DER). Fails the
// test (ADD_FAILURE) and returns null on a bad entry.
X509_NAME *MakeName(const NameProfile &profile);
// DER of that Name.
Bytes NameDer(const NameProfile &profile);

// Optional extensions.
struct BasicConstraints {
    bool ca = true;
    std::optional<long> pathLen;
    bool critical = true;
};

// keyUsage bits, as in RFC 5280 (bit 0 digitalSignature ... bit 8 decipherOnly).
enum KeyUsageBit : unsigned {
    kDigitalSignature = 1u << 0,
    kNonRepudiation = 1u << 1,
    kKeyEncipherment = 1u << 2,
    kDataEncipherment = 1u << 3,
    kKeyAgreement = 1u << 4,
    kKeyCertSign = 1u << 5,
    kCrlSign = 1u << 6,
    kEncipherOnly = 1u << 7,
    kDecipherOnly = 1u << 8,
};

inline constexpr const char *kEkuCodeSigning = "1.3.6.1.5.5.7.3.3";
inline constexpr const char *kEkuTimeStamping = "1.3.6.1.5.5.7.3.8";
inline constexpr const char *kEkuServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr const char *kEkuAny = "2.5.29.37.0";

// An extension given as its parts: |value| is the DER inside extnValue.
// For extensions the builder does not otherwise make (nameConstraints,
// private ones).
struct RawExtension {
    std::string oid;  // dotted
    bool critical = false;
    Bytes value;
};

// What one certificate looks like. Defaults: version 3, serial 01, SHA-256,
// UTCTime validity 2024-01-01 to 2034-01-01, no extensions.
struct CertProfile {
    int version = 3;                 // 1, 2 or 3
    // Serial number as an unsigned big-endian magnitude; DER adds a leading
    // 00 when the top bit is set (SerialBytes() gives the encoded content).
    Bytes serial = {0x01};
    NameProfile subject;
    // Issuer Name; empty means the issuer certificate's subject (or the
    // subject itself when self-signed).
    NameProfile issuer;
    // Validity as ASN.1 text: 13 characters "YYMMDDHHMMSSZ" make a UTCTime,
    // 15 characters "YYYYMMDDHHMMSSZ" a GeneralizedTime.
    std::string notBefore = "240101000000Z";
    std::string notAfter = "340101000000Z";
    Digest digest = Digest::kSha256;
    // The subject's key; null means CachedKey(keyBits, keySlot).
    KeyHandle key;
    int keyBits = 2048;
    int keySlot = 0;
    // Key that signs; null means the issuer's key (own key when self-signed).
    // Set it to sign deliberately with another key.
    KeyHandle signingKey;
    // issuerUniqueID / subjectUniqueID bit-string bytes (no unused-bits byte).
    std::optional<Bytes> issuerUid;
    std::optional<Bytes> subjectUid;
    // Extensions (added only when set).
    std::optional<BasicConstraints> basicConstraints;
    std::optional<unsigned> keyUsage;        // KeyUsageBit flags
    bool keyUsageCritical = true;
    std::vector<std::string> extendedKeyUsage;  // dotted OIDs; empty: none
    bool extendedKeyUsageCritical = false;   // a timestamping certificate's must be
    bool subjectKeyId = false;               // SHA-1 of the public key bits
    std::optional<Bytes> subjectKeyIdValue;  // explicit value (implies the extension)
    bool authorityKeyId = false;             // keyid = the issuer's subjectKeyIdentifier
    // Dotted signature algorithm identifier written instead of the digest's
    // PKCS #1 one, inside the TBSCertificate and outside, with NULL
    // parameters (e.g. "1.3.14.3.2.29", OIW sha1WithRSA); the signature is
    // still RSA PKCS #1 v1.5 with |digest|. Empty: the usual identifier.
    std::string signatureOid;
    std::vector<RawExtension> extraExtensions;  // after the others, in this order
};

// One issued certificate with the subject's key pair.
class Cert {
public:
    Cert() = default;
    Cert(X509Handle x509, KeyHandle key) : m_x509(std::move(x509)), m_key(std::move(key)) {}

    explicit operator bool() const { return m_x509 != nullptr; }
    X509 *x509() const { return m_x509.get(); }
    EVP_PKEY *key() const { return m_key.get(); }
    const X509Handle &x509Handle() const { return m_x509; }
    const KeyHandle &keyHandle() const { return m_key; }

    Bytes Der() const;            // the whole Certificate
    std::string Pem() const;      // "-----BEGIN CERTIFICATE-----" ...
    std::string KeyPem() const;   // the private key, PKCS #8 PEM, unencrypted
    Bytes TbsDer() const;         // the TBSCertificate exactly as signed (DER slice)
    Bytes SerialBytes() const;    // serial INTEGER content bytes
    Bytes Thumbprint() const;     // SHA-1 of Der(), 20 bytes
    Bytes SubjectDer() const;     // subject Name DER
    Bytes IssuerDer() const;      // issuer Name DER
    Bytes PublicKeyBits() const;  // subjectPublicKey BIT STRING content (with the unused-bits byte)

    // Write to fresh temporary files (files.h TempPath); return the paths.
    std::string WriteDer(const std::string &hint = "cert.der") const;
    std::string WritePem(const std::string &hint = "cert.pem") const;
    std::string WriteKeyPem(const std::string &hint = "key.pem") const;

private:
    X509Handle m_x509;
    KeyHandle m_key;
};

// Issues a certificate for |profile| signed by |issuer| (null: self-signed).
// Fails the test (ADD_FAILURE) and returns an empty Cert on an OpenSSL error.
Cert Issue(const CertProfile &profile, const Cert *issuer = nullptr);

// A Certificate of |tbs| (a TBSCertificate's DER, which may hold what
// OpenSSL will not build or parse, such as a name value that is no string)
// signed by |key| with |digest| (RSA PKCS #1 v1.5, or ECDSA for an EC key);
// empty on failure.
Bytes SignTbs(const Bytes &tbs, EVP_PKEY *key, Digest digest = Digest::kSha256);

// Parses DER into a Cert without a key (key() null).
Cert FromDer(const Bytes &der);

// The usual chain: root (self-signed CA), intermediate (CA, issued by root),
// leaf (issued by intermediate, subject CN=Pravik Technology Inc., code
// signing EKU).
struct ChainOptions {
    Digest digest = Digest::kSha256;
    int keyBits = 2048;
    bool caExtensions = true;       // basicConstraints cA on root and intermediate
    bool leafCodeSigningEku = true; // extendedKeyUsage codeSigning on the leaf
    NameProfile rootSubject = {{"C", "US", StringType::kPrintable},
                            {"O", "Quarnel Test Trust", StringType::kPrintable},
                            {"CN", "Quarnel Test Root CA", StringType::kPrintable}};
    NameProfile intermediateSubject = {{"O", "Pravik CA", StringType::kPrintable},
                                    {"CN", "Pravik Code Signing CA", StringType::kPrintable}};
    NameProfile leafSubject = {{"C", "US", StringType::kPrintable},
                            {"O", "Pravik Technology Inc.", StringType::kPrintable},
                            {"CN", "Pravik Technology Inc.", StringType::kPrintable}};
};

struct Chain {
    Cert root;
    Cert intermediate;
    Cert leaf;
};

// Keys: root CachedKey(bits, 0), intermediate slot 1, leaf slot 2. Serials
// 01, 02, 03.
Chain MakeChain(const ChainOptions &options = {});

}  // namespace quarnel::test::pki
