// SPDX-License-Identifier: Apache-2.0
// result.cpp: quarnel.Result, the verdict of one verification: the library's
// VerifyResult, kept as it came and read into Python values on access.
#include <cstring>
#include <string>

#include "binding.h"

namespace quarnel_py {
namespace {

// The names of the LAYOUT_ bits, by bit number.
constexpr const char *kLayoutNames[] = {
    "digest_by_sections", "gap",         "gap_nonzero",       "overlay",         "after_signature",
    "after_last_entry",   "after_table", "checksum_mismatch", "table_unaligned",
};

// strnlen stops at the first NUL or at the field's size, whichever comes first, so a field filled
// to its last byte with no terminator is not read past its end.
std::string FieldText(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// Turns a fixed-size char field of the library's result into a Python str, or None when its first
// byte is NUL. That byte is read before the size is looked at, so a field must hold at least one
// byte.
py::object TextOrNone(const char *field, size_t size)
{
    if (field[0] == '\0')
        return py::none();
    // The library's texts are UTF-8; a byte that is not is shown, not raised.
    const std::string text = FieldText(field, size);
    // With "backslashreplace" a stray byte 0xFF becomes the four characters \xff. A null return is
    // still possible, for example when memory runs out; the Python error is then set and
    // error_already_set carries it on.
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (s == nullptr)
        throw py::error_already_set();
    // The decode returned a new reference; stealing hands that one to the py::object, where
    // borrowing would add a second and leak the string.
    return py::reinterpret_steal<py::object>(s);
}

// Lets a getter treat a field of zeros as "not filled in". With n of 0 the answer is true.
bool AllZero(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

}  // namespace

// Takes the plain integer, so a value outside the known constants ends in the default branch
// instead of failing. The names are string literals: they outlive any call and nobody frees them.
const char *TimeSourceName(int32_t source)
{
    switch (source) {
    case TIME_SOURCE_NONE: return "none";
    case TIME_SOURCE_TIMESTAMP: return "timestamp";
    case TIME_SOURCE_CLOCK: return "clock";
    case TIME_SOURCE_GIVEN: return "given";
    case TIME_SOURCE_EFI_IMAGE: return "efi_image";
    default: return "unknown";
    }
}

namespace {

}  // namespace

// Bit i selects kLayoutNames[i], so the table's order must follow the bit numbers. For example,
// bits 0x5 has bits 0 and 2 set and gives "digest_by_sections" and "gap_nonzero". Bits from 9 up
// have no name here and are dropped silently.
py::frozenset LayoutNames(uint32_t bits)
{
    py::set names;
    // The bound comes from the table itself, so a name appended there is picked up here. The shift
    // is defined only while i stays below 32.
    for (size_t i = 0; i < sizeof kLayoutNames / sizeof kLayoutNames[0]; ++i)
        if ((bits >> i & 1u) != 0)
            names.add(py::str(kLayoutNames[i]));
    // Names are gathered in a mutable set, then copied, so the caller gets a value that is
    // hashable and cannot be changed.
    return py::frozenset(names);
}

// Registers the type with read-only properties whose lambdas convert the stored fields anew at
// each access. No constructor is bound, so Python code cannot create a Result; it must be
// registered before C++ hands one to Python.
void DefineResult(py::module_ &m)
{
    py::class_<Result>(m, "Result", "The verdict of one verification.")
        .def_property_readonly("ok", [](const Result &r) { return r.r.status == VERIFY_OK; },
                               "True when the file verifies under the policy.")
        .def_property_readonly("status", [](const Result &r) { return CodeName(r.r.status); },
                               "The verdict's code name: \"verified\", \"io\", \"not_pe\", ...")
        .def_property_readonly("code", [](const Result &r) { return r.r.status; }, "The verdict's status number.")
        .def_property_readonly("status_text", [](const Result &r) { return VerifyStatusText(r.r.status); },
                               "The library's phrase for the status (\"verified\", \"not signed\", ...).")
        .def_property_readonly("reason",
                               [](const Result &r) { return TextOrNone(r.r.reason, sizeof r.r.reason); },
                               "The deciding check's message; None when the file verifies.")
        .def_property_readonly("publisher",
                               [](const Result &r) { return TextOrNone(r.r.publisher, sizeof r.r.publisher); },
                               "The signing certificate's commonName, None when none was found.")
        .def_property_readonly("signer_sha1",
                               [](const Result &r) -> py::object {
                                   if (AllZero(r.r.signerSha1, sizeof r.r.signerSha1))
                                       return py::none();
                                   return py::str(Hex(r.r.signerSha1, sizeof r.r.signerSha1));
                               },
                               "The signing certificate's SHA-1 thumbprint (hex), None when none was found.")
        .def_property_readonly("digest",
                               [](const Result &r) -> py::object {
                                   const char *name = DigestName(r.r.digestType);
                                   // An empty name means no known algorithm. Both arms are wrapped
                                   // in py::object because the conditional operator needs one
                                   // common type.
                                   return name[0] != '\0' ? py::object(py::str(name)) : py::object(py::none());
                               },
                               "The image digest's algorithm (\"sha256\"), None before it was known.")
        .def_property_readonly("signature",
                               [](const Result &r) -> py::object {
                                   // Signature 0 is a valid number, so the test is for a negative
                                   // value, not for zero.
                                   return r.r.signature >= 0 ? py::object(py::int_(r.r.signature))
                                                             : py::object(py::none());
                               },
                               "The number of the signature that decided, None when none did.")
        .def_property_readonly("signing_time",
                               [](const Result &r) { return UtcTime(r.r.signingTime, r.r.signingTime != 0); },
                               "The deciding signature's verified timestamp (aware datetime), or None.")
        .def_property_readonly("checked_at", [](const Result &r) { return UtcTime(r.r.checkedAt, r.r.checkedAt != 0); },
                               "The time the chain was checked at (aware datetime), None when no date was checked.")
        .def_property_readonly("time_source", [](const Result &r) { return TimeSourceName(r.r.timeSource); },
                               "Where checked_at came from: \"none\", \"timestamp\", \"clock\", \"given\", "
                               "\"efi_image\".")
        .def_property_readonly("layout", [](const Result &r) { return LayoutNames(r.r.layout); },
                               "What the read found about the file's bytes: a frozenset of finding names.")
        .def("__bool__", [](const Result &r) { return r.r.status == VERIFY_OK; })
        .def("__repr__", [](const Result &r) {
            std::string text = "<quarnel.Result " + std::string(CodeName(r.r.status));
            // py::repr quotes and escapes the text, so a quote or newline in a publisher cannot
            // break up the one-line form. An empty field is skipped, which keeps "publisher=None"
            // out.
            if (r.r.publisher[0] != '\0')
                text += " publisher=" + py::repr(TextOrNone(r.r.publisher, sizeof r.r.publisher)).cast<std::string>();
            // A reason is shown only for a failed verdict, even if the field holds text.
            if (r.r.status != VERIFY_OK && r.r.reason[0] != '\0')
                text += " reason=" + py::repr(TextOrNone(r.r.reason, sizeof r.r.reason)).cast<std::string>();
            return text + ">";
        });
}

}  // namespace quarnel_py
