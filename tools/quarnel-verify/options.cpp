// SPDX-License-Identifier: Apache-2.0
// options.cpp: the command line of quarnel-verify (getopt_long: options and
// files in any order, "--" ends the options).
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qv {
namespace {

// Turns argv into an Options object, or into an error text for the caller to show, and holds the
// help text. ParseOptions lets getopt_long walk the options and copies each value over as text;
// only the job count, held to kMaxJobs, becomes a number here, through ParseJobs. Once the options
// end, the remaining words become the files, and then the rules that span several options are
// checked. OptionName turns getopt's option code back into the spelling used in messages. The scan
// runs on getopt's process-wide variables, so two parses must not run at once.
constexpr unsigned kMaxJobs = 1024;

// Codes for options that have no short letter. They start at 256, above every character code, so
// none can collide with 'j', 'r', 'h', 'V' or the ':' that getopt_long returns. OptionName uses
// the same boundary to tell the two kinds apart, so a new code must stay at 256 or higher; the
// order among them does not matter.
enum LongOnly {
    kPublisher = 256, kTrust, kTrustPem, kBuiltinRoots, kMinDigest, kMinRsaBits, kMinEcBits, kSignatures, kDeny, kStrict,
    kShow, kTrace, kJson, kTime, kTsaTrustPem, kAnyPublisher
};

// Accepts plain decimal from 1 to kMaxJobs and writes *jobs only on success: "8" gives 8, while
// "", "0", "1025" and "4x" return false and leave the old value in place.
bool ParseJobs(const char *text, unsigned *jobs)
{
    // strtoul by itself skips leading blanks and takes a sign, and would wrap "-1" round to a huge
    // number. Requiring a digit first rules out these forms and the empty string.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // For "4x" the conversion stops at 'x', so *end is not the terminator. Zero is refused because
    // Options::jobs uses 0 for "number of cores", which is what leaving the option out gives.
    if (errno != 0 || *end != '\0' || value == 0 || value > kMaxJobs)
        return false;
    *jobs = static_cast<unsigned>(value);
    return true;
}

// "--name" of a long option, "-c" of a short one.
std::string OptionName(const struct option *options, int value)
{
    // The table ends at the entry with a null name. The 256 test keeps a letter from matching its
    // long twin: 'j' is also the code of "jobs", yet it is reported as "-j", even if the user
    // typed --jobs.
    for (const struct option *o = options; o->name != nullptr; ++o)
        if (o->val == value && value >= 256)
            return std::string("--") + o->name;
    return std::string("-") + static_cast<char>(value);
}

}  // namespace

// Adjacent literals join into one string. The text is not generated from the option table, so an
// option, limit or combination rule changed in ParseOptions has to be changed here by hand too.
std::string UsageText()
{
    return "Usage: quarnel-verify [options] FILE...\n"
           "Verify the Authenticode signature of each PE file (\"-\": standard input):\n"
           "one line per file,\n"
           "  FILE: verified: PUBLISHER (signature N of M, DIGEST[, timestamp TIME])\n"
           "  FILE: not verified (CODE): STATUS: REASON\n"
           "\n"
           "Policy (without --publisher, --any-publisher, --trust, --trust-pem and\n"
           "--builtin-roots: the built-in policy, its publisher and its table of trusted\n"
           "roots, with no date checked):\n"
           "      --publisher NAME   an accepted commonName of the signing certificate\n"
           "                         (repeatable; any one matches; without it: the\n"
           "                         built-in publisher, Pravik Technology Inc.)\n"
           "      --any-publisher    accept the signing certificate whatever its\n"
           "                         commonName (the line names it); every other rule\n"
           "                         holds; needs a trust option, refuses --publisher\n"
           "      --trust HEX        the SHA-1 (40 hex digits) or SHA-256 (64) thumbprint\n"
           "                         of a certificate that ends the chain (repeatable;\n"
           "                         colons, spaces and openssl's \"SHA1 Fingerprint=\" allowed)\n"
           "      --trust-pem FILE   every certificate in the PEM file is a trust anchor\n"
           "                         that may complete the chain (repeatable)\n"
           "      --builtin-roots    trust the built-in table of roots as well\n"
           "      --min-digest NAME  the weakest digest accepted: md5, sha1, sha256,\n"
           "                         sha384 or sha512 (default sha1; md5 under the\n"
           "                         built-in policy)\n"
           "      --min-rsa-bits N   the smallest RSA key accepted on the chain, in bits\n"
           "                         (default 1024; none under the built-in policy)\n"
           "      --min-ec-bits N    the smallest EC key accepted on the chain, in bits:\n"
           "                         256 (P-256), 384 (P-384) or 521 (P-521); default 256\n"
           "      --signatures RULE  which signatures decide: first (signature 0), any\n"
           "                         (one that verifies is enough) or all (every one must);\n"
           "                         default any; first under the built-in policy\n"
           "      --deny HEX         refuse a file when this digest is the SHA-1 (40 hex\n"
           "                         digits) or SHA-256 (64) thumbprint of a certificate of\n"
           "                         any of its signatures, or its image digest in the\n"
           "                         algorithm of that length (40, 64, 96 or 128 digits),\n"
           "                         whatever the signatures use and whatever the rule\n"
           "                         (repeatable)\n"
           "      --strict           refuse bytes the signature does not cover beyond the\n"
           "                         padding the format allows (for files you sign yourself)\n"
           "      --time WHEN        when every certificate of the chain must be valid:\n"
           "                         auto (the default under a trust option: an EFI image\n"
           "                         without dates, as firmware; any other image at its\n"
           "                         signing time, as Windows), none (no date is checked;\n"
           "                         the built-in policy's default), now, signing (the time\n"
           "                         of a verified timestamp of the signature, else now),\n"
           "                         or a time as Unix seconds or YYYY-MM-DDTHH:MM:SSZ\n"
           "      --tsa-trust-pem FILE  every certificate in the PEM file is a trust anchor\n"
           "                         for timestamps only (repeatable; without it the\n"
           "                         policy's own trust serves for timestamps)\n"
           "  --trust and --trust-pem replace the built-in table; --builtin-roots adds it\n"
           "  back. --publisher and --any-publisher need at least one of the three.\n"
           "\n"
           "Output:\n"
           "      --show             the file's layout, and what each signature holds and\n"
           "                         what was decided about it: its verdict, publisher,\n"
           "                         digest and time first, then its digests,\n"
           "                         certificates, where the chain ends, its timestamps\n"
           "                         with their certificates, and what to trust for one\n"
           "                         that did not verify\n"
           "      --trace            the library's trace of each verification on stderr\n"
           "      --json             one JSON object per line and file, each signature and\n"
           "                         the layout findings in it (schema_version 1, as\n"
           "                         quarnel-verify.schema.json describes it)\n"
           "\n"
           "Files:\n"
           "  -j, --jobs N           verify N files at a time (default: the number of cores)\n"
           "  -r, --recursive        walk directories: every regular file that begins with\n"
           "                         \"MZ\", in sorted order; symbolic links are not followed\n"
           "\n"
           "  -h, --help             this text\n"
           "  -V, --version          the library's version\n"
           "\n"
           "Exit status: 0 when every file verified, 1 when any did not, 2 for a usage\n"
           "error or a file that cannot be read.\n";
}

// Returns at the first problem found, with *error set. By then *options may already hold earlier
// values, so use it only after kRun. The values append to or overwrite what *options holds, so
// pass a fresh object.
Parsed ParseOptions(int argc, char **argv, Options *options, std::string *error)
{
    // The null flag pointer in each entry makes getopt_long return the last field as its result.
    // The entries with 'j', 'r', 'h' and 'V' therefore share a case with their short forms. The
    // all-null entry ends the table, both for getopt_long and for OptionName.
    static const struct option kLong[] = {
        {"publisher", required_argument, nullptr, kPublisher},
        {"any-publisher", no_argument, nullptr, kAnyPublisher},
        {"trust", required_argument, nullptr, kTrust},
        {"trust-pem", required_argument, nullptr, kTrustPem},
        {"builtin-roots", no_argument, nullptr, kBuiltinRoots},
        {"min-digest", required_argument, nullptr, kMinDigest},
        {"min-rsa-bits", required_argument, nullptr, kMinRsaBits},
        {"min-ec-bits", required_argument, nullptr, kMinEcBits},
        {"signatures", required_argument, nullptr, kSignatures},
        {"deny", required_argument, nullptr, kDeny},
        {"strict", no_argument, nullptr, kStrict},
        {"time", required_argument, nullptr, kTime},
        {"tsa-trust-pem", required_argument, nullptr, kTsaTrustPem},
        {"show", no_argument, nullptr, kShow},
        {"trace", no_argument, nullptr, kTrace},
        {"json", no_argument, nullptr, kJson},
        {"jobs", required_argument, nullptr, 'j'},
        {"recursive", no_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Stops getopt_long from printing its own messages; the caller gets the text through *error
    // instead.
    opterr = 0;
    // Scanning starts after the program name, even if getopt was used before in this process.
    optind = 1;
    for (;;) {
        // The leading ':' makes a missing value come back as ':' rather than '?', so it gets its
        // own message below. "j:" means that -j takes a value; r, h and V take none.
        const int c = getopt_long(argc, argv, ":j:rhV", kLong, nullptr);
        // -1 means that no options are left or that "--" was reached.
        if (c == -1)
            break;
        switch (c) {
        case kPublisher:
            // Repeatable options append, so their order on the command line is kept. Here optarg
            // is not null, because the table marks the option as required_argument.
            options->publisher.emplace_back(optarg);
            break;
        case kAnyPublisher:
            options->anyPublisher = true;
            break;
        case kTrust:
            options->trust.emplace_back(optarg);
            break;
        case kTrustPem:
            options->trustPem.emplace_back(optarg);
            break;
        case kBuiltinRoots:
            options->builtinRoots = true;
            break;
        case kMinDigest:
            // For options with a single value, a later use replaces the earlier one. The text is
            // stored unchecked, so a misspelt digest name still passes this parser.
            options->minDigest = optarg;
            break;
        case kMinRsaBits:
            options->minRsaBits = optarg;
            break;
        case kMinEcBits:
            options->minEcBits = optarg;
            break;
        case kSignatures:
            options->signatures = optarg;
            break;
        case kDeny:
            options->deny.emplace_back(optarg);
            break;
        case kStrict:
            options->strict = true;
            break;
        case kTime:
            options->time = optarg;
            break;
        case kTsaTrustPem:
            options->tsaTrustPem.emplace_back(optarg);
            break;
        case kShow:
            options->show = true;
            break;
        case kTrace:
            options->trace = true;
            break;
        case kJson:
            options->json = true;
            break;
        case 'j':
            // A refused number leaves options->jobs as it was, and the message quotes the text as
            // typed.
            if (!ParseJobs(optarg, &options->jobs)) {
                *error = "-j wants a number of files from 1 to " + std::to_string(kMaxJobs) + ", not '" +
                         optarg + "'";
                return Parsed::kUsageError;
            }
            break;
        case 'r':
            options->recursive = true;
            break;
        case 'h':
            // Help and version return at once, so the checks after the loop do not apply and
            // "--help" works without a file. Options are read in order: a bad option before --help
            // still gives the usage error.
            return Parsed::kHelp;
        case 'V':
            return Parsed::kVersion;
        // optopt holds the code of the option that lacks its value. A final "--trust" gives 257,
        // which OptionName turns into "--trust"; a final "-j" gives "-j".
        case ':':
            *error = "option " + OptionName(kLong, optopt) + " needs a value";
            return Parsed::kUsageError;
        // For an unknown short option optopt is the letter, so -x is reported as "-x". For an
        // unknown long option it is 0, and the word is taken from argv[optind - 1], as getopt_long
        // has already stepped past it. The bounds test keeps that index inside argv.
        default:
            *error = "unknown option " +
                     (optopt != 0 ? OptionName(kLong, optopt)
                                  : std::string(optind > 0 && optind <= argc ? argv[optind - 1] : ""));
            return Parsed::kUsageError;
        }
    }
    // By default GNU getopt_long moves the non-option words behind the options, so the files start
    // at optind even when they were mixed in. Their relative order is kept.
    for (int i = optind; i < argc; ++i)
        options->files.emplace_back(argv[i]);
    // An empty name can come from an unset shell variable, as in --publisher "$NAME". Each one is
    // checked, since the option can be repeated.
    for (const std::string &name : options->publisher) {
        if (name.empty()) {
            *error = "--publisher wants a name";
            return Parsed::kUsageError;
        }
    }
    // A publisher alone would trust nothing: every file would be refused.
    const bool anyTrust = !options->trust.empty() || !options->trustPem.empty() || options->builtinRoots;
    // Only the three options in anyTrust count; --tsa-trust-pem does not, as its anchors serve
    // timestamps alone.
    if (!options->publisher.empty() && !anyTrust) {
        *error = "--publisher trusts nothing by itself: add --trust, --trust-pem or --builtin-roots";
        return Parsed::kUsageError;
    }
    // The two contradict each other: one limits the accepted names, the other lifts the limit.
    // With no trust option either, the check above has already returned its own message.
    if (options->anyPublisher && !options->publisher.empty()) {
        *error = "--any-publisher and --publisher cannot be combined";
        return Parsed::kUsageError;
    }
    // The built-in policy keeps its publisher: any publisher is for a trust
    // the user names.
    if (options->anyPublisher && !anyTrust) {
        *error = "--any-publisher trusts nothing by itself: add --trust, --trust-pem or --builtin-roots";
        return Parsed::kUsageError;
    }
    if (options->show && options->json) {
        *error = "--show and --json cannot be combined";
        return Parsed::kUsageError;
    }
    // Standard input is not a silent default; it has to be asked for with "-".
    if (options->files.empty()) {
        *error = "no files given";
        return Parsed::kUsageError;
    }
    // Standard input can be read through only once, so a second "-" would find nothing left. The
    // comparison is on the exact text: "./-" is an ordinary file name.
    if (std::count(options->files.begin(), options->files.end(), "-") > 1) {
        *error = "- (standard input) can be given once";
        return Parsed::kUsageError;
    }
    // kRun vouches for the combination of options, the job count and non-empty publisher names.
    // Thumbprints, digest names, key sizes, times and the existence of files remain for the caller
    // to check.
    return Parsed::kRun;
}

}  // namespace qv
