// SPDX-License-Identifier: Apache-2.0
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 5s;  // bounds every wait for another thread

bool isNonBlocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

bool isCloseOnExec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A scratch directory for socket files, removed with what is in it.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        char pattern[] = "/tmp/quorind-socket-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
        path_ = pattern;
    }
    ~ScratchDirectory()
    {
        for (const std::string& file : files_) {
            unlink(file.c_str());
        }
        rmdir(path_.c_str());
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    // A path in the directory whose whole length is `length` characters.
    std::string fileOfLength(size_t length)
    {
        std::string file = path_ + "/";
        file.resize(length, 's');
        files_.push_back(file);
        return file;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// A listening socket at a fresh path, made through the seam's own address and socket calls.
struct Listener {
    UniqueFd fd;
    sockaddr_un address{};
    socklen_t length = 0;
};

Listener listenAt(const std::string& path, bool nonBlocking)
{
    Listener listener;
    EXPECT_EQ(fillUnixAddress(path.c_str(), &listener.address, &listener.length), 0);
    listener.fd.reset(openStreamSocket(nonBlocking));
    EXPECT_TRUE(listener.fd.valid()) << strerror(errno);
    EXPECT_EQ(bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&listener.address),
                   listener.length), 0) << strerror(errno);
    EXPECT_EQ(listen(listener.fd.get(), 4), 0) << strerror(errno);
    return listener;
}

UniqueFd connectTo(const Listener& listener)
{
    UniqueFd client(openStreamSocket(false));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&listener.address),
                      listener.length), 0) << strerror(errno);
    return client;
}

bool waitReadable(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 5000) == 1;
}

// The kernel thread id of the caller, for looking at its state.
pid_t threadId()
{
    return static_cast<pid_t>(gettid());
}

// Waits until thread `tid` of this process sleeps in the kernel, so that what comes next meets a
// call that is really blocked. Where /proc is missing, a short pause has to do.
void awaitSleeping(pid_t tid)
{
    const std::string statPath = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(statPath);
        if (!stat) {
            std::this_thread::sleep_for(100ms);
            return;
        }
        std::string line;
        std::getline(stat, line);
        const size_t afterName = line.rfind(')');
        if (afterName != std::string::npos && afterName + 2 < line.size() &&
            line[afterName + 2] == 'S') {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "thread " << tid << " never blocked";
}

// ---- fillUnixAddress ----

struct AddressCase {
    const char* label;
    size_t pathLength;  // characters, terminator not counted
    bool fits;
};

constexpr size_t kPathRoom = sizeof(sockaddr_un{}.sun_path);

const AddressCase addressCases[] = {
    {"Short", 40, true},
    {"OneBelowTheRoom", kPathRoom - 2, true},
    // The last byte of sun_path holds the terminator.
    {"ExactlyFillsTheRoomWithItsTerminator", kPathRoom - 1, true},
    {"LeavesNoRoomForTheTerminator", kPathRoom, false},
    {"FarTooLong", kPathRoom * 3, false},
};

class UnixAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(UnixAddress, FitsWithItsTerminatorOrFailsWithENAMETOOLONG)
{
    const AddressCase& c = GetParam();
    ScratchDirectory scratch;
    const std::string path = scratch.fileOfLength(c.pathLength);

    sockaddr_un address;
    memset(&address, 0x5a, sizeof address);
    const sockaddr_un untouched = address;
    socklen_t length = 12345;
    errno = 0;
    const int result = fillUnixAddress(path.c_str(), &address, &length);

    if (!c.fits) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(memcmp(&address, &untouched, sizeof address), 0) << "nothing is written";
        EXPECT_EQ(length, 12345u);
        return;
    }
    ASSERT_EQ(result, 0) << strerror(errno);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(length, offsetof(sockaddr_un, sun_path) + c.pathLength)
        << "the length counts the path without its terminator";
    EXPECT_STREQ(address.sun_path, path.c_str());

    // The address names that file: a socket bound with it is found at the path, and a client
    // reaches it with the same address.
    Listener listener = listenAt(path, false);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << strerror(errno);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    sockaddr_un bound{};
    socklen_t boundLength = sizeof bound;
    ASSERT_EQ(getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength), 0);
    EXPECT_EQ(std::string(bound.sun_path, strnlen(bound.sun_path, kPathRoom)), path);
    UniqueFd client = connectTo(listener);
    EXPECT_TRUE(client.valid());
}

