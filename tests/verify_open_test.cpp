// SPDX-License-Identifier: Apache-2.0
// verify_open_test.cpp: one verification opens its file once, so that the
// image digest is taken of the very file whose signature was read. This
// program defines its own open() (ELF interposition, as it defines
// log_printf) to count the library's opens of one path.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

#include "authenticode.h"
#include "files.h"
#include "log_capture.h"
#include "pki.h"
#include "quarnel.h"

namespace {
std::atomic<const char *> g_watched{nullptr};
std::atomic<int> g_opens{0};

using OpenFn = int (*)(const char *, int, ...);

int Forward(const char *name, const char *path, int flags, mode_t mode)
{
    const char *watched = g_watched.load();
    if (watched != nullptr && path != nullptr && std::strcmp(path, watched) == 0)
        ++g_opens;
    static std::atomic<OpenFn> next{nullptr};
    if (next.load() == nullptr)
        next.store(reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, name)));
    return next.load()(path, flags, mode);
}

mode_t ModeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}
}  // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Forward("open", path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Forward("open64", path, flags, mode);
}

namespace quarnel::test {
namespace {

TEST(VerifyOpens, OneVerificationOpensItsFileOnce)
{
    pki::Chain chain = pki::MakeChain();
    authenticode::SignOptions o;
    o.certificates = {chain.leaf, chain.intermediate, chain.root};
    const std::string path =
        WriteTemp("open-once.exe", authenticode::SignImage(authenticode::TestImage(authenticode::Layout::kPe32Plus),
                                                           chain.leaf, o));
    const Bytes root = chain.root.Thumbprint();
    const VerifyPolicy policy{"Pravik Technology Inc.", reinterpret_cast<const uint8_t(*)[20]>(root.data()), 1,
                              nullptr, nullptr, 0};
    LogCapture log;
    g_watched.store(path.c_str());
    g_opens.store(0);
    EXPECT_EQ(VerifySignatureWithPolicy(path.c_str(), &policy), 0) << log.Dump();
    EXPECT_EQ(g_opens.load(), 1);
    EXPECT_TRUE(log.Has("Message Digest", 9));  // the image digest was taken and matched

    // A file signed by sections reads the stretch after its sections again
    // through the same descriptor, never by a second open.
    const std::string gapped = DataPath("fwupdaa64.efi.signed");
    static const uint8_t signer[1][20] = {{0x82, 0xA0, 0xD6, 0xA3, 0xCE, 0x1B, 0x56, 0xEE, 0xFF, 0x87,
                                           0xA6, 0x46, 0x7E, 0x57, 0xAA, 0x15, 0x5F, 0x63, 0xA2, 0x68}};
    const VerifyPolicy debian{"Debian Secure Boot Signer 2022 - fwupd", signer, 1, nullptr, nullptr, 0};
    g_watched.store(gapped.c_str());
    g_opens.store(0);
    EXPECT_EQ(VerifySignatureWithPolicy(gapped.c_str(), &debian), 0) << log.Dump();
    EXPECT_EQ(g_opens.load(), 1);
    g_watched.store(path.c_str());

    // The exported parts, called one by one, each open the file themselves.
    g_opens.store(0);
    uint8_t digest[65] = {};
    uint32_t size = 0;
    EXPECT_EQ(GetFileHash(path.c_str(), digest, &size, HASH_SHA256, 1), 0);
    EXPECT_EQ(g_opens.load(), 1);
    g_watched.store(nullptr);
}

}  // namespace
}  // namespace quarnel::test
