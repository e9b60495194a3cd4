// SPDX-License-Identifier: Apache-2.0
// The registries' own pieces: the path hash, the id counter and its wrap, the pid set, and the
// copies that queued items carry of a registration that is withdrawn meanwhile.

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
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
    const Registries registries;
    EXPECT_GE(registries.pathIndex.bucket_count(), 100u);
    EXPECT_GE(registries.clientEvents.bucket_count(), 100u);
    EXPECT_GE(registries.kernelRegistrations.bucket_count(), 100u);
}

class TheIdCounter : public AmbassadorTest {};

TEST_F(TheIdCounter, WrapsToOneAndPassesOverIdsInUse)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));  // ids 1 and 2
    {
        PLockGuard guard(service.registryLock);
        service.registries.lastId = INT32_MAX - 1;
    }
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/b"));  // INT32_MAX, then 3
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/c"));  // 4 and 5
    EXPECT_EQ(registries(), "/a{2:0x1[1]} /b{3:0x1[2147483647]} /c{5:0x1[4]} pids{self}");
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2 6:r3 6:r5");
}

TEST_F(TheIdCounter, GivesTheIdOfAWithdrawnRegistrationAgainOnceItsRecordIsGone)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));  // 1 and 2; the 6 is still queued
    request(c, intRequest(FN_DEREGISTER_EVENT, 1));           // registration 2 withdrawn and freed
    {
        PLockGuard guard(service.registryLock);
        EXPECT_TRUE(service.registries.kernelRegistrations.empty());
        service.registries.lastId = INT32_MAX;
    }
    // Only live records hold ids; the queued items carry their own copies, in order.
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/b"));
    EXPECT_EQ(registries(), "/b{2:0x1[1]} pids{self}");
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2 9:2 6:r2");
}

class ARegistrationHold : public AmbassadorTest {};

TEST_F(ARegistrationHold, GoesAtOnceWhileItsItemsStillCarryWhatTheyConfirm)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));                    // 6 queued
    request(c, modifyEventRequest({1, EVENT_KIND_OPEN | EVENT_KIND_READ}));    // 7 queued
    request(c, intRequest(FN_DEREGISTER_EVENT, 1));                             // withdrawn
    {
        PLockGuard guard(service.registryLock);
        EXPECT_TRUE(service.registries.kernelRegistrations.empty());
        EXPECT_TRUE(service.registries.pathIndex.empty());
    }
    // The items as the requests left them: the path and the flags of each change.
    std::vector<ToKernelItem> items(3);
    for (ToKernelItem& item : items) {
        ASSERT_TRUE(toKernel.tryTake(&item));
    }
    const auto* registration = std::get_if<RegisterItem>(&items[0]);
    const auto* modification = std::get_if<ModifyItem>(&items[1]);
    const auto* withdrawal = std::get_if<DeregisterItem>(&items[2]);
    ASSERT_TRUE(registration != nullptr && modification != nullptr && withdrawal != nullptr);
    EXPECT_EQ(registration->path, "/a");
    EXPECT_EQ(registration->flags, EVENT_KIND_OPEN);
    EXPECT_EQ(modification->flags, EVENT_KIND_OPEN | EVENT_KIND_READ);
    EXPECT_EQ(registration->id, 2);
    EXPECT_EQ(modification->id, 2);
    EXPECT_EQ(withdrawal->id, 2);
    for (const ToKernelItem& item : items) {
        EXPECT_TRUE(push(&toKernel, ToKernelItem(item)));
    }
    // The kernel talker sends all three: each confirmation goes to the client, which asked,
    // with its own value.
    EXPECT_EQ(kernelTalkerSends(), "6:r2 7:r2 9:2");
    clientTalkerHandles();
    EXPECT_EQ(confirmationsOf(c), (std::vector<int32_t>{1, 0}));
}

TEST_F(ARegistrationHold, LetsAnUnwithdrawnRegistrationLive)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2");
    EXPECT_EQ(registries(), "/a{2:0x1[1]} pids{self}");
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(service.registries.kernelRegistrations.count(2), 1u);
}

