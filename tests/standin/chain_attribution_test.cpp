// SPDX-License-Identifier: Apache-2.0
// Who did it, through the stand-in, the daemon and quorin-watch: the program and the user that a
// report names, for processes that wait for their answer and for a pid that a second process
// takes over, with or without a program of its own, and for processes reaped before their events
// were read.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "chain_fixture.h"
#include "support/unprivileged.h"
#include "tools/kext_tools.h"

namespace {

using nlohmann::json;

// The path the kernel gives for a program's executable (/bin is a link to /usr/bin on Debian).
std::string programPath(const char* program)
{
    return std::filesystem::canonical(program).string();
}

// Starts argv at exactly `pid` in the sandbox's pid namespace (the next pid after
// /proc/sys/kernel/ns_last_pid), as `uid` (and that group) unless it is 0. -1 when the pid could
// not be placed.
pid_t startAtPid(pid_t pid, const std::vector<std::string>& argv, uid_t uid)
{
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << pid - 1;
        if (!last.flush()) {
            return -1;
        }
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, 0);
        dup2(quiet, 1);
        close_range(3, ~0U, 0);
        if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
            _exit(126);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    if (child != pid && child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

void endChild(pid_t child)
{
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

// A process waits in its open until it is answered, so its program and user can always be read:
// every authorization report names both, however short-lived the processes.
TEST_F(TheChain, AuthorizationReportsAlwaysNameTheProgramAndTheUser)
{
    const std::string file = watched("guarded.txt");
    std::ofstream(file) << "text\n";
    watches.push_back(startWatch({"--auth", "allow", "--subtree", WATCH_ROOT}));
    ChildProcess* watch = &watches.back();
    ASSERT_TRUE(awaitProbe(watch, watched("a.probe"))) << readWholeFile("/run/watch.err");

    constexpr int OPENERS = 30;
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(OPENERS) + " ]; do cat " + file +
                             " >/dev/null; i=$((i+1)); done";
    ChildProcess shell = startProcess({"/bin/sh", "-c", loop}, false, "/run/loop.err");
    int status = 0;
    ASSERT_TRUE(waitProcess(&shell, Millis(60000), &status));
    const std::string cat = programPath("/bin/cat");
    int reports = 0;
    std::string line;
    while (reports < OPENERS && awaitLine(watch, file, &line, Millis(5000))) {
        const json report = json::parse(line);
        ASSERT_TRUE(report.contains("auth_id")) << line;
        EXPECT_EQ(report["exec_path"], cat) << line;
        EXPECT_EQ(report["uid"], 0) << line;
        ++reports;
    }
    EXPECT_EQ(reports, OPENERS);
}

// A pid that a second process takes over never shows the first one's program or user: neither
// the stand-in's facts of processes nor the daemon's executable paths are kept by pid alone.
TEST_F(TheChain, AReusedPidNeverShowsTheEarlierProgram)
{
    const std::string file = watched("shared.txt");
    std::ofstream(file) << "text\n";
    std::filesystem::permissions(WATCH_ROOT, std::filesystem::perms::all);
    watches.push_back(startWatch({"--subtree", WATCH_ROOT}));
    ChildProcess* watch = &watches.back();
    ASSERT_TRUE(awaitProbe(watch, watched("b.probe"))) << readWholeFile("/run/watch.err");

    constexpr pid_t PLACED = 20000;
    const uid_t nobody = testsupport::UNPRIVILEGED_ID;
    // The first: tail, as nobody, which opens the file and stays.
    const pid_t first = startAtPid(PLACED, {"/usr/bin/tail", "-f", file}, nobody);
    ASSERT_EQ(first, PLACED) << "the pid could not be placed";
    std::string line;
    ASSERT_TRUE(awaitLine(watch, "\"pid\":" + std::to_string(PLACED), &line, Millis(5000)));
    json report = json::parse(line);
    EXPECT_EQ(report["exec_path"], programPath("/usr/bin/tail")) << line;
    EXPECT_EQ(report["uid"], nobody) << line;
    endChild(first);
    while (readLine(watch, Millis(300), &line)) {
    }

    // The second, at the same pid: the shell, as root, which opens the file itself and stays.
    const pid_t second = startAtPid(PLACED, {"/bin/sh", "-c", "exec 3<" + file + "; sleep 30"}, 0);
    ASSERT_EQ(second, PLACED) << "the pid could not be placed again";
    ASSERT_TRUE(awaitLine(watch, "\"pid\":" + std::to_string(PLACED), &line, Millis(5000)));
    report = json::parse(line);
    EXPECT_EQ(report["exec_path"], programPath("/bin/sh")) << line;
    EXPECT_EQ(report["uid"], 0) << line;
    endChild(second);
}

// A program that has ended before the stand-in reads its events (the stand-in is held stopped
// meanwhile) is still named, by the exec event that started it: when it is not yet reaped, with
// its uid; when it is reaped already, still with its program.
TEST_F(TheChain, AProgramThatEndedBeforeItsEventsWereReadIsStillNamed)
{
    const std::string file = watched("short.txt");
    std::ofstream(file) << "text\n";
    watches.push_back(startWatch({"--subtree", WATCH_ROOT}));
    ChildProcess* watch = &watches.back();
    ASSERT_TRUE(awaitProbe(watch, watched("c.probe"))) << readWholeFile("/run/watch.err");
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    const std::string cat = programPath("/bin/cat");
    for (const bool reaped : {false, true}) {
        ASSERT_EQ(kill(standIn, SIGSTOP), 0);
        const pid_t child = fork();
        if (child == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        siginfo_t info{};
        EXPECT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
        if (reaped) {
            waitpid(child, nullptr, 0);
        }
        ASSERT_EQ(kill(standIn, SIGCONT), 0);
        std::string line;
        ASSERT_TRUE(awaitLine(watch, "\"pid\":" + std::to_string(child) + ",", &line, Millis(5000))) << reaped;
        const json report = json::parse(line);
        EXPECT_EQ(report["exec_path"], cat) << line;
        if (!reaped) {
            EXPECT_EQ(report["uid"], 0) << line;
            waitpid(child, nullptr, 0);
        }
    }
}

// The scheduling policy of `pid`'s main thread, without the reset-on-fork flag; *resets gets that.
int policyOf(pid_t pid, bool* resets)
{
    const int policy = sched_getscheduler(pid);
    *resets = policy >= 0 && (policy & SCHED_RESET_ON_FORK) != 0;
    return policy < 0 ? policy : policy & ~SCHED_RESET_ON_FORK;
}

// Waits (bounded) until the stand-in's policy is `expected`.
bool awaitPolicy(pid_t standIn, int expected)
{
    bool resets = false;
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (policyOf(standIn, &resets) == expected) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// A process that lives a millisecond is gone by the time a reader that waited for its processor
// looks at it: while a watch wants the acting process, the stand-in reads at the lowest real-time
// priority, which its children do not get. Without such a watch, and while a watch asks for
// authorizations (whose processes wait, and whose round trips a real-time reader would slow), it
// reads at the normal one.
TEST_F(TheChain, ReadsAtRealTimePriorityOnlyWhileAWatchWantsTheActingProcess)
{
    const pid_t probe = fork();
    if (probe == 0) {
        sched_param priority{};
        priority.sched_priority = 1;
        _exit(sched_setscheduler(0, SCHED_FIFO, &priority) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "this test's processes may not use real-time priority (no CAP_SYS_NICE)";
    }
    watches.push_back(startWatch({"--info", "none", "--subtree", WATCH_ROOT}));
    ASSERT_TRUE(awaitProbe(&watches.back(), watched("d.probe"))) << readWholeFile("/run/watch.err");
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    bool resets = false;
    EXPECT_EQ(policyOf(standIn, &resets), SCHED_OTHER);

    watches.push_back(startWatch({"--subtree", WATCH_ROOT}));  // process and exec-path by default
    ASSERT_TRUE(awaitProbe(&watches.back(), watched("e.probe"))) << readWholeFile("/run/watch.err");
    EXPECT_EQ(policyOf(standIn, &resets), SCHED_FIFO);
    EXPECT_TRUE(resets) << "the stand-in's children would run at real-time priority too";
    sched_param priority{};
    EXPECT_EQ(sched_getparam(standIn, &priority), 0);
    EXPECT_EQ(priority.sched_priority, 1);

    watches.push_back(startWatch({"--auth", "allow", "--subtree", WATCH_ROOT}));
    ASSERT_TRUE(awaitProbe(&watches.back(), watched("f.probe"))) << readWholeFile("/run/watch.err");
    EXPECT_EQ(policyOf(standIn, &resets), SCHED_OTHER) << "at real-time priority beside authorizations";
    reapProcess(&watches.back());
    watches.pop_back();
    EXPECT_TRUE(awaitPolicy(standIn, SCHED_FIFO)) << "not back at real-time priority once the authorizations ended";

    reapProcess(&watches.back());
    watches.pop_back();
    EXPECT_TRUE(awaitPolicy(standIn, SCHED_OTHER)) << "still at real-time priority after the watch left";
}

// Opens `file` and closes it again, as the child of a fork (async-signal-safe calls only).
void openAndExit(const std::string& file)
{
    close(open(file.c_str(), O_RDONLY));
    _exit(0);
}

// The chain, read for the open reports of one process.
class AttributionChain : public TheChain {
protected:
    // Reads quorin-watch's lines until one of `pid` that reports an open; false when none came.
    bool awaitOpenOf(ChildProcess* watch, pid_t pid, json* report)
    {
        std::string line;
        while (awaitLine(watch, "\"pid\":" + std::to_string(pid) + ",", &line, Millis(5000))) {
            *report = json::parse(line);
            for (const auto& kind : (*report)["kinds"]) {
                if (kind == "open") {
                    return true;
                }
            }
        }
        return false;
    }
};

// A process reaped before the stand-in reads its event, whose exec event came in an earlier read
// of the stand-in, is named from that exec event: program and uid.
TEST_F(AttributionChain, AProcessReapedBeforeItsEventWasReadIsNamedFromAnEarlierExecEvent)
{
    const std::string file = watched("late.txt");
    std::ofstream(file) << "text\n";
    std::filesystem::permissions(WATCH_ROOT, std::filesystem::perms::all);
    watches.push_back(startWatch({"--subtree", WATCH_ROOT}));
    ChildProcess* watch = &watches.back();
    ASSERT_TRUE(awaitProbe(watch, watched("d.probe"))) << readWholeFile("/run/watch.err");
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);

    // The shell, as nobody, opens the file, waits for a line, opens it again and ends.
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const uid_t nobody = testsupport::UNPRIVILEGED_ID;
    const std::string script = "exec 3<" + file + "; read line; exec 4<" + file;
    const pid_t shell = fork();
    if (shell == 0) {
        dup2(go[0], 0);
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) {
            _exit(126);
        }
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(go[0]);
    json report;
    ASSERT_TRUE(awaitOpenOf(watch, shell, &report));
    EXPECT_EQ(report["exec_path"], programPath("/bin/sh")) << report;
    std::string line;
    while (readLine(watch, Millis(300), &line)) {
    }

    ASSERT_EQ(kill(standIn, SIGSTOP), 0);
    EXPECT_EQ(write(go[1], "\n", 1), 1);
    close(go[1]);
    int status = 0;
    EXPECT_EQ(waitpid(shell, &status, 0), shell);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(kill(standIn, SIGCONT), 0);
    ASSERT_TRUE(awaitOpenOf(watch, shell, &report)) << "the second open";
    EXPECT_EQ(report["exec_path"], programPath("/bin/sh")) << report;
    EXPECT_EQ(report["uid"], nobody) << report;
}

// A pid that a second process takes over without running a program of its own, reaped before
// the stand-in reads its event, gets neither the first process's program nor its user.
TEST_F(AttributionChain, AReusedPidOfAProcessThatRunsNoProgramShowsNeitherTheEarlierProgramNorUser)
{
    const std::string file = watched("taken.txt");
    std::ofstream(file) << "text\n";
    std::filesystem::permissions(WATCH_ROOT, std::filesystem::perms::all);
    watches.push_back(startWatch({"--subtree", WATCH_ROOT}));
    ChildProcess* watch = &watches.back();
    ASSERT_TRUE(awaitProbe(watch, watched("e.probe"))) << readWholeFile("/run/watch.err");
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);

    constexpr pid_t PLACED = 21000;
    const uid_t nobody = testsupport::UNPRIVILEGED_ID;
    // The first: tail, as nobody, read by the stand-in only after more forks, so that the pid is
    // well behind the cursor when its record is made.
    ASSERT_EQ(kill(standIn, SIGSTOP), 0);
    const pid_t first = startAtPid(PLACED, {"/usr/bin/tail", "-f", file}, nobody);
    for (int more = 0; more < 20; ++more) {
        const pid_t other = fork();
        if (other == 0) {
            _exit(0);
        }
        waitpid(other, nullptr, 0);
    }
    ASSERT_EQ(kill(standIn, SIGCONT), 0);
    ASSERT_EQ(first, PLACED) << "the pid could not be placed";
    json report;
    ASSERT_TRUE(awaitOpenOf(watch, PLACED, &report));
    const std::string tail = programPath("/usr/bin/tail");
    EXPECT_EQ(report["exec_path"], tail) << report;
    EXPECT_EQ(report["uid"], nobody) << report;
    endChild(first);
    std::string line;
    while (readLine(watch, Millis(300), &line)) {
    }

    // The second, at the same pid: a fork of this test, as root, that opens the file and ends,
    // reaped while the stand-in is held.
    ASSERT_EQ(kill(standIn, SIGSTOP), 0);
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << PLACED - 1;
    }
    const pid_t second = fork();
    if (second == 0) {
        openAndExit(file);
    }
    waitpid(second, nullptr, 0);
    ASSERT_EQ(kill(standIn, SIGCONT), 0);
    ASSERT_EQ(second, PLACED) << "the pid could not be placed again";
    ASSERT_TRUE(awaitOpenOf(watch, PLACED, &report));
    EXPECT_NE(report["exec_path"], tail) << report;
    EXPECT_NE(report["uid"], nobody) << report;
}

}  // namespace
