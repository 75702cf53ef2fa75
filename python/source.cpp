// SPDX-License-Identifier: Apache-2.0
// source.cpp: what a caller passes as a file, resolved for the library: a
// path (str or os.PathLike) for VerifyFile, a descriptor (int, or an object's
// fileno()) for VerifyFd, and a contiguous bytes-like object (bytes,
// bytearray, memoryview, mmap) read in place by VerifyMemory, held through
// the buffer protocol while the library reads it.
#include <cstdio>
#include <cstring>
#include <utility>

#include "binding.h"

namespace quarnel_py {

Source::Source(Source &&other) noexcept
    : m_kind(other.m_kind), m_path(std::move(other.m_path)), m_nul(other.m_nul), m_fd(other.m_fd),
      m_view(other.m_view), m_hasView(other.m_hasView)
{
    other.m_hasView = false;
}

Source &Source::operator=(Source &&other) noexcept
{
    if (this != &other) {
        Release();
        m_kind = other.m_kind;
        m_path = std::move(other.m_path);
        m_nul = other.m_nul;
        m_fd = other.m_fd;
        m_view = other.m_view;
        m_hasView = other.m_hasView;
        other.m_hasView = false;
    }
    return *this;
}

Source::~Source() { Release(); }

void Source::Release()
{
    if (m_hasView) {
        PyBuffer_Release(&m_view);
        m_hasView = false;
    }
}

namespace {

[[noreturn]] void WrongType(py::handle object)
{
    throw py::type_error("a source is a path (str or os.PathLike), a bytes-like object, a file descriptor or an "
                         "object with fileno(), not " +
                         std::string(Py_TYPE(object.ptr())->tp_name));
}

int DescriptorOf(py::handle number, py::handle object)
{
    if (PyBool_Check(number.ptr()) || !PyLong_Check(number.ptr()))
        WrongType(object);
    // A number that is no descriptor goes to the library as -1, which it
    // refuses as unreadable, as it does any closed descriptor.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value > 0x7fffffff)
        return -1;
    return static_cast<int>(value);
}

}  // namespace

Source Source::From(py::handle object)
{
    Source s;
    PyObject *o = object.ptr();
    if (PyLong_Check(o)) {
        s.m_kind = Kind::kFd;
        s.m_fd = DescriptorOf(object, object);
        return s;
    }
    if (PyUnicode_Check(o) || PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(o)), "__fspath__")) {
        // os.fspath, then the file-system encoding (PyUnicode_FSConverter
        // would refuse a NUL, which is a path no file has: a verdict).
        PyObject *path = PyOS_FSPath(o);
        if (path == nullptr)
            throw py::error_already_set();
        py::object holder = py::reinterpret_steal<py::object>(path);
        PyObject *encoded = PyBytes_Check(path) ? (Py_INCREF(path), path) : PyUnicode_EncodeFSDefault(path);
        if (encoded == nullptr)
            throw py::error_already_set();
        py::object bytes = py::reinterpret_steal<py::object>(encoded);
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(encoded, &data, &size) != 0)
            throw py::error_already_set();
        s.m_kind = Kind::kPath;
        s.m_path.assign(data, static_cast<size_t>(size));
        s.m_nul = std::memchr(data, '\0', static_cast<size_t>(size)) != nullptr;
        return s;
    }
    if (PyObject_CheckBuffer(o)) {
        if (PyObject_GetBuffer(o, &s.m_view, PyBUF_SIMPLE) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_BufferError))
                throw py::error_already_set();  // a closed mmap, say
            PyErr_Clear();
            throw py::type_error("a bytes-like source must be contiguous");
        }
        s.m_hasView = true;
        s.m_kind = Kind::kMemory;
        return s;
    }
    if (PyObject_HasAttrString(o, "fileno")) {
        py::object number = object.attr("fileno")();
        s.m_kind = Kind::kFd;
        s.m_fd = DescriptorOf(number, object);
        return s;
    }
    WrongType(object);
}

std::string Source::PathText() const
{
    if (m_kind != Kind::kPath)
        return {};
    // Bytes that are not text in the file-system encoding come back as
    // surrogates, which UTF-8 cannot hold: those are shown escaped.
    PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(m_path.data(), static_cast<Py_ssize_t>(m_path.size()));
    if (decoded == nullptr)
        throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(decoded);
    PyObject *utf8 = PyUnicode_AsEncodedString(decoded, "utf-8", "backslashreplace");
    if (utf8 == nullptr)
        throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(utf8);
    return std::string(PyBytes_AS_STRING(utf8), static_cast<size_t>(PyBytes_GET_SIZE(utf8)));
}

namespace {
constexpr char kNulPathReason[] = "Could not open file: its path holds a NUL character";
}

int32_t Source::Verify(const TrustPolicy *policy, VerifyResult *result) const
{
    switch (m_kind) {
    case Kind::kPath:
        if (m_nul) {
            // The library's answer for a path that opens nothing (the empty
            // one), with the cause.
            VerifyFile(policy, "", result);
            std::snprintf(result->reason, sizeof result->reason, "%s", kNulPathReason);
            return -1;
        }
        return VerifyFile(policy, m_path.c_str(), result);
    case Kind::kFd: return VerifyFd(policy, m_fd, result);
    case Kind::kMemory:
        return VerifyMemory(policy, static_cast<const uint8_t *>(m_view.buf), static_cast<size_t>(m_view.len), result);
    }
    return -1;
}

int32_t Source::Inspect(const TrustPolicy *policy, SignatureReport **report) const
{
    switch (m_kind) {
    case Kind::kPath:
        if (m_nul) {
            InspectFile(policy, "", report);
            if (*report != nullptr)
                std::snprintf((*report)->reason, sizeof (*report)->reason, "%s", kNulPathReason);
            return -1;
        }
        return InspectFile(policy, m_path.c_str(), report);
    case Kind::kFd: return InspectFd(policy, m_fd, report);
    case Kind::kMemory:
        return InspectMemory(policy, static_cast<const uint8_t *>(m_view.buf), static_cast<size_t>(m_view.len),
                             report);
    }
    return -1;
}

}  // namespace quarnel_py
