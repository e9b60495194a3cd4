/*
 * One daemon's connection to the stand-in. The daemon's first connection (the send socket) is
 * read by the session's reader thread: it runs the handshake on it (protocol, a fresh random
 * challenge, the response checked against challenge | mask, the result byte) and then passes
 * every message the daemon sends to the main loop through the session's inbox, waking it with an
 * eventfd. The second connection (the receive socket) is written by the main loop alone, without
 * blocking, from the session's outbox. The main loop owns the session and ends it; the reader
 * thread touches only the send socket, its own codec objects and the inbox under `inboxLock`.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "messages/data_holder.h"
#include "messages/message_sender.h"

inline constexpr std::chrono::milliseconds HANDSHAKE_TIME_LIMIT{5000};
// The encoded reports that may wait for a daemon that reads slowly; past this, further events are
// held back unread (see standin.cpp) rather than queued without bound.
inline constexpr size_t OUTBOX_LIMIT = 8 * 1024 * 1024;

enum class SessionNote { HandshakePassed, HandshakeFailed, Received, Closed };

struct SessionItem {
    SessionNote note;
    Message* message;  // owned, for Received
};

enum class SessionState { Handshaking, AwaitingInstall, Delivering };

struct DaemonSession {
    int sendSocket = -1;
    int receiveSocket = -1;
    int32_t pid = 0;
    uint32_t mask = 0;
    int wakeFd = -1;

    std::thread reader;
    std::mutex inboxLock;
    std::deque<SessionItem> inbox;

    // Main loop only.
    SessionState state = SessionState::Handshaking;
    std::chrono::steady_clock::time_point setupDeadline;
    std::string outbox;
    size_t outboxSent = 0;
    MessageSender* outboxSender = nullptr;
    bool stopSent = false;
};

// Starts a session on an accepted send socket (the session owns it from now on) and its reader
// thread. Null after logging when it cannot be started (the socket is closed then).
std::unique_ptr<DaemonSession> startDaemonSession(int sendSocket, int32_t pid, uint32_t mask);
// Moves what the reader has passed on into `items`; clears the wake counter.
void takeSessionItems(DaemonSession* session, std::deque<SessionItem>* items);
// Encodes one message into the outbox. 0, or -1 when the outbox is full or encoding failed
// (nothing of the message is left in the outbox then).
int queueSessionMessage(DaemonSession* session, Message* message);
// True when `bytes` more fit in the outbox.
bool sessionOutboxHasRoom(const DaemonSession* session, size_t bytes);
// Writes what the receive socket takes now. 0, or -1 when the connection broke.
int flushSessionOutbox(DaemonSession* session);
bool sessionOutboxEmpty(const DaemonSession* session);
// The bytes queued and not yet taken by the receive socket.
size_t sessionOutboxBytes(const DaemonSession* session);
// Shuts both connections down, joins the reader, closes everything, frees what is left in the
// inbox. Accepts null.
void endDaemonSession(std::unique_ptr<DaemonSession> session);
