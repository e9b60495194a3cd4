// SPDX-License-Identifier: Apache-2.0
// The state dump on SIGUSR1: one block of lines naming the clients, registrations, pending
// authorizations and counters, while the daemon goes on serving.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "e2e/relay_support.h"

namespace e2e {
namespace {

TEST_F(RelayTest, StateDumpOnSigusr1NamesClientsRegistrationsAndCounters)
{
    startDaemon();
    RelayClient watcher;
    makeReady(watcher);
    const size_t before = kext.receipts().size();
    ASSERT_EQ(watcher.registerEvent(EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID, "/dumped\n/path"), 0);
    EXPECT_EQ(watcher.next(), confirmation(1));
    ASSERT_EQ(awaitReceipts(before, 1).size(), 1u);
    EventSpec report;
    report.id = 2;
    report.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;
    report.authId = 17;
    ASSERT_EQ(kext.sendEvent(report), 0);
    EXPECT_EQ(watcher.next(), "fn=8 [int 1, int " + std::to_string(EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID) + ", int 17]");

    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    ASSERT_TRUE(daemon.waitForError("INFO: state: ")) << daemon.standardError();
    // The kernel channel says its port state: up, since when, and no loss yet.
    ASSERT_TRUE(daemon.waitForError("INFO: kernel channel: up since ")) << daemon.standardError();
    const std::string log = daemon.standardError();
    EXPECT_NE(log.find(", lost 0 times, back 0 times"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: state: 1 clients, 1 registrations, 1 authorizations pending\n"), std::string::npos) << log;
    EXPECT_NE(log.find(", registered, 1 registrations, 1 authorizations owed"), std::string::npos) << log;
    // The flags in words, the client by its pid, and a name that cannot forge a line of the dump.
    EXPECT_NE(log.find("INFO: registration 2: open,authorizations, clients " + std::to_string(getpid()) +
                       ", path /dumped\\x0a/path\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO: counters: 1 reports relayed, 1 authorizations asked, answered by clients 0 allow 0 deny "
                       "0 default, 0 answered by default; 0 clients ended their connection, 0 clients removed by the "
                       "daemon\n"),
              std::string::npos)
        << log;
    // No source line numbers in the dump's lines.
    for (const char* line : {"state: ", "client 0: ", "registration 2: ", "counters: ", "kernel channel: "}) {
        EXPECT_NE(log.find(std::string("[quorind] INFO: ") + line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find(", 1 reports received,"), std::string::npos) << log;

    // Still serving: the answer goes through, and the stop is as always.
    ASSERT_EQ(watcher.sendInt(FN_AUTH_DENY, 17), 0);
    const std::vector<std::string> receipts = awaitReceipts(before, 2);
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[1], "fn=52 int 17");

    // A client that closes its connection ended; it is not counted as removed by the daemon.
    {
        RelayClient leaving;
        makeReady(leaving);
    }
    const std::string ended = "; 1 clients ended their connection, 0 clients removed by the daemon\n";
    for (int attempt = 0; attempt < 50 && daemon.standardError().find(ended) == std::string::npos; ++attempt) {
        ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
        daemon.waitForError("INFO: debts: ", attempt + 2);
    }
    EXPECT_NE(daemon.standardError().find(ended), std::string::npos) << daemon.standardError();
    stopDaemon();
}

}  // namespace
}  // namespace e2e
