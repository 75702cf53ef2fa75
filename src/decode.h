/* SPDX-License-Identifier: Apache-2.0 */
// decode.h: what a verification adds to the DER decoder: one budget that
// every decode made during the verification draws from, the strict decode
// of the signature itself, and an element's encoding as the digests of a
// strict tree take it. Shared by the decoder and the driver.
#pragma once

#include "quarnel.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "ossl.h"

namespace quarnel {

// Storage for trees the library keeps for itself (a policy's anchors): a
// decode into it takes its records and cells from a few large blocks, and
// every value is a view into the arena's one copy of the input instead of a
// copy per element. Such a tree is never released with FreeASN: it lives
// until the arena ends or is rewound past it.
class DecodeArena {
public:
    DecodeArena() = default;
    DecodeArena(const DecodeArena &) = delete;
    DecodeArena &operator=(const DecodeArena &) = delete;
    ~DecodeArena() { Rewind({}); }

    // |n| bytes aligned for any record, or null when no memory is left.
    void *Take(size_t n);

    // A point to rewind to: what was taken after it is released.
    struct Mark {
        void *block = nullptr;
        size_t used = 0;
    };
    [[nodiscard]] Mark Here() const { return {m_block, m_used}; }
    void Rewind(Mark mark);

private:
    void *m_block = nullptr;  // the newest block; each starts with a link to the one before
    size_t m_used = 0;        // bytes of it taken, the link included
    size_t m_size = 0;        // its size
};

// FillASN1 into |arena|: the same tree, the same messages and the same
// budget as FillASN1, its records, cells and values in the arena. On
// failure the tree holds whatever was decoded; rewind the arena to drop it.
// *pCanonical (when not null) is true only when the tree re-encodes
// (GetBytes) to exactly pData[0, nSize); false says nothing either way.
int32_t FillASN1In(DecodeArena &arena, const uint8_t *pData, uint32_t nSize, ASN *pRoot,
                   bool *pCanonical = nullptr);

// While a scope lives on a thread, every decode made on that thread
// (FillASN1 and the signature decode alike) takes its value copies and tree
// records from the one budget of |limit| bytes, on top of its own bound. A
// scope opened while another lives changes nothing.
class DecodeBudgetScope {
public:
    explicit DecodeBudgetScope(uint64_t limit);
    ~DecodeBudgetScope();
    DecodeBudgetScope(const DecodeBudgetScope &) = delete;
    DecodeBudgetScope &operator=(const DecodeBudgetScope &) = delete;

    // True when some decode under the budget was refused for want of it.
    [[nodiscard]] bool Exhausted() const;

    struct State {
        uint64_t limit = 0;
        uint64_t spent = 0;
        bool exhausted = false;
    };

private:
    State m_state;
    State *m_active;  // the budget in force on this thread
    bool m_owner;
};

// While a scope lives on a thread, the trees DecodeSignature fills there
// take their records, cells and values from the scope's arena (as
// FillASN1In does) instead of a heap block each, and ReleaseSignatureTree
// leaves them to the arena, which drops them all when the scope ends. For
// one verification's own trees only: what a caller receives and releases
// with FreeASN is never decoded under a scope. A scope opened while another
// lives changes nothing.
class SignatureArenaScope {
public:
    SignatureArenaScope();
    ~SignatureArenaScope();
    SignatureArenaScope(const SignatureArenaScope &) = delete;
    SignatureArenaScope &operator=(const SignatureArenaScope &) = delete;

