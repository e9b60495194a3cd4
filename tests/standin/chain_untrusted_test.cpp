// SPDX-License-Identifier: Apache-2.0
// Untrusted peers through the whole chain: floods of connections by an unprivileged user (idle,
// half a message each, FN_PROTOCOL without end) beside a root client that connects, registers
// and denies a file. The root client is served as if the flood were not there; the figures
// (connect time, the opens' times, the daemon's memory, its log's growth) are printed for the
// notes, and only generous bounds are checked.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "messages/messages.h"
#include "support/unprivileged.h"

namespace {

enum class Flood { IDLE, HALF_MESSAGE, PROTOCOL_STREAM, REGISTER_LOOP, ALL };

struct FloodCase {
    const char* name;
    Flood kind;
};

void PrintTo(const FloodCase& row, std::ostream* out)
{
    *out << row.name;
}

// The bytes of one message as a client would send them.
std::string encoded(Message* message)
{
    std::string bytes;
    MessageSender* sender = createMessageSender(
        4096, static_cast<int>(defaultByteOrder()), [](const void* data, size_t length, MessageSender* self) {
            reinterpret_cast<std::string*>(self->context)->append(static_cast<const char*>(data), length);
            return static_cast<int>(length);
        });
    sender->context = reinterpret_cast<int64_t>(&bytes);
    sendMessage(sender, message);
    releaseMessageSender(&sender);
    releaseMessage(&message);
    return bytes;
}

int connectNonBlocking()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, CLIENT_SOCKET_PATH);
    if (fd != -1 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd != -1) {
        close(fd);
    }
    return -1;
}

