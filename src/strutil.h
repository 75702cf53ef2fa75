/* SPDX-License-Identifier: Apache-2.0 */
// strutil.h: bounded copy and concatenation with strlcpy/strlcat semantics
// (bounded by the destination's size, always terminated), which this C
// library lacks.
#pragma once

#include <cstddef>
#include <cstring>

namespace quarnel {

// Copies |src| into |dst| of |size| bytes; returns strlen(src).
inline size_t Strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = std::strlen(src);
    if (size != 0) {
        size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

// Appends |src| to |dst| of |size| bytes; returns the length it tried to make.
inline size_t Strlcat(char *dst, const char *src, size_t size)
{
    size_t dlen = strnlen(dst, size);
    if (dlen == size)
        return size + std::strlen(src);
    return dlen + Strlcpy(dst + dlen, src, size - dlen);
}

}  // namespace quarnel
