// SPDX-License-Identifier: Apache-2.0
// The relay end to end against clients that misbehave: one that never reads while reports flood
// in, one that sends half a message and stops, and hostile ones (huge counts, deep nesting, wrong
// types, unknown functions). Each is removed; the others are served throughout. A client that
// never reads but asks for no authorizations is the exception: nobody waits for it, so it stays,
// and learns how many reports it lost.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambassador/service.h"
#include "e2e/relay_support.h"

namespace e2e {
namespace {

constexpr int32_t WATCH = EVENT_KIND_OPEN | EVENT_HAS_PATH;
// A client that asks to answer the opens it watches: one that falls behind holds others up.
constexpr int32_t GATE = WATCH | EVENT_HAS_AUTH_ID;

EventSpec longReport()
{
    EventSpec report;
    report.id = 2;
    report.flags = WATCH;
    report.path = "/a/" + std::string(4000, 'f');
    return report;
}

TEST_F(RelayTest, ClientThatNeverReadsIsRemovedWhileTheOthersGetEveryReport)
{
    startDaemon();
    RelayClient reader;
    RelayClient sleeper;
    makeReady(reader);
    makeReady(sleeper);
    // The gate first: its registration (2) is the one the reader's joins, and the one reported.
    ASSERT_EQ(sleeper.registerEvent(GATE, "/a"), 0);
    EXPECT_EQ(sleeper.next(), confirmation(1));
    ASSERT_EQ(reader.registerEvent(WATCH, "/a"), 0);
    EXPECT_EQ(reader.next(), confirmation(3));

    std::atomic<int> received{0};
    std::atomic<bool> readerFailed{false};
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop) {
            // A limit well above any pause of the daemon, so that no message is ever cut in two here.
            const std::string text = reader.next(std::chrono::milliseconds(2000));
            if (text.rfind("fn=8 [int 3, ", 0) == 0) {
                ++received;
            } else if (!text.empty()) {
                readerFailed = true;
            }
        }
    });

    // The sleeper's outbox grows by each report until it passes its bound (8 MiB, some two
    // thousand of these reports) and the sleeper is removed; the reader, which keeps up, misses
    // nothing meanwhile. The reports come in rounds that the reader can follow.
    const EventSpec report = longReport();
    int sent = 0;
    while (sent < 6000 && daemon.countInError("couldn't report event to client. removing it") == 0) {
        for (int i = 0; i < 100; ++i, ++sent) {
            ASSERT_EQ(kext.sendEvent(report), 0);
        }
        waitUntil([&] { return received >= sent - 100; });
    }
    EXPECT_TRUE(daemon.waitForError("couldn't report event to client. removing it")) << daemon.standardError();
    for (int i = 0; i < 20; ++i, ++sent) {
        ASSERT_EQ(kext.sendEvent(report), 0);
    }
    EXPECT_TRUE(waitUntil([&] { return received == sent; })) << received << " of " << sent << "\n" << daemon.standardError();
    stop = true;
    drain.join();
    EXPECT_FALSE(readerFailed);
    EXPECT_TRUE(sleeper.waitForEnd());
    stopDaemon();
}

