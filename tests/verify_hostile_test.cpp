// SPDX-License-Identifier: Apache-2.0
// verify_hostile_test.cpp: verification of files made by an attacker. One
// verification's memory stays bounded on hostile shapes (measured in a child
// process: the rise of its peak resident size over one call); paths that
// are not regular files are refused without blocking; structure that other
// verifiers refuse is refused, element by element; and a tamper sweep
// changes every byte of a small signed file in turn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "authenticode.h"
#include "der.h"
#include "files.h"
#include "hostile.h"
#include "log_capture.h"
#include "pe_builder.h"
#include "pki.h"
#include "quarnel.h"

namespace quarnel::test {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// The memory of one call is measured natively only: sanitizers' shadow
// memory and an emulator's translation cache would hide the library's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
const bool kMeasurable = !kSanitized && std::getenv("QUARNEL_TEST_EMULATED") == nullptr;

// ---------------------------------------------------------------------------
// A call in a child process, reported back through a pipe, so that a call
// that blocks is seen (and killed) and the child's memory is its own.

struct ChildReport {
    bool done = false;        // the child answered within the time allowed
    int32_t result = 0;
    long riseKiB = -1;        // peak resident size over the call minus before it; -1: not measured
    char firstError[320] = {};  // first priority-2 message
};

long StatusKiB(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0)
            return std::strtol(line.c_str() + want.size(), nullptr, 10);
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool ResetPeak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

ChildReport InChild(const std::function<int32_t()> &call, int seconds = 120)
{
    ChildReport report;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return report;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildReport r;
        long before = -1;
        // Memory the parent freed would be reused without a fault: give it
        // back first, so that every page the call touches counts.
        malloc_trim(0);
        if (kMeasurable && ResetPeak())
            before = StatusKiB("VmRSS");
        {
            LogCapture log;
            r.result = call();
            const std::string first = log.FirstAt(2);
            std::snprintf(r.firstError, sizeof r.firstError, "%s", first.c_str());
        }
        const long peak = StatusKiB("VmHWM");
        if (before >= 0 && peak >= 0)
            r.riseKiB = peak - before;
        r.done = true;
        ssize_t n = write(fds[1], &r, sizeof r);
        _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) == 1) {
        if (read(fds[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report))
            report.done = false;
    } else {
        kill(pid, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return report;
}

const pki::Chain &Chain()
{
    static const pki::Chain chain = pki::MakeChain({.keyBits = 1024});
    return chain;
}

// The signature blob of |image| by Chain()'s leaf, all three certificates
// embedded.
Bytes GenuineBlob(const Bytes &image)
{
    authenticode::SignOptions o;
    o.certificates = {Chain().leaf, Chain().intermediate, Chain().root};
    return authenticode::Sign(image, Chain().leaf, o);
}

// ---------------------------------------------------------------------------
// Hostile shapes: the answer, the refusal and the memory of one call.

const char kTooLarge[] = "ReadFileSecurityInfo: certificate table of ";
const char kOverBudget[] = "Signature refused: decoding it takes more than 16 MiB\n";

struct Shape {
    const char *name;
    std::function<Bytes()> make;
    int32_t expected;
    std::string firstError;  // "" for none; a prefix of it otherwise
    size_t boundMiB;         // the rise of the peak over one call stays below
};

std::vector<Shape> Shapes()
{
    using namespace hostile;
    return {
        {"genuine", [] { return Signed(Chain()); }, 0, "", 8},
        {"genuine, 64 KiB unauthenticated attribute 50 deep",
         [] { return SignedWithUnauthenticatedAttribute(Chain(), 50, 64 * 1024); }, 0, "", 8},
        {"genuine, 3.5 MiB unauthenticated attribute 50 deep",
         [] { return SignedWithUnauthenticatedAttribute(Chain(), 50, 7 * MiB / 2); }, -1, kOverBudget, 64},
        {"genuine, 16 MiB unauthenticated attribute 50 deep",
         [] { return SignedWithUnauthenticatedAttribute(Chain(), 50, 16 * MiB); }, -1, kTooLarge, 64},
        {"3.5 MiB signature of 70 nested SEQUENCEs",
         [] { return ImageWithBlob(NestedSequences(70, 7 * MiB / 2)); }, -1, kOverBudget, 64},
        {"16 MiB signature of 70 nested SEQUENCEs",
         [] { return ImageWithBlob(NestedSequences(70, 16 * MiB)); }, -1, kTooLarge, 64},
        {"65 nested SEQUENCEs", [] { return ImageWithBlob(NestedSequences(65, 16)); }, -1,
         "Signature refused: its elements nest more than 64 deep\n", 8},
        {"1.9 million two-byte elements", [] { return ImageWithBlob(FlatElements(1'900'000)); }, -1, kOverBudget, 64},
        {"8 million two-byte elements", [] { return ImageWithBlob(FlatElements(8'000'000)); }, -1, kTooLarge, 64},
        {"genuine, 2000 authenticated attributes",
         [] { return SignedWithAuthenticatedAttributes(Chain(), 2000); }, -1,
         "2003 authenticated attributes, more than the 256 digested at most\n", 8},
        {"genuine, 450 000 authenticated attributes",
         [] { return SignedWithAuthenticatedAttributes(Chain(), 450'000); }, -1, kOverBudget, 64},
        {"genuine, a million authenticated attributes",
         [] { return SignedWithAuthenticatedAttributes(Chain(), 1'000'000); }, -1, kTooLarge, 64},
    };
}

TEST(HostileShapes, AnsweredWithinTheMemoryBound)
{
    authenticode::ScopedTrust trust(Chain().root.Thumbprint());
    for (const Shape &s : Shapes()) {
        SCOPED_TRACE(s.name);
        std::string path;
        {
            const Bytes image = s.make();  // released before the child starts
            path = WriteTemp("shape.exe", image);
        }
        const ChildReport r = InChild([&] { return VerifySignature(path.c_str()); });
        std::remove(path.c_str());
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.result, s.expected) << r.firstError;
        const std::string first = r.firstError;
        if (s.firstError.empty())
            EXPECT_EQ(first, "");
        else
            EXPECT_EQ(first.substr(0, s.firstError.size()), s.firstError);
        if (r.riseKiB >= 0) {
            EXPECT_LT(r.riseKiB, static_cast<long>(s.boundMiB * 1024)) << "KiB over one call";
        }
        std::printf("[ shape    ] %-55s result %2d, peak rise %6ld KiB\n", s.name, r.result, r.riseKiB);
    }
}

// ---------------------------------------------------------------------------
// Paths that are not regular files: refused at once, by every operation that
// opens a path.

TEST(NonRegularFiles, RefusedWithoutBlocking)
{
    const std::string fifo = TempPath("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = TempPath("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const struct {
        const char *name;
        std::function<int32_t(const char *)> call;
        std::string message;  // %s: the path
    } kOperations[] = {
        {"VerifySignature", [](const char *p) { return VerifySignature(p); },
         "ReadFileSecurityInfo: %s is not a regular file\n"},
        {"GetFileHash",
         [](const char *p) {
             uint8_t digest[64];
             uint32_t size = 0;
             return GetFileHash(p, digest, &size, HASH_SHA256, 1);
         },
         "%s is not a regular file\n"},
        {"GetMD5HashNormal",
         [](const char *p) {
             uint8_t digest[16];
             return GetMD5HashNormal(p, digest);
         },
         "GetMD5HashNormal: %s is not a regular file\n"},
    };
    for (const std::string &path : {fifo, dir, std::string("/dev/zero")}) {
        for (const auto &op : kOperations) {
            SCOPED_TRACE(path + " " + op.name);
            std::string want = op.message;
            want.replace(want.find("%s"), 2, path);
            // A FIFO without a writer would block an ordinary open for ever;
            // the child gets 20 seconds.
            const ChildReport r = InChild([&] { return op.call(path.c_str()); }, 20);
            ASSERT_TRUE(r.done) << "blocked";
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(std::string(r.firstError), want);
        }
    }
    std::remove(fifo.c_str());
    rmdir(dir.c_str());
}

// ---------------------------------------------------------------------------
// Strict structure: a genuine signature changed only where nothing signs it
// is refused with a message that names the element.

// Offset of the element at |path| (child indexes from the outermost
// element) in |der|, or npos.
size_t ElementAt(const Bytes &der, std::initializer_list<size_t> path)
{
    size_t at = 0;
    auto header = [&](size_t off, size_t *contents, size_t *length) {
        if (off + 2 > der.size())
            return false;
        size_t n = der[off + 1];
        size_t skip = 2;
        if (n & 0x80) {
            const size_t bytes = n & 0x7F;
            n = 0;
            for (size_t i = 0; i < bytes; ++i)
                n = (n << 8) | der[off + 2 + i];
            skip += bytes;
        }
        *contents = off + skip;
        *length = n;
        return true;
    };
    for (size_t index : path) {
        size_t contents = 0;
        size_t length = 0;
        if (!header(at, &contents, &length))
            return std::string::npos;
        at = contents;
        for (size_t i = 0; i < index; ++i) {
            size_t c = 0;
            size_t l = 0;
            if (!header(at, &c, &l))
                return std::string::npos;
            at = c + l;
        }
    }
    return at;
}

// Paths in the blob of the tests' signer: ContentInfo { type, [0] { SignedData {
// version, digestAlgorithms, contentInfo, [0] certificates, signerInfos } } }.
constexpr std::initializer_list<size_t> kSpcIndirectData = {1, 0, 2, 1, 0};
constexpr std::initializer_list<size_t> kSignerInfos = {1, 0, 4};
constexpr std::initializer_list<size_t> kSignerIssuerRdn = {1, 0, 4, 0, 1, 0, 0};
constexpr std::initializer_list<size_t> kLeafSignatureValue = {1, 0, 3, 0, 2};
constexpr std::initializer_list<size_t> kLeafOuterAlgorithmParameters = {1, 0, 3, 0, 1, 1};

struct StrictCase {
    const char *name;
    std::function<Bytes(Bytes blob)> change;  // of the signature blob
    std::string message;                      // the first priority-2 message ("" for none)
};

Bytes SetByte(Bytes blob, size_t at, uint8_t value)
{
    EXPECT_LT(at, blob.size());
    if (at < blob.size())
        blob[at] = value;
    return blob;
}

std::vector<StrictCase> StrictCases()
{
    return {
        {"unchanged", [](Bytes b) { return b; }, ""},
        {"SpcIndirectDataContent tag 0x30 written 0x31",
         [](Bytes b) { return SetByte(b, ElementAt(b, kSpcIndirectData), 0x31); },
         "SpcIndirectDataContent is not a SEQUENCE of data and messageDigest\n"},
        {"a SET of the signer's issuer name written as a SEQUENCE",
         [](Bytes b) { return SetByte(b, ElementAt(b, kSignerIssuerRdn), 0x30); },
         "SignerInfo issuer is not a Name (a SEQUENCE of SETs of type and value)\n"},
        {"signerInfos SET written as a SEQUENCE", [](Bytes b) { return SetByte(b, ElementAt(b, kSignerInfos), 0x30); },
         "signerInfos is not a SET\n"},
        {"outer ContentInfo's length shorter than its content",
         [](Bytes b) {
             // 30 82 HH LL: one less.
             const uint16_t length = static_cast<uint16_t>((b[2] << 8 | b[3]) - 1);
             b[2] = static_cast<uint8_t>(length >> 8);
             b[3] = static_cast<uint8_t>(length);
             return b;
         },
         "Signature refused: it is not one complete DER element\n"},
        {"a certificate's signature BIT STRING tag changed",
         [](Bytes b) { return SetByte(b, ElementAt(b, kLeafSignatureValue), 0x04); },
         "Certificate 0: signatureValue is not a BIT STRING of whole bytes\n"},
        {"a certificate's signature with unused bits",
         [](Bytes b) { return SetByte(b, ElementAt(b, kLeafSignatureValue) + 3, 0x01); },
         "Certificate 0: signatureValue is not a BIT STRING of whole bytes\n"},
        {"outer signatureAlgorithm parameters changed (NULL to an empty OCTET STRING)",
         [](Bytes b) { return SetByte(b, ElementAt(b, kLeafOuterAlgorithmParameters), 0x04); },
         "Certificate 0: signatureAlgorithm differs from the signature algorithm it signs\n"},
        {"digestAlgorithms SET written as a SEQUENCE",
         [](Bytes b) { return SetByte(b, ElementAt(b, {1, 0, 1}), 0x30); }, "SignedData digestAlgorithms is not a SET\n"},
        {"DigestInfo digest OCTET STRING written as a BIT STRING",
         [](Bytes b) { return SetByte(b, ElementAt(b, {1, 0, 2, 1, 0, 1, 1}), 0x03); },
         "DigestInfo digest is not an OCTET STRING\n"},
        {"signer's serialNumber INTEGER written as an OCTET STRING",
         [](Bytes b) { return SetByte(b, ElementAt(b, {1, 0, 4, 0, 1, 1}), 0x04); },
         "SignerInfo serialNumber is not an INTEGER\n"},
        {"zero padding inside SignedData's last element",
         [](Bytes b) {
             // The unsigned signature's OCTET STRING keeps its length; the
             // byte after the blob's DER would be outside. Instead: a zero
             // tag where signerInfos' SET begins is refused as not DER.
             return SetByte(b, ElementAt(b, kSignerInfos), 0x00);
         },
         "Signature refused: it is not one complete DER element\n"},
    };
}

TEST(StrictStructure, RefusedWithTheElementNamed)
{
    authenticode::ScopedTrust trust(Chain().root.Thumbprint());
    const Bytes image = authenticode::TestImage(authenticode::Layout::kPe32Plus);
    const Bytes blob = GenuineBlob(image);
    for (const StrictCase &c : StrictCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTemp("strict.exe", AttachSignature(image, c.change(blob)));
        LogCapture log;
        EXPECT_EQ(VerifySignature(path.c_str()), c.message.empty() ? 0 : -1) << log.Dump();
        EXPECT_EQ(log.FirstAt(2), c.message) << log.Dump();
    }
}

// A data directory of no fifth entry: the certificate table is not read
// even where an entry would be.
TEST(StrictStructure, NoSecurityEntryWhenFewerThanFiveDirectories)
{
    authenticode::ScopedTrust trust(Chain().root.Thumbprint());
    const Bytes image = PeBuilder().NumberOfRvaAndSizes(0).AddSection(".text", Bytes(0x200, 0xC3)).Build();
    const std::string path = WriteTemp("nodir.exe", AttachSignature(image, GenuineBlob(image)));
    LogCapture log;
    EXPECT_EQ(VerifySignature(path.c_str()), -1);
    EXPECT_TRUE(log.Has("ReadFileSecurityInfo: " + path + " has no certificate-table entry (NumberOfRvaAndSizes 0)\n", 9))
        << log.Dump();
}

// Data after the signature, inside the table and after it, is accepted.
TEST(StrictStructure, DataAfterTheSignatureIsAccepted)
{
    authenticode::ScopedTrust trust(Chain().root.Thumbprint());
    const Bytes image = authenticode::TestImage(authenticode::Layout::kPe32Plus);
    Bytes blob = GenuineBlob(image);
    blob.insert(blob.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x30, 0x80, 0x01});  // inside the table
    Bytes signedImage = AttachSignature(image, blob);
    signedImage.insert(signedImage.end(), 100, 0x77);  // after the table
    const std::string path = WriteTemp("after.exe", signedImage);
    LogCapture log;
    EXPECT_EQ(VerifySignature(path.c_str()), 0) << log.Dump();
}

// ---------------------------------------------------------------------------
// Tamper sweep: every byte of a small signed file changed in turn (its
// lowest bit flipped, then all its bits), and every truncation.

TEST(TamperSweep, EveryByteAndEveryTruncation)
{
    authenticode::ScopedTrust trust(Chain().root.Thumbprint());
    PeOffsets at;
    const Bytes image = authenticode::TestImage(authenticode::Layout::kPe32Plus);
    const Bytes blob = GenuineBlob(image);
    const Bytes signedImage = AttachSignature(image, blob, &at);
    ASSERT_EQ(at.certTable + at.certTableSize, signedImage.size()) << "the table ends the file";

    // What nothing signs and nothing refuses when changed:
    // - the optional header's CheckSum;
    // - the WIN_CERTIFICATE header (dwLength, wRevision, wCertificateType),
    //   which is not examined;
    // - the zero padding after the signature inside the table (data after
    //   the signature is accepted);
    // - the values of SignedData's and SignerInfo's version INTEGERs, which
    //   are not examined.
    // The certificate-table entry's size half is not in the set: the table
    // ends the file, so a larger size reaches past it, and a smaller one
    // (no flip here makes one) would cut the signature.
    const size_t blobAt = at.certTable + 8;
    std::set<size_t> stated;
    for (size_t i = 0; i < 4; ++i)
        stated.insert(at.checkSum + i);
    for (size_t i = 0; i < 8; ++i)
        stated.insert(at.certTable + i);
    for (size_t i = blobAt + blob.size(); i < signedImage.size(); ++i)
        stated.insert(i);
    stated.insert(blobAt + ElementAt(blob, {1, 0, 0}) + 2);        // SignedData version 1
    stated.insert(blobAt + ElementAt(blob, {1, 0, 4, 0, 0}) + 2);  // SignerInfo version 1

    const std::string path = TempPath("sweep.exe");
    WriteFile(path, signedImage);
    ASSERT_EQ(VerifySignature(path.c_str()), 0);
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
        SCOPED_TRACE(flip);
        std::set<size_t> accepted;
        for (size_t i = 0; i < signedImage.size(); ++i) {
            Bytes changed = signedImage;
            changed[i] ^= flip;
            WriteFile(path, changed);
            if (VerifySignature(path.c_str()) == 0)
                accepted.insert(i);
        }
        EXPECT_EQ(accepted, stated);
        std::printf("[ sweep    ] xor %02x: %zu bytes tried, %zu accepted (checksum %zu+4, header %u+8, padding %zu+%zu, "
                    "versions)\n",
                    flip, signedImage.size(), accepted.size(), at.checkSum, at.certTable, blobAt + blob.size(),
                    signedImage.size() - blobAt - blob.size());
    }
    // Strict: only the CheckSum and the table entry's header may change.
    {
        std::unique_ptr<TrustPolicy, decltype(&TrustPolicyFree)> strict(TrustPolicyCreate(), TrustPolicyFree);
        const Bytes root = Chain().root.Thumbprint();
        ASSERT_EQ(TrustPolicyAddPublisher(strict.get(), "Pravik Technology Inc."), 0);
        ASSERT_EQ(TrustPolicyAddThumbprint(strict.get(), root.data(), 20), 0);
        ASSERT_EQ(TrustPolicySetOption(strict.get(), POLICY_STRICT, 1), 0);
        ASSERT_EQ(TrustPolicySetOption(strict.get(), POLICY_MIN_RSA_BITS, 0), 0);
        ASSERT_EQ(VerifyMemory(strict.get(), signedImage.data(), signedImage.size(), nullptr), 0);
        std::set<size_t> allowed;
        for (size_t i = 0; i < 4; ++i)
            allowed.insert(at.checkSum + i);
        for (size_t i = 0; i < 8; ++i)
            allowed.insert(at.certTable + i);
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
            SCOPED_TRACE(flip);
            std::set<size_t> accepted;
            for (size_t i = 0; i < signedImage.size(); ++i) {
                Bytes changed = signedImage;
                changed[i] ^= flip;
                if (VerifyMemory(strict.get(), changed.data(), changed.size(), nullptr) == 0)
                    accepted.insert(i);
            }
            EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), accepted.begin(), accepted.end()));
            for (size_t i = 0; i < 4; ++i)
                EXPECT_EQ(accepted.count(at.checkSum + i), 1u) << "the CheckSum is never signed";
            std::printf("[ sweep    ] strict, xor %02x: %zu bytes tried, %zu accepted\n", flip, signedImage.size(),
                        accepted.size());
        }
    }
    size_t refused = 0;
    for (size_t n = 0; n < signedImage.size(); ++n) {
        WriteFile(path, Bytes(signedImage.begin(), signedImage.begin() + static_cast<long>(n)));
        refused += VerifySignature(path.c_str()) == -1;
    }
    EXPECT_EQ(refused, signedImage.size()) << "every truncation is refused";
    std::printf("[ sweep    ] %zu truncations tried, %zu refused\n", signedImage.size(), refused);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace quarnel::test
