// SPDX-License-Identifier: Apache-2.0
// Timestamps and the time policy: certificate dates under TIME_AT and
// TIME_NOW, RFC 3161 tokens made by osslsigncode's built-in TSA and PKCS #9
// countersignatures made here, TIME_SIGNING with a leaf that expired after
// signing, a timestamp made after it expired, a token over another
// signature, an untrusted TSA, timestamp anchors, a lifetime-signing leaf,
// and the times read compared with what osslsigncode prints.
#include <gtest/gtest.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "handles.h"
#include "log_capture.h"
#include "pkcs7_blob.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::Layout;
using authenticode::SignOptions;
using pki::Digest;

// Both the leaf's CN and the publisher that the policies accept. The date test also spells the
// name out in an expected reason, "Certificate 0 [CN=Pravik Technology Inc.]", so a change here
// has to be made there too.
constexpr char kPublisher[] = "Pravik Technology Inc.";
// An extended key usage that takes away a timestamp's benefit: a leaf that carries it is judged at
// the given time or the clock, even when a verified timestamp lies inside its validity.
constexpr char kLifetimeSigning[] = "1.3.6.1.4.1.311.10.3.13";

// Unix seconds of a few dates.
constexpr int64_t k2015 = 1420070400;  // 2015-01-01T00:00:00Z
// The same instant as the notBefore "190101000000Z" that most leaves here use, so it tests the
// lower edge of a validity.
constexpr int64_t k2019 = 1546300800;  // 2019-01-01T00:00:00Z
// Inside the 2019 to 2022 validity of the usual expired leaf. One second less is
// 2020-12-31T23:59:59Z, which the edge cases use as a notAfter.
constexpr int64_t k2021 = 1609459200;  // 2021-01-01T00:00:00Z
// A year after the usual leaf's notAfter of 2022-01-01, so a signature stamped or judged at this
// time is too late.
constexpr int64_t k2023 = 1672531200;  // 2023-01-01T00:00:00Z


// Returns a profile and not an issued certificate, so that a caller can still change fields before
// pki::Issue, as the test with a short-lived root does with the dates.
pki::CertProfile Ca(const std::string &cn, int slot, uint8_t serial)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"O", "Quarnel Time Test", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    s.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    s.keySlot = slot;
    // From 2010 to the end of 2049, wider than the times the tests check at, so the leaf's dates
    // decide the outcome unless a test narrows the CA's own. The first string has a two-digit year
    // (UTCTime), the second a four-digit one (GeneralizedTime).
    s.notBefore = "100101000000Z";
    s.notAfter = "20491231235959Z";
    return s;
}

// A leaf for the publisher, valid between the two times (ASN.1 text).
pki::Cert Leaf(const pki::Cert &issuer, const std::string &notBefore, const std::string &notAfter,
               std::vector<std::string> eku = {pki::kEkuCodeSigning}, uint8_t serial = 0x30)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"CN", kPublisher, pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = std::move(eku);
    // Every leaf uses this slot and, by default, serial 0x30, so the leaves under one issuer
    // differ only in their dates and key usages.
    s.keySlot = 22;
    // Taken as ASN.1 text and not as a number, because the date cases need to choose the form:
    // "190101000000Z" and "20190101000000Z" are the same moment written in two ways.
    s.notBefore = notBefore;
    s.notAfter = notAfter;
    return pki::Issue(s, &issuer);
}

// The default validity starts at 2015-01-01, which is exactly k2015. A token stamped at k2015 is
// therefore still inside the TSA's own validity, and the case "stamped before it was issued" fails
// on the leaf's dates and not on the TSA's.
pki::Cert Tsa(const pki::Cert &issuer, const std::string &cn, int slot, uint8_t serial,
              const std::string &notBefore = "150101000000Z", const std::string &notAfter = "20451231235959Z")
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"O", "Quarnel Time Test", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuTimeStamping};
    // RFC 3161 wants time stamping as the only extended usage of a TSA certificate, and wants it
    // critical.
    s.extendedKeyUsageCritical = true;
    s.keySlot = slot;
    s.notBefore = notBefore;
    s.notAfter = notAfter;
    return pki::Issue(s, &issuer);
}

// Two separate hierarchies for TSAs beside the one for code signing. Policy() pins root and
// tsaRoot, so a token from otherTsa differs from one by tsa only in who trusts it.
struct TimePki {
    pki::Cert root, intermediate;
    pki::Cert tsaRoot, tsa;            // the TSA the tests trust
    pki::Cert otherTsaRoot, otherTsa;  // one nothing trusts
    static const TimePki &Get()
    {
        // Built once, on the first call, and shared by the tests for the rest of the process. That
        // is why tests may keep pointers such as &p.tsa in their case tables. The object is const,
        // so no test can change it for another.
        static const TimePki p = [] {
            TimePki t;
            // Each issuer has to be issued before the certificate it signs, since pki::Issue takes
            // the finished issuer. The roots are issued without one.
            t.root = pki::Issue(Ca("Quarnel Time Root", 20, 0x20));
            t.intermediate = pki::Issue(Ca("Quarnel Time Code Signing CA", 21, 0x21), &t.root);
            t.tsaRoot = pki::Issue(Ca("Quarnel TSA Root", 23, 0x23));
            t.tsa = Tsa(t.tsaRoot, "Quarnel Test TSA", 24, 0x24);
            t.otherTsaRoot = pki::Issue(Ca("Quarnel Other TSA Root", 25, 0x25));
            t.otherTsa = Tsa(t.otherTsaRoot, "Quarnel Other TSA", 26, 0x26);
            return t;
        }();
        return p;
    }
};

// Quotes a path for the shell command lines below. It escapes nothing, so the text must not hold a
// single quote itself.
std::string Quote(const std::string &s) { return "'" + s + "'"; }

// osslsigncode signs |image| with |leaf| (chain: leaf, intermediate, root)
// and, when |tsa| is given, timestamps it with its built-in TSA at |at|.
Bytes OsslSignAt(const Bytes &image, const pki::Cert &leaf, const pki::Cert *tsa, const pki::Cert *tsaRoot, int64_t at,
                 std::string *pLog = nullptr, bool bNest = false)
{
    const TimePki &p = TimePki::Get();
    // Leaf first, then its issuers. The signed file has to embed the intermediate, since the
    // policy pins only the root and the verifier climbs from the leaf through the embedded
    // certificates.
    std::string pem = leaf.Pem() + p.intermediate.Pem() + p.root.Pem();
    const std::string chain = WriteTemp("chain.pem", Bytes(pem.begin(), pem.end()));
    const std::string key = leaf.WriteKeyPem();
    const std::string in = WriteTemp("unsigned.exe", image);
    const std::string out = TempPath("signed.exe");
    const std::string log = TempPath("osslsigncode.log");
    // With -nest, osslsigncode adds a further signature to an image that is already signed;
    // without it there is a single signature. The caller then passes the signed bytes as |image|.
    std::string command = "osslsigncode sign " + std::string(bNest ? "-nest " : "") + "-certs " + Quote(chain) +
                          " -key " + Quote(key) + " -h sha256";
    // |tsaRoot| is dereferenced whenever |tsa| is set, so the two are given together or both left
    // null. Without a TSA, |at| has no effect.
    if (tsa != nullptr) {
        std::string tsaPem = tsa->Pem() + tsaRoot->Pem();
        const std::string tsaChain = WriteTemp("tsa.pem", Bytes(tsaPem.begin(), tsaPem.end()));
        command += " -TSA-certs " + Quote(tsaChain) + " -TSA-key " + Quote(tsa->WriteKeyPem()) + " -TSA-time " +
                   std::to_string(at);
    }
    // Both output streams go to the log file, so that a failure can be reported with the tool's
    // own words.
    command += " -in " + Quote(in) + " -out " + Quote(out) + " >" + Quote(log) + " 2>&1";
    const int rc = RunCommand(command);
    // Read before the exit code is looked at, so that |pLog| is filled on failure as well.
    const Bytes text = ReadFile(log);
    if (pLog != nullptr)
        *pLog = std::string(text.begin(), text.end());
    // ADD_FAILURE marks the test as failed but does not end it. The empty result lets the caller
    // stop with ASSERT_FALSE(file.empty()).
    if (rc != 0) {
        ADD_FAILURE() << "osslsigncode failed: " << std::string(text.begin(), text.end());
        return {};
    }
    return ReadFile(out);
}

