// policy.h: the verification policy of --publisher, --trust and --trust-pem,
// owned by the tool for the whole run and only read by the verifications.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "quarnel.h"

namespace qv {

using Thumbprint = std::array<uint8_t, 20>;

// A SHA-1 thumbprint as 40 hex digits; colons and spaces between them are
// allowed, and so is the "SHA1 Fingerprint=" that openssl x509 puts first.
bool ParseThumbprint(std::string_view text, Thumbprint *out);

class Policy {
public:
    // Builds the policy of |options|; false with |error| set for a bad
    // thumbprint or a PEM file that cannot be read or holds no certificate.
    bool Load(const Options &options, std::string *error);

    // The policy to verify with, or nullptr for the built-in one (no policy
    // option given).
    const VerifyPolicy *Get() const { return m_active ? &m_policy : nullptr; }

private:
    bool m_active = false;
    std::string m_publisher;
    std::unique_ptr<uint8_t[][20]> m_keys;
    std::vector<std::vector<uint8_t>> m_anchorDer;
    std::vector<const uint8_t *> m_anchors;
    std::vector<uint32_t> m_anchorSizes;
    VerifyPolicy m_policy{};
};

}  // namespace qv
