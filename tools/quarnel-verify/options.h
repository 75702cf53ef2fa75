/* SPDX-License-Identifier: Apache-2.0 */
// options.h: the command line of quarnel-verify.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct Options {
    std::vector<std::string> publisher;   // --publisher, any number
    bool anyPublisher = false;            // --any-publisher
    std::vector<std::string> trust;       // --trust HEX, as given
    std::vector<std::string> trustPem;    // --trust-pem FILE
    bool builtinRoots = false;            // --builtin-roots
    std::string minDigest;                // --min-digest, as given; empty: the policy's default
    std::string minRsaBits;               // --min-rsa-bits, as given; empty: the policy's default
    std::string minEcBits;                // --min-ec-bits, as given; empty: the policy's default
    std::string signatures;               // --signatures first|any|all, as given; empty: the policy's default
    std::vector<std::string> deny;        // --deny HEX, as given
    bool strict = false;                  // --strict
    std::string time;                     // --time auto|none|now|signing|UNIX_SECONDS|YYYY-MM-DDTHH:MM:SSZ, as
                                          // given; empty: auto under a trust option, none under the built-in policy
    std::vector<std::string> tsaTrustPem; // --tsa-trust-pem FILE
    bool show = false;
    bool trace = false;
    bool json = false;
    bool recursive = false;
    unsigned jobs = 0;                    // 0: the number of cores
    std::vector<std::string> files;
};

enum class Parsed { kRun, kHelp, kVersion, kUsageError };

// Reads argv into |options|; on kUsageError |error| says what is wrong.
Parsed ParseOptions(int argc, char **argv, Options *options, std::string *error);

// The --help text.
std::string UsageText();

}  // namespace qv