    // Up to this many trees per verification (every table entry's
    // signature); any more come from the heap.
    static constexpr uint32_t kMaxRoots = 32;
    struct State {
        DecodeArena arena;
        const ASN *roots[kMaxRoots] = {};
        uint32_t nRoots = 0;
    };

private:
    State m_state;
    bool m_bOwner;
};

// Releases a tree DecodeSignature filled: in the arena of the scope in
// force, the root is only cleared; any other tree goes to FreeASN.
void ReleaseSignatureTree(ASN *pRoot);

// While a pause lives on a thread, decodes made on that thread draw on
// their own bound only, not on the verification's budget: for a fact that a
// verification reads alike whoever asks for it first (a key's size), so that
// the report asking first never changes what the checks may decode. The
// caller keeps what it decodes small.
class DecodeBudgetPause {
public:
    DecodeBudgetPause();
    ~DecodeBudgetPause();
    DecodeBudgetPause(const DecodeBudgetPause &) = delete;
    DecodeBudgetPause &operator=(const DecodeBudgetPause &) = delete;

private:
    DecodeBudgetScope::State *m_paused;
};

// What a strict decode found. Besides the structure (kMalformed) and the
// bounds (kTooDeep, kOverBudget), DER's own form of an element header: a
// length in the long form with a leading zero octet (kNonMinimalLength) or
// with a value under 128, which the short form holds (kLongFormShortLength),
// and an identifier in the high-tag-number form (kHighTagNumber).
enum class SignatureDecode {
    kOk,
    kMalformed,
    kTooDeep,
    kOverBudget,
    kNonMinimalLength,
    kLongFormShortLength,
    kHighTagNumber,
};

// The element whose header broke DER's form: the offset of its identifier
// octet in the decoded buffer, and that octet.
struct DerElementAt {
    uint32_t offset = 0;
    uint8_t tag = 0;
};

// Decodes the one DER element at the start of |pData| into the zero-filled
// |pRoot| as FillASN1 does, with the same messages, but strictly: every
// header has DER's form (one identifier octet, the shortest length), the
// elements inside each constructed element fill it exactly (no element of
// tag 0, no byte left over, no indefinite length), and bytes after the
// outermost element are not decoded at all. For the three header faults
// *pAt (when not null) names the element. The caller releases |pRoot| with
// ReleaseSignatureTree whatever the outcome (FreeASN when it never decodes
// under a SignatureArenaScope).
SignatureDecode DecodeSignature(const uint8_t *pData, uint32_t nSize, ASN *pRoot, DerElementAt *pAt = nullptr);

// DecodeStrictElement decodes pData[0, nSize) as DecodeSignature does, and
// also refuses (kMalformed) any byte after the element: the buffer is exactly
// one strict DER element. For values read out of a decoded element later
// (extension values); decodes under a verification draw from its budget.
SignatureDecode DecodeStrictElement(const uint8_t *pData, uint32_t nSize, ASN *pRoot, DerElementAt *pAt = nullptr);

// How deep constructed elements may nest in any decode.
uint32_t MaxNestingDepth();

// The DER of one element of a decoded tree, as the two parts a digest is
// taken over. An element of a tree that re-encodes to exactly the bytes it
// was decoded from (a strict decode, a policy's anchor) is its header as
// re-encoding writes it and its contents as decoded, nothing copied; of any
// other tree, its re-encoding (GetBytes), the header part empty.
class ElementEncoding {
public:
    ElementEncoding(const ASN *pElement, bool bExactTree);
    ElementEncoding(const ElementEncoding &) = delete;
    ElementEncoding &operator=(const ElementEncoding &) = delete;

    // False when there is no element or its re-encoding failed.
    [[nodiscard]] bool Ok() const { return m_bOk; }
    [[nodiscard]] std::span<const uint8_t> Header() const { return {m_header, m_nHeader}; }
    [[nodiscard]] std::span<const uint8_t> Contents() const { return m_contents; }

private:
    uint8_t m_header[6] = {};
    size_t m_nHeader = 0;
    std::span<const uint8_t> m_contents;
    MallocPtr<uint8_t> m_owned;
    bool m_bOk = false;
};

// The bExactTree of ElementEncoding for every tree a verification decodes
// from a signature: DecodeSignature's trees re-encode exactly, below their
// root.
inline constexpr bool kStrictlyDecoded = true;

// The identifier and shortest definite length of an element with |tag| and
// |nContents| bytes of contents, as re-encoding writes them, into |out|;
// their count.
size_t DerHeader(uint8_t tag, uint32_t nContents, uint8_t (&out)[6]);

}  // namespace quarnel
