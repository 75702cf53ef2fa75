// SPDX-License-Identifier: Apache-2.0
// verify_open_test.cpp: one verification opens its file once, so that the
// image digest is taken of the very file whose signature was read, and a
// file that cannot be read is refused with the message of the read that
// failed. This program defines its own open() and pread() (ELF
// interposition, as it defines log_printf) to count the library's opens of
// one path and to make reads of some of its bytes fail.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "authenticode.h"
#include "files.h"
#include "handles.h"
#include "log_capture.h"
#include "pki.h"
#include "quarnel.h"

namespace {
std::atomic<const char *> g_watched{nullptr};
std::atomic<int> g_opens{0};
// The descriptor whose reads of the bytes [g_badFrom, g_badTo) fail with
// EIO, as over a bad stretch of a disk: a read that starts before it
// returns the bytes up to it, one that starts inside it fails.
std::atomic<int> g_badFd{-1};
std::atomic<int64_t> g_badFrom{0};
std::atomic<int64_t> g_badTo{0};

using OpenFn = int (*)(const char *, int, ...);
using PreadFn = ssize_t (*)(int, void *, size_t, off_t);

int Forward(const char *name, const char *path, int flags, mode_t mode)
{
    const char *watched = g_watched.load();
    const bool isWatched = watched != nullptr && path != nullptr && std::strcmp(path, watched) == 0;
    if (isWatched)
        ++g_opens;
    static std::atomic<OpenFn> next{nullptr};
    if (next.load() == nullptr)
        next.store(reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, name)));
    const int fd = next.load()(path, flags, mode);
    if (isWatched && fd >= 0 && g_badTo.load() > g_badFrom.load())
        g_badFd.store(fd);
    return fd;
}

ssize_t ForwardPread(const char *name, int fd, void *buf, size_t count, off_t offset)
{
    static std::atomic<PreadFn> next{nullptr};
    if (next.load() == nullptr)
        next.store(reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, name)));
    if (fd >= 0 && fd == g_badFd.load()) {
        const int64_t from = g_badFrom.load();
        if (offset >= from && offset < g_badTo.load()) {
            errno = EIO;
            return -1;
        }
        if (offset < from && static_cast<uint64_t>(from - offset) < count)
            count = static_cast<size_t>(from - offset);
    }
    return next.load()(fd, buf, count, offset);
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

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    return ForwardPread("pread", fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset)
{
    return ForwardPread("pread64", fd, buf, count, offset);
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

    // A file signed by sections takes the stretch after its sections from
    // the same descriptor, never by a second open.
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

// A read that fails refuses the file with the message of the read that
// failed, by path and by descriptor, whether the file is small (read whole
// first: that read fails and the file is read as a larger one is) or not.
TEST(VerifyReads, ReadErrorRefusesWithTheMessageOfTheFailedRead)
{
    const std::string small = DataPath("fwupdaa64.efi.signed");  // 67008 bytes, its table at 0x10000
    Bytes large = ReadFile(small);
    large.resize(512 * 1024, 0);  // zeros after the table: it still verifies
    const std::string paths[] = {small, WriteTemp("read-error.efi", large)};
    static const uint8_t kSigner[20] = {0x82, 0xA0, 0xD6, 0xA3, 0xCE, 0x1B, 0x56, 0xEE, 0xFF, 0x87,
                                        0xA6, 0x46, 0x7E, 0x57, 0xAA, 0x15, 0x5F, 0x63, 0xA2, 0x68};
    PolicyPtr policy(TrustPolicyCreate());
    ASSERT_EQ(TrustPolicyAddPublisher(policy.get(), "Debian Secure Boot Signer 2022 - fwupd"), 0);
    ASSERT_EQ(TrustPolicyAddThumbprint(policy.get(), kSigner, 20), 0);
    const struct {
        const char *name;
        int64_t from, to;  // the bytes whose reads fail
        int32_t status;
        const char *reason;
        const char *logged;  // the failed read's own record
    } kRows[] = {
        {"nothing fails", 0, 0, VERIFY_OK, "", "Signing cert is from Debian Secure Boot Signer 2022 - fwupd\n"},
        {"the certificate table", 0x10000 + 16, 0x10000 + 17, VERIFY_ERR_IO,
         "ReadFileSecurityInfo: could not read file security info",
         "ReadFileSecurityInfo: could not read file security info\n"},
        {"a byte of the digested part", 0x8000, 0x8001, VERIFY_ERR_IO, "Failed to compute file hash", "short read\n"},
    };
    for (const std::string &path : paths) {
        for (const auto &row : kRows) {
            SCOPED_TRACE(path + ": " + row.name);
            g_badFrom.store(row.from);
            g_badTo.store(row.to);
            LogCapture log;
            VerifyResult byPath{}, byFd{};
            byPath.cbSize = byFd.cbSize = sizeof byPath;
            g_watched.store(path.c_str());
            EXPECT_EQ(VerifyFile(policy.get(), path.c_str(), &byPath), row.status == VERIFY_OK ? 0 : -1) << log.Dump();
            g_watched.store(nullptr);
            g_badFd.store(-1);
            EXPECT_EQ(byPath.status, row.status);
            EXPECT_STREQ(byPath.reason, row.reason);
            EXPECT_TRUE(log.Has(row.logged)) << log.Dump();
            log.Clear();
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            g_badFd.store(row.to > row.from ? fd : -1);
            EXPECT_EQ(VerifyFdNamed(policy.get(), fd, path.c_str(), &byFd), row.status == VERIFY_OK ? 0 : -1);
            g_badFd.store(-1);
            close(fd);
            EXPECT_EQ(byFd.status, row.status);
            EXPECT_STREQ(byFd.reason, row.reason);
            EXPECT_TRUE(log.Has(row.logged)) << log.Dump();
        }
    }
    g_badFrom.store(0);
    g_badTo.store(0);
}

}  // namespace
}  // namespace quarnel::test
