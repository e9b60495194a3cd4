// SPDX-License-Identifier: Apache-2.0
// Untrusted peers in process: what one may send before it is ended, its grace, the bounds at
// accept (per uid and in all, trusted peers never counted) and the rate limit of its line.

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "ambassador/client_trust.h"
#include "ambassador_support.h"

namespace ambassador_test {
namespace {

// Drives the service's handling of peers it does not trust from within the test process, with the
// test playing both the peer and the service's listener. One group of tests marks socket-pair
// clients as a stranger's and calls handleWaitEvent itself, so the outcome can be checked as soon
// as the call returns. The other group forks children that switch uid and connect to a real
// listening socket, which needs root. Service state is reached under registryLock, and time is
// passed in or shifted rather than slept through.
constexpr uid_t STRANGER = 65534;

// Runs the message through a real MessageSender whose write callback appends to a local vector, so
// the bytes are encoded just as the sender would write them. The callback returns the full length
// to report that everything was taken.
std::vector<uint8_t> bytesOf(const MessageBuilder& build)
{
    std::vector<uint8_t> bytes;
    MessageSender* sender = createMessageSender(
        4096, static_cast<int>(defaultByteOrder()), [](const void* data, size_t length, MessageSender* self) {
            auto* into = reinterpret_cast<std::vector<uint8_t>*>(self->context);
            into->insert(into->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
            return static_cast<int>(length);
        });
    // Must be set before sendMessage, because the callback turns context back into the vector's
    // address. The address stays good only while this function runs, so the sender is released
    // before the return.
    sender->context = reinterpret_cast<int64_t>(&bytes);
    Message* message = build();
    sendMessage(sender, message);
    releaseMessage(&message);
    releaseMessageSender(&sender);
    return bytes;
}

class UntrustedPeers : public AmbassadorTest {
protected:
    // A socket-pair client that the service takes for a stranger's, admitted and in its grace.
    int strangerClient()
    {
        // The one index serves clients, peers and keys alike: the service's record, the test's end
        // of the socket and the key used for wait events.
        const int index = connectClient();
        PLockGuard guard(service.registryLock);
        ClientRecord* record = clients[static_cast<size_t>(index)];
        // Trust and uid are overwritten by hand because the peer here is really the test process
        // itself. The two calls below then leave it counted in untrustedPeers.admitted and with a
        // deadline.
        record->trusted = false;
        record->peerUid = STRANGER;
        EXPECT_TRUE(admitUntrustedPeer(&service, record->peerPid, STRANGER));
        trackUntrustedClient(&service, record);
        return index;
    }

    // Sends the bytes as the client and lets the listener read them, as its wait would.
    void sendAndRead(int index, const std::vector<uint8_t>& bytes)
    {
        // The whole input goes out in one send, so several messages can be waiting when the
        // listener reads. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(send(peers[static_cast<size_t>(index)].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        ClientRecord* record = client(index);
        ASSERT_NE(record, nullptr);
        PLockGuard guard(service.registryLock);
        const WaitEvent event{keys[static_cast<size_t>(index)], WAIT_READABLE, 1};
        handleWaitEvent(&service, event);
    }

    // Takes registryLock itself, so the tests call it after their own guarded block has ended.
    size_t counted()
    {
        PLockGuard guard(service.registryLock);
        return service.untrustedPeers.admitted.size();
    }
};

// ---- What an untrusted peer may send ----

struct SendCase {
    // Also becomes the test's name in the instantiation, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // Builders rather than finished messages, because bytesOf releases the message it encodes and
    // so needs a new one for each use.
    std::vector<MessageBuilder> messages;
    std::vector<uint8_t> raw;  // sent after the messages
    // Decides the record, the socket, the log line and the admitted count together: a peer that is
    // ended must be gone from all of them.
    bool stays;
    // The confirmation values the stranger should find on its socket, in order; empty when it is
    // to be ended, or kept, without an answer.
    std::vector<int32_t> confirmations;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in SendCase's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const SendCase& row, std::ostream* out)
{
    *out << row.name;
}

class WhatAStrangerSends : public UntrustedPeers, public ::testing::WithParamInterface<SendCase> {};

TEST_P(WhatAStrangerSends, EndsItUnlessItIsItsOneProtocol)
{
    const SendCase& row = GetParam();
    const int stranger = strangerClient();
    // A second, ordinary client shows that ending the stranger leaves others connected.
    const int neighbour = readyClient();
    std::vector<uint8_t> bytes;
    for (const MessageBuilder& build : row.messages) {
        const std::vector<uint8_t> one = bytesOf(build);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    bytes.insert(bytes.end(), row.raw.begin(), row.raw.end());
    // Capturing starts only now, so that what the set-up of the two clients may log is not counted
    // below.
    testing::internal::CaptureStderr();
    sendAndRead(stranger, bytes);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(confirmationsOf(stranger), row.confirmations);
    EXPECT_EQ(client(stranger) != nullptr, row.stays) << log;
    EXPECT_EQ(connectionClosed(stranger), !row.stays);
    // One line, the refusal's, and nothing of what the stranger sent.
    EXPECT_EQ(occurrences(log, "[quorind]"), row.stays ? 0u : 1u) << log;
    EXPECT_EQ(occurrences(log, "uid 65534 is not trusted. removing it!\n"), row.stays ? 0u : 1u) << log;
    EXPECT_EQ(log.find("[Messages]"), std::string::npos) << log;
    EXPECT_EQ(counted(), row.stays ? 1u : 0u) << "an ended stranger still counts";
    // Nothing it sent reached the registries or the kernel side.
    EXPECT_EQ(takeKernelItems(&toKernel), "");
    EXPECT_NE(client(neighbour), nullptr);
}

// The start of a message that cannot end within the untrusted bound.
std::vector<uint8_t> halfOf(const MessageBuilder& build, size_t keep)
{
    std::vector<uint8_t> bytes = bytesOf(build);
    // keep must be smaller than the encoded message: resize would otherwise pad with zeros instead
    // of cutting.
    bytes.resize(keep);
    return bytes;
}

// The path is 2001 characters long, so a cut at 1800 bytes is certain to leave the message
// unfinished.
const MessageBuilder LONG_PATH = registerEventRequest(0x3, "/" + std::string(2000, 'a'));

// Registering and modifying requests are answered with -1 before the peer is ended, while a
// deregistration or an authorization answer ends it with no reply.
// RegisterEventIsAnsweredMinusOne, for example, expects one confirmation of -1, a closed socket,
// one log line and an admitted count of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhatAStrangerSends,
    ::testing::Values(
        SendCase{"ProtocolOnceStays", {protocolRequest(1)}, {}, true, {}},
        SendCase{"ProtocolTwiceEnds", {protocolRequest(1), protocolRequest(1)}, {}, false, {}},
        SendCase{"OtherProtocolVersionEnds", {protocolRequest(2)}, {}, false, {}},
        SendCase{"RegisterClientIsAnsweredMinusOne", {protocolRequest(1), intRequest(FN_REGISTER_CLIENT, SELF)}, {}, false, {-1}},
        SendCase{"RegisterClientWithoutProtocolToo", {intRequest(FN_REGISTER_CLIENT, SELF)}, {}, false, {-1}},
        SendCase{"RegisterEventIsAnsweredMinusOne", {protocolRequest(1), registerEventRequest(0x3, "/a")}, {}, false, {-1}},
        SendCase{"ModifyIsAnsweredMinusOne", {protocolRequest(1), modifyEventRequest({1, 0x3})}, {}, false, {-1}},
        SendCase{"DeregisterEndsWithoutAnswer", {protocolRequest(1), intRequest(FN_DEREGISTER_EVENT, 1)}, {}, false, {}},
        SendCase{"AnAnswerEndsWithoutAnswer", {protocolRequest(1), intRequest(FN_AUTH_ALLOW, 5)}, {}, false, {}},
        SendCase{"AMessageWithoutFunctionEnds",
                 {[] {
                     const int32_t value = 1;
                     return createMessage(TYPE_INT, &value);
                 }},
                 {},
                 false,
                 {}},
        SendCase{"BytesThatAreNoMessageEnd", {protocolRequest(1)}, {0x09, 0x09, 0x09}, false, {}},
        // Half a message is kept within the small bound, and ends the peer past it.
        SendCase{"HalfASmallMessageStays", {protocolRequest(1)}, halfOf(registerEventRequest(0x3, "/a/b"), 8), true, {}},
        SendCase{"HalfABigMessageEnds", {}, halfOf(LONG_PATH, UNTRUSTED_INPUT_LIMIT + 200), false, {}}),
    [](const ::testing::TestParamInfo<SendCase>& row) { return std::string(row.param.name); });

// However much a stranger sends at once, the service holds no more than its bound of it.
TEST_F(UntrustedPeers, AStrangerParksNoMoreThanItsBound)
{
    const int stranger = strangerClient();
    const std::vector<uint8_t> bytes = halfOf(LONG_PATH, 1800);
    // peers[0] is the stranger, the only client this test connects.
    ASSERT_EQ(send(peers[0].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    PLockGuard guard(service.registryLock);
    ClientRecord* record = clients[static_cast<size_t>(stranger)];
    // Called directly because handleWaitEvent would go on to end a peer that is past its bound,
    // and the record is still needed for the check below.
    readClientInput(record);
    // Only the bytes from inputStart on are still held; one byte beyond the limit is tolerated.
    EXPECT_LE(record->input.size() - record->inputStart, UNTRUSTED_INPUT_LIMIT + 1);
}

// ---- The grace ----

TEST_F(UntrustedPeers, AStrangerIsEndedWhenItsGraceIsOverEvenAfterItsProtocol)
{
    // The two times bracket the moments at which the strangers were admitted. With before at 1000
    // and after at 1010, the earliest deadline must lie between 1000 and 1010 plus the grace.
    const int64_t before = nowMs();
    const int silent = strangerClient();
    const int announced = strangerClient();
    const int trusted = readyClient();
    sendAndRead(announced, bytesOf(protocolRequest(1)));
    ASSERT_NE(client(announced), nullptr);
    const int64_t after = nowMs();
    int64_t due = -1;
    {
        PLockGuard guard(service.registryLock);
        due = nextUntrustedDeadline(&service);
        EXPECT_GE(due, before + UNTRUSTED_GRACE_MS);
        EXPECT_LE(due, after + UNTRUSTED_GRACE_MS);
        // One millisecond before the earliest deadline nobody may be ended. The time is an
        // argument, so the test need not wait for the grace.
        endLateUntrustedClients(&service, due - 1);
    }
    EXPECT_NE(client(silent), nullptr) << "ended before its grace was over";
    testing::internal::CaptureStderr();
    {
        PLockGuard guard(service.registryLock);
        // This time is at or past both strangers' deadlines, so one call has to end both,
        // including the one whose protocol message was accepted. The -1 below means that no
        // deadline is left.
        endLateUntrustedClients(&service, after + UNTRUSTED_GRACE_MS);
        EXPECT_EQ(nextUntrustedDeadline(&service), -1);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(silent), nullptr);
    EXPECT_EQ(client(announced), nullptr);
    EXPECT_TRUE(connectionClosed(silent));
    EXPECT_NE(client(trusted), nullptr) << "a trusted client has no grace to run out";
    EXPECT_EQ(counted(), 0u);
    // Two ends within one interval: one line.
    EXPECT_EQ(occurrences(log, "is not trusted. removing it!"), 1u) << log;
}

TEST_F(UntrustedPeers, AStrangerRemovedEarlyLeavesNoDeadlineBehind)
{
    const int stranger = strangerClient();
    removeClientAt(stranger);
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(nextUntrustedDeadline(&service), -1);
    // The uid's entry must be gone, not left behind with a count of zero, or the map would grow
    // with each new uid.
    EXPECT_TRUE(service.untrustedPeers.perUid.empty());
}

// ---- The line ----

TEST_F(UntrustedPeers, TheLineIsSaidAtMostOncePerIntervalWithTheCountOfTheRest)
{
    testing::internal::CaptureStderr();
    {
        PLockGuard guard(service.registryLock);
        // The first call writes a line and the other 999 are only counted, provided the loop
        // finishes within one interval. The call for 4712 reports those 999 and starts the count
        // anew, so the line for 4713 has no suffix.
        for (int i = 0; i < 1000; ++i) {
            logUntrustedEnded(&service, 4711, STRANGER);
        }
        // The interval passes.
        service.untrustedPeers.saidAtMs -= UNTRUSTED_LOG_INTERVAL_MS;
        logUntrustedEnded(&service, 4712, STRANGER);
        service.untrustedPeers.saidAtMs -= UNTRUSTED_LOG_INTERVAL_MS;
        logUntrustedEnded(&service, 4713, STRANGER);
        // Counts the calls that wrote no line as well: 1000 + 1 + 1.
        EXPECT_EQ(service.untrustedPeers.ended, 1002);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Counting line ends also catches any other output on stderr.
    EXPECT_EQ(occurrences(log, "\n"), 3u) << log;
    EXPECT_NE(log.find("): client pid 4711 uid 65534 is not trusted. removing it!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): client pid 4712 uid 65534 is not trusted. removing it! (999 more since the last line)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("): client pid 4713 uid 65534 is not trusted. removing it!\n"), std::string::npos) << log;
}

// ---- The state dump ----

// Untrusted connections are a count in the dump, however many there are; the trusted ones are
// listed one by one.
TEST_F(UntrustedPeers, AreCountedNotListedInTheStateDump)
{
    // One trusted client and three strangers make the 4 clients of the summary line, but only the
    // trusted one gets a line of its own.
    readyClient();
    for (int i = 0; i < 3; ++i) {
        strangerClient();
    }
    testing::internal::CaptureStderr();
    logAmbassadorState(&service);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO: state: 4 clients, "), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "INFO: client "), 1u) << log;
    EXPECT_NE(log.find("INFO: 3 untrusted connections, 0 refused or ended since the start\n"), std::string::npos) << log;
}

// ---- The bounds at accept ----

// Children that connect to the listening socket as other users and hold their connections.
class StrangersAtTheDoor : public UntrustedPeers {
protected:
    // Stays -1 when SetUp skips, which tells TearDown that there is no socket to take back and
    // close.
    int listening = -1;
    sockaddr_un address{};
    // An abstract socket name has no terminator, so this length is what marks its end; bind and
    // each connect must use the same value.
    socklen_t addressLength = 0;
    std::vector<pid_t> children;
    std::vector<int> gates;

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, but TearDown is
        // still called.
        if (geteuid() != 0) {
            GTEST_SKIP() << "connecting as other users needs root";
        }
        UntrustedPeers::SetUp();
        // Non-blocking because acceptAll goes on raising listen events after the backlog is empty,
        // when a blocking accept would hang the test.
        listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_NE(listening, -1);
        address.sun_family = AF_UNIX;
        const std::string name = "quorind-untrusted-test-" + std::to_string(getpid());
        // Writing from the second byte leaves the first one zero, which on Linux selects the
        // abstract namespace: no file is created and none has to be removed. The pid in the name
        // keeps concurrent runs apart.
        memcpy(address.sun_path + 1, name.data(), name.size());
        // With the pid 1234 the name has 27 characters, so the length is 2 + 1 + 27 = 30. Passing
        // the size of the whole structure would make the trailing zeros part of the name.
        addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), addressLength), 0);
        // The backlog must hold all the connections of one knock, since the service accepts only
        // after knock has returned and a blocking connect waits while the queue is full.
        ASSERT_EQ(listen(listening, 512), 0);
        service.listenSocket.reset(listening);
    }

    void TearDown() override
    {
        for (int gate : gates) {
            close(gate);
        }
        for (pid_t child : children) {
            waitpid(child, nullptr, 0);
        }
        if (listening != -1) {
            // The service gives the descriptor up first, so that it is closed once, here, and not
            // again by its former owner.
            service.listenSocket.release();
            close(listening);
        }
        UntrustedPeers::TearDown();
    }

    // A child as `uid` that opens `count` connections and, once the gate opens, reports how many
    // of them the service has closed.
    struct Door {
        // The read end of the child's report pipe; together with gate it belongs to the holder of
        // the Door until closedOf closes both, so a Door can be used only once.
        int report = -1;
        int gate = -1;
    };
    // Returns once the child has written a byte to say that its connecting is done. The child then
    // blocks on the gate, holding its connections open, so the caller can run acceptAll before
    // closedOf asks for the result.
    Door knock(uid_t uid, int count)
    {
        int report[2];
        int gate[2];
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            close(gate[1]);
            int closed = -1;
            // The uid must go last: without root's rights the process could no longer change its
            // groups or gid.
            if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) {
                std::vector<int> fds;
                for (int i = 0; i < count; ++i) {
                    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) == 0) {
                        fds.push_back(fd);
                    }
                }
                char byte = 'c';
                (void)!write(report[1], &byte, 1);
                (void)!read(gate[0], &byte, 1);
                // The service closed the refused ones while it accepted, before the gate opened.
                std::vector<pollfd> ends;
                for (const int fd : fds) {
                    ends.push_back({fd, POLLIN, 0});
                }
                // With a timeout of 0, poll returns at once with the number of descriptors that
                // have an event. A closed connection reports hang-up and a kept one is silent, so
                // the result is the number closed, as long as the service sends nothing to those
                // it keeps.
                closed = poll(ends.data(), ends.size(), 0);
                // -2 marks a child that could not open all its connections, so the shortfall is
                // not taken for a number of refusals.
                closed = static_cast<int>(fds.size()) == count ? closed : -2;
            }
            (void)!write(report[1], &closed, sizeof closed);
            // _exit skips the exit handlers and stdio buffers copied from the test process, which
            // would otherwise run or be written a second time.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies early shows up as end
        // of file, and the one-byte read below fails instead of blocking.
        close(report[1]);
        close(gate[0]);
        children.push_back(child);
        char connected = 0;
        pollfd ready{report[0], POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 5000), 1);
        EXPECT_EQ(read(report[0], &connected, 1), 1);
        return Door{report[0], gate[1]};
    }

