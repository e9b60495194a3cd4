// SPDX-License-Identifier: Apache-2.0
#include "client/quorin_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "messages/buffer.h"
#include "messages/message_getter.h"
#include "messages/message_sender.h"
#include "platform/unix_socket.h"
#include "wire/client_answers.h"
#include "wire/client_requests.h"

namespace {

constexpr int CODEC_BUFFER_SIZE = 4096;
// How long the rest of a message that has begun to arrive may take.
constexpr int PARTIAL_MESSAGE_LIMIT_MS = 5000;
// How long a request waits for its confirmation. The daemon confirms after passing the request
// to the kernel extension, which takes milliseconds.
constexpr int CONFIRMATION_LIMIT_MS = 10000;

using Clock = std::chrono::steady_clock;

}  // namespace

struct QuorinClient {
    int socket = -1;
    MessageSender* sender = nullptr;
    MessageGetter* getter = nullptr;
    int buffered = 0;     // bytes of later messages the getter holds already
    bool broken = false;  // the stream is out of step or closed
    // The next receive waits for the message to begin, without a limit (readMessage).
    bool receiveWaits = false;
    // The next receive takes what is there and waits for nothing: a read that may not wait, most
    // often after the caller's own poll found the socket readable. foundNothing says that it
    // found no bytes, which is no broken stream.
    bool receiveTries = false;
    bool foundNothing = false;
    // What came while a request waited for its confirmation, in order: reports, and the daemon's
    // word on reports it dropped (dropped > 0).
    struct Kept {
        QuorinEvent event;
        int32_t dropped = 0;
    };
    std::deque<Kept> events;
    // What the last FN_REPORTS_DROPPED said (quorinDroppedReports).
    int64_t lastDropped = 0;
    // The ids of the events this connection registered and has not withdrawn: the daemon drops a
    // connection that withdraws any other, and confirms no withdrawal, so the library refuses
    // an unknown id itself.
    std::unordered_set<int32_t> eventIds;
};

