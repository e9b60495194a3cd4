// The relay end to end against clients that misbehave: one that never reads while reports flood
// in, one that sends half a message and stops, and hostile ones (huge counts, deep nesting, wrong
// types, unknown functions). Each is removed; the others are served throughout.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_support.h"

namespace e2e {
namespace {

constexpr int32_t WATCH = EVENT_KIND_OPEN | EVENT_HAS_PATH;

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
    ASSERT_EQ(reader.registerEvent(WATCH, "/a"), 0);
    EXPECT_EQ(reader.next(), confirmation(1));
    ASSERT_EQ(sleeper.registerEvent(WATCH, "/a"), 0);
    EXPECT_EQ(sleeper.next(), confirmation(3));

    std::atomic<int> received{0};
    std::atomic<bool> readerFailed{false};
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop) {
            // A limit well above any pause of the daemon, so that no message is ever cut in two here.
            const std::string text = reader.next(std::chrono::milliseconds(2000));
            if (text.rfind("fn=8 [int 1, ", 0) == 0) {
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
