// SPDX-License-Identifier: Apache-2.0
// asn1.cpp: the DER element tree, its decoder, the dotted text of object
// identifiers and DER re-encoding.
//
// The decoder keeps a private copy of every element's value, so a tree costs
// the input size once per nesting level. Two named bounds keep that in check:
// constructed elements nest at most kMaxNestingDepth deep (which also bounds
// the decoder's recursion), and one decode may copy and allocate at most
// kDecodeBudgetFactor times its input plus kDecodeBudgetSlack bytes. During
// a verification every decode also draws from the verification's one budget
// (decode.h), and the signature is decoded strictly. Trees the library keeps
// for itself are decoded into an arena (decode.h), which copies the input
// once. Releasing and re-encoding walk the tree iteratively, so hand-built
// trees of any depth are safe too.
#include "quarnel.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "decode.h"
#include "log.h"

namespace {

// Real signatures with a nested signature and timestamp countersignatures
// reach about 27 constructed levels; 64 leaves a wide margin while keeping the
// decoder's recursion shallow.
constexpr uint32_t kMaxNestingDepth = 64;

// What one FillASN1 (or Decode) may spend on value copies and tree records:
// kDecodeBudgetFactor times the input plus kDecodeBudgetSlack. Every byte is
// copied once per element that holds it: plain signatures spend about 12
// times their size, signatures with nested and timestamp signatures about 22
// times, records included. The slack alone covers any blob of ordinary size
// several times over, and the factor keeps large ones decoding, while hostile
// nesting is cut off at about half of what 64 levels would copy.
constexpr uint64_t kDecodeBudgetFactor = 32;
constexpr uint64_t kDecodeBudgetSlack = uint64_t{4} << 20;

// Each element costs one record and one list cell besides its value, each a
// heap block with the allocator's own few words.
constexpr uint64_t kElementCost = sizeof(ASN) + sizeof(ASNNode) + 2 * 16;

// Constructed bit of the identifier byte.
constexpr uint8_t kConstructed = 0x20;

// The budget of the verification running on this thread, if any.
thread_local quarnel::DecodeBudgetScope::State *t_verificationBudget = nullptr;

// Spending state of one decode.
struct DecodeBudget {
    uint64_t limit = 0;
    uint64_t spent = 0;
    bool strict = false;    // the signature's decode: children fill their parent exactly
    bool refused = false;   // a Take failed
    bool tooDeep = false;   // the nesting bound was reached
    // The strict decode's DER-form fault, and the element that has it.
    quarnel::SignatureDecode fault = quarnel::SignatureDecode::kOk;
    quarnel::DerElementAt faultAt;
    quarnel::DecodeBudgetScope::State *shared = nullptr;
    // A decode into an arena: records and cells come from it, and values are
    // views into |copy|, its one copy of the input.
    quarnel::DecodeArena *arena = nullptr;
    uint8_t *copy = nullptr;
    // Still true when the tree re-encodes (GetBytes) to exactly the bytes
    // decoded: every length in its shortest definite form, and every
    // element that has children filled by them, with nothing skipped.
    bool canonical = true;

    // A header's length of |nLengthLen| long-form octets (0: the short
    // form) holding |length|, as re-encoding writes it, or not.
    void NoteLength(uint32_t nLengthLen, uint32_t length)
    {
        if ((nLengthLen == 0 && length >= 0x80) || (nLengthLen != 0 && length < 0x80) ||
            (nLengthLen > 1 && length < (uint32_t{1} << (8 * (nLengthLen - 1)))))
            canonical = false;
    }

    // Takes |n| bytes from the budget; false (and nothing taken) when they
    // would exceed it.
    [[nodiscard]] bool Take(uint64_t n)
    {
        if (n > limit - spent) {
            refused = true;
            return false;
        }
        spent += n;
        return true;
    }

