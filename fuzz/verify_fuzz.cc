// SPDX-License-Identifier: Apache-2.0
// verify_fuzz: VerifySignature on arbitrary file bytes (a memory-backed
// file), the seeds' built root put into TRUSTED_KEYS so that mutations of a
// seed reach the chain and root checks. Aborts unless
//   - every answer is 0 or -1, and VerifySignatureWithPolicy with no policy
//     gives the same answer;
//   - a file that verifies has the signed bytes of one of the seeds
//     (corpus/verify): it differs from that seed only in the CheckSum, the
//     certificate-table entry, the table, or what follows the table.
#include <cstring>
#include <iterator>

#include "fuzz_support.h"
#include "quarnel.h"
#include "seeds.h"

namespace {
quarnel::fuzz::MemFile *g_file = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::memcpy(TRUSTED_KEYS[SIZE_OF_TRUSTED_KEYS - 1], quarnel::fuzz::seeds::kBuiltRoot, 20);
    g_file = new quarnel::fuzz::MemFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quarnel::fuzz;
    g_file->Write(data, size);
    const int32_t ret = VerifySignature(g_file->Path());
    REQUIRE(ret == 0 || ret == -1);
    REQUIRE(VerifySignatureWithPolicy(g_file->Path(), nullptr) == ret);
    if (Reporting())
        std::fprintf(stderr, "verify: %zu bytes: %d\n", size, static_cast<int>(ret));
    CountAnswer(ret == 0);
    if (ret == 0)
        RequireSignedBytesOfSeed(data, size, seeds::kVerifyCovered, std::size(seeds::kVerifyCovered));
    return 0;
}
