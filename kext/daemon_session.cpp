// SPDX-License-Identifier: Apache-2.0
#include "kext/daemon_session.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/protocol.h"
#include "kext/standin_log.h"
#include "kext/taken_over_groups.h"
#include "messages/buffer.h"
#include "messages/message_bytes.h"
#include "messages/message_getter.h"
#include "platform/peer_credentials.h"
#include "platform/unix_socket.h"
#include "wire/kernel_forms.h"

namespace {

// Runs one daemon's connection from the handshake to its end. readSession pulls messages from the
// send socket through receiveFromDaemon and, while the state is Handshaking, passes them to
// takeHandshakeStep, which sends a challenge and then judges the response. Handshake replies go
// straight out on the send socket, whereas queued messages are encoded into an outbox that
// flushSessionOutbox writes to the receive socket as far as it accepts them. Running byte totals
// tie each asked id to the moment its message has left. The code here reads session->state but
// does not change it.
constexpr int CODEC_BUFFER_SIZE = 4096;
// The send socket is read in pieces this large: a burst of the daemon's messages takes few reads.
constexpr int RECEIVE_BUFFER_SIZE = 65536;
// How long the rest of a message that has begun may take to come. Only a daemon that has passed
// the handshake is waited for; a peer before that gets no wait at all.
constexpr int MESSAGE_REST_LIMIT_MS = 1000;

// Gives the getter at least one byte or -1, never 0. It tries without waiting first and polls only
// when nothing is there. Each call starts a new wait, so the limit applies to each gap between
// pieces, not to the whole message.
int receiveFromDaemon(void* space, size_t room, MessageGetter* getter)
{
    auto* session = reinterpret_cast<DaemonSession*>(getter->context);
    const int fd = session->sendSocket.get();
    while (true) {
        // The daemon's first message may bring the groups of a stand-in that died (taken over
        // once the daemon has passed the handshake).
        int passed[PASSED_DESCRIPTORS_LIMIT];
        int passedCount = 0;
        const ssize_t got = !session->challengeSent
                                ? receiveWithDescriptors(fd, space, room, MSG_DONTWAIT, passed, PASSED_DESCRIPTORS_LIMIT, &passedCount)
                                : recv(fd, space, room, MSG_DONTWAIT);
        // Taken into owning wrappers before `got` is looked at, so that no return below leaks a
        // descriptor.
        for (int at = 0; at < passedCount; ++at) {
            session->passedToUs.emplace_back(passed[at]);
        }
        if (passedCount > 0) {
            dropRepeatedFiles(&session->passedToUs);
        }
        if (got > 0) {
            return static_cast<int>(got);
        }
        // 0 is the end of the stream: the getter must give up, not call again.
        if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (session->state == SessionState::Handshaking) {
            return -1;
        }
        pollfd wait{fd, POLLIN, 0};
        int ready = 0;
        do {
            ready = poll(&wait, 1, MESSAGE_REST_LIMIT_MS);
        } while (ready < 0 && errno == EINTR);
        // Both a timeout and a poll error give up. Otherwise the loop receives again, which also
        // finds out whether the peer has hung up.
        if (ready <= 0) {
            return -1;
        }
    }
}

int sendToDaemon(const void* data, size_t length, MessageSender* sender)
{
    const int fd = static_cast<int>(sender->context);
    ssize_t sent = 0;
    do {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. The call may block,
        // but only as long as the limit startDaemonSession set on the socket, and it may send less
        // than asked, which the returned count tells the sender.
        sent = send(fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent > 0 ? static_cast<int>(sent) : -1;
}

int appendToOutbox(const void* data, size_t length, MessageSender* sender)
{
    auto* session = reinterpret_cast<DaemonSession*>(sender->context);
    session->outbox.append(static_cast<const char*>(data), length);
    // This total counts bytes queued over the whole session, while `outbox` shrinks as it is
    // flushed. The marks of noteAskedInOutbox depend on that.
    session->outboxQueuedTotal += length;
    return static_cast<int>(length);
}

void setSendLimit(int fd, std::chrono::milliseconds limit)
{
    struct timeval time{};
    // Splits the limit into whole seconds and the rest in microseconds: 1500 ms gives 1 s and
    // 500000 us. A limit of zero would mean no limit at all to the kernel.
    time.tv_sec = static_cast<time_t>(limit.count() / 1000);
    time.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time);
}

// The result 1 and FN_KERNEL_FEATURES in one write: a daemon that has read the result finds the
// features already there, and needs no wait to learn that an older kernel side sends none.
int sendResultWithFeatures(DaemonSession* session)
{
    // Both forms are encoded into memory first, so a failed encoding sends nothing: the loop below
    // is skipped and the error returned.
    MessageBytes bytes;
    MessageSender* sender = createMessageSender(CODEC_BUFFER_SIZE, defaultByteOrder(), appendToMessageBytes);
    if (sender == nullptr) {
        return -1;
    }
    sender->context = reinterpret_cast<int64_t>(&bytes);
    int encoded = sendForm(sender, encodeKernelHandshakeResult(KernelHandshakeResult{1}));
    if (encoded == 0) {
        encoded = sendForm(sender, encodeKernelFeatures(KernelFeatures{KEXT_FEATURE_REGISTRATION_RESULTS | KEXT_FEATURE_HEARTBEAT}));
    }
    releaseMessageSender(&sender);
    // The groups ride with the result's bytes, to a daemon that runs as root only: this stand-in's
    // own, then those of stand-ins that ended that it is about to take over, so that the daemon
    // keeps them on should this one end too before they are settled.
    std::vector<int> groups = session->passedGroups;
    for (const UniqueFd& passed : session->passedToUs) {
        if (!isSpentGroup(passed.get())) {
            groups.push_back(passed.get());
        }
    }
    groups.resize(std::min(groups.size(), static_cast<size_t>(PASSED_DESCRIPTORS_LIMIT)));
    PeerCredentials peer;
    // A peer that is not root, or whose credentials cannot be read, still gets the bytes, but
    // without the descriptors.
    const bool passGroups = !groups.empty() && getPeerCredentials(session->sendSocket.get(), &peer) == 0 && peer.uid == 0;
    size_t done = 0;
    // The descriptors go with the first write only. If it sends 10 of 30 bytes, the other 20
    // follow by plain send, as the groups would otherwise be passed twice. An interrupted first
    // write has sent nothing and is repeated with them.
    while (encoded == 0 && done < bytes.size()) {
        const ssize_t sent =
            done == 0 && passGroups
                ? sendWithDescriptors(session->sendSocket.get(), bytes.data(), bytes.size(), groups.data(),
                                      static_cast<int>(groups.size()))
                : send(session->sendSocket.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return -1;
        }
        done += static_cast<size_t>(sent);
    }
    return encoded;
}

// challengeSent tells which of the two steps this is. A null message, meaning the read failed,
// fails either step.
SessionInput takeHandshakeStep(DaemonSession* session, Message* message)
{
    if (!session->challengeSent) {
        KernelProtocol protocol;
        if (message == nullptr || decodeKernelProtocol(message, &protocol) != WireError::NONE ||
            protocol.version != KEXT_PROTOCOL_VERSION) {
            KEXT_WARNING("daemon (pid %d) did not open with the protocol message", session->pid);
            return SessionInput::HandshakeFailed;
        }
        if (getrandom(&session->challenge, sizeof session->challenge, 0) !=
            static_cast<ssize_t>(sizeof session->challenge)) {
            KEXT_ERROR("no random challenge: %s", strerror(errno));
            return SessionInput::HandshakeFailed;
        }
        const KernelChallenge challenge{static_cast<int32_t>(session->challenge)};
        if (sendForm(session->replySender, encodeKernelChallenge(challenge)) != 0) {
            return SessionInput::HandshakeFailed;
        }
        // Set only after the challenge has gone out. From here on receiveFromDaemon uses plain
        // recv and takes no more descriptors. The step's deadline starts afresh, but setupDeadline
        // keeps running from the session's start.
        session->challengeSent = true;
        session->stepDeadline = std::chrono::steady_clock::now() + HANDSHAKE_TIME_LIMIT;
        return SessionInput::Nothing;
    }
    KernelResponse response;
    const bool answered = message != nullptr && decodeKernelResponse(message, &response) == WireError::NONE;
    // The right response is the challenge with the mask's bits set: challenge 0x12345678 and mask
    // 0x0F require 0x1234567F. The cast makes the comparison unsigned, as the field is signed on
    // the wire.
    const bool accepted = answered && static_cast<uint32_t>(response.response) == (session->challenge | session->mask);
    // A readable but wrong response is told 0, a right one gets 1 with the features, and an
    // unreadable one gets no reply.
    if (answered && (accepted ? sendResultWithFeatures(session)
                              : sendForm(session->replySender, encodeKernelHandshakeResult(KernelHandshakeResult{0}))) != 0) {
        return SessionInput::HandshakeFailed;
    }
    if (!accepted) {
        KEXT_WARNING("daemon (pid %d) failed the handshake", session->pid);
        return SessionInput::HandshakeFailed;
    }
    return SessionInput::HandshakePassed;
}

}  // namespace

std::unique_ptr<DaemonSession> startDaemonSession(int sendSocket, int32_t pid, uint32_t mask)
{
    auto session = std::make_unique<DaemonSession>();
    // The session owns the socket from here on, so a failure below closes it too and the caller
    // must not.
    session->sendSocket.reset(sendSocket);
    session->pid = pid;
    session->mask = mask;
    const auto now = std::chrono::steady_clock::now();
    session->stepDeadline = now + HANDSHAKE_TIME_LIMIT;
    session->setupDeadline = now + 3 * HANDSHAKE_TIME_LIMIT;
    session->getter = createMessageGetter(RECEIVE_BUFFER_SIZE, defaultByteOrder(), receiveFromDaemon);
    session->replySender = createMessageSender(CODEC_BUFFER_SIZE, defaultByteOrder(), sendToDaemon);
    session->outboxSender = createMessageSender(CODEC_BUFFER_SIZE, defaultByteOrder(), appendToOutbox);
    // Checked once for all three, because endDaemonSession releases just those that were created.
    if (session->getter == nullptr || session->replySender == nullptr || session->outboxSender == nullptr) {
        KEXT_ERROR("out of memory for the daemon's codec");
        endDaemonSession(std::move(session));
        return nullptr;
    }
    // The getter and the outbox sender keep a plain pointer to the session. Moving the unique_ptr
    // is fine, but the object must outlive both. The reply sender holds the descriptor number
    // instead.
    session->getter->context = reinterpret_cast<int64_t>(session.get());
    session->replySender->context = sendSocket;
    session->outboxSender->context = reinterpret_cast<int64_t>(session.get());
    // The handshake's replies are a few bytes; a peer that does not read them is not waited for.
    setSendLimit(sendSocket, std::chrono::milliseconds(1000));
    return session;
}

SessionInput readSession(DaemonSession* session, Message** message)
{
    *message = getMessage(session->getter, &session->buffered);
    // After a failed read nothing may count as left over, or sessionHasBuffered would keep
    // announcing input.
    if (*message == nullptr) {
        session->buffered = 0;
    }
    if (session->state != SessionState::Handshaking) {
        return *message != nullptr ? SessionInput::Received : SessionInput::Closed;
    }
    // Handshake messages are used up and released here, and the caller gets only the outcome.
    // After the handshake the message is handed on, and releasing it is up to the caller.
    const SessionInput step = takeHandshakeStep(session, *message);
    if (*message != nullptr) {
        releaseMessage(message);
    }
    return step;
}

bool sessionHasBuffered(const DaemonSession* session)
{
    // These bytes have already left the socket, so poll does not show them. A caller that relied
    // on sessionReadable alone could leave a complete message lying in the getter.
    return session->buffered > 0;
}

bool sessionReadable(const DaemonSession* session)
{
    pollfd ready{session->sendSocket.get(), POLLIN, 0};
    // A hangup or an error also counts as readable, so that the next read finds the end of the
    // stream. A failed poll counts as not readable.
    return poll(&ready, 1, 0) > 0;
}

bool sessionOutboxHasRoom(const DaemonSession* session, size_t bytes)
{
    // Bytes already sent but not yet trimmed do not count: with 5000 in the outbox and 2000 sent,
    // 100 more make 3100. Reaching the limit exactly is allowed.
    return session->outbox.size() - session->outboxSent + bytes <= OUTBOX_LIMIT;
}

int queueSessionMessage(DaemonSession* session, Message* message)
{
    const size_t before = session->outbox.size();
    if (sendMessage(session->outboxSender, message) != 0) {
        // A failed encoding may already have appended part of the message, and sending that part
        // would garble the stream. The total is corrected before the resize, because the
        // difference needs the grown size.
        session->outboxQueuedTotal -= session->outbox.size() - before;
        session->outbox.resize(before);
        return -1;
    }
    return 0;
}

void noteAskedInOutbox(DaemonSession* session, int32_t authId)
{
    // The mark is the stream position just after the last queued byte, so this must be called
    // right after the id's message is queued and before the next one.
    session->askedOnceSent.emplace_back(session->outboxQueuedTotal, authId);
}

void takeAskedAuthorizations(DaemonSession* session, std::vector<int32_t>* asked)
{
    auto& waiting = session->askedOnceSent;
    // The marks never decrease, so the first one not yet reached ends the search. With marks 120
    // and 250 and 200 bytes sent, the first id is handed over and the second waits for the rest of
    // its message.
    while (!waiting.empty() && waiting.front().first <= session->outboxSentTotal) {
        asked->push_back(waiting.front().second);
        waiting.pop_front();
    }
}

void queueHeartbeatIfDue(DaemonSession* session, std::chrono::steady_clock::time_point now)
{
    if (session->state != SessionState::Delivering || session->reportsClosed || now < session->heartbeatDue) {
        return;
    }
    // Moved on before the room check, so a full outbox skips this beat instead of trying again on
    // each call. Counting from `now` keeps a late beat from being followed by a burst.
    session->heartbeatDue = now + std::chrono::milliseconds(KEXT_HEARTBEAT_PERIOD_MS);
    constexpr size_t HEARTBEAT_BYTES = 16;  // a function id without a value, with room to spare
    if (!sessionOutboxHasRoom(session, HEARTBEAT_BYTES)) {
        return;
    }
    const MessagePtr beat = encodeKernelHeartbeat(KernelHeartbeat{});
    // Only memory can fail here, and the next beat follows.
    if (beat != nullptr) {
        (void)queueSessionMessage(session, beat.get());
    }
}

int flushSessionOutbox(DaemonSession* session)
{
    // Without a receive socket, or once reports are closed, nothing is sent and the result is
    // still 0. A full socket also gives 0, and the rest stays for a later call; -1 means that
    // sending failed.
    while (session->receiveSocket.get() >= 0 && !session->reportsClosed && session->outboxSent < session->outbox.size()) {
        const ssize_t sent = send(session->receiveSocket.get(), session->outbox.data() + session->outboxSent,
                                  session->outbox.size() - session->outboxSent,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            return -1;
        }
        // outboxSent is a position in the present buffer and goes back to 0 when it is trimmed;
        // outboxSentTotal only grows and is what the marks are compared with.
        session->outboxSent += static_cast<size_t>(sent);
        session->outboxSentTotal += static_cast<uint64_t>(sent);
    }
    // Trimming waits until more than half is sent, so each trim moves fewer bytes than it drops.
    // Of 10000 bytes with 6000 sent, 4000 move to the front; with 4000 sent, nothing moves yet.
    if (session->outboxSent == session->outbox.size()) {
        session->outbox.clear();
        session->outboxSent = 0;
    } else if (session->outboxSent > session->outbox.size() / 2) {
        session->outbox.erase(0, session->outboxSent);
        session->outboxSent = 0;
    }
    return 0;
}

bool sessionOutboxEmpty(const DaemonSession* session)
{
    return session->outboxSent == session->outbox.size();
}

size_t sessionOutboxBytes(const DaemonSession* session)
{
    return session->outbox.size() - session->outboxSent;
}

void endDaemonSession(std::unique_ptr<DaemonSession> session)
{
    if (!session) {
        return;
    }
    // Descriptors still held for takeover are closed before the shutdown below can wake the
    // daemon. Bytes left in the outbox are dropped, not flushed.
    session->passedToUs.clear();
    // The shutdown tells the daemon at once, even if it still holds a copy of a descriptor.
    for (UniqueFd* socket : {&session->sendSocket, &session->receiveSocket}) {
        if (*socket) {
            shutdown(socket->get(), SHUT_RDWR);
            socket->reset();
        }
    }
    // The null checks serve a session that startDaemonSession could build only in part. The codecs
    // are released while the session they point to still exists; it is freed when this function
    // returns.
    if (session->getter != nullptr) {
        releaseMessageGetter(&session->getter);
    }
    if (session->replySender != nullptr) {
        releaseMessageSender(&session->replySender);
    }
    if (session->outboxSender != nullptr) {
        releaseMessageSender(&session->outboxSender);
    }
}
