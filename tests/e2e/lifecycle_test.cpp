// SPDX-License-Identifier: Apache-2.0
// How each start of the daemon ends, and each way of stopping a running daemon.

#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/daemon_fixture.h"
#include "platform/daemon_lock.h"
#include "support/unprivileged.h"

namespace e2e {
namespace {

// The rows of the start table that end before anything is started.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    bool unprivileged;
    int status;
    const char* standardOutput;
    const char* logLine;  // "" for none
};

void PrintTo(const CommandLineCase& row, std::ostream* out)
{
    *out << row.name;
}

class CommandLine : public DaemonTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLine, EndsBeforeTouchingTheKernelExtension)
{
    const CommandLineCase& row = GetParam();
    DaemonOptions options;
    options.arguments = row.arguments;
    options.unprivileged = row.unprivileged;
    ASSERT_EQ(daemon.start(options), "");
    EXPECT_EQ(daemon.waitForExit(), row.status);
    EXPECT_EQ(daemon.standardOutput(), row.standardOutput);
    const std::string errors = daemon.standardError();
    if (*row.logLine == '\0') {
        EXPECT_EQ(errors, "");
    } else {
        EXPECT_NE(errors.find(std::string("[quorind] ERROR (")), std::string::npos) << errors;
        EXPECT_NE(errors.find(row.logLine), std::string::npos) << errors;
        EXPECT_EQ(daemon.countInError("\n"), 1) << "one line only: " << errors;
    }
    EXPECT_TRUE(sandbox.record().empty()) << recordText();
    EXPECT_FALSE(Sandbox::clientSocketExists());
}

