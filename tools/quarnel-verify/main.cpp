// SPDX-License-Identifier: Apache-2.0
// main.cpp: quarnel-verify: verifies the Authenticode signature of PE files
// with libquarnel, N files at a time, and prints the answers in the order of
// the arguments (and of the sorted walk) whatever N is.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inputs.h"
#include "inspect.h"
#include "options.h"
#include "output.h"
#include "policy.h"
#include "quarnel.h"
#include "trace.h"

namespace qv {
namespace {

constexpr int kExitVerified = 0;
constexpr int kExitNotVerified = 1;
constexpr int kExitTrouble = 2;

// The progress line appears from this many files on, on a terminal only.
constexpr size_t kProgressMinFiles = 16;

// What one file gives: its text for stdout and stderr, and its status.
struct Result {
    std::string out;
    std::string err;
    int status = kExitVerified;
    bool counted = true;  // false for a walked file that is not a PE image
};

Result Process(const Item &item, const Options &options, const Policy &policy)
{
    Result result;
    Outcome outcome;
    outcome.path = item.path;
    UniqueFd fd;
    std::vector<uint8_t> bytes;  // standard input that is not a regular file
    switch (OpenFile(item, &fd, &bytes, &outcome.error)) {
    case Check::kSkip:
        result.counted = false;
        return result;
    case Check::kError:
        outcome.status = VERIFY_ERR_IO;
        result.status = kExitTrouble;
        result.err = ErrorLine(outcome);
        if (options.json)
            result.out = JsonLine(outcome);
        return result;
    case Check::kVerify:
        break;
    }

    // One open: the verdict and everything printed about the file come from
    // this descriptor (or these bytes), from the one report the library makes
    // while it verifies, so that nothing printed can describe another file
    // than the verdict's.
    ReportPtr report;
    std::vector<Record> records;
    {
        // The records are kept only for --trace: formatting every one of
        // them costs more than the rest of the tool's own work on a small file.
        std::optional<Capture> capture;
        if (options.trace)
            capture.emplace();
        // The messages name the file by its path, not by the descriptor's
        // number (which depends on what else is open) or "(memory)".
        SignatureReport *made = nullptr;
        if (fd.Get() >= 0)
            outcome.verified = InspectFdNamed(policy.Get(), fd.Get(), item.path.c_str(), &made) == 0;
        else
            outcome.verified =
                InspectMemoryNamed(policy.Get(), bytes.data(), bytes.size(), item.path.c_str(), &made) == 0;
        report.reset(made);
        if (capture)
            records = capture->Take();
    }
    if (report) {
        outcome.verified = report->verified != 0;
        outcome.status = report->status;
        if (!outcome.verified)
            outcome.reason = std::string(FieldText(report->reason));
    } else {
        // No report: the library ran out of memory (or refused the call).
        outcome.verified = false;
        outcome.status = VERIFY_ERR_MEMORY;
        outcome.reason = "the library could not make a report of the file";
    }
    outcome.report = report.get();
    // A read failure or no memory says nothing about the file's signature.
    const bool trouble = !outcome.verified && (outcome.status == VERIFY_ERR_IO || outcome.status == VERIFY_ERR_MEMORY ||
                                               outcome.status == VERIFY_ERR_POLICY);
    result.status = outcome.verified ? kExitVerified : trouble ? kExitTrouble : kExitNotVerified;
    if (options.trace) {
        result.err = "trace of " + EscapeControls(item.path) + ":\n";
        for (const std::string &line : TraceLines(records))
            result.err += "  " + line + "\n";
    }
    if (options.show)
        result.out = ShowBlock(outcome, policy);
    else if (options.json)
        result.out = JsonLine(outcome);
    else
        result.out = PlainLine(outcome);
    return result;
}

// Shows "done / total files, N files/s" on stderr, at most ten times a
// second, and takes it away before anything else is written.
class Progress {
public:
    Progress(size_t total, bool enabled) : m_total(total), m_enabled(enabled) {}

