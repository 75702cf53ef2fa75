// SPDX-License-Identifier: Apache-2.0
// fuzz_support.cc: the fuzz targets' log_printf and shared checks.
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "covered.h"
#include "fuzz_support.h"

// Records of the library are formatted (so that a bad format or argument
// shows under the sanitizers) and dropped, or written to stderr when
// QUARNEL_FUZZ_LOG is set.
extern "C" __attribute__((visibility("default"))) void log_printf(int, int, const char *format, ...)
{
    // Read from the environment once, at the first record; a later change to the variable has no
    // effect.
    static const bool show = std::getenv("QUARNEL_FUZZ_LOG") != nullptr;
    // vsnprintf cuts a longer record to 511 characters and still terminates it, so the fputs below
    // gets a whole string.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (show)
        std::fputs(text, stderr);
}

namespace quarnel::fuzz {

void CheckCollection(const X509Collection &coll)
{
    // An empty collection passes only with a null head, a null tail and a count of 0, since the
    // loop then leaves both locals at their initial values.
    uint32_t count = 0;
    const X509Certificate *last = nullptr;
    for (const X509Certificate *r = coll.head; r != nullptr; r = r->next) {
        ++count;
        last = r;
        REQUIRE(r->tbsHashSize <= 64);
        REQUIRE(r->tbsHash != nullptr || r->tbsHashSize == 0);
        // A digest sits in a 65-byte area whose unused rest must be zero: with a 32-byte digest,
        // bytes 32 to 64 are checked. Even a 64-byte digest leaves byte 64 to check.
        if (r->tbsHash != nullptr)
            for (uint32_t i = r->tbsHashSize; i < 65; ++i)
                REQUIRE(r->tbsHash[i] == 0);
        // The DER tags expected here are BIT STRING (0x03) for the key and INTEGER (0x02) for the
        // serial number.
        if (r->subjectPublicKey != nullptr)
            REQUIRE(r->subjectPublicKey->m_nTag == 0x03);
        if (r->serialNumber != nullptr)
            REQUIRE(r->serialNumber->m_nTag == 0x02);
        if (r->publicKeyAlgorithm != nullptr)
            REQUIRE(strnlen(r->publicKeyAlgorithm, 128) < 128);
        if (r->signatureAlgorithm != nullptr)
            REQUIRE(strnlen(r->signatureAlgorithm, 128) < 128);
    }
    REQUIRE(count == coll.count);
    REQUIRE(last == coll.tail);
}

MemFile::MemFile()
{
    m_fd = memfd_create("quarnel-fuzz", 0);
    REQUIRE(m_fd >= 0);
    // The path leads back to this descriptor, so it works only in this process and while m_fd
    // stays open.
    std::snprintf(m_path, sizeof m_path, "/proc/self/fd/%d", m_fd);
}

MemFile::~MemFile() { close(m_fd); }

void MemFile::Write(const uint8_t *data, size_t size)
{
    // Emptying the file first keeps the tail of a longer previous input from surviving behind a
    // shorter one.
    REQUIRE(ftruncate(m_fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
        // pwrite may take fewer bytes than asked, so the loop resumes at done. A return of 0
        // aborts too, as it would otherwise loop forever.
        const ssize_t n = pwrite(m_fd, data + done, size - done, static_cast<off_t>(done));
        REQUIRE(n > 0);
        done += static_cast<size_t>(n);
    }
}

void RequireSignedBytesOfSeed(const uint8_t *data, size_t size, const uint8_t (*seeds)[32], size_t count)
{
    const auto covered = CoveredBytes(data, size);
    if (!covered) {
        std::fprintf(stderr, "a file without a certificate table verified\n");
        std::abort();
    }
    uint8_t digest[32];
    unsigned int n = 0;
    REQUIRE(EVP_Digest(covered->data(), covered->size(), digest, &n, EVP_sha256(), nullptr) == 1);
    // A match with any one seed is enough; which seed the input came from is not known here.
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(digest, seeds[i], sizeof digest) == 0)
            return;
    std::fprintf(stderr, "a file verified whose signed bytes are no seed's\n");
    std::abort();
}

namespace {
bool g_counting = false;
unsigned long long g_inputs = 0;
unsigned long long g_verified = 0;

void PrintCounts() { std::fprintf(stderr, "inputs verified: %llu of %llu\n", g_verified, g_inputs); }
}  // namespace

void CountAnswer(bool verified)
{
    if (!g_counting) {
        g_counting = true;
        // Registered at the first counted input only, so the totals print once however many inputs
        // follow. abort() skips atexit handlers, so a run ended by REQUIRE prints none.
        std::atexit(PrintCounts);
    }
    ++g_inputs;
    if (verified)
        ++g_verified;
}

bool Reporting()
{
    static const bool on = std::getenv("QUARNEL_FUZZ_REPORT") != nullptr;
    return on;
}

}  // namespace quarnel::fuzz
