/* SPDX-License-Identifier: Apache-2.0 */
// files.h: temporary files and committed fixtures for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::test {

using Bytes = std::vector<uint8_t>;

// Path of a committed fixture under tests/data.
std::string DataPath(const std::string &name);

// A fresh path under the build's temporary folder, unique per process and
// call; |hint| becomes part of the name.
std::string TempPath(const std::string &hint);

// Writes |bytes| to |path| (replacing it); fails the test on error.
void WriteFile(const std::string &path, const Bytes &bytes);

// Writes |bytes| to a fresh temporary file and returns its path.
std::string WriteTemp(const std::string &hint, const Bytes &bytes);

// Reads the whole file; fails the test on error.
Bytes ReadFile(const std::string &path);

// Runs a shell command; returns its exit status (-1 when it did not run).
int RunCommand(const std::string &command);

// True when the program is on PATH.
bool HaveProgram(const std::string &name);

}  // namespace quarnel::test
