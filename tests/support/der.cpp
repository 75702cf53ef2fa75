// SPDX-License-Identifier: Apache-2.0
// der.cpp: a small DER writer for hand-made test structures.
#include "der.h"

#include <cstdio>
#include <stdexcept>

namespace quarnel::test::der {

// Builds DER from the inside out: the encoding helpers return finished byte vectors, and the
// constructed ones take children that are already encoded, join them with Cat and pass the result
// to Tlv, which adds tag and length. Rules about content sit in the helper for that type, the
// length form in Length alone. No state is kept between calls. Hex and ToHex convert between bytes
// and readable text.
Bytes Hex(const std::string &hex)
{
    Bytes out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // hi holds the first digit of a pair, or -1 when none waits. It survives skipped
        // characters, so "3 0" still gives 0x30, while "30 0" leaves a digit over and throws
        // below.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string ToHex(const Bytes &bytes)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (i)
            out += ' ';
        out += buf;
    }
    return out;
}

// From 0x80 up, a byte with bit 7 set and the count of length bytes goes before the big-endian
// digits: 300 is 0x012C and becomes 82 01 2C.
Bytes Length(size_t length)
{
    if (length < 0x80)
        return {static_cast<uint8_t>(length)};
    Bytes digits;
    for (size_t v = length; v != 0; v >>= 8)
        digits.insert(digits.begin(), static_cast<uint8_t>(v & 0xFF));
    digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
    return digits;
}

Bytes Tlv(uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    Bytes len = Length(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Naming the vector type selects the other overload; passing parts on unchanged would call this
// one again.
Bytes Cat(std::initializer_list<Bytes> parts) { return Cat(std::vector<Bytes>(parts)); }
Bytes Seq(std::initializer_list<Bytes> children) { return Tlv(0x30, Cat(children)); }
Bytes Set(std::initializer_list<Bytes> children) { return Tlv(0x31, Cat(children)); }
Bytes Ctx(uint8_t number, std::initializer_list<Bytes> children)
{
    return Tlv(static_cast<uint8_t>(0xA0 | number), Cat(children));
}

// Writes all eight bytes, then strips a leading 00 or FF while the next byte carries the same
// sign: 128 stays 00 80, -128 shrinks to 80, and 0 keeps its single 00.
Bytes Int(int64_t value)
{
    Bytes content;
    uint64_t u = static_cast<uint64_t>(value);
    for (int i = 7; i >= 0; --i)
        content.push_back(static_cast<uint8_t>(u >> (8 * i)));
    // Drop redundant leading bytes of the two's complement form.
    while (content.size() > 1 && ((content[0] == 0x00 && !(content[1] & 0x80)) ||
                                  (content[0] == 0xFF && (content[1] & 0x80))))
        content.erase(content.begin());
    return Tlv(0x02, content);
}

Bytes IntBytes(const Bytes &bigEndian) { return Tlv(0x02, bigEndian); }

Bytes OidBody(const std::string &dotted)
{
    std::vector<uint64_t> arcs;
    size_t pos = 0;
    // The <= lets an empty last arc reach stoull, so "1.2." and "" throw there.
    while (pos <= dotted.size()) {
        size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos)
            dot = dotted.size();
        arcs.push_back(std::stoull(dotted.substr(pos, dot - pos)));
        pos = dot + 1;
    }
    if (arcs.size() < 2)
        throw std::invalid_argument("an OID has at least two arcs");
    // The first two arcs share one number: 1.2 becomes 1 * 40 + 2 = 42, byte 2A.
    std::vector<uint64_t> subs{arcs[0] * 40 + arcs[1]};
    subs.insert(subs.end(), arcs.begin() + 2, arcs.end());
    Bytes out;
    for (uint64_t v : subs) {
        // Base 128, built from the low end: the last byte has bit 7 clear, the ones put before it
        // have it set. 840 = 6 * 128 + 72 gives 86 48.
        Bytes enc{static_cast<uint8_t>(v & 0x7F)};
        for (v >>= 7; v != 0; v >>= 7)
            enc.insert(enc.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
        out.insert(out.end(), enc.begin(), enc.end());
    }
    return out;
}

Bytes Oid(const std::string &dotted) { return Tlv(0x06, OidBody(dotted)); }
Bytes Null() { return {0x05, 0x00}; }
Bytes Octets(const Bytes &content) { return Tlv(0x04, content); }

// The count of unused bits is part of the content, so empty content still encodes as 03 01 00.
Bytes Bits(const Bytes &content, uint8_t unused)
{
    Bytes body{unused};
    body.insert(body.end(), content.begin(), content.end());
    return Tlv(0x03, body);
}

Bytes Printable(const std::string &text) { return Tlv(0x13, Bytes(text.begin(), text.end())); }
Bytes Utf8(const std::string &text) { return Tlv(0x0C, Bytes(text.begin(), text.end())); }

Bytes Bmp(const std::u16string &text)
{
    Bytes body;
    for (char16_t c : text) {
        body.push_back(static_cast<uint8_t>(c >> 8));
        body.push_back(static_cast<uint8_t>(c & 0xFF));
    }
    return Tlv(0x1E, body);
}

Bytes Rdn(const std::string &typeOid, const Bytes &value) { return Set({Seq({Oid(typeOid), value})}); }

Bytes Name(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    std::vector<Bytes> rdns;
    for (const auto &[type, value] : entries)
        rdns.push_back(Rdn(type, Printable(value)));
    return Tlv(0x30, Cat(rdns));
}

std::vector<Bytes> Children(const Bytes &der, size_t pos)
{
    // One header at |at|: its size and the contents' size, or false.
    auto header = [&der](size_t at, size_t *pHeader, size_t *pLength) {
        if (at + 2 > der.size())
            return false;
        const uint8_t first = der[at + 1];
        *pHeader = 2;
        *pLength = first;
        if (first >= 0x80) {
            const size_t n = first & 0x7F;
            if (n == 0 || n > 4 || at + 2 + n > der.size())
                return false;
            *pLength = 0;
            for (size_t i = 0; i < n; ++i)
                *pLength = *pLength << 8 | der[at + 2 + i];
            *pHeader = 2 + n;
        }
        return *pLength <= der.size() - at - *pHeader;
    };
    std::vector<Bytes> out;
    size_t h = 0, l = 0;
    if (!header(pos, &h, &l))
        return out;
    for (size_t p = pos + h, end = pos + h + l; p < end;) {
        size_t ch = 0, cl = 0;
        if (!header(p, &ch, &cl) || p + ch + cl > end)
            return {};
        out.emplace_back(der.begin() + static_cast<long>(p), der.begin() + static_cast<long>(p + ch + cl));
        p += ch + cl;
    }
    return out;
}

}  // namespace quarnel::test::der
