// fuzz_support.h: what every fuzz target shares: the check that aborts the
// run (so libFuzzer keeps the input), and a log_printf that formats every
// record (fuzz_support.cc).
#pragma once

#include <cstdio>
#include <cstdlib>

#define REQUIRE(cond)                                                                           \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "%s:%d: requirement failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)
