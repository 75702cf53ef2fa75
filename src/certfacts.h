/* SPDX-License-Identifier: Apache-2.0 */
// certfacts.h: each certificate's facts, read once per verification: its
// thumbprints, its names (the elements, their display text, the subject's
// one commonName), its key (RSA modulus bits, EC curve), the extensions the
// checks read (basicConstraints, keyUsage, extendedKeyUsage, Netscape Cert
// Type, the critical extensions it carries) and its validity. The chain's
// rules, the deny list, the time checks and the report all read these
// records, so that the report shows what the checks decided on. Silent: the
// checks refuse in their own words. The exported certificate record keeps
// its layout: the facts live in a table of the verification's own.
#pragma once

#include "quarnel.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.h"
#include "certificate.h"
#include "ec_check.h"
#include "names.h"

namespace quarnel {

// A time that cannot be read.
inline constexpr int64_t kNoTime = INT64_MIN;

// keyUsage and Netscape Cert Type bits as RFC 5280 numbers named bits: bit
// n of the BIT STRING (bit 7 - n % 8 of its octet n / 8) is 1 << n.
inline constexpr uint32_t kKeyUsageDigitalSignature = 1u << 0;
inline constexpr uint32_t kKeyUsageKeyCertSign = 1u << 5;
inline constexpr uint32_t kNetscapeObjectSigning = 1u << 3;
inline constexpr uint32_t kNetscapeObjectSigningCa = 1u << 7;

// The SHA-1 and SHA-256 thumbprints of the certificate's DER; bOk false
// (and both zero) when it could not be encoded or digested.
struct CertThumbprints {
    uint8_t sha1[20] = {};
    uint8_t sha256[32] = {};
    bool bOk = false;
};

struct KeyFacts {
    bool bRsaAlgorithm = false;  // rsaEncryption or RSASSA-PSS names the key
    bool bEc = false;            // id-ecPublicKey names the key
    EcKeyRead ecShape = EcKeyRead::kNotEc;  // its curve and point size, the key not built
    const char *ecCurve = nullptr;          // "P-256", ... when ecShape is kOk
    uint32_t ecBits = 0;                    // 256, 384, 521 when ecShape is kOk
};

enum class PathLen : uint8_t { kNone, kLimit, kInvalid };

// What the critical extensions hold, in the order listed: the first one
// the library does not process, or a critical certificatePolicies that
// cannot be read, stops the reading.
enum class Critical : uint8_t { kProcessed, kUnreadablePolicies, kUnprocessed };

struct ExtensionFacts {
    // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
    //                                 pathLenConstraint INTEGER (0..MAX) OPTIONAL }
    Extension basicConstraints = Extension::kAbsent;  // kFound: a SEQUENCE
    bool bCa = false;
    PathLen pathLen = PathLen::kNone;
    uint32_t pathLenMax = 0;  // kLimit's value; UINT32_MAX beyond 32 bits (no limit)

    // KeyUsage ::= BIT STRING { digitalSignature (0), ..., decipherOnly (8) }
    Extension keyUsage = Extension::kAbsent;
    uint32_t keyUsageBits = 0;  // the named bits set (the padding never counts)

    // ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
    Extension extKeyUsage = Extension::kAbsent;
    ByteReader purposes;  // the list's contents (kFound), in the certificate's tree

    // NetscapeCertType ::= BIT STRING { sslClient (0), sslServer (1), smime (2),
    //     objectSigning (3), reserved (4), sslCA (5), smimeCA (6), objectSigningCA (7) }
    Extension netscapeCertType = Extension::kAbsent;
    uint32_t netscapeBits = 0;

    Critical critical = Critical::kProcessed;
    char unprocessedOid[128] = {};   // the dotted identifier, for kUnprocessed
    uint32_t nCriticalPolicies = 0;  // the policies of a critical certificatePolicies read before the stop; 0: none
};

// The extendedKeyUsage lists |purpose|, or anyExtendedKeyUsage when
// |bAnyCounts|. Elements that are no identifier are passed over.
bool Allows(const ExtensionFacts &facts, std::span<const uint8_t> purpose, bool bAnyCounts);

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
struct ValidityFacts {
    int64_t notBefore = kNoTime;  // Unix seconds, kNoTime when not a UTCTime or GeneralizedTime of RFC 5280's form
    int64_t notAfter = kNoTime;
    bool bReadable = false;  // a Validity of two readable times
};

// The facts of one certificate, each group read on its first use.
class CertFacts {
public:
    // |bExactTree|: the certificate's tree re-encodes exactly
    // (ElementEncoding), so its thumbprints need no re-encoding.
    explicit CertFacts(const X509Certificate *pCert, bool bExactTree = false);
    ~CertFacts();
    CertFacts(const CertFacts &) = delete;
    CertFacts &operator=(const CertFacts &) = delete;

