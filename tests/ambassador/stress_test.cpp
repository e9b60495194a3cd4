// SPDX-License-Identifier: Apache-2.0
// The running service under load, in a private /run: client threads connect to the real socket,
// register, modify, deregister and leave on a few shared paths (some holding more registrations
// than a removal's slice, whose leaving goes in slices) and answer some authorizations,
// while one thread plays the kernel talker and one the kernel listener; the stop comes at a
// moment the seed picks, and with the later seeds the kernel channel is lost at another such
// moment and brought back. Built for ThreadSanitizer (and AddressSanitizer's leak check):
// afterwards every authorization of a kernel session that lived on was answered exactly once
// (none twice), every confirmation a client got answers its request, in order, and the
// registries are empty.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ambassador_support.h"
#include "private_run.h"

namespace ambassador_test {
namespace {

constexpr int CLIENT_THREADS = 8;
constexpr int PATHS = 4;
constexpr int32_t KINDS[] = {EVENT_KIND_OPEN, EVENT_KIND_READ, EVENT_KIND_WRITE, EVENT_KIND_OPEN | EVENT_KIND_WRITE};

std::string pathOf(int index)
{
    return "/stress/" + std::to_string(index);
}

// What the kernel side saw: the live registrations and every answer per authorization id.
class KernelLedger {
public:
    void registered(int32_t id)
    {
        std::lock_guard<std::mutex> guard(lock);
        live.insert(id);
    }
    void withdrawn(int32_t id)
    {
        std::lock_guard<std::mutex> guard(lock);
        live.erase(id);
    }
    void answered(int32_t authId, int8_t code)
    {
        std::lock_guard<std::mutex> guard(lock);
        answers[authId].push_back(code);
    }
    // The kernel side was replaced: it knows only what is replayed to it.
    void forgetRegistrations()
    {
        std::lock_guard<std::mutex> guard(lock);
        live.clear();
    }
    void asked(int32_t authId)
    {
        std::lock_guard<std::mutex> guard(lock);
        askedIds.push_back(authId);
    }
    // A live registration's id, or one that never existed now and then; 0 when none is live.
    int32_t reportTarget(std::mt19937& random)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (live.empty() || random() % 10 == 0) {
            return live.empty() ? 0 : 1000000 + static_cast<int32_t>(random() % 100);
        }
        auto at = live.begin();
        std::advance(at, static_cast<long>(random() % live.size()));
        return *at;
    }
    std::vector<int32_t> askedSoFar()
    {
        std::lock_guard<std::mutex> guard(lock);
        return askedIds;
    }
    std::map<int32_t, std::vector<int8_t>> answersSoFar()
    {
        std::lock_guard<std::mutex> guard(lock);
        return answers;
    }

private:
    std::mutex lock;
    std::set<int32_t> live;
    std::vector<int32_t> askedIds;
    std::map<int32_t, std::vector<int8_t>> answers;
};

// What the clients saw that they should not have.
struct ClientFindings {
    std::atomic<int> unpairedConfirmations{0};
    std::atomic<int> mismatchedConfirmations{0};
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};
    std::atomic<int> reports{0};
};

enum class Asked { CLIENT, REGISTER, MODIFY };

// One client application: connects, works a while, leaves, comes back, until told to finish.
class StressClient {
public:
    StressClient(unsigned seed, const std::atomic<bool>* finish, ClientFindings* into)
        : random(seed), finished(finish), findings(into)
    {
    }

    void run()
    {
        while (!*finished) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            strcpy(address.sun_path, CLIENT_SOCKET_PATH);
            if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                if (fd != -1) {
                    close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            ++findings->connections;
            peer = makePeer(fd);
            session();
            closePeer(peer);
        }
    }

private:
    void session()
    {
        pending.clear();
        events.clear();
        bool alive = send(protocolRequest(1)) && send(intRequest(FN_REGISTER_CLIENT, SELF));
        if (alive) {
            pending.push_back(Asked::CLIENT);
        }
        // Now and then a session holds more registrations than a removal's slice, so that its
        // leaving goes in slices while the others go on.
        if (alive && random() % 4 == 0) {
            alive = registerMany();
        }
        int steps = 10 + static_cast<int>(random() % 60);
        while (alive && !*finished && steps-- > 0) {
            alive = readAvailable(static_cast<int>(random() % 3));
            if (alive) {
                alive = act();
            }
        }
    }

