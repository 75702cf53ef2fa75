// SPDX-License-Identifier: Apache-2.0
// make_seeds: writes the seed corpora of the whole-file and walk fuzz targets
// and fuzz/seeds.h, the trust those targets give their seeds and the digest
// of every seed's signed bytes. Built with the tests (the throwaway PKI and
// the signer live there), never run by CI; the keys come from the build's
// key cache, so a rerun makes new seeds and a new header together.
//
//   cmake --build --preset default --target make_fuzz_seeds
//   build/default/tests/make_fuzz_seeds .
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "authenticode.h"
#include "covered.h"
#include "files.h"
#include "pe_builder.h"
#include "pki.h"
#include "quarnel.h"

using namespace quarnel::test;
namespace fs = std::filesystem;

namespace {

std::string ByteList(const Bytes &b)
{
    std::ostringstream s;
    for (size_t i = 0; i < b.size(); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x,", b[i]);
        s << (i % 16 == 0 ? "\n    " : " ") << hex;
    }
    return s.str();
}

Bytes CoveredDigest(const Bytes &file)
{
    auto covered = quarnel::fuzz::CoveredBytes(file.data(), file.size());
    if (!covered) {
        std::fprintf(stderr, "a seed without a certificate table\n");
        std::exit(1);
    }
    return pki::DigestOf(pki::Digest::kSha256, *covered);
}

// The signature blob of a signed file, as the library reads it.
Bytes Blob(const std::string &path)
{
    uint8_t *info = nullptr;
    uint32_t size = 0;
    uint8_t is64 = 0;
    if (ReadFileSecurityInfo(path.c_str(), &info, &size, &is64) != 0) {
        std::fprintf(stderr, "no signature in %s\n", path.c_str());
        std::exit(1);
    }
    Bytes blob(info, info + size);
    std::free(info);
    return blob;
}

// The commonName and thumbprint of a real file's signing certificate.
std::pair<std::string, Bytes> RealSigner(const Bytes &blob)
{
    const uint8_t *p = blob.data();
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size()));
    STACK_OF(X509) *signers = p7 != nullptr ? PKCS7_get0_signers(p7, nullptr, 0) : nullptr;
    if (signers == nullptr || sk_X509_num(signers) < 1) {
        std::fprintf(stderr, "no signer in a real file\n");
        std::exit(1);
    }
    X509 *signer = sk_X509_value(signers, 0);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(signer), NID_commonName, cn, sizeof cn);
    Bytes thumbprint(20);
    unsigned int n = 0;
    X509_digest(signer, EVP_sha1(), thumbprint.data(), &n);
    sk_X509_free(signers);
    PKCS7_free(p7);
    return {cn, thumbprint};
}

struct Seed {
    std::string name;
    Bytes file;
};

void WriteCorpus(const fs::path &dir, const std::vector<Seed> &seeds)
{
    fs::create_directories(dir);
    for (const Seed &s : seeds)
        WriteFile((dir / s.name).string(), s.file);
}