// A policy: the publisher, the code-signing root pinned, and the options.
PolicyPtr Policy(int64_t time, int64_t value = -1, bool bTrustTsaRoot = true)
{
    // A |value| of -1 means that POLICY_TIME_VALUE is never set, which differs from setting it:
    // TIME_AT is then unusable, and TIME_SIGNING and TIME_AUTO fall back to the clock. The checks
    // are EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a value.
    const TimePki &p = TimePki::Get();
    PolicyPtr policy(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    const Bytes root = p.root.Thumbprint();
    // 20 is the length in bytes of a SHA-1 thumbprint.
    EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), root.data(), 20), 0);
    // The TSA's root is pinned in the same way as the code-signing root. Such thumbprints count
    // for TSAs only while the policy has no timestamp anchor, as UntrustedTsaAndTimestampAnchors
    // shows.
    if (bTrustTsaRoot) {
        const Bytes tsaRoot = p.tsaRoot.Thumbprint();
        EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), tsaRoot.data(), 20), 0);
    }
    EXPECT_EQ(TrustPolicySetOption(policy.get(), POLICY_TIME, time), 0);
    if (value != -1) {
        EXPECT_EQ(TrustPolicySetOption(policy.get(), POLICY_TIME_VALUE, value), 0);
    }
    return policy;
}

// Verifies |file| and returns the full result. Tests go through here so that each verification
// also checks that the return value and the status agree.
VerifyResult Verify(const TrustPolicy *policy, const Bytes &file)
{
    VerifyResult r{};
    // Has to be set before the call: it tells the library the size of the structure the caller was
    // built with.
    r.cbSize = sizeof r;
    const int32_t ret = VerifyMemory(policy, file.data(), file.size(), &r);
    // The return value is 0 exactly when the status is VERIFY_OK. This holds for expected refusals
    // too, so a test can look at the status alone.
    EXPECT_EQ(ret == 0, r.status == VERIFY_OK) << r.reason;
    return r;
}

// The countersignature tests sign one call's image to learn the signature value and another call's
// image for the final file, so two calls have to give the same bytes.
Bytes Image() { return authenticode::TestImage(Layout::kPe32Plus); }

// ---------------------------------------------------------------------------
// Dates, without timestamps.

// The leaf's validity read in each form, judged at a given time: UTCTime
// years 50-99 are 19xx, 00-49 20xx; GeneralizedTime as written; the edges
// are inside; a validity in another form is unreadable under a time and
// ignored without one.
TEST(TimePolicy, CertificateDatesAtAGivenTime)
{
    const TimePki &p = TimePki::Get();
    struct Case {
        const char *notBefore;
        const char *notAfter;
        int64_t at;
        int32_t status;
        const char *reason;  // part of it
    } cases[] = {
        {"190101000000Z", "220101000000Z", k2021, VERIFY_OK, ""},
        {"190101000000Z", "220101000000Z", k2023, VERIFY_ERR_TIME,
         "is not valid at 2023-01-01T00:00:00Z: it is valid from 2019-01-01T00:00:00Z to 2022-01-01T00:00:00Z"},
        {"190101000000Z", "220101000000Z", k2015, VERIFY_ERR_TIME, "is not valid at 2015-01-01T00:00:00Z"},
        {"190101000000Z", "220101000000Z", k2019, VERIFY_OK, ""},           // notBefore itself
        {"190101000000Z", "201231235959Z", k2021 - 1, VERIFY_OK, ""},        // notAfter itself
        {"190101000000Z", "201231235959Z", k2021, VERIFY_ERR_TIME, "to 2020-12-31T23:59:59Z"},
        {"20190101000000Z", "20491231235959Z", k2021, VERIFY_OK, ""},
        {"990101000000Z", "20491231235959Z", k2021, VERIFY_OK, ""},          // 1999
        {"490101000000Z", "20491231235959Z", k2021, VERIFY_ERR_TIME, "valid from 2049-01-01T00:00:00Z"},
        {"20200229120000Z", "20491231235959Z", k2021, VERIFY_OK, ""},        // a leap day
    };
    // The two upper-edge rows differ by one second. With notAfter "201231235959Z", the time k2021
    // - 1 is 1609459199, notAfter itself, and passes; k2021 is 1609459200 and is refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.notBefore) + " " + c.notAfter + " at " + std::to_string(c.at));
        const pki::Cert leaf = Leaf(p.intermediate, c.notBefore, c.notAfter);
        SignOptions o;
        o.certificates = {leaf, p.intermediate, p.root};
        const Bytes file = authenticode::SignImage(Image(), leaf, o);
        // TIME_AT judges the whole chain at c.at, whatever the clock says, so these rows give the
        // same result on any day.
        PolicyPtr policy = Policy(TIME_AT, c.at);
        const VerifyResult r = Verify(policy.get(), file);
        EXPECT_EQ(r.status, c.status) << r.reason;
        EXPECT_NE(std::string(r.reason).find(c.reason), std::string::npos) << r.reason;
        if (c.status != VERIFY_OK) {
            // Index 0 is the leaf. The CAs are valid at each of these times, so a refusal that
            // named another certificate would mean that the wrong dates were read.
            EXPECT_NE(std::string(r.reason).find("Certificate 0 [CN=Pravik Technology Inc.]"), std::string::npos)
                << r.reason;
        }
        // No date is checked without a time policy.
        PolicyPtr none = Policy(TIME_NONE);
        // The same bytes verify once dates are left out, which proves that the refusals above came
        // from the dates and not from the signature or the chain.
        EXPECT_EQ(Verify(none.get(), file).status, VERIFY_OK);
    }
}

