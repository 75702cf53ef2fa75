// SPDX-License-Identifier: Apache-2.0
// verify_bench.cpp: one whole verification of a small signed file, in
// process, beside its floor: the RSA public-key operations that verification
// makes plus one SHA-256 pass over the file's bytes in memory, measured in
// the same run. The files are Debian's signed EFI binaries (tests/data),
// which are refused at the publisher test after the signer's RSA check, and,
// when bench/make-data.sh has made it, a 64 KiB file signed with a
// 3-certificate chain, which runs every step and is refused only at the top
// certificate's thumbprint. Its climb makes five RSA operations (the
// signer, two links, and the untrusted self-signed top once in each pass
// left); VerifyTrusted verifies it under a policy that trusts its top
// certificate (the success path), and FloorTrustedTop is the three RSA
// operations that path makes (2048, 3072 and 4096 bits) plus the hashing.
// No pass/fail: it reports.
//
//   verify_bench [--data=DIR] [benchmark flags]
//   verify_bench --first-call FILE [RUNS]
//
// DIR defaults to $QUARNEL_BENCH_DATA or build/bench-data. --first-call runs
// RUNS (default 15) fresh processes, each timing its first verification and
// the median of the next 20, and prints the medians of both; then again with
// OpenSSL's one-time set-up done before the first call.
// RSA_* are the deprecated calls the library makes, so the floor makes them too.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "quarnel.h"

// The library's records are not wanted here: this definition takes them
// (ELF interposition) and drops them. verify_bench_platform is built
// without it, so that the records go to the platform library as installed
// (quiet by default: errors to syslog, the trace dropped).
#ifndef QUARNEL_BENCH_PLATFORM_LOG
extern "C" void log_printf(int, int, const char *, ...) {}
#endif

namespace {

template <typename T, void (*F)(T *)>
struct Free {
    void operator()(T *p) const { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free<PKCS7, PKCS7_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using RsaPtr = std::unique_ptr<RSA, Free<RSA, RSA_free>>;

std::vector<uint8_t> ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The certificate table of |path| and its layout flag; false if it has none.
bool ReadTable(const std::string &path, std::vector<uint8_t> *table, uint8_t *is64)
{
    uint8_t *blob = nullptr;
    uint32_t size = 0;
    if (ReadFileSecurityInfo(path.c_str(), &blob, &size, is64) != 0)
        return false;
    table->assign(blob, blob + size);
    free(blob);
    return true;
}

// One RSA public-key operation of a verification: the key's modulus and
// exponent and the signature they undo.
struct RsaOp {
    std::vector<uint8_t> n, e, signature;
};

// What the floor does for one file: the RSA public-key operations of its
// verification (the signer's signature, then each certificate link of the
// climb) and the bytes to hash. Each operation builds its key afresh from
// the modulus and exponent, as a verification of a file not seen before
// must (a kept key caches its Montgomery set-up), with the cheapest calls
// there are for that: RSA_set0_key and RSA_public_decrypt.
struct Floor {
    std::vector<uint8_t> bytes;
    std::vector<RsaOp> ops;
};

std::vector<uint8_t> BytesOf(const BIGNUM *bn)
{
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// The operation that checks |signature| with |cert|'s key; false if the key
// is not RSA.
bool AddOp(X509 *cert, const uint8_t *signature, size_t size, Floor *floor)
{
    const RSA *rsa = EVP_PKEY_get0_RSA(X509_get0_pubkey(cert));
    if (rsa == nullptr)
        return false;
    floor->ops.push_back({BytesOf(RSA_get0_n(rsa)), BytesOf(RSA_get0_e(rsa)),
                          std::vector<uint8_t>(signature, signature + size)});
    return true;
}

// Sets up the floor of |path|; |climb| adds the chain links (a file that the
// publisher test refuses makes none). False if the signature does not parse.
bool MakeFloor(const std::string &path, bool climb, bool selfLinks, Floor *floor)
{
    floor->bytes = ReadAll(path);
    std::vector<uint8_t> table;
    uint8_t is64 = 0;
    if (!ReadTable(path, &table, &is64))
        return false;
    const unsigned char *p = table.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(table.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()))
        return false;
    STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7.get());
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) < 1)
        return false;
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    X509 *signer = PKCS7_cert_from_signer_info(p7.get(), si);
    if (signer == nullptr || !AddOp(signer, si->enc_digest->data, si->enc_digest->length, floor))
        return false;
    // The climb as the library makes it when no certificate is a trust
    // anchor: passes over the certificates in their order, each moving to
    // every issuer it meets (a self-signed top is its own issuer, so it is
    // checked again in each pass that is left). |selfLinks| false stops at
    // the self-signed top instead, which is what a verification whose top
    // certificate is trusted does.
    STACK_OF(X509) *certs = p7->d.sign->cert;
    X509 *current = signer;
    for (int pass = 0; climb && pass < sk_X509_num(certs); ++pass) {
        bool moved = false;
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509 *parent = sk_X509_value(certs, i);
            if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(parent)) != 0)
                continue;
            if (parent == current && !selfLinks)
                return true;
            const ASN1_BIT_STRING *signature = nullptr;
            X509_get0_signature(&signature, nullptr, current);
            if (!AddOp(parent, signature->data, static_cast<size_t>(signature->length), floor))
                return false;
            current = parent;
            moved = true;
        }
        if (!moved)
            break;
    }
    return true;
}

