// SPDX-License-Identifier: Apache-2.0
// policy.cpp: the run's TrustPolicy: thumbprints from the command line,
// anchors from PEM files (decoded by the library), floors, the rule, the
// deny list, strict mode, and the library's built-in policy as a prepared
// one when no trust option is given.
#include "policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "inspect.h"

namespace qv {
namespace {

// A PEM file larger than this is refused (a CA bundle is a few hundred KiB).
constexpr off_t kMaxPemFileSize = 16 * 1024 * 1024;

// Turns the text of the trust options into one filled TrustPolicy. Small parsers check a value and
// convert it to bytes or an enum value; Policy::Load passes the results to the library and stops
// at the first failure with an error text. After a false return the policy may be half filled and
// must not be used. Load also keeps the signature rule and the anchor count of each --trust-pem
// file, from which AnchorSource finds a path again, so Load has to run first.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// This relies on the GNU strerror_r, which returns a char pointer and may leave |buffer|
// untouched, so the return value is used and never the buffer itself.
std::string ErrnoText(int error)
{
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);
}

// The whole of the PEM file at |path|: a regular file, opened without
// blocking, of at most kMaxPemFileSize bytes.
bool ReadPemFile(const std::string &path, std::string *text, std::string *error)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type check below works on the descriptor, so
    // it judges the same file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + ErrnoText(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot read " + path + ": not a regular file";
    } else if (st.st_size > kMaxPemFileSize) {
        *error = "cannot read " + path + ": larger than 16 MiB";
    } else {
        // The cast loses nothing, as the size is at most kMaxPemFileSize here. It is taken once,
        // so a file that grows during the read gives no more than this many bytes.
        text->resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text->size()) {
            const ssize_t n = pread(fd, text->data() + done, text->size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        text->resize(done);  // a file that shrank meanwhile gives what it still holds
        ok = true;
    }
    close(fd);
    return ok;
}

bool SetOption(TrustPolicy *policy, int32_t option, int64_t value)
{
    return TrustPolicySetOption(policy, option, value) == 0;
}

// Hex digits with colons and spaces between them; false past |maxDigits| or
// for a character that is neither.
bool ParseHexDigits(std::string_view text, size_t maxDigits, std::vector<uint8_t> *out, size_t *digits)
{
    std::vector<uint8_t> bytes;
    size_t n = 0;
    // Separators do not count as digits, so 20 pairs joined by colons give n == 40. Empty text
    // succeeds with zero digits; the callers refuse it by its count.
    for (const char c : text) {
        if (c == ':' || c == ' ')
            continue;
        const int v = HexDigit(c);
        if (v < 0 || n == maxDigits)
            return false;
        // An even n opens a byte with its high half and the next digit fills the low half: "a1b"
        // gives 0xa1, 0xb0 and n == 3. Such a half-filled byte does not get past the callers, as
        // the counts they accept are all even.
        if (n % 2 == 0)
            bytes.push_back(static_cast<uint8_t>(v << 4));
        else
            bytes.back() = static_cast<uint8_t>(bytes.back() | v);
        ++n;
    }
    *out = std::move(bytes);
    *digits = n;
    return true;
}

// The digits after openssl's "SHA1 Fingerprint=" or "sha256 Fingerprint=",
// and how many that prefix asks for (0 without one).
std::string_view StripFingerprintPrefix(std::string_view text, size_t *want)
{
    *want = 0;
    // The 17 and 19 characters cut off below are the lengths of the two prefixes with their equals
    // signs, and have to change with them.
    if (StartsWithNoCase(text, "sha1 fingerprint=")) {
        *want = 40;
        return text.substr(17);
    }
    if (StartsWithNoCase(text, "sha256 fingerprint=")) {
        *want = 64;
        return text.substr(19);
    }
    return text;
}

}  // namespace

bool ParseThumbprint(std::string_view text, std::vector<uint8_t> *out)
{
    size_t want = 0;  // digits the prefix asks for; 0: 40 or 64
    text = StripFingerprintPrefix(text, &want);
    std::vector<uint8_t> bytes;
    size_t digits = 0;
    if (!ParseHexDigits(text, 64, &bytes, &digits))
        return false;
    // A prefix fixes the length: 40 digits after "sha256 Fingerprint=" are refused, though 40 pass
    // without a prefix. |out| is written after this test, so a refused text leaves it as it was.
    if (want != 0 ? digits != want : digits != 40 && digits != 64)
        return false;
    *out = std::move(bytes);
    return true;
}

bool ParseDenyDigest(std::string_view text, std::vector<uint8_t> *out)
{
    size_t want = 0;
    text = StripFingerprintPrefix(text, &want);
    std::vector<uint8_t> bytes;
    size_t digits = 0;
    if (!ParseHexDigits(text, 128, &bytes, &digits))
        return false;
    if (want != 0 ? digits != want : digits != 40 && digits != 64 && digits != 96 && digits != 128)
        return false;
    *out = std::move(bytes);
    return true;
}

