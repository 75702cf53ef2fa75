// SPDX-License-Identifier: Apache-2.0
// countersign_refusals_test.cpp: every reason a countersignature does not
// verify, one built token or PKCS #9 countersignature per row: the token's
// shape, its countersigner (SignerInfo, digests, algorithms, key, attributes,
// RSA and ECDSA signatures) and the countersigner's chain (the TSA's usages,
// its issuers' CA rules, a link, its dates). Each row is judged in its own
// record, in its own words, as the report holds it, and refuses nothing by
// itself: the file verifies, without a signing time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "countersign.h"
#include "der.h"
#include "files.h"
#include "handles.h"
#include "log_capture.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::SignOptions;
using countersign::LegacyOptions;
using countersign::TokenOptions;
using pki::Cert;
using pki::Digest;

// It serves twice, as the leaf's CN and as the publisher added to each policy. The two must stay
// equal, or the file itself would fail the publisher check before a countersignature could be
// judged alone.
constexpr char kPublisher[] = "Pravik Technology Inc.";
// The moment lies inside the validity of the code-signing chain (leaf from 2019) and of the
// ordinary TSAs (from 2015), and one year before the TSA that starts in 2022, so only that one is
// out of date.
constexpr int64_t k2021 = 1609459200;  // 2021-01-01T00:00:00Z, the countersignatures' time
// The rows put this OID on a signer with an RSA key, so the key and the algorithm disagree.
constexpr char kEcdsaWithSha256[] = "1.2.840.10045.4.3.2";
// Named over a SHA-256 digestAlgorithm, this OID makes the two digests of one SignerInfo
// contradict each other.
constexpr char kEcdsaWithSha384[] = "1.2.840.10045.4.3.3";


// O comes before CN, and Subject() writes the same two parts in the same order. A change here must
// be made there too, since the reports are compared with that text exactly.
pki::NameProfile Named(const std::string &cn)
{
    return {{"O", "Quarnel Countersign Test", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
}

// Issued without an issuer, the profile gives a self-signed root; issued under another
// certificate, an intermediate. The rows that need a faulty CA take this good one and alter one
// property, so the refusal can have no other cause.
pki::CertProfile CaProfile(const std::string &cn, int slot, uint8_t serial)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = Named(cn);
    s.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    // Callers that use RSA keys pass a different slot for each CA, so that no CA shares a key with
    // another and a signature by the wrong one cannot verify by accident.
    s.keySlot = slot;
    s.keyBits = 1024;
    // The range 2010 to 2049 covers the countersignatures' time, which keeps dates out of the rows
    // that test a CA rule.
    s.notBefore = "100101000000Z";
    s.notAfter = "20491231235959Z";
    return s;
}

// A TSA as real ones are: digitalSignature, a critical extendedKeyUsage of
// timeStamping alone, valid 2015 to 2045.
pki::CertProfile TsaProfile(const std::string &cn, uint8_t serial)
{
    // This is the good baseline for the TSAs: the faulty ones are copies with one field changed,
    // so each refusal can be traced to that field.
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = Named(cn);
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuTimeStamping};
    s.extendedKeyUsageCritical = true;
    // The RSA TSAs share this slot, and what tells their certificates apart is the subject, the
    // serial number and the altered field. The EC ones set an explicit key on top of it.
    s.keySlot = 114;
    s.keyBits = 1024;
    s.notBefore = "150101000000Z";
    s.notAfter = "20451231235959Z";
    return s;
}

