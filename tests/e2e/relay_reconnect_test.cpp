// SPDX-License-Identifier: Apache-2.0
// A kernel channel lost while running comes back: the daemon unloads and loads the kernel
// extension again, replays every registration in id order with its current flags, and serves
// on; its clients stay connected throughout, and the loss and the return are logged once each.

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include "e2e/relay_support.h"

namespace e2e {
namespace {

class ALostKernelSide : public RelayTest {
protected:
    void SetUp() override
    {
        RelayTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        startDaemon();
        // The next load puts a fresh kernel extension in the place of the first one, which
        // serves one session only.
        sandbox.setLoadHook([this] {
            kext.stop();
            replacement.start();
        });
    }

    void TearDown() override
    {
        sandbox.setLoadHook(nullptr);
        RelayTest::TearDown();
    }

    // The daemon brought the channel back (lost for `why`) with the two registrations of the
    // test's client replayed in id order, logged the loss and the return once each, and still
    // serves the client that stayed connected.
    void expectBack(RelayClient& watcher, const std::string& why)
    {
        ASSERT_TRUE(daemon.waitForError("kernel channel back after ")) << daemon.standardError() << recordText();
        ASSERT_TRUE(replacement.waitForHandshake());
        ASSERT_TRUE(replacement.waitForReceipts(2)) << recordText();
        std::vector<std::string> replayed;
        for (const KextReceipt& receipt : replacement.receipts()) {
            replayed.push_back(receipt.text);
        }
        EXPECT_EQ(replayed, (std::vector<std::string>{"fn=6 [int 2, int 3, string /a]", "fn=6 [int 5, int 4, string /b]"}));
        EXPECT_EQ(daemon.countInError("kernel channel lost: " + why + "; reconnecting\n"), 1) << daemon.standardError();
        EXPECT_EQ(daemon.countInError("kernel channel back after "), 1) << daemon.standardError();
        EXPECT_EQ(daemon.countInError(" s; 2 registrations replayed\n"), 1) << daemon.standardError();
        // The client stayed connected, and its next registration goes to the new kernel side.
        ASSERT_EQ(watcher.registerEvent(EVENT_KIND_WRITE, "/c"), 0);
        EXPECT_EQ(watcher.next(), confirmation(6));
        ASSERT_TRUE(replacement.waitForReceipts(3));
        EXPECT_EQ(replacement.receipts()[2].text, "fn=6 [int 7, int 4, string /c]");
        ASSERT_EQ(daemon.signal(SIGTERM), 0);
        EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
        EXPECT_FALSE(Sandbox::clientSocketExists());
        EXPECT_TRUE(replacement.faults().empty()) << testing::PrintToString(replacement.faults());
        EXPECT_EQ(sandbox.countRecord(kUnloadLine), sandbox.countRecord(kLoadLine)) << recordText();
    }

    // A ready client with registrations 2 (/a, open|read after a widening) and 5 (/b, write).
    void registerTwo(RelayClient& watcher)
    {
        makeReady(watcher);
        ASSERT_EQ(watcher.registerEvent(EVENT_KIND_OPEN, "/a"), 0);
        EXPECT_EQ(watcher.next(), confirmation(1));
        ASSERT_EQ(watcher.registerEvent(EVENT_KIND_READ, "/a"), 0);
        EXPECT_EQ(watcher.next(), confirmation(3));
        ASSERT_EQ(watcher.registerEvent(EVENT_KIND_WRITE, "/b"), 0);
        EXPECT_EQ(watcher.next(), confirmation(4));
        ASSERT_TRUE(kext.waitForReceipts(3));
    }

    FakeKext replacement{&sandbox};
};

TEST_F(ALostKernelSide, SpentBudgetBringsItBackWithEveryRegistrationReplayed)
{
    RelayClient watcher;
    registerTwo(watcher);
    // One at a time: bytes that come together may make one unreadable message.
    for (int i = 1; i <= 21; ++i) {
        ASSERT_EQ(kext.sendRaw({0x09}), 0);
        ASSERT_TRUE(daemon.waitForError("corrupt message?", i)) << daemon.standardError();
    }
    expectBack(watcher, "too many corrupt messages");
}

TEST_F(ALostKernelSide, EndOfItsStreamBringsItBackWithEveryRegistrationReplayed)
{
    RelayClient watcher;
    registerTwo(watcher);
    kext.closeReceive();
    expectBack(watcher, "end of stream from the kernel side");
    EXPECT_EQ(daemon.countInError("corrupt message?"), 1) << "only the orderly stop's end of stream";
}

// A kernel side that takes the connection and then says nothing, met while bringing the channel
// back, is one failed attempt: the step limit ends it, the back-off goes on, and the next load's
// kernel side gets every registration.
TEST_F(ALostKernelSide, ASilentKernelSideIsAFailedAttemptAndTheBackOffGoesOn)
{
    FakeKext silent{&sandbox};
    std::atomic<int> loads{0};
    sandbox.setLoadHook([this, &silent, &loads] {
        if (++loads == 1) {
            kext.stop();
            KextScript script;
            script.ending = KextScript::Ending::HangBeforeChallenge;
            silent.start(script);
        } else {
            silent.stop();
            replacement.start();
        }
    });
    RelayClient watcher;
    registerTwo(watcher);
    kext.closeReceive();
    ASSERT_TRUE(silent.waitForHandshakeEnd()) << recordText();
    ASSERT_TRUE(daemon.waitForError("handshake get challenge\n")) << daemon.standardError();
    expectBack(watcher, "end of stream from the kernel side");
    sandbox.setLoadHook(nullptr);  // before `silent` goes
    EXPECT_EQ(loads, 2) << recordText();
    EXPECT_EQ(daemon.countInError("handshake get challenge\n"), 1) << daemon.standardError();
}

}  // namespace
}  // namespace e2e