bool ParseDigestName(std::string_view text, HashType *out)
{
    static constexpr struct {
        const char *name;
        HashType type;
    } kNames[] = {{"md5", HASH_MD5}, {"sha1", HASH_SHA1}, {"sha256", HASH_SHA256}, {"sha384", HASH_SHA384},
                  {"sha512", HASH_SHA512}};
    for (const auto &n : kNames) {
        // Equal size plus a matching prefix compares the whole name without regard to case:
        // "SHA256" matches, "sha2" does not.
        if (text.size() == std::strlen(n.name) && StartsWithNoCase(text, n.name)) {
            *out = n.type;
            return true;
        }
    }
    return false;
}

bool ParseTimeOption(std::string_view text, int32_t *pPolicy, int64_t *pValue, bool *pValueSet)
{
    *pValueSet = false;
    static constexpr struct {
        const char *name;
        int32_t policy;
    } kNames[] = {{"auto", TIME_AUTO}, {"none", TIME_NONE}, {"now", TIME_NOW}, {"signing", TIME_SIGNING}};
    for (const auto &n : kNames) {
        if (text == n.name) {
            *pPolicy = n.policy;
            return true;
        }
    }
    const auto digits = [&](size_t at, size_t n, int *out) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9')
                return false;
            v = v * 10 + (text[i] - '0');
        }
        *out = v;
        return true;
    };
    int64_t value = 0;
    if (!text.empty() && text.size() <= 12 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        for (char c : text)
            value = value * 10 + (c - '0');
    } else {
        // YYYY-MM-DDTHH:MM:SSZ, every field in range (read back to check).
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        if (text.size() != 20 || !digits(0, 4, &y) || text[4] != '-' || !digits(5, 2, &mo) || text[7] != '-' ||
            !digits(8, 2, &d) || text[10] != 'T' || !digits(11, 2, &h) || text[13] != ':' || !digits(14, 2, &mi) ||
            text[16] != ':' || !digits(17, 2, &s) || text[19] != 'Z')
            return false;
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        const time_t t = timegm(&tm);
        struct tm back {};
        if (gmtime_r(&t, &back) == nullptr || back.tm_year != y - 1900 || back.tm_mon != mo - 1 ||
            back.tm_mday != d || back.tm_hour != h || back.tm_min != mi || back.tm_sec != s)
            return false;
        value = static_cast<int64_t>(t);
    }
    *pPolicy = TIME_AT;
    *pValue = value;
    *pValueSet = true;
    return true;
}