// Every certificate of the chain counts, the root trusted by thumbprint too;
// TIME_NOW reads the clock; TIME_AT without a value is an unusable policy.
TEST(TimePolicy, EveryCertificateOfTheChainAndTheClock)
{
    const TimePki &p = TimePki::Get();
    // Valid from 2020 to 2022 only. The intermediate and the leaf below it run from 2010 to 2049,
    // so under the clock this root is the only certificate out of its dates.
    pki::CertProfile shortRoot = Ca("Quarnel Short Root", 27, 0x27);
    shortRoot.notBefore = "200101000000Z";
    shortRoot.notAfter = "220101000000Z";
    const pki::Cert root = pki::Issue(shortRoot);
    // Same name and key slot as the shared intermediate, but with its own serial and issued by the
    // short-lived root.
    pki::CertProfile interProfile = Ca("Quarnel Time Code Signing CA", 21, 0x28);
    const pki::Cert inter = pki::Issue(interProfile, &root);
    const pki::Cert leaf = Leaf(inter, "100101000000Z", "20491231235959Z");
    SignOptions o;
    o.certificates = {leaf, inter, root};
    const Bytes file = authenticode::SignImage(Image(), leaf, o);

    // Built by hand because Policy() pins the shared root, while this chain ends at another one.
    PolicyPtr policy(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    const Bytes thumb = root.Thumbprint();
    ASSERT_EQ(TrustPolicyAddThumbprint(policy.get(), thumb.data(), 20), 0);
    ASSERT_EQ(TrustPolicySetOption(policy.get(), POLICY_TIME, TIME_NOW), 0);
    VerifyResult r = Verify(policy.get(), file);
    EXPECT_EQ(r.status, VERIFY_ERR_TIME);
    // Certificates are numbered from the leaf: 0 is the leaf, 1 the intermediate, 2 the root. The
    // expected text stops before the time, which depends on the clock.
    EXPECT_NE(std::string(r.reason).find("Certificate 2 [O=Quarnel Time Test, CN=Quarnel Short Root] is not valid at"),
              std::string::npos)
        << r.reason;

    // A valid leaf under TIME_NOW verifies; the clock is read, not a value.
    const pki::Cert good = Leaf(p.intermediate, "100101000000Z", "20491231235959Z");
    SignOptions g;
    g.certificates = {good, p.intermediate, p.root};
    PolicyPtr now = Policy(TIME_NOW, k2015);  // the value does not count under TIME_NOW
    EXPECT_EQ(Verify(now.get(), authenticode::SignImage(Image(), good, g)).status, VERIFY_OK);

    // No value is passed, so POLICY_TIME_VALUE stays unset.
    PolicyPtr unset = Policy(TIME_AT);
    // This file's chain ends at a root that the policy does not pin, and still the answer is the
    // policy error: an unusable policy is refused ahead of any verdict on the chain.
    r = Verify(unset.get(), file);
    EXPECT_EQ(r.status, VERIFY_ERR_POLICY);
    EXPECT_STREQ(r.reason, "Policy refused: its time policy TIME_AT has no POLICY_TIME_VALUE");

    PolicyPtr bad(TrustPolicyCreate());
    // A number that is no known time policy is refused by the setter, so it never reaches a
    // verification.
    EXPECT_EQ(TrustPolicySetOption(bad.get(), POLICY_TIME, 5), -1);
    EXPECT_EQ(TrustPolicySetOption(bad.get(), POLICY_TIME, -1), -1);
}

// The older entry points check no date, whatever the certificates say.
TEST(TimePolicy, VerifySignatureChecksNoDate)
{
    const TimePki &p = TimePki::Get();
    // Expired since 2020-01-01, so this test would fail if VerifySignature looked at the clock.
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "200101000000Z");
    SignOptions o;
    o.certificates = {leaf, p.intermediate, p.root};
    const std::string path = WriteTemp("expired.exe", authenticode::SignImage(Image(), leaf, o));
    // Has to be a named object: a temporary would be destroyed at the end of this statement,
    // before VerifySignature runs.
    authenticode::ScopedTrust trust(p.root.Thumbprint());
    EXPECT_EQ(VerifySignature(path.c_str()), 0);
}

// ---------------------------------------------------------------------------
// RFC 3161 tokens.

struct TimestampCase {
    const char *name;
    // Each leaf of this test starts on 2019-01-01, so with this date the row fixes the whole
    // validity.
    const char *leafNotAfter;
    int64_t stampedAt;
    bool bLifetime;
    int32_t signingStatus;  // under TIME_SIGNING
    // Expected under all three time policies of the loop, also where the file is refused: it
    // records what the token says, not whether the leaf passed.
    int64_t signingTime;    // VerifyResult.signingTime
    int32_t nowStatus;      // under TIME_NOW
};

// A leaf valid 2019-2022 (or still valid), timestamped by the trusted TSA.
TEST(Timestamp, Rfc3161UnderEachTimePolicy)
{
    // These tests need the external program to make their tokens. Where it is missing they are
    // skipped and do not fail.
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const TimePki &p = TimePki::Get();
    // The first and fourth rows have the same dates and the same stamp. The plain leaf passes
    // TIME_SIGNING at 2021; the lifetime-signing leaf is judged at the clock, when it has expired,
    // and fails. The rows count on a clock between 2022 and the end of 2049.
    const TimestampCase cases[] = {
        {"expired after signing", "220101000000Z", k2021, false, VERIFY_OK, k2021, VERIFY_ERR_TIME},
        {"stamped after it expired", "220101000000Z", k2023, false, VERIFY_ERR_TIME, k2023, VERIFY_ERR_TIME},
        {"stamped before it was issued", "220101000000Z", k2015, false, VERIFY_ERR_TIME, k2015, VERIFY_ERR_TIME},
        {"lifetime signing, expired", "220101000000Z", k2021, true, VERIFY_ERR_TIME, k2021, VERIFY_ERR_TIME},
        {"lifetime signing, valid", "20491231235959Z", k2021, true, VERIFY_OK, k2021, VERIFY_OK},
        {"still valid", "20491231235959Z", k2021 + 12345, false, VERIFY_OK, k2021 + 12345, VERIFY_OK},
    };
    for (const TimestampCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> eku = {pki::kEkuCodeSigning};
        if (c.bLifetime)
            eku.push_back(kLifetimeSigning);
        const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", c.leafNotAfter, eku);
        const Bytes file = OsslSignAt(Image(), leaf, &p.tsa, &p.tsaRoot, c.stampedAt);
        ASSERT_FALSE(file.empty());

        // No time value is given, so where the timestamp cannot serve, the clock decides.
        PolicyPtr signing = Policy(TIME_SIGNING);
        VerifyResult r = Verify(signing.get(), file);
        EXPECT_EQ(r.status, c.signingStatus) << r.reason;
        EXPECT_EQ(r.signingTime, c.signingTime);
        PolicyPtr now = Policy(TIME_NOW);
        r = Verify(now.get(), file);
        EXPECT_EQ(r.status, c.nowStatus) << r.reason;
        EXPECT_EQ(r.signingTime, c.signingTime);  // read whatever the time policy
        // Each row verifies without dates, so the refusals above are due to the time alone.
        PolicyPtr none = Policy(TIME_NONE);
        r = Verify(none.get(), file);
        EXPECT_EQ(r.status, VERIFY_OK) << r.reason;
        EXPECT_EQ(r.signingTime, c.signingTime);
    }
}

// The lifetime-signing leaf under TIME_SIGNING with a given time: checked at
// that time, not at the timestamp's.
TEST(Timestamp, LifetimeSigningLeafAtTheGivenTime)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const TimePki &p = TimePki::Get();
    // The same dates as the usual expired leaf, so only the added usage can make the timestamp's
    // time irrelevant.
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "220101000000Z", {pki::kEkuCodeSigning, kLifetimeSigning});
    const Bytes file = OsslSignAt(Image(), leaf, &p.tsa, &p.tsaRoot, k2021);
    ASSERT_FALSE(file.empty());
    // One day after the timestamp, 2021-01-02. It is still inside the leaf's validity, yet differs
    // from k2021, so checkedAt shows which of the two times was used.
    PolicyPtr inside = Policy(TIME_SIGNING, k2021 + 86400);
    const VerifyResult ok = Verify(inside.get(), file);
    EXPECT_EQ(ok.status, VERIFY_OK);
    // The result names the time that decided the signer, not the timestamp's.
    EXPECT_EQ(ok.signingTime, k2021);
    EXPECT_EQ(ok.checkedAt, k2021 + 86400);
    EXPECT_EQ(ok.timeSource, TIME_SOURCE_GIVEN);
    // The timestamp of 2021 still verifies and lies inside the leaf's dates, but the given time is
    // past the notAfter of 2022-01-01 and it is the one that counts.
    PolicyPtr outside = Policy(TIME_SIGNING, k2023);
    const VerifyResult r = Verify(outside.get(), file);
    EXPECT_EQ(r.status, VERIFY_ERR_TIME);
    EXPECT_NE(std::string(r.reason).find("is not valid at 2023-01-01T00:00:00Z"), std::string::npos) << r.reason;
}

