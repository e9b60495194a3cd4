// SPDX-License-Identifier: Apache-2.0
#include "platform/event_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kWaitLimitMs = 5000;  // bounds every wait that is expected to return an event

// One wait and the first event it finds, as a thread that is alone with the wait takes it: 1
// with *event filled, 0 when nothing came in time (or only events of deleted watches), -1.
int waitForOne(EventWait* wait, WaitEvent* event, int timeoutMs)
{
    const int found = waitForEvents(wait, timeoutMs);
    return found <= 0 ? found : takeEvent(wait, event);
}

// Every event the last wait found that is still handed out, by user data.
std::multiset<uint64_t> takeAll(EventWait* wait)
{
    std::multiset<uint64_t> taken;
    WaitEvent event{};
    while (takeEvent(wait, &event) == 1) {
        taken.insert(event.userData);
    }
    return taken;
}

// The process's epoll descriptors, by number.
std::vector<int> epollDescriptors()
{
    std::vector<int> found;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(folder)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:[eventpoll]") {
            found.push_back(atoi(entry->d_name));
        }
    }
    closedir(folder);
    return found;
}

// A connected socket pair, each end closed with the pair.
struct SocketPair {
    SocketPair()
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            watched = pair[0];
            peer = pair[1];
        }
    }
    ~SocketPair()
    {
        for (int fd : {watched, peer}) {
            if (fd != -1) {
                close(fd);
            }
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int watched = -1;
    int peer = -1;
};

// A wait and one connected socket pair: `watched` is watched, `peer` is the other end.
class EventWaitTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::vector<int> before = epollDescriptors();
        wait = createEventWait();
        ASSERT_NE(wait, nullptr) << strerror(errno);
        for (int fd : epollDescriptors()) {
            if (std::find(before.begin(), before.end(), fd) == before.end()) {
                waitDescriptor = fd;
            }
        }
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        watched = pair[0];
        peer = pair[1];
    }

    void TearDown() override
    {
        closeEventWait(wait);
        for (int fd : {watched, peer}) {
            if (fd != -1) {
                close(fd);
            }
        }
    }

    void closePeer()
    {
        close(peer);
        peer = -1;
    }

    EventWait* wait = nullptr;
    // The wait's own epoll descriptor, found as the one it added to the process.
    int waitDescriptor = -1;
    int watched = -1;
    int peer = -1;
};

TEST_F(EventWaitTest, TheWaitIsCloseOnExec)
{
    ASSERT_NE(waitDescriptor, -1) << "no new epoll descriptor";
    EXPECT_TRUE(fcntl(waitDescriptor, F_GETFD) & FD_CLOEXEC);
}

TEST_F(EventWaitTest, ReportsReadableDataWithItsUserData)
{
    ASSERT_EQ(addReadWatch(wait, watched, 42), 0);
    WaitEvent event{};
    EXPECT_EQ(waitForOne(wait, &event, 0), 0) << "nothing is readable yet";

    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 42u);
    EXPECT_EQ(event.flags, WAIT_READABLE);
    EXPECT_GE(event.data, 1);

    // Level-triggered: unread data is reported again.
    event = WaitEvent{};
    ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 42u);
}

// The peer's end of sending, by close or by shutdown of its writing side, is end of file even
// while its last bytes are still unread.
TEST_F(EventWaitTest, ReportsEndOfFileEvenWithBytesUnread)
{
    ASSERT_EQ(addReadWatch(wait, watched, 7), 0);
    ASSERT_EQ(send(peer, "last request", 12, MSG_NOSIGNAL), 12);
    closePeer();

    WaitEvent event{};
    ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 7u);
    EXPECT_TRUE(event.flags & WAIT_EOF);
    EXPECT_FALSE(event.flags & WAIT_ERROR);
}

TEST_F(EventWaitTest, ReportsEndOfFileWhenThePeerOnlyStopsSending)
{
    ASSERT_EQ(addReadWatch(wait, watched, 8), 0);
    ASSERT_EQ(send(peer, "last request", 12, MSG_NOSIGNAL), 12);
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);

    WaitEvent event{};
    ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 8u);
    EXPECT_TRUE(event.flags & WAIT_EOF);
    EXPECT_FALSE(event.flags & WAIT_ERROR);
}

// A peer that closes with bytes of ours unread resets the connection: the error number comes
// with the event, next to the end of file.
TEST_F(EventWaitTest, ReportsTheErrorNumberOfAResetConnection)
{
    ASSERT_EQ(addReadWatch(wait, watched, 9), 0);
    ASSERT_EQ(send(watched, "unread", 6, MSG_NOSIGNAL), 6);
    closePeer();

    WaitEvent event{};
    ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 9u);
    EXPECT_TRUE(event.flags & WAIT_EOF);
    ASSERT_TRUE(event.flags & WAIT_ERROR);
    EXPECT_EQ(event.data, ECONNRESET);
}

TEST_F(EventWaitTest, TimesOutWithZero)
{
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);
    WaitEvent event{};
    EXPECT_EQ(waitForOne(wait, &event, 20), 0);
}

