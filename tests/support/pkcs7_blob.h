/* SPDX-License-Identifier: Apache-2.0 */
// pkcs7_blob.h: the PKCS#7 signature blob of a PE file, found with plain
// reads of the headers (independent of the library's own reader), for tests
// that need real signatures.
#pragma once

#include <string>

#include "files.h"

namespace quarnel::test {

// The attribute certificate table of |pe| (data directory entry 4 of the
// optional header, PE32 or PE32+) without its first 8 bytes, trailing zero
// padding included. Empty when the file has no such table.
Bytes Pkcs7BlobOf(const Bytes &pe);

// The same for the file at |path|; empty when it cannot be read.
Bytes Pkcs7BlobOfFile(const std::string &path);

// The bytes of the one DER element at the start of |der| (tag, definite
// length of at most four bytes, contents); empty when they are not there.
Bytes FirstElement(const Bytes &der);

}  // namespace quarnel::test
