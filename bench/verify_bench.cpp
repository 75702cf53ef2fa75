// verify_bench.cpp: one whole verification of a small real signed file, in
// process. The file is Debian's signed fwupd EFI binary (tests/data): every
// step runs (table, decode, certificate records, image digest, attributes,
// signer RSA check) up to the publisher test, which refuses it; a file of
// the expected publisher adds one chain climb of two or three RSA links.
// No pass/fail: it reports.
#include <benchmark/benchmark.h>

#include <string>

#include "quarnel.h"

// The library's records are not wanted here: this definition takes them
// (ELF interposition) and drops them.
extern "C" void log_printf(int, int, const char *, ...) {}

namespace {

const std::string kFile = std::string(QUARNEL_SOURCE_DIR) + "/tests/data/fwupdx64.efi.signed";

void BM_VerifySignatureSmallFile(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifySignature(kFile.c_str()));
}
BENCHMARK(BM_VerifySignatureSmallFile)->Unit(benchmark::kMicrosecond);

void BM_ReadFileSecurityInfo(benchmark::State &state)
{
    for (auto _ : state) {
        uint8_t *blob = nullptr;
        uint32_t size = 0;
        uint8_t is64 = 0;
        benchmark::DoNotOptimize(ReadFileSecurityInfo(kFile.c_str(), &blob, &size, &is64));
        free(blob);
    }
}
BENCHMARK(BM_ReadFileSecurityInfo)->Unit(benchmark::kMicrosecond);

void BM_DecodeSignature(benchmark::State &state)
{
    uint8_t *blob = nullptr;
    uint32_t size = 0;
    uint8_t is64 = 0;
    if (ReadFileSecurityInfo(kFile.c_str(), &blob, &size, &is64) != 0) {
        state.SkipWithError("no signature in the fixture");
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
BENCHMARK(BM_DecodeSignature)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
