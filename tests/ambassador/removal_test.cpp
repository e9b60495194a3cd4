// Removal of a client: what it leaves for the kernel extension (narrowings, withdrawals, default
// answers) and what it must no longer receive (confirmations of items queued before).

#include <gtest/gtest.h>

#include "ambassador_support.h"
#include "core/protocol.h"

namespace ambassador_test {
namespace {

constexpr int32_t OPEN = EVENT_KIND_OPEN;
constexpr int32_t READ = EVENT_KIND_READ;
constexpr int32_t AUTH = EVENT_HAS_AUTH_ID;

struct Registration {
    int client;
    MessageBuilder request;
};

MessageBuilder reg(int32_t flags, const std::string& path) { return registerEventRequest(flags, path); }

struct RemovalCase {
    const char* name;
    int clients;
    std::vector<Registration> registrations;
    std::vector<int32_t> pendingOfRemoved;  // authorization ids sent to client 0, in order
    std::string kernelItems;                // queued by the removal of client 0
    std::string registries;                 // afterwards
};

const RemovalCase REMOVAL_CASES[] = {
    {"SoleWatcherWithdrawsThePath", 1, {{0, reg(OPEN, "/a")}}, {}, "9:2", "pids{}"},
    {"ContributorOfAKindNarrows", 2, {{0, reg(OPEN, "/a")}, {1, reg(READ, "/a")}}, {}, "7:r2",
     "/a{2:0x2[3]} pids{}"},
    {"SubsetClientChangesNothing", 2, {{1, reg(OPEN | READ, "/a")}, {0, reg(OPEN, "/a")}}, {}, "",
     "/a{2:0x3[1]} pids{}"},
    {"TwoEventsAloneOnARegistrationNarrowThenWithdraw", 1, {{0, reg(OPEN, "/a")}, {0, reg(READ, "/a")}}, {},
     "7:r2 9:2", "pids{}"},
    {"EveryRegistrationOfTheClientGoes", 2,
     {{0, reg(OPEN, "/a")}, {0, reg(AUTH | OPEN, "/a")}, {1, reg(OPEN, "/b")}, {0, reg(READ, "/b")}}, {},
     "9:2 9:4 7:r6", "/b{6:0x1[5]} pids{}"},
    {"PendingAuthorizationsAreAnsweredInOrder", 1, {{0, reg(OPEN, "/a")}}, {12, 7, 30}, "9:2 53:12 53:7 53:30",
     "pids{}"},
};

class AClientRemoval : public AmbassadorTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(AClientRemoval, LeavesNothingBehind)
{
    const RemovalCase& row = GetParam();
    for (int i = 0; i < row.clients; ++i) {
        readyClient();
    }
    for (const Registration& registration : row.registrations) {
        request(registration.client, registration.request);
    }
    // The kernel talker has sent everything and the confirmations are delivered.
    kernelTalkerSends();
    clientTalkerHandles();
    registryLock.lock();
    clients[0]->pendingAuthIds = row.pendingOfRemoved;
    removeClient(clients[0]);
    registryLock.unlock();

    EXPECT_EQ(takeKernelItems(&toKernel), row.kernelItems);
    EXPECT_EQ(registries(), row.registries);
    takeMessages(peers[0]);
    EXPECT_TRUE(peerClosed(peers[0]));
    registryLock.lock();
    EXPECT_EQ(clientSlots[0], nullptr);
    registryLock.unlock();
}

INSTANTIATE_TEST_SUITE_P(Cases, AClientRemoval, ::testing::ValuesIn(REMOVAL_CASES),
                         [](const ::testing::TestParamInfo<RemovalCase>& row) { return row.param.name; });

class ARemovedClient : public AmbassadorTest {};

TEST_F(ARemovedClient, GetsNoConfirmationOfARegistrationStillQueued)
{
    const int asker = readyClient();
    request(asker, reg(OPEN, "/a"));
    registryLock.lock();
    removeClient(clients[static_cast<size_t>(asker)]);
    EXPECT_EQ(heldRegistrations.size(), 1u);
    EXPECT_EQ((*heldRegistrations.begin())->requestingClient, nullptr);
    registryLock.unlock();
    // The 6 still goes out, and the 9 after it; no confirmation item follows.
    EXPECT_EQ(kernelTalkerSends(), "6:r2 9:2");
    EXPECT_EQ(itemCount(&toClients), 0u);
}

TEST_F(ARemovedClient, GetsNoConfirmationOfAChangeToASharedRegistration)
{
    const int stays = readyClient();
    const int asker = readyClient();
    request(stays, reg(OPEN, "/a"));
    kernelTalkerSends();
    clientTalkerHandles();
    request(asker, reg(READ, "/a"));  // 7 queued for the asker
    registryLock.lock();
    removeClient(clients[static_cast<size_t>(asker)]);
    registryLock.unlock();
    // The widening and then the narrowing go out; neither confirms anything to anyone.
    EXPECT_EQ(kernelTalkerSends(), "7:r2 7:r2");
    clientTalkerHandles();
    EXPECT_EQ(takeMessages(peers[static_cast<size_t>(stays)]), (std::vector<std::string>{"c:1"}));
    EXPECT_EQ(registries(), "/a{2:0x1[1]} pids{}");
}

TEST_F(ARemovedClient, GetsNoConfirmationAlreadyPassedToTheClientTalker)
{
    const int asker = readyClient();
    request(asker, reg(OPEN, "/a"));
    EXPECT_EQ(kernelTalkerSends(), "6:r2");
    ASSERT_EQ(itemCount(&toClients), 1u);
    registryLock.lock();
    removeClient(clients[static_cast<size_t>(asker)]);
    registryLock.unlock();
    // The withdrawn registration lives on until the confirmation item is handled, then goes.
    clientTalkerHandles();
    registryLock.lock();
    EXPECT_TRUE(heldRegistrations.empty());
    registryLock.unlock();
    EXPECT_EQ(takeKernelItems(&toKernel), "9:2");
}

TEST_F(ARemovedClient, LeavesOtherRequestersConfirmationsAlone)
{
    const int asker = readyClient();
    const int removed = readyClient();
    request(removed, reg(OPEN, "/b"));
    request(asker, reg(OPEN, "/a"));
    registryLock.lock();
    removeClient(clients[static_cast<size_t>(removed)]);
    registryLock.unlock();
    EXPECT_EQ(kernelTalkerSends(), "6:r2 6:r4 9:2");
    clientTalkerHandles();
    EXPECT_EQ(takeMessages(peers[static_cast<size_t>(asker)]), (std::vector<std::string>{"c:3"}));
}

TEST_F(ARemovedClient, FreesItsSlotForTheNextClient)
{
    readyClient();
    const int second = readyClient();
    readyClient();
    registryLock.lock();
    removeClient(clients[static_cast<size_t>(second)]);
    registryLock.unlock();
    const int next = connectClient();
    registryLock.lock();
    EXPECT_EQ(clients[static_cast<size_t>(next)]->slot, 1);
    EXPECT_EQ(clientSlots.size(), 3u);
    registryLock.unlock();
}

}  // namespace
}  // namespace ambassador_test
