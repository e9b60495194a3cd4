// SPDX-License-Identifier: Apache-2.0
// The one-daemon lock: who gets it, what a second taker learns, and that the lock lives exactly
// as long as the holder's own descriptor.

#include "platform/daemon_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
        base = pattern;
        directory = base + "/quorind";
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
        rmdir(base.c_str());
    }

    // The lock's directory as the daemon makes it, for a test that writes the file first.
    void makeDirectory() const { ASSERT_EQ(mkdir(directory.c_str(), 0700), 0) << strerror(errno); }

    std::string content() const
    {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Writes the file as the daemon would have left it (mode 0600), making the directory first.
    void write(const std::string& text) const
    {
        mkdir(directory.c_str(), 0700);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_NE(file, -1) << strerror(errno);
        ASSERT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(file);
    }

    std::string base;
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
    // Only its owner can open the file, and only its owner can reach it.
    EXPECT_EQ(ofPath.st_mode & 07777, 0600u);
    EXPECT_EQ(ofPath.st_uid, geteuid());
    struct stat ofDirectory {};
    ASSERT_EQ(stat(directory.c_str(), &ofDirectory), 0);
    EXPECT_EQ(ofDirectory.st_mode & 07777, 0700u);
    EXPECT_EQ(ofDirectory.st_uid, geteuid());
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
    // A pid whose process has ended names no holder either: the line would name a stranger.
    const pid_t ended = fork();
    ASSERT_NE(ended, -1);
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    for (const std::string& text : {std::string(""), std::string("not a pid\n"), std::to_string(ended) + "\n"}) {
        ASSERT_EQ(ftruncate(foreign, 0), 0);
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
    makeDirectory();
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // Only the file's own directory is made: one missing above it is an error.
    for (const PathCase& row :
         {PathCase{base + "/missing/quorind/quorind.pid", ENOENT}, PathCase{path, EISDIR}, PathCase{"quorind.pid", EINVAL}}) {
        int32_t holder = -1;
        int taken = -1;
        errno = 0;
        EXPECT_EQ(takeDaemonLock(row.path.c_str(), &taken, &holder), -1) << row.path;
        EXPECT_EQ(errno, row.error) << row.path << ": " << strerror(errno);
        EXPECT_EQ(holder, 0);
        EXPECT_EQ(taken, -1);
    }
}

// flock works on a read-only descriptor: whoever can open the file can hold the lock. So a file
// or directory that another user could open or change is refused as it is, never locked.
TEST_F(DaemonLockFile, PlacesOthersCouldOpenAreNeverTrusted)
{
    struct UntrustedCase {
        const char* name;
        std::function<void()> arrange;
    };
    static constexpr uid_t other = 65534;
    const std::vector<UntrustedCase> rows = {
        {"file readable by all, as an older daemon left it",
         [this] { ASSERT_EQ(chmod(path.c_str(), 0644), 0); }},
        {"file open to its group", [this] { ASSERT_EQ(chmod(path.c_str(), 0660), 0); }},
        {"file of another user", [this] { ASSERT_EQ(chown(path.c_str(), other, other), 0); }},
        {"file with a second name",
         [this] { ASSERT_EQ(link(path.c_str(), (base + "/second").c_str()), 0); }},
        {"file a symbolic link",
         [this] {
             ASSERT_EQ(rename(path.c_str(), (base + "/real").c_str()), 0);
             ASSERT_EQ(symlink((base + "/real").c_str(), path.c_str()), 0);
         }},
        {"directory writable by all", [this] { ASSERT_EQ(chmod(directory.c_str(), 0777), 0); }},
        {"directory writable by its group",
         [this] { ASSERT_EQ(chmod(directory.c_str(), 0770), 0); }},
        {"directory of another user",
         [this] { ASSERT_EQ(chown(directory.c_str(), other, other), 0); }},
        {"directory a symbolic link",
         [this] {
             ASSERT_EQ(rename(directory.c_str(), (base + "/real").c_str()), 0);
             ASSERT_EQ(symlink((base + "/real").c_str(), directory.c_str()), 0);
         }},
    };
    for (const UntrustedCase& row : rows) {
        SCOPED_TRACE(row.name);
        write("stale\n");
        row.arrange();
        int32_t holder = -1;
        errno = 0;
        EXPECT_EQ(takeDaemonLock(path.c_str(), &lock, &holder), -1);
        EXPECT_EQ(errno, EPERM) << strerror(errno);
        EXPECT_EQ(holder, 0);
        EXPECT_EQ(lock, -1);
        EXPECT_EQ(content(), "stale\n") << "the refused file was changed";
        // Clean up for the next row, whatever it made.
        for (const char* name : {"/second", "/real/quorind.pid", "/real"}) {
            unlink((base + name).c_str());
            rmdir((base + name).c_str());
        }
        unlink(path.c_str());
        unlink(directory.c_str());
        rmdir(directory.c_str());
    }
    // A directory others may read but not write is fine: the file itself keeps them out.
    makeDirectory();
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    int32_t holder = -1;
    EXPECT_EQ(takeDaemonLock(path.c_str(), &lock, &holder), 0) << strerror(errno);
}

// The attack the lock must withstand: an unprivileged user who wants to hold it, before or while
// the daemon holds it, gets nothing to hold, and never keeps the daemon from taking it.
TEST_F(DaemonLockFile, AnUnprivilegedUserCannotOpenOrTakeIt)
{
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    struct Seen {
        int result = -2;
        int error = 0;
        int opened = -2;
        int openError = 0;
    };
    const auto asNobody = [this]() {
        int report[2];
        Seen seen;
        if (pipe2(report, O_CLOEXEC) != 0) {
            return seen;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            Seen mine;
            if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
                mine.opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                mine.openError = errno;
                int taken = -1;
                int32_t holder = 0;
                mine.result = takeDaemonLock(path.c_str(), &taken, &holder);
                mine.error = errno;
            }
            _exit(::write(report[1], &mine, sizeof mine) == sizeof mine ? 0 : 1);
        }
        close(report[1]);
        pollfd done{report[0], POLLIN, 0};
        if (child == -1 || poll(&done, 1, 5000) != 1 || read(report[0], &seen, sizeof seen) != sizeof seen) {
            seen = Seen{};
        }
        close(report[0]);
        if (child > 0) {
            waitpid(child, nullptr, 0);
        }
        return seen;
    };

    const Seen before = asNobody();
    EXPECT_EQ(before.result, -1);
    EXPECT_EQ(before.error, EACCES) << strerror(before.error);
    EXPECT_EQ(before.opened, -1);
    EXPECT_FALSE(std::filesystem::exists(directory)) << "an unprivileged taker left something behind";

    int32_t holder = -1;
    ASSERT_EQ(takeDaemonLock(path.c_str(), &lock, &holder), 0) << strerror(errno);
    const Seen during = asNobody();
    EXPECT_EQ(during.opened, -1) << "an unprivileged user could open the lock file";
    EXPECT_EQ(during.openError, EACCES) << strerror(during.openError);
    EXPECT_EQ(during.result, -1);
    EXPECT_EQ(during.error, EACCES) << strerror(during.error);
    EXPECT_EQ(content(), std::to_string(getpid()) + "\n");
}

