// SPDX-License-Identifier: Apache-2.0
// policy.cpp: quarnel.Policy: a prepared TrustPolicy built once from keyword
// arguments and only read from then on, by any number of threads. It keeps
// its arguments (anchors as the bytes that were read, so that a pickled
// policy needs none of its files where it is unpickled) for pickling and
// repr. verify() and inspect() run the library without the GIL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "binding.h"

namespace quarnel_py {
namespace {

// A PEM or DER file larger than this is refused (a CA bundle is a few hundred KiB).
constexpr off_t kMaxCertificateFileSize = 16 * 1024 * 1024;

// Sets a Python error and throws it as a C++ exception, so the GIL must be held. Callers rely on
// its not returning: Build leaves its signature rule unset on the path that ends here.
[[noreturn]] void Refuse(const std::string &text)
{
    PyErr_SetString(PolicyErrorType().ptr(), text.c_str());
    throw py::error_already_set();
}

// The library's reason for the refusal it just logged, or |fallback|.
[[noreturn]] void RefuseWithLibraryReason(const std::string &what, const LogCapture &capture,
                                          const std::string &fallback)
{
    // The capture must have been alive during the failed library call, since a record logged
    // earlier is gone by now. The fallback stands in when the library refused without logging a
    // priority 2 record. The result reads like "thumbprints[1]: reason".
    Refuse(what + ": " + (capture.Text().empty() ? fallback : capture.Text()));
}

// Tells just that the type offers the buffer protocol. A non-contiguous view passes here and is
// refused later in BytesOf.
bool IsBytesLike(py::handle o) { return PyObject_CheckBuffer(o.ptr()) != 0; }

// Looks for __fspath__ on the type rather than the object, as os.fspath does, so an attribute set
// on an instance does not make it a path.
bool IsPathLike(py::handle o)
{
    return PyUnicode_Check(o.ptr()) ||
           PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())), "__fspath__");
}