INSTANTIATE_TEST_SUITE_P(
    StartTable, CommandLine,
    ::testing::Values(
        CommandLineCase{"Version", {"-v"}, false, 0, "1.0.9\n", ""},
        CommandLineCase{"VersionNeedsNoRoot", {"-v"}, true, 0, "1.0.9\n", ""},
        CommandLineCase{"VersionWithMore", {"-v", "x"}, false, 1, "", "): unknown command\n"},
        CommandLineCase{"OtherArgument", {"-x"}, false, 1, "", "): unknown parameter\n"},
        CommandLineCase{"OtherArgumentBeforeRootCheck", {"-x"}, true, 1, "", "): unknown parameter\n"},
        CommandLineCase{"ThreeArguments", {"a", "b", "c"}, false, 1, "", "): unknown command\n"},
        CommandLineCase{"NotRoot", {}, true, 1, "", "): quorind must be run as root\n"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& row) { return std::string(row.param.name); });

TEST_F(DaemonTest, KernelChannelThatFailsToStartEndsWithStatusZero)
{
    // No fake kernel extension listens: the control lookup fails.
    ASSERT_EQ(daemon.start(), "");
    EXPECT_EQ(daemon.waitForExit(), 0);
    const std::string errors = daemon.standardError();
    const size_t lookup = errors.find("ioctl couldn't get ID for kernel control: No such file or directory\n");
    const size_t failed = errors.find("Failed to setup communication with Quorin.kext\n");
    // And then what to look at.
    const size_t advice = errors.find("): check that /sbin/kextload is present and executable, and read the kernel "
                                      "extension's log (");
    EXPECT_GT(advice, failed) << errors;
    EXPECT_NE(advice, std::string::npos) << errors;
    EXPECT_NE(lookup, std::string::npos) << errors;
    EXPECT_NE(failed, std::string::npos) << errors;
    EXPECT_LT(lookup, failed) << errors;
    EXPECT_EQ(sandbox.record(), (std::vector<std::string>{kLoadLine, kUnloadLine})) << recordText();
    EXPECT_FALSE(Sandbox::clientSocketExists());
    EXPECT_EQ(daemon.countInError("Ambassador"), 0) << errors;
}

TEST_F(DaemonTest, ClientServiceThatFailsToStartStopsTheChannel)
{
    ASSERT_EQ(sandbox.blockClientSocketPath(), 0);
    ASSERT_EQ(kext.start(), "");
    ASSERT_EQ(daemon.start(), "");
    EXPECT_EQ(daemon.waitForExit(), 0);
    EXPECT_TRUE(kext.waitForHandshake());
    const std::string errors = daemon.standardError();
    const size_t bind = errors.find("couldn't bind domain socket: ");
    const size_t failed = errors.find("Failed to setup ambassador\n");
    EXPECT_NE(bind, std::string::npos) << errors;
    EXPECT_NE(failed, std::string::npos) << errors;
    EXPECT_LT(bind, failed) << errors;
    const int load = sandbox.findRecord(kLoadLine);
    const int passed = sandbox.findRecord("kext: handshake passed");
    const int closed = sandbox.findRecord("kext: send connection closed");
    const int unload = sandbox.findRecord(kUnloadLine);
    EXPECT_EQ(load, 0) << recordText();
    EXPECT_GT(passed, load) << recordText();
    EXPECT_GT(closed, passed) << recordText();
    EXPECT_GT(unload, closed) << recordText();
    EXPECT_EQ(sandbox.countRecord(kUnloadLine), 1) << recordText();
    EXPECT_TRUE(kext.faults().empty()) << testing::PrintToString(kext.faults());
}

TEST_F(DaemonTest, RunningDaemonHasAllItsThreadsAndServesClients)
{
    startDaemon();
    // main, the signal thread, the kernel talker and listener (which also watches the kernel
    // side's process), the client listener and talker; the socket file exists a moment before the
    // last of them starts.
    waitUntil([this] { return daemon.threadCount() >= 6; });
    const int threads = daemon.threadCount();
#ifdef QUORIND_E2E_SANITIZED
    EXPECT_GE(threads, 6);  // a sanitizer's runtime may add threads of its own
#else
    EXPECT_EQ(threads, 6);
#endif
    expectClientServed();
    expectClientServed();
    EXPECT_EQ(sandbox.countRecord(kUnloadLine), 0) << recordText();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    expectStoppedInOrder();
    EXPECT_TRUE(kext.faults().empty()) << testing::PrintToString(kext.faults());
}

// Every way of stopping a running daemon ends with status 0, the channel closed before the
// unload, one unload and no socket file.
struct StopCase {
    const char* name;
    int signal;  // 0: the kernel extension's stop request
};

void PrintTo(const StopCase& row, std::ostream* out)
{
    *out << row.name;
}

class Stopping : public DaemonTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stopping, EndsCleanly)
{
    startDaemon();
    expectClientServed();
    const int errorsBefore = daemon.countInError("ERROR");
    if (GetParam().signal != 0) {
        ASSERT_EQ(daemon.signal(GetParam().signal), 0);
    } else {
        ASSERT_EQ(kext.sendStop(), 0);
    }
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    expectStoppedInOrder();
    struct stat lockFile {};
    EXPECT_NE(stat(DAEMON_LOCK_FILE, &lockFile), 0) << "the pid file goes with a clean stop";
    EXPECT_EQ(daemon.countInError("ERROR"), errorsBefore) << daemon.standardError();
    EXPECT_TRUE(kext.faults().empty()) << testing::PrintToString(kext.faults());
}

INSTANTIATE_TEST_SUITE_P(EachWay, Stopping,
                         ::testing::Values(StopCase{"Sigint", SIGINT}, StopCase{"Sigquit", SIGQUIT},
                                           StopCase{"Sighup", SIGHUP}, StopCase{"Sigterm", SIGTERM},
                                           StopCase{"KernelStopRequest", 0}),
                         [](const ::testing::TestParamInfo<StopCase>& row) { return std::string(row.param.name); });

// A fatal error of the client listener while running: its listening socket reports its end
// (shut down here through a duplicate of the daemon's descriptor). The listener's end shuts the
// service down and stops the channel, which ends the daemon.
TEST_F(DaemonTest, ClientListenerFailureEndsTheDaemon)
{
    startDaemon();
    const int listening = daemon.duplicateBoundSocket(CLIENT_SOCKET_PATH);
    if (listening == -1) {
        GTEST_SKIP() << "cannot reach the daemon's listening socket (pidfd_getfd): " << strerror(errno);
    }
    ASSERT_EQ(shutdown(listening, SHUT_RDWR), 0) << strerror(errno);
    close(listening);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    expectStoppedInOrder();
    EXPECT_TRUE(kext.faults().empty()) << testing::PrintToString(kext.faults());
}

TEST_F(DaemonTest, SecondSignalDuringTheStopChangesNothing)
{
    startDaemon();
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    daemon.signal(SIGINT);
    daemon.signal(SIGHUP);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    expectStoppedInOrder();
}

