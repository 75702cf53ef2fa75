/* SPDX-License-Identifier: Apache-2.0 */
// digests.h: the one table of digest facts: for each HashType the library
// supports, its length, its name in messages, its strength for the policy's
// floors, its identifier (content octets) and OpenSSL's number for it; and
// the digest contexts of digest.cpp.
#pragma once

#include "quarnel.h"

#include <cstdint>
#include <span>

#include <openssl/obj_mac.h>

#include "ossl.h"
#include "tags.h"

namespace quarnel {

struct DigestFacts {
    HashType type;
    uint32_t size;                 // bytes
    const char *name;              // "SHA256"
    int strength;                  // MD5 < SHA-1 < SHA-256 < SHA-384 < SHA-512
    std::span<const uint8_t> oid;  // the AlgorithmIdentifier's algorithm
    int nid;                       // for RSA_verify
};

inline constexpr uint8_t kOidMd5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};          // 1.2.840.113549.2.5
inline constexpr uint8_t kOidSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};                           // 1.3.14.3.2.26
inline constexpr uint8_t kOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};  // 2.16.840.1.101.3.4.2.1
inline constexpr uint8_t kOidSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};  // 2.16.840.1.101.3.4.2.2
inline constexpr uint8_t kOidSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};  // 2.16.840.1.101.3.4.2.3

// In the order the signed image digest's length selects them.
inline constexpr DigestFacts kDigests[] = {
    {HASH_MD5, 16, "MD5", 0, kOidMd5, NID_md5},
    {HASH_SHA1, 20, "SHA1", 1, kOidSha1, NID_sha1},
    {HASH_SHA256, 32, "SHA256", 2, kOidSha256, NID_sha256},
    {HASH_SHA384, 48, "SHA384", 3, kOidSha384, NID_sha384},
    {HASH_SHA512, 64, "SHA512", 4, kOidSha512, NID_sha512},
};

class ElementEncoding;

// A digest context set up for |iHashType|, or null after logging why on
// behalf of |caller|, the operation whose step this is.
EvpMdCtxPtr StartDigest(HashType iHashType, const char *caller);

// The |type| digest of an element's DER, its header and contents in turn,
// into pDigest (at least 64 bytes) and its size into *pDigestSize when given;
// nonzero after logging why when it cannot be taken, as GetHashStr.
int32_t ElementDigest(const ElementEncoding &encoding, HashType type, uint8_t *pDigest, uint32_t *pDigestSize);

// The facts of |type|, or null for an unsupported type.
inline const DigestFacts *DigestOf(HashType type)
{
    for (const DigestFacts &d : kDigests)
        if (d.type == type)
            return &d;
    return nullptr;
}

// The digest |size| bytes long, or null.
inline const DigestFacts *DigestOfSize(uint32_t size)
{
    for (const DigestFacts &d : kDigests)
        if (d.size == size)
            return &d;
    return nullptr;
}

// The digest the OBJECT IDENTIFIER |pOid| names, or null.
inline const DigestFacts *DigestOfOid(const ASN *pOid)
{
    for (const DigestFacts &d : kDigests)
        if (pOid != nullptr && ValueIs(pOid, d.oid))
            return &d;
    return nullptr;
}

}  // namespace quarnel
