// SPDX-License-Identifier: Apache-2.0
// verify_once.cpp: one VerifySignature call on one file, for whole-process
// peak-memory measurements (/usr/bin/time -v, bench/hostile_peak.sh).
// Usage: verify_once FILE [THUMBPRINT]   (40 hex digits: trusted for this run)
// Prints the result and the first priority-2 message.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarnel.h"

namespace {
std::string g_firstError;
}

// Takes the library's records (ELF interposition); keeps the first error.
extern "C" void log_printf(int priority, int, const char *format, ...)
{
    if (priority != 2 || !g_firstError.empty())
        return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_firstError = text;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [THUMBPRINT]\n", argv[0]);
        return 2;
    }
    if (argc > 2) {
        if (std::strlen(argv[2]) != 40) {
            std::fprintf(stderr, "a thumbprint has 40 hex digits\n");
            return 2;
        }
        for (int i = 0; i < 20; ++i) {
            char pair[3] = {argv[2][2 * i], argv[2][2 * i + 1], 0};
            TRUSTED_KEYS[39][i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
        }
    }
    const int32_t ret = VerifySignature(argv[1]);
    std::printf("result %d%s%s", ret, g_firstError.empty() ? "\n" : "  first error: ", g_firstError.c_str());
    return 0;
}