class TheRegisteredPids : public AmbassadorTest {};

TEST_F(TheRegisteredPids, AreSeenByTheKernelListenerWhileAClientNamesThem)
{
    EXPECT_FALSE(clientPids.isRegisteredClientPid(getpid()));
    const int first = readyClient();
    const int second = readyClient();
    EXPECT_TRUE(clientPids.isRegisteredClientPid(getpid()));
    // Each client's claim counts: the pid stays with the client that is left.
    removeClientAt(first);
    EXPECT_TRUE(clientPids.isRegisteredClientPid(getpid()));
    removeClientAt(second);
    EXPECT_FALSE(clientPids.isRegisteredClientPid(getpid()));
}

TEST_F(TheRegisteredPids, FollowASecondRegistrationOfTheSameClient)
{
    // In memory, where the record's peer pid is all there is to go by (a socket's peer is its
    // process, whatever the record says).
    transport = Transport::MEMORY;
    const int c = readyClient();
    {
        // As if the client had connected from another process that registers next.
        PLockGuard guard(service.registryLock);
        clients[static_cast<size_t>(c)]->peerPid = 4242;
    }
    EXPECT_EQ(request(c, intRequest(FN_REGISTER_CLIENT, 4242)), KEEP_CLIENT);
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{0});
    EXPECT_EQ(registries(), "pids{4242}");
    removeClientAt(c);
    EXPECT_EQ(registries(), "pids{}");
}

// A claim with a handle exempts its pid only while that process runs; its removal takes exactly
// that claim, never another client's claim on the same number.
TEST(AClientPidSet, ExemptsAProcessOnlyWhileItRuns)
{
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(gate[1]);
        char ignored;
        (void)!read(gate[0], &ignored, 1);
        _exit(0);
    }
    close(gate[0]);
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_NE(handle, -1) << strerror(errno);
    ClientPidSet set;
    set.add(child, handle);
    EXPECT_TRUE(set.isRegisteredClientPid(child));
    close(gate[1]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(set.isRegisteredClientPid(child)) << "the pid stayed exempt after its process ended";
    // A claim by number alone on the same pid still counts, and outlives the other's removal.
    set.add(child);
    EXPECT_TRUE(set.isRegisteredClientPid(child));
    set.remove(child, handle);
    EXPECT_TRUE(set.isRegisteredClientPid(child));
    set.remove(child);
    EXPECT_TRUE(set.pids().empty());
    close(handle);
}

TEST(AClientPidSet, IsUniqueAndCountsEveryClaim)
{
    ClientPidSet set;
    set.add(30);
    set.add(-4);
    set.add(30);
    std::vector<int32_t> pids = set.pids();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int32_t>{-4, 30}));
    set.remove(30);
    EXPECT_TRUE(set.isRegisteredClientPid(30));
    set.remove(30);
    EXPECT_FALSE(set.isRegisteredClientPid(30));
    set.remove(30);  // one claim too many changes nothing
    set.remove(-4);
    EXPECT_TRUE(set.pids().empty());
}

TEST_F(TheRegisteredPids, TakeNoClaimAfterAnotherClientsRefusal)
{
    readyClient();
    const int other = connectClient();
    request(other, protocolRequest(1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(other, intRequest(FN_REGISTER_CLIENT, getpid() + 1)), REMOVE_CLIENT);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(clientPids.isRegisteredClientPid(getpid()));
    EXPECT_FALSE(clientPids.isRegisteredClientPid(getpid() + 1));
}

TEST_F(AmbassadorTest, PathLookupCreatesAndEraseRemoves)
{
    PLockGuard guard(service.registryLock);
    Registries& registries = service.registries;
    EXPECT_TRUE(lookupPath(&registries, "/new").empty());
    EXPECT_EQ(registries.pathIndex.count("/new"), 1u);
    erasePath(&registries, "/new");
    EXPECT_EQ(registries.pathIndex.count("/new"), 0u);
}

}  // namespace
}  // namespace ambassador_test
