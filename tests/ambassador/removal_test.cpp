// SPDX-License-Identifier: Apache-2.0
// Removal of a client: what it leaves for the kernel extension (narrowings, withdrawals, default
// answers) and what it must no longer receive (confirmations of items queued before). The table
// runs with clients on socket pairs and in memory.

#include <gtest/gtest.h>

#include <functional>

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

EventReport report(int32_t id, int32_t flags, int32_t authId = -1)
{
    EventReport r;
    r.id = id;
    r.flags = flags;
    r.authId = authId;
    return r;
}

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

// A client that leaves with more events than one slice: at once it receives nothing and what it
// owed is answered; its withdrawals follow in slices, in the order of registration, with the
// registries whole between any two; others go on registering and leaving meanwhile.
class AClientLeavingInSlices : public AmbassadorTest {
protected:
    // In memory: thousands of confirmations would fill a socket pair's buffer.
    void SetUp() override
    {
        transport = Transport::MEMORY;
        AmbassadorTest::SetUp();
    }

    // Slice after slice, each slice's items; the registries are checked between them.
    std::vector<std::string> slices(const std::function<void(size_t)>& between = nullptr)
    {
        std::vector<std::string> taken;
        for (bool more = true; more;) {
            {
                PLockGuard guard(service.registryLock);
                more = continueRemovals(&service, REMOVAL_SLICE_EVENTS);
                EXPECT_EQ(findRegistryFault(&service.registries), "") << "after slice " << taken.size();
            }
            taken.push_back(takeKernelItems(&toKernel));
            if (more && between) {
                between(taken.size());
            }
        }
        return taken;
    }

    void owes(int index, int32_t authId)
    {
        PLockGuard guard(service.registryLock);
        clients[static_cast<size_t>(index)]->pendingAuthIds.push_back(authId);
        ++service.openAuthorizations[authId];
    }

    // The registration ids of the client's events, in its order.
    std::vector<int32_t> registrationsOf(int index)
    {
        PLockGuard guard(service.registryLock);
        std::vector<int32_t> ids;
        for (const auto& event : clients[static_cast<size_t>(index)]->events) {
            ids.push_back(event->registration->id);
        }
        return ids;
    }

    std::vector<int32_t> eventsOf(int index)
    {
        PLockGuard guard(service.registryLock);
        std::vector<int32_t> ids;
        for (const auto& event : clients[static_cast<size_t>(index)]->events) {
            ids.push_back(event->id);
        }
        return ids;
    }
};

TEST_F(AClientLeavingInSlices, ReceivesNothingAndWithdrawsInOrderWhileOthersGoOn)
{
    const size_t count = 2 * REMOVAL_SLICE_EVENTS + 10;
    const int stays = readyClient();
    const int leaver = readyClient();
    const int brief = readyClient();
    request(stays, reg(OPEN, "/n"));
    for (size_t i = 0; i < count; ++i) {
        request(leaver, reg(AUTH | OPEN, "/p" + std::to_string(i)));
    }
    request(leaver, reg(READ, "/n"));  // merged: its leaving narrows /n
    request(brief, reg(OPEN, "/b"));
    talkersRun();
    for (int index : {stays, leaver, brief}) {
        messagesOf(index);
    }
    const std::vector<int32_t> ids = registrationsOf(leaver);
    ASSERT_EQ(ids.size(), count + 1);
    const int32_t briefRegistration = registrationsOf(brief).at(0);
    const int32_t staysEvent = eventsOf(stays).at(0);
    owes(leaver, 77);
    owes(brief, 78);

    removeClientAt(leaver);
    // Its answer at once, nothing withdrawn yet; it has left its slot but not the registries.
    EXPECT_EQ(takeKernelItems(&toKernel), "53:77");
    EXPECT_EQ(client(leaver), nullptr);
    EXPECT_FALSE(connectionClosed(leaver));
    EXPECT_NE(registries().find("/p0{"), std::string::npos);

    // Its registrations still gate, and reach nobody: an authorization nobody else is asked is
    // answered by default; a shared path's report reaches the other client only.
    dispatch(report(ids[5], AUTH | OPEN, 90));
    dispatch(report(ids[count], OPEN | READ));
    EXPECT_EQ(takeKernelItems(&toKernel), "53:90");
    EXPECT_EQ(messagesOf(leaver), std::vector<std::string>{});
    EXPECT_EQ(messagesOf(stays).size(), 1u);

    // A newcomer merges into one of its registrations meanwhile, and that one then narrows
    // instead of going; another client leaves meanwhile: its answer goes at once, its withdrawal
    // behind every one of the first client's.
    const int newcomer = readyClient();
    request(newcomer, reg(OPEN, "/p3"));
    EXPECT_EQ(confirmationsOf(newcomer).size(), 1u);
    const int32_t newcomerEvent = eventsOf(newcomer).at(0);
    const std::vector<std::string> taken = slices([&](size_t done) {
        if (done == 1) {
            removeClientAt(brief);
        }
    });

    ASSERT_EQ(taken.size(), 3u);
    std::string expected;
    for (size_t i = 0; i < count; ++i) {
        expected += (i == 3 ? "7:r" : "9:") + std::to_string(ids[i]) + " ";
        if (i + 1 == REMOVAL_SLICE_EVENTS) {
            expected += "53:78 ";
        }
    }
    expected += "7:r" + std::to_string(ids[count]) + " 9:" + std::to_string(briefRegistration);
    std::string all;
    for (const std::string& slice : taken) {
        all += (all.empty() ? "" : " ") + slice;
    }
    EXPECT_EQ(all, expected);
    EXPECT_TRUE(connectionClosed(leaver));
    EXPECT_TRUE(connectionClosed(brief));
    EXPECT_TRUE(messagesOf(leaver).empty());
    EXPECT_EQ(registries(), "/n{" + std::to_string(ids[count]) + ":0x1[" + std::to_string(staysEvent) + "]} /p3{" +
                                std::to_string(ids[3]) + ":0x1[" + std::to_string(newcomerEvent) + "]} pids{self}");
}

}  // namespace
}  // namespace ambassador_test
