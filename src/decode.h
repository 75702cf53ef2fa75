// decode.h: what a verification adds to the DER decoder: one budget that
// every decode made during the verification draws from, and the strict
// decode of the signature itself. Shared by the decoder and the driver.
#pragma once

#include "quarnel.h"

#include <cstdint>

namespace quarnel {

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

enum class SignatureDecode { kOk, kMalformed, kTooDeep, kOverBudget };

// Decodes the one DER element at the start of |pData| into the zero-filled
// |pRoot| as FillASN1 does, with the same messages, but strictly: the
// elements inside each constructed element fill it exactly (no element of
// tag 0, no byte left over, no indefinite length), and bytes after the
// outermost element are not decoded at all. The caller releases |pRoot|
// with FreeASN whatever the outcome.
SignatureDecode DecodeSignature(const uint8_t *pData, uint32_t nSize, ASN *pRoot);

// How deep constructed elements may nest in any decode.
uint32_t MaxNestingDepth();

}  // namespace quarnel
