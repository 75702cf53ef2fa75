// SPDX-License-Identifier: Apache-2.0
// module.cpp: the quarnel module: its version, PolicyError, the helpers the
// other parts share, and the module's own log_printf. The library sends
// every record through log_printf; the module defines its own, which the
// library binds to when the module loads it (the module comes first in the
// lookup scope of its own dependencies), so that a verification's trace
// costs a call that returns, and a refusal while a policy is built becomes
// PolicyError's text.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "binding.h"

namespace quarnel_py {
namespace {

thread_local LogCapture *t_capture = nullptr;

// LogCaptures alive in the process. A verification logs about two thousand
// trace records; with none alive each costs a load, where the thread-local
// pointer of a loaded module would cost a call to find it.
std::atomic<int> g_captures{0};

}  // namespace

LogCapture::LogCapture() : m_outer(t_capture)
{
    t_capture = this;
    g_captures.fetch_add(1, std::memory_order_relaxed);
}

LogCapture::~LogCapture()
{
    t_capture = m_outer;
    g_captures.fetch_sub(1, std::memory_order_relaxed);
}

void LogCapture::Keep(const char *text)
{
    if (!m_text.empty())
        return;
    // Records begin with "FILE.LINE.FUNCTION: "; the reason is what follows.
    const char *colon = std::strstr(text, ": ");
    std::string reason = colon != nullptr ? colon + 2 : text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    m_text = reason;
}

const char *CodeName(int32_t status)
{
    static constexpr const char *kNames[] = {
        "verified", "io",     "not_pe",    "no_signature", "malformed", "limit",  "digest",        "signer", "publisher",
        "usage",    "chain",  "untrusted", "denied",       "weak",      "policy", "memory", "unsigned_data", "time",
    };
    if (status < 0 || static_cast<size_t>(status) >= sizeof kNames / sizeof kNames[0])
        return "unknown";
    return kNames[status];
}

py::object UtcTime(int64_t seconds, bool present)
{
    if (!present)
        return py::none();
    static PyObject *utc = nullptr;
    static PyObject *fromtimestamp = nullptr;
    if (utc == nullptr) {
        py::module_ datetime = py::module_::import("datetime");
        utc = py::object(datetime.attr("timezone").attr("utc")).release().ptr();
        fromtimestamp = py::object(datetime.attr("datetime").attr("fromtimestamp")).release().ptr();
    }
    try {
        return py::reinterpret_borrow<py::object>(fromtimestamp)(seconds, py::handle(utc));
    } catch (py::error_already_set &) {
        // Out of datetime's range (years 1 to 9999): the seconds themselves.
        return py::int_(seconds);
    }
}

std::string Hex(const uint8_t *bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

const char *DigestName(int32_t type)
{
    switch (type) {
    case HASH_MD5: return "md5";
    case HASH_SHA1: return "sha1";
    case HASH_SHA256: return "sha256";
    case HASH_SHA384: return "sha384";
    case HASH_SHA512: return "sha512";
    default: return "";
    }
}

namespace {
PyObject *g_policyError = nullptr;
}

py::handle PolicyErrorType() { return g_policyError; }

}  // namespace quarnel_py

// The library's logging entry point (the platform's log_printf).
extern "C" __attribute__((visibility("default"))) void log_printf(int priority, int module, const char *format, ...)
{
    (void)module;
    if (priority != 2 || quarnel_py::g_captures.load(std::memory_order_relaxed) == 0)
        return;
    quarnel_py::LogCapture *capture = quarnel_py::t_capture;
    if (capture == nullptr || priority != 2 || !capture->Text().empty())
        return;
    char record[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(record, sizeof record, format, ap);
    va_end(ap);
    capture->Keep(record);
}

PYBIND11_MODULE(quarnel, m)
{
    namespace py = pybind11;
    m.doc() = "Authenticode signature verification of PE/COFF files with libquarnel.";
    m.attr("__version__") = QUARNEL_VERSION;
    quarnel_py::g_policyError = PyErr_NewExceptionWithDoc(
        "quarnel.PolicyError", "A policy the library refuses, with the library's reason.", PyExc_ValueError, nullptr);
    if (quarnel_py::g_policyError == nullptr)
        throw py::error_already_set();
    m.attr("PolicyError") = py::handle(quarnel_py::g_policyError);
    quarnel_py::DefineResult(m);
    quarnel_py::DefineReport(m);
    quarnel_py::DefinePolicy(m);
    quarnel_py::DefineVerifyMany(m);
}
