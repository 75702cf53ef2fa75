// SPDX-License-Identifier: Apache-2.0
// digest.cpp: digest contexts, each digest fetched once per process, and the
// digest of a decoded element's DER taken without re-encoding it.
#include "quarnel.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <span>

#include <openssl/evp.h>

#include "decode.h"
#include "digests.h"
#include "log.h"
#include "ossl.h"

namespace {

// The digest of |iHashType| fetched once from the default library context
// and kept for the process's life; |legacy| (GetMDFromType's) when the fetch
// fails. A context set up with a legacy EVP_MD fetches it again on every
// EVP_DigestInit_ex: a name lookup under the method store's lock, about
// fifteen times per verification, and a lock that threads verifying at once
// contend for.
const EVP_MD *FetchedMD(HashType iHashType, const EVP_MD *legacy)
{
    static constexpr const char *kNames[] = {"SHA1", "MD5", "SHA256", "SHA384", "SHA512"};
    static std::atomic<EVP_MD *> s_fetched[std::size(kNames)];
    if (iHashType < 0 || static_cast<size_t>(iHashType) >= std::size(kNames))
        return legacy;
    std::atomic<EVP_MD *> &slot = s_fetched[static_cast<size_t>(iHashType)];
    EVP_MD *md = slot.load(std::memory_order_acquire);
    if (md != nullptr)
        return md;
    EVP_MD *fetched = EVP_MD_fetch(nullptr, kNames[static_cast<size_t>(iHashType)], nullptr);
    if (fetched == nullptr)
        return legacy;
    // Another thread may have fetched it meanwhile: keep the first, free ours.
    if (!slot.compare_exchange_strong(md, fetched, std::memory_order_acq_rel, std::memory_order_acquire)) {
        EVP_MD_free(fetched);
        return md;
    }
    return fetched;
}

}  // namespace

quarnel::EvpMdCtxPtr quarnel::StartDigest(HashType iHashType, const char *caller)
{
    const EVP_MD *md = GetMDFromType(iHashType);
    if (md != nullptr)
        md = FetchedMD(iHashType, md);
    if (md == nullptr) {
        QLOG_AS(quarnel::kLogError, caller, "unsupported file hash\n");
        return nullptr;
    }
    quarnel::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        QLOG_AS(quarnel::kLogError, caller, "ctx is NULL\n");
        return nullptr;
    }
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        QLOG_AS(quarnel::kLogError, caller, "EVP_DigestInit_ex() failed\n");
        return nullptr;
    }
    return ctx;
}

int32_t quarnel::ElementDigest(const ElementEncoding &encoding, HashType type, uint8_t *pDigest,
                               uint32_t *pDigestSize)
{
    if (!encoding.Ok())
        return -1;
    EvpMdCtxPtr ctx = StartDigest(type, "GetHashStr");
    if (!ctx)
        return -1;
    for (const std::span<const uint8_t> part : {encoding.Header(), encoding.Contents()}) {
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
            QTRACE("EVP_DigestUpdate() returned an error\n");
            return -1;
        }
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), pDigest, &length) != 1) {
        QTRACE("EVP_DigestFinal_ex() returned an error\n");
        return -1;
    }
    if (pDigestSize != nullptr)
        *pDigestSize = length;
    return 0;
}