// The code-signing chain, the TSA roots the policy pins, the TSAs the rows
// use and the issuers that break a TSA's chain.
struct CounterPki {
    // These sign the PE image. They stay free of faults, because every row expects the file itself
    // to verify.
    Cert root, intermediate, leaf;
    Cert tsaRoot, tsa;
    // The secp256k1 TSA is issued under the same EC root as the P-256 one, so its curve is the
    // only thing that can refuse it.
    Cert ecRoot, ecTsa, k1Tsa;
    // These are TSAs directly under the RSA TSA root, each with one fault of its own.
    Cert noEku, codeSigningEku, noDigitalSignature, unknownCritical, late, forged;
    // They come in pairs: a CA with one fault, then a sound TSA issued by it, so the fault shows
    // up one step above the signer, at certificate 1.
    Cert notCa, underNotCa, codeCa, underCodeCa, noCertSign, underNoCertSign;
    // The function-local static is built on the first call and then shared, so keys and
    // certificates are made once for both tests. Tokens keep pointers to these certificates while
    // they are built, which is sound because the object lives until the program ends.
    static const CounterPki &Get()
    {
        // Issuing runs from the top down: pki::Issue takes a pointer to the issuer, so a root must
        // exist before its intermediate and an intermediate before its TSA.
        static const CounterPki p = [] {
            CounterPki t;
            t.root = pki::Issue(CaProfile("Countersign Root", 110, 0x10));
            t.intermediate = pki::Issue(CaProfile("Countersign Code Signing CA", 111, 0x11), &t.root);
            pki::CertProfile leaf;
            leaf.serial = {0x12};
            // The subject is not made with Named(), since the CN has to be the publisher that the
            // policy accepts.
            leaf.subject = {{"CN", kPublisher, pki::StringType::kPrintable}};
            leaf.keyUsage = pki::kDigitalSignature;
            leaf.extendedKeyUsage = {pki::kEkuCodeSigning};
            leaf.keySlot = 112;
            leaf.keyBits = 1024;
            leaf.notBefore = "190101000000Z";
            leaf.notAfter = "20491231235959Z";
            t.leaf = pki::Issue(leaf, &t.intermediate);

            t.tsaRoot = pki::Issue(CaProfile("Countersign TSA Root", 113, 0x13));
            t.tsa = pki::Issue(TsaProfile("Countersign TSA", 0x14), &t.tsaRoot);

            // Slot 0 is a filler here: the explicit P-256 key set on the next line is the one
            // meant for this root.
            pki::CertProfile ecRoot = CaProfile("Countersign EC TSA Root", 0, 0x15);
            ecRoot.key = pki::EcKey("P-256");
            t.ecRoot = pki::Issue(ecRoot);
            pki::CertProfile ecTsa = TsaProfile("Countersign EC TSA", 0x16);
            ecTsa.key = pki::EcKey("P-256");
            t.ecTsa = pki::Issue(ecTsa, &t.ecRoot);
            pki::CertProfile k1Tsa = TsaProfile("Countersign secp256k1 TSA", 0x17);
            // The curve's OID, 1.3.132.0.10, appears in the expected reason, so another curve here
            // would need another text there.
            k1Tsa.key = pki::EcKey("secp256k1");
            t.k1Tsa = pki::Issue(k1Tsa, &t.ecRoot);

            // The variable is assigned a fresh profile before each variant below, so that a fault
            // set for one TSA does not carry over to the next.
            pki::CertProfile s = TsaProfile("Countersign TSA without extendedKeyUsage", 0x20);
            s.extendedKeyUsage.clear();
            t.noEku = pki::Issue(s, &t.tsaRoot);
            s = TsaProfile("Countersign TSA for code signing", 0x21);
            s.extendedKeyUsage = {pki::kEkuCodeSigning};
            t.codeSigningEku = pki::Issue(s, &t.tsaRoot);
            s = TsaProfile("Countersign TSA without digitalSignature", 0x22);
            // The extension stays present but with another bit, which tests a keyUsage that lacks
            // digitalSignature and not one that is absent.
            s.keyUsage = pki::kNonRepudiation;
            t.noDigitalSignature = pki::Issue(s, &t.tsaRoot);
            s = TsaProfile("Countersign TSA with an unknown critical extension", 0x23);
            // The second member marks the extension critical. That flag is what matters: the
            // expected refusal is for a critical extension the library does not process.
            s.extraExtensions = {{"1.2.3.4", true, der::Null()}};
            t.unknownCritical = pki::Issue(s, &t.tsaRoot);
            s = TsaProfile("Countersign TSA from 2022", 0x24);
            // Validity starts on 2022-01-01, and the token is dated 2021-01-01, so the certificate
            // is a year too young for it, although its end in 2045 is unchanged.
            s.notBefore = "220101000000Z";
            t.late = pki::Issue(s, &t.tsaRoot);
            s = TsaProfile("Countersign forged TSA", 0x25);
            // The issuer's name is still the TSA root's, so the climb finds that root as the
            // parent, and the failure comes from the signature check on the link, not from a
            // missing issuer.
            s.signingKey = pki::CachedKey(1024, 115);  // not the root's key
            t.forged = pki::Issue(s, &t.tsaRoot);

            pki::CertProfile ca = CaProfile("Countersign CA without basicConstraints", 116, 0x30);
            // Removing the extension altogether, and not setting cA to FALSE, gives the case the
            // expected message describes as no basicConstraints with cA TRUE.
            ca.basicConstraints.reset();
            t.notCa = pki::Issue(ca, &t.tsaRoot);
            t.underNotCa = pki::Issue(TsaProfile("Countersign TSA under a non-CA", 0x31), &t.notCa);
            ca = CaProfile("Countersign CA for code signing", 117, 0x32);
            // An extendedKeyUsage on a CA limits what it may issue. This one lists code signing
            // alone, so the CA is fit for the leaf's kind of chain but not for a TSA's.
            ca.extendedKeyUsage = {pki::kEkuCodeSigning};
            t.codeCa = pki::Issue(ca, &t.tsaRoot);
            t.underCodeCa = pki::Issue(TsaProfile("Countersign TSA under a code-signing CA", 0x33), &t.codeCa);
            ca = CaProfile("Countersign CA without keyCertSign", 118, 0x34);
            // With cRLSign left, keyUsage is present and readable and lacks keyCertSign alone.
            ca.keyUsage = pki::kCrlSign;
            t.noCertSign = pki::Issue(ca, &t.tsaRoot);
            t.underNoCertSign = pki::Issue(TsaProfile("Countersign TSA under a CA without keyCertSign", 0x35),
                                           &t.noCertSign);
            return t;
        }();
        return p;
    }
};

