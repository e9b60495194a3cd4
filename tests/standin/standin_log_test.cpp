// SPDX-License-Identifier: Apache-2.0
// The stand-in's log after a rotation: SIGHUP opens the log file again by its name and the
// stand-in goes on serving, writing to the new file.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "standin_fixture.h"

namespace {

// Alive and not merely a zombie.
bool isRunning(pid_t pid)
{
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool fileShows(const std::string& path, const std::string& text, Millis limit = Millis(3000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (readWholeFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Millis(20));
    }
    return true;
}

// The log lies in the watched filesystem, so that the stand-in's own open of the new file is a
// permission event of a mark of its own: only the main loop answers it, which must not be the
// thread that opens.
class ARotatedStandInLog : public ConnectedStandIn {
protected:
    static constexpr const char* ROTATED = "/run/watch/kext.log";

    std::vector<std::string> standInArguments() override { return {"--verbose", "--log-file", ROTATED}; }
};

TEST_F(ARotatedStandInLog, IsOpenedAgainOnSighupAndTheStandInWritesThereAndGoesOn)
{
    const std::string reported = watched("reported");
    std::ofstream(watched("gated")) << "x";
    std::ofstream(reported) << "x";
    registerAndSettle(41, EVENT_KIND_OPEN | EVENT_HAS_PATH, reported);
    registerAndSettle(40, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, watched("gated"));
    signalProcess(*standIn.child(), SIGHUP);
    // A stand-in whose main thread waited on its own open would answer nothing from now on.
    settle();
    ASSERT_TRUE(isRunning(standIn.pid()));
    // Nothing of the file system is gated once the registration goes, so the test may read.
    ASSERT_EQ(daemon.deregisterEvent(40), 0);
    settle();
    ASSERT_TRUE(fileShows(ROTATED, "INFO: log reopened: /run/watch/kext.log")) << readWholeFile(STANDIN_LOG);

    // Lines after the reopen go to the new file only.
    const std::string before = readWholeFile(STANDIN_LOG);
    const auto reportAnOpen = [&] {
        Actor actor = startOpen(reported, O_RDONLY);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(5000), &error));
        StandInReport report;
        ASSERT_TRUE(nextReport(&report, Millis(3000)));
    };
    reportAnOpen();
    const std::string line = "on /run/watch/reported";
    EXPECT_TRUE(fileShows(ROTATED, line)) << readWholeFile(ROTATED);
    EXPECT_EQ(readWholeFile(STANDIN_LOG), before) << "the old file gets nothing more";

    // A rename, as logrotate does, then another SIGHUP: the next file takes the lines.
    ASSERT_EQ(rename(ROTATED, "/run/watch/kext.log.1"), 0);
    signalProcess(*standIn.child(), SIGHUP);
    ASSERT_TRUE(fileShows(ROTATED, "INFO: log reopened")) << readWholeFile("/run/watch/kext.log.1");
    reportAnOpen();
    EXPECT_TRUE(fileShows(ROTATED, line)) << readWholeFile(ROTATED);
    const std::string rotated = readWholeFile("/run/watch/kext.log.1");
    EXPECT_EQ(rotated.find(line), rotated.rfind(line)) << "one report before the rename:\n" << rotated;
    EXPECT_TRUE(isRunning(standIn.pid()));
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Watches of the acting process that come and go switch the reading priority each time; the log
// says so at most once a minute (every time with --verbose).
class APriorityThatChangesOften : public ConnectedStandIn {
protected:
    std::vector<std::string> standInArguments() override { return verbose ? std::vector<std::string>{"--verbose"}
                                                                           : std::vector<std::string>{}; }
    // The settling sentinel wants the acting process: real-time from the first settle. A
    // registration that asks for authorizations brings the normal priority, its withdrawal
    // real-time again.
    void switchThreeTimes()
    {
        const std::string file = watched("gated");
        std::ofstream(file) << "x";
        settle();  // real-time
        registerAndSettle(50, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, file);  // normal
        ASSERT_EQ(daemon.deregisterEvent(50), 0);  // real-time
        settle();
    }
    // The lines of this start of the stand-in.
    std::string thisStart()
    {
        const std::string log = readWholeFile(STANDIN_LOG);
        const size_t start = log.rfind("serving the control");
        return start == std::string::npos ? log : log.substr(start);
    }
    bool verbose = false;
};

TEST_F(APriorityThatChangesOften, IsSaidOnceAMinute)
{
    switchThreeTimes();
    const std::string log = thisStart();
    if (log.find("couldn't read file events at real-time priority") != std::string::npos) {
        GTEST_SKIP() << "the stand-in may not use real-time priority here";
    }
    EXPECT_EQ(occurrences(log, "reading file events at real-time priority"), 1u) << log;
    EXPECT_EQ(occurrences(log, "at normal priority again"), 0u) << log;
}

class AVerbosePriority : public APriorityThatChangesOften {
protected:
    void SetUp() override
    {
        verbose = true;
        APriorityThatChangesOften::SetUp();
    }
};

TEST_F(AVerbosePriority, IsSaidAtEachChange)
{
    switchThreeTimes();
    const std::string log = thisStart();
    if (log.find("couldn't read file events at real-time priority") != std::string::npos) {
        GTEST_SKIP() << "the stand-in may not use real-time priority here";
    }
    EXPECT_EQ(occurrences(log, "reading file events at real-time priority"), 2u) << log;
    EXPECT_EQ(occurrences(log, "at normal priority again"), 1u) << log;
}

TEST(AStandInWithoutALogFile, GoesOnAfterSighupAndSaysThereIsNothingToReopen)
{
    REQUIRE_SANDBOX();
    StandInProcess standIn;
    ASSERT_TRUE(standIn.start());
    signalProcess(*standIn.child(), SIGHUP);
    EXPECT_TRUE(fileShows(STANDIN_LOG, "SIGHUP: no log file to reopen")) << readWholeFile(STANDIN_LOG);
    EXPECT_TRUE(isRunning(standIn.pid()));
    int status = -1;
    ASSERT_TRUE(standIn.stop(Millis(3000), &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
