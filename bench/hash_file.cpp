// SPDX-License-Identifier: Apache-2.0
// hash_file.cpp: prints the Authenticode image digest of one file, for the
// whole-process comparison in compare.py (digest).
//
//   hash_file [-v] [sha1|md5|sha256|sha384|sha512] FILE
//
// The layout flag follows the optional header's magic (0x20B: PE32+), as
// the certificate-table reader chooses it. With -v the library's records go
// to stderr; otherwise they are dropped.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "quarnel.h"

namespace {
bool g_verbose = false;
}

extern "C" void log_printf(int, int, const char *format, ...)
{
    if (!g_verbose)
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

namespace {

// 1 when the optional header's magic is 0x20B.
uint8_t LayoutFlag(const char *path)
{
    uint8_t block[4096] = {};
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return 0;
    const size_t n = std::fread(block, 1, sizeof block, f);
    std::fclose(f);
    if (n < 0x40)
        return 0;
    const uint32_t lfanew = block[0x3C] | (block[0x3D] << 8) | (block[0x3E] << 16) | (static_cast<uint32_t>(block[0x3F]) << 24);
    if (lfanew > n - 26)
        return 0;
    return (block[lfanew + 24] | (block[lfanew + 25] << 8)) == 0x20B ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *names[] = {"sha1", "md5", "sha256", "sha384", "sha512"};
    HashType type = HASH_SHA256;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            g_verbose = true;
            continue;
        }
        bool named = false;
        for (int t = 0; t < 5; ++t)
            if (std::strcmp(argv[i], names[t]) == 0) {
                type = t;
                named = true;
            }
        if (!named)
            path = argv[i];
    }
    if (path == nullptr) {
        std::fprintf(stderr, "usage: %s [-v] [sha1|md5|sha256|sha384|sha512] FILE\n", argv[0]);
        return 2;
    }
    uint8_t digest[65] = {};
    uint32_t size = 0;
    if (GetFileHash(path, digest, &size, type, LayoutFlag(path)) != 0) {
        std::fprintf(stderr, "%s: cannot digest %s\n", argv[0], path);
        return 1;
    }
    std::printf("%s(%s)= ", names[type], path);
    for (uint32_t i = 0; i < size; ++i)
        std::printf("%02x", digest[i]);
    std::printf("\n");
    return 0;
}
