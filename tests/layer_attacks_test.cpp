// SPDX-License-Identifier: Apache-2.0
// layer_attacks_test.cpp: attacks on the layers above the chain: the digest
// by sections (a section table outside the hashed headers, bytes in a gap
// or before an unaligned section), countersignatures that give a time they
// should not (a signer without the timeStamping usage, a denied TSA, a date
// after the clock), image-digest deny entries in another algorithm than the
// signature's, the bound on certificate links per verification and each
// link verified once however many chains hold it. Each row
// is a built file and a policy; each attack is refused with its own reason,
// and the file shaped like it that must verify is the row beside it.
// RSA_verify is interposed below, to count the RSA operations a
// verification makes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "handles.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::SignOptions;
using pki::Cert;
using pki::Digest;

constexpr char kPublisher[] = "Pravik Technology Inc.";
constexpr char kNestedOid[] = "1.3.6.1.4.1.311.2.4.1";


pki::CertProfile CaProfile(const std::string &cn, int slot, uint8_t serial)
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"O", "Quarnel Layer Test", pki::StringType::kPrintable}, {"CN", cn, pki::StringType::kPrintable}};
    s.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
    s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    s.keySlot = slot;
    s.keyBits = 1024;
    s.notBefore = "100101000000Z";
    s.notAfter = "20491231235959Z";
    return s;
}