    // The certificate's issuer and subject Name elements, or null.
    const ASN *Issuer() const { return m_pIssuer; }
    const ASN *Subject() const { return m_pSubject; }
    // Their display text (names.h), "" for a missing Name.
    const char *IssuerText();
    const char *SubjectText();
    // The subject's one commonName (FindCommonName), its UTF-8 text and size.
    CommonNameFind CommonName(const char **ppText, size_t *pSize);

    const CertThumbprints &Thumbprints();
    // The SHA-1 thumbprint alone (all zero when it could not be taken): the
    // trust lookups by SHA-1 need no SHA-256 of the certificate.
    const uint8_t (&Sha1())[20];
    const KeyFacts &Key();
    // The bits of the RSA modulus as the RSA checks read the key, whatever
    // the algorithm says (a key is RSA when it reads as one); 0 for no RSA
    // key. Read apart from Key(), only when asked: reading an EC key as one
    // would only trace what the decoder makes of it.
    uint32_t RsaBits();
    const ExtensionFacts &Extensions();
    const ValidityFacts &Validity();

    // The certificate's EC key built for verification (once): kOk when
    // |*ppKey| holds it, else why it cannot be used (*ppKey still names
    // what was read of it).
    EcKeyRead BuiltEcKey(const EcKey **ppKey);

private:
    const X509Certificate *m_pCert;
    const ASN *m_pIssuer = nullptr;
    const ASN *m_pSubject = nullptr;
    char *m_pTexts = nullptr;  // issuer text, then subject text, kTextSize each
    bool m_bExactTree;
    bool m_bTexts = false;
    bool m_bThumbprints = false;
    bool m_bSha1 = false;  // m_thumbprints.sha1 taken (or tried)
    bool m_bSha1Ok = false;
    bool m_bKey = false;
    bool m_bExtensions = false;
    bool m_bValidity = false;
    bool m_bCommonName = false;
    bool m_bEcBuilt = false;
    bool m_bRsaBits = false;
    uint32_t m_rsaBits = 0;
    CommonNameFind m_commonName = CommonNameFind::kNone;
    size_t m_nCommonName = 0;
    char m_commonNameText[256] = {};
    CertThumbprints m_thumbprints;
    KeyFacts m_key;
    ExtensionFacts m_extensions;
    ValidityFacts m_validity;
    EcKeyRead m_ecBuilt = EcKeyRead::kNotEc;
    EcKey m_ecKey;

public:
    static constexpr size_t kTextSize = 512;
};

// The facts of the certificates one verification reads. A certificate's
// record is made on its first use and kept until the table ends or the
// collection holding it is forgotten. Not shared between threads.
class CertFactsTable {
public:
    CertFactsTable() = default;
    // Every certificate it is asked about has a tree that re-encodes exactly.
    explicit CertFactsTable(bool bExactTrees) : m_bExactTrees(bExactTrees) {}
    ~CertFactsTable();
    CertFactsTable(const CertFactsTable &) = delete;
    CertFactsTable &operator=(const CertFactsTable &) = delete;

    // The facts of |pCert|. Without memory for a record, one that knows
    // nothing of any certificate (no thumbprints, every extension
    // unreadable, no validity), and NoMemory() says so.
    CertFacts &Of(const X509Certificate *pCert);

    // Drops the records of |pCollection|'s certificates, before it is released.
    void Forget(const X509Collection *pCollection);

    [[nodiscard]] bool NoMemory() const { return m_bNoMemory; }

private:
    struct Node;
    bool Grow();
    Node **m_pBuckets = nullptr;
    uint32_t m_nBuckets = 0;  // a power of two
    uint32_t m_nRecords = 0;
    bool m_bNoMemory = false;
    bool m_bExactTrees = false;
    CertFacts m_unknown{nullptr};
};

}  // namespace quarnel