namespace {

// Returns 0 as soon as poll reports anything, a hangup included; the receive that follows finds
// out what it was. A negative timeoutMs waits without limit.
int waitReadable(int socket, int timeoutMs)
{
    pollfd fd{socket, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&fd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // poll does not set errno when the time runs out, so ETIMEDOUT is stored for the callers that
    // pass errno on.
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return ready < 0 ? -1 : 0;
}

int receiveFromDaemon(void* space, size_t room, MessageGetter* getter)
{
    QuorinClient* client = reinterpret_cast<QuorinClient*>(getter->context);
    const int socket = client->socket;
    ssize_t got = 0;
    if (client->receiveWaits) {
        // The socket blocks (unless its user made it not to): the receive itself is the wait for
        // the message to begin, one call instead of a poll and a receive.
        client->receiveWaits = false;
        got = receiveRetrying(socket, space, room);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitReadable(socket, -1) != 0) {
                return -1;
            }
            got = receiveRetrying(socket, space, room);
        }
        return got > 0 ? static_cast<int>(got) : -1;
    }
    if (client->receiveTries) {
        client->receiveTries = false;
        do {
            got = recv(socket, space, room, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        client->foundNothing = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return got > 0 ? static_cast<int>(got) : -1;
    }
    // Mostly the bytes are there already (the caller waited for the message to begin): take
    // them without a second wait, and wait only when they are not.
    do {
        got = recv(socket, space, room, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitReadable(socket, PARTIAL_MESSAGE_LIMIT_MS) != 0) {
            return -1;
        }
        got = receiveRetrying(socket, space, room);
    }
    return got > 0 ? static_cast<int>(got) : -1;
}

// The sender's context holds the socket number itself. A short send is returned as its count, not
// as a failure.
int sendToDaemon(const void* data, size_t length, MessageSender* sender)
{
    const int socket = static_cast<int>(sender->context);
    const ssize_t sent = sendWithoutSignal(socket, data, length);
    return sent > 0 ? static_cast<int>(sent) : -1;
}

int sendRequest(QuorinClient* client, const ClientRequest& request)
{
    if (client == nullptr || client->broken) {
        errno = client == nullptr ? EINVAL : ECONNRESET;
        return -1;
    }
    const MessagePtr message = encodeClientRequest(request);
    if (message == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (sendMessage(client->sender, message.get()) != 0) {
        client->broken = true;
        errno = ECONNRESET;
        return -1;
    }
    return 0;
}

// The next message, waiting at most timeoutMs for its first byte. Null with errno.
Message* readMessage(QuorinClient* client, int timeoutMs)
{
    if (client->broken) {
        errno = ECONNRESET;
        return nullptr;
    }
    if (client->buffered == 0) {
        // Without a limit the getter's first receive waits; without time to wait it only takes
        // what is there; with a limit, poll keeps it.
        if (timeoutMs < 0) {
            client->receiveWaits = true;
        } else if (timeoutMs == 0) {
            client->receiveTries = true;
        } else if (waitReadable(client->socket, timeoutMs) != 0) {
            return nullptr;
        }
    }
    Message* message = getMessage(client->getter, &client->buffered);
    client->receiveWaits = false;
    client->receiveTries = false;
    if (message == nullptr && client->foundNothing) {
        client->foundNothing = false;
        errno = ETIMEDOUT;
        return nullptr;
    }
    if (message == nullptr) {
        // Messages carry no length, so after a failed read the stream cannot be trusted again.
        client->broken = true;
        errno = ECONNRESET;
    }
    return message;
}

// An FN_EVENT message's report, as the library hands it out.
bool parseEvent(const Message* message, QuorinEvent* event)
{
    ClientEventReport report;
    if (decodeClientEvent(message, &report) != WireError::NONE) {
        return false;
    }
    *event = QuorinEvent{report.registrationId, report.flags, report.authId, report.pid, report.uid, report.device,
                         report.inode, report.mode, std::move(report.path), std::move(report.newPath),
                         std::move(report.execPath)};
    return true;
}

// Whether the message is the daemon's FN_REPORTS_DROPPED; its count into *count.
bool droppedCount(const Message* message, int32_t* count)
{
    ReportsDropped dropped;
    if (decodeReportsDropped(message, &dropped) != WireError::NONE || dropped.count <= 0) {
        return false;
    }
    *count = dropped.count;
    return true;
}

// The daemon dropped `count` reports for this client: the caller learns it from errno.
int reportDropped(QuorinClient* client, int32_t count)
{
    client->lastDropped = count;
    errno = EOVERFLOW;
    return -1;
}

// Waits for the next confirmation, keeping the reports that come before it. 0 or -1.
int waitConfirmation(QuorinClient* client, int32_t* value)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CONFIRMATION_LIMIT_MS);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        Message* message = readMessage(client, static_cast<int>(left.count()));
        if (message == nullptr) {
            return -1;
        }
        Confirmation confirmation;
        const bool confirmed = decodeConfirmation(message, &confirmation) == WireError::NONE;
        if (confirmed) {
            *value = confirmation.value;
        } else if (carriesFunction(message, FN_EVENT)) {
            QuorinEvent event;
            if (parseEvent(message, &event)) {
                client->events.push_back({std::move(event), 0});
            }
        } else if (int32_t dropped = 0; droppedCount(message, &dropped)) {
            client->events.push_back({QuorinEvent{}, dropped});
        }
        releaseMessage(&message);
        if (confirmed) {
            return 0;
        }
    }
}

// Also accepts a half-built client, as quorinConnect passes when a socket or codec object could
// not be made.
void releaseClient(QuorinClient* client)
{
    if (client->sender != nullptr) {
        releaseMessageSender(&client->sender);
    }
    if (client->getter != nullptr) {
        releaseMessageGetter(&client->getter);
    }
    if (client->socket >= 0) {
        close(client->socket);
    }
    delete client;
}

}  // namespace

QuorinClient* quorinConnect(const char* socketPath)
{
    const char* path = socketPath != nullptr ? socketPath : CLIENT_SOCKET_PATH;
    sockaddr_un address{};
    socklen_t addressLength = 0;
    if (fillUnixAddress(path, &address, &addressLength) != 0) {
        return nullptr;
    }

    auto* client = new QuorinClient;
    client->socket = openStreamSocket(false);
    client->sender = createMessageSender(CODEC_BUFFER_SIZE, defaultByteOrder(), sendToDaemon);
    client->getter = createMessageGetter(CODEC_BUFFER_SIZE, defaultByteOrder(), receiveFromDaemon);
    if (client->socket < 0 || client->sender == nullptr || client->getter == nullptr) {
        const int error = client->socket < 0 ? errno : ENOMEM;
        releaseClient(client);
        errno = error;
        return nullptr;
    }
    client->sender->context = client->socket;
    client->getter->context = reinterpret_cast<intptr_t>(client);
    // The library writes nothing: a closed or broken connection is its caller's to report.
    client->sender->quiet = true;
    client->getter->quiet = true;

    int connected = 0;
    do {
        connected = connect(client->socket, reinterpret_cast<const sockaddr*>(&address), addressLength);
    } while (connected != 0 && errno == EINTR);
    int32_t answer = -1;
    if (connected != 0 || sendRequest(client, ProtocolRequest{PROTOCOL_VERSION}) != 0 ||
        sendRequest(client, RegisterClientRequest{static_cast<int32_t>(getpid())}) != 0 ||
        waitConfirmation(client, &answer) != 0) {
        const int error = errno;
        releaseClient(client);
        errno = error;
        return nullptr;
    }
    if (answer != 0) {
        releaseClient(client);
        errno = EACCES;
        return nullptr;
    }
    return client;
}