// A TSA that nothing trusts: the token does not verify, which refuses
// nothing by itself; TIME_SIGNING then falls back to the given time or the
// clock. A timestamp anchor trusts it, and then only timestamp anchors
// trust TSAs.
TEST(Timestamp, UntrustedTsaAndTimestampAnchors)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const TimePki &p = TimePki::Get();
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "220101000000Z");
    // The token is well made and covers the right signature. Only the trust in its TSA is missing.
    const Bytes file = OsslSignAt(Image(), leaf, &p.otherTsa, &p.otherTsaRoot, k2021);
    ASSERT_FALSE(file.empty());

    {
        // Has to exist before the verification whose trace it collects.
        LogCapture log;
        // Timestamps are read and judged even when no date is checked, which is why the trace
        // below appears under TIME_NONE.
        PolicyPtr none = Policy(TIME_NONE);
        const VerifyResult r = Verify(none.get(), file);
        EXPECT_EQ(r.status, VERIFY_OK) << r.reason;
        // 0 stands for no verified timestamp. The time the token claims appears in the trace only.
        EXPECT_EQ(r.signingTime, 0);
        EXPECT_TRUE(log.HasSubstring("RFC 3161 timestamp 0 at 2021-01-01T00:00:00Z by [O=Quarnel Time Test, CN=Quarnel "
                                     "Other TSA]: Chain ends untrusted at certificate "))
            << log.Dump();
        EXPECT_TRUE(log.HasSubstring("[O=Quarnel Time Test, CN=Quarnel Other TSA Root], thumbprint ")) << log.Dump();
    }
    PolicyPtr signing = Policy(TIME_SIGNING);
    EXPECT_EQ(Verify(signing.get(), file).status, VERIFY_ERR_TIME);  // the clock: expired
    PolicyPtr given = Policy(TIME_SIGNING, k2021);
    EXPECT_EQ(Verify(given.get(), file).status, VERIFY_OK);  // no verified timestamp: the given time

    // A timestamp anchor for the other TSA's root.
    PolicyPtr anchored = Policy(TIME_SIGNING);
    // An anchor is given as the whole certificate in DER, unlike the trusted roots, which are
    // given as thumbprints.
    const Bytes otherRoot = p.otherTsaRoot.Der();
    ASSERT_EQ(TrustPolicyAddTimestampAnchor(anchored.get(), otherRoot.data(), static_cast<uint32_t>(otherRoot.size())), 0);
    VerifyResult r = Verify(anchored.get(), file);
    EXPECT_EQ(r.status, VERIFY_OK) << r.reason;
    EXPECT_EQ(r.signingTime, k2021);

    // With a timestamp anchor, the policy's own thumbprints no longer trust TSAs.
    const Bytes byOwnTrust = OsslSignAt(Image(), leaf, &p.tsa, &p.tsaRoot, k2021);
    r = Verify(anchored.get(), byOwnTrust);
    EXPECT_EQ(r.status, VERIFY_ERR_TIME) << r.reason;
    EXPECT_EQ(r.signingTime, 0);
    PolicyPtr pem = Policy(TIME_SIGNING);
    // The text before the first certificate has to be skipped, and |added| counts only the
    // certificates taken.
    const std::string text = "junk\n" + p.tsaRoot.Pem();
    uint32_t added = 0;
    ASSERT_EQ(TrustPolicyAddTimestampAnchorsPem(pem.get(), text.data(), text.size(), &added), 0);
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(Verify(pem.get(), byOwnTrust).signingTime, k2021);
    EXPECT_EQ(TrustPolicyAddTimestampAnchor(pem.get(), otherRoot.data(), 3), -1);  // after its use, and not DER
}

// The unsigned attribute |oid| of a signed file's signer, as DER.
Bytes TokenAttributeOf(const Bytes &file, const char *oid)
{
    const Bytes blob = Pkcs7BlobOf(file);
    // d2i_PKCS7 moves the pointer it is given past what it read, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char *q = blob.data();
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &q, static_cast<long>(blob.size())), PKCS7_free);
    if (!p7)
        return {};
    // Only the first signer is looked at. The pointer belongs to |p7| and must not be freed or
    // outlive it. For an empty list it is null, which the loop condition checks.
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    // The 1 makes OpenSSL accept only the dotted form of an OID, not a name.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> want(OBJ_txt2obj(oid, 1), ASN1_OBJECT_free);
    // The count is -1 when the signer has no unsigned attributes at all, so the loop then does not
    // run and the function returns empty.
    for (int i = 0; si != nullptr && i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
        X509_ATTRIBUTE *a = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(a), want.get()) != 0)
            continue;
        unsigned char *out = nullptr;
        // With |out| null, OpenSSL allocates the buffer, which has to be released with
        // OPENSSL_free. A failure gives a negative length, and std::max turns that into an empty
        // result.
        const int n = i2d_X509_ATTRIBUTE(a, &out);
        Bytes der(out, out + std::max(n, 0));
        OPENSSL_free(out);
        return der;
    }
    return {};
}

// A token whose message imprint is another signature's value is not this
// signature's timestamp.
TEST(Timestamp, TokenOfAnotherSignature)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const TimePki &p = TimePki::Get();
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "220101000000Z");
    // The PE32 image is not the PE32+ image signed below, so the two signature values differ
    // although leaf and key are the same.
    const Bytes stamped = OsslSignAt(authenticode::TestImage(Layout::kPe32), leaf, &p.tsa, &p.tsaRoot, k2021);
    const Bytes token = TokenAttributeOf(stamped, "1.3.6.1.4.1.311.3.3.1");
    ASSERT_FALSE(token.empty());
    SignOptions o;
    o.certificates = {leaf, p.intermediate, p.root};
    // Unsigned attributes are not covered by the signer's signature, so the foreign token can be
    // put in without breaking the signature itself.
    o.unauthenticatedAttributes = {token};
    const Bytes file = authenticode::SignImage(Image(), leaf, o);
    LogCapture log;
    // The leaf has expired by the clock. The given time lets the file verify and so shows that the
    // refused token does no harm beyond giving no signing time.
    PolicyPtr signing = Policy(TIME_SIGNING, k2021);
    const VerifyResult r = Verify(signing.get(), file);
    EXPECT_EQ(r.status, VERIFY_OK) << r.reason;  // at the given time
    EXPECT_EQ(r.signingTime, 0);
    EXPECT_TRUE(log.HasSubstring("RFC 3161 timestamp refused: its message imprint is not the digest of the signature value"))
        << log.Dump();
}


