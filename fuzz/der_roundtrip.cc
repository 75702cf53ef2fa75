// SPDX-License-Identifier: Apache-2.0
// der_roundtrip: decodes arbitrary bytes with FillASN1 and re-encodes the
// tree with GetBytes, aborting unless
//   - every tree, partial ones after a failure included, is well formed,
//     re-encodes and is released to an all-zero root;
//   - input that is exactly one element in DER form (checked here on its own)
//     decodes and re-encodes to exactly the input;
//   - any other decoded tree re-encodes to a fixed point: decoding the
//     re-encoding and encoding again gives the same bytes;
//   - the dotted text of every OBJECT IDENTIFIER element matches a plain
//     reference and fits its 128-byte area.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarnel.h"

#include "fuzz_support.h"

namespace {

// The decoder's nesting bound: constructed elements at most this deep.
constexpr int kMaxDepth = 64;

// Up to this size no input comes near the decoder's memory budget (four MiB
// of slack against at most 65 copies plus records per byte), so every
// property must hold.
constexpr size_t kMaxChecked = 64 * 1024;

// True when p[0, n) is exactly one element as the decoder reads DER: one-byte
// tags, minimal definite lengths of at most four bytes, no tag-0 element
// below the root, constructed contents (tag bit 0x20) made of such elements
// and nothing else, at most kMaxDepth constructed levels.
bool StrictElement(const uint8_t *p, size_t n, size_t *used, int level, bool root)
{
    if (n < 2)
        return false;
    uint8_t tag = p[0];
    if (!root && tag == 0)
        return false;
    size_t header = 2;
    size_t length = p[1];
    if (p[1] & 0x80) {
        size_t k = p[1] & 0x7F;
        if (k == 0 || k > 4 || n < 2 + k || p[2] == 0)
            return false;
        length = 0;
        for (size_t i = 0; i < k; ++i)
            length = (length << 8) | p[2 + i];
        if (length < 0x80)
            return false;
        header += k;
    }
    if (n - header < length)
        return false;
    if (tag & 0x20) {
        if (level > kMaxDepth)
            return false;
        const uint8_t *c = p + header;
        size_t left = length;
        while (left != 0) {
            size_t child = 0;
            if (!StrictElement(c, left, &child, level + 1, false))
                return false;
            c += child;
            left -= child;
        }
    }
    *used = header + length;
    return true;
}

// Dotted text of an identifier body, cut to 126 characters.
std::string ReferenceOid(const uint8_t *p, size_t n)
{
    size_t i = 0;
    uint32_t v = 0;
    bool done = false;
    while (i < n && !done) {
        v = (v << 7) | (p[i] & 0x7Fu);
        done = !(p[i] & 0x80);
        ++i;
    }
    if (!done)
        return "";
    uint32_t a = v < 80 ? v / 40 : 2;
    std::string text = std::to_string(a) + "." + std::to_string(v - 40 * a);
    v = 0;
    for (; i < n && text.size() < 126; ++i) {
        v = (v << 7) | (p[i] & 0x7Fu);
        if (!(p[i] & 0x80)) {
            text += "." + std::to_string(v);
            v = 0;
        }
    }
    return text.substr(0, 126);
}

// Checks the lists of the tree and the text of every identifier in it.
void CheckTree(const ASN *a)
{
    REQUIRE((a->m_aValue == nullptr) == (a->m_aValueSize == 0));
    if (a->m_nTag == 0x06) {
        char text[128];
        std::memset(text, 0x7F, sizeof text);
        ConvertToOid(a->m_aValue, a->m_aValueSize, text);
        REQUIRE(text[127] == '\0');
        REQUIRE(std::strlen(text) <= 126);
        REQUIRE(ReferenceOid(a->m_aValue, a->m_aValueSize) == text);
    }
    uint32_t count = 0;
    const ASNNode *last = nullptr;
    for (const ASNNode *c = a->m_pHead; c != nullptr; c = c->next) {
        REQUIRE(c->oASN != nullptr);
        REQUIRE(c->oASN->m_nTag != 0);
        CheckTree(c->oASN);
        last = c;
        ++count;
    }
    REQUIRE(count == a->m_nCount);
    REQUIRE(last == a->m_pTail);
}

std::vector<uint8_t> Encode(const ASN *a)
{
    uint8_t *out = nullptr;
    uint32_t size = 0;
    REQUIRE(GetBytes(a, &out, &size, 0) == 0);
    REQUIRE(out != nullptr && size >= 2);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

bool AllZero(const ASN &a)
{
    return a.m_nTag == 0 && a.m_aValue == nullptr && a.m_aValueSize == 0 && a.m_pHead == nullptr &&
           a.m_pTail == nullptr && a.m_nCount == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    const bool checked = size <= kMaxChecked;
    size_t used = 0;
    const bool strict = checked && StrictElement(data, size, &used, 1, true) && used == size;

    ASN root{};
    int32_t result = FillASN1(data, static_cast<uint32_t>(size), &root);
    CheckTree(&root);
    if (strict)
        REQUIRE(result == 0);

    // Partial trees re-encode too; complete ones must round-trip.
    std::vector<uint8_t> first = Encode(&root);
    if (result == 0 && strict)
        REQUIRE(first == std::vector<uint8_t>(data, data + size));
    if (result == 0 && checked) {
        ASN again{};
        if (FillASN1(first.data(), static_cast<uint32_t>(first.size()), &again) == 0) {
            CheckTree(&again);
            REQUIRE(Encode(&again) == first);
        } else {
            // Only a constructed root without children can differ: its
            // stored value was read together with the bytes behind it.
            REQUIRE((root.m_nTag & 0x20) && root.m_nCount == 0);
        }
        FreeASN(&again);
        REQUIRE(AllZero(again));
    }
    FreeASN(&root);
    REQUIRE(AllZero(root));
    return 0;
}