// The RFC 3161 token of the first signer's unsigned attributes
// (1.3.6.1.4.1.311.3.3.1), or null.
PKCS7 *TimestampToken(PKCS7_SIGNER_INFO *si)
{
    STACK_OF(X509_ATTRIBUTE) *attributes = si->unauth_attr;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE *attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        char oid[64] = {};
        OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(attribute), 1);
        ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attribute, 0);
        if (std::strcmp(oid, "1.3.6.1.4.1.311.3.3.1") != 0 || value == nullptr || value->type != V_ASN1_SEQUENCE)
            continue;
        const unsigned char *p = value->value.sequence->data;
        return d2i_PKCS7(nullptr, &p, value->value.sequence->length);
    }
    return nullptr;
}

// The floor of a timestamped file's token: its signer's RSA operation and
// every link of its chain up to the root the policy anchors (each checked
// afresh, as for the file's own chain), added to |floor|.
bool AddTimestampFloor(const std::string &path, Floor *floor)
{
    std::vector<uint8_t> table;
    uint8_t is64 = 0;
    if (!ReadTable(path, &table, &is64))
        return false;
    const unsigned char *p = table.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(table.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()))
        return false;
    Pkcs7Ptr token(TimestampToken(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0)));
    if (!token || !PKCS7_type_is_signed(token.get()))
        return false;
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token.get()), 0);
    X509 *current = si != nullptr ? PKCS7_cert_from_signer_info(token.get(), si) : nullptr;
    if (current == nullptr || !AddOp(current, si->enc_digest->data, si->enc_digest->length, floor))
        return false;
    STACK_OF(X509) *certs = token->d.sign->cert;
    for (int hops = 0; hops < sk_X509_num(certs); ++hops) {
        X509 *parent = nullptr;
        for (int i = 0; i < sk_X509_num(certs) && parent == nullptr; ++i)
            if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(sk_X509_value(certs, i))) == 0)
                parent = sk_X509_value(certs, i);
        if (parent == nullptr || parent == current)
            break;
        const ASN1_BIT_STRING *signature = nullptr;
        X509_get0_signature(&signature, nullptr, current);
        if (!AddOp(parent, signature->data, static_cast<size_t>(signature->length), floor))
            return false;
        current = parent;
    }
    return true;
}

struct SmallFile {
    std::string name;
    std::string path;
    bool climb;  // the verification climbs the chain
};

void BM_VerifySignature(benchmark::State &state, std::string path)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifySignature(path.c_str()));
}