    bool registerMany()
    {
        const size_t count = 3 * REMOVAL_SLICE_EVENTS + 5;
        const unsigned session = random();
        bool alive = true;
        for (size_t i = 0; alive && i < count; ++i) {
            const int32_t flags = EVENT_KIND_OPEN | EVENT_HAS_PATH | (i % 2 == 0 ? EVENT_HAS_AUTH_ID : 0);
            pending.push_back(Asked::REGISTER);
            alive = send(registerEventRequest(flags, "/stress/many/" + std::to_string(session) + "/" + std::to_string(i)));
            if (alive && i % 64 == 63) {
                alive = readAvailable(0);
            }
        }
        return alive;
    }

    bool send(const MessageBuilder& build)
    {
        Message* message = build();
        const bool sent = sendMessage(peer.sender, message) == 0;
        releaseMessage(&message);
        ++findings->requests;
        return sent;
    }

    // One request of a kind the dice choose; false once the connection is gone.
    bool act()
    {
        const unsigned dice = random() % 10;
        if (dice < 4 || events.empty()) {
            int32_t flags = KINDS[random() % 4] | EVENT_HAS_PATH;
            if (random() % 2 == 0) {
                flags |= EVENT_HAS_AUTH_ID;
            }
            pending.push_back(Asked::REGISTER);
            return send(registerEventRequest(flags, pathOf(static_cast<int>(random() % PATHS))));
        }
        const size_t which = random() % events.size();
        if (dice < 7) {
            int32_t flags = KINDS[random() % 4] | EVENT_HAS_PATH | (random() % 2 == 0 ? EVENT_HAS_AUTH_ID : 0);
            pending.push_back(Asked::MODIFY);
            return send(modifyEventRequest({events[which], flags}));
        }
        const int32_t id = events[which];
        events.erase(events.begin() + static_cast<long>(which));
        return send(intRequest(FN_DEREGISTER_EVENT, id));
    }

    // Handles what has arrived, waiting at most `waitMs` for the first byte; false once the
    // connection is gone.
    bool readAvailable(int waitMs)
    {
        int remaining = 0;
        bool first = true;
        while (remaining > 0 || peerHasBytes(peer, first ? waitMs : 0)) {
            first = false;
            Message* message = getMessage(peer.getter, &remaining);
            if (message == nullptr) {
                return false;
            }
            const bool kept = handle(message);
            releaseMessage(&message);
            if (!kept) {
                return false;
            }
        }
        return true;
    }

    bool handle(Message* message)
    {
        if (message->functionID == FN_CONFIRMATION && getMessageType(message) == TYPE_INT) {
            const int32_t value = *static_cast<int32_t*>(getDataHolderData(message->holder));
            if (pending.empty()) {
                ++findings->unpairedConfirmations;
                return true;
            }
            const Asked asked = pending.front();
            pending.pop_front();
            const bool fits = asked == Asked::CLIENT     ? value == 0
                              : asked == Asked::REGISTER ? value > 0 || value == RESULT_DUPLICATE || value == -1
                                                         : value == 0 || value == 1 || value == -1;
            if (!fits) {
                ++findings->mismatchedConfirmations;
            }
            if (asked == Asked::REGISTER && value > 0) {
                events.push_back(value);
            }
            return true;
        }
        if (message->functionID == FN_EVENT && getMessageType(message) == TYPE_ARRAYLIST) {
            ++findings->reports;
            const ArrayList* list = static_cast<ArrayList*>(getDataHolderData(message->holder));
            const DataHolder* flags = mixedArrayHolder(list, 1);
            if (flags == nullptr || (flags->value.intValue & EVENT_HAS_AUTH_ID) == 0) {
                return true;
            }
            const int32_t authId = mixedArrayHolder(list, 2)->value.intValue;
            // Some are answered, some twice, some left to the service.
            const unsigned dice = random() % 10;
            if (dice < 6) {
                const int function = FN_AUTH_ALLOW + static_cast<int>(random() % 3);
                if (!send(intRequest(function, authId))) {
                    return false;
                }
                if (dice == 0 && !send(intRequest(function, authId))) {
                    return false;
                }
            }
            return true;
        }
        ++findings->mismatchedConfirmations;
        return true;
    }