// Copies the value, so the result stays the same even if the caller later changes a bytearray.
std::string BytesOf(py::handle o)
{
    // PyBUF_SIMPLE asks for one contiguous run of bytes, which a slice such as memoryview(b)[::2]
    // cannot give.
    Py_buffer view{};
    if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_SIMPLE) != 0) {
        // The failed request left its own Python error pending; it is cleared so that the
        // TypeError thrown next is the one the caller sees.
        PyErr_Clear();
        throw py::type_error("a bytes-like value must be contiguous");
    }
    std::string out(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

// The entries of a sequence argument; a lone str or bytes is refused, as it
// would be taken character by character.
std::vector<py::object> Entries(py::handle value, const char *name)
{
    // Without this check publishers="abc" would become the three publishers "a", "b" and "c", and
    // bytes would turn into a run of ints.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        throw py::type_error(std::string(name) + " takes a sequence of values, not a single " +
                             Py_TYPE(value.ptr())->tp_name);
    // Any iterable will do, a generator included. It is walked once here and the references are
    // held, so Build can work through the entries and keep its own tuple of them for pickling.
    std::vector<py::object> out;
    for (py::handle item : py::iter(value))
        out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

// The value 0 to 15 of a hex digit in either case, so 'c' gives 12, or -1 for any other character,
// which ParseHex takes as the end of a valid text.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex digits with optional colons or spaces between them, after an optional
// "SHA1 Fingerprint=" or "sha256 Fingerprint=" as openssl x509 prints it.
// False for another character or an odd number of digits.
bool ParseHex(std::string text, std::string *out)
{
    // The comparison ignores case, so one lower-case spelling covers the variants. At most one
    // prefix is removed; without this step the 's' of "sha1" would already fail as a digit.
    for (const char *prefix : {"sha1 fingerprint=", "sha256 fingerprint="}) {
        const size_t n = std::strlen(prefix);
        if (text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0) {
            text.erase(0, n);
            break;
        }
    }
    std::string bytes;
    // Holds the first digit of a pair until the second arrives, -1 meaning that none is waiting.
    // For "ab", high becomes 10, then 10 << 4 | 11 gives the byte 0xab.
    int high = -1;
    for (const char c : text) {
        if (c == ':' || c == ' ')
            continue;
        const int v = HexDigit(c);
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
        } else {
            bytes += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    // A digit still waiting means an odd count, as in "abc". The output is written after this
    // test, so a failed parse leaves the caller's string alone.
    if (high >= 0)
        return false;
    *out = bytes;
    return true;
}

// A digest given as hex text or as bytes; |sizes| are the byte lengths a
// text may have (bytes go to the library as they are, and it judges them).
std::string DigestOf(py::handle o, const std::string &what, std::initializer_list<size_t> sizes, const char *wanted)
{
    // Text must parse and have one of the listed lengths: with sizes 20 and 32, 40 digits pass as
    // 20 bytes and 42 digits are refused. Empty text parses to no bytes and fails the length test.
    if (PyUnicode_Check(o.ptr())) {
        const std::string text = o.cast<std::string>();
        std::string bytes;
        bool sizeOk = false;
        if (ParseHex(text, &bytes))
            for (const size_t n : sizes)
                sizeOk = sizeOk || bytes.size() == n;
        // Both a bad character and a wrong length end here, with the text quoted so that the
        // caller can find the entry.
        if (!sizeOk)
            Refuse(what + ": wants " + wanted + ", not '" + text + "'");
        return bytes;
    }
    if (IsBytesLike(o))
        return BytesOf(o);
    throw py::type_error(what + " is hex text or bytes, not " + Py_TYPE(o.ptr())->tp_name);
}

// The whole of the certificate file at |path|: a regular file, opened
// without blocking, of at most kMaxCertificateFileSize bytes. OSError when
// it cannot be opened.
std::string ReadCertificateFile(py::handle pathObject, const std::string &what)
{
    // The converter applies the file-system encoding and refuses an embedded NUL, so the C string
    // taken from it below is the whole path. The holder owns the new reference and drops it on
    // every way out.
    PyObject *encoded = nullptr;
    if (PyUnicode_FSConverter(pathObject.ptr(), &encoded) == 0)
        throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(encoded);
    const std::string path = PyBytes_AsString(encoded);
    // A FIFO without a writer would hang a blocking open before fstat could reject it. O_NOCTTY
    // keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // This reads errno, so no other call may come between the failed open and this line.
        // Python picks the matching subclass, such as FileNotFoundError.
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, pathObject.ptr());
        throw py::error_already_set();
    }
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // is read, even if the path is replaced in between.
    struct stat st {};
    std::string text;
    std::string error;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "is not a regular file";
    } else if (st.st_size > kMaxCertificateFileSize) {
        error = "is larger than 16 MiB";
    } else {
        // The size seen by fstat bounds the reading, so a file that grows meanwhile cannot exceed
        // the limit. One that shrinks makes pread return 0, and the final resize drops the part
        // that was not filled.
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
    }
    // Closed before the error is raised, because Refuse throws and nothing else owns the
    // descriptor. That is why the checks above record their message instead of refusing at once.
    close(fd);
    if (!error.empty())
        Refuse(what + ": " + py::str(pathObject).cast<std::string>() + " " + error);
    return text;
}

// A digest argument as the policy keeps it: text as given, any bytes-like
// object as bytes (a memoryview does not pickle, and a bytearray could change).
py::object KeptDigest(py::handle given, const std::string &digest)
{
    // A str is immutable and can be kept as it is, which lets repr show the digest in the caller's
    // own spelling, colons included.
    if (PyUnicode_Check(given.ptr()))
        return py::reinterpret_borrow<py::object>(given);
    return py::bytes(digest);
}

// Searches the whole content rather than its start, because a PEM bundle may have explanatory text
// before its first certificate.
bool IsPem(const std::string &content) { return content.find("-----BEGIN") != std::string::npos; }

