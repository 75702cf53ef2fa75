/* SPDX-License-Identifier: Apache-2.0 */
// signatures.h: the judge of a whole file under a prepared policy: every
// signature, the deny list and the rule (signatures.cpp).
#pragma once

#include "driver.h"

namespace quarnel {

// The file's verdict from its signatures: under the first-signature rule
// without a deny list, signature 0 judged whole; otherwise every signature
// judged whole, then the deny list over the file, then the rule. A FileJudge
// for VerifySource.
int32_t JudgeFile(const FileSignatures &file, const Trust &trust);

}  // namespace quarnel
