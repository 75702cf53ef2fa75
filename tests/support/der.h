/* SPDX-License-Identifier: Apache-2.0 */
// der.h: a small DER writer for hand-made test structures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "files.h"

namespace quarnel::test::der {

// Bytes from hex text; spaces are ignored ("30 03 02 01 05").
Bytes Hex(const std::string &hex);
// Lower-case hex text of |bytes|, bytes separated by spaces.
std::string ToHex(const Bytes &bytes);

// The DER length bytes for |length|, in the shortest form.
Bytes Length(size_t length);
// Tag, shortest definite length and |content|.
Bytes Tlv(uint8_t tag, const Bytes &content);
// Concatenation.
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Cat(const std::vector<Bytes> &parts);

Bytes Seq(std::initializer_list<Bytes> children);  // 0x30
Bytes Set(std::initializer_list<Bytes> children);  // 0x31
Bytes Ctx(uint8_t number, std::initializer_list<Bytes> children);  // 0xA0 + number, constructed
Bytes Int(int64_t value);                            // 0x02, minimal two's complement
Bytes IntBytes(const Bytes &bigEndian);              // 0x02 with these content bytes
Bytes OidBody(const std::string &dotted);            // content octets only
Bytes Oid(const std::string &dotted);                // 0x06
Bytes Null();                                        // 05 00
Bytes Octets(const Bytes &content);                  // 0x04
Bytes Bits(const Bytes &content, uint8_t unused = 0);  // 0x03
Bytes Printable(const std::string &text);            // 0x13
Bytes Utf8(const std::string &text);                 // 0x0C
Bytes Bmp(const std::u16string &text);               // 0x1E, big-endian units

// The complete elements inside the contents of the well-formed element at
// |pos| of |der|; empty when it cannot be read.
std::vector<Bytes> Children(const Bytes &der, size_t pos = 0);

// An AttributeTypeAndValue inside its own single-valued RDN SET.
Bytes Rdn(const std::string &typeOid, const Bytes &value);
// A Name of single-valued RDNs given as (type OID, PrintableString value).
Bytes Name(std::initializer_list<std::pair<std::string, std::string>> entries);

}  // namespace quarnel::test::der
