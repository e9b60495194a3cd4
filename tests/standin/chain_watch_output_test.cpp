// quorin-watch as a monitoring tool through the daemon and the stand-in: -o appends to a file and
// reopens it on SIGHUP (what logrotate needs), --count and --timeout end it with status 0.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "chain_fixture.h"

namespace {

// Opens `probe` in actors until `file` holds a line that mentions it. False when none did.
bool awaitProbeInFile(const std::string& file, const std::string& probe)
{
    close(open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (int attempt = 0; attempt < 50; ++attempt) {
        Actor actor = startOpen(probe, O_RDONLY);
        int error = -1;
        if (!finishActor(&actor, Millis(6000), &error)) {
            killActor(&actor);
            return false;
        }
        for (int look = 0; look < 10; ++look) {
            if (readWholeFile(file).find(probe) != std::string::npos) {
                return true;
            }
            usleep(20000);
        }
    }
    return false;
}

TEST_F(TheChain, WatchAppendsToItsFileAndReopensItOnHangUp)
{
    const std::string output = "/run/watch-output.json";
    const std::string rotated = output + ".1";
    unlink(rotated.c_str());
    std::ofstream(output) << "before\n";
    ChildProcess watch = startWatch({"--subtree", "--kinds", "open", "-o", output, WATCH_ROOT});
    ASSERT_TRUE(awaitProbeInFile(output, watched("x.probe"))) << readWholeFile("/run/watch.err") << readWholeFile(DAEMON_LOG);

    // logrotate moves the file away and sends SIGHUP: the lines go on in a new file.
    ASSERT_EQ(rename(output.c_str(), rotated.c_str()), 0);
    signalProcess(watch, SIGHUP);
    // The watch has reopened once the new file is there; an open before that may still be
    // written to the old one.
    for (int look = 0; look < 250 && access(output.c_str(), F_OK) != 0; ++look) {
        usleep(20000);
    }
    ASSERT_EQ(access(output.c_str(), F_OK), 0) << "SIGHUP made no new file";
    ASSERT_TRUE(awaitProbeInFile(output, watched("y.probe"))) << readWholeFile("/run/watch.err");
    int status = 0;
    EXPECT_FALSE(waitProcess(&watch, Millis(0), &status)) << "SIGHUP ended the watch";

    const std::string old = readWholeFile(rotated);
    EXPECT_EQ(old.rfind("before\n{\"v\":1,", 0), 0u) << "not appended to: " << old.substr(0, 80);
    EXPECT_EQ(old.find("y.probe"), std::string::npos);
    EXPECT_EQ(readWholeFile(output).find("x.probe"), std::string::npos);
    // Nothing goes to standard output.
    std::string line;
    EXPECT_FALSE(readLine(&watch, Millis(100), &line)) << line;

    signalProcess(watch, SIGTERM);
    ASSERT_TRUE(waitProcess(&watch, Millis(5000), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TheChain, WatchEndsAfterItsCount)
{
    ChildProcess watch = startWatch({"--subtree", "--kinds", "open", "--count", "5", WATCH_ROOT});
    const std::string file = watched("counted.txt");
    close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // Opens until five lines came (its registration may take a moment to be in force), then no
    // sixth: the watch ends, and its output with it.
    int lines = 0;
    std::string line;
    for (int attempt = 0; attempt < 200 && lines < 5; ++attempt) {
        Actor actor = startOpen(file, O_RDONLY);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(6000), &error));
        while (lines < 5 && readLine(&watch, Millis(30), &line)) {
            EXPECT_NE(line.find(file), std::string::npos) << line;
            ++lines;
        }
    }
    ASSERT_EQ(lines, 5);
    Actor more = startOpen(file, O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&more, Millis(6000), &error));
    EXPECT_FALSE(readLine(&watch, Millis(3000), &line)) << "a sixth line: " << line;
    int status = 0;
    ASSERT_TRUE(waitProcess(&watch, Millis(5000), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readWholeFile("/run/watch.err");
}

TEST_F(TheChain, WatchEndsAfterItsTimeout)
{
    const auto started = std::chrono::steady_clock::now();
    ChildProcess watch = startWatch({"--subtree", "--timeout", "1.5", WATCH_ROOT});
    int status = 0;
    ASSERT_TRUE(waitProcess(&watch, Millis(10000), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readWholeFile("/run/watch.err");
    EXPECT_GE(std::chrono::steady_clock::now() - started, Millis(1400));
}

}  // namespace