// The flood, in a child that runs as nobody until it is killed: it keeps as many connections of
// its kinds as it can, opening a new one for each the daemon closes.
[[noreturn]] void runFlood(Flood kind)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (setgroups(0, nullptr) != 0 || setgid(testsupport::UNPRIVILEGED_ID) != 0 ||
        setuid(testsupport::UNPRIVILEGED_ID) != 0) {
        _exit(2);
    }
    // A request near the client input's bound (a list of 15,000 ints), cut before its end.
    const std::vector<int32_t> elements(15000, 7);
    ArrayList* list = createArrayList(TYPE_INT, elements.data(), static_cast<int32_t>(elements.size()));
    Message* registration = createMessage(TYPE_ARRAYLIST, list);
    releaseArrayList(&list);
    setMessageFunction(registration, FN_MODIFY_EVENT);
    std::string half = encoded(registration);
    if (half.size() < 50000) {
        _exit(3);
    }
    half.resize(half.size() - 16);
    const int8_t version = PROTOCOL_VERSION;
    Message* protocol = createMessage(TYPE_BYTE, &version);
    setMessageFunction(protocol, FN_PROTOCOL);
    const std::string oneProtocol = encoded(protocol);
    std::string protocols;
    for (int i = 0; i < 512; ++i) {
        protocols += oneProtocol;
    }
    const int32_t pid = getpid();
    Message* registerClient = createMessage(TYPE_INT, &pid);
    setMessageFunction(registerClient, FN_REGISTER_CLIENT);
    const std::string connectAndRegister = oneProtocol + encoded(registerClient);

    struct Connection {
        int fd;
        Flood kind;
    };
    std::vector<Connection> open;
    const size_t idleTarget = files.rlim_cur > 200 ? files.rlim_cur - 8 : 100;
    const auto want = [&](Flood one) {
        size_t have = 0;
        for (const Connection& connection : open) {
            have += connection.kind == one ? 1 : 0;
        }
        const size_t target = one == Flood::PROTOCOL_STREAM ? 4
                              : one == Flood::REGISTER_LOOP ? 64
                              : kind == Flood::ALL          ? idleTarget / 2
                                                            : idleTarget;
        return have < target ? target - have : 0;
    };
    const std::vector<Flood> kinds =
        kind == Flood::ALL ? std::vector<Flood>{Flood::IDLE, Flood::HALF_MESSAGE, Flood::PROTOCOL_STREAM}
                           : std::vector<Flood>{kind};
    auto lastSweep = std::chrono::steady_clock::now();
    for (;;) {
        bool refused = false;
        for (const Flood one : kinds) {
            for (size_t wanted = want(one); wanted > 0; --wanted) {
                const int fd = connectNonBlocking();
                if (fd == -1) {
                    refused = true;  // the backlog is full: the daemon has not accepted yet
                    break;
                }
                if (one == Flood::HALF_MESSAGE) {
                    (void)!send(fd, half.data(), half.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                if (one == Flood::REGISTER_LOOP) {
                    // What a tool run by an untrusted user does, in a loop: its line each time.
                    (void)!send(fd, connectAndRegister.data(), connectAndRegister.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    close(fd);
                    continue;
                }
                open.push_back({fd, one});
            }
        }
        for (const Connection& connection : open) {
            if (connection.kind == Flood::PROTOCOL_STREAM) {
                (void)!send(connection.fd, protocols.data(), protocols.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        // Now and then, the connections that the daemon closed make room for new ones.
        if (std::chrono::steady_clock::now() - lastSweep > Millis(50)) {
            lastSweep = std::chrono::steady_clock::now();
            std::vector<pollfd> watched;
            for (const Connection& connection : open) {
                watched.push_back({connection.fd, POLLRDHUP, 0});
            }
            poll(watched.data(), watched.size(), 0);
            std::vector<Connection> kept;
            for (size_t i = 0; i < open.size(); ++i) {
                if ((watched[i].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
                    close(open[i].fd);
                } else {
                    kept.push_back(open[i]);
                }
            }
            open.swap(kept);
        }
        if (refused) {
            usleep(50);
        }
    }
}

size_t openDescriptors(pid_t pid)
{
    std::error_code error;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? 0 : static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator{}));
}

long residentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class AnUntrustedFlood : public TheChainWithAGuardedFolder, public ::testing::WithParamInterface<FloodCase> {
protected:
    void TearDown() override
    {
        if (flood > 0) {
            kill(flood, SIGKILL);
            waitpid(flood, nullptr, 0);
        }
        TheChainWithAGuardedFolder::TearDown();
    }

    pid_t flood = -1;
};

TEST_P(AnUntrustedFlood, NeverKeepsARootClientFromBeingServed)
{
    const long rssBefore = residentKilobytes(daemon.pid);
    const size_t logBefore = readWholeFile(DAEMON_LOG).size();
    const auto floodStart = std::chrono::steady_clock::now();
    flood = fork();
    ASSERT_NE(flood, -1);
    if (flood == 0) {
        runFlood(GetParam().kind);
    }
    // Let the flood reach its height: until the daemon's descriptors stop growing (a daemon that
    // keeps every connection is at its limit then), at most 10 s.
    std::this_thread::sleep_for(Millis(500));
    size_t descriptors = openDescriptors(daemon.pid);
    for (int look = 0; look < 38; ++look) {
        std::this_thread::sleep_for(Millis(250));
        const size_t now = openDescriptors(daemon.pid);
        if (now <= descriptors && look >= 2) {
            break;
        }
        descriptors = std::max(now, descriptors);
    }

    const auto connectStart = std::chrono::steady_clock::now();
    ClientChild denier;
    ASSERT_TRUE(denier.start(GATED, top, ClientChild::DENY));
    // Generous: a root client waits no more than a few milliseconds on any flood.
    ASSERT_TRUE(denier.heard("ready", Millis(5000))) << "the root client was not served beside the flood";
    const auto connected = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - connectStart);
    ASSERT_TRUE(awaitClientProbe(&denier, top));

    constexpr int OPENS = 20;
    std::vector<long> took;
    for (int i = 0; i < OPENS; ++i) {
        Actor opener = startOpen(file, O_RDONLY);
        int error = -1;
        Millis spent{0};
        ASSERT_TRUE(finishActor(&opener, Millis(4000), &error, &spent));
        EXPECT_EQ(error, EPERM) << "open " << i << " was not decided by the root client";
        took.push_back(static_cast<long>(spent.count()));
    }
    std::sort(took.begin(), took.end());
    const auto floodTime = std::chrono::steady_clock::now() - floodStart;
    const size_t logAfter = readWholeFile(DAEMON_LOG).size();
    const long rssDuring = residentKilobytes(daemon.pid);
    const double seconds = std::chrono::duration<double>(floodTime).count();
    printf("[figure] flood %s: root connect+register %lld ms; gated opens p50 %ld ms max %ld ms; daemon RSS %ld -> "
           "%ld kB, %zu descriptors; log %.0f bytes/s\n",
           GetParam().name, static_cast<long long>(connected.count()), took[OPENS / 2], took.back(), rssBefore, rssDuring, descriptors,
           static_cast<double>(logAfter - logBefore) / seconds);
    if (getenv("QUORIND_SHOW_LOG") != nullptr) {
        const std::string log = readWholeFile(DAEMON_LOG);
        printf("%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    }
    // Generous bounds: the client's answer, never the stand-in's deadline; and the refusals'
    // line at most about once a second (each some 100 bytes), however many there were.
    EXPECT_LT(took.back(), 3000);
    EXPECT_LT(static_cast<double>(logAfter - logBefore), 400.0 * (seconds + 1)) << readWholeFile(DAEMON_LOG).substr(logBefore, 4000);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnUntrustedFlood,
                         ::testing::Values(FloodCase{"idle", Flood::IDLE}, FloodCase{"half", Flood::HALF_MESSAGE},
                                           FloodCase{"protocol", Flood::PROTOCOL_STREAM},
                                           FloodCase{"register_loop", Flood::REGISTER_LOOP},
                                           FloodCase{"all", Flood::ALL}),
                         [](const ::testing::TestParamInfo<FloodCase>& row) { return std::string(row.param.name); });

}  // namespace
