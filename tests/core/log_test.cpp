// SPDX-License-Identifier: Apache-2.0
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Takes a plain function pointer, so only lambdas without captures fit. GoogleTest allows one
// stderr capture at a time, so the function passed in must not start its own.
std::string capture(void (*write)())
{
    testing::internal::CaptureStderr();
    write();
    return testing::internal::GetCapturedStderr();
}

// "Mmm dd hh:mm:ss": a month abbreviation, a day padded with a blank, the time with colons.
void expectStamp(const std::string& line)
{
    // 15 stamp characters and the blank after them make 16; a shorter line ends this helper before
    // the indexing below.
    ASSERT_GE(line.size(), 16u);
    const std::string stamp = line.substr(0, 15);
    EXPECT_TRUE(isupper(stamp[0]) && islower(stamp[1]) && islower(stamp[2])) << stamp;
    EXPECT_EQ(stamp[3], ' ');
    // "Mar  5" has a blank at index 4 and the digit at 5, "Mar 15" has digits at both.
    EXPECT_TRUE(stamp[4] == ' ' || isdigit(stamp[4])) << stamp;
    EXPECT_TRUE(isdigit(stamp[5])) << stamp;
    EXPECT_EQ(stamp[6], ' ');
    EXPECT_EQ(stamp[9], ':');
    EXPECT_EQ(stamp[12], ':');
    EXPECT_EQ(line[15], ' ');
}

TEST(TheLogLine, PrefixesTheFormatWithTheStampAndABlank)
{
    const std::string line = capture([] { logLine(stderr, "[quorind] ERROR (%d): unknown parameter\n", 42); });
    expectStamp(line);
    EXPECT_EQ(line.substr(16), "[quorind] ERROR (42): unknown parameter\n");
}

TEST(TheLogLine, WritesOnlyTheStampForAnEmptyFormat)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    const std::string line = capture([] { logLine(stderr, ""); });
#pragma GCC diagnostic pop
    // Exactly stamp and blank: the logger adds no newline of its own, so each format has to bring
    // one.
    ASSERT_EQ(line.size(), 16u);
    expectStamp(line);
}

TEST(TheLogLine, PrintsAPercentInsideAnArgumentUnchanged)
{
    // The conversions sit in the argument, not the format. If the finished text were used as a
    // format again, %s and %d would read arguments that were not passed and %n would write to
    // memory.
    const std::string line =
        capture([] { logLine(stderr, "[quorind] WARNING (%d): path %s\n", 7, "/tmp/100%s%d%n"); });
    EXPECT_EQ(line.substr(16), "[quorind] WARNING (7): path /tmp/100%s%d%n\n");
}

