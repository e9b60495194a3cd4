// SPDX-License-Identifier: Apache-2.0
// The client listener's handling of one wait event: accepting, reading a client's messages,
// removing it on end of file, error, bad input or a stall, and ignoring events of clients that
// are gone. Driven directly, one event at a time, against socket pairs and a listening socket of
// the test's own.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "ambassador_support.h"
#include "platform/event_wait.h"

namespace ambassador_test {
namespace {

using codec_bytes = std::vector<uint8_t>;

// Drives the listener's event handler synchronously, without its wait loop. A test connects
// clients through the base fixture, writes requests or raw bytes to their peer sockets, then hands
// handleWaitEvent one made-up event and looks at the client table, the captured stderr and the
// items queued for the kernel. Nothing is read from a socket until an event is handled, so the
// order of the handle calls, not of the sends, decides who is served first. Tests with a listening
// socket extend the fixture and feed events for LISTEN_WATCH. Service state is shared and is
// touched under registryLock.
class TheClientListener : public AmbassadorTest {
protected:
    // Handles one event as the listener does, under the lock; true when the loop would end.
    bool handle(uint64_t userData, uint32_t flags = WAIT_READABLE, int64_t data = 1)
    {
        // data depends on the flags: WAIT_ERROR events here carry an errno value in it, while a
        // plain event on the listening socket carries a count, where 0 means nothing to accept.
        const WaitEvent event{userData, flags, data};
        PLockGuard guard(service.registryLock);
        return handleWaitEvent(&service, event);
    }

    // The index counts connections in the order the test made them and is not the service's slot:
    // a second client can have index 1 and sit in slot 0. The key names one connection, so a copy
    // taken before a removal serves as a stale event later.
    uint64_t watchOf(int index) { return keys[static_cast<size_t>(index)]; }

    uint8_t protocolOf(int index)
    {
        // The record is dereferenced unchecked, so a test whose client may have been removed
        // asserts client(index) first.
        PLockGuard guard(service.registryLock);
        return clients[static_cast<size_t>(index)]->protocol;
    }

    bool readable(int index) { return handle(watchOf(index)); }