// The report holds each signature's countersignatures: kind, time, TSA and
// verdict, verified or not.
TEST(Timestamp, ReportedPerSignature)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const TimePki &p = TimePki::Get();
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "20491231235959Z");
    struct Case {
        const pki::Cert *tsa;
        const pki::Cert *tsaRoot;
        int32_t verified;
        int32_t status;
        const char *tsaName;
        const char *reason;  // its start
    } cases[] = {
        {&p.tsa, &p.tsaRoot, 1, VERIFY_OK, "O=Quarnel Time Test, CN=Quarnel Test TSA", ""},
        {&p.otherTsa, &p.otherTsaRoot, 0, VERIFY_ERR_UNTRUSTED, "O=Quarnel Time Test, CN=Quarnel Other TSA",
         "Chain ends untrusted at certificate "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tsaName);
        const Bytes file = OsslSignAt(Image(), leaf, c.tsa, c.tsaRoot, k2021);
        // Without a time policy the file passes in both cases, so the report's verdict on the
        // timestamp is seen apart from the verdict on the file.
        PolicyPtr policy = Policy(TIME_NONE);
        SignatureReport *raw = nullptr;
        EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), 0);
        // The caller owns the report. It is wrapped before the first ASSERT, so an early return
        // from the test still frees it.
        std::unique_ptr<SignatureReport, ReportFree> report(raw);
        ASSERT_NE(report, nullptr);
        ASSERT_EQ(report->signatureCount, 1u);
        const ReportSignature &s = report->signatures[0];
        ASSERT_EQ(s.timestampCount, 1u);
        const ReportTimestamp &t = s.timestamps[0];
        EXPECT_EQ(t.kind, TIMESTAMP_RFC3161);
        EXPECT_EQ(t.time, k2021);
        EXPECT_STREQ(t.tsa, c.tsaName);
        EXPECT_EQ(t.verified, c.verified);
        EXPECT_EQ(t.status, c.status);
        // rfind with position 0 can match only at the start, so this is a test for a prefix. The
        // full reason goes on with details of the certificate.
        EXPECT_EQ(std::string(t.reason).rfind(c.reason, 0), 0u) << t.reason;
        // The reason is a single line without a line end, so a caller can print it in text of its
        // own.
        EXPECT_EQ(std::string(t.reason).find('\n'), std::string::npos);
        // The TSA's chain as climbed, from the token's own certificates:
        // its signing certificate, then its root.
        ASSERT_NE(report->details, nullptr);
        ASSERT_EQ(report->details[0].timestampCount, 1u);
        const ReportTimestampChain &chain = report->details[0].timestampChains[0];
        // The chain is reported also when its root is untrusted, so that a reader can see which
        // root the TSA would need.
        ASSERT_EQ(chain.certificateCount, 2u);
        EXPECT_STREQ(chain.certificates[0].subject, c.tsaName);
        EXPECT_EQ(Bytes(chain.certificates[1].sha1, chain.certificates[1].sha1 + 20), c.tsaRoot->Thumbprint());
        // The signing time is the verified token's, as the result has it.
        EXPECT_EQ(report->details[0].signingTime, c.verified != 0 ? k2021 : 0);
        // The report and the result come from two separate calls and have to agree on the signing
        // time.
        EXPECT_EQ(report->details[0].signingTime, Verify(policy.get(), file).signingTime);
    }
    // No countersignature: no records.
    SignOptions o;
    o.certificates = {leaf, p.intermediate, p.root};
    const Bytes plain = authenticode::SignImage(Image(), leaf, o);
    PolicyPtr policy = Policy(TIME_NONE);
    SignatureReport *raw = nullptr;
    EXPECT_EQ(InspectMemory(policy.get(), plain.data(), plain.size(), &raw), 0);
    std::unique_ptr<SignatureReport, ReportFree> report(raw);
    ASSERT_NE(report, nullptr);
    // With no countersignatures the array pointer is null, so a reader of the report has to go by
    // the count before touching it.
    EXPECT_EQ(report->signatures[0].timestampCount, 0u);
    EXPECT_EQ(report->signatures[0].timestamps, nullptr);
    EXPECT_EQ(report->details[0].signingTime, 0);
}

// A nested signature has timestamps of its own: each signature is judged
// at its own time, and the result carries the deciding one's.
TEST(Timestamp, NestedSignatureAtItsOwnTime)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const TimePki &p = TimePki::Get();
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "220101000000Z");
    const Bytes first = OsslSignAt(Image(), leaf, &p.tsa, &p.tsaRoot, k2021);
    ASSERT_FALSE(first.empty());
    // The already signed file is signed once more with the same leaf. Only the time of the stamp
    // differs: 2021 lies inside the leaf's validity, 2023 lies after it.
    const Bytes file = OsslSignAt(first, leaf, &p.tsa, &p.tsaRoot, k2023, nullptr, true);  // after the leaf expired
    ASSERT_FALSE(file.empty());
    PolicyPtr all = Policy(TIME_SIGNING);
    // Now each signature has to pass, so the nested one, index 1, decides and its time is the one
    // returned.
    ASSERT_EQ(TrustPolicySetOption(all.get(), POLICY_SIGNATURES, SIGNATURES_ALL), 0);
    VerifyResult r = Verify(all.get(), file);
    EXPECT_EQ(r.status, VERIFY_ERR_TIME) << r.reason;
    EXPECT_EQ(r.signature, 1);
    EXPECT_EQ(r.signingTime, k2023);
    // Without POLICY_SIGNATURES, one passing signature is enough. Signature 0 passes at 2021, so
    // the failing nested one does not matter.
    PolicyPtr any = Policy(TIME_SIGNING);
    r = Verify(any.get(), file);
    EXPECT_EQ(r.status, VERIFY_OK) << r.reason;
    EXPECT_EQ(r.signature, 0);
    EXPECT_EQ(r.signingTime, k2021);

    PolicyPtr none = Policy(TIME_NONE);
    SignatureReport *raw = nullptr;
    EXPECT_EQ(InspectMemory(none.get(), file.data(), file.size(), &raw), 0);
    std::unique_ptr<SignatureReport, ReportFree> report(raw);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->signatureCount, 2u);
    // The outer signature comes first and the nested one second. Both timestamps verify: the 2023
    // one is a good token on a signature whose leaf had expired by then.
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(report->signatures[i].timestampCount, 1u);
        EXPECT_EQ(report->signatures[i].timestamps[0].time, i == 0 ? k2021 : k2023);
        EXPECT_EQ(report->signatures[i].timestamps[0].verified, 1);
        EXPECT_EQ(report->details[i].signingTime, i == 0 ? k2021 : k2023) << "each signature's own";
    }
}

// The token's time as osslsigncode reads it.
TEST(Timestamp, TimeReadAsOsslsigncodePrintsIt)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const TimePki &p = TimePki::Get();
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "20491231235959Z");
    // 3723 seconds are 1 h 2 min 3 s, so the first time is 2021-01-01 01:02:03, with a one-digit
    // day to test the padding. The second is 2023-11-14 22:13:20, with a two-digit day.
    for (int64_t at : {k2021 + 3723, int64_t{1700000000}}) {
        const Bytes file = OsslSignAt(Image(), leaf, &p.tsa, &p.tsaRoot, at);
        const std::string path = WriteTemp("stamped.exe", file);
        const std::string log = TempPath("verify.log");
        (void)RunCommand("osslsigncode verify -in '" + path + "' >'" + log + "' 2>&1");
        // The tool's exit code is not looked at. The test compares only the time it prints.
        const Bytes text = ReadFile(log);
        const std::string out(text.begin(), text.end());
        PolicyPtr none = Policy(TIME_NONE);
        const VerifyResult r = Verify(none.get(), file);
        // An ASSERT, because the text expected below is formatted from this value and would mean
        // nothing if it were wrong.
        ASSERT_EQ(r.signingTime, at);
        // osslsigncode prints "Timestamp time: Jan  1 01:02:03 2021 GMT".
        char expected[64];
        const time_t t = static_cast<time_t>(r.signingTime);
        struct tm tm {};
        gmtime_r(&t, &tm);
        // %e pads a one-digit day with a space, where %d would write "01" and not match. %b gives
        // the English month name in the default C locale.
        std::strftime(expected, sizeof expected, "%b %e %H:%M:%S %Y GMT", &tm);
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
}

// ---------------------------------------------------------------------------
// TIME_AUTO: dates as the image's own loader judges them.

// |image| with the optional header's Subsystem set (before it is signed).
Bytes WithSubsystem(Bytes image, uint16_t subsystem)
{
    // Offset 0x3C of the DOS header holds the PE header's offset, low byte first. The top byte is
    // cast before its shift so that it cannot run into the sign bit of an int. Nothing is
    // range-checked, so |image| has to be a well-formed PE image.
    const uint32_t pe = image[0x3C] | image[0x3D] << 8 | image[0x3E] << 16 | static_cast<uint32_t>(image[0x3F]) << 24;
    // 24 is the 4-byte PE signature plus the 20-byte file header, and 68 is the place of Subsystem
    // in the optional header, the same in PE32 and PE32+. The field is covered by the Authenticode
    // digest, so changing it after signing would break the signature.
    image[pe + 24 + 68] = static_cast<uint8_t>(subsystem);
    image[pe + 24 + 69] = static_cast<uint8_t>(subsystem >> 8);
    return image;
}

// The time checked, where it came from and why no timestamp served, as the
// result and the report carry them.
struct Checked {
    int32_t status;
    // Unix seconds, or 0 when no date was checked.
    int64_t checkedAt;
    int32_t timeSource;
    // A copy, so it stays valid after the report it came from is freed.
    std::string note;
};