// A client that asks for no authorizations and pauses is kept past the stall limit and the
// outbox's bound: the reports past its bound are dropped and counted, and once it reads again it
// is told how many (FN_REPORTS_DROPPED) before the reports that came after the gap, every one of
// them in order. Reports received plus reports told of make every report sent.
TEST_F(RelayTest, PausedReportOnlyClientStaysAndIsToldHowManyReportsItLost)
{
    startDaemon();
    RelayClient sleeper;
    makeReady(sleeper);
    ASSERT_EQ(sleeper.registerEvent(WATCH, "/a"), 0);
    EXPECT_EQ(sleeper.next(), confirmation(1));

    // About 12 MB: three times the reports' bound, half again the outbox's.
    EventSpec report = longReport();
    constexpr int FLOOD = 3000;
    for (int i = 0; i < FLOOD; ++i) {
        report.path = "/a/" + std::to_string(i) + "-" + std::string(4000, 'f');
        ASSERT_EQ(kext.sendEvent(report), 0);
    }
    // Past the stall limit, with nothing read.
    std::this_thread::sleep_for(std::chrono::milliseconds(ambassador::CLIENT_STALL_LIMIT_MS + 1500));
    const std::string log = daemon.standardError();
    EXPECT_EQ(log.find("removing it"), std::string::npos) << log;
    EXPECT_NE(log.find("reads too slowly"), std::string::npos) << log;

    // The reports that made it wait in order; the gap is the rest of the flood, and the word on
    // it comes once the client has caught up.
    int received = 0;
    long long dropped = 0;
    const std::string eventHead = "fn=8 [int 1, int " + std::to_string(WATCH) + ", string /a/";
    bool inOrder = true;
    while (dropped == 0) {
        const std::string text = sleeper.next();
        ASSERT_FALSE(text.empty()) << received << " received\n" << daemon.standardError();
        if (text.rfind("fn=21 int ", 0) == 0) {
            dropped = std::stoll(text.substr(10));
            continue;
        }
        ASSERT_EQ(text.rfind(eventHead, 0), 0u) << text.substr(0, 80);
        inOrder = inOrder && std::stoi(text.substr(eventHead.size())) == received;
        ++received;
    }
    EventSpec last = report;
    last.path = "/a/last";
    ASSERT_EQ(kext.sendEvent(last), 0);
    EXPECT_EQ(sleeper.next(), eventHead + "last]") << daemon.standardError();
    EXPECT_TRUE(inOrder);
    EXPECT_GT(dropped, 0);
    EXPECT_GT(received, 0);
    EXPECT_EQ(received + dropped, FLOOD) << received << " received, " << dropped << " told";
    EXPECT_EQ(daemon.standardError().find("removing it"), std::string::npos) << daemon.standardError();
    stopDaemon();
}

// Half a message waits in its client's input and holds nothing up: the next client is served at
// once, and the first is served when the rest of its message comes.
TEST_F(RelayTest, ClientThatSendsHalfAMessageWaitsAndTheNextIsServed)
{
    startDaemon();
    RelayClient stalled;
    makeReady(stalled);
    ASSERT_EQ(stalled.sendBytes(hexBytes("4a 06 00 01 02")), 0);  // a list's start, then silence
    RelayClient next;
    makeReady(next);
    ASSERT_EQ(next.registerEvent(EVENT_KIND_OPEN, "/b"), 0);
    EXPECT_EQ(next.next(), confirmation(1));
    EXPECT_FALSE(stalled.waitForEnd(std::chrono::milliseconds(200))) << daemon.standardError();
    // The rest: count 2, int EVENT_KIND_OPEN, string "/c".
    ASSERT_EQ(stalled.sendBytes(hexBytes("00 00 00 04 01 00 00 00 08 2f 63 00")), 0);
    EXPECT_EQ(stalled.next(), confirmation(3));
    EXPECT_EQ(daemon.standardError().find("client caused problem"), std::string::npos) << daemon.standardError();
    stopDaemon();
}

