// SPDX-License-Identifier: Apache-2.0
// The service with its real endpoint and both threads, in a private /run: the socket file, the
// road of a registration and of a report through the threads, and the stop (the authorizations
// still queued for the client talker answered, removal of every client, the bounded wait for the
// to-kernel queue, the socket file gone, a second call that does nothing, requests for a stop
// that come while it runs).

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
#include <mutex>
#include <string>
#include <thread>

#include "ambassador_support.h"
#include "kextcomm/kext_channel.h"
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
        stopAmbassador(&service);
        AmbassadorTest::TearDown();
    }

    // A connected client registered with a gated open on /watched (kernel registration 2), once
    // the kernel talker has sent the registration.
    int gatedClient()
    {
        const int c = connectApplication();
        send(c, protocolRequest(1));
        send(c, intRequest(FN_REGISTER_CLIENT, SELF));
        send(c, registerEventRequest(EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID, "/watched"));
        EXPECT_TRUE(eventually([&] { return itemCount(&toKernel) == 1; }));
        EXPECT_EQ(kernelTalkerSends(), "6:r2");
        return c;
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
        PLockGuard guard(service.registryLock);
        size_t count = 0;
        for (const auto& record : service.registries.clientSlots) {
            count += record != nullptr ? 1 : 0;
        }
        return count;
    }

    // The application end has seen the end of its connection (after whatever was sent before).
    bool connectionEnded(int index)
    {
        takeMessages(peers[static_cast<size_t>(index)]);
        return peerClosed(peers[static_cast<size_t>(index)]);
    }

    bool threadsRun() const { return service.listener.joinable() && service.talker.joinable(); }
    bool threadsGone() const { return !service.listener.joinable() && !service.talker.joinable(); }
};

// Plays the kernel talker on its own thread until stopped: takes every item of the to-kernel
// queue as it comes, passes confirmations on as the real talker does, and keeps the items' texts.
class KernelTalkerStandIn {
public:
    KernelTalkerStandIn(ToKernelQueue* toKernel, ToClientsQueue* toClients)
        : thread([this, toKernel, toClients] {
              ToKernelItem item;
              while (toKernel->take(&item)) {
                  {
                      std::lock_guard<std::mutex> guard(lock);
                      text += text.empty() ? "" : " ";
                      text += describeItem(item);
                  }
                  passOnAsKernelTalker(item, toClients);
              }
          }),
          queue(toKernel)
    {
    }
    ~KernelTalkerStandIn() { stop(); }

    // Ends the thread (the kernel channel's close ends the real one the same way).
    void stop()
    {
        if (thread.joinable()) {
            queue->close();
            thread.join();
        }
    }

    std::string sent()
    {
        std::lock_guard<std::mutex> guard(lock);
        return text;
    }

private:
    std::mutex lock;
    std::string text;
    std::thread thread;
    ToKernelQueue* queue;
};