    std::mt19937 random;
    const std::atomic<bool>* finished;
    ClientFindings* findings;
    Peer peer;
    std::deque<Asked> pending;
    std::vector<int32_t> events;
};

class AStressedService : public AmbassadorTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override
    {
        const std::string& reason = enterPrivateRun();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        AmbassadorTest::SetUp();
    }
};

TEST_P(AStressedService, AnswersEveryAuthorizationOnceAndEndsEmpty)
{
    const unsigned seed = GetParam();
    std::mt19937 random(seed);
    ASSERT_EQ(startAmbassador(&service), 0);

    // Seeds past 4 lose the kernel channel once, at a moment the seed picks.
    const bool losesChannel = seed > 4;

    KernelLedger ledger;
    // The kernel talker: until the kernel channel closes (here: the queue is closed).
    auto startKernelTalker = [&] {
        return std::thread([&] {
            ToKernelItem item;
            while (toKernel.take(&item)) {
                if (const auto* registration = std::get_if<RegisterItem>(&item)) {
                    ledger.registered(registration->id);
                } else if (const auto* withdrawal = std::get_if<DeregisterItem>(&item)) {
                    ledger.withdrawn(withdrawal->id);
                } else if (const auto* answer = std::get_if<AnswerItem>(&item)) {
                    ledger.answered(answer->authId, answer->function);
                }
                passOnAsKernelTalker(item, &toClients);
            }
        });
    };
    std::thread kernelTalker = startKernelTalker();
    // The kernel listener: reports for live registrations (and a few gone ones), about half of
    // them asking for an authorization, until the service has stopped.
    std::atomic<bool> serviceStopped{false};
    std::thread kernelListener([&, listenerSeed = seed * 7919u + 1] {
        std::mt19937 dice(listenerSeed);
        int32_t nextAuthId = 1;
        while (!serviceStopped) {
            const int32_t target = port.isUp() ? ledger.reportTarget(dice) : 0;
            if (target != 0) {
                EventReport report;
                report.session = port.session();
                report.id = target;
                report.flags = EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_KIND_WRITE | EVENT_HAS_PATH;
                report.path = pathOf(static_cast<int>(dice() % PATHS));
                if (dice() % 2 == 0) {
                    report.flags |= EVENT_HAS_AUTH_ID;
                    report.authId = nextAuthId++;
                    ledger.asked(report.authId);
                }
                // A closed queue refuses the report; the kernel listener answers it by default
                // itself, as the real one does.
                if (!push(&toClients, reportItem(report)) && report.authId != -1) {
                    // A closed to-kernel queue: the channel ends, and the authorization with it.
                    (void)push(&toKernel,
                               ToKernelItem(AnswerItem{static_cast<int8_t>(FN_AUTH_DEFAULT), report.authId}));
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(dice() % 1500));
        }
    });

    std::atomic<bool> clientsFinish{false};
    ClientFindings findings;
    std::vector<std::thread> clientThreads;
    for (int i = 0; i < CLIENT_THREADS; ++i) {
        clientThreads.emplace_back([&, clientSeed = seed * 31u + static_cast<unsigned>(i)] {
            StressClient(clientSeed, &clientsFinish, &findings).run();
        });
    }

    // The stop comes at a moment the seed picks; until then the registries hold together. A
    // channel that is lost goes as the daemon's does: the port down at once, then the queue
    // closed, its talker joined and what it left reported failed, the session ended; a moment
    // later a new talker, every registration replayed, the port up.
    const auto start = std::chrono::steady_clock::now();
    const auto stopAt = start + std::chrono::milliseconds(400 + random() % 1600);
    const auto lossAt = start + std::chrono::milliseconds(100 + random() % 300);
    std::set<int32_t> voided;
    bool lost = false;
    while (std::chrono::steady_clock::now() < stopAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        registries();
        if (losesChannel && !lost && std::chrono::steady_clock::now() >= lossAt) {
            lost = true;
            port.markDown("end of stream from the kernel side");
            toKernel.close();
            kernelTalker.join();
            ToKernelItem left;
            while (toKernel.tryTake(&left)) {
                passOnAsKernelTalker(left, &toClients, false);
            }
            endKernelSession(&service);
            // What the lost kernel side asked and was not answered was decided with it.
            const std::map<int32_t, std::vector<int8_t>> answeredSoFar = ledger.answersSoFar();
            for (const int32_t authId : ledger.askedSoFar()) {
                if (answeredSoFar.count(authId) == 0) {
                    voided.insert(authId);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            port.countAttempt();
            toKernel.reopen();
            ledger.forgetRegistrations();
            kernelTalker = startKernelTalker();
            EXPECT_GE(resumeKernelPort(&service), 0);
        }
    }
    EXPECT_EQ(lost, losesChannel);
    testing::internal::CaptureStderr();
    stopAmbassador(&service);
    serviceStopped = true;
    kernelListener.join();
    clientsFinish = true;
    for (std::thread& thread : clientThreads) {
        thread.join();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The kernel channel closes: the talker ends.
    toKernel.close();
    kernelTalker.join();

    EXPECT_EQ(log.find("KEXTComm failed to sending pending auth messages"), std::string::npos);
    EXPECT_FALSE(stops.isStopRequested()) << "the endpoint failed under load";
    EXPECT_GT(findings.connections.load(), CLIENT_THREADS);
    EXPECT_GT(findings.reports.load(), 0);
    EXPECT_EQ(findings.unpairedConfirmations.load(), 0) << "a confirmation that no request asked for";
    EXPECT_EQ(findings.mismatchedConfirmations.load(), 0) << "a confirmation answered another request";

    // Reports that reached the to-clients queue after its talker had ended are left there; what
    // becomes of them is the kernel channel's part (see TheRunningService.LeavesNoAuthorization...).
    std::set<int32_t> leftBehind;
    ToClientsItem item;
    while (toClients.tryTake(&item)) {
        const auto* report = std::get_if<EventReport>(&item);
        if (report != nullptr && report->authId != -1) {
            leftBehind.insert(report->authId);
        }
    }
    const std::vector<int32_t> asked = ledger.askedSoFar();
    const std::map<int32_t, std::vector<int8_t>> answers = ledger.answersSoFar();
    EXPECT_FALSE(asked.empty());
    int unanswered = 0;
    int twice = 0;
    std::string examples;
    for (const int32_t authId : asked) {
        const auto found = answers.find(authId);
        const size_t count = found == answers.end() ? 0 : found->second.size();
        if (count == 0 && leftBehind.count(authId) == 0 && voided.count(authId) == 0) {
            ++unanswered;
        }
        if (count > 1 && ++twice <= 5) {
            examples += ' ';
            examples += std::to_string(authId) + ":";
            for (const int8_t code : found->second) {
                examples += ' ';
                examples += std::to_string(code);
            }
        }
    }
    EXPECT_EQ(unanswered, 0) << "of " << asked.size() << " authorizations";
    EXPECT_EQ(twice, 0) << "of " << asked.size() << " authorizations, e.g." << examples;
    for (const auto& entry : answers) {
        EXPECT_TRUE(std::find(asked.begin(), asked.end(), entry.first) != asked.end())
            << "an answer for authorization " << entry.first << ", which nobody asked";
    }

    EXPECT_EQ(registries(), "pids{}");
    PLockGuard guard(service.registryLock);
    for (const auto& slot : service.registries.clientSlots) {
        EXPECT_EQ(slot, nullptr);
    }
    RecordProperty("authorizations", static_cast<int>(asked.size()));
    RecordProperty("leftBehind", static_cast<int>(leftBehind.size()));
    RecordProperty("connections", findings.connections.load());
}

INSTANTIATE_TEST_SUITE_P(Seeds, AStressedService, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace
}  // namespace ambassador_test