class TheLogLineOnAFixedDate : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        hadTz = tz != nullptr;
        // Copied, because the setenv below may invalidate the pointer getenv returned. hadTz keeps
        // an unset TZ apart from an empty one, which mean different things to the C library.
        savedTz = hadTz ? tz : "";
        setenv("TZ", "UTC0", 1);
        // localtime_r need not look at TZ by itself, so the change is applied here explicitly.
        tzset();
        // Keeps the contract of time(): the value is returned and also stored through the pointer
        // unless that is null.
        detail::logClock = [](time_t* out) -> time_t {
            const time_t fixed = 1772701623;  // 2026-03-05 09:07:03 UTC
            if (out != nullptr) {
                *out = fixed;
            }
            return fixed;
        };
    }
    void TearDown() override
    {
        detail::logClock = time;
        if (hadTz) {
            setenv("TZ", savedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Has to follow the restored variable, or the C library would keep using UTC0 for later
        // tests.
        tzset();
    }
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(TheLogLineOnAFixedDate, PadsADayBelowTenWithABlank)
{
    const std::string line = capture([] { logLine(stderr, "[quorind] ERROR (%d): x\n", 1); });
    EXPECT_EQ(line, "Mar  5 09:07:03 [quorind] ERROR (1): x\n");
}

// Under systemd the journal reads a line's priority off a "<N>" at its start, but only when the
// line goes to the stream JOURNAL_STREAM names; redirected elsewhere, the line stays as it was.
struct JournalCase {
    const char* name;
    const char* format;
    // How JOURNAL_STREAM relates to stderr: its own device and inode, the same device with the
    // next inode, text that is no such pair, or no variable at all.
    enum { Itself, Other, Malformed, Unset } stream;
    const char* expected;  // after the stamp and its blank, with the priority moved in front
};

TEST_F(TheLogLineOnAFixedDate, CarriesTheSyslogPriorityOnlyWhenWritingToTheJournal)
{
    // The first three rows map the level word to syslog severities: ERROR to 3, WARNING to 4 and
    // another word to 6. The rest keep the ERROR format and vary only the variable, so a missing
    // prefix can only come from the stream check.
    const std::vector<JournalCase> cases = {
        {"error", "[quorind] ERROR (%d): x\n", JournalCase::Itself, "<3>Mar  5 09:07:03 [quorind] ERROR (1): x\n"},
        {"warning", "[quorind] WARNING (%d): x\n", JournalCase::Itself, "<4>Mar  5 09:07:03 [quorind] WARNING (1): x\n"},
        {"other", "[quorind] NOTE (%d): x\n", JournalCase::Itself, "<6>Mar  5 09:07:03 [quorind] NOTE (1): x\n"},
        {"another stream", "[quorind] ERROR (%d): x\n", JournalCase::Other, "Mar  5 09:07:03 [quorind] ERROR (1): x\n"},
        {"malformed", "[quorind] ERROR (%d): x\n", JournalCase::Malformed, "Mar  5 09:07:03 [quorind] ERROR (1): x\n"},
        {"unset", "[quorind] ERROR (%d): x\n", JournalCase::Unset, "Mar  5 09:07:03 [quorind] ERROR (1): x\n"},
    };
    const char* saved = getenv("JOURNAL_STREAM");
    const std::string savedValue = saved != nullptr ? saved : "";
    for (const JournalCase& row : cases) {
        testing::internal::CaptureStderr();
        // Must come after the capture starts, since that points descriptor 2 at another file. For
        // device 2049 and inode 500, Itself names "2049:500" and Other "2049:501".
        struct stat info {};
        ASSERT_EQ(fstat(2, &info), 0);
        const unsigned long long inode = static_cast<unsigned long long>(info.st_ino) + (row.stream == JournalCase::Other ? 1 : 0);
        const std::string named = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" + std::to_string(inode);
        if (row.stream == JournalCase::Unset) {
            unsetenv("JOURNAL_STREAM");
        } else {
            setenv("JOURNAL_STREAM", row.stream == JournalCase::Malformed ? "journal" : named.c_str(), 1);
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The variable changes between rows of one process, so the logger has to notice a new
        // value from one call to the next.
        logLine(stderr, row.format, 1);
#pragma GCC diagnostic pop
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line, row.expected) << row.name;
    }
    if (saved != nullptr) {
        setenv("JOURNAL_STREAM", savedValue.c_str(), 1);
    } else {
        unsetenv("JOURNAL_STREAM");
    }
}

// The level macros write the same line a format with the level word would, the caller's source
// line in it, and give the journal the level's priority without reading it off the text: a message
// that itself starts like another level's line keeps its own level's priority.
TEST_F(TheLogLineOnAFixedDate, WritesEachLevelsHeadAndPriorityFromTheMacro)
{
    const char* saved = getenv("JOURNAL_STREAM");
    const std::string savedValue = saved != nullptr ? saved : "";
    struct MacroCase {
        const char* name;
        bool journal;
        void (*write)();
        int line;              // the source line of the call, which the line names in place of '@'
        std::string expected;  // after the stamp
    };
    const std::vector<MacroCase> cases = {
        // clang-format off
        {"error", false, [] { QUORIND_ERROR("couldn't %s: %d\n", "go", 5); }, __LINE__, "[quorind] ERROR (@): couldn't go: 5\n"},
        {"warning", false, [] { QUORIND_WARNING("%s\n", "100%s%d%n"); }, __LINE__, "[quorind] WARNING (@): 100%s%d%n\n"},
        {"info", false, [] { QUORIND_INFO("up\n"); }, __LINE__, "[quorind] INFO (@): up\n"},
        {"state", false, [] { QUORIND_STATE("state: %d clients\n", 2); }, 0, "[quorind] INFO: state: 2 clients\n"},
        {"error to the journal", true, [] { QUORIND_ERROR("x\n"); }, __LINE__, "<3>[quorind] ERROR (@): x\n"},
        {"warning to the journal", true, [] { QUORIND_WARNING("x\n"); }, __LINE__, "<4>[quorind] WARNING (@): x\n"},
        {"info to the journal", true, [] { QUORIND_INFO("[quorind] ERROR (1): x\n"); }, __LINE__, "<6>[quorind] INFO (@): [quorind] ERROR (1): x\n"},
        {"state to the journal", true, [] { QUORIND_STATE("%s", "[quorind] WARNING x\n"); }, 0, "<6>[quorind] INFO: [quorind] WARNING x\n"},
        {"a caller's line", true, [] { logLevelLine(stderr, LogLevel::Warning, 1234, "on %s\n", "behalf"); }, 0, "<4>[quorind] WARNING (1234): on behalf\n"},
        // clang-format on
    };
    for (const MacroCase& row : cases) {
        testing::internal::CaptureStderr();
        struct stat info {};
        ASSERT_EQ(fstat(2, &info), 0);
        if (row.journal) {
            const std::string itself = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                                       std::to_string(static_cast<unsigned long long>(info.st_ino));
            setenv("JOURNAL_STREAM", itself.c_str(), 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
        row.write();
        std::string written = testing::internal::GetCapturedStderr();
        const size_t stamp = written.find("Mar  5 09:07:03 ");
        ASSERT_NE(stamp, std::string::npos) << row.name << ": " << written;
        written.erase(stamp, 16);
        std::string expected = row.expected;
        const size_t at = expected.find('@');
        if (at != std::string::npos) {
            expected.replace(at, 1, std::to_string(row.line));
        }
        EXPECT_EQ(written, expected) << row.name;
    }
    if (saved != nullptr) {
        setenv("JOURNAL_STREAM", savedValue.c_str(), 1);
    } else {
        unsetenv("JOURNAL_STREAM");
    }
}

}  // namespace

// Lines logged while a DeferredLogLines lives on the thread go out when the outermost one ends,
// in order and whole; another thread's lines are not held back meanwhile.
TEST(DeferredLogLines, KeepTheThreadsLinesUntilTheOutermostEnds)
{
    testing::internal::CaptureStderr();
    {
        DeferredLogLines outer;
        logLine(stderr, "[quorind] ERROR (%d): first %s\n", 1, "line");
        {
            DeferredLogLines inner;
            logLine(stderr, "[quorind] WARNING (%d): second\n", 2);
        }
        std::thread other([] { logLine(stderr, "[quorind] ERROR (%d): from another thread\n", 3); });
        // Joined before the capture is read, so the other thread's line must have been written by
        // then, although this thread is still deferring.
        other.join();
        const std::string soFar = testing::internal::GetCapturedStderr();
        EXPECT_EQ(soFar.find("first"), std::string::npos) << "written while deferred: " << soFar;
        EXPECT_EQ(soFar.find("second"), std::string::npos) << "the inner one wrote: " << soFar;
        EXPECT_NE(soFar.find("): from another thread\n"), std::string::npos) << soFar;
        // A second capture starts while outer is still alive, so that what its destructor writes
        // at the closing brace lands here.
        testing::internal::CaptureStderr();
    }
    const std::string after = testing::internal::GetCapturedStderr();
    const size_t first = after.find("[quorind] ERROR (1): first line\n");
    const size_t second = after.find("[quorind] WARNING (2): second\n");
    ASSERT_NE(first, std::string::npos) << after;
    ASSERT_NE(second, std::string::npos) << after;
    EXPECT_LT(first, second);
    // Two newlines mean the two held lines came out once each, without the other thread's line.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;
}