    // Charges what this decode spent to the verification's budget.
    void Settle()
    {
        if (shared == nullptr)
            return;
        shared->spent += spent;
        if (refused)
            shared->exhausted = true;
        shared = nullptr;
    }
};

DecodeBudget BudgetFor(uint64_t inputSize)
{
    DecodeBudget b;
    b.limit = kDecodeBudgetFactor * inputSize + kDecodeBudgetSlack;
    if (t_verificationBudget != nullptr) {
        b.shared = t_verificationBudget;
        const uint64_t left = b.shared->limit - b.shared->spent;
        if (left < b.limit)
            b.limit = left;
    }
    return b;
}

// Settles a decode's budget however the decode ends.
struct SettleOnExit {
    DecodeBudget &budget;
    ~SettleOnExit() { budget.Settle(); }
};

// DER's form of one element header, kept by strict decodes only: the
// identifier is one octet (the low five bits 11111 would announce more
// identifier octets, the high-tag-number form), and a long-form length
// (|nLengthLen| octets holding |length|) has no leading zero octet and a
// value of at least 128. False, with the fault and the element at |offset|
// recorded, when the header breaks it.
bool DerFormKept(DecodeBudget *budget, uint32_t offset, uint8_t tag, uint32_t nLengthLen, uint32_t length)
{
    if (budget == nullptr || !budget->strict)
        return true;
    quarnel::SignatureDecode fault = quarnel::SignatureDecode::kOk;
    if ((tag & 0x1F) == 0x1F)
        fault = quarnel::SignatureDecode::kHighTagNumber;
    else if (nLengthLen > 1 && length < (uint32_t{1} << (8 * (nLengthLen - 1))))
        fault = quarnel::SignatureDecode::kNonMinimalLength;
    else if (nLengthLen != 0 && length < 0x80)
        fault = quarnel::SignatureDecode::kLongFormShortLength;
    if (fault == quarnel::SignatureDecode::kOk)
        return true;
    budget->fault = fault;
    budget->faultAt = {offset, tag};
    return false;
}

// The decoder's length messages, with their second prefix, logged on behalf
// of |function|.
#define QTRACE_AT_AS(function, fmt, ...)                                                                        \
    QLOG_AS(::quarnel::kLogTrace, function, "%s.%d.%s: " fmt, __FILE__, __LINE__, function __VA_OPT__(, ) \
            __VA_ARGS__)

// DecodeTLV as Decode uses it: an element with tag byte 0 is dropped by the
// caller, so its value is not copied, and every copy is charged to |budget|
// (a copy the budget refuses fails without a message of its own; Decode
// reports it). Same messages as the exported DecodeTLV, whose name it shares
// so that they carry it.
int32_t DecodeTLV(const uint8_t *pData, uint32_t *pPos, uint8_t *pTag, uint32_t *pLength,
                  uint8_t **pValue, uint32_t nLimit, DecodeBudget *budget)
{
    int32_t ret = -1;
    *pValue = nullptr;
    const uint32_t pos = *pPos;
    const uint32_t spaceLeft = pos < nLimit ? nLimit - pos : 0;
    if (spaceLeft < 2) {
        QTRACE_AT("space_left too small to be valid\n");
        return ret;
    }
    // Element ::= identifier octet, length octets, contents octets
    quarnel::ByteReader in;
    uint8_t tag = 0;
    uint8_t first = 0;
    if (!quarnel::ByteReader(pData, nLimit).Sub(pos, spaceLeft, &in) || !in.ReadU8(&tag) || !in.ReadU8(&first))
        return ret;
    if (!DerFormKept(budget, pos, tag, 0, 0)) {
        QTRACE("DecodeTLV: high-tag-number form inside a DER element\n");
        return ret;
    }

    // Short form: the length is the byte. Long form: the low seven bits give
    // the number of big-endian length bytes; none (0x80) is the indefinite
    // form, read as an empty element.
    uint32_t nLengthLen = 0;
    uint32_t length = 0;
    if (first & 0x80) {
        nLengthLen = first & 0x7F;
        if (nLengthLen > 4) {
            QTRACE_AT("length too large to fit in an unsigned int, nLengthLen=%u\n", nLengthLen);
            return ret;
        }
        if (nLengthLen + 2 > spaceLeft) {
            QTRACE_AT("length too large to be valid\n");
            return ret;
        }
        if (nLengthLen == 0) {
            if (budget != nullptr && budget->strict) {
                QTRACE("DecodeTLV: indefinite length inside a DER element\n");
                return ret;
            }
            if (budget != nullptr)
                budget->canonical = false;  // re-encoded with a length of 0
            *pTag = tag;
            *pLength = 0;
            *pPos = pos + 2;
            ret = 0;
            return ret;
        }
        if (!in.ReadBE(nLengthLen, &length))
            return ret;
        if (!DerFormKept(budget, pos, tag, nLengthLen, length)) {
            QTRACE("DecodeTLV: length not in its shortest form inside a DER element\n");
            return ret;
        }
    } else {
        length = first;
    }
    if (uint64_t{2} + nLengthLen + length > spaceLeft) {
        QTRACE_AT("length too large to be valid\n");
        return ret;
    }
    if (budget != nullptr)
        budget->NoteLength(nLengthLen, length);

    uint8_t *value = nullptr;
    const bool wanted = tag != 0 || budget == nullptr;
    if (length != 0 && wanted) {
        if (budget != nullptr && !budget->Take(length))
            return ret;
        quarnel::ByteReader body;
        if (!in.Take(length, &body))
            return ret;
        if (budget != nullptr && budget->arena != nullptr) {
            // The same bytes in the arena's copy of the input.
            value = budget->copy + (pos + 2 + nLengthLen);
        } else {
            value = static_cast<uint8_t *>(std::malloc(length));
            if (value == nullptr) {
                QTRACE("DecodeTLV: failed to allocate memory\n");
                return ret;
            }
            std::memcpy(value, body.Data(), length);
        }
    }
    *pTag = tag;
    *pLength = length;
    *pValue = value;
    *pPos = pos + 2 + nLengthLen;
    ret = 0;
    return ret;
}

// Decode with the nesting level of |pParent| (1 for the outermost element)
// and the budget of the whole decode.
int32_t Decode(ASN *pParent, const uint8_t *pData, uint32_t *pPos, uint32_t nLimit,
               uint32_t nDepth, DecodeBudget *budget)
{
    int32_t ret = -1;
    if (nDepth > kMaxNestingDepth) {
        // Refused like any other malformed element: the caller sees a failed
        // nested Decode.
        budget->tooDeep = true;
        QTRACE("Decode: could not allocate memory in DecodeTLV or some other error.\n");
        return ret;
    }
    // Fewer than two bytes left: no element (and, in a DER element, no byte).
    if (uint64_t{*pPos} + 1 >= nLimit) {
        if (budget->strict && *pPos < nLimit) {
            QTRACE("Decode: %u byte left over at the end of a constructed element\n", nLimit - *pPos);
            return ret;
        }
        ret = 0;
        return ret;
    }
    // Bytes of the contents that no child holds: re-encoding from the
    // children leaves them out (a parent without children keeps its value).
    bool gap = false;
    const uint32_t countBefore = pParent->m_nCount;
    do {
        uint8_t tag = 0;
        uint32_t length = 0;
        uint8_t *value = nullptr;
        if (DecodeTLV(pData, pPos, &tag, &length, &value, nLimit, budget) != 0) {
            QTRACE("Decode: could not allocate memory in DecodeTLV or some other error.\n");
            return ret;
        }
        // Tag 0 (zero padding, end-of-contents): dropped, and only its header
        // is skipped, so a 00 00 pair vanishes. A DER element holds none.
        if (tag == 0) {
            if (budget->strict) {
                QTRACE("Decode: element of tag 0 inside a constructed element\n");
                return ret;
            }
            gap = true;
            continue;
        }

        if (!budget->Take(kElementCost)) {
            QTRACE("Decode: could not allocate memory.\n");
            if (budget->arena == nullptr)
                std::free(value);
            return ret;
        }
        ASNNode *cell = nullptr;
        ASN *child = nullptr;
        if (budget->arena != nullptr) {
            // One piece of the arena holds the record and its cell.
            struct Pair {
                ASNNode cell;
                ASN record;
            };
            auto *pair = static_cast<Pair *>(budget->arena->Take(sizeof(Pair)));
            if (pair == nullptr) {
                QTRACE("Decode: could not allocate memory.\n");
                return ret;
            }
            cell = &pair->cell;
            child = &pair->record;
        } else {
            cell = static_cast<ASNNode *>(std::malloc(sizeof(ASNNode)));
            if (cell == nullptr) {
                QTRACE("Decode: could not allocate memory.\n");
                std::free(value);
                return ret;
            }
            child = static_cast<ASN *>(std::malloc(sizeof(ASN)));
            if (child == nullptr) {
                QTRACE("Decode: could not allocate memory.\n");
                std::free(value);
                std::free(cell);
                return ret;
            }
        }
        *child = ASN{};
        child->m_nTag = tag;
        child->m_aValue = value;
        child->m_aValueSize = length;
        cell->oASN = child;
        AddNode(pParent, cell);

        if (tag & kConstructed) {
            uint32_t childPos = *pPos;
            if (Decode(child, pData, &childPos, *pPos + length, nDepth + 1, budget) != 0) {
                QTRACE("Decode: recursive call to Decode failed\n");
                return ret;
            }
        }
        *pPos += length;
    } while (uint64_t{*pPos} + 1 < nLimit);
    if (budget->strict && *pPos != nLimit) {
        QTRACE("Decode: %u byte left over at the end of a constructed element\n", nLimit - *pPos);
        return ret;
    }
    if ((gap || *pPos != nLimit) && pParent->m_nCount != countBefore)
        budget->canonical = false;
    ret = 0;
    return ret;
}

// A record whose contents GetBytes rebuilds from its children.
bool HasChildren(const ASN *pASN) { return pASN->m_nCount != 0 && pASN->m_pHead != nullptr; }

// Contents size of a record without children.
uint32_t LeafSize(const ASN *pASN)
{
    if (pASN->m_nCount != 0 || pASN->m_aValue == nullptr)
        return 0;
    return pASN->m_aValueSize;
}

// Number of length bytes after the tag for contents of |n| bytes.
uint32_t LengthBytes(uint64_t n)
{
    if (n <= 0x7F)
        return 1;
    if (n <= 0xFF)
        return 2;
    if (n <= 0xFFFF)
        return 3;
    if (n <= 0xFFFFFF)
        return 4;
    return 5;
}

// Whole encoding: tag, length bytes, contents.
uint64_t EncodedSize(uint64_t n) { return 1 + LengthBytes(n) + n; }

// The largest contents whose encoding still has a 32-bit size.
constexpr uint64_t kMaxContents = UINT32_MAX - 6;

// Writes tag and the shortest definite length for |n| at |out|; returns the
// number of bytes written.
uint32_t WriteHeader(uint8_t *out, uint8_t tag, uint32_t n)
{
    out[0] = tag;
    uint32_t lengthBytes = LengthBytes(n);
    if (lengthBytes == 1) {
        out[1] = static_cast<uint8_t>(n);
        return 2;
    }
    uint32_t digits = lengthBytes - 1;
    out[1] = static_cast<uint8_t>(0x80 | digits);
    for (uint32_t i = 0; i < digits; ++i)
        out[2 + i] = static_cast<uint8_t>(n >> (8 * (digits - 1 - i)));
    return 1 + lengthBytes;
}

// A growable array of plain values: the first |N| in the object itself (a
// certificate's walk needs no heap at all), the rest in malloc'd storage;
// Push reports allocation failure instead of throwing.
template <typename T, size_t N>
class PodStack {
public:
    PodStack() = default;
    PodStack(const PodStack &) = delete;
    PodStack &operator=(const PodStack &) = delete;
    ~PodStack()
    {
        if (m_data != m_inline)
            std::free(m_data);
    }