TEST_F(EventWaitTest, DeletedWatchGivesNoMoreEvents)
{
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);
    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(deleteReadWatch(wait, watched), 0);

    WaitEvent event{};
    EXPECT_EQ(waitForOne(wait, &event, 20), 0);
    EXPECT_EQ(deleteReadWatch(wait, watched), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(EventWaitTest, AddingAWatchAgainReplacesItsUserData)
{
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);
    ASSERT_EQ(addReadWatch(wait, watched, 2), 0);
    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);

    WaitEvent event{};
    ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 2u);
}

TEST_F(EventWaitTest, FailsWithErrnoForABadDescriptor)
{
    EXPECT_EQ(addReadWatch(wait, -1, 1), -1);
    EXPECT_EQ(errno, EBADF);
    WaitEvent event{};
    EXPECT_EQ(waitForOne(nullptr, &event, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(addReadWatch(nullptr, watched, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

// User data is carried whole, high bits included, and each watch keeps its own.
TEST_F(EventWaitTest, CarriesEachWatchsSixtyFourBitUserData)
{
    const uint64_t values[] = {0, 0xffffffffffffffffULL, 0x8000000000000001ULL,
                               0xdeadbeefcafef00dULL, static_cast<uint64_t>(watched)};
    for (uint64_t value : values) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(addReadWatch(wait, pair[0], value), 0);
        ASSERT_EQ(send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
        WaitEvent event{};
        EXPECT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
        EXPECT_EQ(event.userData, value);
        close(pair[0]);
        close(pair[1]);
    }
}

TEST_F(EventWaitTest, ReportsWaitingConnectionsOfAListeningSocket)
{
    const std::string name = "quorind-test.wait." + std::to_string(getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 5), 0);
    ASSERT_EQ(addReadWatch(wait, listener, 0), 0);

    WaitEvent event{};
    EXPECT_EQ(waitForOne(wait, &event, 0), 0) << "nobody connected yet";

    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(connect(clients.back(), reinterpret_cast<sockaddr*>(&address), length), 0);
    }
    ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 0u);
    EXPECT_EQ(event.flags, WAIT_READABLE);
    EXPECT_GE(event.data, 1);

    // The caller accepts until none is left: all three are there.
    int accepted = 0;
    for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) != -1; ++accepted) {
        close(fd);
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(waitForOne(wait, &event, 0), 0) << "the backlog is empty";

    for (int fd : clients) {
        close(fd);
    }
    close(listener);
}

void ignoreSignal(int) {}

// A signal that interrupts the wait makes it return 0, not -1: the caller re-tests its flag.
TEST_F(EventWaitTest, AnInterruptedWaitReturnsZero)
{
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = ignoreSignal;  // no SA_RESTART, and epoll_wait never restarts anyway
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);

    std::atomic<bool> done{false};
    int result = -2;
    int error = 0;
    std::thread waiter([&] {
        WaitEvent event{};
        result = waitForOne(wait, &event, 30000);
        error = errno;
        done = true;
    });
    // The thread may not be inside epoll_wait yet when a signal arrives: repeat until it returns.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < giveUp) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done) {
        send(peer, "x", 1, MSG_NOSIGNAL);  // let the waiter go before failing
    }
    waiter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0) << strerror(error);
}

// One wait finds every socket that is ready, each with its own user data, and hands each out once.
TEST_F(EventWaitTest, FindsEveryReadySocketInOneWait)
{
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::multiset<uint64_t> sent;
    for (uint64_t value = 100; value < 105; ++value) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_EQ(addReadWatch(wait, pairs.back()->watched, value), 0);
        ASSERT_EQ(send(pairs.back()->peer, "x", 1, MSG_NOSIGNAL), 1);
        sent.insert(value);
    }
    ASSERT_EQ(waitForEvents(wait, kWaitLimitMs), 5);
    EXPECT_EQ(takeAll(wait), sent);
    WaitEvent event{};
    EXPECT_EQ(takeEvent(wait, &event), 0) << "an event was handed out twice";
}

// More sockets are ready than one wait finds: the rest come at the next, none is lost.
TEST_F(EventWaitTest, FindsWhatOneWaitHadNoRoomForAtTheNext)
{
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::set<uint64_t> sent;
    for (uint64_t value = 0; value < WAIT_BATCH_LIMIT + 5; ++value) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_NE(pairs.back()->watched, -1) << strerror(errno);
        ASSERT_EQ(addReadWatch(wait, pairs.back()->watched, value), 0);
        ASSERT_EQ(send(pairs.back()->peer, "x", 1, MSG_NOSIGNAL), 1);
        sent.insert(value);
    }
    ASSERT_EQ(waitForEvents(wait, kWaitLimitMs), WAIT_BATCH_LIMIT);
    std::set<uint64_t> seen;
    for (uint64_t value : takeAll(wait)) {
        seen.insert(value);
    }
    ASSERT_GE(waitForEvents(wait, kWaitLimitMs), 5);
    for (uint64_t value : takeAll(wait)) {
        seen.insert(value);
    }
    EXPECT_EQ(seen, sent);
}