TEST_F(DaemonTest, SignalAndKernelStopRequestTogetherEndCleanly)
{
    startDaemon();
    ASSERT_EQ(kext.sendStop(), 0);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    expectStoppedInOrder();
}

// A stop signal taken while the daemon still runs "/sbin/kextload" (a slow load, held by the
// load hook) ends that load at once: the daemon unloads once and ends, without starting the
// channel or the client service, and says in one line that it ended the load.
TEST_F(DaemonTest, StopSignalDuringASlowLoadEndsTheLoadAndThenTheDaemon)
{
    // Shared with the hook, which may outlive this test's body when an assertion ends it early.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool loading = false;
        bool released = false;
    };
    const auto gate = std::make_shared<Gate>();
    sandbox.setLoadHook([gate] {
        std::unique_lock<std::mutex> guard(gate->lock);
        gate->loading = true;
        gate->changed.notify_all();
        gate->changed.wait_for(guard, kDefaultLimit, [&] { return gate->released; });
    });
    ASSERT_EQ(kext.start(), "");
    ASSERT_EQ(daemon.start(), "");
    {
        std::unique_lock<std::mutex> guard(gate->lock);
        ASSERT_TRUE(gate->changed.wait_for(guard, kDefaultLimit, [&] { return gate->loading; }));
    }
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    // The load is ended while the hook still holds it; only then does the hook let go, so that
    // the barrier can serve the unload.
    EXPECT_TRUE(daemon.waitForError("/sbin/kextload /System/Library/Extensions/Quorin.kext ended: quorind is stopping\n"))
        << daemon.standardError();
    {
        std::lock_guard<std::mutex> guard(gate->lock);
        gate->released = true;
        gate->changed.notify_all();
    }
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    // The ended load never wrote its line: it was ended while it waited for the barrier.
    EXPECT_EQ(sandbox.record(), (std::vector<std::string>{kUnloadLine})) << recordText();
    EXPECT_EQ(kext.connections(), 0);
    EXPECT_FALSE(Sandbox::clientSocketExists());
    EXPECT_EQ(daemon.countInError("ERROR"), 0) << daemon.standardError();
}

// A setting that cannot be used fails the start before "/sbin/kextload" runs: nothing is loaded,
// nothing unloaded, no connection made, and a FIFO in a setting's place cannot hold the start up.
struct SettingCase {
    const char* name;
    const char* file;  // under /etc/quorind
    enum class Kind { Fifo, Directory, Text } kind;
    const char* content;
    const char* settingLine;
    const char* mainLine;
};

void PrintTo(const SettingCase& row, std::ostream* out)
{
    *out << row.name;
}

class BadSetting : public DaemonTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(BadSetting, FailsTheStartBeforeTheLoad)
{
    const SettingCase& row = GetParam();
    ASSERT_EQ(mkdir("/etc/quorind", 0755), 0) << strerror(errno);
    const std::string path = std::string("/etc/quorind/") + row.file;
    switch (row.kind) {
    case SettingCase::Kind::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno);
        break;
    case SettingCase::Kind::Directory:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << strerror(errno);
        break;
    case SettingCase::Kind::Text: {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(row.content, file);
        fclose(file);
        break;
    }
    }
    ASSERT_EQ(kext.start(), "");
    ASSERT_EQ(daemon.start(), "");
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    const std::string errors = daemon.standardError();
    const size_t setting = errors.find(std::string(row.settingLine) + path);
    const size_t failed = errors.find(row.mainLine);
    EXPECT_NE(setting, std::string::npos) << errors;
    EXPECT_NE(failed, std::string::npos) << errors;
    EXPECT_LT(setting, failed) << errors;
    EXPECT_TRUE(sandbox.record().empty()) << recordText();
    EXPECT_EQ(kext.connections(), 0);
    EXPECT_FALSE(Sandbox::clientSocketExists());
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheLoad, BadSetting,
    ::testing::Values(
        SettingCase{"ClientGroupFifo", "client_group", SettingCase::Kind::Fifo, "",
                    "couldn't read client group setting ", "Failed to setup ambassador\n"},
        SettingCase{"ClientGroupDirectory", "client_group", SettingCase::Kind::Directory, "",
                    "couldn't read client group setting ", "Failed to setup ambassador\n"},
        SettingCase{"ClientGroupTwoNames", "client_group", SettingCase::Kind::Text, "wheel adm\n",
                    "client group setting ", "Failed to setup ambassador\n"},
        SettingCase{"ClientGroupUnknown", "client_group", SettingCase::Kind::Text, "no-such-group-here\n",
                    "client group setting ", "Failed to setup ambassador\n"},
        SettingCase{"HandshakeMaskFifo", "handshake_mask", SettingCase::Kind::Fifo, "",
                    "couldn't read handshake mask setting ", "Failed to setup communication with Quorin.kext\n"}),
    [](const ::testing::TestParamInfo<SettingCase>& row) { return std::string(row.param.name); });

