// SPDX-License-Identifier: Apache-2.0
#include "core/exec_path_cache.h"

#include "core/event_report.h"
#include "core/protocol.h"

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/own_executable.h"

namespace {

// Releasing frees the buffer 4 bytes before the path; under ASan any other address fails here.
TEST(ProcessPath, OfThisProcessIsItsExecutableAndReleasesCleanly)
{
    testing::internal::CaptureStderr();
    char* path = getProcessPath(getpid());
    const std::string logged = testing::internal::GetCapturedStderr();

    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), ownExecutable());
    EXPECT_EQ(logged, "");
    releaseProcessPath(path);
}

// Short-lived processes are routine: the lookup says nothing itself (the caller's one warning per
// report does), and errno says why.
TEST(ProcessPath, OfAPidThatDoesNotExistIsNoneWithoutALine)
{
    testing::internal::CaptureStderr();
    errno = 0;
    char* path = getProcessPath(INT32_MAX);
    const int error = errno;
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(logged, "");
}

// An unprivileged process may not follow the executable link of root's processes: none, with the
// reason in errno and no line.
TEST(ProcessPath, ThatMayNotBeReadIsNoneWithItsReason)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    const pid_t owner = getpid();
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(output[0]);
        if (dup2(output[1], 2) < 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        char* path = getProcessPath(owner);
        _exit(path == nullptr && errno == EACCES ? 0 : 1);
    }
    close(output[1]);
    std::string logged;
    char chunk[512];
    ssize_t got = 0;
    while ((got = read(output[0], chunk, sizeof chunk)) > 0) {
        logged.append(chunk, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << logged;
    EXPECT_EQ(logged, "");
}

TEST(ProcessPath, ReleasingNoneDoesNothing)
{
    releaseProcessPath(nullptr);
}

// The daemon looks paths up from the client talker while other threads run; nothing is shared.
TEST(ProcessPath, MayBeLookedUpFromSeveralThreadsAtOnce)
{
    const std::string expected = ownExecutable();
    std::vector<std::thread> threads;
    std::vector<int> matches(4, 0);
    for (size_t t = 0; t < matches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                char* path = getProcessPath(getpid());
                matches[t] += path != nullptr && expected == path;
                releaseProcessPath(path);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int count : matches) {
        EXPECT_EQ(count, 100);
    }
}

// A child that waits until `release` is closed, then runs `then` (or exits when it is empty).
// Returned with the pipe's write end in *release.
pid_t startChild(const char* then, int* release)
{
    int gate[2];
    if (pipe(gate) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(gate[1]);
        char byte = 0;
        while (read(gate[0], &byte, 1) > 0) {
        }
        if (then != nullptr) {
            execl(then, then, static_cast<char*>(nullptr));
        }
        _exit(0);
    }
    close(gate[0]);
    *release = gate[1];
    return child;
}

// Waits until the child has exited, without reaping it: it stays a zombie, whose /proc entry is
// left but whose executable is not.
void awaitZombie(pid_t child)
{
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
}

// The later reports of a process that has exited but is not yet reaped are still named, with
// what an earlier report of the same process found; once it is gone, nothing is.
TEST(ExecPathCache, NamesAnExitedProcessWithWhatItFoundBefore)
{
    ExecPathCache cache;
    int release = -1;
    const pid_t child = startChild(nullptr, &release);
    ASSERT_GT(child, 0);
    std::string path;
    ASSERT_EQ(lookUpExecPath(&cache, child, &path), 0);
    EXPECT_EQ(path, ownExecutable());
    close(release);
    awaitZombie(child);

    char* direct = getProcessPath(child);
    EXPECT_EQ(direct, nullptr) << "a zombie's executable cannot be read";
    releaseProcessPath(direct);
    path.clear();
    EXPECT_EQ(lookUpExecPath(&cache, child, &path), 0);
    EXPECT_EQ(path, ownExecutable());
    ExecPathCache fresh;
    EXPECT_EQ(lookUpExecPath(&fresh, child, &path), -1) << "nothing was found while it lived";

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(lookUpExecPath(&cache, child, &path), -1);
    EXPECT_TRUE(cache.byPid.empty());
}

// A process that exec'd another program keeps its pid and start time: the program found before
// the exec is not given for it.
TEST(ExecPathCache, NeverGivesTheProgramOfBeforeAnExec)
{
    ExecPathCache cache;
    int release = -1;
    const pid_t child = startChild("/bin/true", &release);
    ASSERT_GT(child, 0);
    std::string path;
    ASSERT_EQ(lookUpExecPath(&cache, child, &path), 0);
    EXPECT_EQ(path, ownExecutable());
    close(release);
    awaitZombie(child);  // /bin/true ran and exited

    path.clear();
    EXPECT_EQ(lookUpExecPath(&cache, child, &path), -1) << path;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

// The kernel listener's step: the path the kernel extension sent wins (even "" for one it could
// not read: a lookup now could only find less, or a pid's next owner); without one the cache is
// asked; a report that does not want the path, or names no process, is left alone.
TEST(ExecPathCache, AttachesThePathThatCameWithTheReportOrLooksItUp)
{
    ExecPathCache cache;
    EventReport report;
    report.pid = getpid();
    report.flags = EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH;
    const std::string sent = "/usr/bin/sent";
    attachExecPath(&cache, &report, &sent);
    EXPECT_TRUE(report.execPathLooked);
    EXPECT_EQ(report.execPath, sent);
    std::string path;
    EXPECT_TRUE(execPathOfReport(report, &path));
    EXPECT_EQ(path, sent);

    const std::string unknown;
    report = EventReport{};
    report.pid = getpid();
    report.flags = EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH;
    attachExecPath(&cache, &report, &unknown);
    EXPECT_TRUE(report.execPathLooked);
    EXPECT_FALSE(execPathOfReport(report, &path));
    EXPECT_EQ(path, "");

    report = EventReport{};
    report.pid = getpid();
    report.flags = EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH;
    attachExecPath(&cache, &report, nullptr);
    EXPECT_EQ(report.execPath, ownExecutable());
    EXPECT_EQ(cache.byPid.count(getpid()), 1u);

    for (int32_t flags : {int32_t{EVENT_HAS_PROCESS}, int32_t{EVENT_WANTS_EXEC_PATH}}) {
        report = EventReport{};
        report.pid = getpid();
        report.flags = flags;
        attachExecPath(&cache, &report, &sent);
        EXPECT_FALSE(report.execPathLooked) << flags;
        // A report the listener did not look at is looked up when it is fanned out.
        EXPECT_TRUE(execPathOfReport(report, &path));
        EXPECT_EQ(path, ownExecutable());
    }
}

}  // namespace