// A publisher's leaf valid between the two times; no extendedKeyUsage when
// |eku| is empty (allowed for a code signer).
Cert Leaf(const Cert &issuer, const std::string &notBefore, const std::string &notAfter, uint8_t serial,
          std::vector<std::string> eku = {pki::kEkuCodeSigning})
{
    pki::CertProfile s;
    s.serial = {serial};
    s.subject = {{"CN", kPublisher, pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = std::move(eku);
    s.keySlot = 92;
    s.keyBits = 1024;
    s.notBefore = notBefore;
    s.notAfter = notAfter;
    return pki::Issue(s, &issuer);
}

struct LayerPki {
    Cert root, intermediate, tsaRoot, tsa;
    Cert leaf;         // valid 2024 to 2034
    Cert expiredLeaf;  // valid 2019 to 2022, no extendedKeyUsage
    Cert futureLeaf;   // valid from 2034
    static const LayerPki &Get()
    {
        static const LayerPki p = [] {
            LayerPki t;
            t.root = pki::Issue(CaProfile("Layer Root", 90, 0x90));
            t.intermediate = pki::Issue(CaProfile("Layer Code Signing CA", 91, 0x91), &t.root);
            t.tsaRoot = pki::Issue(CaProfile("Layer TSA Root", 93, 0x93));
            pki::CertProfile s;
            s.serial = {0x94};
            s.subject = {{"CN", "Layer TSA", pki::StringType::kPrintable}};
            s.keyUsage = pki::kDigitalSignature;
            s.extendedKeyUsage = {pki::kEkuTimeStamping};
            s.extendedKeyUsageCritical = true;
            s.keySlot = 94;
            s.keyBits = 1024;
            s.notBefore = "150101000000Z";
            s.notAfter = "20451231235959Z";
            t.tsa = pki::Issue(s, &t.tsaRoot);
            t.leaf = Leaf(t.intermediate, "240101000000Z", "340101000000Z", 0x95);
            t.expiredLeaf = Leaf(t.intermediate, "190101000000Z", "220101000000Z", 0x96, {});
            t.futureLeaf = Leaf(t.intermediate, "340101000000Z", "20401231235959Z", 0x97);
            return t;
        }();
        return p;
    }
    std::vector<Cert> Bag(const Cert &signer) const { return {signer, intermediate, root, tsa, tsaRoot}; }
};

HashType TypeOf(Digest d)
{
    switch (d) {
    case Digest::kMd5:
        return HASH_MD5;
    case Digest::kSha1:
        return HASH_SHA1;
    case Digest::kSha384:
        return HASH_SHA384;
    case Digest::kSha512:
        return HASH_SHA512;
    case Digest::kSha256:
        break;
    }
    return HASH_SHA256;
}

// The library's digest by sections of |image| once a table is attached (the
// digest excludes the table, so a stand-in gives the same stretches).
Bytes SectionedDigest(const Bytes &image, Digest d)
{
    const std::string path = WriteTemp("sectioned.efi", AttachSignature(image, Bytes(16, 0)));
    uint8_t digest[64] = {};
    uint32_t size = 0;
    EXPECT_EQ(GetFileHashBySections(path.c_str(), digest, &size, TypeOf(d), 1), 0);
    return Bytes(digest, digest + size);
}

// |image| signed by |signer| (the layer PKI's bag), over its digest by
// sections when |bySections|, with these unsigned attributes.
Bytes SignLayered(const Bytes &image, const Cert &signer, bool bySections, Digest d = Digest::kSha256,
                  std::vector<Bytes> unauthenticated = {})
{
    SignOptions o;
    o.digest = d;
    o.certificates = LayerPki::Get().Bag(signer);
    if (bySections)
        o.signedImageDigest = SectionedDigest(image, d);
    o.unauthenticatedAttributes = std::move(unauthenticated);
    return AttachSignature(image, authenticode::Sign(image, signer, o));
}

// Two sections, the second after a zero gap; the headers at |peOffset|.
Bytes GapImage(uint32_t peOffset = 0x80, uint8_t gapFill = 0)
{
    PeSection text{".text", Bytes(0x600, 0xC3)};
    PeSection data{".data", Bytes(0x300, 0x11)};
    data.gapBefore = 0x200;
    data.gapFill = gapFill;
    return PeBuilder().PeOffset(peOffset).AddSection(text).AddSection(data).Build();
}

// .text at PointerToRawData 0x410 (headers end at 0x400, FileAlignment
// 0x200): the loader maps it from 0x400.
Bytes UnalignedImage()
{
    PeSection text{".text", Bytes(0x600, 0xC3)};
    text.gapBefore = 0x10;
    return PeBuilder().PeOffset(0x100).AddSection(text).AddSection(".data", Bytes(0x200, 0x11)).Build();
}

// The headers at 0x100, so that the section table (at 0x208) ends past
// 0x200, and SizeOfHeaders set to 0x200 as a signer would take it.
Bytes TableOutsideHeaders()
{
    Bytes image = GapImage(0x100);
    const PeOffsets at = FindPeOffsets(image);
    PutU32(image, at.optionalHeader + 60, 0x200);
    return image;
}

// Three section headers, all without raw data, in a table at 0x208 that runs
// on past the certificate table's start (0x220).
Bytes TableOverCertificateTable()
{
    const LayerPki &p = LayerPki::Get();
    SignOptions o;
    o.certificates = p.Bag(p.leaf);
    const Bytes blob = authenticode::Sign(PeBuilder().PeOffset(0x100).Build(), p.leaf, o);
    Bytes image = PeBuilder().PeOffset(0x100).CertTableAt(0x220, WinCertificate(blob)).Build();
    const PeOffsets at = FindPeOffsets(image);
    PutU16(image, at.peOffset + 6, 3);
    PutU32(image, at.optionalHeader + 60, 0x200);
    for (size_t k = 0; k < 0x18; ++k)
        image[0x208 + k] = 0;
    return image;
}

// Swaps the VirtualAddress of the first two sections and makes the second
// executable, as an attacker does after signing.
Bytes SwapSections(Bytes image)
{
    const PeOffsets at = FindPeOffsets(image);
    const uint32_t va0 = GetU32(image, at.sectionTable + 12);
    const uint32_t va1 = GetU32(image, at.sectionTable + 40 + 12);
    PutU32(image, at.sectionTable + 12, va1);
    PutU32(image, at.sectionTable + 40 + 12, va0);
    PutU32(image, at.sectionTable + 40 + 36, 0x60000020);
    return image;
}

Bytes Overwrite(Bytes image, size_t offset, const Bytes &bytes)
{
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    return image;
}

// The signature value of the first signer of |signedImage|'s blob, read
// back through the test signer's layout.
Bytes SignatureValue(const Bytes &image, const Cert &signer)
{
    SignOptions o;
    o.certificates = LayerPki::Get().Bag(signer);
    authenticode::BlobLayout layout;
    const Bytes blob = authenticode::Sign(image, signer, o, &layout);
    return Bytes(blob.begin() + static_cast<std::ptrdiff_t>(layout.signature),
                 blob.begin() + static_cast<std::ptrdiff_t>(layout.signature + layout.signatureSize));
}

Bytes RsaSign(EVP_PKEY *key, const Bytes &data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
        return {};
    Bytes sig(n);
    if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1)
        return {};
    sig.resize(n);
    return sig;
}

// A PKCS #9 counterSignature attribute by |signer| over |signatureValue|,
// dated |utcTime| (YYMMDDHHMMSSZ).
Bytes LegacyCountersignature(const Cert &signer, const Bytes &signatureValue, const std::string &utcTime)
{
    using namespace der;
    std::vector<Bytes> attrs = {
        Seq({Oid("1.2.840.113549.1.9.3"), Set({Oid("1.2.840.113549.1.7.1")})}),
        Seq({Oid("1.2.840.113549.1.9.5"), Set({Tlv(0x17, Bytes(utcTime.begin(), utcTime.end()))})}),
        Seq({Oid("1.2.840.113549.1.9.4"), Set({Octets(pki::DigestOf(Digest::kSha256, signatureValue))})}),
    };
    std::sort(attrs.begin(), attrs.end());
    const Bytes content = Cat(attrs);
    const Bytes signature = RsaSign(signer.key(), Tlv(0x31, content));
    const Bytes signerInfo = Seq({Int(1), Seq({signer.IssuerDer(), IntBytes(signer.SerialBytes())}),
                                  Seq({Oid("2.16.840.1.101.3.4.2.1"), Null()}), Tlv(0xA0, content),
                                  Seq({Oid("1.2.840.113549.1.1.1"), Null()}), Octets(signature)});
    return Seq({Oid("1.2.840.113549.1.9.6"), Set({signerInfo})});
}

// |image| signed by |leaf| with a PKCS #9 countersignature by |counter| at
// |utcTime|.
Bytes WithLegacyCountersignature(const Bytes &image, const Cert &leaf, const Cert &counter, const std::string &utcTime)
{
    return SignLayered(image, leaf, false, Digest::kSha256,
                       {LegacyCountersignature(counter, SignatureValue(image, leaf), utcTime)});
}

std::string UtcTime(int64_t t)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
    return text;
}

