/* SPDX-License-Identifier: Apache-2.0 */
// trust.h: what one verification trusts, as the checks read it: the
// publishers, the thumbprints that end a chain, the anchors (a name and a
// key each) and the algorithm floors. A TrustPolicy owns one of these; the
// built-in policy and a VerifyPolicy are resolved into one per call.
#pragma once

#include "quarnel.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "decode.h"
#include "ossl.h"

namespace quarnel {

// A growable array of trivially copyable records in one malloc'd block: the
// library links no C++ runtime, so no std::vector.
template <typename T>
class Grow {
public:
    Grow() = default;
    Grow(const Grow &) = delete;
    Grow &operator=(const Grow &) = delete;

    [[nodiscard]] bool Push(const T &value)
    {
        if (!Reserve(m_size + 1))
            return false;
        std::memcpy(static_cast<void *>(m_data.get() + m_size), &value, sizeof(T));
        ++m_size;
        return true;
    }
    // |n| records at the end, in one copy.
    [[nodiscard]] bool Append(const T *pValues, size_t n)
    {
        if (n > SIZE_MAX - m_size || !Reserve(m_size + n))
            return false;
        if (n != 0)
            std::memcpy(static_cast<void *>(m_data.get() + m_size), pValues, n * sizeof(T));
        m_size += n;
        return true;
    }
    // Room for |n| records in all, so that Pushes up to that many cannot fail.
    [[nodiscard]] bool Reserve(size_t n)
    {
        if (n <= m_capacity)
            return true;
        size_t capacity = m_capacity == 0 ? 8 : 2 * m_capacity;
        if (capacity < n)
            capacity = n;
        if (capacity > SIZE_MAX / sizeof(T))
            return false;
        void *p = std::realloc(m_data.get(), capacity * sizeof(T));
        if (p == nullptr)
            return false;
        (void)m_data.release();
        m_data.reset(static_cast<T *>(p));
        m_capacity = capacity;
        return true;
    }
    [[nodiscard]] size_t Size() const { return m_size; }
    [[nodiscard]] T *Data() const { return m_data.get(); }
    [[nodiscard]] T &operator[](size_t i) const { return m_data.get()[i]; }
    [[nodiscard]] std::span<const T> Span() const { return {m_data.get(), m_size}; }

private:
    MallocPtr<T> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// Trust anchors, each decoded, parsed and hashed once. The records borrow
// from the trees, which the set's arena holds as long as the set lives; the
// thumbprints and names are indexed, so that a lookup costs a search, not a
// pass over every anchor.
class AnchorSet {
public:
    AnchorSet() = default;
    AnchorSet(const AnchorSet &) = delete;
    AnchorSet &operator=(const AnchorSet &) = delete;
    ~AnchorSet();

    enum class Added { kOk, kNotCertificate, kNoMemory };

    // Adds one anchor: exactly one DER certificate (it must re-encode to the
    // very bytes given). |nUnknownAlgorithmPriority| is the priority of the
    // record for a signature algorithm without a digest. Logs nothing else.
    // Nothing of a refused certificate stays.
    Added Add(const uint8_t *pDer, uint32_t nDer, int nUnknownAlgorithmPriority)
    {
        return Add(pDer, nDer, nUnknownAlgorithmPriority, false);
    }
    // Add, keeping only a certificate whose key the library can use (RSA, or
    // EC on a named curve it verifies): one that it cannot is refused as
    // kNotCertificate.
    Added AddUsable(const uint8_t *pDer, uint32_t nDer, int nUnknownAlgorithmPriority)
    {
        return Add(pDer, nDer, nUnknownAlgorithmPriority, true);
    }

    [[nodiscard]] uint32_t Count() const { return static_cast<uint32_t>(m_entries.Size()); }
    [[nodiscard]] const X509Certificate *Certificate(uint32_t i) const { return m_entries[i].cert; }
    // The anchor's subject Name element.
    [[nodiscard]] const ASN *Subject(uint32_t i) const { return m_entries[i].subject; }
    // True when an anchor is this very certificate (the same DER).
    [[nodiscard]] bool Holds(const uint8_t (&sha1)[20], const uint8_t (&sha256)[32]) const;
    // True when some anchor has this SHA-1 thumbprint: without one, Holds
    // is false whatever the SHA-256 thumbprint.
    [[nodiscard]] bool HoldsSha1(const uint8_t (&sha1)[20]) const;
    // The index of the anchor that is this very certificate, or -1.
    [[nodiscard]] int32_t IndexOf(const uint8_t (&sha1)[20], const uint8_t (&sha256)[32]) const;
    // The next anchor from |from| whose subject is |name| (DER-equal), or
    // Count(). |nameHash| is NameHash(name).
    [[nodiscard]] uint32_t NextNamed(const ASN *name, uint32_t nameHash, uint32_t from) const;

private:
    Added Add(const uint8_t *pDer, uint32_t nDer, int nUnknownAlgorithmPriority, bool bUsableOnly);

