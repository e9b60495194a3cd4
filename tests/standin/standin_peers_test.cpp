// SPDX-License-Identifier: Apache-2.0
// Who may be at either end of the kernel channel: only root speaks for the daemon, a refused peer
// costs the daemon nothing, and kextload takes neither another user's listener nor a dead or
// stopped stand-in for a loaded one. Signals that do not mean stop change nothing.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "impostors.h"
#include "platform/kernel_control.h"
#include "platform/process_state.h"
#include "standin_fixture.h"
#include "tools/kext_tools.h"

namespace {

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The stand-in's lines since its latest start.
std::string latestLog()
{
    const std::string log = readWholeFile(STANDIN_LOG);
    const size_t start = log.rfind("serving the control");
    return start == std::string::npos ? log : log.substr(start);
}

// Waits (bounded) until `pid` shows the run state: a signal takes effect a moment after it is sent.
bool reachesState(pid_t pid, ProcessRunState run)
{
    for (int look = 0; look < 500; ++look) {
        ProcessState state;
        if (readProcessState(pid, &state) == 0 && state.run == run) {
            return true;
        }
        std::this_thread::sleep_for(Millis(10));
    }
    return false;
}

// Someone who is not root, trying to pass for the daemon while no daemon is connected.
struct PoserCase {
    const char* label;
    bool dacOverride;
    const char* outcome;  // poseAsDaemon's letter
    bool logged;          // the stand-in saw it and logged its refusal
};

const PoserCase poserCases[] = {
    // The directory is root's alone: the socket file cannot even be reached.
    {"AnUnprivilegedUser", false, "A", false},
    // One who can open any file reaches it, and is closed at once for not being root.
    {"AnUnprivilegedUserWhoCanOpenAnyFile", true, "X", true},
};

class AStandInWithoutDaemon : public testing::TestWithParam<PoserCase> {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        ASSERT_TRUE(standIn.start()) << readWholeFile(STANDIN_LOG);
    }
    void TearDown() override
    {
        daemon.closeAll();
        int status = 0;
        if (standIn.pid() > 0) {
            EXPECT_TRUE(standIn.stop(Millis(6000), &status));
        }
    }

    StandInProcess standIn;
    ScriptedDaemon daemon;
};

TEST_P(AStandInWithoutDaemon, NeverServesAPoserAndThenServesTheDaemon)
{
    EXPECT_EQ(poseAsDaemon(GetParam().dacOverride, 1), GetParam().outcome);
    // The place for a daemon is still free: the real one passes the handshake at once. (The
    // stand-in logs the install a moment after the daemon has sent it.)
    ASSERT_EQ(daemon.connectFully(), 0) << latestLog();
    for (int look = 0; look < 250 && latestLog().find("delivering events to daemon") == std::string::npos; ++look) {
        std::this_thread::sleep_for(Millis(20));
    }
    const std::string log = latestLog();
    EXPECT_EQ(occurrences(log, " connected"), 1u) << log;
    EXPECT_EQ(occurrences(log, "delivering events to daemon (pid "), 1u) << log;
    EXPECT_EQ(occurrences(log, "(uid 65534): not root"), GetParam().logged ? 1u : 0u) << log;
}

std::string poserLabel(const testing::TestParamInfo<PoserCase>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, AStandInWithoutDaemon, testing::ValuesIn(poserCases), poserLabel);

// A poser that keeps trying is refused every time, and logged at most once a second.
TEST_F(ConnectedStandIn, RefusesAPoserEveryTimeLogsItAtMostOnceASecondAndServesOn)
{
    const std::string file = watched("served");
    std::ofstream(file) << "x";
    registerAndSettle(11, EVENT_KIND_OPEN | EVENT_HAS_PATH, file);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(poseAsDaemon(true, 30), std::string(30, 'X'));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(logShows("(uid 65534): not root"));
    EXPECT_LE(occurrences(latestLog(), "(uid 65534): not root"), static_cast<size_t>(seconds.count()) + 1)
        << latestLog();

    // The connected daemon lost nothing: its registration still reports.
    Actor opener = startOpen(file, O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(5000), &error));
    StandInReport report;
    ASSERT_TRUE(nextReport(&report, Millis(5000))) << latestLog();
    EXPECT_EQ(report.id, 11);
    EXPECT_EQ(occurrences(latestLog(), "disconnected"), 0u) << latestLog();
}

