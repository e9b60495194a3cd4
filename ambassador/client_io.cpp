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
#include "platform/unix_socket.h"

namespace ambassador {

namespace {

int64_t nowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int setTimeLimit(int socket, int option, int64_t micros)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1000000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

constexpr int CLIENT_BUFFER_SIZE = 4096;
constexpr int64_t LIMIT_MICROS = static_cast<int64_t>(CLIENT_IO_LIMIT_MS) * 1000;

void beginOperation(IoOperation* operation, int socket)
{
    operation->active = true;
    operation->firstCall = true;
    operation->shortened = false;
    operation->deadlineMicros = nowMicros() + LIMIT_MICROS;
    operation->socket = socket;
}

void endOperation(IoOperation* operation, int option)
{
    if (operation->shortened) {
        setTimeLimit(operation->socket, option, LIMIT_MICROS);
    }
    operation->active = false;
}

// Before a system call of an operation: -1 with errno ETIMEDOUT once the deadline has passed.
// The first call runs under the socket's full limit, which ends with the deadline; a later call
// (after partial progress) gets only the time that is left.
int prepareCall(IoOperation* operation, int option)
{
    if (!operation->active || operation->firstCall) {
        operation->firstCall = false;
        return 0;
    }
    const int64_t left = operation->deadlineMicros - nowMicros();
    if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    // A zero limit would mean no limit at all; left is at least one microsecond here.
    setTimeLimit(operation->socket, option, left);
    operation->shortened = true;
    return 0;
}

// The sender's and getter's callbacks; their context is the operation in progress.
int clientSend(const void* data, size_t length, MessageSender* sender)
{
    auto* operation = reinterpret_cast<IoOperation*>(sender->context);
    ssize_t sent = -1;
    if (prepareCall(operation, SO_SNDTIMEO) == 0) {
        sent = sendWithoutSignal(operation->socket, data, length);
    }
    if (sent == -1) {
        logLine(stderr, "[quorind] ERROR (%d): send: %s\n", __LINE__, strerror(errno));
        return -1;
    }
    return static_cast<int>(sent);
}

int clientReceive(void* space, size_t room, MessageGetter* getter)
{
    auto* operation = reinterpret_cast<IoOperation*>(getter->context);
    ssize_t received = -1;
    if (prepareCall(operation, SO_RCVTIMEO) == 0) {
        received = receiveRetrying(operation->socket, space, room);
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

// Writes to the client's socket with the shared sender, under registryLock.
class SocketOutbox final : public ClientOutbox {
public:
    SocketOutbox(Ambassador* owner, int fd) : service(owner), socket(fd) {}

    int send(Message* message) override NO_THREAD_SAFETY_ANALYSIS
    {
        // The service's registryLock is held by every caller of an outbox.
        IoOperation* operation = &service->sendOperation;
        MessageSender* sender = service->sender.get();
        sender->context = reinterpret_cast<int64_t>(operation);
        beginOperation(operation, socket);
        const int result = sendMessage(sender, message);
        endOperation(operation, SO_SNDTIMEO);
        return result;
    }

private:
    Ambassador* service;
    int socket;
};

}  // namespace

int createClientCodec(Ambassador* service)
{
    const int order = static_cast<int>(defaultByteOrder());
    if (service->sender == nullptr) {
        service->sender.reset(createMessageSender(CLIENT_BUFFER_SIZE, order, clientSend));
    }
    if (service->getter == nullptr) {
        service->getter.reset(createMessageGetter(CLIENT_BUFFER_SIZE, order, clientReceive));
    }
    return service->sender != nullptr && service->getter != nullptr ? 0 : -1;
}

int prepareClientSocket(int socket)
{
    if (setTimeLimit(socket, SO_SNDTIMEO, LIMIT_MICROS) == -1 || setTimeLimit(socket, SO_RCVTIMEO, LIMIT_MICROS) == -1) {
        return -1;
    }
    return 0;
}

std::unique_ptr<ClientOutbox> createSocketOutbox(Ambassador* service, int socket)
{
    return std::make_unique<SocketOutbox>(service, socket);
}

Message* readFromClient(Ambassador* service, ClientRecord* client, int* remaining)
{
    IoOperation* operation = &service->receiveOperation;
    MessageGetter* getter = service->getter.get();
    getter->context = reinterpret_cast<int64_t>(operation);
    beginOperation(operation, client->socket.get());
    Message* message = getMessage(getter, remaining);
    endOperation(operation, SO_RCVTIMEO);
    return message;
}

ClientVerdict readClientMessages(Ambassador* service, ClientRecord* client)
{
    for (;;) {
        int remaining = 0;
        Message* message = readFromClient(service, client, &remaining);
        if (message == nullptr) {
            logLine(stderr, "[quorind] ERROR (%d): client sent bad msg\n", __LINE__);
            break;
        }
        ClientVerdict verdict = KEEP_CLIENT;
        if ((message->header & MESSAGE_HAS_FUNCTION) != 0) {
            verdict = handleClientMessage(service, client, message);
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
    clearMessageGetter(service->getter.get());
    return REMOVE_CLIENT;
}

}  // namespace ambassador