// Clearing the caller's pointer makes a second close do nothing.
void quorinClose(QuorinClient** client)
{
    if (client == nullptr || *client == nullptr) {
        return;
    }
    releaseClient(*client);
    *client = nullptr;
}

int quorinSocket(const QuorinClient* client)
{
    return client != nullptr ? client->socket : -1;
}

// To be asked before sleeping in poll: what is counted here has already left the socket, which
// need not become readable for it.
bool quorinHasBufferedEvents(const QuorinClient* client)
{
    return client != nullptr && (!client->events.empty() || client->buffered > 0);
}

int quorinRegisterEvent(QuorinClient* client, int32_t flags, const char* path, int32_t* eventId)
{
    if (path == nullptr || eventId == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int sent = sendRequest(client, RegisterEventRequest{flags, path});
    int32_t answer = -1;
    if (sent != 0 || waitConfirmation(client, &answer) != 0) {
        return -1;
    }
    if (answer == RESULT_DUPLICATE) {
        errno = EEXIST;
        return -1;
    }
    if (answer <= 0) {
        errno = EIO;
        return -1;
    }
    client->eventIds.insert(answer);
    *eventId = answer;
    return 0;
}

int quorinModifyEvent(QuorinClient* client, int32_t eventId, int32_t flags)
{
    const int sent = sendRequest(client, ModifyEventRequest{eventId, flags});
    int32_t answer = -1;
    if (sent != 0 || waitConfirmation(client, &answer) != 0) {
        return -1;
    }
    if (answer == 0) {
        return 0;
    }
    errno = answer == 1 ? ENOENT : EIO;
    return -1;
}

int quorinDeregisterEvent(QuorinClient* client, int32_t eventId)
{
    if (client != nullptr && !client->broken && client->eventIds.count(eventId) == 0) {
        errno = ENOENT;
        return -1;
    }
    if (sendRequest(client, DeregisterEventRequest{eventId}) != 0) {
        return -1;
    }
    client->eventIds.erase(eventId);
    return 0;
}

int quorinReadEvent(QuorinClient* client, QuorinEvent* event, int timeoutMs)
{
    if (client == nullptr || event == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!client->events.empty()) {
        QuorinClient::Kept kept = std::move(client->events.front());
        client->events.pop_front();
        if (kept.dropped > 0) {
            return reportDropped(client, kept.dropped);
        }
        *event = std::move(kept.event);
        return 0;
    }
    const Clock::time_point deadline =
        timeoutMs >= 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point::max();
    while (true) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        Message* message = readMessage(client, wait);
        if (message == nullptr) {
            return -1;
        }
        // A confirmation without a waiting request answers nobody; it is dropped.
        const bool isEvent = carriesFunction(message, FN_EVENT);
        const bool parsed = isEvent && parseEvent(message, event);
        int32_t dropped = 0;
        const bool lost = !isEvent && droppedCount(message, &dropped);
        releaseMessage(&message);
        if (lost) {
            return reportDropped(client, dropped);
        }
        if (parsed) {
            return 0;
        }
        if (isEvent) {
            errno = EPROTO;
            return -1;
        }
    }
}

int64_t quorinDroppedReports(const QuorinClient* client)
{
    return client != nullptr ? client->lastDropped : 0;
}

int quorinAnswer(QuorinClient* client, int32_t authId, int answer)
{
    if (answer != FN_AUTH_ALLOW && answer != FN_AUTH_DENY && answer != FN_AUTH_DEFAULT) {
        errno = EINVAL;
        return -1;
    }
    return sendRequest(client, AnswerRequest{static_cast<int16_t>(answer), authId});
}