// The countersigned value is computed from this image first and the file is signed from it later,
// so both calls must return the same bytes.
Bytes Image() { return authenticode::TestImage(authenticode::Layout::kPe32Plus); }

// The code-signing chain and |extra| as the signature's certificates.
SignOptions SignatureOptions(const std::vector<Cert> &extra = {})
{
    const CounterPki &p = CounterPki::Get();
    SignOptions o;
    o.certificates = {p.leaf, p.intermediate, p.root};
    // Extras go after the code-signing chain, which keeps the leaf, intermediate and root at
    // indices 0, 1 and 2 whatever a row adds.
    o.certificates.insert(o.certificates.end(), extra.begin(), extra.end());
    return o;
}

// The value of the signature the rows countersign (the same whatever its
// certificates and unsigned attributes).
const Bytes &SignatureValue()
{
    // A countersignature covers the signature's value, yet it must exist before the file that
    // holds it. So the image is signed once in advance and the value cut out by its layout. This
    // works only while signing the same image with the same leaf gives the same bytes: otherwise
    // the controls would fail on their imprint.
    static const Bytes value = [] {
        authenticode::BlobLayout layout;
        const Bytes blob = authenticode::Sign(Image(), CounterPki::Get().leaf, SignatureOptions(), &layout);
        return countersign::SignatureValueOf(blob, layout);
    }();
    return value;
}

// A token by |tsa| carrying |certificates|, to be broken by |edit|.
Bytes Token(const Cert &tsa, std::vector<Bytes> certificates,
            const std::function<void(TokenOptions &)> &edit = nullptr)
{
    TokenOptions t;
    // This stores a pointer, not a copy, so |tsa| must outlive the call to TimestampToken below.
    t.signer.signer = &tsa;
    t.signatureValue = SignatureValue();
    t.certificates = std::move(certificates);
    // The edit runs last, after the good defaults are in place, so it can override any of them. An
    // empty function tests false, which leaves a token meant to verify.
    if (edit)
        edit(t);
    return countersign::TimestampToken(t);
}

