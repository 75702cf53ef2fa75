/* SPDX-License-Identifier: Apache-2.0 */
// source.h: the one byte source a verification reads: a regular file's open
// descriptor (positional reads only) or a caller's buffer (read in place).
// The certificate-table reader and the image digest take a ByteSource, so a
// path, a descriptor and memory go through the very same checks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.h"

namespace quarnel {

class ByteSource {
public:
    enum class FdResult { kOk, kStatFailed, kNotRegular };

    ByteSource() = default;

    // A source over pData[0, nSize), read in place and never written; the
    // caller keeps the buffer alive while the source is used.
    static ByteSource OverMemory(const uint8_t *pData, size_t nSize)
    {
        ByteSource s;
        s.m_data = nSize != 0 ? pData : nullptr;
        s.m_size = pData != nullptr ? nSize : 0;
        return s;
    }

    // A source over |fd|, which must be a regular file; its size is the one
    // fstat gives now. The descriptor's offset never moves and the source
    // never closes it.
    static FdResult OverDescriptor(int fd, ByteSource *out, struct stat *pStat = nullptr)
    {
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0)
            return FdResult::kStatFailed;
        if (pStat != nullptr)
            *pStat = st;
        if (!S_ISREG(st.st_mode))
            return FdResult::kNotRegular;
        *out = OverDescriptor(fd, st);
        return FdResult::kOk;
    }

    // The same over a descriptor whose status the caller has taken and checked.
    static ByteSource OverDescriptor(int fd, const struct stat &st)
    {
        ByteSource s;
        s.m_fd = fd;
        s.m_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        return s;
    }

    [[nodiscard]] uint64_t Size() const { return m_size; }
    [[nodiscard]] bool InMemory() const { return m_fd < 0; }

    // Copies up to out.size() bytes from |offset| into |out|; returns how many
    // came back: fewer only at the end of the bytes (a file may have shrunk)
    // or on a read error, which sets *pFailed when given.
    [[nodiscard]] size_t ReadAt(uint64_t offset, std::span<uint8_t> out, bool *pFailed = nullptr) const
    {
        if (pFailed != nullptr)
            *pFailed = false;
        if (InMemory()) {
            ByteReader part;
            const size_t n = offset >= m_size ? 0 : static_cast<size_t>(Min(m_size - offset, out.size()));
            if (n == 0 || !ByteReader(m_data, static_cast<size_t>(m_size)).Sub(static_cast<size_t>(offset), n, &part))
                return 0;
            return part.ReadInto(out.first(n)) ? n : 0;
        }
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t got = pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && pFailed != nullptr)
                *pFailed = true;
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

    // The bytes [offset, offset + size) in place: true only over memory and
    // when all of them lie inside the buffer.
    [[nodiscard]] bool View(uint64_t offset, uint64_t size, ByteReader *out) const
    {
        if (!InMemory() || offset > m_size || size > m_size - offset)
            return false;
        return ByteReader(m_data, static_cast<size_t>(m_size))
            .Sub(static_cast<size_t>(offset), static_cast<size_t>(size), out);
    }

private:
    static uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

    const uint8_t *m_data = nullptr;
    uint64_t m_size = 0;
    int m_fd = -1;
};

// An open descriptor, closed when the owner goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            Reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    [[nodiscard]] int Get() const { return m_fd; }
    void Reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

}  // namespace quarnel
