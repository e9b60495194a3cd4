// SPDX-License-Identifier: Apache-2.0
// The daemon's kernel listener seen from the kernel extension: its own answers, unknown
// functions, and the corrupt-message budget that ends the channel while the client service runs.

#include <csignal>
#include <string>

#include "e2e/daemon_fixture.h"

namespace e2e {
namespace {

constexpr const char* kCorrupt = "KEXTComm: corrupt message?\n";
constexpr const char* kLeaving = "too many corrupt messages, leaving kext\n";

class KernelListener : public DaemonTest {
protected:
    // The channel was lost (for `why`): the daemon says so once, unloads and loads the kernel
    // extension again to bring it back (this fake serves one session only, so the new start
    // never completes), the client service goes on meanwhile, and a stop signal during the
    // attempt ends the daemon with every load followed by its unload.
    void expectBroughtBack(const std::string& why)
    {
        EXPECT_TRUE(daemon.waitForError("kernel channel lost: " + why + "; reconnecting\n")) << daemon.standardError();
        EXPECT_TRUE(waitUntil([this] { return sandbox.countRecord(kLoadLine) >= 2; })) << recordText();
        const int unload = sandbox.findRecord(kUnloadLine);
        EXPECT_GT(unload, 0) << recordText();
        EXPECT_GT(sandbox.findRecord(kLoadLine, unload), unload) << recordText();
        EXPECT_TRUE(daemon.running());
        EXPECT_TRUE(Sandbox::clientSocketExists());
        expectClientServed();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
        EXPECT_FALSE(Sandbox::clientSocketExists());
        EXPECT_EQ(sandbox.countRecord(kUnloadLine), sandbox.countRecord(kLoadLine)) << recordText();
        EXPECT_EQ(daemon.countInError("kernel channel lost"), 1) << daemon.standardError();
    }

    void SetUp() override
    {
        DaemonTest::SetUp();
        if (!IsSkipped()) {
            startDaemon();
        }
    }

    // A report of the daemon's own process asking for an authorization.
    EventSpec ownReport(int32_t authId) const
    {
        EventSpec report;
        report.id = 3;
        report.flags = EVENT_KIND_OPEN | EVENT_HAS_PROCESS | EVENT_HAS_AUTH_ID;
        report.authId = authId;
        report.pid = daemon.pid();
        return report;
    }

    // Sends one unreadable message and waits until the daemon has counted it.
    void sendCorrupt(const Bytes& bytes, int countAfter)
    {
        ASSERT_EQ(kext.sendRaw(bytes), 0);
        ASSERT_TRUE(daemon.waitForError(kCorrupt, countAfter)) << daemon.standardError();
    }
};

TEST_F(KernelListener, AnswersItsOwnAuthorizationsWithTheDefault)
{
    EventSpec withoutAuthorization = ownReport(0);
    withoutAuthorization.flags &= ~EVENT_HAS_AUTH_ID;
    ASSERT_EQ(kext.sendEvent(withoutAuthorization), 0);
    ASSERT_EQ(kext.sendEvent(ownReport(7)), 0);
    ASSERT_TRUE(kext.waitForReceipts(1)) << daemon.standardError();
    const KextReceipt answer = kext.receipts().at(0);
    // The first report asked for nothing, so the first answer is the second report's.
    EXPECT_EQ(answer.text, "fn=53 int 7");
    EXPECT_EQ(hexText(answer.raw), "44 35 00 07 00 00 00");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    EXPECT_EQ(kext.receipts().size(), 1u);
    // The answer reached the kernel extension before the unload.
    EXPECT_LT(sandbox.findRecord("kext: fn=53 int 7"), sandbox.findRecord(kUnloadLine)) << recordText();
}

TEST_F(KernelListener, LogsUnknownFunctionsAndIgnoresMessagesWithoutOne)
{
    ASSERT_EQ(kext.sendInt(5, 1), 0);
    const int32_t value = 1;
    ASSERT_EQ(kext.sendRaw(encodeValue(TYPE_INT, &value, kNoFunction)), 0);
    ASSERT_EQ(kext.sendInt(-2, 1), 0);
    ASSERT_EQ(kext.sendEvent(ownReport(11)), 0);
    ASSERT_TRUE(kext.waitForReceipts(1)) << daemon.standardError();
    EXPECT_EQ(daemon.countInError("kext sent unknown function: 5\n"), 1) << daemon.standardError();
    EXPECT_EQ(daemon.countInError("kext sent unknown function: -2\n"), 1) << daemon.standardError();
    EXPECT_EQ(daemon.countInError(kCorrupt), 0) << daemon.standardError();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// Twenty unreadable messages are tolerated over the listener's life, whatever comes between
// them; the twenty-first closes the channel and unloads the kernel extension, while the client
// endpoint keeps accepting until a stop signal ends the daemon with status 0. Reports that do not
// hold what their flags announce count like unreadable bytes.
TEST_F(KernelListener, TwentyFirstCorruptMessageLeavesTheKernelExtension)
{
    // FN_EVENT with the list [int 4, int EVENT_HAS_PATH]: it announces a path it does not carry.
    const Bytes reportWithoutPath = hexBytes("4a 08 00 01 02 00 00 00 04 04 00 00 00 04 00 00 00 08");
    const Bytes undecodable = {0x09};

    int corrupt = 0;
    for (int i = 0; i < 10; ++i) {
        sendCorrupt(undecodable, ++corrupt);
        sendCorrupt(reportWithoutPath, ++corrupt);
        if (i == 4) {
            // Good messages in between change nothing, neither do ignored ones.
            ASSERT_EQ(kext.sendInt(5, 0), 0);
            ASSERT_EQ(kext.sendEvent(ownReport(21)), 0);
            ASSERT_TRUE(kext.waitForReceipts(1)) << daemon.standardError();
        }
    }
    ASSERT_EQ(corrupt, 20);
    ASSERT_EQ(kext.sendEvent(ownReport(22)), 0);
    ASSERT_TRUE(kext.waitForReceipts(2)) << daemon.standardError();
    EXPECT_EQ(kext.receipts().at(1).text, "fn=53 int 22");
    EXPECT_EQ(daemon.countInError(kLeaving), 0);
    EXPECT_EQ(sandbox.countRecord(kUnloadLine), 0) << recordText();

    sendCorrupt(undecodable, 21);
    EXPECT_TRUE(daemon.waitForError(kLeaving)) << daemon.standardError();
    EXPECT_TRUE(kext.waitForSendClosed());
    expectBroughtBack("too many corrupt messages");
    EXPECT_EQ(daemon.countInError(kCorrupt), 21) << daemon.standardError();
}

// An end of stream from the kernel side while running is a lost channel, not 21 unreadable
// messages: the channel is brought back.
TEST_F(KernelListener, ClosedReceiveConnectionIsALostChannelAndSpendsNoBudget)
{
    kext.closeReceive();
    expectBroughtBack("end of stream from the kernel side");
    EXPECT_EQ(daemon.countInError(kCorrupt), 0) << daemon.standardError();
    EXPECT_EQ(daemon.countInError(kLeaving), 0) << daemon.standardError();
}

}  // namespace
}  // namespace e2e