// Runs the file through both entry points, VerifyMemory and InspectMemory, and checks that they
// tell the same story before it returns one answer. The details are read from signature 0, so it
// suits files with a single signature.
Checked CheckedUnder(const TrustPolicy *policy, const Bytes &file)
{
    const VerifyResult r = Verify(policy, file);
    SignatureReport *raw = nullptr;
    (void)InspectMemory(policy, file.data(), file.size(), &raw);
    std::unique_ptr<SignatureReport, ReportFree> report(raw);
    EXPECT_NE(report, nullptr);
    // EXPECT_NE does not leave the function, so the null report has to be caught here. The note
    // returned is one that no row expects, so the caller's comparison fails as well.
    if (report == nullptr || report->signatureCount == 0 || report->details == nullptr)
        return {r.status, r.checkedAt, r.timeSource, "(no report)"};
    EXPECT_EQ(report->status, r.status);
    EXPECT_EQ(report->checkedAt, r.checkedAt);
    EXPECT_EQ(report->timeSource, r.timeSource);
    EXPECT_EQ(report->details[0].checkedAt, r.checkedAt);
    EXPECT_EQ(report->details[0].timeSource, r.timeSource);
    return {r.status, r.checkedAt, r.timeSource, report->details[0].timeNote};
}

// An EFI image (Subsystem 10 to 13) is judged without dates, as firmware
// judges it; any other image at its verified timestamp's time, else at the
// clock (or the given time), as Windows judges it, and the result says which
// and why no timestamp served.
TEST(TimeAuto, EfiImagesWithoutDatesOthersAtTheSigningTime)
{
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    const TimePki &p = TimePki::Get();
    // One expired leaf serves all rows, so the outcome turns only on the subsystem, the timestamp
    // and the given time.
    const pki::Cert expired = Leaf(p.intermediate, "190101000000Z", "220101000000Z");
    // Taken once, before any file is signed, as the lower bound for each row that is judged at the
    // clock.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    enum Stamp { kNone, kTrusted, kUntrusted };
    // The subsystem rows cover the EFI range 10 to 13 in full and then 14, the first value above
    // it, which has to be judged by dates like any Windows image.
    const struct Row {
        const char *name;
        uint16_t subsystem;
        Stamp stamp;
        int64_t given;  // POLICY_TIME_VALUE, -1: none
        int32_t status;
        int32_t timeSource;
        int64_t checkedAt;  // -1: the clock
        const char *note;   // its start
    } kRows[] = {
        {"EFI application, no timestamp", 10, kNone, -1, VERIFY_OK, TIME_SOURCE_EFI_IMAGE, 0, ""},
        {"EFI boot-service driver", 11, kNone, -1, VERIFY_OK, TIME_SOURCE_EFI_IMAGE, 0, ""},
        {"EFI runtime driver", 12, kNone, -1, VERIFY_OK, TIME_SOURCE_EFI_IMAGE, 0, ""},
        {"EFI ROM", 13, kNone, -1, VERIFY_OK, TIME_SOURCE_EFI_IMAGE, 0, ""},
        {"EFI application, timestamped", 10, kTrusted, -1, VERIFY_OK, TIME_SOURCE_EFI_IMAGE, 0, ""},
        {"Windows GUI, no timestamp", 2, kNone, -1, VERIFY_ERR_TIME, TIME_SOURCE_CLOCK, -1, "it has no timestamp"},
        {"Windows console, no timestamp", 3, kNone, -1, VERIFY_ERR_TIME, TIME_SOURCE_CLOCK, -1, "it has no timestamp"},
        {"native, no timestamp", 1, kNone, -1, VERIFY_ERR_TIME, TIME_SOURCE_CLOCK, -1, "it has no timestamp"},
        {"Xbox (14), no timestamp", 14, kNone, -1, VERIFY_ERR_TIME, TIME_SOURCE_CLOCK, -1, "it has no timestamp"},
        {"Windows GUI, timestamped while valid", 2, kTrusted, -1, VERIFY_OK, TIME_SOURCE_TIMESTAMP, k2021, ""},
        {"Windows GUI, untrusted timestamp", 2, kUntrusted, -1, VERIFY_ERR_TIME, TIME_SOURCE_CLOCK, -1,
         "its timestamp does not verify: Chain ends untrusted at certificate "},
        {"Windows GUI, no timestamp, a given time", 2, kNone, k2021, VERIFY_OK, TIME_SOURCE_GIVEN, k2021,
         "it has no timestamp"},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        // Set before signing, so that the signature covers the changed header.
        const Bytes image = WithSubsystem(Image(), row.subsystem);
        Bytes file;
        // Files without a timestamp are signed by the tests' own signer, the others by
        // osslsigncode, whose built-in TSA makes the token.
        if (row.stamp == kNone) {
            SignOptions o;
            o.certificates = {expired, p.intermediate, p.root};
            file = authenticode::SignImage(image, expired, o);
        } else {
            const bool bTrusted = row.stamp == kTrusted;
            file = OsslSignAt(image, expired, bTrusted ? &p.tsa : &p.otherTsa, bTrusted ? &p.tsaRoot : &p.otherTsaRoot,
                              k2021);
        }
        ASSERT_FALSE(file.empty());
        PolicyPtr policy = Policy(TIME_AUTO, row.given);
        const Checked c = CheckedUnder(policy.get(), file);
        EXPECT_EQ(c.status, row.status);
        EXPECT_EQ(c.timeSource, row.timeSource);
        if (row.checkedAt == -1) {
            EXPECT_GE(c.checkedAt, now);
            // |now| was taken before the loop, and each row may start an external program, so ten
            // minutes are allowed for the whole run.
            EXPECT_LE(c.checkedAt, now + 600);
        } else {
            EXPECT_EQ(c.checkedAt, row.checkedAt);
        }
        EXPECT_EQ(c.note.rfind(row.note, 0), 0u) << c.note;
        EXPECT_EQ(*row.note == '\0', c.note.empty()) << c.note;
    }
}

// Every other time policy names its source; TIME_NONE checks nothing; the
// library's default is TIME_NONE, on an EFI image and any other alike.
TEST(TimeAuto, EachTimePolicyNamesItsSource)
{
    const TimePki &p = TimePki::Get();
    // Valid until the end of 2049, so each row verifies and only the source and the time can
    // differ.
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "20491231235959Z");
    SignOptions o;
    o.certificates = {leaf, p.intermediate, p.root};
    // Subsystem 2 is the Windows GUI row of the test above, an image to which dates do apply.
    const Bytes file = authenticode::SignImage(WithSubsystem(Image(), 2), leaf, o);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const struct Row {
        int32_t policy;
        int64_t given;
        int32_t timeSource;
        int64_t checkedAt;  // -1: the clock
        const char *note;
    } kRows[] = {
        {TIME_NONE, -1, TIME_SOURCE_NONE, 0, ""},
        {TIME_NOW, k2015, TIME_SOURCE_CLOCK, -1, ""},
        {TIME_AT, k2021, TIME_SOURCE_GIVEN, k2021, ""},
        {TIME_SIGNING, -1, TIME_SOURCE_CLOCK, -1, "it has no timestamp"},
        {TIME_SIGNING, k2021, TIME_SOURCE_GIVEN, k2021, "it has no timestamp"},
    };
    // The two TIME_SIGNING rows show the order of fallback: with no timestamp, the given time is
    // used if there is one, else the clock. Both say why no timestamp served.
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.policy);
        PolicyPtr policy = Policy(row.policy, row.given);
        const Checked c = CheckedUnder(policy.get(), file);
        EXPECT_EQ(c.status, VERIFY_OK);
        EXPECT_EQ(c.timeSource, row.timeSource);
        if (row.checkedAt == -1) {
            EXPECT_GE(c.checkedAt, now);
        } else {
            EXPECT_EQ(c.checkedAt, row.checkedAt);
        }
        EXPECT_EQ(c.note, row.note);
    }
    // Policy() always sets POLICY_TIME, so the default can be seen only on a policy built by hand.
    PolicyPtr byDefault(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(byDefault.get(), kPublisher), 0);
    const Bytes root = p.root.Thumbprint();
    ASSERT_EQ(TrustPolicyAddThumbprint(byDefault.get(), root.data(), 20), 0);
    // An expired leaf, because a valid one would pass whether or not the default checked dates.
    const pki::Cert expired = Leaf(p.intermediate, "190101000000Z", "220101000000Z");
    o.certificates = {expired, p.intermediate, p.root};
    const Checked c = CheckedUnder(byDefault.get(), authenticode::SignImage(WithSubsystem(Image(), 2), expired, o));
    EXPECT_EQ(c.status, VERIFY_OK);
    EXPECT_EQ(c.timeSource, TIME_SOURCE_NONE);
    EXPECT_EQ(c.checkedAt, 0);
}

