// verify_bench.cpp: one whole verification of a small signed file, in
// process, beside its floor: the RSA public-key operations that verification
// makes plus one SHA-256 pass over the file's bytes in memory, measured in
// the same run. The files are Debian's signed EFI binaries (tests/data),
// which are refused at the publisher test after the signer's RSA check, and,
// when bench/make-data.sh has made it, a 64 KiB file signed with a
// 3-certificate chain, which runs every step: the signer's check and one
// link per certificate of the climb (the self-signed top included), refused
// only at the top certificate's thumbprint. No pass/fail: it reports.
//
//   verify_bench [--data=DIR] [benchmark flags]
//   verify_bench --first-call FILE [RUNS]
//
// DIR defaults to $QUARNEL_BENCH_DATA or build/bench-data. --first-call runs
// RUNS (default 15) fresh processes, each timing its first verification and
// the median of the next 20, and prints the medians of both.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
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
// (ELF interposition) and drops them.
extern "C" void log_printf(int, int, const char *, ...) {}

namespace {

template <typename T, void (*F)(T *)>
struct Free {
    void operator()(T *p) const { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free<PKCS7, PKCS7_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::vector<uint8_t> ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the floor does for one file: the RSA public-key operations of its
// verification (the signer's signature, then each certificate link of the
// climb) and the bytes to hash.
struct Floor {
    std::vector<uint8_t> bytes;
    Pkcs7Ptr p7;
    EVP_PKEY *signerKey = nullptr;                      // owned by p7
    std::vector<uint8_t> signature;                     // the signer's encrypted digest
    std::vector<std::pair<X509 *, EVP_PKEY *>> links;  // child, issuer key (owned by p7)
};

// Sets up the floor of |path|; |climb| adds the chain links (a file that the
// publisher test refuses makes none). False if the signature does not parse.
bool MakeFloor(const std::string &path, bool climb, Floor *floor)
{
    floor->bytes = ReadAll(path);
    uint8_t *blob = nullptr;
    uint32_t size = 0;
    uint8_t is64 = 0;
    if (ReadFileSecurityInfo(path.c_str(), &blob, &size, &is64) != 0)
        return false;
    const unsigned char *p = blob;
    floor->p7.reset(d2i_PKCS7(nullptr, &p, size));
    free(blob);
    if (!floor->p7 || !PKCS7_type_is_signed(floor->p7.get()))
        return false;
    STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(floor->p7.get());
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) < 1)
        return false;
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    X509 *signer = PKCS7_cert_from_signer_info(floor->p7.get(), si);
    if (signer == nullptr)
        return false;
    floor->signerKey = X509_get0_pubkey(signer);
    floor->signature.assign(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
    STACK_OF(X509) *certs = floor->p7->d.sign->cert;
    X509 *current = signer;
    for (int step = 0; climb && step < sk_X509_num(certs); ++step) {
        X509 *parent = nullptr;
        for (int i = 0; i < sk_X509_num(certs) && parent == nullptr; ++i)
            if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(sk_X509_value(certs, i))) == 0)
                parent = sk_X509_value(certs, i);
        if (parent == nullptr)
            break;
        floor->links.emplace_back(current, X509_get0_pubkey(parent));
        current = parent;
    }
    return floor->signerKey != nullptr;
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

void BM_Floor(benchmark::State &state, std::string path, bool climb)
{
    Floor floor;
    if (!MakeFloor(path, climb, &floor)) {
        state.SkipWithError("the signature does not parse");
        return;
    }
    for (auto _ : state) {
        // The signer's RSA operation: the public-key transform and the
        // padding check of its encrypted digest.
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new(floor.signerKey, nullptr));
        uint8_t recovered[1024];
        size_t n = sizeof recovered;
        if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
            EVP_PKEY_verify_recover(ctx.get(), recovered, &n, floor.signature.data(), floor.signature.size()) != 1) {
            state.SkipWithError("signer RSA operation failed");
            break;
        }
        benchmark::DoNotOptimize(recovered);
        // One RSA operation per link (with the hash of its small TBS).
        for (const auto &link : floor.links)
            benchmark::DoNotOptimize(X509_verify(link.first, link.second));
        // The file's bytes, hashed once.
        MdCtxPtr md(EVP_MD_CTX_new());
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(md.get(), floor.bytes.data(), floor.bytes.size());
        EVP_DigestFinal_ex(md.get(), digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    state.counters["rsa_ops"] = static_cast<double>(1 + floor.links.size());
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

void BM_DecodeSignature(benchmark::State &state, std::string path)
{
    uint8_t *blob = nullptr;
    uint32_t size = 0;
    uint8_t is64 = 0;
    if (ReadFileSecurityInfo(path.c_str(), &blob, &size, &is64) != 0) {
        state.SkipWithError("no signature in the file");
        return;
    }
    for (auto _ : state) {
        ASN root{};
        benchmark::DoNotOptimize(FillASN1(blob, size, &root));
        FreeASN(&root);
    }
    free(blob);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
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

// One fresh process: "first-ms later-median-ms".
int OneProcess(const char *path)
{
    const double first = MillisecondsOf(path);
    std::vector<double> later;
    for (int i = 0; i < 20; ++i)
        later.push_back(MillisecondsOf(path));
    std::printf("%.4f %.4f\n", first, Median(later));
    return 0;
}

int FirstCall(const char *path, int runs)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    std::vector<double> first, later;
    for (int i = 0; i < runs; ++i) {
        const std::string command = std::string("'") + self + "' --one-process '" + path + "'";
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
    std::printf("%s: first call %.3f ms, later calls %.3f ms, first - later %.3f ms (medians of %zu processes)\n",
                path, f, l, f - l, first.size());
    return first.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--one-process") == 0)
        return OneProcess(argv[2]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--first-call") == 0)
        return FirstCall(argv[2], argc == 4 ? std::atoi(argv[3]) : 15);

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
        benchmark::RegisterBenchmark(("Floor/" + f.name).c_str(), BM_Floor, f.path, f.climb)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("ReadFileSecurityInfo/fwupdx64", BM_ReadFileSecurityInfo, files[0].path)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DecodeSignature/fwupdx64", BM_DecodeSignature, files[0].path)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
