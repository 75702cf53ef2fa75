// SPDX-License-Identifier: Apache-2.0
// verify_threads_test.cpp: sixteen threads verifying at once a mix of valid,
// tampered and malformed files, under the built-in policy and two policies
// of callers' own at the same time; every answer and its first error are
// checked, and each call's whole trace is the one a single thread gets. Run under TSan in the test
// command's tsan stage.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "authenticode.h"
#include "files.h"
#include "log_capture.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

using authenticode::Layout;
using authenticode::SignOptions;

constexpr char kPublisherA[] = "Thread Publisher A";
constexpr char kPublisherB[] = "Thread Publisher B";
constexpr char kHashMismatch[] = "File hash does not match hash from signature\n";

struct Chain {
    pki::Cert root, intermediate, leaf;
};

// A root, intermediate and code-signing leaf named |cn|, keys from |slot| on.
Chain MakeChain(const std::string &cn, int slot)
{
    auto ca = [&](const std::string &name, int k) {
        pki::CertProfile p;
        p.serial = {static_cast<uint8_t>(k)};
        p.subject = {{"O", cn + " Trust", pki::StringType::kPrintable}, {"CN", name, pki::StringType::kPrintable}};
        p.basicConstraints = pki::BasicConstraints{true, std::nullopt, true};
        p.keyUsage = pki::kKeyCertSign | pki::kCrlSign;
        p.keySlot = k;
        p.keyBits = 1024;
        return p;
    };
    pki::CertProfile leaf;
    leaf.serial = {0x44};
    leaf.subject = {{"CN", cn, pki::StringType::kPrintable}};
    leaf.keyUsage = pki::kDigitalSignature;
    leaf.extendedKeyUsage = {pki::kEkuCodeSigning};
    leaf.keySlot = slot + 2;
    leaf.keyBits = 1024;
    Chain c;
    c.root = pki::Issue(ca(cn + " Root", slot));
    c.intermediate = pki::Issue(ca(cn + " CA", slot + 1), &c.root);
    c.leaf = pki::Issue(leaf, &c.intermediate);
    return c;
}

Bytes Sign(const Chain &c, std::vector<pki::Cert> certificates, bool flipSignature = false)
{
    SignOptions o;
    o.certificates = std::move(certificates);
    o.flipSignatureByte = flipSignature;
    return authenticode::SignImage(authenticode::TestImage(Layout::kPe32Plus), c.leaf, o);
}

// The answer and first priority-2 message expected under each policy:
// built-in, A, B. An empty message with -1: some refusals log only traces.
struct Expected {
    int32_t result;
    std::string firstError;
};

struct File {
    const char *name;
    Bytes bytes;
    Expected under[3];
    std::string path;
};

TEST(VerifyThreads, SixteenThreadsThreePolicies)
{
    const pki::Chain builtIn = pki::MakeChain();
    const Chain a = MakeChain(kPublisherA, 30);
    const Chain b = MakeChain(kPublisherB, 33);
    authenticode::ScopedTrust trust(builtIn.root.Thumbprint());

    // Policy A trusts its embedded root; policy B's files leave the root out
    // and the policy brings it as an anchor.
    const Bytes rootA = a.root.Thumbprint();
    const Bytes rootBDer = b.root.Der();
    const uint8_t *anchors[] = {rootBDer.data()};
    const uint32_t anchorSizes[] = {static_cast<uint32_t>(rootBDer.size())};
    const VerifyPolicy policyA{kPublisherA, reinterpret_cast<const uint8_t(*)[20]>(rootA.data()), 1, nullptr, nullptr, 0};
    const VerifyPolicy policyB{kPublisherB, nullptr, 0, anchors, anchorSizes, 1};
    const VerifyPolicy *const policies[3] = {nullptr, &policyA, &policyB};

    authenticode::SignOptions builtInOptions;
    builtInOptions.certificates = {builtIn.leaf, builtIn.intermediate, builtIn.root};
    const Bytes builtInGood =
        authenticode::SignImage(authenticode::TestImage(Layout::kPe32), builtIn.leaf, builtInOptions);
    const Bytes aGood = Sign(a, {a.leaf, a.intermediate, a.root});
    const Bytes bGood = Sign(b, {b.leaf, b.intermediate});
    Bytes aTampered = aGood;
    aTampered[0x40] ^= 0x01;  // the DOS stub: hashed
    Bytes bTruncated(bGood.begin(), bGood.begin() + static_cast<long>(bGood.size() - 700));
    Bytes garbage(3000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    garbage[0] = 'M';
    garbage[1] = 'Z';

    const Expected kNotPravik{-1, "Signing cert is not from Pravik\n"};
    const Expected kRefused{-1, ""};
    std::vector<File> files = {
        {"built-in publisher", builtInGood, {{0, ""}, kRefused, kRefused}, ""},
        {"publisher A, root embedded", aGood, {kNotPravik, {0, ""}, kRefused}, ""},
        {"publisher B, root an anchor", bGood, {kNotPravik, kRefused, {0, ""}}, ""},
        {"publisher A, hashed byte changed", aTampered, {{-1, kHashMismatch}, {-1, kHashMismatch}, {-1, kHashMismatch}}, ""},
        {"publisher B, signature byte changed", Sign(b, {b.leaf, b.intermediate}, true), {kNotPravik, kRefused, kRefused}, ""},
        {"publisher B, table cut short", bTruncated, {kRefused, kRefused, kRefused}, ""},
        {"no PE image", garbage, {kRefused, kRefused, kRefused}, ""},
    };
    for (File &f : files) {
        ASSERT_FALSE(f.bytes.empty()) << f.name;
        f.path = WriteTemp("threads.exe", f.bytes);
    }

    // One thread alone first: the answers, and the traces the threads must
    // reproduce. The built-in policy is asked through both entry points.
    auto verify = [&](const File &f, int p, bool plainEntry) {
        return plainEntry ? VerifySignature(f.path.c_str()) : VerifySignatureWithPolicy(f.path.c_str(), policies[p]);
    };
    std::vector<std::vector<std::string>> reference(files.size() * 4);
    for (size_t i = 0; i < files.size(); ++i) {
        const File &f = files[i];
        for (int p = 0; p < 4; ++p) {
            const int policy = p == 3 ? 0 : p;
            SCOPED_TRACE(std::string(f.name) + ", policy " + std::to_string(policy));
            LogCapture log;
            EXPECT_EQ(verify(f, policy, p == 3), f.under[policy].result) << log.Dump();
            if (!f.under[policy].firstError.empty() || f.under[policy].result == 0) {
                EXPECT_EQ(log.FirstAt(2), f.under[policy].firstError) << log.Dump();
            }
            reference[i * 4 + p] = log.Messages();
        }
    }

    constexpr int kThreads = 16;
    constexpr int kRounds = 12;
    std::atomic<int> wrong{0};
    std::atomic<int> checked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Each thread walks the table from its own place.
                const size_t k = static_cast<size_t>(t * 5 + r * 3) % reference.size();
                const File &f = files[k / 4];
                const int p = static_cast<int>(k % 4);
                const int policy = p == 3 ? 0 : p;
                LogCapture log;
                const int32_t result = verify(f, policy, p == 3);
                if (result != f.under[policy].result || log.Messages() != reference[k]) {
                    ++wrong;
                    ADD_FAILURE() << "thread " << t << ": " << f.name << " under policy " << policy << ": " << result
                                  << "\n" << log.Dump();
                }
                ++checked;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(checked.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace quarnel::test
