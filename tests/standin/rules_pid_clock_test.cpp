// SPDX-License-Identifier: Apache-2.0
// When a reaped process's facts may still be given to an event of its pid: the pid clock's rule,
// its samples of this namespace, and the exec tracker that uses both.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kext/exec_tracking.h"
#include "kext/pid_clock.h"

namespace {

PidClock sample(int64_t lastPid, uint64_t forks, int64_t tasks = 200, int64_t pidMax = 32768)
{
    return PidClock{true, lastPid, forks, tasks, pidMax};
}

struct ClockCase {
    const char* what;
    int32_t pid;
    PidClock then;
    PidClock now;
    bool kept;
};

// The pid's record was made at `then`; the reaped process's event was read before `now`.
TEST(PidClockRule, TrustsARecordOnlyWhileNoOtherProcessCanHaveTakenThePid)
{
    const ClockCase cases[] = {
        {"no task created anywhere", 500, sample(1000, 50), sample(1000, 50), true},
        {"no task created, the cursor written back", 500, sample(1000, 50), sample(400, 50), true},
        {"the cursor moved on above the pid", 500, sample(1000, 50), sample(1010, 60), true},
        {"forks elsewhere, the cursor stayed", 500, sample(1000, 50), sample(1000, 900), true},
        {"the pid is the cursor of then", 1000, sample(1000, 50), sample(1010, 60), true},
        {"the cursor passed the pid", 1005, sample(1000, 50), sample(1010, 60), false},
        {"the cursor stopped at the pid", 1010, sample(1000, 50), sample(1010, 60), false},
        {"the pid right after the cursor of then", 1001, sample(1000, 50), sample(1010, 60), false},
        {"the cursor went back: wrapped", 500, sample(1000, 50), sample(400, 60), false},
        {"the cursor went back below the pid", 500, sample(1000, 50), sample(600, 60), false},
        {"enough forks to go round the cycle", 500, sample(1000, 50), sample(1010, 50 + 32468 - 600), false},
        {"just too few forks to go round", 500, sample(1000, 50), sample(1010, 50 + 32468 - 601), true},
        {"pids in use fill the cycle", 500, sample(1000, 50, 10823), sample(1010, 51, 10823), false},
        {"a shorter cycle now", 500, sample(1000, 50), sample(1010, 50 + 1200, 200, 2000), false},
        {"forks went down", 500, sample(1000, 50), sample(1010, 40), false},
        {"a sample in between saw the cursor go back", 500, sample(1000, 50), {true, 1010, 60, 200, 32768, 1},
         false},
        {"no clock then", 500, PidClock{}, sample(1010, 60), false},
        {"no clock now", 500, sample(1000, 50), PidClock{}, false},
        // The stated limit: a privileged write of ns_last_pid back to the pid before a fork and
        // forward again to where it was looks like a cursor that did not move.
        {"a write back and forth around a fork is not seen", 1000, sample(1000, 50), sample(1000, 51), true},
    };
    for (const ClockCase& c : cases) {
        EXPECT_EQ(pidNotReusedSince(c.pid, c.then, c.now), c.kept) << c.what;
    }
}

int64_t readLastPid()
{
    std::ifstream file("/proc/sys/kernel/ns_last_pid");
    int64_t last = -1;
    file >> last;
    return last;
}

pid_t forkAndReap()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

// The samples come from this namespace: its cursor, and forks counted machine-wide.
TEST(PidClockSamples, SeeTheForksOfThisNamespace)
{
    PidClockSources sources;
    const PidClock before = samplePidClock(&sources, true);
    ASSERT_TRUE(before.valid);
    EXPECT_GT(before.tasks, 0);
    EXPECT_GE(before.pidMax, 301);
    const pid_t child = forkAndReap();
    const PidClock after = samplePidClock(&sources, true);
    ASSERT_TRUE(after.valid);
    EXPECT_GT(after.forks, before.forks);
    EXPECT_GE(after.lastPid, child);
    EXPECT_LE(after.lastPid, readLastPid());
    EXPECT_FALSE(pidNotReusedSince(child, before, after)) << "the child's pid was handed out in between";
    EXPECT_TRUE(pidNotReusedSince(getpid(), before, after)) << "this process held its pid throughout";
    // A sample that need not be fresh takes the last count of forks, younger than a second.
    const pid_t later = forkAndReap();
    const PidClock cheap = samplePidClock(&sources, false);
    EXPECT_EQ(cheap.forks, after.forks);
    EXPECT_GE(cheap.lastPid, later);
    // A cursor moved back is seen by the next sample, and stays seen.
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << child - 1;
    }
    const PidClock back = samplePidClock(&sources, true);
    forkAndReap();
    forkAndReap();
    const PidClock again = samplePidClock(&sources, true);
    EXPECT_EQ(back.turnsBack, after.turnsBack + 1);
    EXPECT_EQ(again.turnsBack, back.turnsBack);
    EXPECT_FALSE(pidNotReusedSince(getpid(), after, again));
    closePidClock(&sources);
    EXPECT_EQ(sources.stat, -1);
}