// A root peer that connects and says nothing is dropped after the handshake's step limit, so it
// holds the place for a daemon no longer than that.
TEST(AStandInWithASilentPeer, DropsItAfterTheStepLimitAndServesTheDaemon)
{
    REQUIRE_SANDBOX();
    StandInProcess standIn;
    ASSERT_TRUE(standIn.start()) << readWholeFile(STANDIN_LOG);
    ScriptedDaemon silent;
    ASSERT_EQ(silent.connectSend(), 0);
    EXPECT_TRUE(silent.sendClosedWithin(Millis(6000))) << latestLog();
    EXPECT_NE(latestLog().find("did not open with the protocol message"), std::string::npos) << latestLog();
    ScriptedDaemon daemon;
    EXPECT_EQ(daemon.connectFully(), 0) << latestLog();
    daemon.closeAll();
    int status = 0;
    EXPECT_TRUE(standIn.stop(Millis(6000), &status));
}

// Signals that do not mean stop: the stand-in goes on as if none had come.
TEST_F(ConnectedStandIn, GoesOnAfterSignalsThatDoNotMeanStop)
{
    const std::string file = watched("signalled");
    std::ofstream(file) << "x";
    registerAndSettle(12, EVENT_KIND_OPEN | EVENT_HAS_PATH, file);
    for (const int signal : {SIGUSR1, SIGUSR2, SIGPIPE}) {
        signalProcess(*standIn.child(), signal);
    }
    int status = 0;
    EXPECT_FALSE(waitProcess(standIn.child(), Millis(300), &status)) << "it ended, status " << status;
    Actor opener = startOpen(file, O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(5000), &error));
    StandInReport report;
    ASSERT_TRUE(nextReport(&report, Millis(5000))) << latestLog();
    EXPECT_EQ(report.id, 12);
    EXPECT_EQ(latestLog().find("stop"), std::string::npos) << latestLog();
}

class KextloadAndItsPeers : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        unlink("/run/kextload.err");
    }

    void TearDown() override
    {
        if (sandboxProblem().empty()) {
            run(kextunloadProgram());
            std::error_code ignored;
            std::filesystem::remove_all(CONTROL_DIRECTORY, ignored);
        }
    }

    // The tool's exit status (its stderr in /run/kextload.err).
    static int run(const std::string& program)
    {
        ChildProcess child = startProcess({program, "/System/Library/Extensions/Quorin.kext"}, false,
                                          "/run/kextload.err");
        int status = -1;
        if (!waitProcess(&child, Millis(10000), &status)) {
            reapProcess(&child);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string said() { return readWholeFile("/run/kextload.err"); }
};

// The tests are the stand-in's reaper (the first process of their pid namespace): one that is
// killed and not waited for stays a zombie, as under a container's pid 1 that reaps nobody.
TEST_F(KextloadAndItsPeers, ReplacesADeadStandInThatIsStillAZombie)
{
    ASSERT_EQ(run(kextloadProgram()), 0) << said();
    const pid_t dead = runningStandInPid();
    ASSERT_GT(dead, 0);
    ASSERT_EQ(kill(dead, SIGKILL), 0);
    ASSERT_TRUE(reachesState(dead, PROCESS_DEAD));
    EXPECT_EQ(runningStandInPid(), -1);
    EXPECT_EQ(recordedStandInPid(), dead);

    EXPECT_EQ(run(kextloadProgram()), 0) << said();
    EXPECT_NE(said().find("kextload: kernel side dead: quorin-kext (pid " + std::to_string(dead) +
                          ") in state Z; starting a new one\n"),
              std::string::npos)
        << said();
    const pid_t fresh = runningStandInPid();
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, dead);
    ScriptedDaemon daemon;
    EXPECT_EQ(daemon.connectFully(), 0) << readWholeFile(STANDIN_LOG);
    daemon.closeAll();
    waitpid(dead, nullptr, 0);
}

