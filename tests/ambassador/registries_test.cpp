// The registries' own pieces: the path hash, the id counter and its wrap, the pid lookup, and the
// holds that keep a withdrawn registration alive for the items that refer to it.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "ambassador_support.h"

namespace ambassador_test {
namespace {

TEST(HashLittle, GivesTheKnownValues)
{
    EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
    const char* text = "Four score and seven years ago";
    ASSERT_EQ(strlen(text), 30u);
    EXPECT_EQ(hashlittle(text, 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(text, 30, 1), 0xcd628161u);
}

TEST(HashLittle, ReadsOnlyTheGivenBytes)
{
    // Every tail length from 1 to 12 and a few full blocks: the bytes after `length` never count.
    char buffer[40];
    memset(buffer, 'x', sizeof buffer);
    for (size_t length = 1; length <= 30; ++length) {
        char other[40];
        memcpy(other, buffer, sizeof other);
        other[length] = 'y';
        EXPECT_EQ(hashlittle(buffer, length, 7), hashlittle(other, length, 7)) << length;
        EXPECT_NE(hashlittle(buffer, length, 7), hashlittle(buffer, length + 1, 7)) << length;
    }
}

TEST(PathHash, StopsAtTheFirstNulByte)
{
    const std::string plain = "/tmp/a";
    const std::string withNul("/tmp/a\0b", 8);
    EXPECT_EQ(PathHash{}(plain), PathHash{}(withNul));
    EXPECT_EQ(PathHash{}(plain), static_cast<size_t>(hashlittle(plain.data(), plain.size(), 0)));
}

TEST(TheRegistries, StartWithTheirBucketHint)
{
    EXPECT_GE(pathIndex.bucket_count(), 100u);
    EXPECT_GE(clientEvents.bucket_count(), 100u);
    EXPECT_GE(kernelRegistrations.bucket_count(), 100u);
}

class TheIdCounter : public AmbassadorTest {};

TEST_F(TheIdCounter, WrapsToOneAndPassesOverIdsInUse)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));  // ids 1 and 2
    registryLock.lock();
    lastId = INT32_MAX - 1;
    registryLock.unlock();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/b"));  // INT32_MAX, then 3
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/c"));  // 4 and 5
    EXPECT_EQ(registries(), "/a{2:0x1[1]} /b{3:0x1[2147483647]} /c{5:0x1[4]} pids{self}");
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2 6:r3 6:r5");
}

TEST_F(TheIdCounter, PassesOverTheIdOfAWithdrawnRegistrationStillQueued)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));  // 1 and 2; the 6 is still queued
    request(c, intRequest(FN_DEREGISTER_EVENT, 1));           // registration 2 withdrawn, held
    registryLock.lock();
    ASSERT_EQ(heldRegistrations.size(), 1u);
    EXPECT_TRUE((*heldRegistrations.begin())->withdrawn);
    lastId = INT32_MAX;
    registryLock.unlock();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/b"));  // 1 is free again; 2 is not
    EXPECT_EQ(registries(), "/b{3:0x1[1]} pids{self}");
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2 9:2 6:r3");
}

class ARegistrationHold : public AmbassadorTest {};

TEST_F(ARegistrationHold, KeepsAWithdrawnRegistrationUntilTheLastItemIsHandled)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));                    // 6 queued
    request(c, modifyEventRequest({1, EVENT_KIND_OPEN | EVENT_KIND_READ}));    // 7 queued
    request(c, intRequest(FN_DEREGISTER_EVENT, 1));                             // withdrawn
    registryLock.lock();
    ASSERT_EQ(heldRegistrations.size(), 1u);
    KernelRegistration* registration = *heldRegistrations.begin();
    EXPECT_EQ(registration->queuedItems, 2);
    EXPECT_TRUE(registration->withdrawn);
    EXPECT_TRUE(kernelRegistrations.empty());
    EXPECT_TRUE(pathIndex.empty());
    registryLock.unlock();
    // The kernel talker sends both: the confirmations still go to the client, which asked.
    EXPECT_EQ(kernelTalkerSends(), "6:r2 7:r2 9:2");
    registryLock.lock();
    EXPECT_EQ(heldRegistrations.size(), 1u);
    registryLock.unlock();
    clientTalkerHandles();
    EXPECT_EQ(takeConfirmations(peers[0]), (std::vector<int32_t>{0, 0}));
    registryLock.lock();
    EXPECT_TRUE(heldRegistrations.empty());
    registryLock.unlock();
}

TEST_F(ARegistrationHold, LetsAnUnwithdrawnRegistrationLive)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2");
    EXPECT_EQ(registries(), "/a{2:0x1[1]} pids{self}");
    registryLock.lock();
    EXPECT_TRUE(heldRegistrations.empty());
    registryLock.unlock();
}

class TheRegisteredPids : public AmbassadorTest {};

TEST_F(TheRegisteredPids, AreSeenByTheKernelListenerAndFollowTheNewestClient)
{
    EXPECT_FALSE(isRegisteredClientPid(getpid()));
    const int first = readyClient();
    const int second = readyClient();
    EXPECT_TRUE(isRegisteredClientPid(getpid()));
    registryLock.lock();
    EXPECT_EQ(registeredPids.at(getpid()), clients[static_cast<size_t>(second)]);
    registryLock.unlock();
    // The removal erases the pid whichever client the entry points to.
    registryLock.lock();
    removeClient(clients[static_cast<size_t>(first)]);
    registryLock.unlock();
    EXPECT_FALSE(isRegisteredClientPid(getpid()));
}

TEST_F(TheRegisteredPids, AreOrderedAndUnique)
{
    registryLock.lock();
    ClientRecord a;
    ClientRecord b;
    registeredPids[30] = &a;
    registeredPids[-4] = &b;
    registeredPids[30] = &b;
    EXPECT_EQ(registeredPids.size(), 2u);
    EXPECT_EQ(registeredPids.begin()->first, -4);
    EXPECT_EQ(registeredPids.at(30), &b);
    registeredPids.clear();
    registryLock.unlock();
}

TEST_F(TheRegisteredPids, TakeNoClaimAfterAnotherClientsRefusal)
{
    readyClient();
    const int other = connectClient();
    request(other, protocolRequest(1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(other, intRequest(FN_REGISTER_CLIENT, getpid() + 1)), REMOVE_CLIENT);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isRegisteredClientPid(getpid()));
    EXPECT_FALSE(isRegisteredClientPid(getpid() + 1));
}

TEST_F(AmbassadorTest, PathLookupCreatesAndEraseRemoves)
{
    registryLock.lock();
    EXPECT_TRUE(lookupPath("/new").empty());
    EXPECT_EQ(pathIndex.count("/new"), 1u);
    erasePath("/new");
    EXPECT_EQ(pathIndex.count("/new"), 0u);
    registryLock.unlock();
}

}  // namespace
}  // namespace ambassador_test
