// The service with its real endpoint and both threads, in a private /run: the socket file, the
// road of a registration and of a report through the threads, and the shutdown (removal of every
// client, the bounded wait for the to-kernel queue, the socket file gone, a second call that does
// nothing).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "ambassador_support.h"
#include "kextcomm/kext_comm.h"
#include "private_run.h"

namespace ambassador_test {
namespace {

bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

bool socketFileExists()
{
    struct stat status {};
    return lstat(CLIENT_SOCKET_PATH, &status) == 0;
}

class TheRunningService : public AmbassadorTest {
protected:
    void SetUp() override
    {
        const std::string& reason = enterPrivateRun();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        AmbassadorTest::SetUp();
    }

    void TearDown() override
    {
        if (!enterPrivateRun().empty()) {
            return;
        }
        stopAmbassador();
        joinAmbassadorThreads();
        AmbassadorTest::TearDown();
    }

    int connectApplication()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, CLIENT_SOCKET_PATH);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
        peers.push_back(makePeer(fd));
        return static_cast<int>(peers.size()) - 1;
    }

    void send(int index, const MessageBuilder& build)
    {
        Message* message = build();
        EXPECT_EQ(sendMessage(peers[static_cast<size_t>(index)].sender, message), 0);
        releaseMessage(&message);
    }

    size_t connectedClients()
    {
        registryLock.lock();
        size_t count = 0;
        for (ClientRecord* record : clientSlots) {
            count += record != nullptr ? 1 : 0;
        }
        registryLock.unlock();
        return count;
    }

    // The application end has seen the end of its connection (after whatever was sent before).
    bool connectionEnded(int index)
    {
        takeMessages(peers[static_cast<size_t>(index)]);
        return peerClosed(peers[static_cast<size_t>(index)]);
    }
};

