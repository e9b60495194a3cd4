// SPDX-License-Identifier: Apache-2.0
/*
 * One daemon's connection to the stand-in, served by the main loop alone. The daemon's first
 * connection (the send socket) carries the handshake (protocol, a fresh random challenge, the
 * response checked against challenge | mask, the result byte) and then every message the daemon
 * sends; the loop reads it when poll says it is readable, and never waits for the start of a
 * message. The second connection (the receive socket) is written without blocking from the
 * session's outbox, which batches every report of a turn into as few sends as the socket takes.
 */
#pragma once

#include <chrono>
#include <deque>
#include <utility>
#include <vector>
#include <cstdint>
#include <memory>
#include <string>

#include "core/unique_fd.h"
#include "messages/data_holder.h"
#include "messages/message_getter.h"
#include "messages/message_sender.h"

// Each step of a daemon's connecting may take this long: the protocol message after the connect,
// the response after the challenge, the receive connection and the install after the result.
// The daemon waits for each of this side's answers as long, so neither side holds the other
// longer than a step, and a peer that says nothing holds the one place for a daemon no longer.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIME_LIMIT{2000};
// The encoded reports that may wait for a daemon that reads slowly; past this, further events are
// held back unread (see file_events.cpp) rather than queued without bound.
inline constexpr size_t OUTBOX_LIMIT = 8 * 1024 * 1024;

enum class SessionState { Handshaking, AwaitingInstall, Delivering };

// What one read of the send socket brought.
enum class SessionInput {
    Nothing,          // a handshake step was taken, or nothing complete has come yet
    HandshakePassed,  // the response was right; the result 1 has been sent
    HandshakeFailed,  // logged; the session must end
    Received,         // a message of the daemon
    Closed,           // end of stream, a broken connection or a message that cannot be read
};

struct DaemonSession {
    UniqueFd sendSocket;
    UniqueFd receiveSocket;
    int32_t pid = 0;
    uint32_t mask = 0;

    SessionState state = SessionState::Handshaking;
    bool challengeSent = false;
    uint32_t challenge = 0;
    // The current handshake step must be done by stepDeadline, connecting by setupDeadline (one
    // step after the result, and three after the connect at most).
    std::chrono::steady_clock::time_point stepDeadline;
    std::chrono::steady_clock::time_point setupDeadline;
    MessageGetter* getter = nullptr;        // the send socket's messages
    MessageSender* replySender = nullptr;   // the handshake's replies on the send socket
    int buffered = 0;                       // bytes of later messages the getter holds already

    std::string outbox;
    size_t outboxSent = 0;
    MessageSender* outboxSender = nullptr;
    // Bytes ever queued into and sent from the outbox, and the authorizations whose reports end
    // at a given count of queued bytes: an authorization counts as asked once its bytes are sent.
    uint64_t outboxQueuedTotal = 0;
    uint64_t outboxSentTotal = 0;
    std::deque<std::pair<uint64_t, int32_t>> askedOnceSent;
    // When the next heartbeat (FN_KERNEL_HEARTBEAT) is due, once the session delivers.
    std::chrono::steady_clock::time_point heartbeatDue{};
    // The daemon stopped reading reports (its receive connection broke) but may still answer on
    // the send connection: no more reports are made, and its answers still count.
    bool reportsClosed = false;
    bool stopSent = false;
    // The stand-in's fanotify groups, in the kernel's order of visits (not owned): a copy goes to
    // a daemon whose uid is 0 with the handshake's result, so that the groups, their marks and
    // the opens waiting in them outlive a stand-in that dies (the daemon keeps them for a while).
    std::vector<int> passedGroups;
    // What the daemon passed with its first message (owned until taken over or closed): the
    // groups of a stand-in that died.
    std::vector<UniqueFd> passedToUs;
};

// Starts a session on an accepted send socket (the session owns it from now on). Null after
// logging when it cannot be started (the socket is closed then).
std::unique_ptr<DaemonSession> startDaemonSession(int sendSocket, int32_t pid, uint32_t mask);
// Reads what the send socket has (call it when poll finds it readable, or while
// sessionHasBuffered): one handshake step, or one message of the daemon into *message (owned by
// the caller). Once a message has begun, its rest is waited for briefly.
SessionInput readSession(DaemonSession* session, Message** message);
// True when the getter holds bytes of a message that poll would not announce.
bool sessionHasBuffered(const DaemonSession* session);
// True when the send socket has bytes to read (or its end) now: a poll that does not wait.
bool sessionReadable(const DaemonSession* session);
// Encodes one message into the outbox. 0, or -1 when the outbox is full or encoding failed
// (nothing of the message is left in the outbox then).
int queueSessionMessage(DaemonSession* session, Message* message);
// Notes that the authorization's reports are the last queued so far; it is asked once they are sent.
void noteAskedInOutbox(DaemonSession* session, int32_t authId);
// The authorizations whose reports have all been sent since the last call.
void takeAskedAuthorizations(DaemonSession* session, std::vector<int32_t>* asked);
// True when `bytes` more fit in the outbox.
bool sessionOutboxHasRoom(const DaemonSession* session, size_t bytes);
// Queues a heartbeat into the outbox when one is due at `now` (it is the caller's word that its
// loop serves), and makes the next due KEXT_HEARTBEAT_PERIOD_MS later. Only while the session
// delivers; a daemon that reads nothing gets no more once the outbox is full.
void queueHeartbeatIfDue(DaemonSession* session, std::chrono::steady_clock::time_point now);
// Writes what the receive socket takes now. 0, or -1 when the connection broke.
int flushSessionOutbox(DaemonSession* session);
bool sessionOutboxEmpty(const DaemonSession* session);
// The bytes queued and not yet taken by the receive socket.
size_t sessionOutboxBytes(const DaemonSession* session);
// Shuts both connections down and closes everything. Accepts null.
void endDaemonSession(std::unique_ptr<DaemonSession> session);