// ---------------------------------------------------------------------------
// PKCS #9 countersignatures, made here: SignerInfo { 1, issuer and serial,
// SHA-256, [0] { contentType data, signingTime, messageDigest }, RSA, value }.

Bytes RsaSign(EVP_PKEY *key, const Bytes &data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    // The first EVP_DigestSign call gets no buffer and only reports the largest size of the
    // signature. The digest is SHA-256, to match the algorithm named in the SignerInfo.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
        return {};
    Bytes sig(n);
    // |n| goes in as the buffer's size and comes out as the number of bytes written, which the
    // resize below then applies.
    if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1)
        return {};
    sig.resize(n);
    return sig;
}

// Builds the whole unsigned attribute, ready to embed. |overDigest| replaces the digest of
// |signatureValue|. The countersigner still signs the result, so its signature is valid and only
// the messageDigest is wrong.
Bytes LegacyCountersignature(const pki::Cert &signer, const Bytes &signatureValue, const std::string &utcTime,
                             const Bytes *overDigest = nullptr)
{
    using namespace der;
    // Content type, signing time and message digest. The time is written as given, without a
    // check, so that a case can pass text that is not a valid time.
    std::vector<Bytes> attrs = {
        Seq({Oid("1.2.840.113549.1.9.3"), Set({Oid("1.2.840.113549.1.7.1")})}),
        Seq({Oid("1.2.840.113549.1.9.5"), Set({Tlv(0x17, Bytes(utcTime.begin(), utcTime.end()))})}),
        Seq({Oid("1.2.840.113549.1.9.4"),
             Set({Octets(overDigest != nullptr ? *overDigest : pki::DigestOf(Digest::kSha256, signatureValue))})}),
    };
    // DER orders the members of a SET OF by their encoded bytes, and that is how Bytes compares.
    // The signature is made over this order, so the sort has to come before it.
    std::sort(attrs.begin(), attrs.end());
    const Bytes content = Cat(attrs);
    // CMS signs the attributes under the SET tag 0x31, while the SignerInfo below stores the same
    // content under the tag 0xA0. Signing the stored form would give a signature that does not
    // verify.
    const Bytes signature = RsaSign(signer.key(), Tlv(0x31, content));
    // The countersigner is named only by issuer and serial. Its certificate is not inside, so a
    // verifier has to find it among the signature's own certificates.
    const Bytes signerInfo = Seq({Int(1), Seq({signer.IssuerDer(), IntBytes(signer.SerialBytes())}),
                                  Seq({Oid("2.16.840.1.101.3.4.2.1"), Null()}), Tlv(0xA0, content),
                                  Seq({Oid("1.2.840.113549.1.1.1"), Null()}), Octets(signature)});
    return Seq({Oid("1.2.840.113549.1.9.6"), Set({signerInfo})});
}

TEST(Timestamp, LegacyCountersignature)
{
    const TimePki &p = TimePki::Get();
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "220101000000Z");
    SignOptions o;
    // The TSA and its root have to be embedded here, because a PKCS #9 countersignature brings no
    // certificates. otherTsa is left out, which is why the "untrusted signer" case is refused for
    // a missing certificate and not for its trust.
    o.certificates = {leaf, p.intermediate, p.root, p.tsa, p.tsaRoot};
    authenticode::BlobLayout layout;
    // Signed once only to learn the signature value that the countersignatures cover. |layout|
    // tells where it lies in the blob.
    const Bytes blob = authenticode::Sign(Image(), leaf, o, &layout);
    const Bytes value(blob.begin() + static_cast<std::ptrdiff_t>(layout.signature),
                      blob.begin() + static_cast<std::ptrdiff_t>(layout.signature + layout.signatureSize));
    // A digest of the right kind and length, but of other data.
    const Bytes other = pki::DigestOf(Digest::kSha256, Bytes{1, 2, 3});
    struct Case {
        const char *name;
        Bytes attribute;
        int32_t status;
        int64_t signingTime;
        const char *trace;
    } cases[] = {
        {"good", LegacyCountersignature(p.tsa, value, "210101000000Z"), VERIFY_OK, k2021,
         "Countersignature 0 at 2021-01-01T00:00:00Z by [O=Quarnel Time Test, CN=Quarnel Test TSA]: verified"},
        {"after the leaf expired", LegacyCountersignature(p.tsa, value, "230101000000Z"), VERIFY_ERR_TIME, k2023,
         ": verified"},
        {"another digest", LegacyCountersignature(p.tsa, value, "210101000000Z", &other), VERIFY_ERR_TIME, 0,
         "Countersignature refused: its messageDigest is not the digest of the signature value"},
        {"not a time", LegacyCountersignature(p.tsa, value, "2101010000Z"), VERIFY_ERR_TIME, 0,
         "Countersignature refused: it has no single valid signingTime"},
        {"untrusted signer", LegacyCountersignature(p.otherTsa, value, "210101000000Z"), VERIFY_ERR_TIME, 0,
         "Countersignature refused: its signing certificate is not embedded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignOptions withCounter = o;
        withCounter.unauthenticatedAttributes = {c.attribute};
        // Signed again, now with the attribute. This works only because the signature value comes
        // out the same as before: the unsigned attributes are not part of what is signed, and the
        // image, leaf and other options are unchanged.
        const Bytes file = authenticode::SignImage(Image(), leaf, withCounter);
        LogCapture log;
        // The leaf has expired and no time is given, so a refused countersignature leaves the
        // clock to decide and ends in VERIFY_ERR_TIME.
        PolicyPtr signing = Policy(TIME_SIGNING);
        const VerifyResult r = Verify(signing.get(), file);
        EXPECT_EQ(r.status, c.status) << r.reason;
        EXPECT_EQ(r.signingTime, c.signingTime);
        EXPECT_TRUE(log.HasSubstring(c.trace)) << log.Dump();
        PolicyPtr none = Policy(TIME_NONE);
        EXPECT_EQ(Verify(none.get(), file).status, VERIFY_OK);
        // The report's chain of a countersignature whose signer was found
        // comes from the signature's own certificates: the TSA, its root.
        SignatureReport *raw = nullptr;
        (void)InspectMemory(none.get(), file.data(), file.size(), &raw);
        std::unique_ptr<SignatureReport, ReportFree> report(raw);
        ASSERT_NE(report, nullptr);
        // A refused countersignature still has its record.
        ASSERT_EQ(report->details[0].timestampCount, 1u);
        const ReportTimestampChain &chain = report->details[0].timestampChains[0];
        // A signing time other than 0 marks the cases whose countersignature verified, and for
        // those the chain has to be complete.
        if (c.signingTime != 0) {
            ASSERT_EQ(chain.certificateCount, 2u);
            EXPECT_EQ(Bytes(chain.certificates[0].sha1, chain.certificates[0].sha1 + 20), p.tsa.Thumbprint());
            EXPECT_EQ(Bytes(chain.certificates[1].sha1, chain.certificates[1].sha1 + 20), p.tsaRoot.Thumbprint());
        }
    }
}

}  // namespace
}  // namespace quarnel::test