    struct Entry {
        X509Certificate *cert;
        const ASN *subject;
        uint32_t nameHash;
        uint8_t sha1[20];
        uint8_t sha256[32];
    };
    // One row of an index: a key and the anchor's position, in key order,
    // then position order.
    struct Key {
        uint64_t key;
        uint32_t index;
    };
    // Adds |row| in key order; |index| has room for it (Reserve).
    static void Insert(Grow<Key> &index, Key row);
    // The first row of |index| whose key is |key| and position at least |from|.
    [[nodiscard]] static size_t LowerBound(const Grow<Key> &index, uint64_t key, uint32_t from);
    void DropLastRecord(uint32_t countBefore);

    Grow<Entry> m_entries;
    Grow<Key> m_byThumbprint;  // the SHA-1 thumbprint's first 8 bytes
    Grow<Key> m_byName;        // the subject's NameHash
    X509Collection m_certs{};
    DecodeArena m_arena;
};

// A cheap digest of a Name's encoding, to pass over anchors of other names.
uint32_t NameHash(const ASN *pName);

// Two elements with the same encoding: tag, contents and children alike.
bool SameEncoding(const ASN *a, const ASN *b);

// One entry of a deny list: a digest and what it may be the digest of.
struct DenyEntry {
    int32_t kind;       // DENY_ kind
    uint32_t size;      // bytes in digest
    uint8_t digest[64];
};

struct Publisher {
    const char *text;  // UTF-8, not necessarily terminated
    uint32_t size;
};

// What the checks read. Spans point into the owner's storage (a
// TrustPolicy, static data, or a caller's VerifyPolicy for one call).
struct Trust {
    std::span<const Publisher> publishers;    // any one matches
    bool bBuiltinPublisher = true;            // refusals say "not from Pravik"
    bool bAnyPublisher = false;               // any commonName is accepted (publishers stays empty)
    bool bOwnPolicy = false;                  // an untrusted end names what to pin
    std::span<const uint8_t[20]> keys;        // SHA-1 thumbprints that end the climb
    std::span<const uint8_t[32]> keys256;     // SHA-256 thumbprints that end the climb
    const AnchorSet *pAnchors = nullptr;
    HashType minDigest = HASH_NONE;           // weakest digest accepted; HASH_NONE: any
    uint32_t minRsaBits = 0;                  // smallest RSA modulus accepted; 0: any
    uint32_t minEcBits = 0;                   // smallest EC key accepted; 0: any
    // ECDSA: verified only under prepared policies; the older entry points
    // stay RSA-only.
    bool bEcdsa = false;                      // EC keys and ECDSA signatures are verified
    bool bStrict = false;                     // refuse bytes the signature does not cover
    int32_t signatureRule = SIGNATURES_FIRST; // which signatures decide
    std::span<const DenyEntry> deny;          // refused whatever else verifies
    // Timestamps: read only for prepared policies, so that the older entry
    // points trace what they always traced.
    bool bTimestamps = false;                 // read and verify each signature's countersignatures
    const AnchorSet *pTsaAnchors = nullptr;   // timestamp anchors; none: the trust above serves for TSAs
    int32_t timePolicy = TIME_NONE;           // TIME_ value: when the chain must be valid
    bool bTimeValue = false;                  // timeValue was set
    int64_t timeValue = 0;                    // Unix seconds for TIME_AT (and TIME_SIGNING without a timestamp)
};

// The built-in policy: the one publisher and TRUSTED_KEYS as they stand.
Trust BuiltinTrust();

// The expected publisher's name, as the built-in policy names it.
std::string_view BuiltinPublisher();

// A VerifyPolicy resolved for one call: the trust and what it points into.
struct ResolvedPolicy {
    Trust trust = BuiltinTrust();
    Publisher publisher{};
    AnchorSet anchors;
};

// Resolves |pPolicy| (never null) into |resolved|; false, after a
// priority-2 message, for a policy that cannot be used. A policy trusts
// only what it names: thumbprints or anchors it gives replace the built-in
// table; with neither, the built-in table stays.
bool ResolvePolicy(const VerifyPolicy *pPolicy, ResolvedPolicy &resolved);

// Digest strength, for floors: MD5 < SHA-1 < SHA-256 < SHA-384 < SHA-512;
// -1 for an unsupported type.
int DigestStrength(HashType iHashType);

// A digest's name for messages ("SHA256"), or "unknown".
const char *DigestName(HashType iHashType);

}  // namespace quarnel

// The prepared policy behind the opaque pointer of the public header.
struct TrustPolicy {
    quarnel::Trust trust;
    quarnel::Grow<quarnel::Publisher> publishers;  // texts owned (malloc'd)
    quarnel::Grow<uint8_t> sha1;                   // 20 bytes each
    quarnel::Grow<uint8_t> sha256;                 // 32 bytes each
    quarnel::AnchorSet anchors;
    quarnel::AnchorSet tsaAnchors;                 // trusted for timestamps only
    quarnel::Grow<quarnel::DenyEntry> deny;
    mutable std::atomic<bool> bUsed{false};  // set by the first verification; Add calls are refused after it
    ~TrustPolicy();
};