// Adds certificates (PEM text of any number, or one DER certificate) as
// anchors, or as timestamp anchors.
void AddAnchors(TrustPolicy *policy, const std::string &content, const std::string &what, bool timestamp)
{
    // Declared before the library call, so that a refusal logged during the call is kept for the
    // message below.
    LogCapture capture;
    int32_t ret;
    if (IsPem(content)) {
        uint32_t added = 0;
        ret = timestamp ? TrustPolicyAddTimestampAnchorsPem(policy, content.data(), content.size(), &added)
                        : TrustPolicyAddAnchorsPem(policy, content.data(), content.size(), &added);
    } else if (content.size() > UINT32_MAX) {
        // The DER calls take a 32-bit length. Without this test the cast would wrap, and a content
        // of 4294967297 bytes would be passed as 1 byte.
        Refuse(what + ": a DER certificate of " + std::to_string(content.size()) + " bytes");
    } else {
        const auto *der = reinterpret_cast<const uint8_t *>(content.data());
        ret = timestamp ? TrustPolicyAddTimestampAnchor(policy, der, static_cast<uint32_t>(content.size()))
                        : TrustPolicyAddAnchor(policy, der, static_cast<uint32_t>(content.size()));
    }
    if (ret != 0)
        RefuseWithLibraryReason(what, capture, "the library refused the certificate");
}

void SetOption(TrustPolicy *policy, int32_t option, int64_t value, const std::string &what)
{
    // A fresh capture for each option matters because a capture keeps the first record it gets; a
    // shared one could report an earlier reason.
    LogCapture capture;
    if (TrustPolicySetOption(policy, option, value) != 0)
        RefuseWithLibraryReason(what, capture, "the library refused the value");
}

int64_t IntegerOf(py::handle o, const char *name)
{
    // In Python bool is a subclass of int, so it is tested first; otherwise min_rsa_bits=True
    // would be taken as 1.
    if (PyBool_Check(o.ptr()) || !PyLong_Check(o.ptr()))
        throw py::type_error(std::string(name) + " is an int, not " + Py_TYPE(o.ptr())->tp_name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    // On overflow the conversion returns -1 and raises no Python error, so this flag alone tells
    // 2**63 from a real -1.
    if (overflow != 0)
        Refuse(std::string(name) + ": " + py::str(o).cast<std::string>() + " is out of range");
    return v;
}

// POLICY_TIME and POLICY_TIME_VALUE of the |time| argument.
void SetTime(TrustPolicy *policy, py::handle time)
{
    int32_t mode = TIME_NONE;
    bool hasValue = false;
    int64_t value = 0;
    if (time.is_none()) {
        mode = TIME_NONE;
    } else if (PyUnicode_Check(time.ptr())) {
        const std::string text = time.cast<std::string>();
        if (text == "now") {
            mode = TIME_NOW;
        } else if (text == "signing") {
            mode = TIME_SIGNING;
        } else if (text == "auto") {
            mode = TIME_AUTO;
        } else {
            Refuse("time wants None, \"now\", \"signing\", \"auto\", an aware datetime or Unix seconds, not '" +
                   text + "'");
        }
    } else if (PyLong_Check(time.ptr()) && !PyBool_Check(time.ptr())) {
        mode = TIME_AT;
        hasValue = true;
        value = IntegerOf(time, "time");
    } else if (PyFloat_Check(time.ptr())) {
        const double seconds = PyFloat_AsDouble(time.ptr());
        // The limit lies just under 2**63, about 9.22e18, beyond which the cast to int64_t would
        // be undefined. NaN and the infinities fail the first test.
        if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e18)
            Refuse("time: " + py::str(time).cast<std::string>() + " is not a time");
        mode = TIME_AT;
        hasValue = true;
        // Rounds down rather than towards zero, so times before 1970 behave like later ones: 1.9
        // becomes 1 and -1.5 becomes -2.
        value = static_cast<int64_t>(std::floor(seconds));
    } else {
        // Whatever is left must be a datetime. A bool also lands here, as the int branch excludes
        // it, and is refused with a TypeError.
        py::module_ datetime = py::module_::import("datetime");
        if (!py::isinstance(time, datetime.attr("datetime")))
            throw py::type_error(std::string("time is None, a str, an aware datetime or Unix seconds, not ") +
                                 Py_TYPE(time.ptr())->tp_name);
        // Python would read a naive datetime in the local zone of the machine, so the same policy
        // could mean different moments on different hosts. Asking utcoffset() also catches a
        // tzinfo that gives no offset.
        if (time.attr("utcoffset")().is_none())
            Refuse("time wants an aware datetime (one with a tzinfo), not " + py::repr(time).cast<std::string>());
        mode = TIME_AT;
        hasValue = true;
        value = static_cast<int64_t>(std::floor(time.attr("timestamp")().cast<double>()));
    }
    // The value is set for explicit times alone; the named modes and None set just the mode.
    SetOption(policy, POLICY_TIME, mode, "time");
    if (hasValue)
        SetOption(policy, POLICY_TIME_VALUE, value, "time");
}

