/* SPDX-License-Identifier: Apache-2.0 */
// hostile.h: the hostile inputs of the memory tests and of the peak-memory
// measurement (bench/hostile_peak.sh): genuine signatures with a large
// unauthenticated attribute or very many authenticated attributes, and
// blobs that are deep nests or floods of tiny elements.
//
// Usage:
//   using namespace quarnel::test;
//   pki::Chain chain = pki::MakeChain({.keyBits = 1024});
//   Bytes image = hostile::SignedWithUnauthenticatedAttribute(chain, 50, 16 << 20);
//   Bytes flood = hostile::ImageWithBlob(hostile::FlatElements(8'000'000));
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files.h"
#include "pki.h"

namespace quarnel::test::hostile {

// |depth| SEQUENCEs, one inside the other, around an OCTET STRING of
// |payload| bytes (built in one pass: no copy per level).
Bytes NestedSequences(size_t depth, size_t payload);

// A SEQUENCE of |count| two-byte elements (NULL, 05 00).
Bytes FlatElements(size_t count);

// The small test image with |blob| as the contents of its one
// WIN_CERTIFICATE (not a signature unless |blob| is one).
Bytes ImageWithBlob(const Bytes &blob);

// The small test image, genuinely signed by |chain|'s leaf (certificates
// leaf, intermediate, root), with one unauthenticated attribute (type
// 1.3.6.1.4.1.311.2.4.1, the nested-signature attribute) whose value is
// NestedSequences(depth, payload). The signature stays valid: nothing signs
// that attribute.
Bytes SignedWithUnauthenticatedAttribute(const pki::Chain &chain, size_t depth, size_t payload);

// The small test image signed by |chain|'s leaf with |count| authenticated
// attributes beside the usual ones (each an 8-byte Attribute of type 1.2.3
// with an empty value set). The signature covers them all.
Bytes SignedWithAuthenticatedAttributes(const pki::Chain &chain, size_t count);

// The small test image signed by |chain|'s leaf, nothing added.
Bytes Signed(const pki::Chain &chain);

}  // namespace quarnel::test::hostile
