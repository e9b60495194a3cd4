// Who did it, through the stand-in, the daemon and quorin-watch: the program and the user that a
// report names, for processes that wait for their answer and for a pid that a second process
// takes over.

#include <fcntl.h>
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

}  // namespace
