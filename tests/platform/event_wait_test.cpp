// SPDX-License-Identifier: Apache-2.0
#include "platform/event_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kWaitLimitMs = 5000;  // bounds every wait that is expected to return an event

// A wait and one connected socket pair: `watched` is watched, `peer` is the other end.
class EventWaitTest : public testing::Test {
protected:
    void SetUp() override
    {
        wait = createEventWait();
        ASSERT_NE(wait, -1) << strerror(errno);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        watched = pair[0];
        peer = pair[1];
    }

    void TearDown() override
    {
        for (int fd : {watched, peer, wait}) {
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

    int wait = -1;
    int watched = -1;
    int peer = -1;
};

TEST_F(EventWaitTest, TheWaitIsCloseOnExec)
{
    EXPECT_TRUE(fcntl(wait, F_GETFD) & FD_CLOEXEC);
}

TEST_F(EventWaitTest, ReportsReadableDataWithItsUserData)
{
    ASSERT_EQ(addReadWatch(wait, watched, 42), 0);
    WaitEvent event{};
    EXPECT_EQ(waitForEvent(wait, &event, 0), 0) << "nothing is readable yet";

    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(waitForEvent(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 42u);
    EXPECT_EQ(event.flags, WAIT_READABLE);
    EXPECT_GE(event.data, 1);

    // Level-triggered: unread data is reported again.
    event = WaitEvent{};
    ASSERT_EQ(waitForEvent(wait, &event, kWaitLimitMs), 1);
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
    ASSERT_EQ(waitForEvent(wait, &event, kWaitLimitMs), 1);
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
    ASSERT_EQ(waitForEvent(wait, &event, kWaitLimitMs), 1);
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
    ASSERT_EQ(waitForEvent(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 9u);
    EXPECT_TRUE(event.flags & WAIT_EOF);
    ASSERT_TRUE(event.flags & WAIT_ERROR);
    EXPECT_EQ(event.data, ECONNRESET);
}

TEST_F(EventWaitTest, TimesOutWithZero)
{
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);
    WaitEvent event{};
    EXPECT_EQ(waitForEvent(wait, &event, 20), 0);
}

TEST_F(EventWaitTest, DeletedWatchGivesNoMoreEvents)
{
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);
    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(deleteReadWatch(wait, watched), 0);

    WaitEvent event{};
    EXPECT_EQ(waitForEvent(wait, &event, 20), 0);
    EXPECT_EQ(deleteReadWatch(wait, watched), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(EventWaitTest, AddingAWatchAgainReplacesItsUserData)
{
    ASSERT_EQ(addReadWatch(wait, watched, 1), 0);
    ASSERT_EQ(addReadWatch(wait, watched, 2), 0);
    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);

    WaitEvent event{};
    ASSERT_EQ(waitForEvent(wait, &event, kWaitLimitMs), 1);
    EXPECT_EQ(event.userData, 2u);
}

TEST_F(EventWaitTest, FailsWithErrnoForABadDescriptor)
{
    EXPECT_EQ(addReadWatch(wait, -1, 1), -1);
    EXPECT_EQ(errno, EBADF);
    WaitEvent event{};
    EXPECT_EQ(waitForEvent(-1, &event, 0), -1);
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
        EXPECT_EQ(waitForEvent(wait, &event, kWaitLimitMs), 1);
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
    EXPECT_EQ(waitForEvent(wait, &event, 0), 0) << "nobody connected yet";

    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(connect(clients.back(), reinterpret_cast<sockaddr*>(&address), length), 0);
    }
    ASSERT_EQ(waitForEvent(wait, &event, kWaitLimitMs), 1);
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
    EXPECT_EQ(waitForEvent(wait, &event, 0), 0) << "the backlog is empty";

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
        result = waitForEvent(wait, &event, 30000);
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

}  // namespace