// A thumbprint from 40 hex digits (the first line of |path|); false if none.
bool ReadThumbprint(const std::string &path, uint8_t (&out)[20])
{
    std::ifstream in(path);
    std::string hex;
    if (!(in >> hex) || hex.size() != 40)
        return false;
    for (size_t i = 0; i < 20; ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

// The whole success path: a policy trusts the chain's top certificate.
void BM_VerifyTrusted(benchmark::State &state, std::string path, std::string thumbprintFile)
{
    uint8_t trusted[1][20];
    if (!ReadThumbprint(thumbprintFile, trusted[0])) {
        state.SkipWithError("no thumbprint");
        return;
    }
    VerifyPolicy policy{};
    policy.trustedKeys = trusted;
    policy.trustedKeyCount = 1;
    if (VerifySignatureWithPolicy(path.c_str(), &policy) != 0) {
        state.SkipWithError("the file does not verify under its policy");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifySignatureWithPolicy(path.c_str(), &policy));
}

// The same success path under a prepared policy (the built-in publisher and
// the top certificate's thumbprint), as a host that verifies many files has it.
using PolicyPtr = std::unique_ptr<TrustPolicy, Free<TrustPolicy, TrustPolicyFree>>;

// The built-in publisher and the thumbprint in |thumbprintFile|, or null
// after skipping the benchmark with the reason.
PolicyPtr PinnedPolicy(benchmark::State &state, const std::string &thumbprintFile)
{
    uint8_t trusted[20];
    if (!ReadThumbprint(thumbprintFile, trusted)) {
        state.SkipWithError("no thumbprint");
        return nullptr;
    }
    PolicyPtr policy(TrustPolicyCreate());
    if (!policy || TrustPolicyAddPublisher(policy.get(), "Pravik Technology Inc.") != 0 ||
        TrustPolicyAddThumbprint(policy.get(), trusted, sizeof trusted) != 0) {
        state.SkipWithError("the policy cannot be built");
        return nullptr;
    }
    return policy;
}

void BM_VerifyPreparedTrusted(benchmark::State &state, std::string path, std::string thumbprintFile)
{
    const PolicyPtr policy = PinnedPolicy(state, thumbprintFile);
    if (!policy)
        return;
    for (auto _ : state) {
        VerifyResult r{};
        r.cbSize = sizeof r;
        if (VerifyFile(policy.get(), path.c_str(), &r) != 0) {
            state.SkipWithError(r.reason);
            break;
        }
    }
}

// The same verification of the file's bytes already in memory (VerifyMemory):
// what VerifyFile costs beyond it is opening and reading the file.
void BM_VerifyMemoryTrusted(benchmark::State &state, std::string path, std::string thumbprintFile)
{
    const std::vector<uint8_t> bytes = ReadAll(path);
    if (bytes.empty()) {
        state.SkipWithError("no file");
        return;
    }
    const PolicyPtr policy = PinnedPolicy(state, thumbprintFile);
    if (!policy)
        return;
    for (auto _ : state) {
        VerifyResult r{};
        r.cbSize = sizeof r;
        if (VerifyMemory(policy.get(), bytes.data(), bytes.size(), &r) != 0) {
            state.SkipWithError(r.reason);
            break;
        }
    }
}

// |floor| with each RSA operation once: the same key undoing the same
// signature (a link the token's chain shares with the file's) is kept once.
void Once(Floor *floor)
{
    std::vector<RsaOp> once;
    for (const RsaOp &op : floor->ops)
        if (std::none_of(once.begin(), once.end(),
                         [&](const RsaOp &o) { return o.n == op.n && o.e == op.e && o.signature == op.signature; }))
            once.push_back(op);
    floor->ops = std::move(once);
}

void BM_Floor(benchmark::State &state, std::string path, bool climb, bool selfLinks, bool timestamp,
              bool once)
{
    Floor floor;
    if (!MakeFloor(path, climb, selfLinks, &floor) || (timestamp && !AddTimestampFloor(path, &floor))) {
        state.SkipWithError("the signature does not parse");
        return;
    }
    if (once)
        Once(&floor);
    for (auto _ : state) {
        for (const RsaOp &op : floor.ops) {
            RsaPtr rsa(RSA_new());
            BIGNUM *n = BN_bin2bn(op.n.data(), static_cast<int>(op.n.size()), nullptr);
            BIGNUM *e = BN_bin2bn(op.e.data(), static_cast<int>(op.e.size()), nullptr);
            uint8_t out[1024];
            if (!rsa || n == nullptr || e == nullptr || RSA_set0_key(rsa.get(), n, e, nullptr) != 1 ||
                RSA_public_decrypt(static_cast<int>(op.signature.size()), op.signature.data(), out, rsa.get(),
                                   RSA_PKCS1_PADDING) <= 0) {
                state.SkipWithError("RSA operation failed");
                return;
            }
            benchmark::DoNotOptimize(out);
        }
        // The file's bytes, hashed once.
        MdCtxPtr md(EVP_MD_CTX_new());
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(md.get(), floor.bytes.data(), floor.bytes.size());
        EVP_DigestFinal_ex(md.get(), digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    state.counters["rsa_ops"] = static_cast<double>(floor.ops.size());
}

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The tool's policy for the bench files: the built-in publisher and the
// certificates of a PEM file as anchors (quarnel-verify --trust-pem).
PolicyPtr PemPolicy(const std::string &pem)
{
    PolicyPtr policy(TrustPolicyCreate());
    const std::string text = ReadText(pem);
    uint32_t added = 0;
    if (!policy || TrustPolicyAddPublisher(policy.get(), "Pravik Technology Inc.") != 0 ||
        TrustPolicyAddAnchorsPem(policy.get(), text.data(), text.size(), &added) != 0 || added == 0)
        return nullptr;
    return policy;
}

// VerifyFile under the --trust-pem policy: the plain and the timestamped
// file of the same size (every countersignature judged).
void BM_VerifyPem(benchmark::State &state, std::string path, std::string pem)
{
    PolicyPtr policy = PemPolicy(pem);
    if (!policy) {
        state.SkipWithError("the policy cannot be built");
        return;
    }
    for (auto _ : state) {
        VerifyResult r{};
        r.cbSize = sizeof r;
        if (VerifyFile(policy.get(), path.c_str(), &r) != 0) {
            state.SkipWithError(r.reason);
            break;
        }
    }
}

// Building a prepared policy from a CA bundle: the publisher and every
// certificate of the PEM text as anchors, then releasing it. The text is
// read once, before the loop.
void BM_PolicyFromBundle(benchmark::State &state, std::string bundle)
{
    const std::string text = ReadText(bundle);
    uint32_t added = 0;
    for (auto _ : state) {
        PolicyPtr policy(TrustPolicyCreate());
        if (!policy || TrustPolicyAddPublisher(policy.get(), "Pravik Technology Inc.") != 0 ||
            TrustPolicyAddAnchorsPem(policy.get(), text.data(), text.size(), &added) != 0) {
            state.SkipWithError("the bundle gives no policy");
            break;
        }
    }
    state.counters["anchors"] = added;
}

void BM_ReadFileSecurityInfo(benchmark::State &state, std::string path)
{
    for (auto _ : state) {
        uint8_t *blob = nullptr;
        uint32_t size = 0;
        uint8_t is64 = 0;
        benchmark::DoNotOptimize(ReadFileSecurityInfo(path.c_str(), &blob, &size, &is64));
        free(blob);
    }
}

// ReadTable, or the benchmark skipped with a reason.
bool TableOrSkip(benchmark::State &state, const std::string &path, std::vector<uint8_t> *table, uint8_t *is64)
{
    if (ReadTable(path, table, is64))
        return true;
    state.SkipWithError("no signature in the file");
    return false;
}

void BM_DecodeSignature(benchmark::State &state, std::string path)
{
    std::vector<uint8_t> table;
    uint8_t is64 = 0;
    if (!TableOrSkip(state, path, &table, &is64))
        return;
    for (auto _ : state) {
        ASN root{};
        benchmark::DoNotOptimize(FillASN1(table.data(), static_cast<uint32_t>(table.size()), &root));
        FreeASN(&root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * table.size()));
}

// The image digest (SHA-256) of the file, read from the page cache.
void BM_GetFileHash(benchmark::State &state, std::string path)
{
    std::vector<uint8_t> table;
    uint8_t is64 = 0;
    if (!TableOrSkip(state, path, &table, &is64))
        return;
    for (auto _ : state) {
        uint8_t digest[65];
        uint32_t n = 0;
        benchmark::DoNotOptimize(GetFileHash(path.c_str(), digest, &n, HASH_SHA256, is64));
    }
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

double MillisecondsOf(const char *path)
{
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(VerifySignature(path));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// OpenSSL's own one-time set-up (configuration, providers, the digests'
// method store), done by hand before the first verification.
// The Debian fwupd file under a prepared policy: its publisher and its
// signing certificate pinned, with or without a CA bundle of anchors beside
// them. The bundle is decoded once, when the policy is built: per file it
// should cost nothing measurable.
void BM_VerifyPrepared(benchmark::State &state, std::string path, std::string bundle)
{
    static const uint8_t kPin[20] = {0x82, 0xA0, 0xD6, 0xA3, 0xCE, 0x1B, 0x56, 0xEE, 0xFF, 0x87,
                                     0xA6, 0x46, 0x7E, 0x57, 0xAA, 0x15, 0x5F, 0x63, 0xA2, 0x68};
    PolicyPtr policy(TrustPolicyCreate());
    (void)TrustPolicyAddPublisher(policy.get(), "Debian Secure Boot Signer 2022 - fwupd");
    (void)TrustPolicyAddThumbprint(policy.get(), kPin, sizeof kPin);
    uint32_t added = 0;
    if (!bundle.empty()) {
        const std::string text = ReadText(bundle);
        (void)TrustPolicyAddAnchorsPem(policy.get(), text.data(), text.size(), &added);
    }
    for (auto _ : state) {
        VerifyResult r{};
        r.cbSize = sizeof r;
        if (VerifyFile(policy.get(), path.c_str(), &r) != 0) {
            state.SkipWithError(r.reason);
            break;
        }
    }
    state.counters["anchors"] = added;
}

void WarmOpenssl()
{
    for (const EVP_MD *md : {EVP_sha1(), EVP_sha256()}) {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestInit_ex(ctx.get(), md, nullptr);
        EVP_DigestUpdate(ctx.get(), "", 0);
        EVP_DigestFinal_ex(ctx.get(), digest, &n);
    }
}

// One fresh process: "first-ms later-median-ms". With |warm|, OpenSSL is
// set up before the first call, which shows how much of the first call's
// extra time is OpenSSL's one-time set-up.
int OneProcess(const char *path, bool warm)
{
    if (warm)
        WarmOpenssl();
    const double first = MillisecondsOf(path);
    std::vector<double> later;
    for (int i = 0; i < 20; ++i)
        later.push_back(MillisecondsOf(path));
    std::printf("%.4f %.4f\n", first, Median(later));
    return 0;
}

int FirstCall(const char *path, int runs, bool warm)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    std::vector<double> first, later;
    for (int i = 0; i < runs; ++i) {
        const std::string command =
            std::string("'") + self + (warm ? "' --one-process-warm '" : "' --one-process '") + path + "'";
        FILE *p = popen(command.c_str(), "r");
        if (p == nullptr)
            return 1;
        double a = 0, b = 0;
        if (std::fscanf(p, "%lf %lf", &a, &b) == 2) {
            first.push_back(a);
            later.push_back(b);
        }
        pclose(p);
    }
    const double f = Median(first), l = Median(later);
    std::printf("%s%s: first call %.3f ms, later calls %.3f ms, first - later %.3f ms (medians of %zu processes)\n",
                path, warm ? " (OpenSSL set up beforehand)" : "", f, l, f - l, first.size());
    return first.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--one-process") == 0)
        return OneProcess(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "--one-process-warm") == 0)
        return OneProcess(argv[2], true);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--first-call") == 0) {
        const int runs = argc == 4 ? std::atoi(argv[3]) : 15;
        return FirstCall(argv[2], runs, false) | FirstCall(argv[2], runs, true);
    }

    const char *env = std::getenv("QUARNEL_BENCH_DATA");
    std::string data = env != nullptr && *env != '\0' ? env : "build/bench-data";
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--data=", 7) == 0)
            data = argv[i] + 7;
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    const std::string source = QUARNEL_SOURCE_DIR;
    std::vector<SmallFile> files = {
        {"fwupdx64", source + "/tests/data/fwupdx64.efi.signed", false},
        {"fbaa64", source + "/tests/data/fbaa64.efi.signed", false},
    };
    if (Exists(data + "/signed-64K.efi"))
        files.push_back({"chain3-64K", data + "/signed-64K.efi", true});
    else
        std::fprintf(stderr, "verify_bench: no %s/signed-64K.efi (bench/make-data.sh makes it); Debian files only\n",
                     data.c_str());

    for (const SmallFile &f : files) {
        benchmark::RegisterBenchmark(("VerifySignature/" + f.name).c_str(), BM_VerifySignature, f.path)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Floor/" + f.name).c_str(), BM_Floor, f.path, f.climb, true, false, false)
            ->Unit(benchmark::kMicrosecond);
        if (f.climb) {
            benchmark::RegisterBenchmark(("VerifyTrusted/" + f.name).c_str(), BM_VerifyTrusted, f.path,
                                         data + "/root.sha1")
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("VerifyPreparedTrusted/" + f.name).c_str(), BM_VerifyPreparedTrusted,
                                         f.path, data + "/root.sha1")
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("VerifyMemoryTrusted/" + f.name).c_str(), BM_VerifyMemoryTrusted,
                                         f.path, data + "/root.sha1")
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("FloorTrustedTop/" + f.name).c_str(), BM_Floor, f.path, f.climb, false, false, false)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    // The timestamped file beside the plain one, under the tool's --trust-pem
    // policy, and the floor of each (the timestamp's adds the token's
    // signer and its chain).
    if (Exists(data + "/ts-64K.efi")) {
        const std::string pem = data + "/root.pem";
        benchmark::RegisterBenchmark("VerifyPem/chain3-64K", BM_VerifyPem, data + "/signed-64K.efi", pem)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("VerifyPem/ts-64K", BM_VerifyPem, data + "/ts-64K.efi", pem)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("FloorTrustedTop/ts-64K", BM_Floor, data + "/ts-64K.efi", true, false, true,
                                     false)
            ->Unit(benchmark::kMicrosecond);
        // The same with each link checked once: the intermediate's link to
        // the root, which both chains hold, is not checked again.
        benchmark::RegisterBenchmark("FloorEachLinkOnce/ts-64K", BM_Floor, data + "/ts-64K.efi", true, false, true,
                                     true)
            ->Unit(benchmark::kMicrosecond);
    }
    // A prepared policy, and the same with the system's CA bundle as anchors.
    const std::string fwupd = source + "/tests/data/fwupdx64.efi.signed";
    benchmark::RegisterBenchmark("VerifyPrepared/fwupdx64", BM_VerifyPrepared, fwupd, std::string())
        ->Unit(benchmark::kMicrosecond);
    if (Exists("/etc/ssl/certs/ca-certificates.crt"))
        benchmark::RegisterBenchmark("VerifyPreparedWithBundle/fwupdx64", BM_VerifyPrepared, fwupd,
                                     std::string("/etc/ssl/certs/ca-certificates.crt"))
            ->Unit(benchmark::kMicrosecond);
    if (Exists("/etc/ssl/certs/ca-certificates.crt"))
        benchmark::RegisterBenchmark("PolicyFromBundle/ca-certificates", BM_PolicyFromBundle,
                                     std::string("/etc/ssl/certs/ca-certificates.crt"))
            ->Unit(benchmark::kMicrosecond);
    // The stages that lie outside the floor, one by one.
    for (const SmallFile &f : files) {
        benchmark::RegisterBenchmark(("ReadFileSecurityInfo/" + f.name).c_str(), BM_ReadFileSecurityInfo, f.path)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("DecodeSignature/" + f.name).c_str(), BM_DecodeSignature, f.path)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("GetFileHash/" + f.name).c_str(), BM_GetFileHash, f.path)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
