// SPDX-License-Identifier: Apache-2.0
// The cache of per-process facts, in process: what a process becomes, and its exit, are seen.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kext/process_facts.h"

namespace {

// A child that takes `uid` (all three ids) when told and then waits to be told to exit.
struct ChangingChild {
    // Stays -1 when a pipe or the fork fails, so a test has to check it before it uses the other
    // members.
    pid_t pid = -1;
    int tell = -1;  // one byte: change; closing it: exit
    int heard = -1;  // one byte once changed

    explicit ChangingChild(uid_t uid)
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            // If the child kept this write end, its own reads would not see end of file when the
            // parent closes tell, and finish() would wait for ever.
            close(toChild[1]);
            close(fromChild[0]);
            char byte = 0;
            if (read(toChild[0], &byte, 1) == 1 && setresuid(uid, uid, uid) == 0) {
                // Sent after setresuid has returned, so the new uid is in force once change()
                // gives true.
                ssize_t ignored = write(fromChild[1], &byte, 1);
                (void)ignored;
            }
            while (read(toChild[0], &byte, 1) > 0) {
            }
            // Skips the exit handlers and the flushing of stdio buffers that the child inherited
            // from the test process.
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        tell = toChild[1];
        heard = fromChild[0];
    }

    bool change()
    {
        char byte = 1;
        return write(tell, &byte, 1) == 1 && read(heard, &byte, 1) == 1;
    }

    void finish()
    {
        // Has to come before waitpid: closing tell is what ends the child's loop.
        close(tell);
        close(heard);
        // Reaping the child removes its /proc entry, which a zombie would still have.
        waitpid(pid, nullptr, 0);
    }
};

TEST(KnownProcesses, FollowASetuidAndForgetAProcessThatExited)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change a child's uid";
    }
    ProcessCache cache;
    EXPECT_EQ(knownRealUid(&cache, getpid()), 0);
    EXPECT_EQ(knownRealUid(&cache, getpid()), 0) << "from the cache";

    ChangingChild child(65534);
    ASSERT_GT(child.pid, 0);
    // Puts uid 0 in the cache, so the lookup after change() meets an outdated entry.
    EXPECT_EQ(knownRealUid(&cache, child.pid), 0);
    EXPECT_EQ(cache.byPid.count(child.pid), 1u);
    ASSERT_TRUE(child.change());
    EXPECT_EQ(knownRealUid(&cache, child.pid), 65534) << "a changed owner of /proc/<pid> is read afresh";
    const pid_t gone = child.pid;
    child.finish();
    EXPECT_EQ(knownRealUid(&cache, gone), -1) << "an exited process is not answered from the cache";
    EXPECT_EQ(cache.byPid.count(gone), 0u);
    forgetProcesses(&cache);
    EXPECT_TRUE(cache.byPid.empty());
}

TEST(KnownProcesses, StartOverPastTheirLimit)
{
    ProcessCache cache;
    // The second pid does not fit beside the first, so the cache is emptied and then holds the
    // second alone.
    cache.limit = 1;
    ChangingChild other(0);
    ASSERT_GT(other.pid, 0);
    EXPECT_GE(knownRealUid(&cache, getpid()), 0);
    EXPECT_GE(knownRealUid(&cache, other.pid), 0);
    EXPECT_EQ(cache.byPid.size(), 1u);
    EXPECT_EQ(cache.byPid.count(other.pid), 1u);
    forgetProcesses(&cache);
    other.finish();
}

}  // namespace
