/* SPDX-License-Identifier: Apache-2.0 */
// der.h: DER elements read in place, without a tree: one element header in
// DER's form, and the check that a run of bytes is exactly one strict DER
// element as the strict decoder takes one (decode.h). The certificate facts
// read extension values this way, so that reading them spends nothing of a
// verification's decode budget.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace quarnel {

// How deep constructed elements nest in a strict element, as in any decode.
inline constexpr uint32_t kMaxDerNesting = 64;

// Reads the next element of |*pIn| into |*pTag| and |*pContents| and
// advances past it. The header has DER's form: one identifier octet (not the
// high-tag-number form), a definite length of at most four octets in its
// shortest form. False, with |*pIn| unchanged, for any other header or a
// length past the end.
[[nodiscard]] inline bool ReadDer(ByteReader *pIn, uint8_t *pTag, ByteReader *pContents)
{
    ByteReader in = *pIn;
    uint8_t tag = 0;
    uint8_t first = 0;
    if (!in.ReadU8(&tag) || (tag & 0x1F) == 0x1F || !in.ReadU8(&first))
        return false;
    uint32_t length = first;
    if ((first & 0x80) != 0) {
        const size_t nLength = first & 0x7Fu;
        if (nLength == 0 || nLength > 4 || !in.ReadBE(nLength, &length) || length < 0x80 ||
            (nLength > 1 && length < (uint32_t{1} << (8 * (nLength - 1)))))
            return false;
    }
    if (!in.Take(length, pContents))
        return false;
    *pTag = tag;
    *pIn = in;
    return true;
}

namespace der_detail {

// The contents of a constructed element at nesting |depth|: strict elements
// filling it exactly, none of tag 0, each constructed one checked in turn.
[[nodiscard]] inline bool StrictContents(ByteReader contents, uint32_t depth)
{
    if (depth > kMaxDerNesting)
        return false;
    while (!contents.Empty()) {
        uint8_t tag = 0;
        ByteReader inner;
        if (!ReadDer(&contents, &tag, &inner) || tag == 0)
            return false;
        if ((tag & 0x20) != 0 && !StrictContents(inner, depth + 1))
            return false;
    }
    return true;
}

}  // namespace der_detail

// |in| is exactly one strict DER element: its header and every header inside
// a constructed element in DER's form, the elements inside each constructed
// one filling it exactly (no element of tag 0, no byte left over), at most
// kMaxDerNesting constructed levels below it, nothing after it. Its tag and
// contents go to |*pTag| and |*pContents|.
[[nodiscard]] inline bool ReadStrictDer(ByteReader in, uint8_t *pTag, ByteReader *pContents)
{
    uint8_t tag = 0;
    ByteReader contents;
    if (!ReadDer(&in, &tag, &contents) || !in.Empty())
        return false;
    if ((tag & 0x20) != 0 && !der_detail::StrictContents(contents, 1))
        return false;
    *pTag = tag;
    *pContents = contents;
    return true;
}

// The next element of a run already checked strict, or false at its end.
[[nodiscard]] inline bool NextDer(ByteReader *pIn, uint8_t *pTag, ByteReader *pContents)
{
    return !pIn->Empty() && ReadDer(pIn, pTag, pContents);
}

}  // namespace quarnel
