#include "kext/daemon_session.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/protocol.h"
#include "kext/standin_log.h"
#include "messages/buffer.h"
#include "messages/message_getter.h"

namespace {

constexpr int CODEC_BUFFER_SIZE = 4096;

int receiveFromDaemon(void* space, size_t room, MessageGetter* getter)
{
    const int fd = static_cast<int>(getter->context);
    ssize_t got = 0;
    do {
        got = recv(fd, space, room, 0);
    } while (got < 0 && errno == EINTR);
    // 0 is the end of the stream: the getter must give up, not call again.
    return got > 0 ? static_cast<int>(got) : -1;
}

int sendToDaemon(const void* data, size_t length, MessageSender* sender)
{
    const int fd = static_cast<int>(sender->context);
    ssize_t sent = 0;
    do {
        sent = send(fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent > 0 ? static_cast<int>(sent) : -1;
}

int appendToOutbox(const void* data, size_t length, MessageSender* sender)
{
    auto* session = reinterpret_cast<DaemonSession*>(sender->context);
    session->outbox.append(static_cast<const char*>(data), length);
    return static_cast<int>(length);
}

void setReceiveLimit(int fd, std::chrono::milliseconds limit)
{
    struct timeval time{};
    time.tv_sec = static_cast<time_t>(limit.count() / 1000);
    time.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time);
}

void pushItem(DaemonSession* session, SessionNote note, Message* message)
{
    {
        std::lock_guard<std::mutex> hold(session->inboxLock);
        session->inbox.push_back(SessionItem{note, message});
    }
    const uint64_t one = 1;
    ssize_t ignored = write(session->wakeFd, &one, sizeof one);
    (void)ignored;
}

// Reads one message that must carry `function` and an int; 0 with *value, or -1.
int readIntMessage(MessageGetter* getter, int16_t function, int32_t* value)
{
    Message* message = getMessage(getter, nullptr);
    if (message == nullptr) {
        return -1;
    }
    int result = -1;
    if ((message->header & MESSAGE_HAS_FUNCTION) != 0 && message->functionID == function &&
        getMessageType(message) == TYPE_INT) {
        *value = message->holder->value.intValue;
        result = 0;
    }
    releaseMessage(&message);
    return result;
}

bool runHandshake(DaemonSession* session, MessageGetter* getter, MessageSender* sender)
{
    int32_t version = 0;
    if (readIntMessage(getter, FN_PROTOCOL, &version) != 0 || version != KEXT_PROTOCOL_VERSION) {
        KEXT_WARNING("daemon (pid %d) did not open with the protocol message", session->pid);
        return false;
    }
    uint32_t challenge = 0;
    if (getrandom(&challenge, sizeof challenge, 0) != static_cast<ssize_t>(sizeof challenge)) {
        KEXT_ERROR("no random challenge: %s", strerror(errno));
        return false;
    }
    const int32_t challengeValue = static_cast<int32_t>(challenge);
    if (sendValue(sender, TYPE_INT, &challengeValue) != 0) {
        return false;
    }
    int32_t response = 0;
    const bool answered = readIntMessage(getter, FN_HANDSHAKE_RESPONSE, &response) == 0;
    const bool accepted = answered && static_cast<uint32_t>(response) == (challenge | session->mask);
    const int8_t result = accepted ? 1 : 0;
    if (answered && sendValue(sender, TYPE_BYTE, &result) != 0) {
        return false;
    }
    if (!accepted) {
        KEXT_WARNING("daemon (pid %d) failed the handshake", session->pid);
    }
    return accepted;
}

void readDaemon(DaemonSession* session)
{
    MessageGetter* getter = createMessageGetter(CODEC_BUFFER_SIZE, defaultByteOrder(), receiveFromDaemon);
    MessageSender* sender = createMessageSender(CODEC_BUFFER_SIZE, defaultByteOrder(), sendToDaemon);
    if (getter == nullptr || sender == nullptr) {
        KEXT_ERROR("out of memory for the daemon's codec");
        pushItem(session, SessionNote::HandshakeFailed, nullptr);
    } else {
        getter->context = session->sendSocket;
        sender->context = session->sendSocket;
        setReceiveLimit(session->sendSocket, HANDSHAKE_TIME_LIMIT);
        if (!runHandshake(session, getter, sender)) {
            pushItem(session, SessionNote::HandshakeFailed, nullptr);
        } else {
            setReceiveLimit(session->sendSocket, std::chrono::milliseconds(0));
            pushItem(session, SessionNote::HandshakePassed, nullptr);
            while (Message* message = getMessage(getter, nullptr)) {
                pushItem(session, SessionNote::Received, message);
            }
            pushItem(session, SessionNote::Closed, nullptr);
        }
    }
    if (getter != nullptr) {
        releaseMessageGetter(&getter);
    }
    if (sender != nullptr) {
        releaseMessageSender(&sender);
    }
}

}  // namespace

std::unique_ptr<DaemonSession> startDaemonSession(int sendSocket, int32_t pid, uint32_t mask)
{
    auto session = std::make_unique<DaemonSession>();
    session->sendSocket = sendSocket;
    session->pid = pid;
    session->mask = mask;
    session->setupDeadline = std::chrono::steady_clock::now() + 2 * HANDSHAKE_TIME_LIMIT;
    session->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    session->outboxSender = createMessageSender(CODEC_BUFFER_SIZE, defaultByteOrder(), appendToOutbox);
    if (session->wakeFd < 0 || session->outboxSender == nullptr) {
        KEXT_ERROR("cannot start a daemon session: %s", strerror(errno));
        endDaemonSession(std::move(session));
        return nullptr;
    }
    session->outboxSender->context = reinterpret_cast<int64_t>(session.get());
    try {
        session->reader = std::thread(readDaemon, session.get());
    } catch (const std::system_error& error) {
        KEXT_ERROR("cannot start the daemon reader: %s", error.what());
        endDaemonSession(std::move(session));
        return nullptr;
    }
    return session;
}

void takeSessionItems(DaemonSession* session, std::deque<SessionItem>* items)
{
    uint64_t count = 0;
    ssize_t ignored = read(session->wakeFd, &count, sizeof count);
    (void)ignored;
    std::lock_guard<std::mutex> hold(session->inboxLock);
    while (!session->inbox.empty()) {
        items->push_back(session->inbox.front());
        session->inbox.pop_front();
    }
}

bool sessionOutboxHasRoom(const DaemonSession* session, size_t bytes)
{
    return session->outbox.size() - session->outboxSent + bytes <= OUTBOX_LIMIT;
}

int queueSessionMessage(DaemonSession* session, Message* message)
{
    const size_t before = session->outbox.size();
    if (sendMessage(session->outboxSender, message) != 0) {
        session->outbox.resize(before);
        return -1;
    }
    return 0;
}

int flushSessionOutbox(DaemonSession* session)
{
    while (session->receiveSocket >= 0 && session->outboxSent < session->outbox.size()) {
        const ssize_t sent = send(session->receiveSocket, session->outbox.data() + session->outboxSent,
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
        session->outboxSent += static_cast<size_t>(sent);
    }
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
    // The shutdown wakes the reader out of its blocking receive and tells the daemon at once.
    if (session->sendSocket >= 0) {
        shutdown(session->sendSocket, SHUT_RDWR);
    }
    if (session->receiveSocket >= 0) {
        shutdown(session->receiveSocket, SHUT_RDWR);
    }
    if (session->reader.joinable()) {
        session->reader.join();
    }
    for (SessionItem& item : session->inbox) {
        if (item.message != nullptr) {
            releaseMessage(&item.message);
        }
    }
    session->inbox.clear();
    if (session->outboxSender != nullptr) {
        releaseMessageSender(&session->outboxSender);
    }
    if (session->sendSocket >= 0) {
        close(session->sendSocket);
    }
    if (session->receiveSocket >= 0) {
        close(session->receiveSocket);
    }
    if (session->wakeFd >= 0) {
        close(session->wakeFd);
    }
}
