// SPDX-License-Identifier: Apache-2.0
#include "platform/run_command.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe{};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousPipe), 0);

    OutputFile output;
    const std::string command = "grep -E '^Sig(Blk|Ign):' /proc/self/status > " + output.path();
    const int status = runShellCommand(command.c_str());

    sigaction(SIGPIPE, &previousPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    ASSERT_NE(status, -1) << strerror(errno);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output.contents(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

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
            pthread_kill(caller, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int status = runShellCommand("sleep 0.3; exit 5");
    const int error = errno;
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_NE(status, -1) << strerror(error);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(ShellCommand, PassesTheWholeCommandLineToTheShell)
{
    OutputFile output;
    const std::string command = "printf '%s|' one 'two words' \"$((6 * 7))\" > " + output.path();
    ASSERT_EQ(runShellCommand(command.c_str()), 0);
    EXPECT_EQ(output.contents(), "one|two words|42|");
}

}  // namespace
