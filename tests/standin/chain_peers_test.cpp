// SPDX-License-Identifier: Apache-2.0
// The real chain with an unprivileged process posing as the kernel side: neither a starting
// daemon nor one that brings a lost kernel side back takes it for the kernel side, and a stand-in
// that died and was left a zombie is replaced.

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
#include <thread>

#include "chain_fixture.h"
#include "impostors.h"
#include "platform/process_state.h"
#include "tools/kext_tools.h"

namespace {

// The chain with a folder whose file a client denies.
class AGatedChain : public TheChainWithAGuardedFolder {
protected:
    bool deniedWithin(Millis limit) { return untilDenied(limit) >= Millis(0); }

    // The daemon logs a moment after what it logs about has taken effect.
    static bool waitForLine(const std::string& text)
    {
        for (int look = 0; look < 500; ++look) {
            if (readWholeFile(DAEMON_LOG).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(Millis(20));
        }
        return false;
    }
};

TEST_F(AGatedChain, StandInGoesOnAfterSignalsThatDoNotMeanStop)
{
    ClientChild denier;
    ASSERT_TRUE(denier.start(GATED, top, ClientChild::DENY));
    ASSERT_TRUE(denier.heard("ready", Millis(5000)));
    ASSERT_TRUE(deniedWithin(Millis(10000))) << readWholeFile(DAEMON_LOG);
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    for (const int signal : {SIGUSR1, SIGUSR2, SIGPIPE}) {
        ASSERT_EQ(kill(standIn, signal), 0);
    }
    // Every open in the meantime is denied: the gate never went off.
    for (int open = 0; open < 20; ++open) {
        EXPECT_EQ(openGuarded(), EPERM) << "open " << open;
    }
    EXPECT_EQ(runningStandInPid(), standIn);
    EXPECT_EQ(readWholeFile(DAEMON_LOG).find("kernel channel lost"), std::string::npos) << readWholeFile(DAEMON_LOG);
}

class TheChainWithASquatter : public AGatedChain {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        // Before the daemon: it is there first, as at boot or after the daemon's restart.
        ASSERT_TRUE(squatter.start(false));
        AGatedChain::SetUp();
    }

    void TearDown() override
    {
        AGatedChain::TearDown();
        squatter.stop();
    }

    PosingKernelSide squatter;
};

TEST_F(TheChainWithASquatter, StartsWithTheRealStandInAndGivesTheSquatterNothing)
{
    EXPECT_NE(squatter.fileBindError(), 0) << "the socket file is root's to make";
    ClientChild denier;
    ASSERT_TRUE(denier.start(GATED, top, ClientChild::DENY));
    ASSERT_TRUE(denier.heard("ready", Millis(5000)));
    EXPECT_TRUE(deniedWithin(Millis(10000))) << readWholeFile(DAEMON_LOG) << readWholeFile(STANDIN_LOG);
    EXPECT_GT(runningStandInPid(), 0);
    EXPECT_EQ(squatter.connections(), 0);
}

// The stand-in is killed and nobody reaps it (the tests are its reaper and do not wait for it
// here): the daemon brings a new one up past the zombie, and the squatter still gets nothing.
TEST_F(TheChainWithASquatter, ComesBackPastAZombieStandInAndGivesTheSquatterNothing)
{
    ClientChild denier;
    ASSERT_TRUE(denier.start(GATED, top, ClientChild::DENY));
    ASSERT_TRUE(denier.heard("ready", Millis(5000)));
    ASSERT_TRUE(deniedWithin(Millis(10000))) << readWholeFile(DAEMON_LOG);
    const pid_t dead = runningStandInPid();
    ASSERT_GT(dead, 0);
    ASSERT_EQ(kill(dead, SIGKILL), 0);
    ProcessState state;
    for (int look = 0; look < 500 && !(readProcessState(dead, &state) == 0 && state.run == PROCESS_DEAD); ++look) {
        std::this_thread::sleep_for(Millis(10));
    }
    ASSERT_EQ(state.run, PROCESS_DEAD) << "a zombie, left unreaped";

    EXPECT_TRUE(deniedWithin(Millis(20000))) << readWholeFile(DAEMON_LOG) << readWholeFile(STANDIN_LOG);
    EXPECT_TRUE(waitForLine("kernel channel back after ")) << readWholeFile(DAEMON_LOG);
    EXPECT_EQ(readProcessState(dead, &state), 0);
    EXPECT_EQ(state.run, PROCESS_DEAD) << "still a zombie: it was replaced, not reaped";
    const pid_t fresh = runningStandInPid();
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, dead);
    const std::string log = readWholeFile(DAEMON_LOG);
    // Formatted, not concatenated: g++ 12 at -O2 sees a string concatenation's copy out of bounds.
    char said[96];
    snprintf(said, sizeof said, "kextload: kernel side dead: quorin-kext (pid %d) in state Z", static_cast<int>(dead));
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(squatter.connections(), 0);
    waitpid(dead, nullptr, 0);
}

}  // namespace