// A token by the RSA TSA (its root in the token), to be broken by |edit|.
Bytes RsaToken(const std::function<void(TokenOptions &)> &edit = nullptr)
{
    const CounterPki &p = CounterPki::Get();
    // The TSA's own root travels in the token beside it, so the chain can be climbed to a pinned
    // certificate without help from the outer signature.
    return Token(p.tsa, {p.tsa.Der(), p.tsaRoot.Der()}, edit);
}

Bytes EcToken(const std::function<void(TokenOptions &)> &edit = nullptr)
{
    const CounterPki &p = CounterPki::Get();
    return Token(p.ecTsa, {p.ecTsa.Der(), p.ecRoot.Der()}, edit);
}

// A token by |tsa| issued by |issuer| under the TSA root.
Bytes TokenUnder(const Cert &tsa, const Cert &issuer)
{
    // With this order the TSA is certificate 0 and its issuer certificate 1, the numbers the
    // expected reasons use.
    return Token(tsa, {tsa.Der(), issuer.Der(), CounterPki::Get().tsaRoot.Der()});
}

// A PKCS #9 countersignature by the RSA TSA (in the signature's
// certificates), to be broken by |edit|.
Bytes Legacy(const std::function<void(LegacyOptions &)> &edit = nullptr)
{
    LegacyOptions s;
    // Unlike a token, this attribute is given no certificates of its own, so the TSA is looked up
    // among those of the signature; RunRow and the second test add it there.
    s.signer.signer = &CounterPki::Get().tsa;
    s.signatureValue = SignatureValue();
    if (edit)
        edit(s);
    return countersign::LegacyCountersignature(s);
}

// Spells out the text the report gives for a name made by Named(): for "Countersign TSA" it is
// "O=Quarnel Countersign Test, CN=Countersign TSA".
std::string Subject(const std::string &cn) { return "O=Quarnel Countersign Test, CN=" + cn; }

// One row is one countersignature with its expected record. The file's own outcome is not a
// column, because RunRow demands success for every row.
struct Row {
    const char *name;
    // A function rather than bytes, so the attribute is built when its row runs, under that row's
    // trace, and not while the table is filled.
    std::function<Bytes()> make;  // the unsigned attribute
    int32_t kind;
    int32_t status;               // VERIFY_OK: it verifies
    std::string reason;           // exactly, "" when it verifies
    // An empty value also tells how far the check got: refusals for shape, digest or algorithm
    // names come before the signing certificate is found, while those for its key, usages or chain
    // come after and carry its subject.
    std::string tsa;              // the report's TSA: its signing certificate's subject, "" when not found
    // The default floor is SHA1, as the MD5 row's message shows, so a SHA-1 countersigner is too
    // weak only when a row raises the floor. The initializer lets the other rows leave this out.
    int32_t minDigest = -1;       // POLICY_MIN_DIGEST, -1: the default
};

