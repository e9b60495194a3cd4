// SPDX-License-Identifier: Apache-2.0
// The relay end to end, clients that go: a client that disconnects while it owes answers leaves
// the default answer for each and the narrowing or withdrawal of its registration; a stop signal
// sends the same to the kernel extension before it is unloaded.

#include <string>
#include <vector>

#include "e2e/relay_support.h"

namespace e2e {
namespace {

constexpr int32_t ASKS = EVENT_HAS_AUTH_ID | EVENT_KIND_OPEN;

std::string n(int32_t value)
{
    return std::to_string(value);
}

class PendingAuthorizations : public RelayTest {
protected:
    // With the daemon started: the asking client registers; with `shared`, another client's event joins its registration.
    // Then two reports ask the first client for answers 5 and 6.
    void prepare(RelayClient& asker, RelayClient& other, bool shared)
    {
        makeReady(asker);
        makeReady(other);
        ASSERT_EQ(asker.registerEvent(ASKS, "/a"), 0);
        EXPECT_EQ(asker.next(), confirmation(1));
        size_t expected = 1;
        if (shared) {
            ASSERT_EQ(other.registerEvent(EVENT_KIND_OPEN | EVENT_KIND_READ, "/a"), 0);
            EXPECT_EQ(other.next(), confirmation(3));
            expected = 2;
        }
        ASSERT_TRUE(kext.waitForReceipts(expected)) << recordText();
        for (int32_t authId : {5, 6}) {
            EventSpec report;
            report.id = 2;
            report.flags = ASKS;
            report.authId = authId;
            ASSERT_EQ(kext.sendEvent(report), 0);
            EXPECT_EQ(asker.next(), "fn=8 [int 1, int " + n(ASKS) + ", int " + n(authId) + "]");
            if (shared) {
                EXPECT_EQ(other.next(), "fn=8 [int 3, int 1]");
            }
        }
        received = expected;
    }

    size_t received = 0;
};

TEST_F(PendingAuthorizations, OfADisconnectedSoleWatcherAreAnsweredAndItsRegistrationWithdrawn)
{
    startDaemon();
    RelayClient asker;
    RelayClient other;
    prepare(asker, other, false);
    asker.close();
    // The answers go ahead of the withdrawal.
    EXPECT_EQ(awaitReceipts(received, 3), (std::vector<std::string>{"fn=53 int 5", "fn=53 int 6", "fn=9 int 2"}));
    stopDaemon();
}

TEST_F(PendingAuthorizations, OfADisconnectedSharerAreAnsweredAndTheRegistrationNarrowed)
{
    startDaemon();
    RelayClient asker;
    RelayClient other;
    prepare(asker, other, true);
    asker.close();
    EXPECT_EQ(awaitReceipts(received, 3),
              (std::vector<std::string>{"fn=53 int 5", "fn=53 int 6", "fn=7 [int 2, int 3]"}));
    // The other client goes on receiving its reports.
    EventSpec report;
    report.id = 2;
    report.flags = EVENT_KIND_READ;
    ASSERT_EQ(kext.sendEvent(report), 0);
    EXPECT_EQ(other.next(), "fn=8 [int 3, int 2]");
    stopDaemon();
}

TEST_F(PendingAuthorizations, ReachTheKernelExtensionBeforeTheUnloadOnSigterm)
{
    startDaemon();
    RelayClient asker;
    RelayClient other;
    prepare(asker, other, false);
    stopDaemon();
    const int answer5 = sandbox.findRecord("kext: fn=53 int 5");
    const int answer6 = sandbox.findRecord("kext: fn=53 int 6");
    const int withdrawal = sandbox.findRecord("kext: fn=9 int 2");
    const int unload = sandbox.findRecord(kUnloadLine);
    EXPECT_NE(answer5, -1) << recordText();
    EXPECT_GT(answer6, answer5) << recordText();
    EXPECT_NE(withdrawal, -1) << recordText();
    EXPECT_GT(unload, answer6) << recordText();
    EXPECT_GT(unload, withdrawal) << recordText();
    EXPECT_EQ(daemon.countInError("KEXTComm failed to sending pending auth messages"), 0) << daemon.standardError();
    EXPECT_TRUE(asker.waitForEnd());
}

}  // namespace
}  // namespace e2e