TEST_F(TheRunningService, ReplacesALeftoverFileWithASocketEveryoneMayUse)
{
    const int leftover = open(CLIENT_SOCKET_PATH, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_NE(leftover, -1);
    close(leftover);
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    struct stat status {};
    ASSERT_EQ(lstat(CLIENT_SOCKET_PATH, &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0777u);
    EXPECT_TRUE(eventually([] { return clientListenerRunning && clientTalkerRunning; }));
}

TEST_F(TheRunningService, CarriesARegistrationAndAReportThroughItsThreads)
{
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    const int c = connectApplication();
    send(c, protocolRequest(1));
    send(c, intRequest(FN_REGISTER_CLIENT, SELF));
    send(c, registerEventRequest(EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_AUTH_ID, "/watched"));
    Message* answer = getMessage(peers[0].getter, nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(getDataHolderData(answer->holder)), 0);
    releaseMessage(&answer);

    ASSERT_TRUE(eventually([&] { return itemCount(&toKernel) == 1; }));
    EXPECT_EQ(kernelTalkerSends(), "6:r2");  // passes the confirmation to the client talker
    ASSERT_TRUE(peerHasBytes(peers[0], 2000));
    EXPECT_EQ(takeMessages(peers[0]), std::vector<std::string>{"c:1"});

    auto* report = new EventReport;
    report->id = 2;
    report->flags = EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_AUTH_ID;
    report->authId = 31;
    report->path = "/watched";
    push(&toClients, QueueItem{FN_EVENT, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(report))});
    ASSERT_TRUE(peerHasBytes(peers[0], 2000));
    EXPECT_EQ(takeMessages(peers[0]), std::vector<std::string>{"[1, 0x48000001, 31, \"/watched\"]"});

    send(c, intRequest(FN_AUTH_ALLOW, 31));
    ASSERT_TRUE(eventually([&] { return itemCount(&toKernel) == 1; }));
    EXPECT_EQ(takeKernelItems(&toKernel), "51:31");

    send(c, intRequest(FN_DEREGISTER_EVENT, 1));
    ASSERT_TRUE(eventually([&] { return itemCount(&toKernel) == 1; }));
    EXPECT_EQ(takeKernelItems(&toKernel), "9:2");
}

TEST_F(TheRunningService, RemovesAClientThatCloses)
{
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    const int c = connectApplication();
    ASSERT_TRUE(eventually([&] { return connectedClients() == 1; }));
    closePeer(peers[static_cast<size_t>(c)]);
    EXPECT_TRUE(eventually([&] { return connectedClients() == 0; }));
}

TEST_F(TheRunningService, ShutsDownRemovingEveryClientAndTheSocketFile)
{
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    const int first = connectApplication();
    const int second = connectApplication();
    send(first, protocolRequest(1));
    send(first, registerEventRequest(EVENT_KIND_OPEN, "/a"));
    send(second, protocolRequest(1));
    send(second, registerEventRequest(EVENT_KIND_READ, "/b"));
    ASSERT_TRUE(eventually([&] { return itemCount(&toKernel) == 2; }));
    registryLock.lock();
    for (ClientRecord* record : clientSlots) {
        record->pendingAuthIds = {record->slot == 0 ? 40 : 41};
    }
    registryLock.unlock();

    // The kernel talker's stand-in drains the queue while the shutdown waits for it.
    std::string sent;
    std::atomic<bool> done{false};
    std::thread talker([&] {
        while (!done) {
            if (itemCount(&toKernel) != 0) {
                sent += (sent.empty() ? "" : " ") + kernelTalkerSends();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    testing::internal::CaptureStderr();
    stopAmbassador();
    const std::string log = testing::internal::GetCapturedStderr();
    done = true;
    talker.join();

    EXPECT_EQ(log.find("KEXTComm failed to sending pending auth messages"), std::string::npos) << log;
    EXPECT_NE(sent.find("9:2 53:40 9:4 53:41"), std::string::npos) << sent;
    EXPECT_FALSE(socketFileExists());
    EXPECT_FALSE(ambassadorRunning);
    EXPECT_FALSE(clientListenerRunning);
    EXPECT_FALSE(clientTalkerRunning);
    EXPECT_EQ(connectedClients(), 0u);
    EXPECT_TRUE(connectionEnded(first));
    EXPECT_TRUE(connectionEnded(second));
    EXPECT_EQ(registries(), "pids{}");
}

TEST_F(TheRunningService, GivesUpOnTheQueueAfterTwentyPauses)
{
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    push(&toKernel, QueueItem{FN_AUTH_DEFAULT, 5});  // nobody drains it
    testing::internal::CaptureStderr();
    stopAmbassador();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): KEXTComm failed to sending pending auth messages\n"), std::string::npos) << log;
    EXPECT_FALSE(socketFileExists());
    EXPECT_EQ(takeKernelItems(&toKernel), "53:5");
}

TEST_F(TheRunningService, DoesNothingOnASecondShutdown)
{
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    testing::internal::CaptureStderr();
    shutdownAmbassador();
    EXPECT_FALSE(socketFileExists());
    // A file that appears afterwards is not the service's business any more.
    const int other = open(CLIENT_SOCKET_PATH, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    close(other);
    shutdownAmbassador();
    stopAmbassador();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(socketFileExists());
    unlink(CLIENT_SOCKET_PATH);
}

// The client listener's end (shutdownAmbassador, then it stops the kernel channel) and the kernel
// listener on a stop request (stopAmbassador, then it closes the channel) must not go on while
// another thread's shutdown still removes clients or waits for their answers to go out.
struct LateCaller {
    const char* name;
    void (*call)();
};

class ALateCaller : public TheRunningService, public ::testing::WithParamInterface<LateCaller> {};

TEST_P(ALateCaller, WaitsUntilTheRunningShutdownHasFinished)
{
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    push(&toKernel, QueueItem{FN_AUTH_DEFAULT, 5});  // keeps the first shutdown waiting
    testing::internal::CaptureStderr();
    std::thread first([] { shutdownAmbassador(); });
    ASSERT_TRUE(eventually([] { return !ambassadorRunning; }));
    GetParam().call();
    const bool gone = !socketFileExists();
    first.join();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone) << "the late call returned while the first shutdown still ran";
    EXPECT_EQ(takeKernelItems(&toKernel), "53:5");
}

INSTANTIATE_TEST_SUITE_P(Calls, ALateCaller,
                         ::testing::Values(LateCaller{"Shutdown", shutdownAmbassador},
                                           LateCaller{"Stop", stopAmbassador}),
                         [](const ::testing::TestParamInfo<LateCaller>& row) { return std::string(row.param.name); });

TEST_F(TheRunningService, EndsTheListenerWhenShutDownFromAnyThread)
{
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    ASSERT_TRUE(eventually([] { return clientListenerRunning.load(); }));
    std::thread stopper([] { shutdownAmbassador(); });
    stopper.join();
    // The listener notices within its wait limit and ends; the join below must return.
    EXPECT_TRUE(eventually([] { return !clientListenerRunning && !clientTalkerRunning; }));
    joinAmbassadorThreads();
}

TEST_F(TheRunningService, FailsToStartWhenTheSocketCannotBeBound)
{
    // A directory at the path cannot be unlinked, so bind finds the name taken.
    ASSERT_EQ(mkdir(CLIENT_SOCKET_PATH, 0700), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(startAmbassador(&toKernel, &toClients), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): couldn't bind domain socket: "), std::string::npos) << log;
    EXPECT_FALSE(ambassadorRunning);
    rmdir(CLIENT_SOCKET_PATH);
}

}  // namespace
}  // namespace ambassador_test
