// Watchers that fall behind, through the daemon and the stand-in: quorin-watch whose output
// nobody reads for a while stops reading the daemon. When it asks for no authorizations it is
// kept, and says how many reports the daemon dropped for it; when it answers authorizations it
// is removed, since the processes it gates would wait for it. A journal that cannot be written
// is an error at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_fixture.h"

namespace {

// Long names make large reports: fewer files fill the daemon's bound.
const std::string NAME_TAIL(200, 'n');

std::string stormFile(const std::string& folder, int index)
{
    return folder + "/" + std::to_string(index) + "-" + NAME_TAIL;
}

// A child that opens and closes the files makeFiles made once each (distinct files: fanotify
// merges the queued events of one file and one process), pausing a moment after every hundred
// so that the stand-in's fanotify queue never overflows; it exits with 0 once done, or with the
// errno of the first open that failed. With `rounds` > 1 it goes through them that many times.
pid_t startOpenStorm(const std::string& folder, int count, int rounds = 1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < count; ++i) {
                const int fd = open(stormFile(folder, i).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    _exit(errno);
                }
                close(fd);
                if (i % 100 == 99) {
                    usleep(500);
                }
            }
        }
        _exit(0);
    }
    return pid;
}

// `count` empty files in a new `folder`; false when one could not be made.
bool makeFiles(const std::string& folder, int count)
{
    if (mkdir(folder.c_str(), 0755) != 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const int fd = open(stormFile(folder, i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return false;
        }
        close(fd);
    }
    return true;
}

// True once the child exited with 0 within limit; kills it otherwise.
bool awaitStorm(pid_t pid, Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(Millis(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

std::string daemonLog()
{
    return readWholeFile(DAEMON_LOG);
}

// Enough opens that their reports (some 300 bytes each) pass the daemon's bound for a slow reader
// (4 MiB) twice over, beside what the pipes and socket buffers hold.
constexpr int STORM_OPENS = 40000;

TEST_F(TheChain, WatchWhoseOutputIsNotReadIsKeptAndToldHowManyReportsItLost)
{
    const std::string folder = watched("busy");
    ASSERT_TRUE(makeFiles(folder, STORM_OPENS));
    ChildProcess watch = startWatch({"--subtree", "--kinds", "open", WATCH_ROOT});
    ASSERT_TRUE(awaitProbe(&watch, watched("x.probe")));

    // Nobody reads the watch's output meanwhile: it blocks in its write, and stops reading.
    const pid_t storm = startOpenStorm(folder, STORM_OPENS);
    ASSERT_GT(storm, 0);
    ASSERT_TRUE(awaitStorm(storm, Millis(60000)));
    // Past the daemon's stall limit (5 s) with the watch still not read.
    std::this_thread::sleep_for(Millis(6500));
    int status = 0;
    ASSERT_FALSE(waitProcess(&watch, Millis(0), &status)) << "the watch ended: " << status;
    const std::string log = daemonLog();
    EXPECT_EQ(log.find("removing it"), std::string::npos) << log;
    EXPECT_NE(log.find("reads too slowly"), std::string::npos) << log;

    // Read on: the reports that waited, then one line with the count, whose sum with the
    // reports of the storm's files makes every open of the storm.
    long long reports = 0;
    long long dropped = 0;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + Millis(60000);
    while (dropped == 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(readLine(&watch, Millis(10000), &line)) << reports << " reports read";
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        ASSERT_EQ(event.value("v", 0), 1) << line;
        if (event.contains("dropped")) {
            dropped = event["dropped"].get<long long>();
            EXPECT_TRUE(event.contains("time")) << line;
            EXPECT_FALSE(event.contains("path")) << line;
        } else if (event.value("path", "").rfind(folder + "/", 0) == 0) {
            ++reports;
        }
    }
    EXPECT_GT(dropped, 0);
    // Every open is a report or counted as dropped, unless the kernel's own queue overflowed
    // before the stand-in could read it (a sanitizer's build can be that slow): the kernel counts
    // nothing then, and the stand-in says so in its log. Nothing is ever counted twice.
    const std::string standInLog = readWholeFile(STANDIN_LOG);
    if (standInLog.find("the fanotify queue overflowed") == std::string::npos) {
        EXPECT_EQ(reports + dropped, STORM_OPENS) << reports << " reports, " << dropped << " dropped";
    } else {
        EXPECT_LE(reports + dropped, STORM_OPENS) << reports << " reports, " << dropped << " dropped";
        fprintf(stderr, "[test] the kernel's queue overflowed: %lld of %d opens neither reported nor counted\n",
                static_cast<long long>(STORM_OPENS - reports - dropped), STORM_OPENS);
    }

    // And it watches on.
    EXPECT_TRUE(awaitProbe(&watch, watched("after.probe")));
    EXPECT_FALSE(waitProcess(&watch, Millis(0), &status));
}

TEST_F(TheChain, WatchThatAnswersAuthorizationsAndStopsReadingIsRemoved)
{
    const std::string folder = watched("gated");
    ASSERT_TRUE(makeFiles(folder, 1000));
    ChildProcess watch = startWatch({"--subtree", "--kinds", "open", "--auth", "allow", WATCH_ROOT});
    ASSERT_TRUE(awaitProbe(&watch, watched("x.probe")));

    // Its output is not read: once its pipe is full it answers no more, and each open then waits
    // for the stand-in's deadline; the daemon removes the client that lets deadline after
    // deadline pass. Many openers at once, so that many answers are owed at a time.
    std::vector<pid_t> storms;
    for (int i = 0; i < 40; ++i) {
        storms.push_back(startOpenStorm(folder, 1000, 1000));
        ASSERT_GT(storms.back(), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + Millis(60000);
    bool removed = false;
    while (!removed && std::chrono::steady_clock::now() < deadline) {
        removed = daemonLog().find("removing it") != std::string::npos;
        std::this_thread::sleep_for(Millis(100));
    }
    for (const pid_t storm : storms) {
        kill(storm, SIGKILL);
        int status = 0;
        waitpid(storm, &status, 0);
    }
    EXPECT_TRUE(removed) << daemonLog();
    EXPECT_EQ(daemonLog().find("reads too slowly"), std::string::npos) << daemonLog();
}

TEST_F(TheChain, JournalThatCannotBeWrittenEndsTheWatchAtOnce)
{
    // The sandbox's /run has no journal.
    unlink("/run/systemd/journal/socket");
    ChildProcess watch = startProcess({watchProgram(), "--journal", WATCH_ROOT}, true, "/run/watch-journal.err");
    int status = 0;
    ASSERT_TRUE(waitProcess(&watch, Millis(10000), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream errors("/run/watch-journal.err");
    std::string line;
    std::getline(errors, line);
    EXPECT_NE(line.find("--journal"), std::string::npos) << line;
    EXPECT_NE(line.find("journal"), std::string::npos) << line;
    std::string more;
    EXPECT_FALSE(std::getline(errors, more)) << "one line, not: " << more;
}

}  // namespace