namespace quarnel::test {
namespace {

// The policy's floors hold for countersigners too: a TSA key under the RSA
// floor gives no signing time.
TEST(Timestamp, CountersignerUnderTheFloors)
{
    const TimePki &p = TimePki::Get();
    pki::CertProfile weakProfile;
    weakProfile.serial = {0x29};
    weakProfile.subject = {{"CN", "Quarnel Weak TSA", pki::StringType::kPrintable}};
    weakProfile.keyUsage = pki::kDigitalSignature;
    weakProfile.extendedKeyUsage = {pki::kEkuTimeStamping};
    weakProfile.extendedKeyUsageCritical = true;
    // The one weak point of this TSA. It is issued by the trusted TSA root and has the right
    // usages, so only the floor can refuse it.
    weakProfile.keyBits = 1024;
    weakProfile.keySlot = 29;
    weakProfile.notBefore = "150101000000Z";
    const pki::Cert weak = pki::Issue(weakProfile, &p.tsaRoot);
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "220101000000Z");
    SignOptions o;
    // The weak certificate is embedded, so the refusal cannot be for a certificate that was not
    // found.
    o.certificates = {leaf, p.intermediate, p.root, weak, p.tsaRoot};
    authenticode::BlobLayout layout;
    const Bytes blob = authenticode::Sign(Image(), leaf, o, &layout);
    const Bytes value(blob.begin() + static_cast<std::ptrdiff_t>(layout.signature),
                      blob.begin() + static_cast<std::ptrdiff_t>(layout.signature + layout.signatureSize));
    // Added only after |value| was taken. The second signing below has to give the same signature
    // value, or the countersignature would not match it.
    o.unauthenticatedAttributes = {LegacyCountersignature(weak, value, "210101000000Z")};
    const Bytes file = authenticode::SignImage(Image(), leaf, o);
    // The floor is inclusive: a 1024-bit key passes a floor of 1024 and gives the time k2021. At
    // 2048 the countersignature is refused, the clock decides and the expired leaf fails.
    for (const int64_t floor : {1024, 2048}) {
        SCOPED_TRACE(floor);
        LogCapture log;
        PolicyPtr policy = Policy(TIME_SIGNING);
        ASSERT_EQ(TrustPolicySetOption(policy.get(), POLICY_MIN_RSA_BITS, floor), 0);
        const VerifyResult r = Verify(policy.get(), file);
        EXPECT_EQ(r.status, floor == 1024 ? VERIFY_OK : VERIFY_ERR_TIME) << r.reason;
        EXPECT_EQ(r.signingTime, floor == 1024 ? k2021 : 0);
        // Compares two booleans, so the message has to appear at 2048 and must not appear at 1024.
        EXPECT_EQ(log.HasSubstring("Countersignature refused: its signing certificate has a 1024-bit RSA key, smaller "
                                   "than the policy's floor of 2048 bits"),
                  floor == 2048)
            << log.Dump();
    }
}

}  // namespace
}  // namespace quarnel::test

namespace quarnel::test {
namespace {

// Puts any values, tokens or not, into one timestamp attribute. They keep the order given and are
// not sorted.
Bytes TokenAttribute(std::initializer_list<Bytes> values)
{
    using namespace der;
    Bytes set;
    for (const Bytes &v : values)
        set = Cat({set, v});
    return Seq({Oid("1.3.6.1.4.1.311.3.3.1"), Tlv(0x31, set)});
}

// A SignedData with no certificates and an empty set of signers. The refusals expected from it
// therefore concern the content, which has to be judged without any signer.
Bytes Token(const Bytes &tstInfo, const std::string &contentType = "1.2.840.113549.1.9.16.1.4")
{
    using namespace der;
    return Seq({Oid("1.2.840.113549.1.7.2"),
                Ctx(0, {Seq({Int(3), Set({}), Seq({Oid(contentType), Ctx(0, {Octets(tstInfo)})}), Set({})})})});
}

// The message imprint is fixed and not computed from a signature, so a token that parses in full
// is still refused, at the imprint.
Bytes TstInfo(const std::string &genTime)
{
    using namespace der;
    // The time is written under the GeneralizedTime tag exactly as given, so that a case can break
    // its form.
    return Seq({Int(1), Oid("1.2.3.4"), Seq({Seq({Oid("2.16.840.1.101.3.4.2.1"), Null()}), Octets(Bytes(32, 0))}),
                Int(7), Tlv(0x18, Bytes(genTime.begin(), genTime.end()))});
}

// Tokens that are not what they claim: each refused in its own record, in
// its own words, and the file verifies; more than four are not read.
TEST(Timestamp, MalformedTokensRefuseOnlyThemselves)
{
    using namespace der;
    const TimePki &p = TimePki::Get();
    const pki::Cert leaf = Leaf(p.intermediate, "190101000000Z", "20491231235959Z");
    struct Case {
        const char *name;
        Bytes attribute;
        // 0 where the token's time could not be read. In the last row the time is read, with the
        // half second dropped, although the token is then refused.
        int64_t time;
        const char *reason;
    } cases[] = {
        {"not a SignedData", TokenAttribute({Int(5)}), 0, "RFC 3161 timestamp refused: it is not a SignedData"},
        {"another content", TokenAttribute({Token(TstInfo("20210101000000Z"), "1.2.840.113549.1.7.1")}), 0,
         "RFC 3161 timestamp refused: its content is not a TSTInfo"},
        {"TSTInfo not DER", TokenAttribute({Token(Bytes{0x30, 0x05, 0x02})}), 0,
         "RFC 3161 timestamp refused: its TSTInfo is malformed"},
        {"a fraction with a trailing zero", TokenAttribute({Token(TstInfo("20210101000000.10Z"))}), 0,
         "RFC 3161 timestamp refused: its genTime is not a valid time"},
        {"a local time", TokenAttribute({Token(TstInfo("20210101000000"))}), 0,
         "RFC 3161 timestamp refused: its genTime is not a valid time"},
        {"a fraction", TokenAttribute({Token(TstInfo("20210101000000.5Z"))}), k2021,
         "RFC 3161 timestamp refused: its message imprint is not the digest of the signature value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignOptions o;
        o.certificates = {leaf, p.intermediate, p.root};
        o.unauthenticatedAttributes = {c.attribute};
        const Bytes file = authenticode::SignImage(Image(), leaf, o);
        // The leaf is valid at this time, so the file verifies and InspectMemory returns 0 in
        // spite of the refused token.
        PolicyPtr policy = Policy(TIME_SIGNING, k2021);
        SignatureReport *raw = nullptr;
        EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), 0);
        std::unique_ptr<SignatureReport, ReportFree> report(raw);
        ASSERT_NE(report, nullptr);
        ASSERT_EQ(report->signatures[0].timestampCount, 1u);
        const ReportTimestamp &t = report->signatures[0].timestamps[0];
        EXPECT_EQ(t.verified, 0);
        EXPECT_EQ(t.time, c.time);
        // Compared in full and not as a prefix, so that each kind of damage keeps a reason of its
        // own.
        EXPECT_STREQ(t.reason, c.reason);
    }
    // Six values: four are read.
    SignOptions o;
    o.certificates = {leaf, p.intermediate, p.root};
    // The limit counts the values inside one attribute. None of these integers is a token, but
    // each one read takes up a record, so four are reported and two are not.
    o.unauthenticatedAttributes = {TokenAttribute({Int(1), Int(2), Int(3), Int(4), Int(5), Int(6)})};
    const Bytes file = authenticode::SignImage(Image(), leaf, o);
    LogCapture log;
    PolicyPtr policy = Policy(TIME_NONE);
    SignatureReport *raw = nullptr;
    EXPECT_EQ(InspectMemory(policy.get(), file.data(), file.size(), &raw), 0);
    std::unique_ptr<SignatureReport, ReportFree> report(raw);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->signatures[0].timestampCount, 4u);
    EXPECT_TRUE(log.Has("More than 4 countersignatures: the rest are not read\n", 9)) << log.Dump();
}

}  // namespace
}  // namespace quarnel::test
