// SPDX-License-Identifier: Apache-2.0
// pkcs7_blob.cpp: the PKCS#7 signature blob of a PE file, read with plain
// little-endian field reads.
#include "pkcs7_blob.h"

#include <fstream>
#include <iterator>

namespace quarnel::test {
namespace {

// Follows the offsets of a PE image from the DOS header to data-directory entry 4 and copies out
// the certificate table it points to. Each header field is read through two little-endian helpers
// that return false instead of reading past the end, so a cut or foreign file ends in an empty
// result. The bounds are tested as a subtraction after the offset check, because adding to a huge
// offset could wrap. A separate helper trims a padded blob to its first DER element.
bool U16At(const Bytes &b, size_t off, uint32_t *out)
{
    if (off > b.size() || b.size() - off < 2)
        return false;
    *out = b[off] | (uint32_t{b[off + 1]} << 8);
    return true;
}

bool U32At(const Bytes &b, size_t off, uint32_t *out)
{
    if (off > b.size() || b.size() - off < 4)
        return false;
    *out = b[off] | (uint32_t{b[off + 1]} << 8) | (uint32_t{b[off + 2]} << 16) | (uint32_t{b[off + 3]} << 24);
    return true;
}

}  // namespace

Bytes Pkcs7BlobOf(const Bytes &pe)
{
    uint32_t peOffset = 0;
    if (pe.size() < 2 || pe[0] != 'M' || pe[1] != 'Z' || !U32At(pe, 0x3C, &peOffset))
        return {};
    uint32_t signature = 0;
    if (!U32At(pe, peOffset, &signature) || signature != 0x00004550)
        return {};
    // COFF header of 20 bytes after the signature, then the optional header;
    // its data directories start at 96 (PE32) or 112 (PE32+).
    size_t optional = size_t{peOffset} + 4 + 20;
    uint32_t magic = 0;
    if (!U16At(pe, optional, &magic))
        return {};
    // Directory entries are 8 bytes each, so entry 4 lies 32 bytes further on: 144 past the magic
    // for PE32+, 128 for PE32.
    size_t directories = optional + (magic == 0x20B ? 112 : 96);
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    if (!U32At(pe, directories + 4 * 8, &tableOffset) || !U32At(pe, directories + 4 * 8 + 4, &tableSize))
        return {};
    // Unlike the other directory entries, this one holds a file offset, not a virtual address, so
    // it indexes the image directly.
    if (tableSize <= 8 || tableOffset > pe.size() || pe.size() - tableOffset < tableSize)
        return {};
    return Bytes(pe.begin() + tableOffset + 8, pe.begin() + tableOffset + tableSize);
}

Bytes Pkcs7BlobOfFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    Bytes pe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Pkcs7BlobOf(pe);
}

Bytes FirstElement(const Bytes &der)
{
    if (der.size() < 2)
        return {};
    size_t header = 2;
    size_t length = der[1];
    // Long form: for 30 82 01 0A, n is 2, length becomes 266 and header 4, so 270 bytes are
    // returned.
    if (der[1] & 0x80) {
        size_t n = der[1] & 0x7F;
        if (n == 0 || n > 4 || der.size() < 2 + n)
            return {};
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | der[2 + i];
        header += n;
    }
    if (der.size() - header < length)
        return {};
    return Bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(header + length));
}

}  // namespace quarnel::test
