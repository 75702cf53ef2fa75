/* SPDX-License-Identifier: Apache-2.0 */
// ossl.h: RAII owners for the OpenSSL objects, files and heap buffers that the
// library holds, so that no early return can leak one. release() only where
// ownership crosses the C ABI.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace quarnel {

template <auto Fn>
struct Deleter {
    template <typename T>
    void operator()(T *p) const { Fn(p); }
};

using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using FilePtr = std::unique_ptr<FILE, Deleter<std::fclose>>;

// A malloc'd block released with free().
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace quarnel