// The file countersigned by |row|'s attribute, its signature's certificates
// holding the RSA TSA and its root, under a policy that pins the code root
// and both TSA roots and checks no date.
void RunRow(const Row &row)
{
    SCOPED_TRACE(row.name);
    const CounterPki &p = CounterPki::Get();
    // Both certificates are needed by the PKCS #9 rows. Token rows get them too, but the row whose
    // token omits the TSA is still refused, which shows that a token's signer is not taken from
    // here.
    SignOptions o = SignatureOptions({p.tsa, p.tsaRoot});
    o.unauthenticatedAttributes = {row.make()};
    const Bytes file = authenticode::SignImage(Image(), p.leaf, o);
    PolicyPtr policy(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    // Pinning the three roots for every row means a refused chain fails for its planted fault and
    // not for want of trust. The 20 is the length of a SHA-1 thumbprint.
    for (const Cert *pinned : {&p.root, &p.tsaRoot, &p.ecRoot}) {
        ASSERT_EQ(TrustPolicyAddThumbprint(policy.get(), pinned->Thumbprint().data(), 20), 0);
    }
    if (row.minDigest != -1) {
        // The floor is set on the policy that also judges the file, so the image's signature has
        // to meet it as well for the calls below to return 0.
        ASSERT_EQ(TrustPolicySetOption(policy.get(), POLICY_MIN_DIGEST, row.minDigest), 0);
    }

    // The capture must start before the inspection, whose trace record is looked up further down.
    LogCapture log;
    SignatureReport *raw = nullptr;
    // Zero is expected for the refused rows too: a bad countersignature is recorded but does not
    // refuse the file.
    EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), 0) << log.Dump();
    // Ownership is taken before the first assertion on the report, so an early return from ASSERT
    // still frees it.
    const ReportPtr report(raw);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->signatureCount, 1u);
    EXPECT_EQ(report->signatures[0].verified, 1) << report->signatures[0].reason;
    // A refused countersignature is still listed. Were it dropped, there would be no record to
    // hold its reason.
    ASSERT_EQ(report->signatures[0].timestampCount, 1u);
    const ReportTimestamp &t = report->signatures[0].timestamps[0];
    EXPECT_EQ(t.kind, row.kind);
    EXPECT_EQ(t.verified, row.status == VERIFY_OK ? 1 : 0);
    EXPECT_EQ(t.status, row.status) << t.reason;
    EXPECT_EQ(std::string(t.reason), row.reason);
    EXPECT_EQ(std::string(t.tsa), row.tsa);
    // The claimed time is reported whether or not the countersignature verifies, so a reader of
    // the report must check |verified| before relying on it.
    EXPECT_EQ(t.time, k2021);
    // The record of the countersignature says the same, at trace priority.
    const char *what = row.kind == TIMESTAMP_RFC3161 ? "RFC 3161 timestamp" : "Countersignature";
    // When the signer was not found the brackets are empty. Two signers, for example, give "RFC
    // 3161 timestamp 0 at 2021-01-01T00:00:00Z by []: RFC 3161 timestamp refused: it does not have
    // exactly one signer".
    EXPECT_TRUE(log.Has(std::string(what) + " 0 at 2021-01-01T00:00:00Z by [" + row.tsa +
                            "]: " + (row.status == VERIFY_OK ? "verified" : row.reason) + "\n",
                        9))
        << log.Dump();

    VerifyResult r{};
    r.cbSize = sizeof r;
    // The same file and policy go through the plain verification as well, which has to agree with
    // the inspection that the file is good.
    EXPECT_EQ(VerifyMemory(policy.get(), file.data(), file.size(), &r), 0) << r.reason;
    EXPECT_EQ(r.status, VERIFY_OK);
    // Here, unlike in the report's record, an unverified time is withheld: 0 stands for no signing
    // time, so a refused countersignature cannot pass as a dated one.
    EXPECT_EQ(r.signingTime, row.status == VERIFY_OK ? k2021 : 0);
}

