// SPDX-License-Identifier: Apache-2.0
// files.cpp: temporary files and committed fixtures for the tests.
#include "files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace quarnel::test {

// Gives tests their file paths, whole-file reads and writes, and shell commands. Fixture and
// temporary folders come from macros set at build time. File errors are reported as gtest
// failures, while command results come back as plain values for the caller to judge.
std::string DataPath(const std::string &name) { return std::string(QUARNEL_TEST_DATA_DIR) + "/" + name; }

std::string TempPath(const std::string &hint)
{
    static std::atomic<unsigned> counter{0};
    // The process id keeps parallel test programs apart, the atomic counter keeps calls and
    // threads within one process apart.
    return std::string(QUARNEL_TEST_TMP_DIR) + "/" + std::to_string(getpid()) + "-" +
           std::to_string(counter++) + "-" + hint;
}

void WriteFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a write that fails only then still shows in good().
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string WriteTemp(const std::string &hint, const Bytes &bytes)
{
    std::string path = TempPath(hint);
    WriteFile(path, bytes);
    return path;
}

Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RunCommand(const std::string &command)
{
    int status = std::system(command.c_str());
    // A shell ended by a signal has no exit status, so it is reported like a failed start.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool HaveProgram(const std::string &name) { return RunCommand("command -v " + name + " >/dev/null 2>&1") == 0; }

}  // namespace quarnel::test