    void sendRaw(int index, const codec_bytes& bytes)
    {
        // A failed ASSERT leaves only this helper, not the calling test. MSG_NOSIGNAL turns a
        // write to a closed peer into a failed send instead of a SIGPIPE that would kill the whole
        // test process.
        ASSERT_EQ(send(peers[static_cast<size_t>(index)].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    void sendRequest(int index, const MessageBuilder& build)
    {
        // The builder makes a fresh message on each call, and this helper owns it: sending does
        // not free it, so it is released here.
        Message* message = build();
        ASSERT_EQ(sendMessage(peers[static_cast<size_t>(index)].sender, message), 0);
        releaseMessage(&message);
    }
};

TEST_F(TheClientListener, HandlesEveryRequestOfOneReceiveInOrder)
{
    // The three requests lie in the socket together before the one readable call, so a handler
    // that stopped after the first message would leave the registration undone. "6:r2" is the
    // queued kernel item for registration 2.
    const int c = connectClient();
    sendRequest(c, protocolRequest(1));
    sendRequest(c, intRequest(FN_REGISTER_CLIENT, SELF));
    sendRequest(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));
    EXPECT_FALSE(readable(c));
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{0});
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2");
    EXPECT_EQ(registries(), "/a{2:0x1[1]} pids{self}");
}

TEST_F(TheClientListener, DropsAMessageWithoutFunctionAndKeepsTheClient)
{
    const int c = connectClient();
    const int32_t value = 5;
    // sendValue sends a bare int with no function set. The protocol request behind it must still
    // be handled in the same pass, which the protocol changing to 1 shows. Index 0 is c, the first
    // client connected.
    ASSERT_EQ(sendValue(peers[0].sender, TYPE_INT, &value), 0);
    sendRequest(c, protocolRequest(1));
    testing::internal::CaptureStderr();
    readable(c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(client(c), nullptr);
    EXPECT_EQ(protocolOf(c), 1);
}

// The last word counts: what a client sent before its end is handled, in order, and then the
// removal undoes it as usual.
TEST_F(TheClientListener, HandlesWhatWasSentBeforeTheEndOfFileThenRemoves)
{
    const int c = readyClient();
    sendRequest(c, registerEventRequest(EVENT_KIND_OPEN, "/a"));
    testing::internal::CaptureStderr();
    // No readable event comes first, so the registration is still unread in the socket when the
    // end of file is reported. The expected items show the order: registration 2 is queued, then
    // the removal queues the item that undoes it.
    handle(watchOf(c), WAIT_EOF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(client(c), nullptr);
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2 9:2");
}

// A pass ends at a read that got less than it asked for (the level-triggered wait reports what
// comes after it); a connection that has ended is read on to its end.
TEST_F(TheClientListener, ReadsUntilAShortReadButAnEndedConnectionToItsEnd)
{
    const int stopping = readyClient();
    const int ended = readyClient();
    for (const int c : {stopping, ended}) {
        sendRaw(c, codec_bytes(10, 0x01));
        // Only the sending side is closed, so the 10 bytes stay readable and the end of file
        // follows them.
        ASSERT_EQ(shutdown(peers[static_cast<size_t>(c)].fd, SHUT_WR), 0);
    }
    PLockGuard guard(service.registryLock);
    // Bytes received but not yet consumed. The handshake may leave the buffer in any state, so the
    // checks compare against a count taken just before the read.
    const auto held = [](const ClientRecord* record) { return record->input.size() - record->inputStart; };
    ClientRecord* record = clients[static_cast<size_t>(stopping)];
    const size_t before = held(record);
    // The end of file is already there, but the 10 bytes are fewer than the read asked for, so
    // this pass stops with DRAINED. It takes a second call to meet the end.
    EXPECT_EQ(readClientInput(record), ReadOutcome::DRAINED);
    EXPECT_EQ(held(record), before + 10);
    EXPECT_EQ(readClientInput(record), ReadOutcome::ENDED);

    record = clients[static_cast<size_t>(ended)];
    const size_t endedBefore = held(record);
    // With true, the short read does not stop the pass: one call takes the 10 bytes and goes on to
    // the end of file.
    EXPECT_EQ(readClientInput(record, true), ReadOutcome::ENDED);
    EXPECT_EQ(held(record), endedBefore + 10);
}

TEST_F(TheClientListener, RemovesOnAnErrorEventWithItsLine)
{
    const int c = readyClient();
    testing::internal::CaptureStderr();
    // The errno travels in the event's data, and the log line must spell out that same error.
    handle(watchOf(c), WAIT_ERROR, EIO);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(c), nullptr);
    EXPECT_NE(log.find("): Ambassador: client error: " + std::string(strerror(EIO)) + "\n"), std::string::npos)
        << log;
    // A reset connection is a client that has gone, which is no fault: removed without a line.
    const int reset = readyClient();
    testing::internal::CaptureStderr();
    handle(watchOf(reset), WAIT_ERROR, ECONNRESET);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(reset), nullptr);
    EXPECT_EQ(log, "");
}

TEST_F(TheClientListener, RemovesARefusedClientWithTheLines)
{
    const int c = connectClient();
    // Protocol 2 is refused while 1 is accepted. Two lines are expected: the reason, then the
    // removal.
    sendRequest(c, protocolRequest(2));
    testing::internal::CaptureStderr();
    readable(c);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(c), nullptr);
    EXPECT_NE(log.find("unsupported protocol (2)"), std::string::npos) << log;
    EXPECT_NE(log.find("): client caused problem. removing it!\n"), std::string::npos) << log;
}

TEST_F(TheClientListener, DecodesTheNextClientFromACleanBufferAfterBadBytes)
{
    const int bad = connectClient();
    const int good = connectClient();
    // A string without its terminator, then the start of a valid request that must not count.
    codec_bytes garbage = {0x48, 0x08, 0x00};
    // 5000 bytes follow without a zero byte among them, so the decoder finds no end to the string.
    garbage.insert(garbage.end(), 5000, 'x');
    sendRaw(bad, garbage);
    sendRequest(good, protocolRequest(1));
    testing::internal::CaptureStderr();
    // The bad client goes first on purpose: bytes of its input left behind in any shared decoding
    // state would spoil the good client's request, which is handled right after it.
    readable(bad);
    readable(good);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(bad), nullptr);
    EXPECT_NE(log.find("): client sent bad msg\n"), std::string::npos) << log;
    ASSERT_NE(client(good), nullptr);
    EXPECT_EQ(protocolOf(good), 1);
}

// Hostile input: each removes its client and leaves the others served.
struct HostileCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    codec_bytes bytes;
};