// Pairs the library's policy with the Python arguments it was built from. The dict is a Python
// object, so copying or destroying a Policy needs the GIL, while the shared pointer can be handed
// on by itself.
class Policy {
public:
    SharedTrust trust;
    py::dict args;  // the construction arguments, as pickled
};

// Serves both the constructor and unpickling, so a pickled state passes the same checks as fresh
// arguments. |kwargs| must hold all thirteen keys. Each argument is applied to the library's
// policy and then recorded in |args|, whose insertion order is the order repr prints.
Policy Build(const py::dict &kwargs)
{
    // Owns the half-built policy, so that any refusal below frees it as the exception passes.
    std::unique_ptr<TrustPolicy, TrustFree> made(TrustPolicyCreate());
    if (!made)
        throw std::bad_alloc();
    TrustPolicy *policy = made.get();
    py::dict args;

    py::list publishers;
    for (const py::object &o : Entries(kwargs["publishers"], "publishers")) {
        if (!PyUnicode_Check(o.ptr()))
            throw py::type_error(std::string("a publisher is a str, not ") + Py_TYPE(o.ptr())->tp_name);
        const std::string name = o.cast<std::string>();
        // Each accepted entry is appended once, so the list's size is the index of the entry at
        // hand. The other sequences number their entries in the same way.
        const std::string what = "publishers[" + std::to_string(publishers.size()) + "]";
        // The name goes to the library as a C string, which would end at the NUL: "Good\0Other"
        // would be accepted as the publisher "Good".
        if (name.find('\0') != std::string::npos)
            Refuse(what + ": a commonName holds no NUL character");
        LogCapture capture;
        if (TrustPolicyAddPublisher(policy, name.c_str()) != 0)
            RefuseWithLibraryReason(what, capture, "the library refused the name");
        publishers.append(o);
    }
    args["publishers"] = py::tuple(publishers);

    const bool anyPublisher = kwargs["any_publisher"].cast<bool>();
    if (anyPublisher) {
        SetOption(policy, POLICY_ANY_PUBLISHER, 1, "any_publisher");
    }
    args["any_publisher"] = anyPublisher;

    py::list thumbprints;
    for (const py::object &o : Entries(kwargs["thumbprints"], "thumbprints")) {
        const std::string what = "thumbprints[" + std::to_string(thumbprints.size()) + "]";
        const std::string digest = DigestOf(o, what, {20, 32}, "a SHA-1 or SHA-256 thumbprint (40 or 64 hex digits)");
        LogCapture capture;
        if (TrustPolicyAddThumbprint(policy, reinterpret_cast<const uint8_t *>(digest.data()),
                                     static_cast<uint32_t>(digest.size())) != 0)
            RefuseWithLibraryReason(what, capture, "the library refused the thumbprint");
        thumbprints.append(KeptDigest(o, digest));
    }
    args["thumbprints"] = py::tuple(thumbprints);

    for (const char *name : {"anchors", "tsa_anchors"}) {
        const bool timestamp = std::strcmp(name, "tsa_anchors") == 0;
        py::list contents;
        for (const py::object &o : Entries(kwargs[name], name)) {
            const std::string what = std::string(name) + "[" + std::to_string(contents.size()) + "]";
            std::string content;
            // Bytes are tested first and are certificate content, not a file name. The contents
            // recorded below are bytes, so unpickling takes this branch and opens no file.
            if (IsBytesLike(o))
                content = BytesOf(o);
            else if (IsPathLike(o))
                content = ReadCertificateFile(o, what);
            else
                throw py::type_error(what + " is bytes or a path, not " + Py_TYPE(o.ptr())->tp_name);
            AddAnchors(policy, content, what, timestamp);
            contents.append(py::bytes(content));
        }
        args[name] = py::tuple(contents);
    }

    SetTime(policy, kwargs["time"]);
    // The argument is recorded as given, not as the seconds derived from it, so "now" is still
    // "now" after unpickling and a datetime keeps its zone in repr.
    args["time"] = kwargs["time"];

    const bool builtinRoots = kwargs["builtin_roots"].cast<bool>();
    if (builtinRoots) {
        LogCapture capture;
        if (TrustPolicyAddBuiltinRoots(policy) != 0)
            RefuseWithLibraryReason("builtin_roots", capture, "the library refused its roots");
    }
    args["builtin_roots"] = builtinRoots;

    {
        py::object o = kwargs["min_digest"];
        if (!PyUnicode_Check(o.ptr()))
            throw py::type_error(std::string("min_digest is a str, not ") + Py_TYPE(o.ptr())->tp_name);
        const std::string text = o.cast<std::string>();
        static constexpr struct {
            const char *name;
            HashType type;
        } kNames[] = {{"md5", HASH_MD5}, {"sha1", HASH_SHA1}, {"sha256", HASH_SHA256}, {"sha384", HASH_SHA384},
                      {"sha512", HASH_SHA512}};
        // The value -2 marks that no name has matched. Case is ignored, and the caller's spelling
        // is what gets recorded.
        int32_t type = -2;
        for (const auto &n : kNames)
            if (strcasecmp(text.c_str(), n.name) == 0)
                type = n.type;
        if (type == -2)
            Refuse("min_digest wants \"md5\", \"sha1\", \"sha256\", \"sha384\" or \"sha512\", not '" + text + "'");
        SetOption(policy, POLICY_MIN_DIGEST, type, "min_digest");
        args["min_digest"] = o;
    }

    py::list deny;
    for (const py::object &o : Entries(kwargs["deny"], "deny")) {
        const std::string what = "deny[" + std::to_string(deny.size()) + "]";
        // The length list applies to text; bytes of another length reach the library with the kind
        // chosen below. For example, 40 hex digits give 20 bytes and DENY_ANY, while 96 give 48
        // bytes and DENY_IMAGE_DIGEST.
        const std::string digest =
            DigestOf(o, what, {16, 20, 32, 48, 64}, "a digest of 32, 40, 64, 96 or 128 hex digits");
        // 20 and 32 bytes may be a thumbprint or an image digest; the other
        // sizes only an image digest.
        const int32_t kind = digest.size() == 20 || digest.size() == 32 ? DENY_ANY : DENY_IMAGE_DIGEST;
        LogCapture capture;
        if (TrustPolicyDeny(policy, kind, reinterpret_cast<const uint8_t *>(digest.data()),
                            static_cast<uint32_t>(digest.size())) != 0)
            RefuseWithLibraryReason(what, capture, "the library refused the entry");
        deny.append(KeptDigest(o, digest));
    }
    args["deny"] = py::tuple(deny);

    {
        py::object o = kwargs["signatures"];
        if (!PyUnicode_Check(o.ptr()))
            throw py::type_error(std::string("signatures is a str, not ") + Py_TYPE(o.ptr())->tp_name);
        const std::string text = o.cast<std::string>();
        // Left unset because each branch either assigns it or refuses. Unlike min_digest, the
        // names here must match in case.
        int32_t rule;
        if (text == "first")
            rule = SIGNATURES_FIRST;
        else if (text == "any")
            rule = SIGNATURES_ANY;
        else if (text == "all")
            rule = SIGNATURES_ALL;
        else
            Refuse("signatures wants \"first\", \"any\" or \"all\", not '" + text + "'");
        SetOption(policy, POLICY_SIGNATURES, rule, "signatures");
        args["signatures"] = o;
    }

    const bool strict = kwargs["strict"].cast<bool>();
    if (strict)
        SetOption(policy, POLICY_STRICT, 1, "strict");
    args["strict"] = strict;

    // Both key-size floors are passed on even when they equal the defaults, so the values in this
    // module decide rather than any the library starts with.
    const int64_t rsaBits = IntegerOf(kwargs["min_rsa_bits"], "min_rsa_bits");
    SetOption(policy, POLICY_MIN_RSA_BITS, rsaBits, "min_rsa_bits");
    args["min_rsa_bits"] = kwargs["min_rsa_bits"];

    const int64_t ecBits = IntegerOf(kwargs["min_ec_bits"], "min_ec_bits");
    SetOption(policy, POLICY_MIN_EC_BITS, ecBits, "min_ec_bits");
    args["min_ec_bits"] = kwargs["min_ec_bits"];

    // A policy the library cannot decide with (no publisher, nothing
    // trusted, ...) is refused now, with the library's reason, rather than
    // at every verification. This first use also makes the policy read-only.
    VerifyResult probe = EmptyVerifyResult();
    // Gives the probe a valid pointer to go with its length of 0.
    const uint8_t nothing = 0;
    VerifyMemory(policy, &nothing, 0, &probe);
    // An empty input cannot verify, so other failures are expected and ignored; this status alone
    // speaks of the policy itself. The reason is copied with its length bounded by the array.
    if (probe.status == VERIFY_ERR_POLICY)
        Refuse(std::string(probe.reason, strnlen(probe.reason, sizeof probe.reason)));

    Policy p;
    // The pointer is handed over as non-const, so the deleter can free it although users see a
    // const policy. Should the shared pointer fail to allocate its count, it calls the deleter
    // itself, so nothing leaks.
    p.trust = SharedTrust(made.release(), TrustFree());
    p.args = args;
    return p;
}