bool Policy::Load(const Options &options, std::string *error)
{
    const bool anyTrust = !options.trust.empty() || !options.trustPem.empty() || options.builtinRoots;
    // No trust option: the library's built-in policy (its publisher, its
    // roots, its floors and rule, no date), to which the other options add.
    m_policy.reset(anyTrust ? TrustPolicyCreate() : TrustPolicyCreateBuiltin());
    TrustPolicy *policy = m_policy.get();
    if (policy == nullptr) {
        *error = anyTrust ? "out of memory" : "cannot prepare the built-in policy";
        return false;
    }
    if (options.anyPublisher && !SetOption(policy, POLICY_ANY_PUBLISHER, 1)) {
        *error = "cannot set --any-publisher";
        return false;
    }
    // A trust of the user's with no --publisher expects the built-in one.
    if (anyTrust && options.publisher.empty() && !options.anyPublisher && TrustPolicyAddBuiltinPublisher(policy) != 0) {
        *error = "cannot prepare the built-in publisher";
        return false;
    }
    for (const std::string &name : options.publisher) {
        if (TrustPolicyAddPublisher(policy, name.c_str()) != 0) {
            *error = "--publisher wants a commonName of at most 255 bytes, not '" + name + "'";
            return false;
        }
    }
    for (const std::string &text : options.trust) {
        std::vector<uint8_t> digest;
        if (!ParseThumbprint(text, &digest)) {
            *error = "--trust wants a SHA-1 or SHA-256 thumbprint (40 or 64 hex digits), not '" + text + "'";
            return false;
        }
        if (TrustPolicyAddThumbprint(policy, digest.data(), static_cast<uint32_t>(digest.size())) != 0) {
            *error = "--trust wants the thumbprint of a certificate, not '" + text + "'";
            return false;
        }
    }
    for (const std::string &path : options.trustPem) {
        std::string text;
        if (!ReadPemFile(path, &text, error))
            return false;
        // Certificates the library cannot use (an ECDSA root in a bundle) are
        // skipped; a file without a single usable one is a mistake.
        uint32_t added = 0;
        if (TrustPolicyAddAnchorsPem(policy, text.data(), text.size(), &added) != 0) {
            *error = text.find("-----BEGIN CERTIFICATE-----") == std::string::npos
                         ? path + " holds no PEM certificate"
                         : path + " holds no certificate that can be a trust anchor";
            return false;
        }
        m_anchorFiles.emplace_back(added, path);
    }
    for (const std::string &path : options.tsaTrustPem) {
        std::string text;
        if (!ReadPemFile(path, &text, error))
            return false;
        uint32_t added = 0;
        if (TrustPolicyAddTimestampAnchorsPem(policy, text.data(), text.size(), &added) != 0) {
            *error = text.find("-----BEGIN CERTIFICATE-----") == std::string::npos
                         ? path + " holds no PEM certificate"
                         : path + " holds no certificate that can be a trust anchor";
            return false;
        }
    }
    // Dates as the file's own loader judges them under a trust the user
    // names; the built-in policy keeps its own (none: a device may have no clock).
    const std::string when = !options.time.empty() ? options.time : anyTrust ? "auto" : "";
    if (!when.empty()) {
        int32_t time = TIME_NONE;
        int64_t value = 0;
        bool valueSet = false;
        if (!ParseTimeOption(when, &time, &value, &valueSet) || !SetOption(policy, POLICY_TIME, time) ||
            (valueSet && !SetOption(policy, POLICY_TIME_VALUE, value))) {
            *error = "--time wants auto, none, now, signing, Unix seconds or YYYY-MM-DDTHH:MM:SSZ, not '" + when + "'";
            return false;
        }
    }
    if (options.builtinRoots && TrustPolicyAddBuiltinRoots(policy) != 0) {
        *error = "cannot add the built-in roots";
        return false;
    }
    if (!options.minDigest.empty()) {
        HashType type = HASH_NONE;
        if (!ParseDigestName(options.minDigest, &type) || !SetOption(policy, POLICY_MIN_DIGEST, type)) {
            *error = "--min-digest wants md5, sha1, sha256, sha384 or sha512, not '" + options.minDigest + "'";
            return false;
        }
    }
    for (const std::string &text : options.deny) {
        std::vector<uint8_t> digest;
        if (!ParseDenyDigest(text, &digest)) {
            *error = "--deny wants a digest of 40, 64, 96 or 128 hex digits, not '" + text + "'";
            return false;
        }
        // 20 and 32 bytes may be a thumbprint or an image digest; 48 and 64
        // bytes only an image digest.
        const int32_t kind = digest.size() <= 32 ? DENY_ANY : DENY_IMAGE_DIGEST;
        if (TrustPolicyDeny(policy, kind, digest.data(), static_cast<uint32_t>(digest.size())) != 0) {
            *error = "--deny wants the digest of a certificate or an image, not '" + text + "'";
            return false;
        }
    }
    // Without --signatures the policy keeps its rule: any for the user's
    // trust, signature 0 for the built-in policy.
    if (!options.signatures.empty()) {
        static constexpr struct {
            const char *name;
            int32_t rule;
        } kRules[] = {{"first", SIGNATURES_FIRST}, {"any", SIGNATURES_ANY}, {"all", SIGNATURES_ALL}};
        const auto *found = std::find_if(std::begin(kRules), std::end(kRules),
                                         [&](const auto &r) { return options.signatures == r.name; });
        if (found == std::end(kRules)) {
            *error = "--signatures wants first, any or all, not '" + options.signatures + "'";
            return false;
        }
        if (!SetOption(policy, POLICY_SIGNATURES, found->rule)) {
            *error = "cannot set the rule of --signatures";
            return false;
        }
    }
    if (options.strict && !SetOption(policy, POLICY_STRICT, 1)) {
        *error = "cannot set --strict";
        return false;
    }
    if (!options.minRsaBits.empty()) {
        const std::string &text = options.minRsaBits;
        char *end = nullptr;
        errno = 0;
        const long long bits = std::strtoll(text.c_str(), &end, 10);
        if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' ||
            !SetOption(policy, POLICY_MIN_RSA_BITS, bits)) {
            *error = "--min-rsa-bits wants a number of bits from 0 to 16384, not '" + text + "'";
            return false;
        }
    }
    if (!options.minEcBits.empty()) {
        const std::string &text = options.minEcBits;
        char *end = nullptr;
        errno = 0;
        const long long bits = std::strtoll(text.c_str(), &end, 10);
        if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' ||
            !SetOption(policy, POLICY_MIN_EC_BITS, bits)) {
            *error = "--min-ec-bits wants a number of bits from 0 to 521, not '" + text + "'";
            return false;
        }
    }
    return true;
}

std::string Policy::AnchorSource(int32_t index) const
{
    if (index < 0)
        return {};
    uint32_t first = 0;
    // The counts are laid end to end. With 3 anchors from the first file and 2 from the second,
    // index 4 fails 4 - 0 < 3, then passes 4 - 3 < 2 and gives the second file; index 5 gives an
    // empty string. |index| is at least |first| at each test, so the unsigned subtraction cannot
    // wrap.
    for (const auto &[count, path] : m_anchorFiles) {
        if (static_cast<uint32_t>(index) - first < count)
            return path;
        first += count;
    }
    return {};
}

}  // namespace qv
