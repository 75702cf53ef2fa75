/* SPDX-License-Identifier: Apache-2.0 */
// chain.h: the chain of one signature: the CA and usage rules over each
// certificate's facts, the policy's floors, trust lookup, the climb (with its
// typed end) and the dates of an accepted chain; and what one verification's
// checks share (its certificates' facts, its budget of certificate links).
// Shared by the driver, which reports the climb and logs the texts the
// verification has always logged at its end, and by the countersignature
// checks, which read its primitives silently.
#pragma once

#include "quarnel.h"

#include <array>
#include <cstdint>
#include <span>

#include "certfacts.h"
#include "certificate.h"
#include "report.h"
#include "tags.h"
#include "trust.h"

namespace quarnel {

// At most this many certificate links (RSA verifications) are checked in one
// verification: every chain of every signature and countersignature
// together. A bag of certificates sharing one name costs passes x
// certificates checks per climb, and a file holds up to 16 signatures with 4
// countersignatures each, so a bound per climb let one file ask for about
// 2,600. Real files need few: SumatraPDF.exe (two signatures, a PKCS #9
// countersignature on one and an RFC 3161 token on the other, anchors from
// Debian's CA bundle) needs 7, the msal runtime DLLs (a Microsoft token) 2,
// shim 3, the Debian EFI images 1. The costliest link OpenSSL takes, a
// 3072-bit key with a 3071-bit public exponent, costs 5.9 ms here (a
// 16384-bit key with e = 65537 costs 0.9 ms), so the bound holds a hostile
// file to about 0.4 s of RSA, where 2,600 links cost 15 s.
inline constexpr uint32_t MAX_CHAIN_LINK_CHECKS = 64;

// Real signatures carry one or two countersignatures; the bound keeps the
// RSA checks of a hostile file within a few times those of its chains.
inline constexpr uint32_t kMaxCountersignatures = 4;

// The signer and chain checks log under this name.
inline constexpr char kVerifyCertificate[] = "VerifyCertificate";

// The certificate links one verification has verified, each kept as the
// issuer's and the child's encoded contents (and the form of check), so
// that the same link read again, from a timestamp token's bag that repeats
// the file's intermediate and root or from another signature, is not
// verified again. A link that failed is not kept: it is checked, and
// traced, every time. At most kMaxBytes of certificates are kept; past
// that a link is simply verified again.
class VerifiedLinks {
public:
    static constexpr size_t kMaxBytes = size_t{256} << 10;
    [[nodiscard]] bool Holds(const ASN *pIssuer, const ASN *pChild, uint8_t form) const;
    void Add(const ASN *pIssuer, const ASN *pChild, uint8_t form);

private:
    struct Entry {
        size_t offset;  // of the issuer's bytes in m_bytes; the child's follow
        uint32_t nIssuer;
        uint32_t nChild;
        uint8_t form;
    };
    Grow<Entry> m_entries;
    Grow<uint8_t> m_bytes;
};

// What one verification's checks share: the facts of every certificate it
// reads, each read once, and its budget of certificate links, which every
// chain of every signature and countersignature spends. Made by the driver
// for one verification and handed down; never shared between threads.
class Verification {
public:
    Verification() = default;
    // |bExactTrees|: every certificate it looks at was decoded strictly or
    // is an anchor (kStrictlyDecoded), so their digests need no re-encoding.
    explicit Verification(bool bExactTrees) : m_facts(bExactTrees) {}
    Verification(const Verification &) = delete;
    Verification &operator=(const Verification &) = delete;

    CertFacts &Facts(const X509Certificate *pCert) { return m_facts.Of(pCert); }
    CertFactsTable &FactsTable() { return m_facts; }

