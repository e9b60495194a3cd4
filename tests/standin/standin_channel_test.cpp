// SPDX-License-Identifier: Apache-2.0
// The kernel control as the stand-in serves it: handshake, one daemon at a time, and what
// happens to peers that fail or stall.

#include <gtest/gtest.h>

#include "processes.h"
#include "sandbox.h"
#include "scripted_daemon.h"
#include "standin_process.h"

namespace {

class AStandIn : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        clearWatchRoot();
        ASSERT_TRUE(standIn.start()) << readWholeFile(STANDIN_LOG);
    }

    void TearDown() override
    {
        int status = 0;
        // TearDown also runs after a SetUp that ended early, when there may be no process to stop.
        if (standIn.pid() > 0) {
            EXPECT_TRUE(standIn.stop(Millis(6000), &status));
        }
    }

    StandInProcess standIn;
};

TEST_F(AStandIn, AcceptsTheResponseThatHasTheMaskBitsSet)
{
    ScriptedDaemon daemon;
    ASSERT_EQ(daemon.connectSend(), 0);
    int8_t result = 0;
    int32_t challenge = 0;
    ASSERT_EQ(daemon.handshake(DEFAULT_HANDSHAKE_MASK, &result, &challenge), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(daemon.connectReceive(), 0);
    EXPECT_EQ(daemon.installListener(), 0);
    EXPECT_FALSE(daemon.sendClosedWithin(Millis(300)));
}

TEST_F(AStandIn, AnswersZeroToAWrongResponseAndDisconnects)
{
    ScriptedDaemon daemon;
    ASSERT_EQ(daemon.connectSend(), 0);
    // Starts as the opposite of the expected answer, so a handshake that left it untouched would
    // fail the test.
    int8_t result = 1;
    // The call succeeds although the peer is turned away: its return value tells that an answer
    // came, and the verdict is in result.
    ASSERT_EQ(daemon.handshake(0x1, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(daemon.sendClosedWithin(Millis(3000)));

    // The control is free again for the next daemon.
    ScriptedDaemon next;
    EXPECT_EQ(next.connectFully(), 0);
}

TEST_F(AStandIn, ChallengesEachDaemonWithAFreshNumber)
{
    int32_t challenges[2] = {0, 0};
    // Iterating by reference lets each challenge outlive the daemon that received it.
    for (int32_t& challenge : challenges) {
        ScriptedDaemon daemon;
        ASSERT_EQ(daemon.connectSend(), 0);
        int8_t result = 0;
        ASSERT_EQ(daemon.handshake(DEFAULT_HANDSHAKE_MASK, &result, &challenge), 0);
        ASSERT_EQ(result, 1);
        daemon.closeAll();
        // The next daemon is served once the stand-in has seen this one leave.
        usleep(200 * 1000);
    }
    EXPECT_NE(challenges[0], challenges[1]);
}

TEST_F(AStandIn, RefusesASecondDaemonWhileOneIsConnected)
{
    ScriptedDaemon first;
    ASSERT_EQ(first.connectFully(), 0);

    ScriptedDaemon second;
    ASSERT_EQ(second.connectSend(), 0);
    int8_t result = 0;
    // Unlike a wrong response, a refused connection gets no verdict: the connect succeeds, but the
    // handshake itself fails.
    EXPECT_NE(second.handshake(DEFAULT_HANDSHAKE_MASK, &result), 0);
    EXPECT_TRUE(second.sendClosedWithin(Millis(3000)));
    EXPECT_FALSE(first.sendClosedWithin(Millis(200)));
    EXPECT_NE(readWholeFile(STANDIN_LOG).find("refused a connection"), std::string::npos);
}

TEST_F(AStandIn, DropsAPeerThatNeverSpeaksAndServesTheNext)
{
    ScriptedDaemon silent;
    ASSERT_EQ(silent.connectSend(), 0);
    EXPECT_TRUE(silent.sendClosedWithin(Millis(12000)));

    ScriptedDaemon next;
    EXPECT_EQ(next.connectFully(), 0);
}

TEST_F(AStandIn, DisconnectsADaemonThatOpensWithoutTheProtocolMessage)
{
    ScriptedDaemon daemon;
    ASSERT_EQ(daemon.connectSend(), 0);
    ASSERT_EQ(daemon.sendIntMessage(FN_HANDSHAKE_RESPONSE, 7), 0);
    EXPECT_TRUE(daemon.sendClosedWithin(Millis(3000)));
}

}  // namespace
