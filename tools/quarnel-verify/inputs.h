/* SPDX-License-Identifier: Apache-2.0 */
// inputs.h: the files to verify: the arguments in their order, directories
// walked in sorted order with -r, and the one open of each file (a regular
// file that can be read; never a FIFO or a device, which could block or
// change state on open), whose descriptor serves everything printed about it.
// "-" is standard input: read in place when it is a regular file, else read
// into memory up to kMaxStandardInput bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// The most bytes read from a standard input that is not a regular file: the
// whole image is held in memory to be verified there.
constexpr size_t kMaxStandardInput = size_t{512} << 20;

struct Item {
    std::string path;
    bool walked = false;  // found by -r: verified only when it begins with "MZ"
    std::string error;    // set when the argument cannot be used at all
    bool standardInput = false;  // "-"
};

// The arguments, each directory replaced by its walk when |recursive| (regular
// files only, symbolic links not followed, entries in byte order).
std::vector<Item> ExpandArguments(const std::vector<std::string> &arguments, bool recursive);

// An open descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();

    int Get() const { return m_fd; }

private:
    int m_fd = -1;
};

enum class Check { kVerify, kSkip, kError };

// Opens |item| for the library: kVerify with |*fd| open on a regular file
// (or, for a standard input that is not one, its bytes in |*bytes| and |*fd|
// closed); kError with |error| set for a file that cannot be read, kSkip for
// a walked file that is not a PE image.
Check OpenFile(const Item &item, UniqueFd *fd, std::vector<uint8_t> *bytes, std::string *error);

}  // namespace qv
