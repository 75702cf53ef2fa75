/* SPDX-License-Identifier: Apache-2.0 */
// output.h: the lines quarnel-verify prints for one file: the plain result
// line, the JSON object, the --show block and the error message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inspect.h"

namespace qv {

// What became of one file.
struct Outcome {
    std::string path;
    bool verified = false;
    int32_t status = 0;  // VerifyResult.status; VERIFY_ERR_IO for a file that could not be opened
    std::string reason;  // VerifyResult.reason, for a file that did not verify
    std::string error;   // why the file could not be read; empty when it was
    // The library's report, for --show and --json (null otherwise, and for a
    // file that could not be read).
    const SignatureReport *report = nullptr;
};

class Policy;

// The name of a VerifyResult status in lower case without its prefix
// ("ok", "untrusted", ...), "unknown" for a number this tool does not know.
std::string_view CodeName(int32_t status);

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds.
std::string IsoTime(int64_t seconds);

// "FILE: verified: PUBLISHER (signature N of M, DIGEST, timestamp TIME)" (the
// timestamp only when one was verified) or "FILE: not verified (CODE): STATUS
// TEXT: REASON", control characters escaped.
std::string PlainLine(const Outcome &outcome);

// The publisher as a line shows it: the commonName, control characters
// escaped, or what stands for it when there is none.
std::string PublisherText(const ReportSignatureDetail *detail);

// "quarnel-verify: FILE: ERROR" for a file that cannot be read.
std::string ErrorLine(const Outcome &outcome);

// One JSON object and a newline, from the outcome's report (none for a file
// that cannot be read). Valid JSON whatever bytes the path or the names hold;
// quarnel-verify.schema.json describes it (schema_version kJsonSchemaVersion).
constexpr int kJsonSchemaVersion = 1;
std::string JsonLine(const Outcome &outcome);

// The file's layout, what each signature holds and what was decided about
// it, and what would have to be trusted to accept it; then the result line.
std::string ShowBlock(const Outcome &outcome, const Policy &policy);

// |text| as a JSON string literal: valid UTF-8 is kept, control characters,
// quotes and backslashes are escaped, every byte that is not part of valid
// UTF-8 becomes U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace qv
