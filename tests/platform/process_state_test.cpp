// SPDX-License-Identifier: Apache-2.0
#include "platform/process_state.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace {

[[noreturn]] void sleepForever()
{
    for (;;) {
        const timespec second{1, 0};
        nanosleep(&second, nullptr);
    }
}

// A child held in each state a helper can be found in; the child is killed and reaped at the end.
struct StateCase {
    const char* label;
    // Brings the forked child (already sleeping) into the state; false when that failed.
    bool (*arrange)(pid_t child);
    ProcessRunState run;
    char code;
};

bool leaveAsItIs(pid_t)
{
    return true;
}

bool stopIt(pid_t child)
{
    return kill(child, SIGSTOP) == 0;
}

bool killWithoutReaping(pid_t child)
{
    return kill(child, SIGKILL) == 0;
}

const StateCase stateCases[] = {
    {"Sleeping", leaveAsItIs, PROCESS_RUNNING, 'S'},
    {"StoppedBySignal", stopIt, PROCESS_STOPPED, 'T'},
    {"ZombieNotYetReaped", killWithoutReaping, PROCESS_DEAD, 'Z'},
};

class AProcessState : public testing::TestWithParam<StateCase> {};

// The state is looked at until it shows (a signal takes effect a moment after it is sent), within 5 s.
bool waitForCode(pid_t pid, char code, ProcessState* state)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        if (readProcessState(pid, state) == 0 && state->code == code) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < limit);
    return false;
}

TEST_P(AProcessState, IsTheOneTheProcessIsIn)
{
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        sleepForever();
    }
    ProcessState state;
    const bool arranged = GetParam().arrange(child);
    const bool seen = arranged && waitForCode(child, GetParam().code, &state);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    ASSERT_TRUE(arranged) << strerror(errno);
    ASSERT_TRUE(seen) << "state " << state.code;
    EXPECT_EQ(state.run, GetParam().run);
    EXPECT_EQ(state.uid, geteuid());
}

std::string caseLabel(const testing::TestParamInfo<StateCase>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, AProcessState, testing::ValuesIn(stateCases), caseLabel);

// A parent waiting for its vfork child to exec or exit waits in the kernel where no signal but
// SIGKILL reaches it: the kernel shows that wait as D, the state of a helper stuck for good.
TEST(AProcessState, OfAnUninterruptibleWaitIsStuck)
{
    const pid_t parent = fork();
    ASSERT_NE(parent, -1);
    if (parent == 0) {
        setpgid(0, 0);
        // The system call itself: a sanitizer's vfork may be a plain fork, after which nobody
        // waits. The child makes system calls only, on the parent's memory, and never returns.
        if (syscall(SYS_vfork) == 0) {
            for (;;) {
                syscall(SYS_pause);
            }
        }
        _exit(0);
    }
    setpgid(parent, parent);
    ProcessState state;
    const bool seen = waitForCode(parent, 'D', &state);
    kill(-parent, SIGKILL);
    waitpid(parent, nullptr, 0);

    ASSERT_TRUE(seen) << "state " << state.code;
    EXPECT_EQ(state.run, PROCESS_STUCK);
}

TEST(AProcessState, OfThisProcessIsRunning)
{
    ProcessState state;
    ASSERT_EQ(readProcessState(getpid(), &state), 0) << strerror(errno);
    EXPECT_EQ(state.code, 'R');
    EXPECT_EQ(state.run, PROCESS_RUNNING);
}

TEST(AProcessState, OfAPidNobodyHoldsIsENOENT)
{
    for (const int32_t pid : {int32_t{INT_MAX}, int32_t{0}, int32_t{-1}}) {
        ProcessState state;
        errno = 0;
        EXPECT_EQ(readProcessState(pid, &state), -1) << pid;
        EXPECT_EQ(errno, ENOENT) << pid;
    }
}

}  // namespace