// Failure messages name the case rather than dump its bytes.
void PrintTo(const AddressCase& c, std::ostream* out)
{
    *out << c.label;
}

std::string addressLabel(const testing::TestParamInfo<AddressCase>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnixAddress, testing::ValuesIn(addressCases), addressLabel);

TEST(UnixAddressArguments, NullFailsWithEINVAL)
{
    sockaddr_un address{};
    socklen_t length = 0;
    EXPECT_EQ(fillUnixAddress(nullptr, &address, &length), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fillUnixAddress("/tmp/x", nullptr, &length), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fillUnixAddress("/tmp/x", &address, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---- openStreamSocket, setNonBlocking ----

TEST(StreamSocket, IsCloseOnExecAndHasTheModeAskedFor)
{
    for (bool nonBlocking : {false, true}) {
        UniqueFd fd(openStreamSocket(nonBlocking));
        ASSERT_TRUE(fd.valid()) << strerror(errno);
        EXPECT_TRUE(isCloseOnExec(fd.get()));
        EXPECT_EQ(isNonBlocking(fd.get()), nonBlocking);
        int type = 0;
        socklen_t size = sizeof type;
        ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &size), 0);
        EXPECT_EQ(type, SOCK_STREAM);
    }
}

TEST(NonBlockingMode, IsSetAndClearedAndLeavesOtherFlags)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    ASSERT_EQ(fcntl(writer.get(), F_SETFL, O_APPEND), 0);

    for (bool nonBlocking : {true, true, false, false, true}) {
        ASSERT_EQ(setNonBlocking(writer.get(), nonBlocking), 0) << strerror(errno);
        EXPECT_EQ(isNonBlocking(writer.get()), nonBlocking);
        EXPECT_TRUE(fcntl(writer.get(), F_GETFL) & O_APPEND);
    }
    char byte;
    ASSERT_EQ(setNonBlocking(reader.get(), true), 0);
    EXPECT_EQ(read(reader.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN) << "a non-blocking read of an empty pipe does not wait";

    EXPECT_EQ(setNonBlocking(-1, true), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---- acceptStreamClient ----

struct AcceptCase {
    const char* label;
    bool listenerNonBlocking;
    bool clientNonBlocking;
};

// The listener's own mode must never decide the client's: the client service listens
// non-blocking and relies on blocking client sockets with receive limits.
const AcceptCase acceptCases[] = {
    {"BlockingFromANonBlockingListener", true, false},
    {"NonBlockingFromANonBlockingListener", true, true},
    {"BlockingFromABlockingListener", false, false},
    {"NonBlockingFromABlockingListener", false, true},
};

class AcceptedClient : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptedClient, HasTheModeAskedForAndIsCloseOnExec)
{
    const AcceptCase& c = GetParam();
    ScratchDirectory scratch;
    Listener listener = listenAt(scratch.fileOfLength(60), c.listenerNonBlocking);
    UniqueFd client = connectTo(listener);
    ASSERT_TRUE(waitReadable(listener.fd.get()));

    UniqueFd accepted(acceptStreamClient(listener.fd.get(), c.clientNonBlocking));
    ASSERT_TRUE(accepted.valid()) << strerror(errno);
    EXPECT_TRUE(isCloseOnExec(accepted.get()));
    EXPECT_EQ(isNonBlocking(accepted.get()), c.clientNonBlocking);
    EXPECT_EQ(isNonBlocking(listener.fd.get()), c.listenerNonBlocking) << "the listener keeps its mode";

    // The mode is the one the calls see: a non-blocking receive returns at once; a blocking one
    // sleeps until the client sends.
    char byte = 0;
    // A limit, so that a socket left blocking against the test's wish fails it instead of hanging.
    const timeval limit{2, 0};
    ASSERT_EQ(setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    if (c.clientNonBlocking) {
        EXPECT_EQ(recv(accepted.get(), &byte, 1, 0), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        ASSERT_EQ(sendWithoutSignal(client.get(), "k", 1), 1);
        ASSERT_TRUE(waitReadable(accepted.get()));
        ASSERT_EQ(recv(accepted.get(), &byte, 1, 0), 1);
    } else {
        std::atomic<pid_t> receiverTid{0};
        std::promise<ssize_t> outcome;
        auto result = outcome.get_future();
        std::thread receiver([&] {
            receiverTid = threadId();
            outcome.set_value(recv(accepted.get(), &byte, 1, 0));
        });
        while (receiverTid == 0) {
            std::this_thread::yield();
        }
        awaitSleeping(receiverTid);
        EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the receive waits";
        ASSERT_EQ(sendWithoutSignal(client.get(), "k", 1), 1);
        const bool done = result.wait_for(kWaitLimit) == std::future_status::ready;
        if (!done) {
            interruptSocket(accepted.get());
        }
        receiver.join();
        ASSERT_TRUE(done);
        ASSERT_EQ(result.get(), 1);
    }
    EXPECT_EQ(byte, 'k');
}

// Failure messages name the case rather than dump its bytes.
void PrintTo(const AcceptCase& c, std::ostream* out)
{
    *out << c.label;
}

std::string acceptLabel(const testing::TestParamInfo<AcceptCase>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptedClient, testing::ValuesIn(acceptCases), acceptLabel);

TEST(AcceptClient, FailsWithEAGAINWhenNoneWaitsOnANonBlockingListener)
{
    ScratchDirectory scratch;
    Listener listener = listenAt(scratch.fileOfLength(60), true);
    for (bool nonBlocking : {false, true}) {
        errno = 0;
        EXPECT_EQ(acceptStreamClient(listener.fd.get(), nonBlocking), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    }
    EXPECT_EQ(acceptStreamClient(-1, false), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---- sendWithoutSignal, interruptSocket ----

std::atomic<int> pipeSignals{0};
std::atomic<int> interruptions{0};

void countPipeSignal(int)
{
    ++pipeSignals;
}

void countInterruption(int)
{
    ++interruptions;
}

// Installs a counting handler for `signal` (no SA_RESTART, so blocking calls fail with EINTR)
// and restores the old disposition on leaving; the signal is unblocked meanwhile.
class SignalCounter {
public:
    SignalCounter(int signal, void (*handler)(int)) : signal_(signal)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        EXPECT_EQ(sigaction(signal_, &action, &previous_), 0);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_);
        EXPECT_EQ(pthread_sigmask(SIG_UNBLOCK, &only, &previousMask_), 0);
    }
    ~SignalCounter()
    {
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        sigaction(signal_, &previous_, nullptr);
    }
    SignalCounter(const SignalCounter&) = delete;
    SignalCounter& operator=(const SignalCounter&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
    sigset_t previousMask_{};
};

TEST(SendWithoutSignal, ToAClosedPeerFailsWithEPIPEAndRaisesNoSignal)
{
    pipeSignals = 0;
    SignalCounter counter(SIGPIPE, countPipeSignal);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]);
    UniqueFd peer(pair[1]);

    ASSERT_EQ(sendWithoutSignal(ours.get(), "abc", 3), 3);
    peer.reset();
    errno = 0;
    EXPECT_EQ(sendWithoutSignal(ours.get(), "def", 3), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(pipeSignals.load(), 0);

    EXPECT_EQ(sendWithoutSignal(-1, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

// Fills `fd`'s way to its peer until a send would block; the socket stays in blocking mode.
void fillSendBuffer(int fd)
{
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setNonBlocking(fd, true), 0);
    char chunk[1024] = {};
    while (send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    ASSERT_EQ(setNonBlocking(fd, false), 0);
}

// A send blocked on a full buffer that a signal interrupts is taken up again, not failed.
TEST(SendWithoutSignal, RetriesWhenASignalInterruptsABlockedSend)
{
    interruptions = 0;
    SignalCounter counter(SIGUSR1, countInterruption);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]);
    UniqueFd peer(pair[1]);
    fillSendBuffer(ours.get());

    std::atomic<pid_t> senderTid{0};
    std::promise<std::pair<ssize_t, int>> outcome;
    auto result = outcome.get_future();
    pthread_t senderThread{};
    std::thread sender([&] {
        senderThread = pthread_self();
        senderTid = threadId();
        const ssize_t sent = sendWithoutSignal(ours.get(), "z", 1);
        outcome.set_value({sent, errno});
    });
    while (senderTid == 0) {
        std::this_thread::yield();
    }
    awaitSleeping(senderTid);
    for (int i = 0; i < 3; ++i) {
        pthread_kill(senderThread, SIGUSR1);
        std::this_thread::sleep_for(10ms);
        awaitSleeping(senderTid);
    }
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the send still waits for room";

    // Draining the peer makes room.
    ASSERT_EQ(setNonBlocking(peer.get(), true), 0);
    char drain[4096];
    while (recv(peer.get(), drain, sizeof drain, 0) > 0) {
    }
    const bool done = result.wait_for(kWaitLimit) == std::future_status::ready;
    if (!done) {
        interruptSocket(ours.get());  // let the thread end before failing
    }
    sender.join();
    ASSERT_TRUE(done);
    const auto [sent, error] = result.get();
    EXPECT_EQ(sent, 1) << strerror(error);
    EXPECT_GE(interruptions.load(), 1);
}

struct InterruptCase {
    const char* label;
    // Prepares the socket pair, then blocks on `ours` and returns what the call returned, with errno.
    void (*prepare)(int ours);
    std::pair<ssize_t, int> (*blockingCall)(int ours);
    ssize_t expectedResult;
    int expectedErrno;  // looked at when the result is -1
};

const InterruptCase interruptCases[] = {
    // A receive that waits for data ends as at the end of the stream.
    {"BlockedReceive", [](int) {},
     [](int ours) {
         char byte;
         const ssize_t got = recv(ours, &byte, 1, 0);
         return std::pair<ssize_t, int>{got, errno};
     },
     0, 0},
    // A send that waits for room fails with EPIPE (and, through the seam, no SIGPIPE).
    {"BlockedSend", fillSendBuffer,
     [](int ours) {
         const ssize_t sent = sendWithoutSignal(ours, "x", 1);
         return std::pair<ssize_t, int>{sent, errno};
     },
     -1, EPIPE},
};

class InterruptSocket : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptSocket, WakesTheCallBlockedInAnotherThreadAndShowsThePeerTheEnd)
{
    const InterruptCase& c = GetParam();
    pipeSignals = 0;
    SignalCounter counter(SIGPIPE, countPipeSignal);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]);
    UniqueFd peer(pair[1]);
    c.prepare(ours.get());
    ASSERT_FALSE(HasFailure());

    std::atomic<pid_t> blockedTid{0};
    std::promise<std::pair<ssize_t, int>> outcome;
    auto result = outcome.get_future();
    std::thread blocked([&] {
        blockedTid = threadId();
        outcome.set_value(c.blockingCall(ours.get()));
    });
    while (blockedTid == 0) {
        std::this_thread::yield();
    }
    awaitSleeping(blockedTid);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the call blocks until interrupted";

    ASSERT_EQ(interruptSocket(ours.get()), 0) << strerror(errno);
    const bool woke = result.wait_for(kWaitLimit) == std::future_status::ready;
    if (!woke) {
        peer.reset();  // end the call some other way so that the thread can be joined
    }
    blocked.join();
    ASSERT_TRUE(woke) << "interruptSocket did not wake the blocked call";
    const auto [got, error] = result.get();
    EXPECT_EQ(got, c.expectedResult);
    if (c.expectedResult == -1) {
        EXPECT_EQ(error, c.expectedErrno) << strerror(error);
    }
    EXPECT_EQ(pipeSignals.load(), 0);

    EXPECT_NE(fcntl(ours.get(), F_GETFD), -1) << "the descriptor stays open for its owner";
    // The peer reads what was queued (if anything) and then the end of the stream.
    char drain[4096];
    ssize_t read = 0;
    while ((read = recv(peer.get(), drain, sizeof drain, MSG_DONTWAIT)) > 0) {
    }
    EXPECT_EQ(read, 0) << "the peer sees the end, not " << strerror(errno);
}

// Failure messages name the case rather than dump its bytes.
void PrintTo(const InterruptCase& c, std::ostream* out)
{
    *out << c.label;
}

std::string interruptLabel(const testing::TestParamInfo<InterruptCase>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptSocket, testing::ValuesIn(interruptCases), interruptLabel);

TEST(InterruptSocketErrors, ANonSocketFailsWithENOTSOCK)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    EXPECT_EQ(interruptSocket(reader.get()), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(interruptSocket(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
