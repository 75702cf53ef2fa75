// SPDX-License-Identifier: Apache-2.0
// memory_fuzz: VerifyMemory on arbitrary bytes, in a read-only mapping, under
// a prepared policy that trusts what the built-in policy trusts for the
// seeds (the built publisher, the seeds' built root, no floor). Aborts
// unless
//   - VerifyMemory answers 0 or -1, its status agrees with its answer, and
//     VerifySignature on the same bytes as a file gives the same answer;
//   - the bytes are never written (the mapping is read-only: a write faults);
//   - InspectMemory on the same buffer gives the same answer, status and
//     reason, a report whose records agree with its own counts, and the
//     report releases whole (ASan finds a leak or an overrun);
//   - a buffer that verifies has the signed bytes of one of the seeds
//     (corpus/verify, which this target shares). Its ECDSA seeds chain to an
//     EC root that is not trusted, so the prepared policy's EC checks (keys,
//     signature values, links, an EC TSA) run on their mutations while both
//     entry points still refuse them alike.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "fuzz_support.h"
#include "quarnel.h"
#include "seeds.h"

namespace {
quarnel::fuzz::MemFile *g_file = nullptr;
TrustPolicy *g_policy = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    using namespace quarnel::fuzz::seeds;
    std::memcpy(TRUSTED_KEYS[SIZE_OF_TRUSTED_KEYS - 1], kBuiltRoot, 20);
    g_policy = TrustPolicyCreate();
    if (g_policy == nullptr || TrustPolicyAddPublisher(g_policy, "Pravik Technology Inc.") != 0 ||
        TrustPolicyAddBuiltinRoots(g_policy) != 0 || TrustPolicySetOption(g_policy, POLICY_MIN_DIGEST, HASH_MD5) != 0 ||
        TrustPolicySetOption(g_policy, POLICY_MIN_RSA_BITS, 0) != 0)
        __builtin_trap();
    g_file = new quarnel::fuzz::MemFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quarnel::fuzz;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = size == 0 ? page : (size + page - 1) / page * page;
    void *area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(area != MAP_FAILED);
    if (size != 0)
        std::memcpy(area, data, size);
    REQUIRE(mprotect(area, mapped, PROT_READ) == 0);

    VerifyResult r{};
    r.cbSize = sizeof r;
    const int32_t ret = VerifyMemory(g_policy, static_cast<const uint8_t *>(area), size, &r);
    REQUIRE(ret == 0 || ret == -1);
    REQUIRE((ret == 0) == (r.status == VERIFY_OK));
    REQUIRE(ret != 0 || r.reason[0] == '\0');
    SignatureReport *pReport = nullptr;
    REQUIRE(InspectMemory(g_policy, static_cast<const uint8_t *>(area), size, &pReport) == ret);
    REQUIRE(pReport != nullptr);
    REQUIRE(pReport->status == r.status && std::strcmp(pReport->reason, r.reason) == 0);
    REQUIRE(pReport->signature < static_cast<int32_t>(pReport->signatureCount));
    for (uint32_t i = 0; i < pReport->signatureCount; ++i) {
        const ReportSignature &s = pReport->signatures[i];
        REQUIRE(s.signer < static_cast<int32_t>(s.certificateCount));
        for (uint32_t k = 0; k < s.chainCount; ++k)
            REQUIRE(s.chain[k] < s.certificateCount);
        for (uint32_t k = 0; k < s.certificateCount; ++k)
            for (uint32_t e = 0; e < s.certificates[k].extKeyUsageCount; ++e)
                REQUIRE(std::memchr(s.certificates[k].extKeyUsages[e], '\0', 64) != nullptr);
    }
    FreeSignatureReport(pReport);
    g_file->Write(data, size);
    REQUIRE(VerifySignature(g_file->Path()) == ret);
    if (Reporting())
        std::fprintf(stderr, "memory: %zu bytes: %d (status %d)\n", size, static_cast<int>(ret), r.status);
    CountAnswer(ret == 0);
    if (ret == 0)
        RequireSignedBytesOfSeed(data, size, seeds::kVerifyCovered, std::size(seeds::kVerifyCovered));
    munmap(area, mapped);
    return 0;
}
