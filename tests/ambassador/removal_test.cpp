// SPDX-License-Identifier: Apache-2.0
// Removal of a client: what it leaves for the kernel extension (narrowings, withdrawals, default
// answers) and what it must no longer receive (confirmations of items queued before). The table
// runs with clients on socket pairs and in memory.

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
    std::string registries;                 // afterwards; the other clients keep the test's pid
};

const RemovalCase REMOVAL_CASES[] = {
    {"SoleWatcherWithdrawsThePath", 1, {{0, reg(OPEN, "/a")}}, {}, "9:2", "pids{}"},
    {"ContributorOfAKindNarrows", 2, {{0, reg(OPEN, "/a")}, {1, reg(READ, "/a")}}, {}, "7:r2",
     "/a{2:0x2[3]} pids{self}"},
    {"SubsetClientChangesNothing", 2, {{1, reg(OPEN | READ, "/a")}, {0, reg(OPEN, "/a")}}, {}, "",
     "/a{2:0x3[1]} pids{self}"},
    {"TwoEventsAloneOnARegistrationNarrowThenWithdraw", 1, {{0, reg(OPEN, "/a")}, {0, reg(READ, "/a")}}, {},
     "7:r2 9:2", "pids{}"},
    {"EveryRegistrationOfTheClientGoes", 2,
     {{0, reg(OPEN, "/a")}, {0, reg(AUTH | OPEN, "/a")}, {1, reg(OPEN, "/b")}, {0, reg(READ, "/b")}}, {},
     "9:2 9:4 7:r6", "/b{6:0x1[5]} pids{self}"},
    {"PendingAuthorizationsAreAnsweredInOrder", 1, {{0, reg(OPEN, "/a")}}, {12, 7, 30}, "53:12 53:7 53:30 9:2",
     "pids{}"},
};

class AClientRemoval : public AmbassadorTest, public ::testing::WithParamInterface<RemovalCase> {
protected:
    void runRow(const RemovalCase& row)
    {
        for (int i = 0; i < row.clients; ++i) {
            readyClient();
        }
        for (const Registration& registration : row.registrations) {
            request(registration.client, registration.request);
        }
        // The kernel talker has sent everything and the confirmations are delivered.
        kernelTalkerSends();
        clientTalkerHandles();
        {
            PLockGuard guard(service.registryLock);
            // Owed by the removed client alone.
            clients[0]->pendingAuthIds = row.pendingOfRemoved;
            for (const int32_t authId : row.pendingOfRemoved) {
                ++service.openAuthorizations[authId];
            }
            removeClient(&service, clients[0]);
        }

        EXPECT_EQ(takeKernelItems(&toKernel), row.kernelItems);
        EXPECT_EQ(registries(), row.registries);
        messagesOf(0);
        EXPECT_TRUE(connectionClosed(0));
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(service.registries.clientSlots[0], nullptr);
    }
};

TEST_P(AClientRemoval, LeavesNothingBehind)
{
    runRow(GetParam());
}

class AClientRemovalInMemory : public AClientRemoval {
protected:
    void SetUp() override
    {
        transport = Transport::MEMORY;
        AClientRemoval::SetUp();
    }
};

TEST_P(AClientRemovalInMemory, LeavesNothingBehind)
{
    runRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, AClientRemoval, ::testing::ValuesIn(REMOVAL_CASES),
                         [](const ::testing::TestParamInfo<RemovalCase>& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Cases, AClientRemovalInMemory, ::testing::ValuesIn(REMOVAL_CASES),
                         [](const ::testing::TestParamInfo<RemovalCase>& row) { return row.param.name; });

class ARemovedClient : public AmbassadorTest {};

TEST_F(ARemovedClient, GetsNoConfirmationOfARegistrationStillQueued)
{
    const int asker = readyClient();
    request(asker, reg(OPEN, "/a"));
    removeClientAt(asker);
    {
        // The queued 6 names its requester by key, which names nobody any more.
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(clientOfKey(&service.registries, keys[static_cast<size_t>(asker)]), nullptr);
    }
    // The 6 still goes out, and the 9 after it; the confirmation passed on confirms nothing.
    EXPECT_EQ(kernelTalkerSends(), "6:r2 9:2");
    EXPECT_EQ(itemCount(&toClients), 1u);
    clientTalkerHandles();
    EXPECT_EQ(itemCount(&toClients), 0u);
    EXPECT_TRUE(messagesOf(asker).empty());
}

TEST_F(ARemovedClient, GetsNoConfirmationOfAChangeToASharedRegistration)
{
    const int stays = readyClient();
    const int asker = readyClient();
    request(stays, reg(OPEN, "/a"));
    kernelTalkerSends();
    clientTalkerHandles();
    request(asker, reg(READ, "/a"));  // 7 queued for the asker
    removeClientAt(asker);
    // The widening and then the narrowing go out; neither confirms anything to anyone.
    EXPECT_EQ(kernelTalkerSends(), "7:r2 7:r2");
    clientTalkerHandles();
    EXPECT_EQ(messagesOf(stays), (std::vector<std::string>{"c:1"}));
    EXPECT_TRUE(messagesOf(asker).empty());
    // Both clients registered the test's pid; it stays with the client that is left.
    EXPECT_EQ(registries(), "/a{2:0x1[1]} pids{self}");
}

TEST_F(ARemovedClient, GetsNoConfirmationAlreadyPassedToTheClientTalker)
{
    const int asker = readyClient();
    request(asker, reg(OPEN, "/a"));
    EXPECT_EQ(kernelTalkerSends(), "6:r2");
    ASSERT_EQ(itemCount(&toClients), 1u);
    removeClientAt(asker);
    {
        // The withdrawn registration goes at once: the confirmation item carries no reference.
        PLockGuard guard(service.registryLock);
        EXPECT_TRUE(service.registries.kernelRegistrations.empty());
    }
    clientTalkerHandles();
    EXPECT_TRUE(messagesOf(asker).empty());
    EXPECT_EQ(takeKernelItems(&toKernel), "9:2");
}

TEST_F(ARemovedClient, LeavesOtherRequestersConfirmationsAlone)
{
    const int asker = readyClient();
    const int removed = readyClient();
    request(removed, reg(OPEN, "/b"));
    request(asker, reg(OPEN, "/a"));
    removeClientAt(removed);
    EXPECT_EQ(kernelTalkerSends(), "6:r2 6:r4 9:2");
    clientTalkerHandles();
    EXPECT_EQ(messagesOf(asker), (std::vector<std::string>{"c:3"}));
}

TEST_F(ARemovedClient, FreesItsSlotForTheNextClient)
{
    readyClient();
    const int second = readyClient();
    readyClient();
    removeClientAt(second);
    const int next = connectClient();
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(clients[static_cast<size_t>(next)]->slot, 1);
    EXPECT_EQ(service.registries.clientSlots.size(), 3u);
}

}  // namespace
}  // namespace ambassador_test
