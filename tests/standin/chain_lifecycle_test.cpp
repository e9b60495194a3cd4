// SPDX-License-Identifier: Apache-2.0
// Stopping the chain from either end: the daemon unloads the stand-in through kextunload, and
// the stand-in's stop request ends the daemon.

#include <signal.h>

#include "chain_fixture.h"
#include "tools/kext_tools.h"

namespace {

TEST_F(TheChain, TheDaemonsStopUnloadsTheStandIn)
{
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0) << "the daemon loaded the stand-in";
    int status = -1;
    ASSERT_TRUE(stopDaemon(Millis(15000), &status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(runningStandInPid(), -1);
    EXPECT_FALSE(isControlListening());
    EXPECT_FALSE(socketExists());
}

TEST_F(TheChain, SigtermToTheStandInStopsTheDaemon)
{
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    ASSERT_EQ(kill(standIn, SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(waitProcess(&daemon, Millis(15000), &status)) << readWholeFile(DAEMON_LOG);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(socketExists());
    EXPECT_EQ(runningStandInPid(), -1);
}

}  // namespace
