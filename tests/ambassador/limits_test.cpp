// SPDX-License-Identifier: Apache-2.0
// The service's bounds on what one client may cost: the number of registrations one client may
// hold, and the descriptor limit, at which the listener pauses its accepts (one line, no spin)
// while it goes on serving the clients it has.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambassador_support.h"
#include "private_run.h"

namespace ambassador_test {
namespace {

class ARegistrationBound : public AmbassadorTest {
protected:
    void SetUp() override
    {
        AmbassadorTest::SetUp();
        transport = Transport::MEMORY;
    }
};

// Registration CLIENT_EVENTS_LIMIT + 1 is answered -1 with its line; the client stays, keeps
// what it has, and may register again once it has given one up.
TEST_F(ARegistrationBound, RefusesTheRegistrationPastItWithALineAndKeepsTheClient)
{
    const int c = readyClient();
    for (size_t i = 0; i < CLIENT_EVENTS_LIMIT; ++i) {
        ASSERT_EQ(request(c, registerEventRequest(EVENT_KIND_OPEN, "/p/" + std::to_string(i))), KEEP_CLIENT) << i;
    }
    talkersRun();
    const std::vector<int32_t> accepted = confirmationsOf(c);
    ASSERT_EQ(accepted.size(), CLIENT_EVENTS_LIMIT);
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), -1), 0) << "a registration below the bound was refused";

    testing::internal::CaptureStderr();
    EXPECT_EQ(request(c, registerEventRequest(EVENT_KIND_OPEN, "/one/too/many")), KEEP_CLIENT);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{-1});
    EXPECT_EQ(takeKernelItems(&toKernel), "") << "a refused registration reached the kernel queue";
    EXPECT_NE(log.find("[quorind] ERROR ("), std::string::npos) << log;
    EXPECT_NE(log.find("): client pid " + std::to_string(getpid()) + " holds " + std::to_string(CLIENT_EVENTS_LIMIT) +
                       " registrations, the most one client may\n"),
              std::string::npos)
        << log;
    ClientRecord* record = client(c);
    ASSERT_NE(record, nullptr) << "the client was removed";
    {
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(record->events.size(), CLIENT_EVENTS_LIMIT);
        EXPECT_EQ(service.registries.pathIndex.count("/one/too/many"), 0u);
    }

    // Event ids are odd (the registration takes the next id), so 1 is the first one.
    EXPECT_EQ(request(c, intRequest(FN_DEREGISTER_EVENT, 1)), KEEP_CLIENT);
    EXPECT_EQ(request(c, registerEventRequest(EVENT_KIND_OPEN, "/one/too/many")), KEEP_CLIENT);
    talkersRun();
    const std::vector<int32_t> after = confirmationsOf(c);
    ASSERT_EQ(after.size(), 1u) << "the deregistration is not confirmed, the registration is";
    EXPECT_GT(after[0], 0);
}

