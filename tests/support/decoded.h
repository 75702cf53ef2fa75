/* SPDX-License-Identifier: Apache-2.0 */
// decoded.h: a tree decoded by the library's own FillASN1 that releases
// itself, for tests that build records from DER.
#pragma once

#include "files.h"
#include "quarnel.h"

namespace quarnel::test {

struct Tree {
    ASN root{};
    int32_t result = -1;
    explicit Tree(const Bytes &der) { result = FillASN1(der.data(), static_cast<uint32_t>(der.size()), &root); }
    ~Tree() { FreeASN(&root); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
};

}  // namespace quarnel::test
