/*
 * The pieces of the client service that its own files share and its tests drive directly: the
 * endpoint, client records, the socket outbox, the request, dispatch and removal steps. Not for
 * use outside ambassador/ (and its tests). Every function that takes a client or touches the
 * registries runs with the service's registryLock held.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ambassador/ambassador.h"
#include "ambassador/registries.h"
#include "core/event_queue.h"
#include "messages/data_holder.h"
#include "platform/event_wait.h"

namespace ambassador {

// How long one send to or one read from a client may take in all, and the time limit of each
// client socket's blocking send and receive.
inline constexpr int CLIENT_IO_LIMIT_MS = 1000;
// How long the shutdown waits for the kernel talker to send what the removals queued.
inline constexpr int DRAIN_LIMIT_MS = 2000;

// The user data of the listening socket's watch and of the shutdown's wake-up; a client's watch
// carries its key.
inline constexpr uint64_t LISTEN_WATCH = ~static_cast<uint64_t>(0);
inline constexpr uint64_t WAKEUP_WATCH = ~static_cast<uint64_t>(0) - 1;

enum ClientVerdict { KEEP_CLIENT = 0, REMOVE_CLIENT = 1 };

// Opens the endpoint; 0, or -1 after logging the failing step.
int openAmbassadorSocket(Ambassador* service);
// Creates the shared sender and getter when they do not exist yet; 0 or -1.
int createClientCodec(Ambassador* service) REQUIRES(service->registryLock);

// A new ClientRecord for a connected socket, placed in the first empty slot and watched when the
// listener's wait exists. Its outbox is `outbox`, or one that writes to the socket.
ClientRecord* addClient(Ambassador* service, UniqueFd socket, std::unique_ptr<ClientOutbox> outbox = nullptr)
    REQUIRES(service->registryLock);
// Gives a connected socket the time limits of a client socket; 0 or -1.
int prepareClientSocket(int socket);
// The outbox that writes to the client's socket through the shared sender, each message within
// CLIENT_IO_LIMIT_MS.
std::unique_ptr<ClientOutbox> createSocketOutbox(Ambassador* service, int socket);

// Reads one message of the client within CLIENT_IO_LIMIT_MS; null when none could be read.
Message* readFromClient(Ambassador* service, ClientRecord* client, int* remaining)
    REQUIRES(service->registryLock);
// Reads what the client sent and handles every whole message; REMOVE_CLIENT after logging when
// the client must go (the caller removes it).
ClientVerdict readClientMessages(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);

// Handles one event of the listener's wait: accepts, reads or removes; true when the listener's
// loop must end (end of file or error on the listening socket).
bool handleWaitEvent(Ambassador* service, const WaitEvent& event) REQUIRES(service->registryLock);

// Handles one request that carries a function id.
ClientVerdict handleClientMessage(Ambassador* service, ClientRecord* client, Message* message)
    REQUIRES(service->registryLock);
// Sends FN_CONFIRMATION with the value now; 0, or -1 after logging.
int sendConfirmation(ClientRecord* client, int32_t value);
// Confirms a request: at once, or behind the client's confirmations still in the queues. 0, or -1
// after logging when the send failed.
int confirmRequest(Ambassador* service, ClientRecord* client, int32_t value) REQUIRES(service->registryLock);

// The client talker's handling of one item of the to-clients queue (code 10 or 8).
void handleClientItem(Ambassador* service, const QueueItem& item) REQUIRES(service->registryLock);
// Sends the report to every matching client.
void dispatchEventReport(Ambassador* service, const EventReport& report) REQUIRES(service->registryLock);

// Removes the client with everything it registered and answers what it owed; frees it.
void removeClient(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);
// Removes one ClientEvent from the registries and frees it; it must still be in its client's list.
void removeClientEvent(Ambassador* service, ClientEvent* event) REQUIRES(service->registryLock);

// Pushes an item of code 6 or 7 carrying the registration's id, flags and path, and the
// confirmation owed for it (requester null for none).
void queueRegistration(Ambassador* service, int8_t code, const KernelRegistration* registration,
                       ClientRecord* requester, int32_t confirmValue) REQUIRES(service->registryLock);
// Pushes an item with an id to the to-kernel queue.
void queueToKernel(Ambassador* service, int8_t code, int32_t id);

// The client threads' bodies.
void runClientListener(Ambassador* service);
void runClientTalker(Ambassador* service);

}  // namespace ambassador