std::string DigestTable(const char *name, const std::vector<Seed> &seeds)
{
    std::string out = "inline constexpr uint8_t " + std::string(name) + "[][32] = {\n";
    for (const Seed &s : seeds)
        out += "    {" + ByteList(CoveredDigest(s.file)) + "\n    },  // " + s.name + "\n";
    return out + "};\n";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <repository>\n", argv[0]);
        return 2;
    }
    const fs::path repo = argv[1];
    const fs::path corpus = repo / "fuzz" / "corpus";
    using authenticode::Layout;
    using authenticode::SignOptions;

    // The built-in policy's publisher, chained to a root the targets trust.
    const pki::Chain chain = pki::MakeChain();
    auto sign = [&](Layout layout, pki::Digest digest, std::vector<pki::Cert> certs, bool opus = true) {
        SignOptions o;
        o.digest = digest;
        o.certificates = std::move(certs);
        o.opusInfo = opus;
        return authenticode::SignImage(authenticode::TestImage(layout), chain.leaf, o);
    };
    const std::vector<pki::Cert> full = {chain.leaf, chain.intermediate, chain.root};
    std::vector<Seed> verify = {
        {"pe32-sha256.efi", sign(Layout::kPe32, pki::Digest::kSha256, full)},
        {"pe32plus-sha1.efi", sign(Layout::kPe32Plus, pki::Digest::kSha1, {chain.root, chain.leaf, chain.intermediate})},
        {"arm64-sha512-noopus.efi", sign(Layout::kArm64, pki::Digest::kSha512, full, false)},
        {"pe32plus-osslsigncode-sha256.efi",
         authenticode::OsslSign(authenticode::TestImage(Layout::kPe32Plus), chain.leaf, full, pki::Digest::kSha256)},
    };

    // A publisher of the caller's own whose root is not embedded: the
    // policy supplies it as an anchor.
    pki::ChainOptions own;
    own.leafSubject = {{"O", "Quarnel Fuzz", pki::StringType::kPrintable},
                       {"CN", "Quarnel Fuzz Publisher", pki::StringType::kUtf8}};
    const pki::Chain ownChain = pki::MakeChain(own);
    SignOptions anchored;
    anchored.certificates = {ownChain.leaf, ownChain.intermediate};
    std::vector<Seed> policy = {
        {"anchored-pe32plus-sha256.efi",
         authenticode::SignImage(authenticode::TestImage(Layout::kPe32Plus), ownChain.leaf, anchored)},
    };
    std::vector<std::pair<std::string, Bytes>> real;
    for (const char *name : {"fwupdx64.efi.signed", "fbaa64.efi.signed"}) {
        policy.push_back({name, ReadFile(DataPath(name))});
        real.push_back(RealSigner(Blob(DataPath(name))));
    }

    // The walk: blobs over one fixed image, and the real files' blobs.
    const Bytes walkImage = verify[1].file;
    std::vector<Seed> walk;
    for (size_t i = 0; i < verify.size() - 1; ++i) {
        SignOptions o;
        o.digest = i == 0 ? pki::Digest::kSha256 : i == 1 ? pki::Digest::kSha1 : pki::Digest::kSha512;
        o.certificates = full;
        o.opusInfo = i != 2;
        walk.push_back({"blob-" + std::to_string(i) + ".der",
                        authenticode::Sign(authenticode::TestImage(Layout::kPe32Plus), chain.leaf, o)});
    }
    walk.push_back({"fwupdx64-blob.der", Blob(DataPath("fwupdx64.efi.signed"))});
    walk.push_back({"fbaa64-blob.der", Blob(DataPath("fbaa64.efi.signed"))});

    // ECDSA under an EC root that no target trusts, so that VerifyMemory and
    // VerifySignature agree on them (-1) while the prepared policy's EC
    // checks run: P-256 signer, P-384 CA, P-521 root, an RSA signer under
    // the P-384 CA, and an RFC 3161 token from an EC TSA.
    std::vector<Seed> ecdsa;
    {
        auto ca = [](const char *cn, uint8_t serial, const char *curve, const pki::Cert *issuer) {
            pki::CertProfile s;
            s.serial = {serial};
            s.subject = {{"CN", cn, pki::StringType::kPrintable}};
            s.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
            s.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
            s.key = pki::EcKey(curve);
            return pki::Issue(s, issuer);
        };
        auto leaf = [](uint8_t serial, pki::KeyHandle key, const pki::Cert &issuer, const char *eku) {
            pki::CertProfile s;
            s.serial = {serial};
            s.subject = {{"CN", "Pravik Technology Inc.", pki::StringType::kPrintable}};
            s.keyUsage = pki::kDigitalSignature;
            s.extendedKeyUsage = {eku};
            s.extendedKeyUsageCritical = std::string(eku) == pki::kEkuTimeStamping;
            s.key = std::move(key);
            return pki::Issue(s, &issuer);
        };
        const pki::Cert root = ca("Quarnel Fuzz EC Root", 0x51, "P-521", nullptr);
        const pki::Cert inter = ca("Quarnel Fuzz EC CA", 0x52, "P-384", &root);
        const pki::Cert ecLeaf = leaf(0x53, pki::EcKey("P-256"), inter, pki::kEkuCodeSigning);
        const pki::Cert rsaLeaf = leaf(0x54, pki::CachedKey(2048, 5), inter, pki::kEkuCodeSigning);
        const pki::Cert tsa = leaf(0x55, pki::EcKey("P-256"), root, pki::kEkuTimeStamping);
        SignOptions o;
        o.digest = pki::Digest::kSha384;
        o.certificates = {ecLeaf, inter, root};
        ecdsa.push_back({"ecdsa-p256-p384-p521-sha384.efi",
                         authenticode::SignImage(authenticode::TestImage(Layout::kPe32Plus), ecLeaf, o)});
        ecdsa.push_back({"ecdsa-osslsigncode-rsa-leaf.efi",
                         authenticode::OsslSign(authenticode::TestImage(Layout::kPe32), rsaLeaf, {rsaLeaf, inter, root},
                                                pki::Digest::kSha256)});
        // osslsigncode's built-in TSA with the EC key.
        const std::string certs = WriteTemp("ec-certs.pem", [&] {
            const std::string pem = ecLeaf.Pem() + inter.Pem() + root.Pem();
            return Bytes(pem.begin(), pem.end());
        }());
        const std::string tsaCerts = WriteTemp("ec-tsa.pem", [&] {
            const std::string pem = tsa.Pem() + root.Pem();
            return Bytes(pem.begin(), pem.end());
        }());
        const std::string in = WriteTemp("ec-unsigned.efi", authenticode::TestImage(Layout::kArm64));
        const std::string out = TempPath("ec-timestamped.efi");
        const std::string command = "osslsigncode sign -certs '" + certs + "' -key '" + ecLeaf.WriteKeyPem() +
                                    "' -h sha256 -TSA-certs '" + tsaCerts + "' -TSA-key '" + tsa.WriteKeyPem() +
                                    "' -TSA-time 1735689600 -in '" + in + "' -out '" + out + "' >/dev/null 2>&1";
        if (RunCommand(command) != 0) {
            std::fprintf(stderr, "osslsigncode cannot timestamp with the EC TSA\n");
            return 1;
        }
        ecdsa.push_back({"ecdsa-osslsigncode-ec-tsa.efi", ReadFile(out)});
    }

    WriteCorpus(corpus / "verify", verify);
    WriteCorpus(corpus / "verify", ecdsa);
    WriteCorpus(corpus / "policy", policy);
    WriteCorpus(corpus / "walk", walk);

    std::string h =
        "// seeds.h: written by make_seeds (fuzz/make_seeds.cpp) together with the\n"
        "// seed corpora; do not edit. The trust the fuzz targets give their seeds,\n"
        "// and the SHA-256 of every seed's signed bytes (covered.h).\n"
        "#pragma once\n\n#include <cstdint>\n\nnamespace quarnel::fuzz::seeds {\n\n";
    h += "// Thumbprint of the built root (corpus/verify, the walk).\n";
    h += "inline constexpr uint8_t kBuiltRoot[20] = {" + ByteList(chain.root.Thumbprint()) + "\n};\n\n";
    h += "// corpus/policy/anchored-*: its publisher and the root it leaves out.\n";
    h += "inline constexpr char kOwnPublisher[] = \"Quarnel Fuzz Publisher\";\n";
    h += "inline constexpr uint8_t kOwnRoot[20] = {" + ByteList(ownChain.root.Thumbprint()) + "\n};\n";
    h += "inline constexpr uint8_t kOwnRootDer[] = {" + ByteList(ownChain.root.Der()) + "\n};\n\n";
    h += "// The real files' signing certificates, pinned.\n";
    h += "struct PinnedSigner {\n    const char *publisher;\n    uint8_t thumbprint[20];\n};\n";
    h += "inline constexpr PinnedSigner kRealSigners[] = {\n";
    for (const auto &[cn, thumbprint] : real)
        h += "    {\"" + cn + "\", {" + ByteList(thumbprint) + "\n    }},\n";
    h += "};\n\n";
    h += DigestTable("kVerifyCovered", verify) + "\n" + DigestTable("kPolicyCovered", policy) + "\n";
    h += "// The fixed file the walk's blobs are checked against (" + verify[1].name + ").\n";
    h += "inline constexpr uint8_t kWalkFile[] = {" + ByteList(walkImage) + "\n};\n\n";
    h += "}  // namespace quarnel::fuzz::seeds\n";
    FILE *out = std::fopen((repo / "fuzz" / "seeds.h").c_str(), "w");
    if (out == nullptr || std::fputs(h.c_str(), out) < 0 || std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write seeds.h\n");
        return 1;
    }
    std::printf("%zu verify, %zu policy, %zu walk seeds\n", verify.size(), policy.size(), walk.size());
    return 0;
}