TEST_F(KextloadAndItsPeers, SaysAStoppedStandInIsStuckAndUnloadStopsIt)
{
    ASSERT_EQ(run(kextloadProgram()), 0) << said();
    const pid_t stopped = runningStandInPid();
    ASSERT_GT(stopped, 0);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    ASSERT_TRUE(reachesState(stopped, PROCESS_STOPPED));

    EXPECT_EQ(run(kextloadProgram()), 1);
    EXPECT_EQ(said(), "kextload: kernel side stuck: quorin-kext (pid " + std::to_string(stopped) + ") in state T\n");
    EXPECT_EQ(runningStandInPid(), stopped) << "no second stand-in was started";

    EXPECT_EQ(run(kextunloadProgram()), 0) << said();
    EXPECT_TRUE(reachesState(stopped, PROCESS_DEAD));
    waitpid(stopped, nullptr, 0);
}

// Another user's listener, wherever it listens, is never a loaded kernel side: kextload starts
// the stand-in, which the daemon's steps then reach, and the poser is given no connection.
struct SquatterCase {
    const char* label;
    bool dacOverride;
    bool directoryMadeBefore;  // by an earlier stand-in (root's, 0700), left after it stopped
    int fileBindError;         // the poser's bind of the socket file
};

const SquatterCase squatterCases[] = {
    {"OnTheOldAbstractName", false, false, ENOENT},
    {"OnTheOldAbstractNameBesideTheDirectory", false, true, EACCES},
    {"OnTheSocketFileThroughDacOverride", true, true, 0},
};

class KextloadWithASquatter : public KextloadAndItsPeers, public testing::WithParamInterface<SquatterCase> {};

TEST_P(KextloadWithASquatter, StartsTheStandInAnyway)
{
    if (GetParam().directoryMadeBefore) {
        ASSERT_EQ(run(kextloadProgram()), 0) << said();
        ASSERT_EQ(run(kextunloadProgram()), 0) << said();
    }
    PosingKernelSide squatter;
    ASSERT_TRUE(squatter.start(GetParam().dacOverride));
    EXPECT_EQ(squatter.fileBindError(), GetParam().fileBindError) << strerror(squatter.fileBindError());
    EXPECT_FALSE(isControlListening());

    EXPECT_EQ(run(kextloadProgram()), 0) << said();
    EXPECT_EQ(said(), "") << "not taken for a loaded one";
    EXPECT_GT(runningStandInPid(), 0);
    ScriptedDaemon daemon;
    EXPECT_EQ(daemon.connectFully(), 0) << readWholeFile(STANDIN_LOG);
    daemon.closeAll();
    EXPECT_EQ(squatter.connections(), 0);
}

std::string squatterLabel(const testing::TestParamInfo<SquatterCase>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, KextloadWithASquatter, testing::ValuesIn(squatterCases), squatterLabel);

// A directory that someone else could change is no place to serve from: the stand-in refuses
// it, and kextload passes the stand-in's reason on in one line.
TEST_F(KextloadAndItsPeers, PassesOnWhyTheStandInCouldNotStart)
{
    ASSERT_EQ(mkdir(CONTROL_DIRECTORY, 0700), 0) << strerror(errno);
    ASSERT_EQ(chown(CONTROL_DIRECTORY, 65534, 65534), 0) << strerror(errno);
    EXPECT_EQ(run(kextloadProgram()), 1);
    EXPECT_EQ(said(), "kextload: quorin-kext did not start: cannot serve the control com.halvane.quorin.kext: "
                      "/run/quorin-kext or its lock file is not root's alone; remove it; see " +
                          std::string(STANDIN_LOG) + "\n");
    EXPECT_EQ(runningStandInPid(), -1);
}

}  // namespace