codec_bytes deepNesting(int depth)
{
    codec_bytes bytes = {0x4a, 0x06, 0x00};
    // Each level adds six bytes that open a list and none that close it, so depth 200 gives 3 +
    // 200 * 6 = 1203 bytes and the input ends inside the innermost list.
    for (int i = 0; i < depth; ++i) {
        const codec_bytes level = {0x01, 0x01, 0x00, 0x00, 0x00, 0x0a};  // mixed, count 1, a list
        bytes.insert(bytes.end(), level.begin(), level.end());
    }
    return bytes;
}

const HostileCase HOSTILE_CASES[] = {
    {"HugeMixedCount", {0x4a, 0x06, 0x00, 0x01, 0xff, 0xff, 0xff, 0x7f, 0x04, 0x01, 0x00, 0x00, 0x00}},
    {"HugeFixedCount", {0x4a, 0x07, 0x00, 0x00, 0x04, 0xff, 0xff, 0xff, 0x7f, 0x01, 0x00, 0x00, 0x00}},
    {"NegativeCount", {0x4a, 0x07, 0x00, 0x00, 0x04, 0xfe, 0xff, 0xff, 0xff}},
    {"DeepNesting", deepNesting(200)},
    {"UnknownType", {0x4b, 0x06, 0x00, 0x00}},
    {"ArbitraryType", {0x63 | 0x40, 0x06, 0x00, 0x00}},
    {"WrongTypeForRegistration", {0x44, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00}},
    {"UnknownFunction", {0x44, 0x39, 0x30, 0x01, 0x00, 0x00, 0x00}},
    {"StringTooLong", [] {
         codec_bytes bytes = {0x48, 0x09, 0x00};
         // Unlike the unterminated string in the test above, this one does get its zero byte, so
         // it is the length of 4200 that has to be refused.
         bytes.insert(bytes.end(), 4200, 'y');
         bytes.push_back(0);
         return bytes;
     }()},
};

class AHostileClient : public TheClientListener, public ::testing::WithParamInterface<HostileCase> {};

// The bad client sits between one that is past its handshake and one that has yet to send its
// protocol, and its event is handled first. Both neighbours already have a request waiting, so
// their results show that they are served after the removal. The single "6:r2" also shows that the
// bad client queued nothing for the kernel.
TEST_P(AHostileClient, IsRemovedWhileTheOthersGoOn)
{
    const int before = readyClient();
    const int hostile = readyClient();
    const int after = connectClient();
    sendRaw(hostile, GetParam().bytes);
    sendRequest(after, protocolRequest(1));
    sendRequest(before, registerEventRequest(EVENT_KIND_OPEN, "/a"));
    testing::internal::CaptureStderr();
    readable(hostile);
    readable(after);
    readable(before);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(hostile), nullptr);
    EXPECT_NE(log.find("): client caused problem. removing it!\n"), std::string::npos) << log;
    ASSERT_NE(client(after), nullptr);
    ASSERT_NE(client(before), nullptr);
    EXPECT_EQ(protocolOf(after), 1);
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2");
}

INSTANTIATE_TEST_SUITE_P(Cases, AHostileClient, ::testing::ValuesIn(HOSTILE_CASES),
                         [](const ::testing::TestParamInfo<HostileCase>& row) { return row.param.name; });

TEST_F(TheClientListener, IgnoresAnEventOfARemovedClient)
{
    const int c = readyClient();
    // The key must be copied before the removal; it stands for an event that was already collected
    // when the client went away.
    const uint64_t stale = watchOf(c);
    removeClientAt(c);
    EXPECT_FALSE(handle(stale));
    EXPECT_FALSE(handle(stale, WAIT_EOF));
}