// Level-triggered: what a wait found and nobody took is found again by the next wait.
TEST_F(EventWaitTest, FindsWhatWasLeftUntakenAgain)
{
    SocketPair other;
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);
    ASSERT_EQ(addReadWatch(wait, other.watched, 2), 0);
    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(send(other.peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(waitForEvents(wait, kWaitLimitMs), 2);
    WaitEvent event{};
    ASSERT_EQ(takeEvent(wait, &event), 1);

    ASSERT_EQ(waitForEvents(wait, kWaitLimitMs), 2);
    EXPECT_EQ(takeAll(wait), (std::multiset<uint64_t>{1, 2}));
}

// What becomes of a watch between the wait that found its event and the take: its owner deletes
// it (and may close the descriptor and watch a new one of the same number), or closes the
// descriptor without a delete and watches a new one of that number.
struct ChangeAfterTheWait {
    const char* label;
    bool deleteWatch;
    bool closeAndReuse;
};

const ChangeAfterTheWait changesAfterTheWait[] = {
    {"Deleted", true, false},
    {"DeletedAndItsNumberWatchedAgain", true, true},
    {"ClosedAndItsNumberWatchedAgain", false, true},
};

void PrintTo(const ChangeAfterTheWait& change, std::ostream* out)
{
    *out << change.label;
}

class AWatchChangedAfterTheWait : public EventWaitTest,
                                  public testing::WithParamInterface<ChangeAfterTheWait> {};

// The batch goes on with the other watches' events; the changed watch's event is never handed
// out, least of all under the user data of a new watch that took its descriptor number.
TEST_P(AWatchChangedAfterTheWait, HasItsEventSkippedAndTheOthersKept)
{
    SocketPair other;
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);
    ASSERT_EQ(addReadWatch(wait, other.watched, 2), 0);
    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(send(other.peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(waitForEvents(wait, kWaitLimitMs), 2);

    SocketPair fresh;
    if (GetParam().deleteWatch) {
        ASSERT_EQ(deleteReadWatch(wait, watched), 0);
    }
    if (GetParam().closeAndReuse) {
        // The new socket takes the old one's number, as the next accept would.
        ASSERT_EQ(dup2(fresh.watched, watched), watched) << strerror(errno);
        ASSERT_EQ(addReadWatch(wait, watched, 3), 0);
    }
    EXPECT_EQ(takeAll(wait), (std::multiset<uint64_t>{2}));

    if (GetParam().closeAndReuse) {
        // The new watch's own events come as its own.
        char byte = 0;
        ASSERT_EQ(recv(other.watched, &byte, 1, 0), 1);
        ASSERT_EQ(send(fresh.peer, "y", 1, MSG_NOSIGNAL), 1);
        ASSERT_EQ(waitForEvents(wait, kWaitLimitMs), 1);
        EXPECT_EQ(takeAll(wait), (std::multiset<uint64_t>{3}));
    }
}

std::string changeLabel(const testing::TestParamInfo<ChangeAfterTheWait>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, AWatchChangedAfterTheWait, testing::ValuesIn(changesAfterTheWait), changeLabel);

// A change of write interest after the wait is the same watch: its event still counts.
TEST_F(EventWaitTest, KeepsTheEventOfAWatchWhoseWriteInterestChangedAfterTheWait)
{
    ASSERT_EQ(addReadWatch(wait, watched, 5), 0);
    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(waitForEvents(wait, kWaitLimitMs), 1);
    ASSERT_EQ(setWriteInterest(wait, watched, 5, true), 0);
    WaitEvent event{};
    ASSERT_EQ(takeEvent(wait, &event), 1);
    EXPECT_EQ(event.userData, 5u);
    EXPECT_EQ(event.flags, WAIT_READABLE);

    // From the next wait on it is writable too.
    ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.flags, WAIT_READABLE | WAIT_WRITABLE);
}

// A signalled wake-up is found at every wait until it is cleared.
TEST_F(EventWaitTest, FindsASignalledWakeupUntilItIsCleared)
{
    const int wakeup = createWakeup(wait, 77);
    ASSERT_NE(wakeup, -1) << strerror(errno);
    EXPECT_TRUE(fcntl(wakeup, F_GETFD) & FD_CLOEXEC);
    WaitEvent event{};
    EXPECT_EQ(waitForOne(wait, &event, 0), 0);
    ASSERT_EQ(signalWakeup(wakeup), 0);
    ASSERT_EQ(signalWakeup(wakeup), 0);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(waitForOne(wait, &event, kWaitLimitMs), 1);
        EXPECT_EQ(event.userData, 77u);
    }
    ASSERT_EQ(clearWakeup(wakeup), 0);
    EXPECT_EQ(waitForOne(wait, &event, 0), 0) << "one clear takes back every signal";
    EXPECT_EQ(clearWakeup(wakeup), 0) << "clearing a wake-up that nobody signalled";
    EXPECT_EQ(deleteReadWatch(wait, wakeup), 0);
    close(wakeup);
}

}  // namespace