// Must agree with the py::arg defaults in DefinePolicy. If they drift apart, repr hides a value
// that is not the default, and unpickling fills a missing key differently from the constructor.
// Sequences are tuples here because Build records tuples, and a list would not compare equal to
// one.
py::dict DefaultArguments()
{
    py::dict d;
    d["publishers"] = py::tuple();
    d["any_publisher"] = false;
    d["thumbprints"] = py::tuple();
    d["anchors"] = py::tuple();
    d["builtin_roots"] = false;
    d["tsa_anchors"] = py::tuple();
    d["deny"] = py::tuple();
    d["signatures"] = "any";
    d["min_digest"] = "sha1";
    d["min_rsa_bits"] = 1024;
    d["min_ec_bits"] = 256;
    d["time"] = py::none();
    d["strict"] = false;
    return d;
}

Result VerifyOne(const Policy &p, py::handle source)
{
    // Declared outside the block that drops the GIL, so that its destructor, which may release a
    // Python buffer, runs once the GIL is held again.
    Source s = Source::From(source);
    Result r;
    // The library gets a record with cbSize already set. The call's return value is not used,
    // because the record carries the status.
    r.r = EmptyVerifyResult();
    {
        py::gil_scoped_release release;
        s.Verify(p.trust.get(), &r.r);
    }
    return r;
}