// The descriptor limit, in a child process of its own (the limit is the process's): the child
// runs the service with RLIMIT_NOFILE a few descriptors above what it uses; the test process
// holds connections until the child cannot accept any more.
class TheDescriptorLimit : public AmbassadorTest {
protected:
    static constexpr const char* LOG = "/run/limits_test.log";
    // Descriptors the child may open beyond those it had when it lowered its limit.
    static constexpr int ROOM = 6;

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
        for (const int fd : held) {
            close(fd);
        }
        if (child > 0) {
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
        }
        if (control != -1) {
            close(control);
        }
        if (enterPrivateRun().empty()) {
            AmbassadorTest::TearDown();
        }
    }

    // Forks the child that runs the service; true once its socket listens under the lowered limit.
    bool startChild()
    {
        int ready[2];
        int stop[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
            return false;
        }
        unlink(LOG);
        child = fork();
        if (child == 0) {
            close(ready[0]);
            close(stop[1]);
            const int log = open(LOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            dup2(log, STDERR_FILENO);
            close(log);
            char word = 'f';
            if (startAmbassador(&service) == 0) {
                // The lowest free descriptor shows how many the child uses now.
                const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
                close(probe);
                // One more for the handle on the existing client's process, which it holds once
                // registered beside its socket.
                const rlimit limit{static_cast<rlim_t>(probe + ROOM + 1), static_cast<rlim_t>(probe + ROOM + 1)};
                word = setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 'r' : 'l';
            }
            ssize_t ignored = write(ready[1], &word, 1);
            // Runs until the test closes its end (or dies).
            ignored = read(stop[0], &word, 1);
            (void)ignored;
            stopAmbassador(&service);
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        control = stop[1];
        pollfd wait{ready[0], POLLIN, 0};
        char word = 0;
        const bool started = poll(&wait, 1, 10000) == 1 && read(ready[0], &word, 1) == 1 && word == 'r';
        close(ready[0]);
        return started;
    }

    // Ends the child's service and waits (bounded) for its exit; its exit status or -1.
    int stopChild()
    {
        close(control);
        control = -1;
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // A connect that does not wait: -1 once the listening socket's backlog is full.
    static int connectWithoutWaiting()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, CLIENT_SOCKET_PATH);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // A blocking client connection, with the codec; its index in peers. The connect waits at
    // most 5 s for room in the backlog.
    int connectApplication()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

    // The confirmations the peer gets within 2 s of a registration of its own pid.
    std::vector<int32_t> registerOwnPid(int index)
    {
        send(index, intRequest(FN_REGISTER_CLIENT, SELF));
        if (!peerHasBytes(peers[static_cast<size_t>(index)], 2000)) {
            return {};
        }
        return takeConfirmations(peers[static_cast<size_t>(index)]);
    }

    static std::string childLog()
    {
        std::ifstream file(LOG);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    pid_t child = -1;
    int control = -1;
    std::vector<int> held;
};

TEST_F(TheDescriptorLimit, PausesAcceptingWithOneLineServesItsClientsAndAcceptsAgainOnceThereIsRoom)
{
    ASSERT_TRUE(startChild()) << childLog();
    const int existing = connectApplication();
    send(existing, protocolRequest(1));
    ASSERT_EQ(registerOwnPid(existing), std::vector<int32_t>{0}) << childLog();

    // Until the backlog is full: the child has accepted all it could and the rest wait.
    while (held.size() < 200) {
        const int fd = connectWithoutWaiting();
        if (fd == -1) {
            break;
        }
        held.push_back(fd);
    }
    ASSERT_LT(held.size(), 200u) << "the child never stopped accepting";
    ASSERT_GT(held.size(), static_cast<size_t>(ROOM - 1)) << childLog();

    // Ten pauses and more at the limit: still one line, and the existing client is served.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * ACCEPT_PAUSE_MS));
    EXPECT_EQ(registerOwnPid(existing), std::vector<int32_t>{0}) << childLog();
    const std::string atTheLimit = childLog();
    EXPECT_EQ(occurrences(atTheLimit, "couldn't accept client"), 1u) << atTheLimit;
    EXPECT_NE(atTheLimit.find("): couldn't accept client: Too many open files (1 times since the last line)\n"),
              std::string::npos)
        << atTheLimit;

    // Room again: the held connections go, and a new client is accepted and served.
    for (const int fd : held) {
        close(fd);
    }
    held.clear();
    const int newcomer = connectApplication();
    send(newcomer, protocolRequest(1));
    EXPECT_EQ(registerOwnPid(newcomer), std::vector<int32_t>{0}) << childLog();
    EXPECT_EQ(registerOwnPid(existing), std::vector<int32_t>{0}) << childLog();
    EXPECT_EQ(stopChild(), 0) << childLog();
    EXPECT_EQ(childLog().find("Sanitizer"), std::string::npos) << childLog();
}

}  // namespace
}  // namespace ambassador_test
