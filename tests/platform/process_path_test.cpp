// SPDX-License-Identifier: Apache-2.0
#include "platform/process_path.h"

#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/own_executable.h"

// Looks up processes by pid and checks two results, the path of the executable and the start time
// with the name, against values obtained another way: a support helper, realpath, or a hand parse
// of /proc. The subjects are this process, a spawned program and a forked child that renames
// itself. Failure is expected as -1 with the reason in errno, so errno is cleared before a call
// whose error is checked.
extern char** environ;

namespace {

TEST(ExecutablePath, OfThisProcessIsWhatProcSelfExeNames)
{
    char path[PATH_MAX + 1];
    ASSERT_EQ(readExecutablePath(getpid(), path, sizeof path), 0) << strerror(errno);
    EXPECT_EQ(std::string(path), ownExecutable());
}

TEST(ExecutablePath, OfAnotherProcessIsItsProgram)
{
    // /bin/sleep may be a symbolic link, while the kernel names the file it finally leads to, so
    // the expectation is resolved first.
    char* real = realpath("/bin/sleep", nullptr);
    ASSERT_NE(real, nullptr);
    const std::string expected(real);
    free(real);

    char program[] = "sleep";
    char seconds[] = "30";
    char* arguments[] = {program, seconds, nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, arguments, environ), 0);
    char path[PATH_MAX + 1];
    const int result = readExecutablePath(child, path, sizeof path);
    // Ended and reaped before the result is asserted, so a failed assertion leaves no child
    // sleeping.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    ASSERT_EQ(result, 0) << strerror(errno);
    EXPECT_EQ(std::string(path), expected);
}

// The buffer must hold the path and its terminator; one byte less is ENAMETOOLONG, never a cut path.
TEST(ExecutablePath, NeedsRoomForTheTerminator)
{
    const std::string expected = ownExecutable();
    // If the terminator were not written, the last '#' would stay and the comparison below would
    // fail.
    std::string room(expected.size() + 1, '#');
    ASSERT_EQ(readExecutablePath(getpid(), room.data(), room.size()), 0);
    EXPECT_STREQ(room.c_str(), expected.c_str());

    // For a 20-character path, 20 holds the characters but no terminator, 1 a terminator alone, 0
    // nothing.
    for (size_t size : {expected.size(), size_t{1}, size_t{0}}) {
        std::string small(expected.size() + 1, '#');
        errno = 0;
        EXPECT_EQ(readExecutablePath(getpid(), small.data(), size), -1) << "size " << size;
        EXPECT_EQ(errno, ENAMETOOLONG) << "size " << size;
        EXPECT_EQ(small.substr(size), std::string(small.size() - size, '#'))
            << "nothing is written past the given size";
    }
}

TEST(ExecutablePath, OfAPidThatDoesNotExistFailsWithENOENT)
{
    // INT32_MAX lies above the highest pid Linux hands out, and 0 and -1 name no single process.
    for (int32_t pid : {INT32_MAX, int32_t{0}, int32_t{-1}}) {
        char path[PATH_MAX + 1];
        errno = 0;
        EXPECT_EQ(readExecutablePath(pid, path, sizeof path), -1) << "pid " << pid;
        EXPECT_EQ(errno, ENOENT) << "pid " << pid;
    }
}

// The start time is field 22 of /proc/<pid>/stat, the name what exec gave the process; a name with
// spaces and parentheses is read whole. A zombie keeps both; a pid that is gone has neither.
TEST(ProcessIdentity, IsTheStartTimeAndNameOfTheProcess)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, "a (b) c");
        pause();
        _exit(0);
    }
    ProcessIdentity identity;
    // Until prctl runs, the child still bears the name inherited from the test, so it is polled
    // for about a second at most.
    for (int attempt = 0; attempt < 200 && strcmp(identity.name, "a (b) c") != 0; ++attempt) {
        ASSERT_EQ(readProcessIdentity(child, &identity), 0);
        usleep(5000);
    }
    EXPECT_STREQ(identity.name, "a (b) c");
    std::string stat;
    {
        FILE* file = fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r");
        ASSERT_NE(file, nullptr);
        char text[1024] = {};
        ASSERT_NE(fgets(text, sizeof text, file), nullptr);
        fclose(file);
        stat = text;
    }
    // Field 22 counted from after the name's closing parenthesis (field 3 is the state).
    const char* field = strrchr(stat.c_str(), ')') + 2;
    // Starts at field 3 and steps over 19 spaces, which lands on field 22.
    for (int skip = 3; skip < 22; ++skip) {
        field = strchr(field, ' ') + 1;
    }
    EXPECT_EQ(identity.startTime, strtoull(field, nullptr, 10));
    EXPECT_GT(identity.startTime, 0u);

    kill(child, SIGKILL);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the zombie in place for the next read; the waitpid
    // further down removes it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    ProcessIdentity zombie;
    ASSERT_EQ(readProcessIdentity(child, &zombie), 0);
    EXPECT_EQ(zombie.startTime, identity.startTime);
    EXPECT_STREQ(zombie.name, identity.name);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    errno = 0;
    EXPECT_EQ(readProcessIdentity(child, &zombie), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
