// SPDX-License-Identifier: Apache-2.0
// make_fixtures.cpp: writes the signed files and certificates that the
// quarnel-verify tests run the tool on into the directory given, from the
// tests' own PE builder, throwaway PKI and Authenticode signer:
//   chain.exe      leaf "Pravik Technology Inc." / intermediate / root, all embedded (PE32+)
//   foreign.exe    leaf "Quarnel Tool Test Publisher" under the same intermediate, all embedded (PE32)
//   odd-name.exe   a leaf whose commonName holds quotes, a backslash and control bytes
//   hostile-utf8.exe, hostile-bmp.exe, hostile-universal.exe, hostile-t61.exe
//                  a leaf whose commonName holds C0 and C1 controls, DEL, U+2028, U+2029 and
//                  bidirectional controls, as a UTF8String, BMPString, UniversalString, and
//                  (the C0 and C1 controls and DEL only, in Latin-1) a TeletexString
//   no-root.exe    chain.exe's signer with only the leaf and the intermediate embedded
//   tampered.exe   chain.exe with one hashed byte changed
//   empty-signature.exe  chain.exe's signer with an empty encryptedDigest (an error record, then more)
//   unsigned.exe   a PE image without a certificate table
//   sha1.exe       chain.exe's signer and certificates, with SHA-1 digests
//   other-root.exe chain.exe's names and keys under another root, "Quarnel Other Root CA",
//                  which is not embedded (only the leaf and the intermediate are)
//   root.pem, intermediate.pem, leaf.pem, foreign-leaf.pem, odd-leaf.pem, other-root.pem
//   nested-certs.pem  a leaf "Pravik Technology Inc." (O=Quarnel Nested) and its intermediate
//                  under "Quarnel Nested Root CA" (not written: nothing trusts it), for a nested
//                  signature whose chain ends untrusted; nested-leaf.pem, nested-root.pem
//   leaf-key.pem   the throwaway leaf's private key (the nested leaf's too), for osslsigncode's
//                  nested signatures
//   cross-signed.exe  chain.exe's leaf and intermediate, and a copy of its root (the same name
//                  and key) issued by "Quarnel Other Root CA" in place of the root
//   tsa-root.pem, tsa-chain.pem (CN=Quarnel Tool TSA, timeStamping, and its root), tsa-key.pem:
//                  a TSA valid 2010-2049 for osslsigncode's built-in one
//   expired-efi.exe, expired-windows.exe  signed by "Quarnel Expired Publisher" (valid 2024-2025,
//                  expired-leaf.pem) under chain.exe's intermediate and root, without a timestamp:
//                  an EFI application (Subsystem 10, as every other file here) and a Windows GUI
//                  image (Subsystem 2)
//   countersigned.exe  chain.exe's signer with a PKCS #9 countersignature (2025-01-01) by the tool
//                  TSA, whose certificate and root are among the signature's own certificates
// Exit status 0 when all were written.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "pe_builder.h"
#include "pki.h"

