/* SPDX-License-Identifier: Apache-2.0 */
// bytes.h: the one bounds-checked view through which untrusted bytes are read.
// Every read goes through Take(), which checks the length once; no other code
// adds an untrusted length to a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quarnel {

class ByteReader {
public:
    constexpr ByteReader() = default;
    constexpr ByteReader(const uint8_t *data, size_t size) : m_data(data), m_size(data ? size : 0) {}

    [[nodiscard]] constexpr size_t Remaining() const { return m_size; }
    [[nodiscard]] constexpr bool Empty() const { return m_size == 0; }
    [[nodiscard]] constexpr const uint8_t *Data() const { return m_data; }

    // Takes the next |n| bytes into |out| and advances; false (and nothing
    // taken) when fewer remain.
    [[nodiscard]] bool Take(size_t n, ByteReader *out)
    {
        if (n > m_size)
            return false;
        if (out != nullptr)
            *out = ByteReader(m_data, n);
        m_data += n;
        m_size -= n;
        return true;
    }

    [[nodiscard]] bool Skip(size_t n) { return Take(n, nullptr); }

    [[nodiscard]] bool ReadU8(uint8_t *out)
    {
        ByteReader b;
        if (!Take(1, &b))
            return false;
        *out = b.m_data[0];
        return true;
    }

    [[nodiscard]] bool ReadU16LE(uint16_t *out)
    {
        ByteReader b;
        if (!Take(2, &b))
            return false;
        *out = static_cast<uint16_t>(b.m_data[0] | (b.m_data[1] << 8));
        return true;
    }

    [[nodiscard]] bool ReadU32LE(uint32_t *out)
    {
        ByteReader b;
        if (!Take(4, &b))
            return false;
        *out = static_cast<uint32_t>(b.m_data[0]) | (static_cast<uint32_t>(b.m_data[1]) << 8) |
               (static_cast<uint32_t>(b.m_data[2]) << 16) | (static_cast<uint32_t>(b.m_data[3]) << 24);
        return true;
    }

    // Copies the next out.size() bytes into |out| and advances; false (and
    // nothing copied) when fewer remain.
    [[nodiscard]] bool ReadInto(std::span<uint8_t> out)
    {
        ByteReader b;
        if (!Take(out.size(), &b))
            return false;
        if (!out.empty())
            std::memcpy(out.data(), b.m_data, out.size());
        return true;
    }

    // Big-endian unsigned number of |n| (at most 4) bytes.
    [[nodiscard]] bool ReadBE(size_t n, uint32_t *out)
    {
        ByteReader b;
        if (n > 4 || !Take(n, &b))
            return false;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = (v << 8) | b.m_data[i];
        *out = v;
        return true;
    }

    // The view of |len| bytes from |off|, without advancing.
    [[nodiscard]] bool Sub(size_t off, size_t len, ByteReader *out) const
    {
        ByteReader b = *this;
        return b.Skip(off) && b.Take(len, out);
    }

    // The byte at |off|, without advancing.
    [[nodiscard]] bool At(size_t off, uint8_t *out) const
    {
        ByteReader b = *this;
        return b.Skip(off) && b.ReadU8(out);
    }

private:
    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
};

// Little-endian fields of a header block (a PE file's first block, a
// section header): the field at |offset|, or zero when it does not lie
// whole in |block|.
[[nodiscard]] inline uint16_t BlockU16(const ByteReader &block, size_t offset)
{
    ByteReader field;
    uint16_t value = 0;
    if (!block.Sub(offset, 2, &field) || !field.ReadU16LE(&value))
        return 0;
    return value;
}

[[nodiscard]] inline uint32_t BlockU32(const ByteReader &block, size_t offset)
{
    ByteReader field;
    uint32_t value = 0;
    if (!block.Sub(offset, 4, &field) || !field.ReadU32LE(&value))
        return 0;
    return value;
}

}  // namespace quarnel
