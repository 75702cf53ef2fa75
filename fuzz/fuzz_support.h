/* SPDX-License-Identifier: Apache-2.0 */
// fuzz_support.h: what every fuzz target shares: the check that aborts the
// run (so libFuzzer keeps the input), a log_printf that formats every record
// (fuzz_support.cc), the collection check, a memory-backed file and the
// signed-bytes check of the whole-file targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quarnel.h"

#define REQUIRE(cond)                                                                           \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "%s:%d: requirement failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace quarnel::fuzz {

// The collection's list, head, tail and count agree, and every record's
// digest and borrowed members look like what they stand for.
void CheckCollection(const X509Collection &coll);

// A file that lives in memory (memfd_create), opened by path as
// /proc/self/fd/N; Write replaces its contents.
class MemFile {
public:
    MemFile();
    ~MemFile();
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    void Write(const uint8_t *data, size_t size);
    const char *Path() const { return m_path; }

private:
    int m_fd = -1;
    char m_path[40] = {};
};

// Aborts unless the signed bytes (covered.h) of data[0, size) have the
// SHA-256 of one of |seeds|: a file that verifies may differ from its seed
// only where nothing signs.
void RequireSignedBytesOfSeed(const uint8_t *data, size_t size, const uint8_t (*seeds)[32], size_t count);

// Counts the inputs a target ran and those that verified, and prints both
// when the process exits (so that a run shows the signed-bytes check was
// reached, not only armed).
void CountAnswer(bool verified);

// True when QUARNEL_FUZZ_REPORT is set: targets then print each answer (a
// one-off check that the seeds verify: run the target on the seed files).
bool Reporting();

}  // namespace quarnel::fuzz
