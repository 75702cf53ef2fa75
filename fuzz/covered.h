/* SPDX-License-Identifier: Apache-2.0 */
// covered.h: the bytes of a PE file that its Authenticode signature covers,
// worked out independently of the library: every byte before the
// certificate table except the CheckSum and the certificate-table entry.
// The table itself and anything after it are signed by nothing. Shared by
// the whole-file fuzz targets and the seed maker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarnel::fuzz {

inline uint32_t LoadU32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// The covered bytes of data[0, size), or nothing when the file has no
// certificate table inside it (such a file cannot verify).
inline std::optional<std::vector<uint8_t>> CoveredBytes(const uint8_t *data, size_t size)
{
    if (size < 0x40)
        return std::nullopt;
    const uint64_t pe = LoadU32(data + 0x3C);
    const uint64_t optional = pe + 24;
    if (optional + 2 > size)
        return std::nullopt;
    const bool plus = (data[optional] | data[optional + 1] << 8) == 0x20B;
    const uint64_t checkSum = optional + 64;
    const uint64_t entry = optional + (plus ? 144 : 128);
    if (entry + 8 > size)
        return std::nullopt;
    const uint64_t table = LoadU32(data + entry);
    if (table == 0 || table > size || table < entry + 8)
        return std::nullopt;
    std::vector<uint8_t> covered;
    covered.reserve(table);
    covered.insert(covered.end(), data, data + checkSum);
    covered.insert(covered.end(), data + checkSum + 4, data + entry);
    covered.insert(covered.end(), data + entry + 8, data + table);
    return covered;
}

}  // namespace quarnel::fuzz