    [[nodiscard]] bool Push(const T &v)
    {
        if (m_size == m_capacity) {
            size_t capacity = m_capacity * 2;
            if (capacity > SIZE_MAX / sizeof(T))
                return false;
            T *data = nullptr;
            if (m_data == m_inline) {
                data = static_cast<T *>(std::malloc(capacity * sizeof(T)));
                if (data != nullptr)
                    std::memcpy(static_cast<void *>(data), m_inline, sizeof m_inline);
            } else {
                data = static_cast<T *>(std::realloc(m_data, capacity * sizeof(T)));
            }
            if (data == nullptr)
                return false;
            m_data = data;
            m_capacity = capacity;
        }
        m_data[m_size++] = v;
        return true;
    }
    void Pop() { --m_size; }
    void Clear() { m_size = 0; }
    [[nodiscard]] bool Empty() const { return m_size == 0; }
    [[nodiscard]] size_t Size() const { return m_size; }
    T &Back() { return m_data[m_size - 1]; }
    T &operator[](size_t i) { return m_data[i]; }

private:
    T m_inline[N];
    T *m_data = m_inline;
    size_t m_size = 0;
    size_t m_capacity = N;
};

// The working storage of one re-encoding: contents sizes in pre-order and
// the open elements.
using SizeStack = PodStack<uint32_t, 512>;

// One open element of the re-encoding walk: the next cell to visit, the
// contents size gathered so far and the element's place in pre-order.
struct EncodeFrame {
    const ASNNode *cell;
    uint64_t contents;
    size_t index;
};
using FrameStack = PodStack<EncodeFrame, 64>;

// The next cell from |cell| on that holds a record (cells without one are
// skipped, as the release skips them).
const ASNNode *NextWithRecord(const ASNNode *cell)
{
    while (cell != nullptr && cell->oASN == nullptr)
        cell = cell->next;
    return cell;
}

// Logs, on behalf of |function|, the allocation failure of an output with
// contents of |n| bytes.
void LogOutputNotAllocated(uint64_t n, const char *function)
{
    if (n == 0)
        QLOG_AS(quarnel::kLogTrace, function, "GetBytes: Could not allocate memory for sDer2\n");
    else if (n <= 0x7F)
        QLOG_AS(quarnel::kLogTrace, function, "GetBytes: Could not allocate memory for sDer no encoding\n");
    else if (n <= 0xFF)
        QLOG_AS(quarnel::kLogTrace, function, "GetBytes: Could not allocate memory for sDer3\n");
    else if (n <= 0xFFFF)
        QLOG_AS(quarnel::kLogTrace, function, "GetBytes: Could not allocate memory for sDer4\n");
    else if (n <= 0xFFFFFF)
        QLOG_AS(quarnel::kLogTrace, function, "GetBytes: Could not allocate memory for sDer5\n");
    else
        QLOG_AS(quarnel::kLogTrace, function, "GetBytes: Could not allocate memory for sDer6\n");
}

// First pass of GetBytes: the contents size of every record of the subtree,
// in pre-order, into |sizes|. Returns 0, 1 when the working storage could not
// be allocated, 2 when some contents exceed what a 32-bit size can hold.
int SizeTree(const ASN *pRoot, SizeStack &sizes, FrameStack &stack)
{
    if (!sizes.Push(0))
        return 1;
    if (!HasChildren(pRoot)) {
        sizes[0] = LeafSize(pRoot);
        return sizes[0] <= kMaxContents ? 0 : 2;
    }
    if (!stack.Push({NextWithRecord(pRoot->m_pHead), 0, 0}))
        return 1;
    while (!stack.Empty()) {
        EncodeFrame &top = stack.Back();
        if (top.cell == nullptr) {
            // Every child gathered: the element is complete.
            uint64_t contents = top.contents;
            sizes[top.index] = static_cast<uint32_t>(contents);
            stack.Pop();
            if (!stack.Empty()) {
                EncodeFrame &parent = stack.Back();
                parent.contents += EncodedSize(contents);
                if (parent.contents > kMaxContents)
                    return 2;
            }
            continue;
        }
        const ASN *child = top.cell->oASN;
        top.cell = NextWithRecord(top.cell->next);
        size_t index = sizes.Size();
        if (!sizes.Push(0))
            return 1;
        if (HasChildren(child)) {
            if (!stack.Push({NextWithRecord(child->m_pHead), 0, index}))
                return 1;
        } else {
            uint32_t leaf = LeafSize(child);
            sizes[index] = leaf;
            EncodeFrame &parent = stack.Back();
            parent.contents += EncodedSize(leaf);
            if (parent.contents > kMaxContents)
                return 2;
        }
    }
    return 0;
}

// Second pass of GetBytes: writes the subtree in the same pre-order, taking
// each record's contents size from |sizes|. |out| has room for all of it.
// Returns 0, or 1 when the working storage could not be allocated.
int WriteTree(const ASN *pRoot, SizeStack &sizes, FrameStack &stack, uint8_t *out)
{
    size_t at = 0;
    size_t index = 0;
    stack.Clear();
    const ASN *node = pRoot;
    for (;;) {
        if (node != nullptr) {
            uint32_t contents = sizes[index++];
            at += WriteHeader(out + at, node->m_nTag, contents);
            if (HasChildren(node)) {
                if (!stack.Push({NextWithRecord(node->m_pHead), 0, 0}))
                    return 1;
            } else if (contents != 0) {
                std::memcpy(out + at, node->m_aValue, contents);
                at += contents;
            }
            node = nullptr;
        }
        if (stack.Empty())
            return 0;
        EncodeFrame &top = stack.Back();
        if (top.cell == nullptr) {
            stack.Pop();
            continue;
        }
        node = top.cell->oASN;
        top.cell = NextWithRecord(top.cell->next);
    }
}

// FillASN1's work with the budget |budget|. Strict: the root's header has
// DER's form, and its children are read up to the end of its value, not of
// the input, and must fill it. *pElementSize (when not null) receives the
// root's whole encoded size. Logs as FillASN1, on whose behalf it runs.
int32_t FillOne(const uint8_t *pData, uint32_t nSize, ASN *pRoot, DecodeBudget &budget,
                uint32_t *pElementSize = nullptr)
{
    constexpr const char *kFillASN1 = "FillASN1";
    int32_t ret = -1;
    if (pRoot == nullptr)
        return ret;
    if (pData == nullptr || nSize < 2) {
        QTRACE_AT_AS(kFillASN1, "length too small to be valid\n");
        return ret;
    }
    // Element ::= identifier octet, length octets, contents octets
    quarnel::ByteReader in(pData, nSize);
    uint8_t tag = 0;
    uint8_t first = 0;
    if (!in.ReadU8(&tag) || !in.ReadU8(&first))
        return ret;
    pRoot->m_nTag = tag;
    if (!DerFormKept(&budget, 0, tag, 0, 0)) {
        QLOG_AS(quarnel::kLogTrace, kFillASN1, "FillASN1: high-tag-number form of a DER element.\n");
        return ret;
    }

    // The outermost element needs a definite length: short form, or 0x81 to
    // 0x84 and that many big-endian length bytes.
    if (first == 0x80) {
        QLOG_AS(quarnel::kLogTrace, kFillASN1, "FillASN1: Undefined length encoding.\n");
        return ret;
    }
    uint32_t nLenLength = 0;
    uint32_t length = first;
    if (first > 0x80) {
        nLenLength = first - 0x80u;
        if (nLenLength > 4) {
            QTRACE_AT_AS(kFillASN1, "length too large to fit in an unsigned int, nLenLength=%u\n", nLenLength);
            return ret;
        }
        if (nLenLength + 2 > nSize) {
            QTRACE_AT_AS(kFillASN1, "length too large to be valid\n");
            return ret;
        }
        if (!in.ReadBE(nLenLength, &length))
            return ret;
        if (!DerFormKept(&budget, 0, tag, nLenLength, length)) {
            QLOG_AS(quarnel::kLogTrace, kFillASN1, "FillASN1: length of a DER element not in its shortest form.\n");
            return ret;
        }
    }
    if (uint64_t{2} + nLenLength + length > nSize) {
        QTRACE_AT_AS(kFillASN1, "length too large to be valid\n");
        return ret;
    }
    budget.NoteLength(nLenLength, length);
    if (uint64_t{2} + nLenLength + length != nSize)
        budget.canonical = false;  // bytes after the element

    if (budget.arena != nullptr) {
        // The arena's one copy of the input: every value is a view into it.
        budget.copy = static_cast<uint8_t *>(budget.arena->Take(nSize));
        if (budget.copy == nullptr) {
            QLOG_AS(quarnel::kLogTrace, kFillASN1, "FillASN1: Could not allocate buffer.\n");
            return ret;
        }
        std::memcpy(budget.copy, pData, nSize);
    }
    if (length != 0) {
        quarnel::ByteReader body;
        if (!in.Take(length, &body) || !budget.Take(length))
            return ret;
        uint8_t *value = nullptr;
        if (budget.arena != nullptr) {
            value = budget.copy + (2 + nLenLength);
        } else {
            value = static_cast<uint8_t *>(std::malloc(length));
            if (value == nullptr) {
                QLOG_AS(quarnel::kLogTrace, kFillASN1, "FillASN1: Could not allocate buffer.\n");
                return ret;
            }
            std::memcpy(value, body.Data(), length);
        }
        pRoot->m_aValue = value;
    } else {
        pRoot->m_aValue = nullptr;
    }
    pRoot->m_aValueSize = length;

    // Children are read up to the end of the input, not of the root's value:
    // zero padding behind the root is dropped by Decode's tag-0 rule. The
    // strict decode reads the root's value only.
    if (tag & kConstructed) {
        uint32_t pos = 2 + nLenLength;
        const uint32_t limit = budget.strict ? pos + length : nSize;
        if (Decode(pRoot, pData, &pos, limit, 1, &budget) != 0) {
            QLOG_AS(quarnel::kLogTrace, kFillASN1, "FillASN1: Decode failed.\n");
            return ret;
        }
    }
    if (pElementSize != nullptr)
        *pElementSize = 2 + nLenLength + length;
    ret = 0;
    return ret;
}

// The outcome of a strict decode that |budget| ran, once it has failed.
quarnel::SignatureDecode StrictFailure(const DecodeBudget &budget, quarnel::DerElementAt *pAt)
{
    if (budget.fault != quarnel::SignatureDecode::kOk) {
        if (pAt != nullptr)
            *pAt = budget.faultAt;
        return budget.fault;
    }
    if (budget.refused)
        return quarnel::SignatureDecode::kOverBudget;
    if (budget.tooDeep)
        return quarnel::SignatureDecode::kTooDeep;
    return quarnel::SignatureDecode::kMalformed;
}

}  // namespace

