/* SPDX-License-Identifier: Apache-2.0 */
// names.h: distinguished names read without loss: directory strings decoded
// to UTF-8, the one commonName of a Name, and the escaped display text of a
// Name or a value for messages and reports. Implemented beside the exported
// name text (ToString) in x509certificate.cpp; no check rests on ToString.
#pragma once

#include "quarnel.h"

#include <cstddef>
#include <cstdint>

namespace quarnel {

enum class DirectoryString { kOk, kNotString, kUndecodable };

// DecodeDirectoryString decodes the value of a name attribute, a
// DirectoryString ::= CHOICE { teletexString, printableString,
// universalString, utf8String, bmpString } or an IA5String, to UTF-8 in
// pOut[0, nOut), terminated, and its length (without the terminator) into
// *pLength (when not null). With pOut null it only measures. kOk when every
// character decodes: UTF8String valid UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF), PrintableString only its character set,
// IA5String only 0x00-0x7F, TeletexString as Latin-1, BMPString UCS-2
// big-endian (even length, no surrogate), UniversalString UCS-4 big-endian
// (a multiple of 4, no surrogate, at most U+10FFFF). U+0000 anywhere, and a
// value that does not fit pOut, are kUndecodable; any other element (OCTET
// STRING, INTEGER, a constructed string, none) is kNotString. On a failure
// pOut holds "" and *pLength is 0.
DirectoryString DecodeDirectoryString(const ASN *pValue, char *pOut, size_t nOut, size_t *pLength);

enum class CommonNameFind { kOne, kNone, kSeveral, kNotString, kUndecodable };

// FindCommonName looks through Name ::= SEQUENCE OF RelativeDistinguishedName
// (every RDN, every attribute of a multi-valued one) for commonName
// (2.5.4.3): kOne when exactly one attribute has that type and its value
// decodes (DecodeDirectoryString into pOut, *pLength); kNone when none has
// it, kSeveral when more than one has it, whatever their values; otherwise
// the value's failure. pOut holds "" and *pLength is 0 unless kOne.
CommonNameFind FindCommonName(const ASN *pName, char *pOut, size_t nOut, size_t *pLength);

// ShownEscaped is the rule for every text that comes from a file and is
// shown (the tool, which has only the public header, applies the same rule
// to paths and trace lines): true for the characters that could forge a
// line, drive a terminal, or reorder or hide what a reader sees: the C0
// controls (U+0000-U+001F), DEL and the C1 controls (U+007F-U+009F), the
// line and paragraph separators U+2028 and U+2029, and the bidirectional
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069). Such a
// character is shown as \XX of each of its UTF-8 bytes, as is every byte
// that is not part of valid UTF-8.
bool ShownEscaped(uint32_t code);

// NameDisplayText writes a lossless, escaped text of the Name |pName| for
// messages and reports into pOut[0, nOut): RDNs in stored order joined by
// ", ", the members of a multi-valued RDN by " + ", each "LABEL=value" with
// ToString's labels (an unlabelled type as its dotted OID). Values are
// decoded as DecodeDirectoryString does; '\\', ',', '+', '"', ';', '<', '>',
// '=', a leading '#' or space and a trailing space take a backslash, a
// character of ShownEscaped is \XX of each of its UTF-8 bytes; a string value
// that does not decode is \XX of each of its bytes, and a value of another
// type '#' and the hex of its DER (as RFC 4514 writes them). Always
// terminated when nOut is not 0; cut at a character (or escape) boundary.
// Returns the length written.
size_t NameDisplayText(const ASN *pName, char *pOut, size_t nOut);

// EscapedText writes the UTF-8 text pUtf8[0, n) (one value, such as a
// commonName) into pOut[0, nOut) escaped as NameDisplayText escapes values:
// a character of ShownEscaped as \XX of each of its UTF-8 bytes, a byte that
// is not part of valid UTF-8 as \XX, '\\' as "\\\\". Always terminated when
// nOut is not 0; cut at a character boundary. Returns the length written.
size_t EscapedText(const char *pUtf8, size_t n, char *pOut, size_t nOut);

}  // namespace quarnel