TEST(CountersignRefusals, EachInItsOwnWords)
{
    const CounterPki &p = CounterPki::Get();
    const std::string kTsa = Subject("Countersign TSA");
    const std::string kEcTsa = Subject("Countersign EC TSA");
    // These prefixes belong to refusals of the countersignature itself. Reasons from the climb of
    // the TSA's chain, such as those for CA rules, a failed link or dates, stand in the table
    // without one.
    const char *T = "RFC 3161 timestamp refused: ";
    const char *C = "Countersignature refused: ";
    auto t = [&](const char *text) { return std::string(T) + text; };
    auto c = [&](const char *text) { return std::string(C) + text; };
    const int32_t kToken = TIMESTAMP_RFC3161;
    const int32_t kLegacy = TIMESTAMP_PKCS9;
    // A context-specific [0] holding 20 octets takes the place of the issuer and serial number.
    // The bytes match no certificate, but the refusal is for the form and comes before any lookup.
    const Bytes keyId = der::Ctx(0, {der::Octets(Bytes(20, 0x5A))});

    // Lambdas that capture by reference use |p| and |keyId|, which live as long as the table. The
    // controls come first: if one fails, the refusals after it prove little, since the baseline
    // they alter is already broken.
    const Row rows[] = {
        // Controls: each kind, RSA and ECDSA, as made here, verifies.
        {"control: an RSA token", [] { return RsaToken(); }, kToken, VERIFY_OK, "", kTsa},
        {"control: an ECDSA token", [] { return EcToken(); }, kToken, VERIFY_OK, "", kEcTsa},
        {"control: a PKCS #9 countersignature", [] { return Legacy(); }, kLegacy, VERIFY_OK, "", kTsa},

        // The token's own shape and imprint.
        {"two signers", [] { return RsaToken([](TokenOptions &s) { s.signerCount = 2; }); }, kToken,
         VERIFY_ERR_MALFORMED, t("it does not have exactly one signer"), ""},
        {"no signer", [] { return RsaToken([](TokenOptions &s) { s.signerCount = 0; }); }, kToken,
         VERIFY_ERR_MALFORMED, t("it does not have exactly one signer"), ""},
        {"the signer's contentType is data",
         [] { return RsaToken([](TokenOptions &s) { s.signer.contentType = "1.2.840.113549.1.7.1"; }); }, kToken,
         VERIFY_ERR_SIGNER, t("its signer's contentType is not TSTInfo"), ""},
        {"the signer has no contentType", [] { return RsaToken([](TokenOptions &s) { s.signer.contentType = ""; }); },
         kToken, VERIFY_ERR_SIGNER, t("its signer's contentType is not TSTInfo"), ""},
        {"an MD5 imprint under the default floor",
         [] { return RsaToken([](TokenOptions &s) { s.imprintDigest = Digest::kMd5; }); }, kToken, VERIFY_ERR_WEAK,
         t("its digest MD5 is weaker than the policy's floor SHA1"), ""},

        // The countersigner's SignerInfo, digests and algorithms.
        {"a version that is no INTEGER",
         [] { return RsaToken([](TokenOptions &s) { s.signer.version = der::Octets({1}); }); }, kToken,
         VERIFY_ERR_MALFORMED, t("its SignerInfo is not a SEQUENCE"), ""},
        {"PKCS #9: a version that is no INTEGER",
         [] { return Legacy([](LegacyOptions &s) { s.signer.version = der::Octets({1}); }); }, kLegacy,
         VERIFY_ERR_MALFORMED, c("its SignerInfo is not a SEQUENCE"), ""},
        {"a signer named by key identifier", [&] { return RsaToken([&](TokenOptions &s) { s.signer.sid = keyId; }); },
         kToken, VERIFY_ERR_MALFORMED, t("its signer is not named by issuer and serial number"), ""},
        {"an unknown digest algorithm",
         [] { return RsaToken([](TokenOptions &s) { s.signer.digestOid = "1.2.3.4"; }); }, kToken,
         VERIFY_ERR_MALFORMED, t("its digest algorithm is unknown"), ""},
        {"PKCS #9: a SHA-1 countersigner under a SHA-256 floor",
         [] { return Legacy([](LegacyOptions &s) { s.signer.digest = Digest::kSha1; }); }, kLegacy, VERIFY_ERR_WEAK,
         c("its digest SHA1 is weaker than the policy's floor SHA256"), "", HASH_SHA256},
        {"ecdsa-with-SHA384 over a SHA-256 digestAlgorithm",
         [] { return EcToken([](TokenOptions &s) { s.signer.signatureOid = kEcdsaWithSha384; }); }, kToken,
         VERIFY_ERR_MALFORMED, t("its signature algorithm names SHA384, another digest than its digestAlgorithm SHA256"),
         ""},
        {"a signature algorithm neither RSA nor ECDSA",
         [] { return RsaToken([](TokenOptions &s) { s.signer.signatureOid = "1.2.3.4"; }); }, kToken,
         VERIFY_ERR_MALFORMED, t("its signature is neither RSA nor ECDSA"), ""},

        // The countersigner's certificate and key.
        {"the TSA's certificate not in the token", [&] { return Token(p.tsa, {p.tsaRoot.Der()}); }, kToken,
         VERIFY_ERR_SIGNER, t("its signing certificate is not embedded"), ""},
        {"an EC TSA that signs with RSA",
         [] { return EcToken([](TokenOptions &s) { s.signer.signatureOid = "1.2.840.113549.1.1.1"; }); }, kToken,
         VERIFY_ERR_SIGNER, t("its signing certificate has an EC key, and its signature is not ECDSA"), kEcTsa},
        {"an RSA TSA that names ECDSA",
         [] { return RsaToken([](TokenOptions &s) { s.signer.signatureOid = kEcdsaWithSha256; }); }, kToken,
         VERIFY_ERR_SIGNER, t("its signing certificate has no EC key, and its signature is ECDSA"), kTsa},
        {"a TSA key on secp256k1", [&] { return Token(p.k1Tsa, {p.k1Tsa.Der(), p.ecRoot.Der()}); }, kToken,
         VERIFY_ERR_SIGNER,
         t("its signing certificate has an EC key on curve 1.3.132.0.10, which is not P-256, P-384 or P-521"),
         Subject("Countersign secp256k1 TSA")},

        // The countersigner's attributes and signature.
        {"no messageDigest", [] { return RsaToken([](TokenOptions &s) { s.signer.omitMessageDigest = true; }); },
         kToken, VERIFY_ERR_SIGNER, t("it has no single messageDigest attribute"), kTsa},
        {"PKCS #9: two messageDigests",
         [] { return Legacy([](LegacyOptions &s) { s.signer.duplicateMessageDigest = true; }); }, kLegacy,
         VERIFY_ERR_SIGNER, c("it has no single messageDigest attribute"), kTsa},
        {"a messageDigest of another TSTInfo",
         [] { return RsaToken([](TokenOptions &s) { s.signer.messageDigest = Bytes(32, 0x11); }); }, kToken,
         VERIFY_ERR_SIGNER, t("its messageDigest is not the digest of its TSTInfo"), kTsa},
        {"257 attributes",
         [] {
             // The signer already has two attributes, contentType and messageDigest, so 255 more
             // make 257.
             return RsaToken([](TokenOptions &s) {
                 for (int i = 0; i < 255; ++i)
                     s.signer.extraAttributes.push_back(
                         der::Seq({der::Oid("1.2.3." + std::to_string(i + 1)), der::Set({der::Null()})}));
             });
         },
         kToken, VERIFY_ERR_SIGNER, t("its attributes cannot be digested"), kTsa},
        {"an ECDSA signature with a byte after it",
         [] { return EcToken([](TokenOptions &s) { s.signer.editSignature = [](Bytes &v) { v.push_back(0); }; }); },
         kToken, VERIFY_ERR_MALFORMED, t("its ECDSA signature value has bytes after its Ecdsa-Sig-Value"), kEcTsa},
        {"an ECDSA signature that does not verify",
         [] { return EcToken([](TokenOptions &s) { s.signer.editSignature = [](Bytes &v) { v.back() ^= 1; }; }); },
         kToken, VERIFY_ERR_SIGNER, t("its ECDSA signature does not verify"), kEcTsa},

        // The TSA's usages.
        {"a TSA without extendedKeyUsage", [&] { return Token(p.noEku, {p.noEku.Der(), p.tsaRoot.Der()}); },
         kToken, VERIFY_ERR_USAGE,
         t("its signing certificate has no extendedKeyUsage, which must list timeStamping"),
         Subject("Countersign TSA without extendedKeyUsage")},
        {"a TSA for code signing",
         [&] { return Token(p.codeSigningEku, {p.codeSigningEku.Der(), p.tsaRoot.Der()}); }, kToken,
         VERIFY_ERR_USAGE, t("its signing certificate's extendedKeyUsage does not list timeStamping"),
         Subject("Countersign TSA for code signing")},
        {"a TSA whose keyUsage lacks digitalSignature",
         [&] { return Token(p.noDigitalSignature, {p.noDigitalSignature.Der(), p.tsaRoot.Der()}); }, kToken,
         VERIFY_ERR_USAGE, t("its signing certificate's keyUsage lacks digitalSignature"),
         Subject("Countersign TSA without digitalSignature")},
        {"a TSA with an unknown critical extension",
         [&] { return Token(p.unknownCritical, {p.unknownCritical.Der(), p.tsaRoot.Der()}); }, kToken,
         VERIFY_ERR_CHAIN, "Certificate 0 carries the critical extension 1.2.3.4, which the library does not process",
         Subject("Countersign TSA with an unknown critical extension")},

        // The TSA's chain: its issuers' CA rules, a link, its dates.
        {"a TSA issued by a certificate that is not a CA", [&] { return TokenUnder(p.underNotCa, p.notCa); },
         kToken, VERIFY_ERR_CHAIN,
         "Certificate 1 is not a CA (no basicConstraints with cA TRUE) and may not issue certificate 0",
         Subject("Countersign TSA under a non-CA")},
        {"a TSA issued by a CA for code signing only", [&] { return TokenUnder(p.underCodeCa, p.codeCa); }, kToken,
         VERIFY_ERR_CHAIN,
         "Certificate 1 may not issue timestamping certificates: its extendedKeyUsage lists neither timeStamping "
         "nor anyExtendedKeyUsage",
         Subject("Countersign TSA under a code-signing CA")},
        {"a TSA issued by a CA without keyCertSign", [&] { return TokenUnder(p.underNoCertSign, p.noCertSign); },
         kToken, VERIFY_ERR_CHAIN, "Certificate 1 may not sign certificates: its keyUsage lacks keyCertSign",
         Subject("Countersign TSA under a CA without keyCertSign")},
        {"a TSA whose root's signature on it does not verify",
         [&] { return Token(p.forged, {p.forged.Der(), p.tsaRoot.Der()}); }, kToken, VERIFY_ERR_CHAIN,
         "hash check between parent and child failed.", Subject("Countersign forged TSA")},
        {"a TSA not yet valid at the token's time", [&] { return Token(p.late, {p.late.Der(), p.tsaRoot.Der()}); },
         kToken, VERIFY_ERR_TIME,
         "Certificate 0 [O=Quarnel Countersign Test, CN=Countersign TSA from 2022] is not valid at "
         "2021-01-01T00:00:00Z: it is valid from 2022-01-01T00:00:00Z to 2045-12-31T23:59:59Z",
         Subject("Countersign TSA from 2022")},
    };
    // A fatal assertion inside RunRow returns from that function alone, so the rows after a failed
    // one still run.
    for (const Row &row : rows)
        RunRow(row);
}