    void Clear()
    {
        if (m_shown)
            std::fputs("\r\033[K", stderr);
        m_shown = false;
    }

    void Update(size_t done)
    {
        if (!m_enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (m_shown && now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        const double seconds = std::chrono::duration<double>(now - m_start).count();
        std::fprintf(stderr, "\r\033[K%zu / %zu files, %.0f files/s", done, m_total,
                     seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
        m_shown = true;
    }

private:
    size_t m_total;
    bool m_enabled;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

int Run(const Options &options, const Policy &policy)
{
    const std::vector<Item> items = ExpandArguments(options.files, options.recursive);
    std::vector<Result> results(items.size());
    std::vector<char> ready(items.size(), 0);
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<size_t> next{0};

    unsigned jobs = options.jobs != 0 ? options.jobs : std::thread::hardware_concurrency();
    if (jobs == 0)
        jobs = 1;
    if (jobs > items.size())
        jobs = static_cast<unsigned>(items.size() > 0 ? items.size() : 1);

    // One job runs on this thread: a worker would cost its stack, its own
    // malloc arena and the hand-overs, a sizeable share of one small file.
    const bool here = jobs == 1;
    std::vector<std::thread> workers;
    for (unsigned w = 0; !here && w < jobs; ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < items.size(); i = next++) {
                Result r = Process(items[i], options, policy);
                std::lock_guard<std::mutex> lock(mutex);
                results[i] = std::move(r);
                ready[i] = 1;
                cv.notify_one();
            }
        });

    Progress progress(items.size(), !options.trace && items.size() >= kProgressMinFiles && isatty(STDERR_FILENO));
    int status = kExitVerified;
    for (size_t i = 0; i < items.size(); ++i) {
        Result r;
        if (here) {
            r = Process(items[i], options, policy);
        } else {
            std::unique_lock<std::mutex> lock(mutex);
            while (!ready[i]) {
                cv.wait_for(lock, std::chrono::milliseconds(100));
                lock.unlock();
                progress.Update(i);
                lock.lock();
            }
            r = std::move(results[i]);
        }
        if (r.counted && (!r.out.empty() || !r.err.empty())) {
            progress.Clear();
            // stdout first for a file's answer; its errors and trace after,
            // with stdout flushed so that both keep their order when joined.
            std::fwrite(r.out.data(), 1, r.out.size(), stdout);
            if (!r.err.empty()) {
                std::fflush(stdout);
                std::fwrite(r.err.data(), 1, r.err.size(), stderr);
            }
        }
        if (r.status > status)
            status = r.status;
        progress.Update(i + 1);
    }
    for (std::thread &t : workers)
        t.join();
    progress.Clear();
    if (std::fflush(stdout) != 0)
        return kExitTrouble;
    return status;
}

}  // namespace
}  // namespace qv

int main(int argc, char **argv)
{
    qv::Options options;
    std::string error;
    switch (qv::ParseOptions(argc, argv, &options, &error)) {
    case qv::Parsed::kHelp:
        std::fputs(qv::UsageText().c_str(), stdout);
        return qv::kExitVerified;
    case qv::Parsed::kVersion:
        std::printf("quarnel-verify %s\n", QUARNEL_VERSION);
        return qv::kExitVerified;
    case qv::Parsed::kUsageError:
        std::fprintf(stderr, "quarnel-verify: %s\nTry 'quarnel-verify --help'.\n", qv::EscapeControls(error).c_str());
        return qv::kExitTrouble;
    case qv::Parsed::kRun:
        break;
    }
    qv::Policy policy;
    if (!policy.Load(options, &error)) {
        std::fprintf(stderr, "quarnel-verify: %s\n", qv::EscapeControls(error).c_str());
        return qv::kExitTrouble;
    }
    return qv::Run(options, policy);
}