namespace quarnel::test {
namespace {

constexpr char kOddName[] = "Odd \"Quoted\" \x01\x1b[31m\\ Name\x7f";
// U+0085, U+009B, U+202E, U+2028, U+2029, U+202A, U+2066, U+2069, ESC, DEL.
constexpr char kHostileName[] = "A\xC2\x85" "B\xC2\x9B[31mC\xE2\x80\xAE" "D\xE2\x80\xA8" "E\xE2\x80\xA9"
                                "F\xE2\x80\xAAG\xE2\x81\xA6H\xE2\x81\xA9I\x1B\x7FJ";
// U+0085, U+009B, ESC, DEL in Latin-1.
constexpr char kHostileLatin1[] = "A\x85" "B\x9B[31mC\x1B\x7FJ";

pki::Cert Leaf(const std::string &commonName, uint8_t serial, const pki::Cert &issuer,
               pki::StringType type = pki::StringType::kUtf8)
{
    pki::CertProfile p;
    p.serial = {serial};
    p.subject = {{"O", "Quarnel Tool Test", pki::StringType::kUtf8}, {"CN", commonName, type}};
    p.keyUsage = pki::kDigitalSignature;
    p.extendedKeyUsage = {pki::kEkuCodeSigning};
    p.keySlot = 2;
    return pki::Issue(p, &issuer);
}

Bytes Signed(authenticode::Layout layout, const pki::Cert &signer, std::vector<pki::Cert> certificates,
             bool emptySignature = false, pki::Digest digest = pki::Digest::kSha256)
{
    authenticode::SignOptions o;
    o.certificates = std::move(certificates);
    o.emptySignature = emptySignature;
    o.digest = digest;
    return authenticode::SignImage(authenticode::TestImage(layout), signer, o);
}

// |image| with the optional header's Subsystem set (before it is signed).
Bytes WithSubsystem(Bytes image, uint16_t subsystem)
{
    const uint32_t pe = image[0x3C] | image[0x3D] << 8 | image[0x3E] << 16 | static_cast<uint32_t>(image[0x3F]) << 24;
    image[pe + 24 + 68] = static_cast<uint8_t>(subsystem);
    image[pe + 24 + 69] = static_cast<uint8_t>(subsystem >> 8);
    return image;
}

// A PKCS #9 counterSignature attribute by |signer| over |signatureValue| at
// |utcTime|: SignerInfo { 1, issuer and serial, SHA-256, [0] { contentType
// data, signingTime, messageDigest }, RSA, value }.
Bytes LegacyCountersignature(const pki::Cert &signer, const Bytes &signatureValue, const std::string &utcTime)
{
    using namespace der;
    std::vector<Bytes> attrs = {
        Seq({Oid("1.2.840.113549.1.9.3"), Set({Oid("1.2.840.113549.1.7.1")})}),
        Seq({Oid("1.2.840.113549.1.9.5"), Set({Tlv(0x17, Bytes(utcTime.begin(), utcTime.end()))})}),
        Seq({Oid("1.2.840.113549.1.9.4"), Set({Octets(pki::DigestOf(pki::Digest::kSha256, signatureValue))})}),
    };
    std::sort(attrs.begin(), attrs.end());
    const Bytes content = Cat(attrs);
    const Bytes signed_ = Tlv(0x31, content);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, signer.key()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, signed_.data(), signed_.size()) != 1)
        return {};
    Bytes signature(n);
    if (EVP_DigestSign(ctx.get(), signature.data(), &n, signed_.data(), signed_.size()) != 1)
        return {};
    signature.resize(n);
    const Bytes signerInfo = Seq({Int(1), Seq({signer.IssuerDer(), IntBytes(signer.SerialBytes())}),
                                  Seq({Oid("2.16.840.1.101.3.4.2.1"), Null()}), Tlv(0xA0, content),
                                  Seq({Oid("1.2.840.113549.1.1.1"), Null()}), Octets(signature)});
    return Seq({Oid("1.2.840.113549.1.9.6"), Set({signerInfo})});
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good();
}

