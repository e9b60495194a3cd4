#include "core/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::string capture(void (*write)())
{
    testing::internal::CaptureStderr();
    write();
    return testing::internal::GetCapturedStderr();
}

// "Mmm dd hh:mm:ss": a month abbreviation, a day padded with a blank, the time with colons.
void expectStamp(const std::string& line)
{
    ASSERT_GE(line.size(), 16u);
    const std::string stamp = line.substr(0, 15);
    EXPECT_TRUE(isupper(stamp[0]) && islower(stamp[1]) && islower(stamp[2])) << stamp;
    EXPECT_EQ(stamp[3], ' ');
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
    ASSERT_EQ(line.size(), 16u);
    expectStamp(line);
}

TEST(TheLogLine, PrintsAPercentInsideAnArgumentUnchanged)
{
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
        savedTz = hadTz ? tz : "";
        setenv("TZ", "UTC0", 1);
        tzset();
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

}  // namespace
