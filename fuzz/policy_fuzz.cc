// SPDX-License-Identifier: Apache-2.0
// policy_fuzz: VerifySignatureWithPolicy on arbitrary file bytes (a
// memory-backed file) under three policies of a caller's own: each real
// file's signing certificate pinned with its own publisher, and a built
// publisher whose root the file leaves out and the policy supplies as an
// anchor. Aborts unless every answer is 0 or -1 and a file that verifies
// under any of them has the signed bytes of one of the seeds
// (corpus/policy).
#include <cstring>
#include <iterator>
#include <vector>

#include "fuzz_support.h"
#include "quarnel.h"
#include "seeds.h"

namespace {

quarnel::fuzz::MemFile *g_file = nullptr;
std::vector<VerifyPolicy> g_policies;

const uint8_t *const kAnchors[] = {quarnel::fuzz::seeds::kOwnRootDer};
const uint32_t kAnchorSizes[] = {sizeof quarnel::fuzz::seeds::kOwnRootDer};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    using namespace quarnel::fuzz::seeds;
    for (const PinnedSigner &s : kRealSigners)
        g_policies.push_back({s.publisher, &s.thumbprint, 1, nullptr, nullptr, 0});
    g_policies.push_back({kOwnPublisher, &kOwnRoot, 1, kAnchors, kAnchorSizes, 1});
    g_file = new quarnel::fuzz::MemFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quarnel::fuzz;
    g_file->Write(data, size);
    bool verified = false;
    for (size_t i = 0; i < g_policies.size(); ++i) {
        const int32_t ret = VerifySignatureWithPolicy(g_file->Path(), &g_policies[i]);
        REQUIRE(ret == 0 || ret == -1);
        if (Reporting())
            std::fprintf(stderr, "policy %zu: %zu bytes: %d\n", i, size, static_cast<int>(ret));
        if (ret == 0)
            RequireSignedBytesOfSeed(data, size, seeds::kPolicyCovered, std::size(seeds::kPolicyCovered));
        verified = verified || ret == 0;
    }
    CountAnswer(verified);
    return 0;
}