TEST_F(TheClientListener, IgnoresAnEventOfTheClientThatHadTheSlotBefore)
{
    const int gone = readyClient();
    const uint64_t stale = watchOf(gone);
    removeClientAt(gone);
    const int next = connectClient();
    {
        PLockGuard guard(service.registryLock);
        // Makes sure the case is a real one: the new client has index 1 but took over slot 0, so
        // only the rest of the key tells it from the one before.
        ASSERT_EQ(clients[static_cast<size_t>(next)]->slot, 0);
    }
    sendRequest(next, protocolRequest(1));
    // Matched by slot alone, this end of file would remove the new client.
    handle(stale, WAIT_EOF);
    ASSERT_NE(client(next), nullptr);
    handle(stale);
    // The new client's request has been waiting in its socket all along. A protocol still at 0
    // proves that the stale readable event did not consume it; the client's own event then does.
    EXPECT_EQ(protocolOf(next), 0) << "the stale event read the new client";
    readable(next);
    EXPECT_EQ(protocolOf(next), 1);
}

// Half a message waits in its client's input: reading it returns at once, the other clients are
// served meanwhile, and the rest of the message completes it.
TEST_F(TheClientListener, KeepsAClientThatSendsHalfAMessageWithoutHoldingUpTheOthers)
{
    const int stalled = readyClient();
    const int other = connectClient();
    // These four bytes end in the middle of a message. The client must be kept, and without a log
    // line, since an incomplete message is not a bad one.
    sendRaw(stalled, {0x4a, 0x06, 0x00, 0x01});
    sendRequest(other, protocolRequest(1));
    testing::internal::CaptureStderr();
    readable(stalled);
    readable(other);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "");
    ASSERT_NE(client(stalled), nullptr);
    ASSERT_NE(client(other), nullptr);
    EXPECT_EQ(protocolOf(other), 1);
    // The rest: count 2, int EVENT_KIND_OPEN, string "/c".
    sendRaw(stalled, {0x02, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x08, 0x2f, 0x63, 0x00});
    readable(stalled);
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2");
}

// A message that comes a byte at a time is read as it comes, never waited for: each wait event
// takes what is there and returns, and the whole message is handled once its last byte came.
TEST_F(TheClientListener, ServesAClientThatTricklesAMessageWithoutWaitingForIt)
{
    const int trickler = readyClient();
    Message* message = registerEventRequest(EVENT_KIND_OPEN, "/a/rather/long/path/to/trickle")();
    // Collects the encoded form of the message, so that it can be sent to the socket byte by byte.
    struct Capture {
        codec_bytes bytes;
    } capture;
    MessageSender* memory = createMessageSender(4096, static_cast<int>(defaultByteOrder()),
                                                [](const void* data, size_t length, MessageSender* sender) {
                                                    // The sender's context is an int64_t that carries
                                                    // the address of capture, which therefore has to
                                                    // outlive the sender. Returning the full length
                                                    // reports all bytes as written.
                                                    auto* into = reinterpret_cast<Capture*>(sender->context);
                                                    const auto* bytes = static_cast<const uint8_t*>(data);
                                                    into->bytes.insert(into->bytes.end(), bytes, bytes + length);
                                                    return static_cast<int>(length);
                                                });
    memory->context = reinterpret_cast<int64_t>(&capture);
    ASSERT_EQ(sendMessage(memory, message), 0);
    releaseMessage(&message);
    releaseMessageSender(&memory);

    testing::internal::CaptureStderr();
    for (size_t i = 0; i < capture.bytes.size(); ++i) {
        // Checked before each byte goes out, so a registration handled too early fails here with
        // the number of bytes sent so far. After the last byte the check below the loop expects
        // it.
        EXPECT_EQ(takeKernelItems(&toKernel), "") << "after " << i << " bytes";
        sendRaw(trickler, {capture.bytes[i]});
        readable(trickler);
        ASSERT_NE(client(trickler), nullptr);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "");
    EXPECT_EQ(takeKernelItems(&toKernel), "6:r2");
}