// A process that waits until it is killed.
pid_t startWaiter()
{
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    return child;
}

void endWaiter(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// A process gone for good when its later event is read is named from its exec event of an
// earlier read, program and uid, until its pid may have gone to another process.
class ReapedProcesses : public testing::Test {
protected:
    void SetUp() override { tracker.marked = true; }
    void TearDown() override { closePidClock(&tracker.clockSources); }

    void exec(pid_t pid, int32_t uid)
    {
        beginExecRead(&tracker);
        const int fd = open(cat.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        noteExecEvent(&tracker, pid, cat, fd, uid);
        close(fd);
    }

    // A later read's look at `pid`, whose executable can no longer be read; *uid is the one read
    // at the event (-1: none).
    std::string program(pid_t pid, int32_t* uid)
    {
        beginExecRead(&tracker);
        return trackedProgram(&tracker, pid, uid);
    }

    const std::string cat = std::filesystem::canonical("/bin/cat").string();
    ExecTracker tracker;
};

TEST_F(ReapedProcesses, AreNamedFromAnEarlierReadUntilTheirPidIsHandedOutAgain)
{
    const pid_t first = startWaiter();
    ASSERT_GT(first, 0);
    forkAndReap();  // the cursor past the first's pid before its record is made
    exec(first, 65534);
    exec(first, -1);  // a second exec whose uid could not be read: an exec keeps the real uid
    endWaiter(first);

    int32_t uid = -1;
    EXPECT_EQ(program(first, &uid), cat);
    EXPECT_EQ(uid, 65534);
    uid = -1;
    EXPECT_EQ(program(first, &uid), cat) << "a later read again";
    uid = -1;

    // A second process at the same pid, which runs no new program and is reaped as well.
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << first - 1;
    }
    ASSERT_EQ(forkAndReap(), first) << "the pid could not be placed";
    EXPECT_EQ(program(first, &uid), "");
    EXPECT_EQ(uid, -1);
    EXPECT_EQ(tracker.byPid.count(first), 0u) << "the record that can no longer be trusted is dropped";
}

// The interpreter's exec event of a dynamically linked program can come in the read after the
// program's, when the process is reaped already: the program is still the recorded one, not the
// interpreter.
TEST_F(ReapedProcesses, AreNotTakenForTheirInterpreterWhenItsEventComesInALaterRead)
{
    const pid_t first = startWaiter();
    ASSERT_GT(first, 0);
    forkAndReap();
    exec(first, 65534);
    endWaiter(first);

    beginExecRead(&tracker);
    const std::string interpreter = std::filesystem::canonical("/lib64/ld-linux-x86-64.so.2").string();
    const int fd = open(interpreter.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(noteExecEvent(&tracker, first, interpreter, fd, -1), "") << "only the record can tell";
    close(fd);
    int32_t uid = -1;
    EXPECT_EQ(trackedProgram(&tracker, first, &uid), cat);
    EXPECT_EQ(uid, 65534);
}

// The record of a pid that a live process holds now, with another start time, goes; the one of
// the same process that lives on is kept and refreshed.
TEST_F(ReapedProcesses, AreForgottenWhenANewProcessHoldsThePid)
{
    const pid_t first = startWaiter();
    ASSERT_GT(first, 0);
    forkAndReap();
    exec(first, 0);
    int32_t uid = 7;
    EXPECT_EQ(program(first, &uid), cat) << "still alive: named by the start time";
    EXPECT_EQ(tracker.byPid.at(first).uid, 7) << "the uid read at the later event";
    endWaiter(first);
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << first - 1;
    }
    const pid_t second = startWaiter();
    ASSERT_EQ(second, first) << "the pid could not be placed";
    uid = -1;
    EXPECT_EQ(program(second, &uid), "");
    EXPECT_EQ(tracker.byPid.count(first), 0u);
    endWaiter(second);
}

}  // namespace