TEST_F(DaemonTest, StopSignalDuringAHangingHandshakeEndsTheDaemon)
{
    KextScript script;
    script.ending = KextScript::Ending::HangBeforeChallenge;
    ASSERT_EQ(kext.start(script), "");
    ASSERT_EQ(daemon.start(), "");
    ASSERT_TRUE(kext.waitForHandshakeEnd());
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    const std::string errors = daemon.standardError();
    EXPECT_NE(errors.find("handshake get challenge\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Failed to setup communication with Quorin.kext\n"), std::string::npos) << errors;
    EXPECT_EQ(sandbox.countRecord(kUnloadLine), 1) << recordText();
    EXPECT_EQ(kext.connections(), 1);
    EXPECT_FALSE(Sandbox::clientSocketExists());
}

// The one-daemon lock is the daemon's alone. An unprivileged user that holds a lock on the file
// an older daemon left readable (and on everything else it can open under /run) keeps nothing
// from starting; a second daemon still exits 1 and names the first, which runs on.
TEST_F(DaemonTest, AnUnprivilegedLockHolderKeepsNoDaemonFromStarting)
{
    const int oldFile = open("/run/quorind.pid", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_NE(oldFile, -1) << strerror(errno);
    ASSERT_EQ(fchmod(oldFile, 0644), 0);
    close(oldFile);
    int held[2];
    int release[2];
    ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_NE(holder, -1);
    if (holder == 0) {
        // Async-signal-safe calls only: the test has threads.
        close(held[0]);
        close(release[1]);
        char result = 'n';
        if (testsupport::dropPrivileges(testsupport::UNPRIVILEGED_ID) == 0) {
            const int old = open("/run/quorind.pid", O_RDONLY | O_CLOEXEC);
            const int fresh = open(DAEMON_LOCK_FILE, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            const int directory = open("/run/quorind", O_RDONLY | O_CLOEXEC);
            if (old != -1 && flock(old, LOCK_EX | LOCK_NB) == 0 && fresh == -1 && directory == -1) {
                result = 'y';
            }
        }
        (void)!write(held[1], &result, 1);
        char ignored;
        (void)!read(release[0], &ignored, 1);
        _exit(0);
    }
    close(held[1]);
    close(release[0]);
    char result = 0;
    pollfd ready{held[0], POLLIN, 0};
    const bool holding = poll(&ready, 1, 5000) == 1 && read(held[0], &result, 1) == 1 && result == 'y';
    close(held[0]);
    const auto endHolder = [&] {
        close(release[1]);
        waitpid(holder, nullptr, 0);
    };
    if (!holding) {
        endHolder();
        FAIL() << "the unprivileged holder could not lock the old file, or could open the new one";
    }

    startDaemon();
    expectClientServed();
    struct stat status {};
    EXPECT_EQ(stat(DAEMON_LOCK_FILE, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    DaemonProcess second;
    DaemonOptions options;
    options.outputDirectory = "/run/quorind-sandbox/second";
    ASSERT_EQ(second.start(options), "");
    EXPECT_EQ(second.waitForExit(), 1) << second.standardError();
    const std::string secondErrors = second.standardError();
    EXPECT_NE(secondErrors.find("): quorind is already running (pid " + std::to_string(daemon.pid()) + ")\n"),
              std::string::npos)
        << secondErrors;
    EXPECT_EQ(second.countInError("\n"), 1) << secondErrors;
    expectClientServed();
    endHolder();
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    expectStoppedInOrder();
}

}  // namespace
}  // namespace e2e
