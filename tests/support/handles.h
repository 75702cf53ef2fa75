/* SPDX-License-Identifier: Apache-2.0 */
// handles.h: owners of what the library hands out, for the tests.
#pragma once

#include <memory>

#include "quarnel.h"

namespace quarnel::test {

struct PolicyFree {
    void operator()(TrustPolicy *p) const { TrustPolicyFree(p); }
};
using PolicyPtr = std::unique_ptr<TrustPolicy, PolicyFree>;

struct ReportFree {
    void operator()(SignatureReport *p) const { FreeSignatureReport(p); }
};
using ReportPtr = std::unique_ptr<SignatureReport, ReportFree>;

}  // namespace quarnel::test