// A /run with no room left: the taker fails with ENOSPC and leaves the file system as it found
// it. Each row runs in a child with a private mount namespace and a tiny tmpfs at `base`.
TEST_F(DaemonLockFile, AFullFileSystemLeavesNothingBehind)
{
    struct FullCase {
        const char* name;
        const char* options;
        bool directoryBefore;
        std::vector<std::string> after;  // what the tmpfs holds afterwards
    };
    const std::vector<FullCase> rows = {
        {"no room for the pid", "size=4k,mode=0755", false, {"filler"}},
        {"no room for the pid, directory there", "size=4k,mode=0755", true, {"filler", "quorind"}},
        {"no inode for the directory", "size=64k,nr_inodes=2,mode=0755", false, {"filler"}},
    };
    for (const FullCase& row : rows) {
        SCOPED_TRACE(row.name);
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            close(report[0]);
            std::string seen;
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("quorind-lock-test", base.c_str(), "tmpfs", 0, row.options) != 0) {
                seen = std::string("skip: ") + strerror(errno);
            } else {
                if (row.directoryBefore) {
                    mkdir(directory.c_str(), 0700);
                }
                // Fills the data blocks (or the last inode) with one file.
                const int filler = open((base + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                const std::string page(4096, 'x');
                while (filler != -1 && ::write(filler, page.data(), page.size()) > 0) {
                }
                while (filler != -1 && ::write(filler, "x", 1) > 0) {
                }
                int taken = -1;
                int32_t holder = 0;
                const int result = takeDaemonLock(path.c_str(), &taken, &holder);
                seen = result == 0 ? "taken" : strerror(errno);
                for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
                    seen += " " + entry.path().string().substr(base.size() + 1);
                }
            }
            const size_t length = std::min(seen.size(), size_t{4000});
            _exit(::write(report[1], seen.data(), length) == static_cast<ssize_t>(length) ? 0 : 1);
        }
        close(report[1]);
        std::string seen(4096, '\0');
        pollfd done{report[0], POLLIN, 0};
        ssize_t got = -1;
        if (poll(&done, 1, 5000) == 1) {
            got = read(report[0], seen.data(), seen.size());
        }
        close(report[0]);
        waitpid(child, nullptr, 0);
        ASSERT_GT(got, 0);
        seen.resize(static_cast<size_t>(got));
        if (seen.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << seen;
        }
        std::string expected = strerror(ENOSPC);
        for (const std::string& name : row.after) {
            expected += " " + name;
        }
        // The iterator's order is the directory's; compare as sets of words.
        std::vector<std::string> seenWords;
        std::vector<std::string> expectedWords;
        for (auto [text, words] : {std::pair{&seen, &seenWords}, std::pair{&expected, &expectedWords}}) {
            std::istringstream in(text->substr(text->rfind(strerror(ENOSPC), 0) == 0 ? strlen(strerror(ENOSPC)) : 0));
            for (std::string word; in >> word;) {
                words->push_back(word);
            }
            std::sort(words->begin(), words->end());
        }
        EXPECT_EQ(seen.rfind(strerror(ENOSPC), 0), 0u) << seen;
        EXPECT_EQ(seenWords, expectedWords) << seen;
    }
}

}  // namespace
