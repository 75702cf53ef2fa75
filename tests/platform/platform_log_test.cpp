// SPDX-License-Identifier: Apache-2.0
// The platform's logging stand-in: priorities, joined byte dumps per thread,
// escaped control characters, with the trace asked for (QUARNEL_TRACE=1, set
// by the test). This program takes syslog itself (ELF
// interposition), so it sees exactly what the stand-in sends.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quarnel/log_printf.h>

namespace {

// Guards g_lines, because one test logs from two threads.
std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_lines;

void Take(int priority, const char *format, va_list ap)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, ap);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(priority, buf);
}

// Hands over the captured lines and empties the list. Tests call it first to drop what came before
// them.
std::vector<std::pair<int, std::string>> Lines()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto out = g_lines;
    g_lines.clear();
    return out;
}

}  // namespace

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Take(priority, format, ap);
    va_end(ap);
}

extern "C" void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Take(priority, format, ap);
    va_end(ap);
}

namespace {

TEST(PlatformLog, PrioritiesMapToWarningAndDebug)
{
    Lines();
    // A first argument of 9 must arrive as LOG_DEBUG and 2 as LOG_WARNING. The final newline ends
    // the line and is not part of the text.
    log_printf(9, 5, "%s.%d.%s: trace %d\n", "a.cpp", 1, "F", 7);
    log_printf(2, 5, "%s.%d.%s: failure\n", "a.cpp", 2, "F");
    auto lines = Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(LOG_DEBUG, lines[0].first);
    EXPECT_EQ("a.cpp.1.F: trace 7", lines[0].second);
    EXPECT_EQ(LOG_WARNING, lines[1].first);
    EXPECT_EQ("a.cpp.2.F: failure", lines[1].second);
}

TEST(PlatformLog, ByteDumpIsJoinedIntoOneLine)
{
    Lines();
    // No newline yet, so this opens a pending line. Later pieces lose their own prefix when
    // joined: just 0a, ff and 00 are added.
    log_printf(9, 5, "%s.%d.%s: hash of file = ", "h.cpp", 10, "GetFileHash");
    for (int b : {0x0a, 0xff, 0x00})
        log_printf(9, 5, "%s.%d.%s: %02x", "h.cpp", 11, "GetFileHash", b);
    EXPECT_TRUE(Lines().empty()) << "a dump is held until its line ends";
    log_printf(9, 5, "%s.%d.%s: \n", "h.cpp", 12, "GetFileHash");
    auto lines = Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("h.cpp.10.GetFileHash: hash of file = 0aff00", lines[0].second);
}

TEST(PlatformLog, ControlCharactersAreEscaped)
{
    Lines();
    // The newline inside the argument is data and becomes \x0a; only the one at the end of the
    // format finishes the line.
    log_printf(9, 5, "%s.%d.%s: name=%s\n", "x.cpp", 3, "F", "evil\nx.cpp.1.F: forged\t");
    auto lines = Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("x.cpp.3.F: name=evil\\x0ax.cpp.1.F: forged\\x09", lines[0].second);
}

TEST(PlatformLog, DumpsOfTwoThreadsStaySeparate)
{
    Lines();
    log_printf(9, 5, "%s.%d.%s: main ", "m.cpp", 1, "F");
    std::thread other([] {
        log_printf(9, 5, "%s.%d.%s: other ", "o.cpp", 1, "G");
        log_printf(9, 5, "%s.%d.%s: 01", "o.cpp", 2, "G");
        log_printf(9, 5, "%s.%d.%s: \n", "o.cpp", 3, "G");
    });
    // Joining while main's line is still pending fixes the order: the other thread's line is
    // complete and sent first.
    other.join();
    log_printf(9, 5, "%s.%d.%s: 02", "m.cpp", 2, "F");
    log_printf(9, 5, "%s.%d.%s: \n", "m.cpp", 3, "F");
    auto lines = Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("o.cpp.1.G: other 01", lines[0].second);
    EXPECT_EQ("m.cpp.1.F: main 02", lines[1].second);
}

TEST(PlatformLog, OverlongLineIsSentInPieces)
{
    Lines();
    std::string chunk(1000, 'x');
    for (int i = 0; i < 5; ++i)
        log_printf(9, 5, "%s", chunk.c_str());
    log_printf(9, 5, "\n");
    auto lines = Lines();
    // Five chunks make 5000 bytes, sent as 4096 and the remaining 904.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(4096u, lines[0].second.size());
    EXPECT_EQ(5000u - 4096u, lines[1].second.size());
}

// A record too long for the stand-in (a certificate name can make one) is
// cut and ends its line: the records after it keep their own lines and
// prefixes, whether it stood alone or continued a pending dump.
TEST(PlatformLog, CutRecordEndsItsLine)
{
    const std::string name(3000, 'n');
    Lines();
    log_printf(9, 5, "%s.%d.%s: subject = %s\n", "x.cpp", 1, "AddCertificate", name.c_str());
    log_printf(9, 5, "%s.%d.%s: next\n", "x.cpp", 2, "AddCertificate");
    log_printf(9, 5, "%s.%d.%s: dump ", "h.cpp", 3, "F");
    // This record has no newline; being cut is what ends the line, so the warning after it starts
    // a new one.
    log_printf(9, 5, "%s.%d.%s: %s", "h.cpp", 4, "F", name.c_str());
    log_printf(2, 5, "%s.%d.%s: after\n", "h.cpp", 5, "F");
    auto lines = Lines();
    ASSERT_EQ(4u, lines.size());
    // A record is cut at 2047 bytes. The prefix and "subject = " take 34, which leaves 2013 of the
    // name.
    EXPECT_EQ("x.cpp.1.AddCertificate: subject = " + name.substr(0, 2047 - 34), lines[0].second);
    EXPECT_EQ("x.cpp.2.AddCertificate: next", lines[1].second);
    // The prefix of a continuation does not count towards the limit, so 2047 bytes of the name
    // follow the 16 already pending.
    EXPECT_EQ("h.cpp.3.F: dump " + name.substr(0, 2047), lines[2].second);
    EXPECT_EQ(LOG_WARNING, lines[3].first);
    EXPECT_EQ("h.cpp.5.F: after", lines[3].second);
}

}  // namespace
