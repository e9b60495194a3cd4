// SPDX-License-Identifier: Apache-2.0
// Confirmations in memory: every request that is confirmed gets exactly one confirmation, in the
// order of that client's requests, whatever else changed its registration before the kernel
// talker sent it; a narrowing leaves every live requester its answer; a removed client's
// confirmations still in the queues reach nobody, not even the next client in its slot.

#include <gtest/gtest.h>

#include "ambassador_support.h"
#include "core/protocol.h"

namespace ambassador_test {
namespace {

constexpr int32_t OPEN = EVENT_KIND_OPEN;
constexpr int32_t READ = EVENT_KIND_READ;
constexpr int32_t WRITE = EVENT_KIND_WRITE;
constexpr int32_t EXEC = EVENT_KIND_EXEC;

class AConfirmation : public AmbassadorTest {
protected:
    void SetUp() override
    {
        transport = Transport::MEMORY;
        AmbassadorTest::SetUp();
    }

    int32_t inFlight(int index)
    {
        PLockGuard guard(service.registryLock);
        return static_cast<int32_t>(clients[static_cast<size_t>(index)]->confirmations.size());
    }
};

TEST_F(AConfirmation, OfEveryRequestWaitsBehindTheClientsQueuedOnesAndKeepsTheirOrder)
{
    const int c = readyClient();
    quietly([&] {
        request(c, reg(OPEN, "/a"));              // event 1, registration 2: a 6
        request(c, reg(OPEN, "/a"));              // duplicate: -37 at once, were nothing queued
        request(c, modify(1, OPEN | READ));       // widens: a 7, confirmed 0
        request(c, modify(99, OPEN));             // unknown: 1 at once, were nothing queued
        request(c, reg(READ, "/b"));              // event 3, registration 4: a 6
    });
    EXPECT_TRUE(messagesOf(c).empty()) << "an answer overtook an earlier request's";
    EXPECT_EQ(inFlight(c), 5);
    // Only what the kernel side needs goes to it; the answers known at once wait in the client's
    // own list, behind the ones that wait for the kernel talker.
    EXPECT_EQ(kernelTalkerSends(), "6:r2 7:r2 6:r4");
    clientTalkerHandles();
    EXPECT_EQ(confirmationsOf(c), (std::vector<int32_t>{1, -37, 0, 1, 3}));
    EXPECT_EQ(inFlight(c), 0);
    // With nothing in flight, an answer goes at once again.
    quietly([&] { request(c, modify(99, OPEN)); });
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{1});
    EXPECT_EQ(takeKernelItems(&toKernel), "");
}

TEST_F(AConfirmation, GoesToEachOfTwoClientsThatChangedOneRegistrationBeforeTheTalkerSent)
{
    const int first = readyClient();
    const int second = readyClient();
    request(first, reg(OPEN, "/a"));            // event 1, registration 2: a 6 for the first
    request(second, reg(READ, "/a"));           // event 3: a 7 for the second
    request(first, modify(1, OPEN | WRITE));    // a 7 for the first, confirmed 0
    request(second, modify(3, READ | EXEC));    // a 7 for the second, confirmed 0
    EXPECT_EQ(kernelTalkerSends(), "6:r2 7:r2 7:r2 7:r2");
    clientTalkerHandles();
    EXPECT_EQ(confirmationsOf(first), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(confirmationsOf(second), (std::vector<int32_t>{3, 0}));
    EXPECT_EQ(registries(), "/a{2:0x17[1,3]} pids{self}");
}

TEST_F(AConfirmation, OfAFailedSendIsMinusOneAndTheOnesBehindItKeepTheirValues)
{
    const int c = readyClient();
    request(c, reg(OPEN, "/a"));
    request(c, reg(OPEN, "/a"));
    EXPECT_EQ(kernelTalkerSends(false), "6:r2");
    clientTalkerHandles();
    EXPECT_EQ(confirmationsOf(c), (std::vector<int32_t>{-1, -37}));
    // The client was told -1: the registration it asked for is withdrawn again.
    EXPECT_EQ(takeKernelItems(&toKernel), "9:2");
    EXPECT_EQ(registries(), "pids{self}");
}

// A registration that another client's going narrows while a requester's change of it still
// waits for the kernel talker: the requester is still answered, once.
struct NarrowingCase {
    const char* name;
    // How client 2 lets go of its event 3, which contributes WRITE.
    bool removesTheClient;
};

class ANarrowing : public AConfirmation, public ::testing::WithParamInterface<NarrowingCase> {};

TEST_P(ANarrowing, LeavesNoLiveRequesterUnanswered)
{
    const int keeper = readyClient();
    const int requester = readyClient();
    const int leaver = readyClient();
    request(keeper, reg(OPEN, "/a"));           // event 1, registration 2
    request(leaver, reg(WRITE, "/a"));          // event 3
    talkersRun();
    EXPECT_EQ(confirmationsOf(keeper), std::vector<int32_t>{1});
    EXPECT_EQ(confirmationsOf(leaver), std::vector<int32_t>{3});

    request(requester, reg(READ, "/a"));        // event 4: a 7 that confirms 4
    if (GetParam().removesTheClient) {
        removeClientAt(leaver);
    } else {
        request(leaver, dereg(3));
    }
    EXPECT_EQ(kernelTalkerSends(), "7:r2 7:r2");
    clientTalkerHandles();
    EXPECT_EQ(confirmationsOf(requester), std::vector<int32_t>{4});
    EXPECT_TRUE(confirmationsOf(keeper).empty());
    EXPECT_EQ(registries(), "/a{2:0x3[1,4]} pids{self}");
}

INSTANTIATE_TEST_SUITE_P(Cases, ANarrowing,
                         ::testing::Values(NarrowingCase{"ByTheRemovalOfAnotherClient", true},
                                           NarrowingCase{"ByAnotherClientsDeregistration", false}),
                         [](const ::testing::TestParamInfo<NarrowingCase>& row) { return row.param.name; });

TEST_F(AConfirmation, OfARemovedClientReachesNobodyNotEvenTheNextClientInItsSlot)
{
    const int gone = readyClient();
    request(gone, reg(OPEN, "/a"));                   // a 6 for it
    EXPECT_EQ(kernelTalkerSends(), "6:r2");            // its confirmation waits for the client talker
    request(gone, reg(OPEN, "/a"));                   // -37, queued behind it
    request(gone, reg(READ, "/b"));                   // a 6 for it, still with the kernel talker
    removeClientAt(gone);
    EXPECT_TRUE(connectionClosed(gone));

    const int next = readyClient();
    {
        PLockGuard guard(service.registryLock);
        ASSERT_EQ(clients[static_cast<size_t>(next)]->slot, 0);
    }
    EXPECT_EQ(kernelTalkerSends(), "6:r4 9:2 9:4");
    clientTalkerHandles();
    EXPECT_TRUE(messagesOf(gone).empty());
    EXPECT_TRUE(messagesOf(next).empty());
    EXPECT_EQ(inFlight(next), 0);
    // The next client's own answers are not held back by what was queued for the one before.
    testing::internal::CaptureStderr();
    request(next, modify(99, OPEN));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(confirmationsOf(next), std::vector<int32_t>{1});
}

TEST_F(AConfirmation, ThatCannotBeSentRemovesItsClientAndTheOnesBehindItFindNobody)
{
    const int c = readyClient();
    const int other = readyClient();
    request(c, reg(OPEN, "/a"));
    request(c, reg(OPEN, "/a"));
    request(other, reg(OPEN, "/a"));  // a subset: at once
    EXPECT_EQ(confirmationsOf(other), std::vector<int32_t>{3});
    breakConnection(c);
    kernelTalkerSends();
    testing::internal::CaptureStderr();
    clientTalkerHandles();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(c), nullptr);
    EXPECT_NE(log.find("couldn't send confirmation to client"), std::string::npos) << log;
    // The removal leaves the registration to the other client as it was.
    EXPECT_EQ(takeKernelItems(&toKernel), "");
    EXPECT_EQ(registries(), "/a{2:0x1[3]} pids{self}");
    EXPECT_TRUE(messagesOf(other).empty());
}

}  // namespace
}  // namespace ambassador_test
