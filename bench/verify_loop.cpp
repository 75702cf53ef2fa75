/* SPDX-License-Identifier: Apache-2.0 */
/* verify_loop.cpp: VerifyFile on one file N times in one process under a
 * prepared policy (the publisher "Pravik Technology Inc." and the
 * certificates of a PEM file as anchors), after one call that is not
 * timed; prints the nanoseconds per call. FILE may be one that is refused
 * (a missing file: the fixed cost of a call). The figure bench/python_bench.py
 * sets Policy.verify() beside. The trace is dropped, as the Python module
 * drops it. Only the public C header is used, as a C caller would; the
 * clock is C++'s monotonic one.
 *
 *   verify_loop FILE PEM N
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "quarnel.h"

extern "C" void log_printf(int priority, int module, const char *format, ...)
{
    (void)priority;
    (void)module;
    (void)format;
}

static double Now()
{
    return std::chrono::duration<double, std::nano>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: verify_loop FILE PEM N\n");
        return 2;
    }
    const long n = strtol(argv[3], nullptr, 10);
    FILE *f = fopen(argv[2], "rb");
    static char pem[1 << 20];
    const size_t size = f != nullptr ? fread(pem, 1, sizeof pem, f) : 0;
    if (f != nullptr)
        fclose(f);
    TrustPolicy *policy = TrustPolicyCreate();
    if (n < 1 || size == 0 || policy == nullptr || TrustPolicyAddPublisher(policy, "Pravik Technology Inc.") != 0 ||
        TrustPolicyAddAnchorsPem(policy, pem, size, nullptr) != 0) {
        fprintf(stderr, "verify_loop: cannot build the policy\n");
        return 2;
    }
    VerifyResult r = {};
    r.cbSize = sizeof r;
    VerifyFile(policy, argv[1], &r);
    const double start = Now();
    for (long i = 0; i < n; ++i) {
        r.cbSize = sizeof r;
        VerifyFile(policy, argv[1], &r);
    }
    printf("%.1f\n", (Now() - start) / static_cast<double>(n));
    TrustPolicyFree(policy);
    return 0;
}
