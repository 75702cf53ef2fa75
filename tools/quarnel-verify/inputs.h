/* SPDX-License-Identifier: Apache-2.0 */
// inputs.h: the files to verify: the arguments in their order, directories
// walked in sorted order with -r, and the one open of each file (a regular
// file that can be read; never a FIFO or a device, which could block or
// change state on open), whose descriptor serves everything printed about it.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct Item {
    std::string path;
    bool walked = false;  // found by -r: verified only when it begins with "MZ"
    std::string error;    // set when the argument cannot be used at all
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

// Opens |item| for the library: kVerify with |*fd| open on a regular file;
// kError with |error| set for a file that cannot be read, kSkip for a walked
// file that is not a PE image.
Check OpenFile(const Item &item, UniqueFd *fd, std::string *error);

}  // namespace qv