std::string Quote(const std::string &s) { return "'" + s + "'"; }

// osslsigncode signs |image| with |leaf| and stamps it with its built-in
// TSA (the layer TSA, or |pTsa| with |tsaChain| in the token) at |at|, the
// TSA root in the token unless |bWithoutRoot|; empty when osslsigncode is
// missing or fails.
Bytes StampedByOsslsigncode(const Bytes &image, const Cert &leaf, int64_t at, bool bWithoutRoot = false,
                            const Cert *pTsa = nullptr, const std::vector<Cert> &tsaChain = {})
{
    if (!HaveProgram("osslsigncode"))
        return {};
    const LayerPki &p = LayerPki::Get();
    const std::string pem = leaf.Pem() + p.intermediate.Pem() + p.root.Pem();
    std::string tsaPem = p.tsa.Pem() + (bWithoutRoot ? "" : p.tsaRoot.Pem());
    if (pTsa != nullptr) {
        tsaPem = pTsa->Pem();
        for (const Cert &c : tsaChain)
            tsaPem += c.Pem();
    }
    const std::string out = TempPath("stamped.exe");
    const std::string command =
        "osslsigncode sign -certs " + Quote(WriteTemp("chain.pem", Bytes(pem.begin(), pem.end()))) + " -key " +
        Quote(leaf.WriteKeyPem()) + " -h sha256 -TSA-certs " +
        Quote(WriteTemp("tsa.pem", Bytes(tsaPem.begin(), tsaPem.end()))) + " -TSA-key " +
        Quote((pTsa != nullptr ? *pTsa : p.tsa).WriteKeyPem()) + " -TSA-time " + std::to_string(at) + " -in " +
        Quote(WriteTemp("unsigned.exe", image)) + " -out " + Quote(out) + " >/dev/null 2>&1";
    if (RunCommand(command) != 0) {
        ADD_FAILURE() << "osslsigncode failed";
        return {};
    }
    return ReadFile(out);
}

Bytes Sha1(const Cert &c) { return c.Thumbprint(); }
Bytes Sha256(const Cert &c) { return pki::DigestOf(Digest::kSha256, c.Der()); }

constexpr int64_t k2021 = 1609459200;  // 2021-01-01T00:00:00Z
constexpr int64_t k2025 = 1735689600;  // 2025-01-01T00:00:00Z
constexpr int64_t k2039 = 2177452800;  // 2039-01-01T00:00:00Z

struct Deny {
    int32_t kind;
    Bytes digest;
};

// One built file, the policy it is verified under and what must come of it.
struct Row {
    const char *name;
    std::function<Bytes()> make;
    int32_t time = TIME_NONE;
    std::vector<Deny> deny;
    int32_t status = VERIFY_OK;
    std::string reason;           // the verdict's reason ('*': any text), "" when it verifies
    const char *stamp = nullptr;  // the first countersignature's reason ('*': any text), "" when verified
    bool bNeedsOsslsigncode = false;
    bool bTsaAnchor = false;      // the TSA root is a timestamp anchor, not a pinned thumbprint
};

// |text| matches |pattern|, in which each '*' stands for any run of text.
bool Matches(const std::string &text, const std::string &pattern)
{
    size_t t = 0;
    size_t star = std::string::npos;
    size_t mark = 0;
    for (size_t q = 0; t < text.size();) {
        if (q < pattern.size() && pattern[q] == '*') {
            star = q++;
            mark = t;
        } else if (q < pattern.size() && pattern[q] == text[t]) {
            ++q;
            ++t;
        } else if (star != std::string::npos) {
            q = star + 1;
            t = ++mark;
        } else {
            return false;
        }
        if (t == text.size()) {
            while (q < pattern.size() && pattern[q] == '*')
                ++q;
            return q == pattern.size();
        }
    }
    return pattern.find_first_not_of('*') == std::string::npos;
}

