// The watch of a kernel side that is a process: a missing heartbeat is held against a side that
// announced one, and only once the listener has waited a whole period in vain (a listener that
// was busy elsewhere finds the beats queued); a side that never announced one is never held to it.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kextcomm/kernel_side_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

// A child process that connects to this one and then waits for ever (state S, as a stand-in that
// hangs in a wait); the accepted connection's peer is the child.
class SilentPeer {
public:
    bool start()
    {
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "quorind-watch-test-" + std::to_string(getpid());
        memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 1) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            const int end = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(end, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        pollfd ready{listener, POLLIN, 0};
        if (pid < 0 || poll(&ready, 1, 5000) != 1) {
            close(listener);
            return false;
        }
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        return connection >= 0;
    }

    // True when the child was ended by SIGKILL within the limit (it is reaped either way).
    bool killedWithin(std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return false;
            }
            usleep(2000);
        }
        pid = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    ~SilentPeer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (connection >= 0) {
            close(connection);
        }
    }

    pid_t pid = -1;
    int connection = -1;
};

struct SilenceCase {
    const char* name;
    const char* what;
    bool announced;  // the side announced a heartbeat
    bool drained;    // the listener had just waited a whole period for bytes in vain
    bool ended;
};

void PrintTo(const SilenceCase& silence, std::ostream* out)
{
    *out << silence.name;
}

class AWatchedKernelSide : public testing::TestWithParam<SilenceCase> {};

TEST_P(AWatchedKernelSide, IsEndedForItsSilenceOnlyWhenHeldToAHeartbeatAndNothingIsQueued)
{
    const SilenceCase& silence = GetParam();
    SilentPeer peer;
    ASSERT_TRUE(peer.start());
    KernelSideWatch watch;
    ASSERT_TRUE(beginKernelSideWatch(&watch, peer.connection, silence.announced));
    // As though the last beat came a while past the limit ago, and the last look a period ago.
    const auto longAgo = Clock::now() - std::chrono::milliseconds(kextcomm::KERNEL_STALL_LIMIT_MS + 500);
    watch.heardAt = longAgo;
    watch.lookedAt = longAgo;
    testing::internal::CaptureStderr();
    lookAtKernelSide(&watch, silence.drained);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(watch.ended, silence.ended) << silence.what;
    EXPECT_EQ(peer.killedWithin(std::chrono::milliseconds(silence.ended ? 5000 : 100)), silence.ended)
        << silence.what;
    EXPECT_EQ(said.find(" sent no heartbeat for 1500 ms: ending it") != std::string::npos, silence.ended)
        << silence.what << ": " << said;
    endKernelSideWatch(&watch);
}

// A beat that came since is the side's word that it serves.
TEST(AWatchedKernelSideThatBeats, IsLeftAlone)
{
    SilentPeer peer;
    ASSERT_TRUE(peer.start());
    KernelSideWatch watch;
    ASSERT_TRUE(beginKernelSideWatch(&watch, peer.connection, true));
    watch.lookedAt = Clock::now() - std::chrono::milliseconds(kextcomm::KERNEL_WATCH_PERIOD_MS);
    noteKernelHeartbeat(&watch);
    lookAtKernelSide(&watch, true);
    EXPECT_FALSE(watch.ended);
    EXPECT_FALSE(peer.killedWithin(std::chrono::milliseconds(100)));
    endKernelSideWatch(&watch);
}

INSTANTIATE_TEST_SUITE_P(Silences, AWatchedKernelSide,
                         testing::Values(SilenceCase{"Announced", "announced, waited in vain", true, true, true},
                                         SilenceCase{"BusyListener", "announced, the listener was busy", true, false,
                                                     false},
                                         SilenceCase{"NeverAnnounced", "never announced one", false, true, false}),
                         [](const testing::TestParamInfo<SilenceCase>& row) { return std::string(row.param.name); });

}  // namespace
