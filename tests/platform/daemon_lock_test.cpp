// The one-daemon lock: who gets it, what a second taker learns, and that the lock lives exactly
// as long as the holder's own descriptor.

#include "platform/daemon_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct Attempt {
    int result = -2;
    int error = 0;
    int32_t holder = -1;
};

// takeDaemonLock in a forked child, which reports and exits (ending a lock it got).
Attempt takeInChild(const std::string& path)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        Attempt attempt;
        int lock = -1;
        attempt.result = takeDaemonLock(path.c_str(), &lock, &attempt.holder);
        attempt.error = attempt.result == 0 ? 0 : errno;
        _exit(write(report[1], &attempt, sizeof attempt) == sizeof attempt ? 0 : 1);
    }
    close(report[1]);
    Attempt attempt;
    pollfd done{report[0], POLLIN, 0};
    if (child == -1 || poll(&done, 1, 5000) != 1 || read(report[0], &attempt, sizeof attempt) != sizeof attempt) {
        attempt = Attempt{};
    }
    close(report[0]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return attempt;
}

class DaemonLockFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quorind-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/quorind.pid";
    }

    void TearDown() override
    {
        if (lock != -1) {
            close(lock);
        }
        unlink(path.c_str());
        rmdir(path.c_str());
        rmdir(directory.c_str());
    }

    std::string content() const
    {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    void write(const std::string& text) const
    {
        std::ofstream file(path, std::ios::binary);
        file << text;
    }

    std::string directory;
    std::string path;
    int lock = -1;
};

TEST_F(DaemonLockFile, FirstTakerHoldsItAndWritesItsPid)
{
    int32_t holder = -1;
    ASSERT_EQ(takeDaemonLock(path.c_str(), &lock, &holder), 0) << strerror(errno);
    EXPECT_EQ(content(), std::to_string(getpid()) + "\n");
    // The descriptor is the file's, and no command started by the holder inherits it.
    struct stat ofDescriptor {};
    struct stat ofPath {};
    ASSERT_EQ(fstat(lock, &ofDescriptor), 0);
    ASSERT_EQ(stat(path.c_str(), &ofPath), 0);
    EXPECT_EQ(ofDescriptor.st_ino, ofPath.st_ino);
    EXPECT_NE(fcntl(lock, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(DaemonLockFile, SecondTakerLearnsTheHoldersPidAndChangesNothing)
{
    int32_t holder = -1;
    ASSERT_EQ(takeDaemonLock(path.c_str(), &lock, &holder), 0) << strerror(errno);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    const Attempt second = takeInChild(path);
    EXPECT_EQ(second.result, -1);
    EXPECT_EQ(second.error, EWOULDBLOCK) << strerror(second.error);
    EXPECT_EQ(second.holder, getpid());

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(content(), std::to_string(getpid()) + "\n");
    // And the holder still holds it: a third taker is refused too.
    EXPECT_EQ(takeInChild(path).error, EWOULDBLOCK);
}

// A daemon killed outright leaves its file behind with its pid; the lock went with the process.
TEST_F(DaemonLockFile, FileOfAKilledHolderIsTakenOver)
{
    int gate[2];
    int ready[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_NE(holder, -1);
    if (holder == 0) {
        int held = -1;
        int32_t other = 0;
        const char byte = takeDaemonLock(path.c_str(), &held, &other) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        char ignored;
        (void)!read(gate[0], &ignored, 1);
        _exit(0);
    }
    close(ready[1]);
    close(gate[0]);
    pollfd settled{ready[0], POLLIN, 0};
    char byte = 0;
    const bool held = poll(&settled, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(gate[1]);
    ASSERT_TRUE(held);
    ASSERT_EQ(content(), std::to_string(holder) + "\n");

    int32_t found = -1;
    ASSERT_EQ(takeDaemonLock(path.c_str(), &lock, &found), 0) << strerror(errno);
    EXPECT_EQ(content(), std::to_string(getpid()) + "\n");
}

// Whatever a stale file held, the new holder's file holds its pid alone.
TEST_F(DaemonLockFile, StaleContentIsReplacedWhole)
{
    for (const std::string& stale : {std::string("4000000000 stale\nsecond line\n"), std::string("1\n"),
                                    std::string(""), std::string(100, 'x')}) {
        write(stale);
        int32_t holder = -1;
        ASSERT_EQ(takeDaemonLock(path.c_str(), &lock, &holder), 0) << strerror(errno);
        EXPECT_EQ(content(), std::to_string(getpid()) + "\n") << stale;
        close(lock);
        lock = -1;
    }
}

// A holder that has not written its pid (or any other process that locks the file) is still a
// holder: the taker is refused, learns no pid, and leaves the file as it found it.
TEST_F(DaemonLockFile, HolderWithoutAPidIsStillAHolder)
{
    write("");
    const int foreign = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(foreign, -1);
    ASSERT_EQ(flock(foreign, LOCK_EX | LOCK_NB), 0);
    for (const std::string& text : {std::string(""), std::string("not a pid\n")}) {
        ASSERT_EQ(pwrite(foreign, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        const Attempt attempt = takeInChild(path);
        EXPECT_EQ(attempt.result, -1);
        EXPECT_EQ(attempt.error, EWOULDBLOCK);
        EXPECT_EQ(attempt.holder, 0) << text;
        EXPECT_EQ(content(), text);
    }
    close(foreign);
}

// A command the holder started and that outlives it must not keep the lock: this is what would
// let a stand-in left running after its daemon was killed refuse every later daemon.
TEST_F(DaemonLockFile, CommandsOfTheHolderDoNotInheritIt)
{
    int32_t holder = -1;
    ASSERT_EQ(takeDaemonLock(path.c_str(), &lock, &holder), 0) << strerror(errno);
    pid_t sleeper = -1;
    char sleepCommand[] = "sleep";
    char seconds[] = "30";
    char* arguments[] = {sleepCommand, seconds, nullptr};
    ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, arguments, environ), 0);
    close(lock);
    lock = -1;

    const Attempt next = takeInChild(path);
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(next.result, 0) << strerror(next.error);
}

TEST_F(DaemonLockFile, UnusablePathFailsWithItsError)
{
    struct PathCase {
        std::string path;
        int error;
    };
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    for (const PathCase& row : {PathCase{directory + "/missing/quorind.pid", ENOENT}, PathCase{path, EISDIR}}) {
        int32_t holder = -1;
        int taken = -1;
        errno = 0;
        EXPECT_EQ(takeDaemonLock(row.path.c_str(), &taken, &holder), -1) << row.path;
        EXPECT_EQ(errno, row.error) << row.path << ": " << strerror(errno);
        EXPECT_EQ(holder, 0);
        EXPECT_EQ(taken, -1);
    }
}

}  // namespace