// A PKCS #9 countersignature over a signature without a value: it has
// nothing to be the digest of. The signature itself is refused for it.
TEST(CountersignRefusals, OverASignatureWithoutValue)
{
    // RunRow cannot be used for this case, as it requires the file to verify.
    const CounterPki &p = CounterPki::Get();
    SignOptions o = SignatureOptions({p.tsa, p.tsaRoot});
    // Only the outer signature loses its value. Legacy() still digests the ordinary one from
    // SignatureValue(), so the countersignature is well formed and lacks just the thing it should
    // cover.
    o.emptySignature = true;
    o.unauthenticatedAttributes = {Legacy()};
    const Bytes file = authenticode::SignImage(Image(), p.leaf, o);
    PolicyPtr policy(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    // The EC root is not pinned here because nothing in this file is issued under it.
    for (const Cert *pinned : {&p.root, &p.tsaRoot}) {
        ASSERT_EQ(TrustPolicyAddThumbprint(policy.get(), pinned->Thumbprint().data(), 20), 0);
    }
    SignatureReport *raw = nullptr;
    // The failure is the outer signature's own, for its missing value. The report is still
    // produced and can be examined.
    EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), -1);
    const ReportPtr report(raw);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->signatureCount, 1u);
    EXPECT_EQ(report->signatures[0].verified, 0);
    // The countersignature is judged and recorded even though the signature that carries it is
    // refused.
    ASSERT_EQ(report->signatures[0].timestampCount, 1u);
    const ReportTimestamp &t = report->signatures[0].timestamps[0];
    EXPECT_EQ(t.verified, 0);
    EXPECT_EQ(t.status, VERIFY_ERR_SIGNER);
    EXPECT_STREQ(t.reason, "Countersignature refused: the signature has no value");
    // The time is read from the countersignature's attributes, so it is known although there is no
    // value to check it against.
    EXPECT_EQ(t.time, k2021);
}

}  // namespace
}  // namespace quarnel::test