void RunRow(const Row &row)
{
    SCOPED_TRACE(row.name);
    const LayerPki &p = LayerPki::Get();
    const Bytes file = row.make();
    if (row.bNeedsOsslsigncode && file.empty() && !HaveProgram("osslsigncode"))
        return;  // skipped: no independent signer for RFC 3161 tokens
    ASSERT_FALSE(file.empty());
    PolicyPtr policy(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    ASSERT_EQ(TrustPolicyAddThumbprint(policy.get(), p.root.Thumbprint().data(), 20), 0);
    const Bytes tsaRoot = p.tsaRoot.Der();
    if (row.bTsaAnchor)
        ASSERT_EQ(TrustPolicyAddTimestampAnchor(policy.get(), tsaRoot.data(), static_cast<uint32_t>(tsaRoot.size())), 0);
    else
        ASSERT_EQ(TrustPolicyAddThumbprint(policy.get(), p.tsaRoot.Thumbprint().data(), 20), 0);
    ASSERT_EQ(TrustPolicySetOption(policy.get(), POLICY_TIME, row.time), 0);
    for (const Deny &d : row.deny)
        ASSERT_EQ(TrustPolicyDeny(policy.get(), d.kind, d.digest.data(), static_cast<uint32_t>(d.digest.size())), 0);
    LogCapture log;
    VerifyResult r{};
    r.cbSize = sizeof r;
    const int32_t ret = VerifyMemory(policy.get(), file.data(), file.size(), &r);
    EXPECT_EQ(ret == 0, r.status == VERIFY_OK);
    EXPECT_EQ(r.status, row.status) << r.reason << "\n" << log.Dump();
    EXPECT_TRUE(Matches(r.reason, row.reason)) << r.reason;
    if (row.stamp == nullptr)
        return;
    SignatureReport *raw = nullptr;
    (void)InspectMemory(policy.get(), file.data(), file.size(), &raw);
    ReportPtr report(raw);
    ASSERT_NE(report, nullptr);
    ASSERT_GE(report->signatureCount, 1u);
    ASSERT_GE(report->signatures[0].timestampCount, 1u);
    const ReportTimestamp &t = report->signatures[0].timestamps[0];
    EXPECT_EQ(t.verified, row.stamp[0] == '\0' ? 1 : 0);
    EXPECT_TRUE(Matches(t.reason, row.stamp)) << t.reason;
}

TEST(LayerAttacks, EachRefusedBesideItsControl)
{
    const LayerPki &p = LayerPki::Get();
    const Bytes unaligned = SignLayered(UnalignedImage(), p.leaf, true);
    const Bytes sha1Signed = SignLayered(GapImage(), p.leaf, false, Digest::kSha1);
    const Bytes sha1BySections = SignLayered(GapImage(), p.leaf, true, Digest::kSha1);
    const std::string future = UtcTime(static_cast<int64_t>(std::time(nullptr)) + 3600);
    const std::string soon = UtcTime(static_cast<int64_t>(std::time(nullptr)) + 60);
    const char *kNoEku = "Countersignature refused: its signing certificate has no extendedKeyUsage, which must list "
                         "timeStamping";

    const Row rows[] = {
        // The section table outside the hashed headers: signed by sections,
        // then the sections' addresses swapped.
        {"section table past SizeOfHeaders, as signed",
         [] { return SignLayered(TableOutsideHeaders(), LayerPki::Get().leaf, true); }, TIME_NONE, {}, VERIFY_ERR_DIGEST,
         "Section table at 0x208 ends at 0x258, past SizeOfHeaders 0x200: the digest by sections, which hashes the "
         "headers that far only, is not tried, and the linear digest does not match"},
        {"section table past SizeOfHeaders, sections swapped after signing",
         [] { return SwapSections(SignLayered(TableOutsideHeaders(), LayerPki::Get().leaf, true)); }, TIME_NONE, {},
         VERIFY_ERR_DIGEST, "Section table at 0x208 ends at 0x258, past SizeOfHeaders 0x200:*"},
        {"section table past the certificate table's start", [] { return TableOverCertificateTable(); }, TIME_NONE, {},
         VERIFY_ERR_MALFORMED,
         "Section table at 0x208 ends at 0x280, past the signed part of the file, which ends at 0x220"},
        {"control: the same headers, SizeOfHeaders over the table",
         [] { return SignLayered(GapImage(0x100), LayerPki::Get().leaf, true); }, TIME_NONE, {}, VERIFY_OK, ""},

        // Bytes in a gap the digest by sections skips.
        {"non-zero gap between sections, signed by sections",
         [] { return SignLayered(GapImage(0x80, 0x5A), LayerPki::Get().leaf, true); }, TIME_NONE, {},
         VERIFY_ERR_UNSIGNED_DATA,
         "Image digest matches only by sections, and the gap of 512 bytes at 0x800, which it does not cover, holds "
         "non-zero bytes"},
        {"control: zero gap, signed by sections", [] { return SignLayered(GapImage(), LayerPki::Get().leaf, true); },
         TIME_NONE, {}, VERIFY_OK, ""},
        {"16 bytes written before an unaligned section", [&] { return Overwrite(unaligned, 0x400, Bytes(16, 0xCC)); },
         TIME_NONE, {}, VERIFY_ERR_UNSIGNED_DATA,
         "Image digest matches only by sections, and the gap of 16 bytes at 0x400, which it does not cover, holds "
         "non-zero bytes"},
        {"control: the unaligned section as signed", [&] { return unaligned; }, TIME_NONE, {}, VERIFY_OK, ""},
        {"control: a non-zero gap under the linear digest",
         [] { return SignLayered(GapImage(0x80, 0x5A), LayerPki::Get().leaf, false); }, TIME_NONE, {}, VERIFY_OK, ""},

        // Countersigners without the timeStamping usage: the expired leaf
        // itself and its issuing CA date it inside its validity.
        {"PKCS #9 countersignature by the expired leaf (no extendedKeyUsage)",
         [] {
             const LayerPki &q = LayerPki::Get();
             return WithLegacyCountersignature(GapImage(), q.expiredLeaf, q.expiredLeaf, "210101000000Z");
         },
         TIME_SIGNING, {}, VERIFY_ERR_TIME, "* [CN=Pravik Technology Inc.] is not valid at *", kNoEku},
        {"PKCS #9 countersignature by the issuing CA",
         [] {
             const LayerPki &q = LayerPki::Get();
             return WithLegacyCountersignature(GapImage(), q.expiredLeaf, q.intermediate, "210101000000Z");
         },
         TIME_SIGNING, {}, VERIFY_ERR_TIME, "* [CN=Pravik Technology Inc.] is not valid at *", kNoEku},
        {"control: PKCS #9 countersignature by the TSA",
         [] {
             const LayerPki &q = LayerPki::Get();
             return WithLegacyCountersignature(GapImage(), q.expiredLeaf, q.tsa, "210101000000Z");
         },
         TIME_SIGNING, {}, VERIFY_OK, "", ""},

        // A denied TSA: its token gives no time, and refuses nothing by itself.
        {"RFC 3161 token of a denied TSA (SHA-1)",
         [] { return StampedByOsslsigncode(GapImage(), LayerPki::Get().expiredLeaf, k2021); }, TIME_SIGNING,
         {{DENY_CERTIFICATE, Sha1(p.tsa)}}, VERIFY_ERR_TIME, "* [CN=Pravik Technology Inc.] is not valid at *",
         "RFC 3161 timestamp refused: certificate 0 [CN=Layer TSA] is on the deny list", true},
        {"RFC 3161 token whose TSA root is denied (SHA-256)",
         [] { return StampedByOsslsigncode(GapImage(), LayerPki::Get().expiredLeaf, k2021); }, TIME_SIGNING,
         {{DENY_ANY, Sha256(p.tsaRoot)}}, VERIFY_ERR_TIME, "* [CN=Pravik Technology Inc.] is not valid at *",
         "RFC 3161 timestamp refused: certificate * [O=Quarnel Layer Test, CN=Layer TSA Root] is on the deny list",
         true},
        {"RFC 3161 token whose denied TSA root is a timestamp anchor",
         [] { return StampedByOsslsigncode(GapImage(), LayerPki::Get().expiredLeaf, k2021, true); }, TIME_SIGNING,
         {{DENY_CERTIFICATE, Sha1(p.tsaRoot)}}, VERIFY_ERR_TIME, "* [CN=Pravik Technology Inc.] is not valid at *",
         "anchor 0 [O=Quarnel Layer Test, CN=Layer TSA Root] is on the deny list", true, true},
        {"control: the same token under the anchor",
         [] { return StampedByOsslsigncode(GapImage(), LayerPki::Get().expiredLeaf, k2021, true); }, TIME_SIGNING, {},
         VERIFY_OK, "", "", true, true},
        {"a denied TSA alone refuses nothing",
         [] { return StampedByOsslsigncode(GapImage(), LayerPki::Get().expiredLeaf, k2021); }, TIME_NONE,
         {{DENY_CERTIFICATE, Sha1(p.tsa)}}, VERIFY_OK, "",
         "RFC 3161 timestamp refused: certificate 0 [CN=Layer TSA] is on the deny list", true},
        {"control: the token without a deny entry",
         [] { return StampedByOsslsigncode(GapImage(), LayerPki::Get().expiredLeaf, k2021); }, TIME_SIGNING, {},
         VERIFY_OK, "", "", true},

        // Image-digest deny entries in another algorithm than the signature's.
        {"SHA-256 entry, file signed with SHA-1", [&] { return sha1Signed; }, TIME_NONE,
         {{DENY_IMAGE_DIGEST, authenticode::ImageDigest(GapImage(), Digest::kSha256)}}, VERIFY_ERR_DENIED,
         "Image is denied: its SHA256 image digest is on the deny list"},
        {"MD5 entry", [&] { return sha1Signed; }, TIME_NONE,
         {{DENY_ANY, authenticode::ImageDigest(GapImage(), Digest::kMd5)}}, VERIFY_ERR_DENIED,
         "Image is denied: its MD5 image digest is on the deny list"},
        {"SHA-384 entry", [&] { return sha1Signed; }, TIME_NONE,
         {{DENY_IMAGE_DIGEST, authenticode::ImageDigest(GapImage(), Digest::kSha384)}}, VERIFY_ERR_DENIED,
         "Image is denied: its SHA384 image digest is on the deny list"},
        {"SHA-512 entry", [&] { return sha1Signed; }, TIME_NONE,
         {{DENY_IMAGE_DIGEST, authenticode::ImageDigest(GapImage(), Digest::kSha512)}}, VERIFY_ERR_DENIED,
         "Image is denied: its SHA512 image digest is on the deny list"},
        {"SHA-256 entry by sections, file signed with SHA-1 by sections", [&] { return sha1BySections; }, TIME_NONE,
         {{DENY_IMAGE_DIGEST, SectionedDigest(GapImage(), Digest::kSha256)}}, VERIFY_ERR_DENIED,
         "Image is denied: its SHA256 image digest by sections is on the deny list"},
        {"control: SHA-256 entry of another image", [&] { return sha1Signed; }, TIME_NONE,
         {{DENY_IMAGE_DIGEST, authenticode::ImageDigest(UnalignedImage(), Digest::kSha256)}}, VERIFY_OK, ""},

        // Countersignatures dated after the clock.
        {"PKCS #9 countersignature dated 2035, for a leaf valid from 2034",
         [] {
             const LayerPki &q = LayerPki::Get();
             return WithLegacyCountersignature(GapImage(), q.futureLeaf, q.tsa, "350101000000Z");
         },
         TIME_SIGNING, {}, VERIFY_ERR_TIME, "* [CN=Pravik Technology Inc.] is not valid at *",
         "Countersignature refused: its time 2035-01-01T00:00:00Z lies after the verification's clock*"},
        {"PKCS #9 countersignature an hour ahead gives no time",
         [&] {
             const LayerPki &q = LayerPki::Get();
             return WithLegacyCountersignature(GapImage(), q.leaf, q.tsa, future);
         },
         TIME_SIGNING, {}, VERIFY_OK, "", "Countersignature refused: its time * lies after the verification's clock*"},
        {"RFC 3161 token dated 2039", [] { return StampedByOsslsigncode(GapImage(), LayerPki::Get().futureLeaf, k2039); },
         TIME_SIGNING, {}, VERIFY_ERR_TIME, "* [CN=Pravik Technology Inc.] is not valid at *",
         "RFC 3161 timestamp refused: its time 2039-01-01T00:00:00Z lies after the verification's clock*", true},
        {"control: a minute ahead, inside the skew",
         [&] {
             const LayerPki &q = LayerPki::Get();
             return WithLegacyCountersignature(GapImage(), q.leaf, q.tsa, soon);
         },
         TIME_SIGNING, {}, VERIFY_OK, "", ""},
        {"control: RFC 3161 token dated 2025",
         [] { return StampedByOsslsigncode(GapImage(), LayerPki::Get().leaf, k2025); }, TIME_SIGNING, {}, VERIFY_OK,
         "", "", true},
    };
    for (const Row &row : rows)
        RunRow(row);
}

// ---------------------------------------------------------------------------
// The bound on certificate links, per verification.

// A ladder of |n| CAs under the layer root (one key for all), the leaf
// under the last: the climb checks n + 1 links.
std::vector<Cert> Ladder(int n)
{
    const LayerPki &p = LayerPki::Get();
    std::vector<Cert> cas;
    const Cert *issuer = &p.root;
    for (int i = 0; i < n; ++i) {
        cas.push_back(pki::Issue(CaProfile("Layer Rung " + std::to_string(i), 98, static_cast<uint8_t>(i + 1)), issuer));
        issuer = &cas.back();
    }
    return cas;
}

// A signature blob by a leaf under a ladder of |n| CAs, with |nested|
// signatures nested in it.
Bytes LadderBlob(const Bytes &image, int n, const std::vector<Bytes> &nested = {})
{
    const LayerPki &p = LayerPki::Get();
    std::vector<Cert> cas = Ladder(n);
    pki::CertProfile s;
    s.serial = {0x99};
    s.subject = {{"CN", kPublisher, pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuCodeSigning};
    s.keySlot = 92;
    s.keyBits = 1024;
    const Cert leaf = pki::Issue(s, &cas.back());
    SignOptions o;
    o.certificates = {leaf};
    for (auto it = cas.rbegin(); it != cas.rend(); ++it)
        o.certificates.push_back(*it);
    o.certificates.push_back(p.root);
    if (!nested.empty()) {
        Bytes set;
        for (const Bytes &b : nested)
            set = der::Cat({set, b});
        o.unauthenticatedAttributes = {der::Seq({der::Oid(kNestedOid), der::Tlv(0x31, set)})};
    }
    return authenticode::Sign(image, leaf, o);
}

// A file signed by the layer leaf (two links) with a PKCS #9
// countersignature by a TSA under a ladder of |n| CAs (n + 1 links).
Bytes CountersignedUnderLadder(const Bytes &image, int n)
{
    const LayerPki &p = LayerPki::Get();
    std::vector<Cert> cas = Ladder(n);
    pki::CertProfile s;
    s.serial = {0x9A};
    s.subject = {{"CN", "Layer Ladder TSA", pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuTimeStamping};
    s.extendedKeyUsageCritical = true;
    s.keySlot = 94;
    s.keyBits = 1024;
    s.notBefore = "150101000000Z";
    const Cert tsa = pki::Issue(s, &cas.back());
    SignOptions o;
    o.certificates = {p.leaf, p.intermediate, p.root, tsa};
    o.certificates.insert(o.certificates.end(), cas.begin(), cas.end());
    authenticode::BlobLayout layout;
    const Bytes blob = authenticode::Sign(image, p.leaf, o, &layout);
    const Bytes value(blob.begin() + static_cast<std::ptrdiff_t>(layout.signature),
                      blob.begin() + static_cast<std::ptrdiff_t>(layout.signature + layout.signatureSize));
    o.unauthenticatedAttributes = {LegacyCountersignature(tsa, value, "250101000000Z")};
    return AttachSignature(image, authenticode::Sign(image, p.leaf, o));
}

TEST(LinkBudget, SixtyFourLinksPerVerification)
{
    const LayerPki &p = LayerPki::Get();
    const Bytes image = GapImage();
    const struct {
        const char *name;
        Bytes file;
        int32_t status;
    } kCases[] = {
        {"one chain of 64 links", AttachSignature(image, LadderBlob(image, 63)), VERIFY_OK},
        {"one chain of 65 links", AttachSignature(image, LadderBlob(image, 64)), VERIFY_ERR_LIMIT},
        {"two signatures of 32 links each", AttachSignature(image, LadderBlob(image, 31, {LadderBlob(image, 31)})),
         VERIFY_OK},
        {"two signatures of 33 links each", AttachSignature(image, LadderBlob(image, 32, {LadderBlob(image, 32)})),
         VERIFY_ERR_LIMIT},
        {"countersigned: 2 links and 62", CountersignedUnderLadder(image, 61), VERIFY_OK},
        {"countersigned: 2 links and 63", CountersignedUnderLadder(image, 62), VERIFY_ERR_LIMIT},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        for (int32_t rule : {SIGNATURES_FIRST, SIGNATURES_ANY}) {
            PolicyPtr policy(TrustPolicyCreate());
            ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
            ASSERT_EQ(TrustPolicyAddThumbprint(policy.get(), p.root.Thumbprint().data(), 20), 0);
            ASSERT_EQ(TrustPolicySetOption(policy.get(), POLICY_SIGNATURES, rule), 0);
            LogCapture log;
            VerifyResult r{};
            r.cbSize = sizeof r;
            (void)VerifyMemory(policy.get(), c.file.data(), c.file.size(), &r);
            // Under the first-signature rule the nested one is not judged.
            const bool bNested = std::string(c.name).rfind("two", 0) == 0;
            const int32_t want = rule == SIGNATURES_FIRST && bNested ? VERIFY_OK : c.status;
            EXPECT_EQ(r.status, want) << r.reason << "\n" << log.Dump();
            if (want == VERIFY_OK && std::string(c.name).rfind("countersigned", 0) == 0) {
                EXPECT_EQ(r.signingTime, k2025);  // its chain was climbed
            }
            if (want == VERIFY_ERR_LIMIT) {
                EXPECT_STREQ(r.reason, "Signature refused: its signatures and countersignatures need more than 64 "
                                       "certificate links checked");
                EXPECT_TRUE(log.Has("Chain refused: more than 64 certificate links to check\n", 2)) << log.Dump();
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Each link verified once per verification.

// The RSA operations made while a count is open.
std::atomic<bool> g_countRsa{false};
std::atomic<int> g_rsaVerifies{0};

int VerifiesOf(const Bytes &file, int32_t rule, int32_t time, int64_t *pSigningTime)
{
    const LayerPki &p = LayerPki::Get();
    PolicyPtr policy(TrustPolicyCreate());
    EXPECT_EQ(TrustPolicyAddPublisher(policy.get(), kPublisher), 0);
    EXPECT_EQ(TrustPolicyAddThumbprint(policy.get(), p.root.Thumbprint().data(), 20), 0);
    EXPECT_EQ(TrustPolicySetOption(policy.get(), POLICY_SIGNATURES, rule), 0);
    EXPECT_EQ(TrustPolicySetOption(policy.get(), POLICY_TIME, time), 0);
    LogCapture log;
    VerifyResult r{};
    r.cbSize = sizeof r;
    g_rsaVerifies = 0;
    g_countRsa = true;
    (void)VerifyMemory(policy.get(), file.data(), file.size(), &r);
    g_countRsa = false;
    EXPECT_EQ(r.status, VERIFY_OK) << r.reason << "\n" << log.Dump();
    *pSigningTime = r.signingTime;
    return g_rsaVerifies;
}

// A link that two chains of one file hold is verified once, and counted
// against the bound each time (the two signatures of 33 links above).
TEST(LinkOnce, SharedLinksVerifiedOnce)
{
    const LayerPki &p = LayerPki::Get();
    const Bytes image = GapImage();
    int64_t at = 0;
    // A leaf under a ladder of two CAs: the signer's signature and 3 links.
    const int single = VerifiesOf(AttachSignature(image, LadderBlob(image, 2)), SIGNATURES_ALL, TIME_NONE, &at);
    EXPECT_EQ(single, 4);
    // The same signature nested in itself: its signer's signature again,
    // none of its links.
    EXPECT_EQ(VerifiesOf(AttachSignature(image, LadderBlob(image, 2, {LadderBlob(image, 2)})), SIGNATURES_ALL,
                         TIME_NONE, &at),
              single + 1);
    if (!HaveProgram("osslsigncode"))
        GTEST_SKIP() << "osslsigncode missing";
    // An RFC 3161 token by a TSA that the file's intermediate issues, the
    // intermediate and the root in the token too: the token's signature and
    // the TSA's link, not the intermediate's link to the root again.
    pki::CertProfile s;
    s.serial = {0x9B};
    s.subject = {{"CN", "Layer Shared TSA", pki::StringType::kPrintable}};
    s.keyUsage = pki::kDigitalSignature;
    s.extendedKeyUsage = {pki::kEkuTimeStamping};
    s.extendedKeyUsageCritical = true;
    s.keySlot = 94;
    s.keyBits = 1024;
    s.notBefore = "150101000000Z";
    const Cert tsa = pki::Issue(s, &p.intermediate);
    // The same file without the token: the signer's signature and 2 links.
    const int plain = VerifiesOf(SignLayered(image, p.leaf, false), SIGNATURES_ALL, TIME_NONE, &at);
    EXPECT_EQ(plain, 3);
    const int stamped = VerifiesOf(StampedByOsslsigncode(image, p.leaf, k2025, false, &tsa, {p.intermediate, p.root}),
                                   SIGNATURES_ALL, TIME_SIGNING, &at);
    EXPECT_EQ(at, k2025);  // the token was judged
    EXPECT_EQ(stamped, plain + 2);
}

}  // namespace
}  // namespace quarnel::test

// Counts RSA_verify while g_countRsa is set, and forwards every call.
extern "C" int RSA_verify(int type, const unsigned char *m, unsigned int m_length, const unsigned char *sigbuf,
                          unsigned int siglen, RSA *rsa)
{
    using Fn = int (*)(int, const unsigned char *, unsigned int, const unsigned char *, unsigned int, RSA *);
    static std::atomic<Fn> next{nullptr};
    if (next.load() == nullptr)
        next.store(reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "RSA_verify")));
    if (quarnel::test::g_countRsa.load())
        ++quarnel::test::g_rsaVerifies;
    return next.load()(type, m, m_length, sigbuf, siglen, rsa);
}
