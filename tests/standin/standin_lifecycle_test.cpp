// SPDX-License-Identifier: Apache-2.0
// Starting and stopping: the stop request to a connected daemon, a daemon that does not leave,
// and the kextload and kextunload programs.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/kernel_control.h"
#include "standin_fixture.h"
#include "tools/kext_tools.h"

namespace {

bool controlListening()
{
    ControlAddress address{};
    return lookupControl(-1, KEXT_CONTROL_NAME, &address) == 0;
}

// Alive and not merely a zombie waiting for its new parent to reap it.
bool isRunning(pid_t pid)
{
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the program name, which stands in parentheses and may contain some
    // itself, so the last one counts: in "42 (a) b) S 1" it is followed by a space and S. Text
    // without a parenthesis counts as not running.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool fileExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class AStoppingStandIn : public ConnectedStandIn {
protected:
    std::vector<std::string> standInArguments() override { return {"--pid-file", "/run/test-kext.pid"}; }
};

TEST_F(AStoppingStandIn, AsksTheDaemonToStopAndExitsWhenItLeaves)
{
    signalProcess(*standIn.child(), SIGTERM);
    StandInReport message;
    ASSERT_TRUE(daemon.readReport(&message, Millis(3000)));
    EXPECT_EQ(message.function, FN_KERNEL_STOP);
    daemon.closeAll();

    int status = -1;
    ASSERT_TRUE(waitProcess(standIn.child(), Millis(2500), &status)) << "it leaves before its grace ends";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(controlListening());
    EXPECT_FALSE(fileExists("/run/test-kext.pid"));
}

TEST_F(AStoppingStandIn, GivesUpOnADaemonThatStaysAndReleasesWhatWaits)
{
    const std::string file = watched("held");
    std::ofstream(file) << "x";
    // With the auth bit the open is held until the daemon answers, and this test never does.
    registerAndSettle(30, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, file);
    Actor actor = startOpen(file, O_RDONLY);
    StandInReport report;
    // Once the report is here, the actor's open is waiting, so the signal below meets a held open.
    ASSERT_TRUE(nextReport(&report, Millis(5000)));

    signalProcess(*standIn.child(), SIGTERM);
    int status = -1;
    ASSERT_TRUE(waitProcess(standIn.child(), Millis(6000), &status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    int error = -1;
    ASSERT_TRUE(finishActor(&actor, Millis(1000), &error));
    // Shutting down lets the held open succeed rather than fail.
    EXPECT_EQ(error, 0);
    // No mark is left: the same open goes through with nobody to answer it.
    Actor after = startOpen(file, O_RDONLY);
    ASSERT_TRUE(finishActor(&after, Millis(1000), &error));
    EXPECT_EQ(error, 0);
}

TEST(AStandInWithoutDaemon, StopsAtOnceOnSigterm)
{
    REQUIRE_SANDBOX();
    StandInProcess standIn;
    ASSERT_TRUE(standIn.start());
    int status = -1;
    // With nobody to ask, there is no grace period to wait for.
    ASSERT_TRUE(standIn.stop(Millis(2000), &status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(controlListening());
}

class TheKextTools : public testing::Test {
protected:
    void SetUp() override { REQUIRE_SANDBOX(); }

    void TearDown() override
    {
        // TearDown runs even if SetUp ended the test early, and kextunload must not run outside
        // the sandbox.
        if (sandboxProblem().empty()) {
            run(kextunloadProgram());
        }
    }

    // Returns the exit status, or -1 if the program hung or died from a signal. An exit status
    // lies between 0 and 255, so -1 can't be mistaken for one.
    static int run(const std::string& program)
    {
        ChildProcess child = startProcess({program, "/System/Library/Extensions/Quorin.kext"}, false,
                                          "/run/kext-tools.err");
        int status = -1;
        if (!waitProcess(&child, Millis(10000), &status)) {
            reapProcess(&child);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(TheKextTools, LoadStartsADetachedStandInThatListens)
{
    ASSERT_EQ(run(kextloadProgram()), 0) << readWholeFile("/run/kext-tools.err");
    EXPECT_TRUE(controlListening()) << "listening when kextload returns";
    const pid_t pid = runningStandInPid();
    ASSERT_GT(pid, 0);
    EXPECT_NE(getsid(pid), getsid(0)) << "in a session of its own";
    // A session leader is recognised by its session id being its own pid.
    EXPECT_NE(getsid(pid), pid) << "and no session leader, so that it never gets a terminal";

    // Loading again leaves the running one alone.
    ASSERT_EQ(run(kextloadProgram()), 0);
    EXPECT_EQ(runningStandInPid(), pid);

    ScriptedDaemon daemon;
    EXPECT_EQ(daemon.connectFully(), 0);
}

TEST_F(TheKextTools, UnloadStopsTheStandIn)
{
    ASSERT_EQ(run(kextloadProgram()), 0);
    const pid_t pid = runningStandInPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(run(kextunloadProgram()), 0);
    EXPECT_FALSE(controlListening());
    EXPECT_FALSE(isRunning(pid));
    EXPECT_FALSE(fileExists(DEFAULT_KEXT_PID_FILE));
    // Unloading what is not loaded is no error.
    EXPECT_EQ(run(kextunloadProgram()), 0);
}

TEST_F(TheKextTools, UnloadLeavesAProcessAloneThatMerelyHasTheStalePid)
{
    std::ofstream(DEFAULT_KEXT_PID_FILE) << getpid() << "\n";
    EXPECT_EQ(runningStandInPid(), -1);
    EXPECT_EQ(run(kextunloadProgram()), 0);
    unlink(DEFAULT_KEXT_PID_FILE);
}

// A kextload without its stand-in says where it looked and what to do.
TEST_F(TheKextTools, LoadWithoutTheStandInSaysWhereItLookedAndWhatToDo)
{
    // In a folder of its own the copied kextload finds no quorin-kext beside it. The expected
    // message also requires that none is installed at installedStandInProgram().
    const std::string lonely = "/run/lonely/kextload";
    std::filesystem::create_directories("/run/lonely");
    std::filesystem::copy_file(kextloadProgram(), lonely, std::filesystem::copy_options::overwrite_existing);
    // The message is compared as a whole, so text from earlier runs must not be in the file.
    unlink("/run/kext-tools.err");
    EXPECT_EQ(run(lonely), 1);
    const std::string said = readWholeFile("/run/kext-tools.err");
    EXPECT_EQ(said, "kextload: cannot find quorin-kext, neither beside kextload nor as " +
                        std::string(installedStandInProgram()) +
                        "; install it (or run the build's kextload, which finds the build's quorin-kext beside "
                        "itself)\n");
    std::filesystem::remove_all("/run/lonely");
}

// Voluntary context switches of a process so far: each is one wake-up from a wait.
long wakeUps(pid_t pid)
{
    const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
    // The name is also the tail of "nonvoluntary_ctxt_switches:", but the kernel prints the
    // voluntary count first and find stops there. atol skips the tab and ends at the line break.
    // The -1 for a missing line is caught by the test's ASSERT_GE.
    const size_t line = status.find("voluntary_ctxt_switches:");
    return line == std::string::npos ? -1 : atol(status.c_str() + line + strlen("voluntary_ctxt_switches:"));
}

class AnIdleStandIn : public ConnectedStandIn {
protected:
    std::vector<std::string> standInArguments() override { return {}; }
};

// With a daemon connected, only its heartbeat (KEXT_HEARTBEAT_PERIOD_MS) wakes it.
TEST_F(AnIdleStandIn, SleepsUntilSomethingHappens)
{
    registerAndSettle(40, EVENT_KIND_OPEN | EVENT_HAS_PATH, watched("quiet"));
    const long before = wakeUps(standIn.pid());
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(Millis(2500));
    EXPECT_LE(wakeUps(standIn.pid()) - before, 2500 / KEXT_HEARTBEAT_PERIOD_MS + 2)
        << "no wake-ups with nothing to do but the heartbeat's";
}

struct CommandLineCase {
    std::vector<std::string> arguments;
    int expectedStatus;
    const char* expectedText;  // in stdout for status 0, else in stderr
};

TEST(TheStandInsCommandLine, DocumentsItsOptionsAndRefusesBadValues)
{
    REQUIRE_SANDBOX();
    const CommandLineCase cases[] = {
        {{"--help"}, 0, "--deadline MS"},
        {{"--help"}, 0, "(default 5000,"},
        {{"--help"}, 0, "--log-file PATH"},
        // Each refusal gives the range the option accepts.
        {{"--deadline", "9"}, 1, "quorin-kext: bad deadline: 9 (milliseconds from 10 to 600000)\n"},
        {{"--deadline", "600001"}, 1, "bad deadline: 600001 (milliseconds from 10 to 600000)"},
        {{"--deadline", "5s"}, 1, "bad deadline: 5s (milliseconds from 10 to 600000)"},
        {{"--deadline", "-5"}, 1, "bad deadline: -5 (milliseconds from 10 to 600000)"},
        {{"--max-pending", "0"}, 1, "bad count: 0 (a count from 1 to 1048576)"},
        {{"--max-pending", "1048577"}, 1, "bad count: 1048577 (a count from 1 to 1048576)"},
        {{"--ready-fd", "x"}, 1, "bad descriptor: x (a descriptor from 0 to 1048576)"},
        {{"--no-such-option"}, 1, "usage: quorin-kext"},
    };
    for (const CommandLineCase& line : cases) {
        SCOPED_TRACE(line.arguments.back());
        std::vector<std::string> argv = {standInProgram()};
        argv.insert(argv.end(), line.arguments.begin(), line.arguments.end());
        unlink("/run/quorin-kext-cli.err");
        ChildProcess child = startProcess(argv, true, "/run/quorin-kext-cli.err");
        std::string output;
        std::string text;
        while (readLine(&child, Millis(3000), &text)) {
            output += text + "\n";
        }
        int status = -1;
        ASSERT_TRUE(waitProcess(&child, Millis(3000), &status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), line.expectedStatus);
        const std::string& where = line.expectedStatus == 0 ? output : readWholeFile("/run/quorin-kext-cli.err");
        EXPECT_NE(where.find(line.expectedText), std::string::npos) << where;
    }
}

}  // namespace
