// SPDX-License-Identifier: Apache-2.0
// A kernel side that is lost while a client gates a file comes back by itself: the daemon reloads
// the stand-in, replays every registration, and the file is denied again without the client
// doing anything; the client stays connected, and a new client's registration is confirmed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "chain_fixture.h"
#include "tools/kext_tools.h"

namespace {

// Kills the stand-in as `kill -9` would and reaps it: the tests run as the first process of their
// pid namespace, which inherits the orphaned stand-in and plays init for it here (a stand-in left
// a zombie is replaced all the same: chain_peers_test.cpp).
void killStandIn(pid_t standIn)
{
    ASSERT_EQ(kill(standIn, SIGKILL), 0);
    int status = 0;
    while (waitpid(standIn, &status, 0) < 0 && errno == EINTR) {
    }
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

using ALostStandIn = TheChainWithAGuardedFolder;

TEST_F(ALostStandIn, KilledMidwayComesBackAndItsFileIsDeniedAgain)
{
    ClientChild denier;
    ASSERT_TRUE(denier.start(GATED, top, ClientChild::DENY));
    ASSERT_TRUE(denier.heard("ready", Millis(5000)));
    ASSERT_EQ(untilDenied(Millis(10000)).count() >= 0, true) << readWholeFile(DAEMON_LOG);

    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    const auto killedAt = std::chrono::steady_clock::now();
    killStandIn(standIn);
    // Denied again with no client action: the registration was replayed to a new stand-in.
    const Millis back = untilDenied(Millis(20000));
    const auto deniedAgain = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - killedAt);
    ASSERT_GE(back.count(), 0) << readWholeFile(DAEMON_LOG) << readWholeFile(STANDIN_LOG);
    RecordProperty("killToDeniedMs", static_cast<int>(deniedAgain.count()));
    fprintf(stderr, "[test] from the stand-in's kill to the first denial again: %lld ms\n",
            static_cast<long long>(deniedAgain.count()));
    EXPECT_GT(runningStandInPid(), 0);
    EXPECT_NE(runningStandInPid(), standIn);

    // A new client registers and is confirmed (its "ready" follows the confirmation).
    ClientChild newcomer;
    ASSERT_TRUE(newcomer.start(GATED, watched("other"), ClientChild::ALLOW));
    EXPECT_TRUE(newcomer.heard("ready", Millis(5000))) << readWholeFile(DAEMON_LOG);
    // The first client still holds: another open is denied.
    EXPECT_EQ(openGuarded(), EPERM);

    const std::string log = readWholeFile(DAEMON_LOG);
    EXPECT_EQ(occurrences(log, "kernel channel lost: "), 1u) << log;
    EXPECT_EQ(occurrences(log, "; reconnecting\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "kernel channel back after "), 1u) << log;
    EXPECT_NE(log.find(" s; 1 registrations replayed\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("corrupt message?"), std::string::npos) << log;
    EXPECT_EQ(log.find("too many corrupt"), std::string::npos) << log;
}

// A stop signal while the stand-in is gone and the daemon brings it back ends the daemon as any
// stop does, with status 0 and nothing left behind.
TEST_F(ALostStandIn, StopWhileComingBackEndsTheDaemon)
{
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    killStandIn(standIn);
    int status = -1;
    ASSERT_TRUE(stopDaemon(Millis(15000), &status)) << readWholeFile(DAEMON_LOG);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(socketExists());
    daemon.pid = -1;
}

}  // namespace