namespace quarnel {

DecodeBudgetScope::DecodeBudgetScope(uint64_t limit)
    : m_active(t_verificationBudget != nullptr ? t_verificationBudget : &m_state),
      m_owner(t_verificationBudget == nullptr)
{
    m_state.limit = limit;
    if (m_owner)
        t_verificationBudget = &m_state;
}

DecodeBudgetScope::~DecodeBudgetScope()
{
    if (m_owner)
        t_verificationBudget = nullptr;
}

bool DecodeBudgetScope::Exhausted() const { return m_active->exhausted; }

namespace {
// The arena of the verification running on this thread, if any.
thread_local SignatureArenaScope::State *t_signatureArena = nullptr;
}  // namespace

SignatureArenaScope::SignatureArenaScope() : m_bOwner(t_signatureArena == nullptr)
{
    if (m_bOwner)
        t_signatureArena = &m_state;
}

SignatureArenaScope::~SignatureArenaScope()
{
    if (m_bOwner)
        t_signatureArena = nullptr;
}

void ReleaseSignatureTree(ASN *pRoot)
{
    if (pRoot == nullptr)
        return;
    // Only the roots decoded into the arena stay there; a tree from
    // elsewhere still goes to FreeASN.
    SignatureArenaScope::State *pState = t_signatureArena;
    for (uint32_t i = 0; pState != nullptr && i < pState->nRoots; ++i) {
        if (pState->roots[i] == pRoot) {
            pState->roots[i] = nullptr;  // the root's memory may hold another tree later
            *pRoot = ASN{};
            return;
        }
    }
    FreeASN(pRoot);
}

DecodeBudgetPause::DecodeBudgetPause() : m_paused(t_verificationBudget) { t_verificationBudget = nullptr; }

DecodeBudgetPause::~DecodeBudgetPause() { t_verificationBudget = m_paused; }

SignatureDecode DecodeSignature(const uint8_t *pData, uint32_t nSize, ASN *pRoot, DerElementAt *pAt)
{
    DecodeBudget budget = BudgetFor(pData != nullptr ? nSize : 0);
    budget.strict = true;
    if (SignatureArenaScope::State *pState = t_signatureArena;
        pState != nullptr && pState->nRoots < SignatureArenaScope::kMaxRoots) {
        pState->roots[pState->nRoots++] = pRoot;
        budget.arena = &pState->arena;
    }
    SettleOnExit settle{budget};
    if (FillOne(pData, nSize, pRoot, budget) == 0)
        return SignatureDecode::kOk;
    return StrictFailure(budget, pAt);
}

SignatureDecode DecodeStrictElement(const uint8_t *pData, uint32_t nSize, ASN *pRoot, DerElementAt *pAt)
{
    DecodeBudget budget = BudgetFor(pData != nullptr ? nSize : 0);
    budget.strict = true;
    SettleOnExit settle{budget};
    uint32_t elementSize = 0;
    if (FillOne(pData, nSize, pRoot, budget, &elementSize) != 0)
        return StrictFailure(budget, pAt);
    if (elementSize != nSize) {
        QTRACE("DecodeStrictElement: %u byte left over after the element\n", nSize - elementSize);
        return SignatureDecode::kMalformed;
    }
    return SignatureDecode::kOk;
}

uint32_t MaxNestingDepth() { return kMaxNestingDepth; }

namespace {

// Each block of an arena starts with this link; the pieces follow it.
struct ArenaBlock {
    void *previous;
    size_t size;
};
constexpr size_t kArenaAlign = alignof(std::max_align_t);
static_assert(sizeof(ArenaBlock) % kArenaAlign == 0, "pieces after the link stay aligned");
constexpr size_t kArenaFirstBlock = size_t{16} << 10;
// Blocks stay small: from the heap and back to it, and under the 64 KiB
// free at which malloc consolidates its free lists.
constexpr size_t kArenaLargestBlock = size_t{32} << 10;

}  // namespace

void *DecodeArena::Take(size_t n)
{
    const size_t need = (n + kArenaAlign - 1) & ~(kArenaAlign - 1);
    if (need < n)
        return nullptr;
    if (m_block == nullptr || need > m_size - m_used) {
        // A new block, twice the last one up to the largest, or the piece's
        // own size when that is more.
        size_t size = m_size == 0 ? kArenaFirstBlock : std::min(2 * m_size, kArenaLargestBlock);
        if (need > size - sizeof(ArenaBlock)) {
            if (need > SIZE_MAX - sizeof(ArenaBlock))
                return nullptr;
            size = need + sizeof(ArenaBlock);
        }
        auto *block = static_cast<ArenaBlock *>(std::malloc(size));
        if (block == nullptr)
            return nullptr;
        block->previous = m_block;
        block->size = size;
        m_block = block;
        m_size = size;
        m_used = sizeof(ArenaBlock);
    }
    void *piece = static_cast<uint8_t *>(m_block) + m_used;
    m_used += need;
    return piece;
}

void DecodeArena::Rewind(Mark mark)
{
    while (m_block != nullptr && m_block != mark.block) {
        auto *block = static_cast<ArenaBlock *>(m_block);
        m_block = block->previous;
        std::free(block);
    }
    m_size = m_block != nullptr ? static_cast<ArenaBlock *>(m_block)->size : 0;
    m_used = m_block != nullptr ? mark.used : 0;
}

size_t DerHeader(uint8_t tag, uint32_t nContents, uint8_t (&out)[6]) { return WriteHeader(out, tag, nContents); }

ElementEncoding::ElementEncoding(const ASN *pElement, bool bExactTree)
{
    if (pElement == nullptr)
        return;
    if (bExactTree) {
        m_nHeader = DerHeader(pElement->m_nTag, pElement->m_aValueSize, m_header);
        if (pElement->m_aValue != nullptr)
            m_contents = {pElement->m_aValue, pElement->m_aValueSize};
        m_bOk = true;
        return;
    }
    uint8_t *pBytes = nullptr;
    uint32_t nBytes = 0;
    (void)GetBytes(pElement, &pBytes, &nBytes, 0);
    m_owned.reset(pBytes);
    if (pBytes != nullptr) {
        m_contents = {pBytes, nBytes};
        m_bOk = true;
    }
}

int32_t FillASN1In(DecodeArena &arena, const uint8_t *pData, uint32_t nSize, ASN *pRoot, bool *pCanonical)
{
    DecodeBudget budget = BudgetFor(pData != nullptr ? nSize : 0);
    budget.arena = &arena;
    SettleOnExit settle{budget};
    const int32_t ret = FillOne(pData, nSize, pRoot, budget);
    if (pCanonical != nullptr)
        *pCanonical = ret == 0 && budget.canonical;
    return ret;
}

}  // namespace quarnel

