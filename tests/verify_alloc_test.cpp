// SPDX-License-Identifier: Apache-2.0
// verify_alloc_test.cpp: each OpenSSL allocation of one verification is made
// to fail in turn. Every run answers without crashing, never 0 where a
// needed object is missing, reports the key objects it could not create, and
// leaks nothing (the sanitizer and valgrind runs check the last part).
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "authenticode.h"
#include "files.h"
#include "log_capture.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

// Allocation number |g_failAt| (from 1) after arming fails; 0 fails none.
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
std::atomic<long> g_failAt{0};

bool FailThisOne()
{
    if (!g_armed.load())
        return false;
    return ++g_count == g_failAt.load();
}

void *Malloc(size_t n, const char *, int) { return FailThisOne() ? nullptr : std::malloc(n); }

void *Realloc(void *p, size_t n, const char *, int)
{
    if (n == 0) {
        std::free(p);
        return nullptr;
    }
    return FailThisOne() ? nullptr : std::realloc(p, n);
}

void Free(void *p, const char *, int) { std::free(p); }

// Installed before main(), ahead of OpenSSL's first allocation.
const bool g_installed = CRYPTO_set_mem_functions(Malloc, Realloc, Free) == 1;

// Runs one verification with allocation |failAt| failing; returns its result
// and the number of allocations it made.
int32_t VerifyFailing(const std::string &path, long failAt, long *allocations)
{
    g_count = 0;
    g_failAt = failAt;
    g_armed = true;
    const int32_t ret = VerifySignature(path.c_str());
    g_armed = false;
    *allocations = g_count.load();
    return ret;
}

TEST(VerifyAllocationFailures, EveryOpenSslAllocationInTurn)
{
    ASSERT_TRUE(g_installed) << "OpenSSL allocated before the test could hook its allocator";
    pki::Chain chain = pki::MakeChain({.keyBits = 1024});
    authenticode::SignOptions o;
    o.certificates = {chain.leaf, chain.intermediate, chain.root};
    const std::string path = WriteTemp(
        "alloc.exe", authenticode::SignImage(authenticode::TestImage(authenticode::Layout::kPe32Plus), chain.leaf, o));
    // With the test root trusted, a run makes both kinds of key object: the
    // signer's and those of the chain links.
    authenticode::ScopedTrust trust(chain.root.Thumbprint());

    long total = 0;
    {
        LogCapture log;
        ASSERT_EQ(VerifySignature(path.c_str()), 0) << log.Dump();  // warm OpenSSL's caches up
        ASSERT_EQ(VerifyFailing(path, 0, &total), 0);
    }
    ASSERT_GT(total, 10);

    bool signerKey = false;
    bool linkKey = false;
    long refused = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        LogCapture log;
        long made = 0;
        const int32_t ret = VerifyFailing(path, n, &made);
        EXPECT_TRUE(ret == 0 || ret == -1);
        refused += ret == -1;
        if (log.Has("RSA_new failed: no key object for the signer's key\n", 2)) {
            signerKey = true;
            EXPECT_EQ(ret, -1);
        }
        if (log.Has("VerityCertSignature: RSA_new failed: no key object for the issuer's key\n", 2)) {
            linkKey = true;
            EXPECT_EQ(ret, -1);
        }
    }
    EXPECT_TRUE(signerKey);
    EXPECT_TRUE(linkKey);
    EXPECT_GT(refused, total / 2);

    LogCapture log;
    EXPECT_EQ(VerifySignature(path.c_str()), 0) << log.Dump();  // nothing was left broken
}

}  // namespace
}  // namespace quarnel::test
