// SPDX-License-Identifier: Apache-2.0
// The relay end to end, registrations and reports: a client's registration reaches the kernel
// extension and its confirmation comes back, registrations of one path merge, a report reaches
// exactly the clients whose events match, and an answer goes back to the kernel extension.

#include <string>
#include <vector>

#include "e2e/relay_support.h"

namespace e2e {
namespace {

std::string n(int32_t value)
{
    return std::to_string(value);
}

TEST_F(RelayTest, RegistrationReachesTheKernelExtensionAndIsConfirmed)
{
    startDaemon();
    RelayClient client;
    makeReady(client);
    const size_t before = kext.receipts().size();
    ASSERT_EQ(client.registerEvent(EVENT_KIND_OPEN | EVENT_HAS_PATH, "/watched"), 0);
    EXPECT_EQ(awaitReceipts(before, 1),
              std::vector<std::string>{"fn=6 [int 2, int " + n(EVENT_KIND_OPEN | EVENT_HAS_PATH) + ", string /watched]"});
    EXPECT_EQ(client.next(), confirmation(1));
    stopDaemon();
}

TEST_F(RelayTest, TwoClientsOnOnePathShareOneRegistration)
{
    startDaemon();
    RelayClient first;
    RelayClient second;
    makeReady(first);
    makeReady(second);
    const size_t before = kext.receipts().size();
    ASSERT_EQ(first.registerEvent(EVENT_KIND_OPEN, "/shared"), 0);
    EXPECT_EQ(first.next(), confirmation(1));
    ASSERT_EQ(second.registerEvent(EVENT_KIND_READ, "/shared"), 0);
    EXPECT_EQ(second.next(), confirmation(3));
    // A subset of what is registered already is confirmed at once and costs the kernel nothing.
    ASSERT_EQ(second.registerEvent(EVENT_KIND_OPEN, "/shared"), 0);
    EXPECT_EQ(second.next(), confirmation(4));
    EXPECT_EQ(awaitReceipts(before, 2),
              (std::vector<std::string>{"fn=6 [int 2, int 1, string /shared]", "fn=7 [int 2, int 3]"}));
    stopDaemon();
    // At the stop the first client's removal changes nothing (the second wants both kinds); the
    // second's narrows with its first event and withdraws with its last.
    const std::vector<std::string> after = receiptsFrom(before + 2);
    EXPECT_EQ(after, (std::vector<std::string>{"fn=7 [int 2, int 1]", "fn=9 int 2"})) << recordText();
}

TEST_F(RelayTest, ReportReachesOnlyTheMatchingClientsInTheirOwnTerms)
{
    startDaemon();
    RelayClient opens;
    RelayClient reads;
    RelayClient writes;
    makeReady(opens);
    makeReady(reads);
    makeReady(writes);
    ASSERT_EQ(opens.registerEvent(EVENT_KIND_OPEN | EVENT_HAS_PATH, "/a"), 0);
    EXPECT_EQ(opens.next(), confirmation(1));
    ASSERT_EQ(reads.registerEvent(EVENT_KIND_READ | EVENT_HAS_PROCESS, "/a"), 0);
    EXPECT_EQ(reads.next(), confirmation(3));
    ASSERT_EQ(writes.registerEvent(EVENT_KIND_WRITE, "/a"), 0);
    EXPECT_EQ(writes.next(), confirmation(4));

    EventSpec report;
    report.id = 2;
    report.flags = EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_HAS_PROCESS | EVENT_HAS_PATH;
    report.pid = 1;  // not a registered client: the report is passed on
    report.processValue = 77;
    report.path = "/a/file";
    ASSERT_EQ(kext.sendEvent(report), 0);
    // Then one for the writer alone: it must be the writer's first report.
    EventSpec later;
    later.id = 2;
    later.flags = EVENT_KIND_WRITE;
    ASSERT_EQ(kext.sendEvent(later), 0);

    EXPECT_EQ(opens.next(), "fn=8 [int 1, int " + n(EVENT_KIND_OPEN | EVENT_HAS_PATH) + ", string /a/file]");
    EXPECT_EQ(reads.next(), "fn=8 [int 3, int " + n(EVENT_KIND_READ | EVENT_HAS_PROCESS) + ", int 1, int 77]");
    EXPECT_EQ(writes.next(), "fn=8 [int 4, int " + n(EVENT_KIND_WRITE) + "]");
    stopDaemon();
}

TEST_F(RelayTest, AnswerOfAnAuthorizationIsRelayedToTheKernelExtension)
{
    startDaemon();
    RelayClient client;
    makeReady(client);
    const int32_t flags = EVENT_HAS_AUTH_ID | EVENT_KIND_EXEC;
    ASSERT_EQ(client.registerEvent(flags, "/bin"), 0);
    EXPECT_EQ(client.next(), confirmation(1));
    EventSpec report;
    report.id = 2;
    report.flags = flags;
    report.authId = 4711;
    ASSERT_EQ(kext.sendEvent(report), 0);
    EXPECT_EQ(client.next(), "fn=8 [int 1, int " + n(flags) + ", int 4711]");
    ASSERT_EQ(client.sendInt(FN_AUTH_DENY, 4711), 0);
    EXPECT_EQ(awaitReceipts(0, 2),
              (std::vector<std::string>{"fn=6 [int 2, int " + n(flags) + ", string /bin]", "fn=52 int 4711"}));
    // A second answer of the same id is not pending any more and goes nowhere.
    ASSERT_EQ(client.sendInt(FN_AUTH_ALLOW, 4711), 0);
    stopDaemon();
    EXPECT_EQ(receiptsFrom(2), std::vector<std::string>{"fn=9 int 2"}) << recordText();
}

TEST_F(RelayTest, AuthorizationThatNoClientIsAskedIsAnsweredByTheDaemon)
{
    startDaemon();
    RelayClient client;
    makeReady(client);
    ASSERT_EQ(client.registerEvent(EVENT_KIND_OPEN, "/a"), 0);  // wants no authorizations
    EXPECT_EQ(client.next(), confirmation(1));
    EventSpec report;
    report.id = 2;
    report.flags = EVENT_HAS_AUTH_ID | EVENT_KIND_OPEN;
    report.authId = 9;
    ASSERT_EQ(kext.sendEvent(report), 0);
    EXPECT_EQ(client.next(), "fn=8 [int 1, int 1]");
    EXPECT_EQ(awaitReceipts(0, 2), (std::vector<std::string>{"fn=6 [int 2, int 1, string /a]", "fn=53 int 9"}));
    stopDaemon();
}

TEST_F(RelayTest, ClientClaimingAnotherProcesssPidIsRefused)
{
    startDaemon();
    RelayClient liar;
    ASSERT_TRUE(liar.connected());
    ASSERT_EQ(liar.sendProtocol(1), 0);
    ASSERT_EQ(liar.sendInt(FN_REGISTER_CLIENT, 1), 0);
    EXPECT_EQ(liar.next(), confirmation(-1));
    EXPECT_TRUE(liar.waitForEnd());
    EXPECT_TRUE(daemon.waitForError("client claimed pid 1 but its connection belongs to pid " + std::to_string(getpid())))
        << daemon.standardError();
    // Its pid is not exempted: a report of process 1 still reaches a client.
    RelayClient watcher;
    makeReady(watcher);
    ASSERT_EQ(watcher.registerEvent(EVENT_KIND_OPEN | EVENT_HAS_PROCESS, "/a"), 0);
    EXPECT_EQ(watcher.next(), confirmation(1));
    EventSpec report;
    report.id = 2;
    report.flags = EVENT_KIND_OPEN | EVENT_HAS_PROCESS;
    report.pid = 1;
    ASSERT_EQ(kext.sendEvent(report), 0);
    EXPECT_EQ(watcher.next(), "fn=8 [int 1, int " + n(EVENT_KIND_OPEN | EVENT_HAS_PROCESS) + ", int 1, int 0]");
    stopDaemon();
}

}  // namespace
}  // namespace e2e
