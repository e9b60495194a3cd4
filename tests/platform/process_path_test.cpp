#include "platform/process_path.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

std::string ownExecutable()
{
    char path[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    EXPECT_GT(length, 0);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

TEST(ExecutablePath, OfThisProcessIsWhatProcSelfExeNames)
{
    char path[PATH_MAX + 1];
    ASSERT_EQ(readExecutablePath(getpid(), path, sizeof path), 0) << strerror(errno);
    EXPECT_EQ(std::string(path), ownExecutable());
}

TEST(ExecutablePath, OfAnotherProcessIsItsProgram)
{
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
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    ASSERT_EQ(result, 0) << strerror(errno);
    EXPECT_EQ(std::string(path), expected);
}

// The buffer must hold the path and its terminator; one byte less is ENAMETOOLONG, never a cut path.
TEST(ExecutablePath, NeedsRoomForTheTerminator)
{
    const std::string expected = ownExecutable();
    std::string room(expected.size() + 1, '#');
    ASSERT_EQ(readExecutablePath(getpid(), room.data(), room.size()), 0);
    EXPECT_STREQ(room.c_str(), expected.c_str());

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
    for (int32_t pid : {INT32_MAX, int32_t{0}, int32_t{-1}}) {
        char path[PATH_MAX + 1];
        errno = 0;
        EXPECT_EQ(readExecutablePath(pid, path, sizeof path), -1) << "pid " << pid;
        EXPECT_EQ(errno, ENOENT) << "pid " << pid;
    }
}

}  // namespace