py::object InspectOne(const Policy &p, py::handle source)
{
    Source s = Source::From(source);
    SignatureReport *report = nullptr;
    {
        py::gil_scoped_release release;
        s.Inspect(p.trust.get(), &report);
    }
    // A report is expected whatever the verdict, so a null one is treated as memory running out
    // rather than as a refusal.
    if (report == nullptr)
        throw std::bad_alloc();
    // The report's ownership passes to MakeReport. PathText needs the GIL, so it is called after
    // the block; descriptors and bytes get an empty file name.
    return MakeReport(report, s.kind() == Source::Kind::kPath ? s.PathText() : std::string());
}

}  // namespace

// Returns a copy of the shared pointer, so the library's policy outlives the Python object for as
// long as the caller holds it.
SharedTrust TrustOf(py::handle policy) { return policy.cast<const Policy &>().trust; }

void DefinePolicy(py::module_ &m)
{
    py::class_<Policy> policy(m, "Policy",
                       "A prepared trust policy: whose files are accepted, what ends a chain, the floors and "
                       "the rules. Immutable; any number of threads may verify with one policy at once.");
    policy
        .def(py::init([](py::object publishers, bool any_publisher, py::object thumbprints, py::object anchors,
                         bool builtin_roots, py::object tsa_anchors, py::object deny, py::object signatures,
                         py::object min_digest, py::object min_rsa_bits, py::object min_ec_bits, py::object time,
                         bool strict) {
                 // Packs the typed parameters under the same names that a pickled state uses, so
                 // that Build has one form of input.
                 py::dict kwargs;
                 kwargs["publishers"] = publishers;
                 kwargs["any_publisher"] = any_publisher;
                 kwargs["thumbprints"] = thumbprints;
                 kwargs["anchors"] = anchors;
                 kwargs["builtin_roots"] = builtin_roots;
                 kwargs["tsa_anchors"] = tsa_anchors;
                 kwargs["deny"] = deny;
                 kwargs["signatures"] = signatures;
                 kwargs["min_digest"] = min_digest;
                 kwargs["min_rsa_bits"] = min_rsa_bits;
                 kwargs["min_ec_bits"] = min_ec_bits;
                 kwargs["time"] = time;
                 kwargs["strict"] = strict;
                 return Build(kwargs);
             }),
             py::kw_only(), py::arg("publishers") = py::tuple(), py::arg("any_publisher") = false,
             py::arg("thumbprints") = py::tuple(), py::arg("anchors") = py::tuple(),
             py::arg("builtin_roots") = false, py::arg("tsa_anchors") = py::tuple(), py::arg("deny") = py::tuple(),
             py::arg("signatures") = "any", py::arg("min_digest") = "sha1", py::arg("min_rsa_bits") = 1024,
             py::arg("min_ec_bits") = 256, py::arg("time") = py::none(), py::arg("strict") = false)
        .def("verify", &VerifyOne, py::arg("source"),
             "Verifies one file (a path, bytes-like object, descriptor or object with fileno()) and returns "
             "its Result. A verdict never raises; a source of a wrong type raises TypeError.")
        .def("inspect", &InspectOne, py::arg("source"),
             "Verifies one file as verify() does and returns the Report of what it holds.")
        .def("verify_many",
             [](const Policy &p, py::object sources, py::object jobs) { return VerifyMany(p.trust, sources, jobs); },
             py::arg("sources"), py::arg("jobs") = py::none(),
             "Verifies every source of an iterable on a pool of |jobs| threads (None: one per core) and "
             "yields (source, Result) in the order of the input.")
        .def("__repr__",
             [](const Policy &p) {
                 const py::dict defaults = DefaultArguments();
                 std::string text = "quarnel.Policy(";
                 bool first = true;
                 for (auto item : p.args) {
                     const std::string key = item.first.cast<std::string>();
                     py::object value = py::reinterpret_borrow<py::object>(item.second);
                     // Arguments equal to their default are left out:
                     // Policy(publishers=["Example"], strict=False) shows as
                     // quarnel.Policy(publishers=('Example',)). The comparison is exact, so
                     // min_digest="SHA1" is shown.
                     if (defaults.contains(key.c_str()) && py::object(defaults[key.c_str()]).equal(value))
                         continue;
                     std::string shown = py::repr(value).cast<std::string>();
                     // The recorded values are whole certificate files as bytes, far too long to
                     // print, so the number of tuple entries stands in for them.
                     if (key == "anchors" || key == "tsa_anchors")
                         shown = "(" + std::to_string(py::len(value)) + " certificates)";
                     text += (first ? "" : ", ") + key + "=" + shown;
                     first = false;
                 }
                 return text + ")";
             })
        .def(py::pickle([](const Policy &p) { return py::dict(p.args); },
                        [](const py::dict &state) {
                            // Starting from the defaults lets a state that lacks a key still
                            // unpickle, where Build would otherwise fail on the lookup.
                            py::dict kwargs = DefaultArguments();
                            for (auto item : state)
                                kwargs[item.first] = item.second;
                            return Build(kwargs);
                        }));
    // The construction arguments, read-only (anchors as the bytes read).
    for (const char *name : {"publishers", "any_publisher", "thumbprints", "anchors", "builtin_roots", "tsa_anchors",
                             "deny", "signatures", "min_digest", "min_rsa_bits", "min_ec_bits", "time", "strict"}) {
        // The getter outlives this loop, so it captures its own copy of the key. Each name here
        // must be one that Build records in |args|, or reading the property fails.
        const std::string key = name;
        policy.def_property_readonly(name, [key](const Policy &p) { return p.args[key.c_str()]; });
    }
}

}  // namespace quarnel_py
