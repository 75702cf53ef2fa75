/* SPDX-License-Identifier: Apache-2.0 */
// binding.h: what the parts of the Python module share: the prepared policy
// as the module holds it, a source resolved for the library (a path, a
// descriptor or bytes held in place), the verdict record, and the module's
// own log_printf, which keeps a thread's refusal records while a policy is
// being built and drops every other record.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quarnel.h"

namespace quarnel_py {

namespace py = pybind11;

// The library's prepared policy, shared by every object that verifies with it.
struct TrustFree {
    void operator()(TrustPolicy *p) const { TrustPolicyFree(p); }
};
using SharedTrust = std::shared_ptr<const TrustPolicy>;

// quarnel.PolicyError, a ValueError.
py::handle PolicyErrorType();

// While a LogCapture lives, the first refusal record (priority 2) logged on
// this thread is kept, without its location prefix and final newline.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    // The kept record, "" when there was none; Reset forgets it.
    const std::string &Text() const { return m_text; }
    void Reset() { m_text.clear(); }
    void Keep(const char *text);

private:
    std::string m_text;
    LogCapture *m_outer;
};

// One source as the library reads it. A path or a descriptor is plain data;
// bytes are held through the buffer protocol (the exporter cannot resize or
// free them) until Release, which needs the GIL.
class Source {
public:
    enum class Kind { kPath, kFd, kMemory };

    Source() = default;
    Source(Source &&other) noexcept;
    Source &operator=(Source &&other) noexcept;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source();  // releases the buffer: with the GIL held

    // Resolves |object|: str or os.PathLike (a path), int (a descriptor),
    // a contiguous bytes-like object (read in place), or an object with
    // fileno(). Raises TypeError for anything else.
    static Source From(py::handle object);

    Kind kind() const { return m_kind; }
    // The path as text (UTF-8), for the report's "file"; empty for other
    // kinds. Needs the GIL.
    std::string PathText() const;

    // The library's calls for this source; any thread, no GIL needed.
    int32_t Verify(const TrustPolicy *policy, VerifyResult *result) const;
    int32_t Inspect(const TrustPolicy *policy, SignatureReport **report) const;

    void Release();

private:
    Kind m_kind = Kind::kFd;
    std::string m_path;  // file-system encoding of the path
    bool m_nul = false;  // the path holds a NUL character: no file has it
    int m_fd = -1;
    Py_buffer m_view{};
    bool m_hasView = false;
};

// The verdict of one verification, as quarnel.Result shows it.
struct Result {
    VerifyResult r{};
};

// A VerifyResult as the library fills it, with cbSize set.
inline VerifyResult EmptyVerifyResult()
{
    VerifyResult r{};
    r.cbSize = sizeof r;
    r.digestType = HASH_NONE;
    r.signature = -1;
    return r;
}

// The JSON code name of a VERIFY_ status ("verified", "io", ...), "unknown"
// for another number.
const char *CodeName(int32_t status);

// The name of a TIME_SOURCE_ value ("none", "timestamp", "clock", "given",
// "efi_image"), "unknown" for another.
const char *TimeSourceName(int32_t source);

// A timezone-aware datetime (UTC) for Unix |seconds|, or None when |present|
// is false.
py::object UtcTime(int64_t seconds, bool present = true);

// The names of the LAYOUT_ bits set in |bits|.
py::frozenset LayoutNames(uint32_t bits);

// Lower-case hex of bytes[0, n).
std::string Hex(const uint8_t *bytes, size_t n);

// The lower-case digest name of a HashType ("sha256"), "" for HASH_NONE.
const char *DigestName(int32_t type);

void DefinePolicy(py::module_ &m);
void DefineResult(py::module_ &m);
void DefineReport(py::module_ &m);
void DefineVerifyMany(py::module_ &m);

// Builds a report object from |report| (taken over) and the source's path.
py::object MakeReport(SignatureReport *report, std::string file);

// Policy.verify_many(sources, jobs): the iterator of (source, Result).
py::object VerifyMany(SharedTrust trust, py::object sources, py::object jobs);

// The library's policy of a quarnel.Policy object.
SharedTrust TrustOf(py::handle policy);

}  // namespace quarnel_py
