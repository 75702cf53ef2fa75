// policy.cpp: thumbprints from the command line and anchor certificates from
// PEM files (read with OpenSSL), gathered into one VerifyPolicy.
#include "policy.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace qv {
namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate of the PEM file at |path|, as DER.
bool ReadPemCertificates(const std::string &path, std::vector<std::vector<uint8_t>> *out, std::string *error)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio) {
        *error = "cannot read " + path;
        return false;
    }
    size_t found = 0;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
        if (!cert)
            break;
        unsigned char *der = nullptr;
        const int n = i2d_X509(cert.get(), &der);
        if (n <= 0) {
            *error = "cannot encode a certificate of " + path;
            return false;
        }
        out->emplace_back(der, der + n);
        OPENSSL_free(der);
        ++found;
    }
    // The loop ends at the end of the file, or at a block that is not a
    // certificate or does not parse: only the end of the file is fine.
    const unsigned long last = ERR_peek_last_error();
    ERR_clear_error();
    if (found == 0 || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
        *error = found == 0 ? path + " holds no PEM certificate" : path + " holds a certificate that does not parse";
        return false;
    }
    return true;
}

}  // namespace

bool ParseThumbprint(std::string_view text, Thumbprint *out)
{
    constexpr std::string_view kOpensslPrefix = "sha1 fingerprint=";
    if (StartsWithNoCase(text, kOpensslPrefix))
        text.remove_prefix(kOpensslPrefix.size());
    size_t digits = 0;
    for (const char c : text) {
        if (c == ':' || c == ' ')
            continue;
        const int v = HexValue(c);
        if (v < 0 || digits == 2 * out->size())
            return false;
        if (digits % 2 == 0)
            (*out)[digits / 2] = static_cast<uint8_t>(v << 4);
        else
            (*out)[digits / 2] = static_cast<uint8_t>((*out)[digits / 2] | v);
        ++digits;
    }
    return digits == 2 * out->size();
}

bool Policy::Load(const Options &options, std::string *error)
{
    m_active = !options.publisher.empty() || !options.trust.empty() || !options.trustPem.empty();
    if (!options.publisher.empty())
        m_publisher = options.publisher.front();
    if (!options.trust.empty())
        m_keys = std::make_unique<uint8_t[][20]>(options.trust.size());
    for (size_t i = 0; i < options.trust.size(); ++i) {
        Thumbprint key{};
        if (!ParseThumbprint(options.trust[i], &key)) {
            *error = "--trust wants a SHA-1 thumbprint of 40 hex digits, not '" + options.trust[i] + "'";
            return false;
        }
        std::copy(key.begin(), key.end(), m_keys[i]);
    }
    for (const std::string &path : options.trustPem)
        if (!ReadPemCertificates(path, &m_anchorDer, error))
            return false;
    for (const auto &der : m_anchorDer) {
        m_anchors.push_back(der.data());
        m_anchorSizes.push_back(static_cast<uint32_t>(der.size()));
    }
    m_policy.publisher = m_publisher.empty() ? nullptr : m_publisher.c_str();
    m_policy.trustedKeys = m_keys.get();
    m_policy.trustedKeyCount = static_cast<uint32_t>(options.trust.size());
    m_policy.anchors = m_anchors.empty() ? nullptr : m_anchors.data();
    m_policy.anchorSizes = m_anchorSizes.empty() ? nullptr : m_anchorSizes.data();
    m_policy.anchorCount = static_cast<uint32_t>(m_anchors.size());
    return true;
}

}  // namespace qv
