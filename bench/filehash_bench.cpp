// SPDX-License-Identifier: Apache-2.0
// filehash_bench.cpp: the image digest against the hash itself. For signed
// files of 256 MiB and 1 GiB in the page cache, GetFileHash with each digest
// beside EVP hashing the same bytes from memory, in the same run; then the
// ratio of the two, the peak memory of a process that only runs GetFileHash,
// and the read(2) calls per GiB. No pass/fail: it reports.
//
//   filehash_bench [--sizes=256,1024] [--types=0,1,2,3,4] [benchmark flags]
//   filehash_bench --make-file PATH SIZE [CHAIN.pem KEY.pem]
//
// --make-file only writes one signed file of SIZE (64K, 256M, 1G) and keeps it.
// The files go to $TMPDIR (or /tmp) and are deleted at exit.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarnel.h"

// The library's records are not wanted here: this definition takes them
// (ELF interposition) and drops them.
extern "C" void log_printf(int, int, const char *, ...) {}

namespace {

const char *const kTypeNames[] = {"SHA-1", "MD5", "SHA-256", "SHA-384", "SHA-512"};

// Files made for this run, removed at exit and on SIGINT/SIGTERM (kept as
// plain arrays so that the signal handler only calls unlink).
char g_createdPaths[16][512];
int g_createdCount = 0;

void Track(const std::string &path)
{
    if (g_createdCount < 16)
        std::snprintf(g_createdPaths[g_createdCount++], sizeof g_createdPaths[0], "%s", path.c_str());
}

void RemoveCreated()
{
    for (int i = 0; i < g_createdCount; ++i)
        unlink(g_createdPaths[i]);
}

void OnSignal(int sig)
{
    RemoveCreated();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// Data-directory entry 4 of the headers below: PE signature at 0x80, COFF
// header 20 bytes, directories at optional-header offset 112.
constexpr size_t kSecurityEntry = 0x84 + 20 + 112 + 4 * 8;

// Headers of a PE32+ EFI application with one initialised-data section of
// |dataSize| bytes (a multiple of 0x200) right after them.
std::vector<uint8_t> PeHeaders(uint32_t dataSize)
{
    std::vector<uint8_t> h(0x200, 0);
    h[0] = 'M';
    h[1] = 'Z';
    Put32(h, 0x3C, 0x80);
    h[0x80] = 'P';
    h[0x81] = 'E';
    const size_t coff = 0x84;
    Put16(h, coff + 0, 0x8664);  // Machine
    Put16(h, coff + 2, 1);       // NumberOfSections
    Put16(h, coff + 16, 240);    // SizeOfOptionalHeader
    Put16(h, coff + 18, 0x22);   // executable, large-address aware
    const size_t opt = coff + 20;
    Put16(h, opt + 0, 0x20B);
    Put32(h, opt + 8, dataSize);  // SizeOfInitializedData
    Put32(h, opt + 16, 0x1000);   // AddressOfEntryPoint
    Put32(h, opt + 20, 0x1000);   // BaseOfCode
    Put32(h, opt + 28, 0x1);      // ImageBase 0x100000000
    Put32(h, opt + 32, 0x1000);   // SectionAlignment
    Put32(h, opt + 36, 0x200);    // FileAlignment
    Put16(h, opt + 48, 1);        // MajorSubsystemVersion
    Put32(h, opt + 56, 0x1000 + ((dataSize + 0xFFF) & ~0xFFFu));  // SizeOfImage
    Put32(h, opt + 60, 0x200);    // SizeOfHeaders
    Put16(h, opt + 68, 10);       // EFI application
    Put32(h, opt + 108, 16);      // NumberOfRvaAndSizes
    const size_t section = opt + 240;
    std::memcpy(&h[section], ".data", 5);
    Put32(h, section + 8, dataSize);    // VirtualSize
    Put32(h, section + 12, 0x1000);     // VirtualAddress
    Put32(h, section + 16, dataSize);   // SizeOfRawData
    Put32(h, section + 20, 0x200);      // PointerToRawData
    Put32(h, section + 36, 0xC0000040); // initialised data, read, write
    return h;
}

std::string TempDir()
{
    const char *t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

bool HaveOsslsigncode() { return std::system("command -v osslsigncode >/dev/null 2>&1") == 0; }

// A signing key and self-signed certificate, made with the openssl CLI.
bool MakeSigner(const std::string &dir, std::string *cert, std::string *key)
{
    const std::string base = dir + "/quarnel-bench-" + std::to_string(getpid());
    *cert = base + "-cert.pem";
    *key = base + "-key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + *key + "' -out '" + *cert +
                                "' -subj /CN=quarnel-bench -days 2 >/dev/null 2>&1";
    Track(*cert);
    Track(*key);
    return std::system(command.c_str()) == 0;
}

// A PE image of |bytes| bytes before its table (a multiple of 0x200, at
// least 0x400) at |path|, signed with SHA-256 by osslsigncode when it is
// installed (else given a dummy certificate table); |cert| may hold a whole
// chain, every certificate of which is embedded. Returns |path|, or "" on
// failure.
std::string MakeSignedImage(const std::string &path, uint64_t bytes, bool sign, const std::string &cert,
                            const std::string &key)
{
    const uint32_t dataSize = static_cast<uint32_t>(bytes) - 0x200;
    const std::string unsignedPath = path + "-unsigned";
    Track(unsignedPath);
    {
        std::ofstream out(sign ? unsignedPath : path, std::ios::binary | std::ios::trunc);
        std::vector<uint8_t> headers = PeHeaders(dataSize);
        out.write(reinterpret_cast<const char *>(headers.data()), static_cast<std::streamsize>(headers.size()));
        std::vector<uint64_t> chunk((1 << 20) / 8);
        uint64_t x = 0x9E3779B97F4A7C15ull * ((bytes >> 20) + 1);
        for (uint32_t left = dataSize; left > 0;) {
            for (auto &w : chunk) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            const uint32_t n = left < (1u << 20) ? left : (1u << 20);
            out.write(reinterpret_cast<const char *>(chunk.data()), n);
            left -= n;
        }
        if (!sign) {
            // WIN_CERTIFICATE header and a few bytes; entry 4 points at it.
            const uint8_t table[16] = {16, 0, 0, 0, 0, 2, 2, 0, 0x30, 0x03, 0x02, 0x01, 0x05, 0, 0, 0};
            out.write(reinterpret_cast<const char *>(table), sizeof table);
        }
        if (!out)
            return "";
    }
    if (!sign) {
        std::fstream patch(path, std::ios::binary | std::ios::in | std::ios::out);
        uint8_t entry[8];
        const uint32_t offset = 0x200 + dataSize;
        const uint32_t size = 16;
        std::memcpy(entry, &offset, 4);  // little-endian hosts only
        std::memcpy(entry + 4, &size, 4);
        patch.seekp(kSecurityEntry);
        patch.write(reinterpret_cast<const char *>(entry), 8);
        return patch ? path : "";
    }
    const std::string command = "osslsigncode sign -certs '" + cert + "' -key '" + key + "' -h sha256 -in '" +
                                unsignedPath + "' -out '" + path + "' >/dev/null 2>&1";
    const bool ok = std::system(command.c_str()) == 0;
    unlink(unsignedPath.c_str());
    return ok ? path : "";
}

// A PE image of about |mib| MiB, as above.
std::string MakeSignedFile(const std::string &path, size_t mib, bool sign, const std::string &cert,
                           const std::string &key)
{
    return MakeSignedImage(path, static_cast<uint64_t>(mib) << 20, sign, cert, key);
}

// "64K", "256M", "1G" or a plain number of MiB, rounded down to a multiple of
// 0x200 (at least 0x400 and below 4 GiB); 0 when it is none of these.
uint64_t ParseSize(const char *text)
{
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    uint64_t unit = 1 << 20;
    if (end != nullptr && (*end == 'K' || *end == 'k'))
        unit = 1 << 10;
    else if (end != nullptr && (*end == 'G' || *end == 'g'))
        unit = 1 << 30;
    else if (end != nullptr && *end != '\0' && *end != 'M' && *end != 'm')
        return 0;
    const uint64_t bytes = static_cast<uint64_t>(n) * unit / 0x200 * 0x200;
    return bytes >= 0x400 && bytes < (uint64_t{1} << 32) ? bytes : 0;
}

// Puts |path| in the page cache as a read from disk would: the pages a
// writer left (osslsigncode writes in small pieces, which lays the cache out
// differently and copies out measurably slower) are flushed and dropped,
// then the file is read once.
void Recache(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    (void)fsync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
}

uint64_t FileSize(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Read system calls made by this process so far (syscr of /proc/self/io).
uint64_t ReadCalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:")
            return value;
    return 0;
}

// The file in memory, for the EVP baseline: the whole file, which is the
// digested bytes plus the 12 bytes of CheckSum and entry and the table (a few
// KiB in 256 MiB: the count is what matters for speed).
struct Loaded {
    std::string path;
    std::vector<uint8_t> bytes;
};
Loaded g_loaded;

const std::vector<uint8_t> &Load(const std::string &path)
{
    if (g_loaded.path != path) {
        g_loaded.bytes.clear();
        g_loaded.bytes.shrink_to_fit();
        std::ifstream in(path, std::ios::binary);
        g_loaded.bytes.resize(FileSize(path));
        in.read(reinterpret_cast<char *>(g_loaded.bytes.data()), static_cast<std::streamsize>(g_loaded.bytes.size()));
        g_loaded.path = path;
    }
    return g_loaded.bytes;
}

void BM_EvpFromMemory(benchmark::State &state, std::string path, HashType type)
{
    const std::vector<uint8_t> &bytes = Load(path);
    const EVP_MD *md = GetMDFromType(type);
    for (auto _ : state) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
        EVP_DigestFinal_ex(ctx, digest, &n);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_GetFileHash(benchmark::State &state, std::string path, HashType type, uint8_t is64)
{
    const uint64_t size = FileSize(path);
    uint64_t reads = 0;
    for (auto _ : state) {
        uint8_t digest[65] = {};
        uint32_t n = 0;
        const uint64_t before = ReadCalls();
        if (GetFileHash(path.c_str(), digest, &n, type, is64) != 0) {
            state.SkipWithError("GetFileHash failed");
            break;
        }
        reads += ReadCalls() - before;
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    if (state.iterations() > 0)
        state.counters["reads_per_GiB"] =
            static_cast<double>(reads) / static_cast<double>(state.iterations()) * double(1 << 30) / double(size);
}

// Keeps the medians for the summary, and prints as usual.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.aggregate_name == "median" || (r.repetitions <= 1 && r.run_type == Run::RT_Iteration)) {
                std::string name = r.run_name.function_name;
                m_seconds[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                auto it = r.counters.find("reads_per_GiB");
                if (it != r.counters.end())
                    m_reads[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_seconds;
    std::map<std::string, double> m_reads;
};

// Peak RSS (KiB) of a fresh process that runs GetFileHash once on |path|.
long ProbeRss(const std::string &self, const std::string &path, HashType type)
{
    const std::string command = "'" + self + "' --rss-probe '" + path + "' " + std::to_string(type);
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    long kib = -1;
    if (std::fscanf(p, "%ld", &kib) != 1)
        kib = -1;
    pclose(p);
    return kib;
}

int RssProbe(const char *path, const char *type)
{
    uint8_t digest[65] = {};
    uint32_t n = 0;
    const int32_t r = GetFileHash(path, digest, &n, static_cast<HashType>(std::atoi(type)), 1);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld %d\n", ru.ru_maxrss, r);
    return r == 0 ? 0 : 1;
}

// For make-data.sh: makes the signed file at |path| (kept)
// of |size| (see ParseSize), signed with |certs| (a PEM chain, leaf first)
// and |key| when given, else with a throwaway self-signed certificate.
int MakeFileOnly(const char *path, const char *size, const char *certs, const char *key)
{
    std::atexit(RemoveCreated);
    const uint64_t bytes = ParseSize(size);
    if (bytes == 0) {
        std::fprintf(stderr, "--make-file: bad size %s (64K, 256M, 1G)\n", size);
        return 2;
    }
    const bool sign = HaveOsslsigncode();
    std::string cert = certs != nullptr ? certs : "";
    std::string pkey = key != nullptr ? key : "";
    if (certs == nullptr && sign && !MakeSigner(TempDir(), &cert, &pkey))
        return 1;
    if (certs != nullptr && !sign) {
        std::fprintf(stderr, "--make-file: osslsigncode is not installed\n");
        return 1;
    }
    if (MakeSignedImage(path, bytes, sign, cert, pkey).empty())
        return 1;
    Recache(path);
    return 0;
}

std::vector<long> ParseList(const std::string &text)
{
    std::vector<long> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::atol(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--rss-probe") == 0)
        return RssProbe(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--make-file") == 0)
        return MakeFileOnly(argv[2], argv[3], nullptr, nullptr);
    if (argc == 6 && std::strcmp(argv[1], "--make-file") == 0)
        return MakeFileOnly(argv[2], argv[3], argv[4], argv[5]);

    std::vector<long> sizes = {256, 1024};
    std::vector<long> types = {HASH_SHA1, HASH_MD5, HASH_SHA256, HASH_SHA384, HASH_SHA512};
    // Defaults: five repetitions, interleaved at random so that a change in
    // the machine's load hits both sides alike; medians only.
    static char kRepetitions[] = "--benchmark_repetitions=5";
    static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
    static char kAggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char *> rest = {argv[0], kRepetitions, kInterleave, kAggregates};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sizes=", 8) == 0)
            sizes = ParseList(argv[i] + 8);
        else if (std::strncmp(argv[i], "--types=", 8) == 0)
            types = ParseList(argv[i] + 8);
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    std::atexit(RemoveCreated);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    const bool sign = HaveOsslsigncode();
    std::string cert, key;
    if (sign && !MakeSigner(TempDir(), &cert, &key)) {
        std::fprintf(stderr, "openssl could not make the signing certificate\n");
        return 1;
    }
    std::map<long, std::string> files;
    for (long mib : sizes) {
        const std::string name =
            TempDir() + "/quarnel-bench-" + std::to_string(getpid()) + "-" + std::to_string(mib) + ".efi";
        Track(name);
        const std::string path = MakeSignedFile(name, static_cast<size_t>(mib), sign, cert, key);
        if (path.empty()) {
            std::fprintf(stderr, "could not make the %ld MiB file\n", mib);
            return 1;
        }
        files[mib] = path;
        Recache(path);
    }
    {
        // The first 4 KiB of a file, for the memory baseline.
        const std::string small = files.begin()->second + ".small";
        Track(small);
        std::ifstream in(files.begin()->second, std::ios::binary);
        std::vector<char> head(4096);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::memset(&head[kSecurityEntry], 0, 8);  // no table: the digest ends at the file's end
        std::ofstream(small, std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
    }
    std::printf("files: %s, %s\n", sign ? "signed by osslsigncode (SHA-256)" : "unsigned (osslsigncode missing), dummy table",
                TempDir().c_str());

    for (long type : types)
        for (long mib : sizes) {
            const std::string suffix = std::string(kTypeNames[type]) + "/" + std::to_string(mib) + "MiB";
            benchmark::RegisterBenchmark(("EvpFromMemory/" + suffix).c_str(), BM_EvpFromMemory, files[mib],
                                         static_cast<HashType>(type))
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
            benchmark::RegisterBenchmark(("GetFileHash/" + suffix).c_str(), BM_GetFileHash, files[mib],
                                         static_cast<HashType>(type), uint8_t{1})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
        }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_loaded = Loaded{};

    std::printf("\nratio = in-memory EVP time / GetFileHash time (1.0: GetFileHash runs at the hash's speed)\n");
    std::printf("%-10s %8s %12s %14s %7s %14s\n", "digest", "size", "EVP s/GiB", "GetFileHash", "ratio", "reads/GiB");
    for (long type : types)
        for (long mib : sizes) {
            const std::string suffix = std::string(kTypeNames[type]) + "/" + std::to_string(mib) + "MiB";
            const double evp = reporter.m_seconds["EvpFromMemory/" + suffix];
            const double file = reporter.m_seconds["GetFileHash/" + suffix];
            const double perGiB = 1024.0 / static_cast<double>(mib);
            std::printf("%-10s %6ldMiB %12.3f %12.3f s %7.3f %14.0f\n", kTypeNames[type], mib, evp * perGiB,
                        file * perGiB, file > 0 ? evp / file : 0.0, reporter.m_reads["GetFileHash/" + suffix]);
        }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::printf("\npeak RSS of a process that runs GetFileHash (SHA-256) once:\n");
        std::printf("  %10s: %ld KiB\n", "4 KiB file", ProbeRss(self, files.begin()->second + ".small", HASH_SHA256));
        for (long mib : sizes)
            std::printf("  %6ld MiB file: %ld KiB\n", mib, ProbeRss(self, files[mib], HASH_SHA256));
    }
    RemoveCreated();
    return 0;
}
