// SPDX-License-Identifier: Apache-2.0
#include "platform/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 5s;  // bounds every wait for another thread
const int kStopSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

bool isStopSignal(int signal)
{
    for (const int stop : kStopSignals) {
        if (signal == stop) {
            return true;
        }
    }
    return false;
}

// Every test starts with the stop signals blocked in the test's main thread (and so in every
// thread it starts) and leaves the process as it found it: no stop signal pending, the old mask
// and SIGPIPE's old disposition back.
class StopSignals : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &previousMask), 0);
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &previousPipe), 0);
        ASSERT_EQ(blockStopSignals(), 0) << strerror(errno);
    }

    void TearDown() override
    {
        // Takes whatever a failed expectation left pending, so that unblocking cannot end the run.
        sigset_t pending;
        sigpending(&pending);
        for (const int signal : kStopSignals) {
            if (sigismember(&pending, signal) == 1) {
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, signal);
                int taken = 0;
                sigwait(&only, &taken);
            }
        }
        sigaction(SIGPIPE, &previousPipe, nullptr);
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }

    sigset_t previousMask{};
    struct sigaction previousPipe {};
};

TEST_F(StopSignals, AreBlockedHereAndInThreadsStartedLaterAndSIGPIPEIsIgnored)
{
    sigset_t mine;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mine), 0);
    sigset_t theirs;
    sigemptyset(&theirs);
    std::thread later([&] { pthread_sigmask(SIG_SETMASK, nullptr, &theirs); });
    later.join();

    for (const int signal : kStopSignals) {
        EXPECT_EQ(sigismember(&mine, signal), 1) << strsignal(signal);
        EXPECT_EQ(sigismember(&theirs, signal), 1) << strsignal(signal);
    }
    EXPECT_EQ(sigismember(&mine, SIGPIPE), 0) << "SIGPIPE is ignored, not blocked";
    EXPECT_EQ(sigismember(&mine, SIGUSR1), 1) << "the state dump's signal is taken like the stop signals";
    EXPECT_EQ(sigismember(&theirs, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&mine, SIGUSR2), 0) << "nothing else is blocked";

    struct sigaction pipe {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe), 0);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);
}

enum class Target { Process, WaitingThread };

struct RaisedCase {
    int signal;
    Target target;
};

class StopSignalRaised : public StopSignals, public testing::WithParamInterface<RaisedCase> {};

// A signal sent to the process while the signal thread waits and another thread (with the same
// inherited mask) runs is taken by the waiter, and a signal sent before the wait is not lost.
TEST_P(StopSignalRaised, IsTakenByTheWaiter)
{
    const RaisedCase& c = GetParam();
    std::atomic<bool> busyDone{false};
    std::thread busy([&] {
        while (!busyDone) {
            std::this_thread::sleep_for(1ms);
        }
    });

    std::promise<int> taken;
    auto result = taken.get_future();
    std::promise<pthread_t> waiterReady;
    auto waiterThread = waiterReady.get_future();
    std::thread waiter([&] {
        waiterReady.set_value(pthread_self());
        const int signal = waitForStopSignal();
        taken.set_value(signal == -1 ? -errno : signal);
    });
    const pthread_t waiterId = waiterThread.get();
    if (c.target == Target::Process) {
        ASSERT_EQ(kill(getpid(), c.signal), 0);
    } else {
        ASSERT_EQ(pthread_kill(waiterId, c.signal), 0);
    }
    const bool done = result.wait_for(kWaitLimit) == std::future_status::ready;
    if (!done) {
        wakeStopSignalWaiter(waiterId);
    }
    waiter.join();
    busyDone = true;
    busy.join();
    ASSERT_TRUE(done) << "the waiter never took " << strsignal(c.signal);
    EXPECT_EQ(result.get(), c.signal);
}

std::string caseName(const RaisedCase& c)
{
    std::string name;
    switch (c.signal) {
    case SIGINT: name = "SIGINT"; break;
    case SIGQUIT: name = "SIGQUIT"; break;
    case SIGHUP: name = "SIGHUP"; break;
    default: name = "SIGTERM"; break;
    }
    return name + (c.target == Target::Process ? "ToTheProcess" : "ToTheWaiter");
}

// Failure messages name the case rather than dump its bytes.
void PrintTo(const RaisedCase& c, std::ostream* out)
{
    *out << caseName(c);
}

std::string raisedLabel(const testing::TestParamInfo<RaisedCase>& param)
{
    return caseName(param.param);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignalRaised,
                         testing::Values(RaisedCase{SIGINT, Target::Process},
                                         RaisedCase{SIGQUIT, Target::Process},
                                         RaisedCase{SIGHUP, Target::Process},
                                         RaisedCase{SIGTERM, Target::Process},
                                         RaisedCase{SIGHUP, Target::WaitingThread},
                                         RaisedCase{SIGTERM, Target::WaitingThread}),
                         raisedLabel);

TEST_F(StopSignals, TwoPendingOnesAreTakenOnceEach)
{
    // Two different signals pending: two waits take both, each once.
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    const int first = waitForStopSignal();
    const int second = waitForStopSignal();
    EXPECT_NE(first, second);
    EXPECT_TRUE(first == SIGHUP || first == SIGINT) << first;
    EXPECT_TRUE(second == SIGHUP || second == SIGINT) << second;
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    for (const int signal : kStopSignals) {
        EXPECT_EQ(sigismember(&pending, signal), 0) << strsignal(signal) << " is left pending";
    }
}

TEST_F(StopSignals, TheWakeEndsAWaitInAnotherThread)
{
    std::promise<pthread_t> waiterReady;
    auto waiterThread = waiterReady.get_future();
    std::promise<int> taken;
    auto result = taken.get_future();
    std::thread waiter([&] {
        waiterReady.set_value(pthread_self());
        taken.set_value(waitForStopSignal());
    });
    const pthread_t waiterId = waiterThread.get();
    // Give the waiter time to be inside the wait; a wake that comes earlier must work as well
    // (the next test), so this only makes the common order likelier.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "nothing woke the waiter yet";

    ASSERT_EQ(wakeStopSignalWaiter(waiterId), 0) << strerror(errno);
    const bool done = result.wait_for(kWaitLimit) == std::future_status::ready;
    if (!done) {
        pthread_kill(waiterId, SIGTERM);
    }
    waiter.join();
    ASSERT_TRUE(done);
    const int signal = result.get();
    EXPECT_TRUE(isStopSignal(signal)) << signal;

    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, signal), 0) << "the wake is taken, not left for the process";
}

TEST_F(StopSignals, AWakeBeforeTheWaitIsNotLost)
{
    ASSERT_EQ(wakeStopSignalWaiter(pthread_self()), 0) << strerror(errno);
    EXPECT_TRUE(isStopSignal(waitForStopSignal()));
}

}  // namespace