    // How many of the door's connections the service had closed.
    int closedOf(Door door)
    {
        const char go = 'g';
        EXPECT_EQ(write(door.gate, &go, 1), 1);
        close(door.gate);
        // Remains -3 if the child sends nothing, which no real count can equal.
        int closed = -3;
        pollfd ready{door.report, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 10000), 1);
        EXPECT_EQ(read(door.report, &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
        close(door.report);
        return closed;
    }

    void acceptAll()
    {
        // Repeats the event because one of them need not empty the backlog. The lock is taken
        // afresh for each pass.
        for (int pass = 0; pass < 20; ++pass) {
            PLockGuard guard(service.registryLock);
            const WaitEvent event{LISTEN_WATCH, WAIT_READABLE, 1};
            handleWaitEvent(&service, event);
        }
    }

    size_t keptClients(bool trusted)
    {
        PLockGuard guard(service.registryLock);
        size_t count = 0;
        for (const auto& record : service.registries.clientSlots) {
            // The conditional applies to the whole && expression, so empty slots add 0 and their
            // record is not touched.
            count += record != nullptr && record->trusted == trusted ? 1 : 0;
        }
        return count;
    }
};

TEST_F(StrangersAtTheDoor, AreKeptUpToTheBoundPerUidAndTheRestClosedAtOnce)
{
    // Five more than the bound, so exactly the bound is kept and the child finds 5 connections
    // closed.
    Door door = knock(STRANGER, UNTRUSTED_PER_UID_LIMIT + 5);
    testing::internal::CaptureStderr();
    acceptAll();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(keptClients(false), static_cast<size_t>(UNTRUSTED_PER_UID_LIMIT));
    EXPECT_EQ(closedOf(door), 5);
    EXPECT_LE(occurrences(log, "is not trusted"), 1u) << log;
    // A trusted peer (this test, root) still gets in beside them.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect returns as soon as the connection is queued, so the service knows this peer only
    // after the acceptAll that follows.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength), 0);
    acceptAll();
    EXPECT_EQ(keptClients(true), 1u);
    close(fd);
}

TEST_F(StrangersAtTheDoor, AreKeptUpToTheBoundInAllWhateverTheirUids)
{
    std::vector<Door> doors;
    // One uid more than fits into the total. With limits of 64 and 16, for example, this gives 5
    // uids and 80 connections, of which 16 are refused. No uid exceeds its own bound, so only the
    // total can be the reason.
    constexpr int UIDS = UNTRUSTED_TOTAL_LIMIT / UNTRUSTED_PER_UID_LIMIT + 1;
    int open = 0;
    withoutStderr([&] {
        for (int i = 0; i < UIDS; ++i) {
            doors.push_back(knock(static_cast<uid_t>(60000 + i), UNTRUSTED_PER_UID_LIMIT));
            open += UNTRUSTED_PER_UID_LIMIT;
            // Accepting after each knock empties the backlog before the next child connects.
            acceptAll();
        }
    });
    EXPECT_EQ(keptClients(false), static_cast<size_t>(UNTRUSTED_TOTAL_LIMIT));
    int closed = 0;
    for (const Door& door : doors) {
        closed += closedOf(door);
    }
    EXPECT_EQ(closed, open - UNTRUSTED_TOTAL_LIMIT);
    // The removal of one gives its room back.
    {
        PLockGuard guard(service.registryLock);
        for (auto& record : service.registries.clientSlots) {
            if (record != nullptr) {
                removeClient(&service, record.get());
                // Stops at once, because the removal changes the slots that the loop is walking
                // over.
                break;
            }
        }
        // A uid not used above, so only the bound on the total could refuse it.
        EXPECT_TRUE(admitUntrustedPeer(&service, 1, 61000));
    }
}

}  // namespace
}  // namespace ambassador_test