TEST_F(TheRunningService, ReplacesALeftoverFileWithASocketEveryoneMayUse)
{
    const int leftover = open(CLIENT_SOCKET_PATH, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_NE(leftover, -1);
    close(leftover);
    ASSERT_EQ(startAmbassador(&service), 0);
    struct stat status {};
    ASSERT_EQ(lstat(CLIENT_SOCKET_PATH, &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0777u);
    EXPECT_TRUE(threadsRun());
    EXPECT_TRUE(service.running);
}

TEST_F(TheRunningService, CarriesARegistrationAndAReportThroughItsThreads)
{
    ASSERT_EQ(startAmbassador(&service), 0);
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

    EventReport report;
    report.id = 2;
    report.flags = EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_AUTH_ID;
    report.authId = 31;
    report.path = "/watched";
    EXPECT_TRUE(push(&toClients, reportItem(report)));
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
    ASSERT_EQ(startAmbassador(&service), 0);
    const int c = connectApplication();
    ASSERT_TRUE(eventually([&] { return connectedClients() == 1; }));
    closePeer(peers[static_cast<size_t>(c)]);
    EXPECT_TRUE(eventually([&] { return connectedClients() == 0; }));
}

// No later report comes: the listener keeps the deadlines itself and removes a client that let
// CLIENT_MISSED_DEADLINES_LIMIT of them pass, answering what it still owed by default.
TEST_F(TheRunningService, RemovesAClientThatLetsItsDebtsPassTheDeadlineWithoutAnyLaterReport)
{
    // The real deadline, as the daemon keeps it.
    EXPECT_EQ(service.authorizationDeadlineMs, AUTHORIZATION_DEADLINE_MS);
    ASSERT_EQ(startAmbassador(&service), 0);
    const int c = gatedClient();
    ASSERT_FALSE(HasFailure());
    for (int32_t id = 1; id <= CLIENT_MISSED_DEADLINES_LIMIT; ++id) {
        EventReport report;
        report.id = 2;
        report.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;
        report.authId = id;
        EXPECT_TRUE(push(&toClients, reportItem(report)));
    }
    // It reads its reports and answers none.
    bool removed = false;
    for (int i = 0; i < 1000 && !removed; ++i) {
        takeMessages(peers[static_cast<size_t>(c)]);
        removed = connectedClients() == 0;
        if (!removed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(removed) << "still there 10 s after the reports, twice the deadline";
    ASSERT_TRUE(eventually([&] { return itemCount(&toKernel) == 1; }));
    EXPECT_EQ(takeKernelItems(&toKernel), "9:2") << "the deadline decided them: no default goes out";
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(service.debts.removedClients, 1);
    EXPECT_EQ(service.debts.expired, CLIENT_MISSED_DEADLINES_LIMIT);
}

// Right after an answer the listener's wait is limited already (one deadline's length after
// the last debt), so a debt owed then sends it no wake-up: the wait that ends in time keeps the
// deadline all the same.
TEST_F(TheRunningService, KeepsTheDeadlineOfADebtOwedWhileItsWaitWasLimitedAlready)
{
    // A tenth of the real deadline: the rule is the same at any length.
    service.authorizationDeadlineMs = AUTHORIZATION_DEADLINE_MS / 10;
    ASSERT_EQ(startAmbassador(&service), 0);
    const int c = gatedClient();
    ASSERT_FALSE(HasFailure());
    EventReport report;
    report.id = 2;
    report.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;
    report.authId = 1;
    EXPECT_TRUE(push(&toClients, reportItem(report)));
    ASSERT_TRUE(eventually([&] {
        PLockGuard guard(service.registryLock);
        return service.openAuthorizations.count(1) == 1;
    }));
    send(c, intRequest(FN_AUTH_ALLOW, 1));
    ASSERT_TRUE(eventually([&] { return itemCount(&toKernel) == 1; }));
    EXPECT_EQ(takeKernelItems(&toKernel), "51:1");
    {
        PLockGuard guard(service.registryLock);
        EXPECT_LE(service.debts.listenerWakesByMs, nowMs() + service.authorizationDeadlineMs)
            << "the listener's wait after an answer is not limited";
    }
    report.authId = 2;
    EXPECT_TRUE(push(&toClients, reportItem(report)));
    // Left unanswered: the deadline ends it, within twice its length.
    bool expired = false;
    for (int i = 0; i < 1000 && !expired; ++i) {
        takeMessages(peers[static_cast<size_t>(c)]);
        {
            PLockGuard guard(service.registryLock);
            expired = service.debts.expired == 1 && service.openAuthorizations.empty();
        }
        if (!expired) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(expired) << "authorization 2 still open 10 s after its report";
}

TEST_F(TheRunningService, ShutsDownRemovingEveryClientAndTheSocketFile)
{
    ASSERT_EQ(startAmbassador(&service), 0);
    const int first = connectApplication();
    const int second = connectApplication();
    send(first, protocolRequest(1));
    send(first, registerEventRequest(EVENT_KIND_OPEN, "/a"));
    send(second, protocolRequest(1));
    send(second, registerEventRequest(EVENT_KIND_READ, "/b"));
    ASSERT_TRUE(eventually([&] { return itemCount(&toKernel) == 2; }));
    {
        PLockGuard guard(service.registryLock);
        for (const auto& record : service.registries.clientSlots) {
            record->pendingAuthIds = {record->slot == 0 ? 40 : 41};
            ++service.openAuthorizations[record->pendingAuthIds[0]];
        }
    }

    // The kernel talker's stand-in drains the queue while the shutdown waits for it.
    KernelTalkerStandIn talker(&toKernel, &toClients);
    testing::internal::CaptureStderr();
    stopAmbassador(&service);
    const std::string log = testing::internal::GetCapturedStderr();
    talker.stop();
    const std::string sent = talker.sent();

    EXPECT_EQ(log.find("KEXTComm failed to sending pending auth messages"), std::string::npos) << log;
    // Each client's default answer goes ahead of its withdrawal; the second client's answer may
    // also overtake the first one's withdrawal if the talker has not taken it yet.
    for (const char* item : {"53:40", "9:2", "53:41", "9:4"}) {
        EXPECT_NE(sent.find(item), std::string::npos) << item << " in " << sent;
        EXPECT_EQ(sent.find(item), sent.rfind(item)) << item << " once in " << sent;
    }
    EXPECT_LT(sent.find("53:40"), sent.find("9:2")) << sent;
    EXPECT_LT(sent.find("53:41"), sent.find("9:4")) << sent;
    EXPECT_LT(sent.find("9:2"), sent.find("9:4")) << sent;
    EXPECT_FALSE(socketFileExists());
    EXPECT_FALSE(service.running);
    EXPECT_TRUE(threadsGone());
    EXPECT_EQ(connectedClients(), 0u);
    EXPECT_TRUE(connectionEnded(first));
    EXPECT_TRUE(connectionEnded(second));
    EXPECT_EQ(registries(), "pids{}");
}

TEST_F(TheRunningService, GivesUpOnTheQueueAfterTwentyPauses)
{
    ASSERT_EQ(startAmbassador(&service), 0);
    // Nobody drains it.
    EXPECT_TRUE(push(&toKernel, ToKernelItem(AnswerItem{static_cast<int8_t>(FN_AUTH_DEFAULT), 5})));
    testing::internal::CaptureStderr();
    stopAmbassador(&service);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): KEXTComm failed to sending pending auth messages\n"), std::string::npos) << log;
    EXPECT_FALSE(socketFileExists());
    EXPECT_EQ(takeKernelItems(&toKernel), "53:5");
}

TEST_F(TheRunningService, DoesNothingOnASecondShutdown)
{
    ASSERT_EQ(startAmbassador(&service), 0);
    testing::internal::CaptureStderr();
    stopAmbassador(&service);
    EXPECT_FALSE(socketFileExists());
    // A file that appears afterwards is not the service's business any more.
    const int other = open(CLIENT_SOCKET_PATH, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    close(other);
    stopAmbassador(&service);
    stopAmbassador(&service);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(socketFileExists());
    unlink(CLIENT_SOCKET_PATH);
}

// The client listener at its own end, and the kernel listener on a stop request or a spent
// budget, only ask the stop's owner to act. Asking while the owner's stop still removes clients
// or waits for their answers to go out returns at once, runs no step of the stop itself, and the
// running stop goes on to its end, once.
struct LateCaller {
    const char* name;
    void (*call)(StopRequests*);
};

class ALateCaller : public TheRunningService, public ::testing::WithParamInterface<LateCaller> {};

TEST_P(ALateCaller, OnlyAsksWhileTheRunningStopGoesOnToItsEnd)
{
    ASSERT_EQ(startAmbassador(&service), 0);
    // It keeps the stop waiting.
    EXPECT_TRUE(push(&toKernel, ToKernelItem(AnswerItem{static_cast<int8_t>(FN_AUTH_DEFAULT), 5})));
    testing::internal::CaptureStderr();
    std::thread owner([this] { stopAmbassador(&service); });
    ASSERT_TRUE(eventually([this] { return !service.running; }));
    GetParam().call(&stops);
    const bool stillThere = socketFileExists();
    owner.join();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stillThere) << "the request waited for the running stop";
    EXPECT_FALSE(socketFileExists());
    EXPECT_EQ(takeKernelItems(&toKernel), "53:5");
    // The owner finds the request when it is back at its wait.
    EXPECT_EQ(stops.wait(), std::string(GetParam().name) == "BudgetSpent" ? StopRequest::CLOSE_CHANNEL
                                                                          : StopRequest::STOP);
}

INSTANTIATE_TEST_SUITE_P(Calls, ALateCaller,
                         ::testing::Values(LateCaller{"ListenerEnd", [](StopRequests* s) { s->requestStop(); }},
                                           LateCaller{"BudgetSpent",
                                                      [](StopRequests* s) { s->requestChannelClose(); }}),
                         [](const ::testing::TestParamInfo<LateCaller>& row) { return std::string(row.param.name); });

TEST_F(TheRunningService, EndsTheListenerWhenShutDownFromAnyThread)
{
    ASSERT_EQ(startAmbassador(&service), 0);
    ASSERT_TRUE(threadsRun());
    // The owner of the stop need not be the thread that started the service.
    std::thread stopper([this] { stopAmbassador(&service); });
    stopper.join();
    // The listener notices its wake-up and ends; both joins returned.
    EXPECT_TRUE(threadsGone());
    EXPECT_FALSE(socketFileExists());
}

TEST_F(TheRunningService, FailsToStartWhenTheSocketCannotBeBound)
{
    // A directory at the path cannot be unlinked, so bind finds the name taken.
    ASSERT_EQ(mkdir(CLIENT_SOCKET_PATH, 0700), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(startAmbassador(&service), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): couldn't bind domain socket: "), std::string::npos) << log;
    EXPECT_FALSE(service.running);
    EXPECT_FALSE(service.open);
    EXPECT_TRUE(threadsGone());
    rmdir(CLIENT_SOCKET_PATH);
}

// A report that asks for an authorization and is still queued for the client talker when the
// service stops is answered 53 before the stop returns: the one the talker was busy with when the
// stop began, and the ones behind it that it never takes.
TEST_F(TheRunningService, AnswersTheAuthorizationsStillQueuedForItsTalkerBeforeTheStopEnds)
{
    ASSERT_EQ(startAmbassador(&service), 0);
    const int c = connectApplication();
    send(c, protocolRequest(1));
    send(c, registerEventRequest(EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID, "/a"));
    ASSERT_TRUE(eventually([&] { return itemCount(&toKernel) == 1; }));
    KernelTalkerStandIn talker(&toKernel, &toClients);
    ASSERT_TRUE(peerHasBytes(peers[0], 2000));
    EXPECT_EQ(takeMessages(peers[0]), std::vector<std::string>{"c:1"});

    const auto authReport = [](int32_t registration, int32_t authId) {
        EventReport report;
        report.id = registration;
        report.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;
        report.authId = authId;
        return reportItem(report);
    };
    std::string answered;
    // While the test holds the lock, the talker takes one report and waits for the lock with it.
    service.registryLock.lock();
    EXPECT_TRUE(push(&toClients, authReport(2, 71)));
    const bool taken = eventually([&] { return itemCount(&toClients) == 0; });
    EXPECT_TRUE(push(&toClients, authReport(2, 72)));
    EXPECT_TRUE(push(&toClients, authReport(99, 73)));
    // The stop begins while the talker still waits.
    std::thread owner([&] {
        stopAmbassador(&service);
        answered = talker.sent();
    });
    const bool stopping = eventually([&] { return !service.running; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    service.registryLock.unlock();
    owner.join();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(stopping);
    // 71 reached the client, which never answered: its removal answers it. 72 and 73 were never
    // taken by the talker. Each exactly once, all before the stop returned; the answers ahead of
    // the withdrawal.
    EXPECT_EQ(answered, "6:r2 53:72 53:73 53:71 9:2");
    EXPECT_EQ(itemCount(&toClients), 0u) << "a report was left behind";
    EXPECT_EQ(takeMessages(peers[0]), std::vector<std::string>{"[1, 0x40000001, 71]"});
}

// The kernel channel stays open after the client service's stop, and its listener goes on reading
// until the channel closes. A report that asks for an authorization and arrives in that time, or
// while the stop waits for the to-kernel queue, finds no client talker any more; it still must be
// answered 53 before the channel closes, not left to the kernel extension's deadline.
TEST_F(TheRunningService, LeavesNoAuthorizationThatArrivesAfterItsTalkerEndedToTheKernelsDeadline)
{
    KEXTComm channel{KEXTLinks{&toKernel, &toClients, &clientPids, &stops}};
    ASSERT_EQ(startAmbassador(&service), 0);
    KernelTalkerStandIn talker(&toKernel, &toClients);
    stopAmbassador(&service);

    // The kernel listener reads one more report, for a registration that was just withdrawn.
    ArrayList* list = createMixedArrayList(3);
    const int32_t values[] = {2, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID, 81};
    for (const int32_t& value : values) {
        addToMixedArrayList(list, TYPE_INT, &value);
    }
    Message* report = withFunction(createMessage(TYPE_ARRAYLIST, list), FN_EVENT);
    releaseArrayList(&list);
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, report), kextcomm::ListenerStep::CONTINUE);
    releaseMessage(&report);

    EXPECT_TRUE(eventually([&] { return talker.sent().find("53:81") != std::string::npos; }))
        << "authorization 81 was never answered; to-clients queue holds " << itemCount(&toClients)
        << " item(s), the kernel talker sent: " << talker.sent();
}

}  // namespace
}  // namespace ambassador_test
