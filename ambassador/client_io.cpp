// Sending to and reading from one client through the service's shared sender and getter, each
// operation bounded in time so that no client can hold registryLock for long: the socket's own
// time limits bound each system call, and a deadline per message bounds the calls together.

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ambassador/service.h"
#include "core/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// One send or one read in progress, under registryLock. While no operation is active (a caller
// that uses the sender or getter directly), only the sockets' own limits apply.
struct Operation {
    bool active = false;
    bool firstCall = true;
    bool shortened = false;
    Clock::time_point deadline;
};

Operation sendOperation;
Operation receiveOperation;

int setTimeLimit(int socket, int option, std::chrono::microseconds limit)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

void beginOperation(Operation& operation)
{
    operation.active = true;
    operation.firstCall = true;
    operation.shortened = false;
    operation.deadline = Clock::now() + std::chrono::milliseconds(CLIENT_IO_LIMIT_MS);
}

void endOperation(Operation& operation, int socket, int option)
{
    if (operation.shortened) {
        setTimeLimit(socket, option, std::chrono::milliseconds(CLIENT_IO_LIMIT_MS));
    }
    operation.active = false;
}

// Before a system call of an operation: -1 with errno ETIMEDOUT once the deadline has passed.
// The first call runs under the socket's full limit, which ends with the deadline; a later call
// (after partial progress) gets only the time that is left.
int prepareCall(Operation& operation, int socket, int option)
{
    if (!operation.active) {
        return 0;
    }
    if (operation.firstCall) {
        operation.firstCall = false;
        return 0;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(operation.deadline - Clock::now());
    if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    // A zero limit would mean no limit at all; left is at least one microsecond here.
    setTimeLimit(socket, option, left);
    operation.shortened = true;
    return 0;
}

}  // namespace

int prepareClientSocket(int socket)
{
    const auto limit = std::chrono::milliseconds(CLIENT_IO_LIMIT_MS);
    if (setTimeLimit(socket, SO_SNDTIMEO, limit) == -1 || setTimeLimit(socket, SO_RCVTIMEO, limit) == -1) {
        return -1;
    }
    return 0;
}

int clientSend(const void* data, size_t length, MessageSender* sender)
{
    const int socket = static_cast<int>(sender->context);
    ssize_t sent = -1;
    if (prepareCall(sendOperation, socket, SO_SNDTIMEO) == 0) {
        do {
            sent = send(socket, data, length, MSG_NOSIGNAL);
        } while (sent == -1 && errno == EINTR);
    }
    if (sent == -1) {
        logLine(stderr, "[quorind] ERROR (%d): send: %s\n", __LINE__, strerror(errno));
        return -1;
    }
    return static_cast<int>(sent);
}

int clientReceive(void* space, size_t room, MessageGetter* getter)
{
    const int socket = static_cast<int>(getter->context);
    ssize_t received = -1;
    if (prepareCall(receiveOperation, socket, SO_RCVTIMEO) == 0) {
        do {
            received = recv(socket, space, room, 0);
        } while (received == -1 && errno == EINTR);
    }
    if (received == 0) {
        return -1;
    }
    if (received == -1) {
        logLine(stderr, "[quorind] ERROR (%d): recv: %s\n", __LINE__, strerror(errno));
        return -1;
    }
    return static_cast<int>(received);
}

int sendToClient(ClientRecord* client, Message* message)
{
    clientSender->context = client->socket;
    beginOperation(sendOperation);
    const int result = sendMessage(clientSender, message);
    endOperation(sendOperation, client->socket, SO_SNDTIMEO);
    return result;
}

Message* readFromClient(ClientRecord* client, int* remaining)
{
    clientGetter->context = client->socket;
    beginOperation(receiveOperation);
    Message* message = getMessage(clientGetter, remaining);
    endOperation(receiveOperation, client->socket, SO_RCVTIMEO);
    return message;
}

ClientVerdict readClientMessages(ClientRecord* client)
{
    for (;;) {
        int remaining = 0;
        Message* message = readFromClient(client, &remaining);
        if (message == nullptr) {
            logLine(stderr, "[quorind] ERROR (%d): client sent bad msg\n", __LINE__);
            break;
        }
        ClientVerdict verdict = KEEP_CLIENT;
        if ((message->header & MESSAGE_HAS_FUNCTION) != 0) {
            verdict = handleClientMessage(client, message);
        }
        releaseMessage(&message);
        if (verdict == REMOVE_CLIENT) {
            break;
        }
        // Bytes of the next message already sit in the getter; they belong to this client.
        if (remaining < 1) {
            return KEEP_CLIENT;
        }
    }
    logLine(stderr, "[quorind] ERROR (%d): client caused problem. removing it!\n", __LINE__);
    // No byte of this client may ever be decoded as the start of another client's message.
    clearMessageGetter(clientGetter);
    return REMOVE_CLIENT;
}
