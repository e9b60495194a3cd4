// SPDX-License-Identifier: Apache-2.0
// No helper of the daemon can hold it: a "/sbin/kextload" that never returns is ended at its
// limit or at the stop, and a kernel side that connects and then says nothing fails the start
// within the handshake's step limit.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "kextcomm/kext_comm.h"

namespace e2e {
namespace {

// A kextload that records that it ran, writes its pid, ignores SIGTERM and never returns.
const char* const kHangingLoad =
    "#!/bin/sh\n"
    "trap '' TERM\n"
    "echo $$ > /run/quorind-sandbox/hanging-load.pid\n"
    "echo \"kextload $*\" >> /run/quorind-sandbox/record.log\n"
    "while :; do sleep 1; done\n";

// The pid the hanging kextload wrote, or -1.
pid_t hangingLoadPid()
{
    FILE* file = fopen("/run/quorind-sandbox/hanging-load.pid", "re");
    if (file == nullptr) {
        return -1;
    }
    int pid = -1;
    if (fscanf(file, "%d", &pid) != 1) {
        pid = -1;
    }
    fclose(file);
    return pid;
}

// Gone, or a zombie left to whoever reaps orphans: the process can do nothing any more.
bool processEnded(pid_t pid)
{
    FILE* file = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (file == nullptr) {
        return true;
    }
    char line[512] = {};
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    const char* close = strrchr(line, ')');
    return read && close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

class AHangingKextload : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(sandbox.replaceLoadScript(kHangingLoad), 0) << strerror(errno);
    }
};

// The stop ends the command under way, SIGKILL where SIGTERM does not do, and the daemon ends
// within 2 s of the signal with the unload run.
TEST_F(AHangingKextload, IsEndedByAStopAndTheDaemonEndsWithinTwoSeconds)
{
    ASSERT_EQ(kext.start(), "");
    ASSERT_EQ(daemon.start(), "");
    ASSERT_TRUE(waitUntil([this] { return sandbox.findRecord(kLoadLine) == 0 && hangingLoadPid() > 0; }))
        << recordText();
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    EXPECT_EQ(daemon.waitForExit(std::chrono::milliseconds(2000)), 0) << daemon.standardError() << recordText();
    EXPECT_EQ(sandbox.record(), (std::vector<std::string>{kLoadLine, kUnloadLine})) << recordText();
    EXPECT_EQ(daemon.countInError("/sbin/kextload /System/Library/Extensions/Quorin.kext ended: quorind is stopping\n"),
              1)
        << daemon.standardError();
    EXPECT_TRUE(waitUntil([] { return processEnded(hangingLoadPid()); })) << "the load's shell was ended";
    EXPECT_EQ(kext.connections(), 0);
    EXPECT_FALSE(Sandbox::clientSocketExists());
}

// At its limit the load is ended and counts as failed, but the kernel side that is there anyway
// is served: a load that never returns costs the start its limit, not the kernel channel.
TEST_F(AHangingKextload, IsEndedAtItsLimitAndAKernelSideThatIsThereIsServed)
{
    ASSERT_EQ(kext.start(), "");
    ASSERT_EQ(daemon.start(), "");
    ASSERT_TRUE(kext.waitForHandshake(std::chrono::milliseconds(kextcomm::KEXT_COMMAND_LIMIT_MS + 10000)))
        << daemon.standardError();
    ASSERT_TRUE(waitUntil([] { return Sandbox::clientSocketExists(); })) << daemon.standardError();
    EXPECT_EQ(daemon.countInError("/sbin/kextload /System/Library/Extensions/Quorin.kext did not finish within 5000 ms; "
                                  "ended it\n"),
              1)
        << daemon.standardError();
    EXPECT_TRUE(waitUntil([] { return processEnded(hangingLoadPid()); })) << "the load's shell was ended";
    expectClientServed();
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    expectStoppedInOrder();
}

// A kernel side that takes the connection and never sends the challenge fails the start within
// the step limit, without any signal: the daemon ends as after any failed start, unload included.
TEST_F(DaemonTest, AKernelSideThatSaysNothingFailsTheStartWithinTheStepLimit)
{
    KextScript script;
    script.ending = KextScript::Ending::HangBeforeChallenge;
    ASSERT_EQ(kext.start(script), "");
    ASSERT_EQ(daemon.start(), "");
    ASSERT_TRUE(kext.waitForHandshakeEnd());
    // The step limit, and a margin for a slow machine; far below the test's own limits.
    EXPECT_EQ(daemon.waitForExit(std::chrono::milliseconds(kextcomm::HANDSHAKE_STEP_LIMIT_MS + 3000)), 0)
        << daemon.standardError();
    const std::string errors = daemon.standardError();
    EXPECT_NE(errors.find("handshake get challenge\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Failed to setup communication with Quorin.kext\n"), std::string::npos) << errors;
    EXPECT_EQ(sandbox.countRecord(kUnloadLine), 1) << recordText();
    EXPECT_FALSE(Sandbox::clientSocketExists());
}

// A stop during a handshake that hangs ends the daemon within 2 s of the signal as well, the
// unload run.
TEST_F(DaemonTest, AStopDuringAHangingHandshakeEndsTheDaemonWithinTwoSeconds)
{
    KextScript script;
    script.ending = KextScript::Ending::HangBeforeChallenge;
    ASSERT_EQ(kext.start(script), "");
    ASSERT_EQ(daemon.start(), "");
    ASSERT_TRUE(kext.waitForHandshakeEnd());
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    EXPECT_EQ(daemon.waitForExit(std::chrono::milliseconds(2000)), 0) << daemon.standardError();
    EXPECT_EQ(sandbox.countRecord(kUnloadLine), 1) << recordText();
}

}  // namespace
}  // namespace e2e