TEST_F(TheClientListener, RemovesAClientThatNeverReadsWhileTheOthersGetEveryReport)
{
    const int reader = readyClient();
    const int sleeper = readyClient();
    // The sleeper asks to answer opens, so others would wait for it; its registration (2) comes
    // first, and the reader's joins it.
    request(sleeper, registerEventRequest(EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_AUTH_ID, "/a"));
    request(reader, registerEventRequest(EVENT_KIND_OPEN | EVENT_HAS_PATH, "/a"));
    // Clears away what the two registrations queued and what the sleeper was sent, so that the
    // reports start from a clean state. From here on nobody reads the sleeper's socket.
    takeKernelItems(&toKernel);
    messagesOf(sleeper);

    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    Peer& readerPeer = peers[static_cast<size_t>(reader)];
    std::thread drain([&] {
        int remaining = 0;
        // remaining counts bytes the getter has already taken from the socket, which a look at the
        // socket would miss. After stop the thread therefore goes on until both are empty, so no
        // report that has arrived goes uncounted.
        while (!stop || remaining > 0 || peerHasBytes(readerPeer, 0)) {
            if (remaining == 0 && !peerHasBytes(readerPeer, 100)) {
                continue;
            }
            Message* message = getMessage(readerPeer.getter, &remaining);
            if (message == nullptr) {
                return;
            }
            // Other messages, such as the confirmation of the reader's registration, are released
            // without being counted.
            if (message->functionID == FN_EVENT) {
                ++received;
            }
            releaseMessage(&message);
        }
    });

    const std::string longPath(4000, 'p');
    int sent = 0;
    testing::internal::CaptureStderr();
    // The sleeper's outbox grows by each report until it passes its bound (OUTBOX_LIMIT, some
    // two thousand of these) and the sleeper is removed. The reader keeps up: the reports come
    // no faster than it reads (its outbox is written out as the listener would on writable).
    for (; sent < 5000 && client(sleeper) != nullptr; ++sent) {
        EventReport r;
        r.id = 2;
        r.flags = EVENT_KIND_OPEN | EVENT_HAS_PATH;
        r.path = longPath;
        dispatch(r);
        // Holds back the next report until less than 1 MiB waits for the reader, so that the
        // reader does not run into the bound meant for the sleeper. It gives up after 2000 pauses
        // of 1 ms, about two seconds a report.
        for (int pause = 0; pause < 2000; ++pause) {
            {
                PLockGuard guard(service.registryLock);
                // Looked up by key on each round, as the record may be gone once the lock was
                // released. The inner block ends before the sleep, so the lock is not held while
                // waiting.
                ClientRecord* record = clientOfKey(&service.registries, keys[static_cast<size_t>(reader)]);
                if (record == nullptr || record->outbox->flush() != OutboxFlush::PENDING ||
                    record->outbox->waiting() < 1024 * 1024) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // No listener loop runs in this test, so the reader's outbox moves only when flushed here. The
    // wait is bounded at 100 * 50 ms, five seconds.
    for (int i = 0; i < 100 && received < sent; ++i) {
        {
            // What the last flush above left waiting goes out as on the listener's writable event.
            PLockGuard guard(service.registryLock);
            ClientRecord* record = clientOfKey(&service.registries, keys[static_cast<size_t>(reader)]);
            if (record != nullptr) {
                record->outbox->flush();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Set only after that wait. The join must come before the test ends, since the thread uses
    // locals by reference.
    stop = true;
    drain.join();
    EXPECT_EQ(client(sleeper), nullptr) << "never removed after " << sent << " reports";
    EXPECT_EQ(received, sent);
    EXPECT_NE(log.find("): couldn't report event to client. removing it\n"), std::string::npos) << log;
}

class AListeningSocket : public TheClientListener {
protected:
    int listening = -1;
    sockaddr_un address{};
    // Kept next to the address because bind and connect must pass the same length: the name has no
    // terminator, and the length is part of it.
    socklen_t addressLength = 0;

    void SetUp() override
    {
        TheClientListener::SetUp();
        // Non-blocking, so that an accept with no connection left returns at once instead of
        // hanging the pass.
        listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_NE(listening, -1);
        address.sun_family = AF_UNIX;
        const std::string name = "quorind-listener-test-" + std::to_string(getpid());
        // The first byte of sun_path stays 0, which on Linux puts the name in the abstract
        // namespace: no file is created or left behind. The pid keeps test processes running side
        // by side apart. For pid 1234 the name has 26 characters, so the length is 2 + 1 + 26 =
        // 29.
        memcpy(address.sun_path + 1, name.data(), name.size());
        addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), addressLength), 0);
        ASSERT_EQ(listen(listening, 5), 0);
        // The listener's own socket, lent to the service.
        service.listenSocket.reset(listening);
    }

    void TearDown() override
    {
        // The service has to let go of the descriptor before it is closed here, or it would be
        // closed twice.
        service.listenSocket.release();
        close(listening);
        for (int fd : applications) {
            close(fd);
        }
        TheClientListener::TearDown();
    }

    std::vector<int> applications;

    void connectApplication()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Returns as soon as the connection is in the listen backlog, before anything accepts it,
        // so one thread can connect first and handle the event afterwards.
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength), 0);
        applications.push_back(fd);
    }

    // Walks the slot table in order, so the result is ascending and freed slots are skipped. On
    // the way it checks that each record's slot is its own position, and that the peer's pid is
    // this process, which holds both ends.
    std::vector<int32_t> occupiedSlots()
    {
        std::vector<int32_t> slots;
        PLockGuard guard(service.registryLock);
        const auto& clientSlots = service.registries.clientSlots;
        for (const auto& record : clientSlots) {
            if (record != nullptr) {
                slots.push_back(record->slot);
                EXPECT_EQ(record->peerPid, getpid());
                EXPECT_EQ(clientSlots[static_cast<size_t>(record->slot)], record);
            }
        }
        return slots;
    }
};