// A client whose outbox waits without progress is removed once CLIENT_STALL_LIMIT_MS (5 s) have
// passed, well before its bytes reach the outbox's bound; the reader beside it misses nothing.
TEST_F(RelayTest, ClientWhoseOutboxMakesNoProgressIsRemovedAfterTheStallLimit)
{
    startDaemon();
    RelayClient reader;
    RelayClient sleeper;
    makeReady(reader);
    makeReady(sleeper);
    // The gate first: its registration (2) is the one the reader's joins, and the one reported.
    ASSERT_EQ(sleeper.registerEvent(GATE, "/a"), 0);
    EXPECT_EQ(sleeper.next(), confirmation(1));
    ASSERT_EQ(reader.registerEvent(WATCH, "/a"), 0);
    EXPECT_EQ(reader.next(), confirmation(3));

    // About 2 MB: more than the socket takes, a quarter of the outbox's bound.
    const EventSpec report = longReport();
    int received = 0;
    const auto readAll = [&](int sent) {
        while (received < sent) {
            const std::string text = reader.next();
            if (text.rfind("fn=8 [int 3, ", 0) != 0) {
                return false;
            }
            ++received;
        }
        return true;
    };
    int sent = 0;
    for (; sent < 500; ++sent) {
        ASSERT_EQ(kext.sendEvent(report), 0);
        if (sent % 50 == 49) {
            ASSERT_TRUE(readAll(sent + 1)) << received << " of " << sent + 1 << "\n" << daemon.standardError();
        }
    }
    ASSERT_TRUE(readAll(sent));
    const auto quiet = std::chrono::steady_clock::now();

    const std::string line = "client read nothing for ";
    EXPECT_TRUE(daemon.waitForError(line, 1, std::chrono::milliseconds(15000))) << daemon.standardError();
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(ambassador::CLIENT_STALL_LIMIT_MS - 1000))
        << "removed before its stall limit\n" << daemon.standardError();
    const std::string log = daemon.standardError();
    EXPECT_NE(log.find("bytes wait for it. removing it!\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("client does not read"), std::string::npos) << "the bound, not the stall, removed it\n" << log;
    EXPECT_TRUE(sleeper.waitForEnd()) << log;

    EventSpec after = report;
    after.path = "/a/after";
    ASSERT_EQ(kext.sendEvent(after), 0);
    EXPECT_EQ(reader.next(), "fn=8 [int 3, int " + std::to_string(WATCH) + ", string /a/after]") << daemon.standardError();
    stopDaemon();
}

// A client that reads 256 bytes every 200 ms beside a good one: the good client gets a whole
// burst within a bounded wait (a service that waited for the slow reader would deliver about
// fifteen reports a second). (Whether the slow reader stays depends on how its socket frees room:
// a reader whose reads free nothing for CLIENT_STALL_LIMIT_MS is removed, which is not this case's
// concern.)
TEST_F(RelayTest, TrickleReaderCostsTheGoodClientNothing)
{
    startDaemon();
    RelayClient good;
    RelayClient trickler;
    makeReady(good);
    makeReady(trickler);
    ASSERT_EQ(good.registerEvent(WATCH, "/a"), 0);
    EXPECT_EQ(good.next(), confirmation(1));
    ASSERT_EQ(trickler.registerEvent(WATCH, "/a"), 0);
    EXPECT_EQ(trickler.next(), confirmation(3));

    std::atomic<bool> stop{false};
    std::thread slow([&] {
        uint8_t space[256];
        while (!stop) {
            const ssize_t got = recv(trickler.descriptor(), space, sizeof space, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    constexpr int BURST = 2000;
    const auto reportOf = [](int i) {
        EventSpec report;
        report.id = 2;
        report.flags = WATCH;
        report.path = "/a/" + std::to_string(i) + "-" + std::string(60, 't');
        return report;
    };
    for (int i = 0; i < BURST; ++i) {
        ASSERT_EQ(kext.sendEvent(reportOf(i)), 0);
    }
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received < BURST && std::chrono::steady_clock::now() < deadline) {
        const std::string text = good.next(std::chrono::milliseconds(2000));
        if (text.empty()) {
            break;
        }
        EXPECT_EQ(text, "fn=8 [int 1, int " + std::to_string(WATCH) + ", string " + reportOf(received).path + "]");
        ++received;
    }
    EXPECT_EQ(received, BURST) << daemon.standardError();
    stop = true;
    slow.join();
    stopDaemon();
}

// Five clients that each sent the start of a message and went silent hold nothing: a new client
// gets its confirmations within a bounded wait (a service that waited a second for each would
// keep it waiting five), and the five stay.
TEST_F(RelayTest, FiveSilentHalfMessageClientsDoNotDelayANewClient)
{
    startDaemon();
    std::vector<std::unique_ptr<RelayClient>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<RelayClient>());
        makeReady(*silent.back());
        ASSERT_EQ(silent.back()->sendBytes(hexBytes("4a 06 00 01 02")), 0);  // a list's start, then silence
    }
    RelayClient next;
    ASSERT_TRUE(next.connected());
    ASSERT_EQ(next.sendProtocol(1), 0);
    ASSERT_EQ(next.sendInt(FN_REGISTER_CLIENT, static_cast<int32_t>(getpid())), 0);
    EXPECT_EQ(next.next(std::chrono::milliseconds(2000)), confirmation(0)) << daemon.standardError();
    ASSERT_EQ(next.registerEvent(EVENT_KIND_OPEN, "/b"), 0);
    EXPECT_EQ(next.next(std::chrono::milliseconds(2000)), confirmation(1)) << daemon.standardError();
    for (const auto& client : silent) {
        EXPECT_FALSE(client->waitForEnd(std::chrono::milliseconds(100))) << daemon.standardError();
    }
    EXPECT_EQ(daemon.standardError().find("client caused problem"), std::string::npos) << daemon.standardError();
    stopDaemon();
}

Bytes deepNesting(int depth)
{
    Bytes bytes = hexBytes("4a 06 00");
    for (int i = 0; i < depth; ++i) {
        const Bytes level = hexBytes("01 01 00 00 00 0a");  // a mixed list of one element, a list
        bytes.insert(bytes.end(), level.begin(), level.end());
    }
    return bytes;
}

struct Hostile {
    const char* what;
    Bytes bytes;
};

TEST_F(RelayTest, HostileClientsAreRemovedWhileTheOthersGoOn)
{
    Bytes longString = hexBytes("48 06 00");
    longString.insert(longString.end(), 5000, 'x');
    longString.push_back(0);
    const std::vector<Hostile> hostiles = {
        {"huge mixed count", hexBytes("4a 06 00 01 ff ff ff 7f 04 01 00 00 00")},
        {"huge fixed count", hexBytes("4a 07 00 00 04 ff ff ff 7f 01 00 00 00")},
        {"negative count", hexBytes("4a 07 00 00 04 fe ff ff ff")},
        {"deep nesting", deepNesting(500)},
        {"unknown type", hexBytes("4b 06 00 00 00")},
        {"string too long", longString},
        {"wrong type for a registration", hexBytes("44 06 00 01 00 00 00")},
        {"wrong type for the protocol", hexBytes("44 02 00 01 00 00 00")},
        {"unknown function", hexBytes("44 39 30 01 00 00 00")},
        {"negative function", hexBytes("44 fe ff 01 00 00 00")},
        {"kernel stop from a client", hexBytes("41 63 00")},
    };

    startDaemon();
    RelayClient watcher;
    makeReady(watcher);
    ASSERT_EQ(watcher.registerEvent(WATCH, "/a"), 0);
    EXPECT_EQ(watcher.next(), confirmation(1));

    for (const Hostile& hostile : hostiles) {
        SCOPED_TRACE(hostile.what);
        RelayClient attacker;
        ASSERT_TRUE(attacker.connected());
        ASSERT_EQ(attacker.sendProtocol(1), 0);
        attacker.sendBytes(hostile.bytes);  // the daemon may close before it has read them all
        EXPECT_TRUE(attacker.waitForEnd()) << daemon.standardError();

        EventSpec report;
        report.id = 2;
        report.flags = WATCH;
        report.path = std::string("/a/") + hostile.what;
        ASSERT_EQ(kext.sendEvent(report), 0);
        EXPECT_EQ(watcher.next(), "fn=8 [int 1, int " + std::to_string(WATCH) + ", string " + report.path + "]");
    }
    EXPECT_TRUE(daemon.running());
    stopDaemon();
}

}  // namespace
}  // namespace e2e