    // One more certificate link to check: false, after a priority-2
    // message, once MAX_CHAIN_LINK_CHECKS are spent.
    [[nodiscard]] bool SpendLink();
    // Some link was refused for want of the budget.
    [[nodiscard]] bool LinksExhausted() const { return m_bLinksExhausted; }
    // The links verified so far, each verified once.
    VerifiedLinks &Links() { return m_links; }

private:
    CertFactsTable m_facts;
    VerifiedLinks m_links;
    uint32_t m_nLinks = 0;
    bool m_bLinksExhausted = false;
};

// ---- Names ----

// A certificate's name text equals the signer's issuer area (a terminated
// text of at most 1023 characters; an unterminated area matches nothing).
bool SameIssuer(const char *pCertIssuer, const char (&signerIssuer)[1024]);

// Names are compared as encoded, never as rendered text: a NUL, a ", "
// inside a value or another string type can never make two names equal.
bool SameName(const ASN *a, const ASN *b);

// |pIssuer|'s subject is |pCert|'s issuer.
bool Issues(const X509Certificate *pIssuer, const X509Certificate *pCert);

// Issuer and subject are the same name.
bool SelfIssued(const X509Certificate *pCert);

// The next certificate of |pCollection| after |pAfter| (from its head when
// null) that a signer names by issuer and serial number: the same issuer
// text (SameIssuer) and a serial number of the same contents. Null when
// none is left. The one lookup of a signer's certificate.
X509Certificate *NextNamedCertificate(const X509Collection *pCollection, const X509Certificate *pAfter,
                                      const char (&issuer)[1024], const ASN *pSerial);

// How a certificate is named in messages: embedded certificates by their
// position in the signature ("Certificate 2"), anchors by theirs in the
// policy ("Anchor 0").
struct CertRef {
    const X509Certificate *pCert;
    bool bAnchor;
    const char *Kind() const { return bAnchor ? "Anchor" : "Certificate"; }
    unsigned Index() const { return pCert->index; }
};

// ---- Usages ----

// What a chain is climbed for: the code signer's, or a TSA's.
enum class Purpose { kCodeSigning, kTimeStamping };

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
// kAbsent, or whether the usage lists |purpose| (code signing by default)
// or anyExtendedKeyUsage; |bAnyCounts| false: |purpose| itself only.
enum class CodeSigning { kAbsent, kAllowed, kRefused, kUnreadable };
CodeSigning CodeSigningUsage(CertFacts &facts, std::span<const uint8_t> purpose = kOidCodeSigning,
                             bool bAnyCounts = true);

// Every extension marked critical is one the library processes.
int32_t CheckCriticalExtensions(Verification &v, CertRef cert);

// The signing certificate's usages: an extendedKeyUsage must allow code
// signing, a keyUsage must allow digitalSignature, a Netscape Cert Type
// objectSigning; no unprocessed critical extension.
int32_t CheckCodeSigningUsage(Verification &v, const X509Certificate *pSigner);

// ---- Keys and thumbprints ----

// Lower-case hex of a SHA-1 thumbprint, for messages.
std::array<char, 41> ThumbprintHex(const uint8_t (&thumbprint)[20]);

// How the climb's current certificate is trusted.
enum class Anchored { kNo, kListed, kListed256, kGiven };

// A certificate whose SHA-1 or SHA-256 thumbprint the policy lists, or that
// is identical to one of its anchors, ends the climb. Logs nothing.
Anchored TrustOf(Verification &v, const X509Certificate *pCert, const Trust &trust);

// The deny list names this certificate by its SHA-1 or SHA-256 thumbprint.
bool DeniedCertificate(Verification &v, const X509Certificate *pCert, const Trust &trust);

// An ECDSA signature |pSig|[0, nSig) over |pDigest| by |pCert|'s EC key.
// |who| names the signature in messages ("Certificate 2", "Signing cert");
// a key or signature value that cannot be used is refused at |priority|
// with |status|, one that does not verify is traced and refused by the
// caller. 0 when it verifies.
int32_t CheckEcdsa(Verification &v, const X509Certificate *pCert, const uint8_t *pDigest, uint32_t nDigest,
                   const uint8_t *pSig, size_t nSig, const char *who, const char *keyOwner, int priority,
                   int32_t status, const char *op);

// The PKCS #1 v1.5 signature |pSignature| (an OCTET STRING element) over the
// |iHashType| digest |pDigest| by |pCert|'s RSA key: 0 when it verifies.
// Silent: the signer check's records are the driver's.
int32_t VerifyRsaDigest(const X509Certificate *pCert, const ASN *pSignature, const uint8_t *pDigest,
                        uint32_t nDigest, HashType iHashType);

// ---- The climb ----

// Where the climb ended and how it is trusted.
struct ChainEnd {
    const X509Certificate *pTop = nullptr;     // the highest embedded certificate reached
    Anchored anchored = Anchored::kNo;
    const X509Certificate *pAnchor = nullptr;  // the policy's anchor that signs pTop, if any
};

// The certificates climbed so far, so that no certificate is climbed twice.
class ClimbPath {
public:
    bool Holds(const X509Certificate *pCert) const
    {
        for (uint32_t i = 0; i < m_n; ++i)
            if (m_certs[i] == pCert)
                return true;
        return false;
    }
    uint32_t Count() const { return m_n; }
    const X509Certificate *operator[](uint32_t i) const { return m_certs[i]; }
    void Add(const X509Certificate *pCert)
    {
        if (m_n < m_certs.size())
            m_certs[m_n++] = pCert;
    }

private:
    std::array<const X509Certificate *, MAX_CHAIN_LINK_CHECKS + 1> m_certs{};
    uint32_t m_n = 0;
};


// How a climb ended. kTop: at a trusted or untrusted top (ChainEnd says
// which). kRefused: a rule refused a certificate, with its refusal
// recorded. kLinkFailed: a certificate's issuer was found by name but no
// such issuer's key signed it, or a self-issued top's own signature does
// not verify. kNoHash: the untrusted top has no digest of its own to be
// checked by. The last two are logged by the caller, in its own words.
enum class ClimbEnd { kTop, kRefused, kLinkFailed, kNoHash };

// The chain, climbed from the signing certificate. At each certificate: a
// trusted one ends the climb; else its issuer is searched by name and key,
// among the anchors first, then in the bag; the issuer found is judged as a
// CA and the climb goes on from it. A self-issued certificate with no other
// issuer ends the climb untrusted once its own signature verifies, as does
// one whose issuer is nowhere.
ClimbEnd ClimbChain(Verification &v, const X509Collection *pCollection, const X509Certificate *pSigner,
                    const Trust &trust, ChainEnd *pEnd, ClimbPath &path, Purpose purpose = Purpose::kCodeSigning);

// The certificates a climb's report points to: those climbed and the top.
using ClimbedCertificates = std::array<const X509Certificate *, MAX_CHAIN_LINK_CHECKS + 2>;

// The climb as the report takes it (report.h): the certificates from the
// signer up to where it stood (into |certs|), how it ended (a CHAIN_ value;
// CHAIN_LINK_FAILED unless |bClimbed|) and the policy's anchor that ended
// it: the one that signs the top, or the one the top is a copy of.
ClimbReport DescribeClimb(Verification &v, const ClimbPath &path, const ChainEnd &end, bool bClimbed,
                          const Trust &trust, ClimbedCertificates &certs);

// Some embedded certificate's subject is |pCert|'s issuer.
bool IssuerEmbedded(const X509Collection *pCollection, const X509Certificate *pCert);

// The signature whose chain is judged: its own bag and its SignerInfo
// element, whose timestamp tokens carry bags of their own (null: they are
// not read). What an untrusted end's hint looks through.
struct SignatureSeen {
    const X509Collection *pCollection = nullptr;
    const ASN *pSigner = nullptr;
};

// What an untrusted end can tell beyond where it is: that a certificate the
// policy trusts has the top's subject and key (the top is a cross-signed or
// re-issued copy of it), or else that a pin of the policy names no
// certificate the verification read (a root the file does not embed, which
// only an anchor can stand for).
struct UntrustedHint {
    bool bCrossSigned = false;
    char pin[65] = {};  // the pin's hex, "" when none
};
UntrustedHint UntrustedEndHint(Verification &v, const X509Collection *pCollection, const X509Certificate *pTop,
                               const Trust &trust, const SignatureSeen &seen);

// Refuses, under |op| at priority 2, a chain under a caller's policy that
// ends untrusted at |pTop|, naming what to pin or trust (the hint).
void RefuseUntrustedEnd(Verification &v, const X509Collection *pCollection, const X509Certificate *pTop,
                        const Trust &trust, const SignatureSeen &seen, const char *op);

// ---- Dates ----

// The system clock, in Unix seconds.
int64_t Now();

// Every certificate of an accepted chain valid at |at|: the signer (at
// |signerAt|), each issuer climbed, the top and the anchor that signs it.
// |op| names the operation in the records.
int32_t CheckChainTimes(Verification &v, const ClimbPath &path, const ChainEnd &end, int64_t at, int64_t signerAt,
                        const char *op);

// The certificates of a timestamp token, owned for one judgement; their
// facts are forgotten with them.
class OwnedCollection {
public:
    explicit OwnedCollection(Verification &v) : m_v(v) {}
    OwnedCollection(const OwnedCollection &) = delete;
    OwnedCollection &operator=(const OwnedCollection &) = delete;
    ~OwnedCollection()
    {
        m_v.FactsTable().Forget(&certs);
        DestroyX509Collection(&certs);
    }
    X509Collection certs{};

private:
    Verification &m_v;
};

}  // namespace quarnel
