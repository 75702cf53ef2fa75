// SPDX-License-Identifier: Apache-2.0
// inputs.cpp: arguments, the sorted walk and the one open of each file.
#include "inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv {
namespace {

// The text of |error|; strerror_r, as the workers call this at once.
std::string ErrnoText(int error)
{
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);
}

std::string Join(const std::string &dir, const std::string &name)
{
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

void Walk(const std::string &dir, std::vector<Item> *out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        out->push_back({dir, false, std::string("cannot walk: ") + ErrnoText(errno)});
        return;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = Join(dir, name);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            out->push_back({path, false, std::string("cannot read: ") + ErrnoText(errno)});
            continue;
        }
        if (S_ISDIR(st.st_mode))
            Walk(path, out);
        else if (S_ISREG(st.st_mode))
            out->push_back({path, true, {}});
        // Symbolic links, FIFOs, devices and sockets are not walked into.
    }
}

}  // namespace

std::vector<Item> ExpandArguments(const std::vector<std::string> &arguments, bool recursive)
{
    std::vector<Item> items;
    for (const std::string &path : arguments) {
        if (path == "-") {
            items.push_back({path, false, {}, true});
            continue;
        }
        struct stat st {};
        if (recursive && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            Walk(path, &items);
        else
            items.push_back({path, false, {}});
    }
    return items;
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        close(m_fd);
}

namespace {

// Standard input: a regular file is verified in place through its own
// descriptor (a copy, so that closing it leaves standard input open);
// anything else (a pipe, a terminal) is read to its end into |bytes|.
Check OpenStandardInput(UniqueFd *fd, std::vector<uint8_t> *bytes, std::string *error)
{
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0) {
        *error = ErrnoText(errno);
        return Check::kError;
    }
    if (S_ISREG(st.st_mode)) {
        UniqueFd copy(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
        if (copy.Get() < 0) {
            *error = ErrnoText(errno);
            return Check::kError;
        }
        *fd = std::move(copy);
        return Check::kVerify;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = "is a directory";
        return Check::kError;
    }
    bytes->clear();
    for (;;) {
        // One byte past the bound tells a stream that is too long.
        const size_t room = std::min<size_t>(size_t{1} << 20, kMaxStandardInput + 1 - bytes->size());
        const size_t at = bytes->size();
        bytes->resize(at + room);
        const ssize_t n = read(STDIN_FILENO, bytes->data() + at, room);
        if (n < 0 && errno == EINTR) {
            bytes->resize(at);
            continue;
        }
        if (n < 0) {
            const int e = errno;
            bytes->clear();
            *error = "cannot read: " + ErrnoText(e);
            return Check::kError;
        }
        bytes->resize(at + static_cast<size_t>(n));
        if (n == 0)
            break;
        if (bytes->size() > kMaxStandardInput) {
            bytes->clear();
            bytes->shrink_to_fit();
            *error = "holds more than " + std::to_string(kMaxStandardInput >> 20) +
                     " MiB, more than is read into memory: give the file by its path";
            return Check::kError;
        }
    }
    *fd = UniqueFd();
    return Check::kVerify;
}

}  // namespace

Check OpenFile(const Item &item, UniqueFd *fd, std::vector<uint8_t> *bytes, std::string *error)
{
    if (!item.error.empty()) {
        *error = item.error;
        return Check::kError;
    }
    if (item.standardInput)
        return OpenStandardInput(fd, bytes, error);
    // The type first, so that a FIFO or a device is never opened.
    struct stat st {};
    if (stat(item.path.c_str(), &st) != 0) {
        *error = ErrnoText(errno);
        return Check::kError;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = "is a directory (-r walks directories)";
        return Check::kError;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return Check::kError;
    }
    // Opened without blocking, and checked again, in case it was replaced
    // since: from here on only this descriptor is read.
    UniqueFd opened(open(item.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.Get() < 0) {
        *error = ErrnoText(errno);
        return Check::kError;
    }
    if (fstat(opened.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return Check::kError;
    }
    if (item.walked) {
        char magic[2] = {};
        if (pread(opened.Get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || magic[0] != 'M' ||
            magic[1] != 'Z')
            return Check::kSkip;
    }
    *fd = std::move(opened);
    return Check::kVerify;
}

}  // namespace qv