int Make(const std::string &dir)
{
    using authenticode::Layout;
    const pki::Chain chain = pki::MakeChain();
    if (!chain.leaf)
        return 1;
    const pki::Cert foreign = Leaf("Quarnel Tool Test Publisher", 0x04, chain.intermediate);
    const pki::Cert odd = Leaf(kOddName, 0x05, chain.intermediate);
    pki::ChainOptions otherOptions;
    otherOptions.rootSubject = {{"C", "US", pki::StringType::kPrintable},
                                {"O", "Quarnel Test Trust", pki::StringType::kPrintable},
                                {"CN", "Quarnel Other Root CA", pki::StringType::kPrintable}};
    const pki::Chain other = pki::MakeChain(otherOptions);
    pki::ChainOptions nestedOptions;
    nestedOptions.rootSubject = {{"O", "Quarnel Test Trust", pki::StringType::kPrintable},
                                 {"CN", "Quarnel Nested Root CA", pki::StringType::kPrintable}};
    nestedOptions.intermediateSubject = {{"O", "Quarnel Nested", pki::StringType::kPrintable},
                                         {"CN", "Quarnel Nested CA", pki::StringType::kPrintable}};
    nestedOptions.leafSubject = {{"O", "Quarnel Nested", pki::StringType::kPrintable},
                                 {"CN", "Pravik Technology Inc.", pki::StringType::kPrintable}};
    const pki::Chain nested = pki::MakeChain(nestedOptions);
    pki::CertProfile expiredProfile;
    expiredProfile.serial = {0x06};
    expiredProfile.subject = {{"O", "Quarnel Tool Test", pki::StringType::kUtf8},
                              {"CN", "Quarnel Expired Publisher", pki::StringType::kUtf8}};
    expiredProfile.keyUsage = pki::kDigitalSignature;
    expiredProfile.extendedKeyUsage = {pki::kEkuCodeSigning};
    expiredProfile.keySlot = 2;
    expiredProfile.notBefore = "240101000000Z";
    expiredProfile.notAfter = "250101000000Z";
    const pki::Cert expired = pki::Issue(expiredProfile, &chain.intermediate);
    if (!foreign || !odd || !other.leaf || !nested.leaf || !expired)
        return 1;
    const std::pair<const char *, pki::Cert> hostile[] = {
        {"hostile-utf8.exe", Leaf(kHostileName, 0x09, chain.intermediate)},
        {"hostile-bmp.exe", Leaf(kHostileName, 0x0A, chain.intermediate, pki::StringType::kBmp)},
        {"hostile-universal.exe", Leaf(kHostileName, 0x0B, chain.intermediate, pki::StringType::kUniversal)},
        {"hostile-t61.exe", Leaf(kHostileLatin1, 0x0C, chain.intermediate, pki::StringType::kTeletex)},
    };
    for (const auto &[name, leaf] : hostile) {
        const Bytes signedImage = leaf ? Signed(Layout::kPe32Plus, leaf, {leaf, chain.intermediate, chain.root}) : Bytes{};
        if (signedImage.empty())
            return 1;
        WriteFile(dir + "/" + name, signedImage);
    }
    pki::CertProfile copyProfile;
    copyProfile.serial = {0x09};
    copyProfile.subject = pki::ChainOptions().rootSubject;
    copyProfile.basicConstraints = pki::BasicConstraints{};
    copyProfile.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    copyProfile.keySlot = 0;  // the root's key
    const pki::Cert crossSigned = pki::Issue(copyProfile, &other.root);
    if (!crossSigned)
        return 1;
    authenticode::SignOptions expiredOptions;
    expiredOptions.certificates = {expired, chain.intermediate, chain.root};

    const Bytes good = Signed(Layout::kPe32Plus, chain.leaf, {chain.leaf, chain.intermediate, chain.root});
    Bytes tampered = good;
    if (tampered.size() < 0x41)
        return 1;
    tampered[0x40] ^= 0x01;  // inside the DOS stub: hashed
    const std::pair<const char *, Bytes> files[] = {
        {"chain.exe", good},
        {"foreign.exe", Signed(Layout::kPe32, foreign, {foreign, chain.intermediate, chain.root})},
        {"odd-name.exe", Signed(Layout::kPe32Plus, odd, {odd, chain.intermediate, chain.root})},
        {"no-root.exe", Signed(Layout::kArm64, chain.leaf, {chain.leaf, chain.intermediate})},
        {"tampered.exe", tampered},
        {"empty-signature.exe",
         Signed(Layout::kPe32Plus, chain.leaf, {chain.leaf, chain.intermediate, chain.root}, true)},
        {"unsigned.exe", authenticode::TestImage(Layout::kPe32Plus)},
        {"sha1.exe", Signed(Layout::kPe32Plus, chain.leaf, {chain.leaf, chain.intermediate, chain.root}, false,
                            pki::Digest::kSha1)},
        {"other-root.exe", Signed(Layout::kPe32Plus, other.leaf, {other.leaf, other.intermediate})},
        {"expired-efi.exe", Signed(Layout::kPe32Plus, expired, {expired, chain.intermediate, chain.root})},
        {"expired-windows.exe",
         authenticode::SignImage(WithSubsystem(authenticode::TestImage(Layout::kPe32Plus), 2), expired, expiredOptions)},
        {"cross-signed.exe", Signed(Layout::kPe32Plus, chain.leaf, {chain.leaf, chain.intermediate, crossSigned})},
    };
    for (const auto &[name, bytes] : files) {
        if (bytes.empty())
            return 1;
        WriteFile(dir + "/" + name, bytes);
    }
    const std::pair<const char *, const pki::Cert *> certs[] = {
        {"root.pem", &chain.root}, {"intermediate.pem", &chain.intermediate}, {"leaf.pem", &chain.leaf},
        {"foreign-leaf.pem", &foreign}, {"odd-leaf.pem", &odd}, {"other-root.pem", &other.root},
        {"nested-leaf.pem", &nested.leaf}, {"nested-root.pem", &nested.root}, {"expired-leaf.pem", &expired},
    };
    for (const auto &[name, cert] : certs)
        if (!WriteText(dir + "/" + name, cert->Pem()))
            return 1;
    if (!WriteText(dir + "/nested-certs.pem", nested.leaf.Pem() + nested.intermediate.Pem()))
        return 1;
    // A TSA for osslsigncode's built-in one, valid 2010-2049 under its own root.
    pki::CertProfile tsaRoot;
    tsaRoot.serial = {0x07};
    tsaRoot.subject = {{"CN", "Quarnel Tool TSA Root", pki::StringType::kUtf8}};
    tsaRoot.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
    tsaRoot.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
    tsaRoot.keySlot = 30;
    tsaRoot.notBefore = "100101000000Z";
    tsaRoot.notAfter = "20491231235959Z";
    const pki::Cert tsaRootCert = pki::Issue(tsaRoot);
    pki::CertProfile tsa;
    tsa.serial = {0x08};
    tsa.subject = {{"CN", "Quarnel Tool TSA", pki::StringType::kUtf8}};
    tsa.keyUsage = pki::kDigitalSignature;
    tsa.extendedKeyUsage = {pki::kEkuTimeStamping};
    tsa.extendedKeyUsageCritical = true;
    tsa.keySlot = 31;
    tsa.notBefore = "100101000000Z";
    tsa.notAfter = "20491231235959Z";
    const pki::Cert tsaCert = pki::Issue(tsa, &tsaRootCert);
    if (!tsaRootCert || !tsaCert || !WriteText(dir + "/tsa-root.pem", tsaRootCert.Pem()) ||
        !WriteText(dir + "/tsa-chain.pem", tsaCert.Pem() + tsaRootCert.Pem()) ||
        !WriteText(dir + "/tsa-key.pem", tsaCert.KeyPem()))
        return 1;
    // chain.exe's signature, countersigned (PKCS #9) by the TSA: the value
    // it countersigns is the one the same signing makes again.
    authenticode::SignOptions counterOptions;
    counterOptions.certificates = {chain.leaf, chain.intermediate, chain.root, tsaCert, tsaRootCert};
    authenticode::BlobLayout blobLayout;
    const Bytes blob = authenticode::Sign(authenticode::TestImage(Layout::kPe32Plus), chain.leaf, counterOptions,
                                          &blobLayout);
    if (blob.size() < blobLayout.signature + blobLayout.signatureSize)
        return 1;
    const Bytes value(blob.begin() + static_cast<std::ptrdiff_t>(blobLayout.signature),
                      blob.begin() + static_cast<std::ptrdiff_t>(blobLayout.signature + blobLayout.signatureSize));
    const Bytes counter = LegacyCountersignature(tsaCert, value, "250101000000Z");
    if (counter.empty())
        return 1;
    counterOptions.unauthenticatedAttributes = {counter};
    const Bytes countersigned =
        authenticode::SignImage(authenticode::TestImage(Layout::kPe32Plus), chain.leaf, counterOptions);
    if (countersigned.empty())
        return 1;
    WriteFile(dir + "/countersigned.exe", countersigned);
    return WriteText(dir + "/leaf-key.pem", chain.leaf.KeyPem()) ? 0 : 1;
}

}  // namespace
}  // namespace quarnel::test

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const int status = quarnel::test::Make(argv[1]);
    // The builders report their failures as GoogleTest failures.
    if (status != 0 || testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        std::fprintf(stderr, "%s: could not build the fixtures\n", argv[0]);
        return 1;
    }
    return 0;
}
