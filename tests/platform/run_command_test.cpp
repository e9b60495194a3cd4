// SPDX-License-Identifier: Apache-2.0
#include "platform/run_command.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct StatusCase {
    const char* command;
    bool exited;
    int code;  // exit code, or the signal that ended the shell
};

class ShellCommandStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ShellCommandStatus, IsTheShellsWaitStatus)
{
    const StatusCase& expected = GetParam();
    const int status = runShellCommand(expected.command);
    ASSERT_NE(status, -1) << strerror(errno);
    if (expected.exited) {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), expected.code);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), expected.code);
    }
}

// 127 is the shell's own code for a command it cannot find. In the last case $$ is the shell's
// pid, so the shell itself dies of SIGTERM and the status shows a signal, not exit code 128 + 15 =
// 143.
INSTANTIATE_TEST_SUITE_P(Cases, ShellCommandStatus,
                         testing::Values(StatusCase{"true", true, 0}, StatusCase{"exit 3", true, 3},
                                         StatusCase{"false || exit 7", true, 7},
                                         StatusCase{"/nonexistent/kextload", true, 127},
                                         StatusCase{"kill -TERM $$", false, SIGTERM}));

// A temporary file that the command writes and the test reads back.
class OutputFile {
public:
    OutputFile()
    {
        char pattern[] = "/tmp/quorind-run-command-XXXXXX";
        // mkstemp creates the file under a unique name; the descriptor is not needed, since the
        // shell opens the file by path.
        const int fd = mkstemp(pattern);
        EXPECT_NE(fd, -1);
        close(fd);
        path_ = pattern;
    }
    ~OutputFile() { unlink(path_.c_str()); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    std::string contents() const
    {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::string path_;
};

// The daemon blocks its stop signals in every thread and ignores SIGPIPE; the command must see
// neither, or a helper it starts could never be stopped by a signal.
TEST(ShellCommand, ChildHasAnEmptySignalMaskAndNoIgnoredSignals)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        sigaddset(&stopSignals, signal);
    }
    sigset_t previousMask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask), 0);
    // An ignored signal stays ignored across fork and exec, as does the blocked mask, so without a
    // reset the command would inherit both.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe{};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousPipe), 0);

    OutputFile output;
    // grep reads its own status, and so shows what a program started by the shell inherits. Each
    // mask is 16 hex digits with one bit per signal; all zeros means none.
    const std::string command = "grep -E '^Sig(Blk|Ign):' /proc/self/status > " + output.path();
    const int status = runShellCommand(command.c_str());

    sigaction(SIGPIPE, &previousPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    ASSERT_NE(status, -1) << strerror(errno);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output.contents(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// An empty handler is needed because SIG_IGN would discard the signal without interrupting the
// wait.
void ignoreSignal(int) {}

// Signals that interrupt the wait for the command do not lose its status.
TEST(ShellCommand, WaitSurvivesInterruptingSignals)
{
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: waitpid fails with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            // Aimed at the waiting thread, since a signal to the whole process could be handled by
            // another one.
            pthread_kill(caller, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int status = runShellCommand("sleep 0.3; exit 5");
    const int error = errno;
    done = true;
    // The sender must be finished before the old handler returns: by default a late SIGUSR1 would
    // end the process.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_NE(status, -1) << strerror(error);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(ShellCommand, PassesTheWholeCommandLineToTheShell)
{
    OutputFile output;
    // printf repeats its format for each argument, so the three bars show that the quotes kept
    // 'two words' together and the arithmetic became 42.
    const std::string command = "printf '%s|' one 'two words' \"$((6 * 7))\" > " + output.path();
    ASSERT_EQ(runShellCommand(command.c_str()), 0);
    EXPECT_EQ(output.contents(), "one|two words|42|");
}

// The pid a command wrote into `output`, or -1.
pid_t pidWritten(const OutputFile& output)
{
    const std::string text = output.contents();
    return text.empty() ? -1 : static_cast<pid_t>(atol(text.c_str()));
}

// Whether `pid` is gone (or only a zombie left for whoever reaps orphans), waiting up to 5 s for
// it: a signal takes effect a moment after it is sent.
bool endsSoon(pid_t pid)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < limit);
    return false;
}

// A command past its limit is ended with every process of its group, whether or not it listens to
// SIGTERM; what it started in a session of its own lives on.
struct OverrunCase {
    const char* label;
    const char* command;  // writes into $1 the pid of the process to look at afterwards
    bool thatProcessLivesOn;
};

const OverrunCase overrunCases[] = {
    {"Hangs", "echo $$ > \"$1\"; exec sleep 30", false},
    {"ItsChildHangsInItsGroup", "sleep 30 & echo $! > \"$1\"; wait", false},
    {"IgnoresSigterm", "trap '' TERM; sleep 30 & echo $! > \"$1\"; wait; wait", false},
    {"StartedADaemonInASessionOfItsOwn", "setsid sleep 30 & echo $! > \"$1\"; sleep 30", true},
};

class ABoundedCommandPastItsLimit : public testing::TestWithParam<OverrunCase> {};

TEST_P(ABoundedCommandPastItsLimit, IsEndedAndCountsAsTimedOut)
{
    OutputFile output;
    const std::string command = std::string("set -- ") + output.path() + "; " + GetParam().command;
    const auto began = std::chrono::steady_clock::now();
    errno = 0;
    const int status = runBoundedCommand(command.c_str(), 300, -1);
    const int error = errno;
    const auto took = std::chrono::steady_clock::now() - began;
    const pid_t looked = pidWritten(output);

    EXPECT_EQ(status, -1);
    EXPECT_EQ(error, ETIMEDOUT) << strerror(error);
    // Far below the commands' own 30 s: the limit, not the command, ended the run.
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_GT(looked, 0);
    if (GetParam().thatProcessLivesOn) {
        EXPECT_EQ(kill(looked, 0), 0) << "a process in a session of its own is not the command's to end";
        kill(looked, SIGKILL);
    } else {
        EXPECT_TRUE(endsSoon(looked)) << "pid " << looked << " of the command's group still runs";
    }
}

std::string overrunLabel(const testing::TestParamInfo<OverrunCase>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, ABoundedCommandPastItsLimit, testing::ValuesIn(overrunCases), overrunLabel);

TEST(ABoundedCommand, WithinItsLimitGivesItsStatus)
{
    const int status = runBoundedCommand("exit 4", 5000, -1);
    ASSERT_NE(status, -1) << strerror(errno);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

class Cancel {
public:
    Cancel() { EXPECT_EQ(openCommandCancel(&cancel, &trigger), 0) << strerror(errno); }
    ~Cancel()
    {
        close(cancel);
        close(trigger);
    }
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;

    int cancel = -1;
    int trigger = -1;
};

TEST(ABoundedCommand, IsEndedWhenCancelledFromAnotherThread)
{
    Cancel cancel;
    OutputFile output;
    const std::string command = "echo $$ > " + output.path() + "; exec sleep 30";
    std::thread canceller([&] {
        // Once the command runs: it has written its pid.
        for (int look = 0; look < 500 && pidWritten(output) <= 0; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(cancelCommands(cancel.trigger), 0);
    });
    errno = 0;
    const int status = runBoundedCommand(command.c_str(), -1, cancel.cancel);
    const int error = errno;
    canceller.join();

    EXPECT_EQ(status, -1);
    EXPECT_EQ(error, ECANCELED) << strerror(error);
    ASSERT_GT(pidWritten(output), 0);
    EXPECT_TRUE(endsSoon(pidWritten(output)));
}

// A cancel is for good: a command that comes after it does not run at all.
TEST(ABoundedCommand, AfterACancelDoesNotRun)
{
    Cancel cancel;
    ASSERT_EQ(cancelCommands(cancel.trigger), 0);
    ASSERT_EQ(cancelCommands(cancel.trigger), 0) << "cancelling twice is no error";
    OutputFile output;
    const std::string command = "echo ran > " + output.path();
    errno = 0;
    EXPECT_EQ(runBoundedCommand(command.c_str(), 5000, cancel.cancel), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(output.contents(), "");
    // An unbounded run knows nothing of the cancel.
    EXPECT_EQ(runShellCommand(command.c_str()), 0);
    EXPECT_EQ(output.contents(), "ran\n");
}

}  // namespace