TEST_F(AListeningSocket, AcceptsEveryWaitingConnectionInOnePass)
{
    connectApplication();
    connectApplication();
    connectApplication();
    // One event stands for three connections; accepting just one per event would leave slots 1 and
    // 2 empty.
    EXPECT_FALSE(handle(LISTEN_WATCH));
    EXPECT_EQ(occupiedSlots(), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(AListeningSocket, GivesAFreedSlotToTheNextClient)
{
    connectApplication();
    connectApplication();
    connectApplication();
    handle(LISTEN_WATCH);
    {
        PLockGuard guard(service.registryLock);
        // removeClient is called under the lock, in a block of its own, because handle takes the
        // same lock afterwards.
        removeClient(&service, service.registries.clientSlots[1].get());
    }
    connectApplication();
    handle(LISTEN_WATCH);
    EXPECT_EQ(occupiedSlots(), (std::vector<int32_t>{0, 1, 2}));
    PLockGuard guard(service.registryLock);
    // The fourth connection took slot 1 again; a table that only grew would have four entries
    // here.
    EXPECT_EQ(service.registries.clientSlots.size(), 3u);
}

TEST_F(AListeningSocket, GivesNoSlotToAFailedAccept)
{
    EXPECT_FALSE(handle(LISTEN_WATCH));  // nobody waits
    EXPECT_TRUE(occupiedSlots().empty());
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Released first, because a reset on its own would close the listening socket, which the test
    // still needs. One end of a socket pair is connected but not listening, so accept on it fails.
    service.listenSocket.release();
    service.listenSocket.reset(ends[0]);  // accept fails with EINVAL
    testing::internal::CaptureStderr();
    EXPECT_FALSE(handle(LISTEN_WATCH));
    // Ends the capture and drops the text: what is logged for the failure is not part of this
    // case.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(occupiedSlots().empty());
    // Takes ends[0] back before closing it and lends the real socket again, so that TearDown finds
    // the state SetUp left.
    service.listenSocket.release();
    service.listenSocket.reset(listening);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(AListeningSocket, EndsTheLoopOnEndOfFileOrError)
{
    testing::internal::CaptureStderr();
    // True ends the loop: without the listening socket no client can arrive. The end of file is
    // silent, while an error is logged with the errno from the event's data.
    EXPECT_TRUE(handle(LISTEN_WATCH, WAIT_EOF));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(handle(LISTEN_WATCH, WAIT_ERROR, EBADF));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): Ambassador: listen sock error: " + std::string(strerror(EBADF)) + "\n"), std::string::npos)
        << log;
}

TEST_F(AListeningSocket, DoesNothingForACountBelowOne)
{
    connectApplication();
    // A connection is waiting, but the count of 0 leaves it in the backlog. The same event with a
    // count of 1 then accepts it, which shows it was not lost.
    EXPECT_FALSE(handle(LISTEN_WATCH, 0, 0));
    EXPECT_TRUE(occupiedSlots().empty());
    EXPECT_FALSE(handle(LISTEN_WATCH, 0, 1));
    EXPECT_EQ(occupiedSlots().size(), 1u);
}

}  // namespace
}  // namespace ambassador_test