namespace {

// The dotted text of an OBJECT IDENTIFIER, written in place into a 128-byte
// area and cut to kOidTextMax characters (always terminated). Arcs are
// written digit by digit: the text used to be rebuilt through snprintf for
// every arc, which cost more than decoding the whole signature.
class OidText {
public:
    static constexpr size_t kOidTextMax = 126;
    explicit OidText(char *out) : m_out(out) { m_out[0] = '\0'; }
    bool Full() const { return m_length >= kOidTextMax; }
    void Put(char c)
    {
        if (Full())
            return;
        m_out[m_length++] = c;
        m_out[m_length] = '\0';
    }
    void Arc(uint32_t value)
    {
        char digits[10];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            Put(digits[--n]);
    }

private:
    char *m_out;
    size_t m_length = 0;
};

}  // namespace

extern "C" {

// ---- Element tree ----

void AddNode(ASN *pParent, ASNNode *pNode)
{
    if (pParent == nullptr || pNode == nullptr)
        return;
    pNode->next = nullptr;
    if (pParent->m_pHead == nullptr) {
        pParent->m_pHead = pNode;
    } else {
        // A hand-built list may lack its tail; find it rather than fault.
        ASNNode *last = pParent->m_pTail;
        if (last == nullptr)
            for (last = pParent->m_pHead; last->next != nullptr; last = last->next) {
            }
        last->next = pNode;
    }
    pParent->m_pTail = pNode;
    ++pParent->m_nCount;
}

void FreeASNNonRecursive(ASN *pASN)
{
    if (pASN == nullptr)
        return;
    ASNNode *cell = pASN->m_pHead;
    while (cell != nullptr) {
        ASNNode *next = cell->next;
        std::free(cell->oASN);
        std::free(cell);
        cell = next;
    }
    pASN->m_pHead = nullptr;
    pASN->m_pTail = nullptr;
}

void DestroyASNList(ASN *pASN)
{
    if (pASN == nullptr)
        return;
    // Depth first without recursion: the cells of a child being released are
    // spliced in front of the cells still to visit, so any depth takes no
    // stack and every cell is walked at most twice.
    ASNNode *cell = pASN->m_pHead;
    while (cell != nullptr) {
        ASNNode *next = cell->next;
        ASN *child = cell->oASN;
        if (child != nullptr) {
            std::free(child->m_aValue);
            if (child->m_pHead != nullptr) {
                ASNNode *last = child->m_pHead;
                while (last->next != nullptr)
                    last = last->next;
                last->next = next;
                next = child->m_pHead;
            }
            std::free(child);
        }
        std::free(cell);
        cell = next;
    }
    pASN->m_pHead = nullptr;
    pASN->m_pTail = nullptr;
}

void FreeASN(ASN *pASN)
{
    if (pASN == nullptr)
        return;
    std::free(pASN->m_aValue);
    pASN->m_aValue = nullptr;
    if (pASN->m_pHead != nullptr)
        DestroyASNList(pASN);
    pASN->m_nTag = 0;
    pASN->m_aValueSize = 0;
    pASN->m_nCount = 0;
}

// ---- DER decoder ----

int32_t DecodeTLV(const uint8_t *pData, uint32_t *pPos, uint8_t *pTag, uint32_t *pLength,
                  uint8_t **pValue, uint32_t nLimit)
{
    if (pPos == nullptr || pTag == nullptr || pLength == nullptr || pValue == nullptr)
        return -1;
    if (pData == nullptr)
        nLimit = 0;
    return DecodeTLV(pData, pPos, pTag, pLength, pValue, nLimit, nullptr);
}

int32_t Decode(ASN *pParent, const uint8_t *pData, uint32_t *pPos, uint32_t nLimit)
{
    if (pParent == nullptr || pPos == nullptr)
        return -1;
    if (pData == nullptr)
        nLimit = 0;
    DecodeBudget budget = BudgetFor(*pPos < nLimit ? nLimit - *pPos : 0);
    SettleOnExit settle{budget};
    return Decode(pParent, pData, pPos, nLimit, 1, &budget);
}

int32_t FillASN1(const uint8_t *pData, uint32_t nSize, ASN *pRoot)
{
    DecodeBudget budget = BudgetFor(pData != nullptr ? nSize : 0);
    SettleOnExit settle{budget};
    return FillOne(pData, nSize, pRoot, budget);
}

// ---- OID text ----

void ConvertToOid(const uint8_t *pBody, uint32_t nLength, char *pOut)
{
    if (pOut == nullptr)
        return;
    pOut[0] = '\0';
    pOut[127] = '\0';
    quarnel::ByteReader in(pBody, nLength);
    if (in.Empty())
        return;

    // The first sub-identifier v holds the first two arcs: 0.v below 40,
    // 1.(v-40) below 80, 2.(v-80) from 80 on. It usually is one byte, but
    // under arc 2 it may run over several.
    uint32_t first = 0;
    uint8_t b = 0;
    do {
        if (!in.ReadU8(&b))
            return;  // unfinished: no arc at all
        first = (first << 7) | (b & 0x7Fu);
    } while (b & 0x80);
    uint32_t arc1 = first < 80 ? first / 40 : 2;
    uint32_t arc2 = first - 40 * arc1;
    OidText text(pOut);
    text.Arc(arc1);
    text.Put('.');
    text.Arc(arc2);

    // The result is the full text cut to 126 characters; once it is that
    // long, further arcs change nothing. An unfinished last arc is left out.
    uint32_t value = 0;
    while (in.ReadU8(&b) && !text.Full()) {
        value = (value << 7) | (b & 0x7Fu);
        if (b & 0x80)
            continue;
        text.Put('.');
        text.Arc(value);
        value = 0;
    }
}

// ---- DER re-encoding ----

int32_t GetBytes(const ASN *pASN, uint8_t **pOut, uint32_t *pSize, [[maybe_unused]] uint32_t nLevel)
{
    int32_t ret = -1;
    if (pOut != nullptr)
        *pOut = nullptr;
    if (pSize != nullptr)
        *pSize = 0;
    if (pASN == nullptr || pOut == nullptr || pSize == nullptr)
        return ret;

    // Sized first and written once: every record's contents size is worked
    // out bottom-up, then the output is allocated and filled in one walk.
    SizeStack sizes;
    FrameStack stack;
    switch (SizeTree(pASN, sizes, stack)) {
    case 0:
        break;
    case 1:
        QTRACE("GetBytes: Could not allocate memory for sNewThisANS1Bytes\n");
        return ret;
    default:
        LogOutputNotAllocated(kMaxContents + 1, __func__);
        return ret;
    }
    uint64_t total = EncodedSize(sizes[0]);
    auto *out = static_cast<uint8_t *>(std::malloc(total));
    if (out == nullptr) {
        LogOutputNotAllocated(sizes[0], __func__);
        return ret;
    }
    if (WriteTree(pASN, sizes, stack, out) != 0) {
        std::free(out);
        QTRACE("GetBytes: Could not allocate memory for sNewThisANS1Bytes\n");
        return ret;
    }
    *pOut = out;
    *pSize = static_cast<uint32_t>(total);
    ret = 0;
    return ret;
}

}  // extern "C"
