// SPDX-License-Identifier: Apache-2.0
// large_bench.cpp: a large signed file in process, beside its floor measured
// in the same run. VerifyMemory over the file's bytes in a buffer against one
// SHA-256 pass over the same buffer; and a dual-signed file (SHA-256 with a
// nested SHA-1 signature, every signature judged) through VerifyFd from the
// page cache, against its two digests' compute time over its bytes in memory
// (SHA-1 and SHA-256 fed the same blocks, the file read once). No pass/fail.
//
//   large_bench [--data=DIR] [--size=SIZE] [benchmark flags]
//
// DIR defaults to $QUARNEL_BENCH_DATA or build/bench-data and holds
// signed-SIZE.efi, dual-SIZE.efi and root.sha1 (bench/make-data.sh); SIZE
// defaults to 256M.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quarnel.h"

extern "C" void log_printf(int, int, const char *, ...) {}

namespace {

template <typename T, void (*F)(T *)>
struct Free {
    void operator()(T *p) const { F(p); }
};
using PolicyPtr = std::unique_ptr<TrustPolicy, Free<TrustPolicy, TrustPolicyFree>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::vector<uint8_t> ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The built-in publisher and the bench root's thumbprint (root.sha1).
PolicyPtr BenchPolicy(const std::string &thumbprintFile)
{
    std::ifstream in(thumbprintFile);
    std::string hex;
    uint8_t pin[20];
    if (!(in >> hex) || hex.size() != 40)
        return nullptr;
    for (size_t i = 0; i < 20; ++i)
        pin[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    PolicyPtr policy(TrustPolicyCreate());
    if (!policy || TrustPolicyAddPublisher(policy.get(), "Pravik Technology Inc.") != 0 ||
        TrustPolicyAddThumbprint(policy.get(), pin, sizeof pin) != 0)
        return nullptr;
    return policy;
}

void BM_VerifyMemory(benchmark::State &state, std::string path, std::string thumbprintFile)
{
    const std::vector<uint8_t> bytes = ReadAll(path);
    PolicyPtr policy = BenchPolicy(thumbprintFile);
    if (bytes.empty() || !policy) {
        state.SkipWithError("no file or no policy");
        return;
    }
    for (auto _ : state) {
        VerifyResult r{};
        r.cbSize = sizeof r;
        if (VerifyMemory(policy.get(), bytes.data(), bytes.size(), &r) != 0) {
            state.SkipWithError(r.reason);
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_VerifyFd(benchmark::State &state, std::string path, std::string thumbprintFile)
{
    PolicyPtr policy = BenchPolicy(thumbprintFile);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !policy) {
        state.SkipWithError("no file or no policy");
        if (fd >= 0)
            close(fd);
        return;
    }
    for (auto _ : state) {
        VerifyResult r{};
        r.cbSize = sizeof r;
        if (VerifyFd(policy.get(), fd, &r) != 0) {
            state.SkipWithError(r.reason);
            break;
        }
    }
    close(fd);
}

// The floor: every digest in |names| fed the same 256 KiB blocks of the
// buffer, one pass.
void BM_DigestsOverMemory(benchmark::State &state, std::string path, std::vector<const EVP_MD *> mds)
{
    const std::vector<uint8_t> bytes = ReadAll(path);
    if (bytes.empty()) {
        state.SkipWithError("no file");
        return;
    }
    constexpr size_t kBlock = 256 * 1024;
    for (auto _ : state) {
        std::vector<MdCtxPtr> ctx;
        for (const EVP_MD *md : mds) {
            ctx.emplace_back(EVP_MD_CTX_new());
            EVP_DigestInit_ex(ctx.back().get(), md, nullptr);
        }
        for (size_t at = 0; at < bytes.size(); at += kBlock)
            for (MdCtxPtr &c : ctx)
                EVP_DigestUpdate(c.get(), bytes.data() + at, std::min(kBlock, bytes.size() - at));
        for (MdCtxPtr &c : ctx) {
            uint8_t digest[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            EVP_DigestFinal_ex(c.get(), digest, &n);
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

bool Exists(const std::string &path) { return std::ifstream(path).good(); }

}  // namespace

int main(int argc, char **argv)
{
    const char *env = std::getenv("QUARNEL_BENCH_DATA");
    std::string data = env != nullptr && *env != '\0' ? env : "build/bench-data";
    std::string size = "256M";
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--data=", 7) == 0)
            data = argv[i] + 7;
        else if (std::strncmp(argv[i], "--size=", 7) == 0)
            size = argv[i] + 7;
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    const std::string single = data + "/signed-" + size + ".efi";
    const std::string dual = data + "/dual-" + size + ".efi";
    const std::string thumb = data + "/root.sha1";
    if (!Exists(single) || !Exists(dual) || !Exists(thumb)) {
        std::fprintf(stderr, "large_bench: %s or %s missing (bench/make-data.sh %s %s)\n", single.c_str(),
                     dual.c_str(), data.c_str(), size.c_str());
        return 2;
    }
    benchmark::RegisterBenchmark(("VerifyMemory/" + size).c_str(), BM_VerifyMemory, single, thumb)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Sha256OverMemory/" + size).c_str(), BM_DigestsOverMemory, single,
                                 std::vector<const EVP_MD *>{EVP_sha256()})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("VerifyFdDual/" + size).c_str(), BM_VerifyFd, dual, thumb)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Sha1Sha256OverMemory/" + size).c_str(), BM_DigestsOverMemory, dual,
                                 std::vector<const EVP_MD *>{EVP_sha1(), EVP_sha256()})
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
