/*
 * State and helpers that the client service's own files share: the endpoint, the wait of the
 * client listener, the shared sender and getter, the two queues, and the request, dispatch and
 * removal steps. Not for use outside ambassador/ (and its tests). Everything that touches a
 * client, a record of the registries, clientSender or clientGetter runs with registryLock held.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "ambassador/registries.h"
#include "core/event_queue.h"
#include "messages/data_holder.h"
#include "messages/message_getter.h"
#include "messages/message_sender.h"

extern int listenSocket;
extern int clientKqueue;
extern MessageSender* clientSender;
extern MessageGetter* clientGetter;
extern EventQueue* toKernelQueue;
extern EventQueue* toClientsQueue;
// The two client threads' handles. They are set by startAmbassador and joined by whichever
// stopping thread comes first, all under clientThreadsLock, since several threads may stop the
// service at once (a signal, the kernel extension's stop request, main at its end).
extern std::thread clientListener;
extern std::thread clientTalker;
extern std::mutex clientThreadsLock;
// Registrations that queue items (or a dispatch walk) still refer to, live or withdrawn.
extern std::unordered_set<KernelRegistration*> heldRegistrations;

// How long one send to or one read from a client may take in all, and the time limit of each
// client socket's blocking send and receive.
inline constexpr int CLIENT_IO_LIMIT_MS = 1000;

// The user data of the listening socket's watch; a client's watch carries its slot and serial.
inline constexpr uint64_t LISTEN_WATCH = ~static_cast<uint64_t>(0);

enum ClientVerdict { KEEP_CLIENT = 0, REMOVE_CLIENT = 1 };

// Remembers the two queues; the service pushes to the first and drains the second.
void setAmbassadorQueues(EventQueue* toKernel, EventQueue* toClients);
// Creates clientSender and clientGetter when they do not exist yet; 0 or -1.
int createClientCodec();

// The wait user data of a client, and the client it names, or null when that client is gone.
uint64_t clientWatchData(const ClientRecord* client);
ClientRecord* clientOfWatch(uint64_t userData);

// A new ClientRecord for an accepted socket, placed in the first empty slot and watched.
ClientRecord* addClient(int socket);
// Gives a connected socket the time limits and close-on-exec of a client socket; 0 or -1.
int prepareClientSocket(int socket);

// Sends one message to the client within CLIENT_IO_LIMIT_MS; 0, or -1 after the send's own line.
int sendToClient(ClientRecord* client, Message* message);
// Reads one message of the client within CLIENT_IO_LIMIT_MS; null when none could be read.
Message* readFromClient(ClientRecord* client, int* remaining);
// The getter's and sender's callbacks: the descriptor is their context.
int clientSend(const void* data, size_t length, MessageSender* sender);
int clientReceive(void* space, size_t room, MessageGetter* getter);

// Handles one event of the listener's wait: accepts, reads or removes; true when the listener's
// loop must end (end of file or error on the listening socket). registryLock held.
struct WaitEvent;
bool handleWaitEvent(const WaitEvent& event);

// Reads what the client sent and handles every whole message; REMOVE_CLIENT after logging when
// the client must go (the caller removes it).
ClientVerdict readClientMessages(ClientRecord* client);
// Handles one request that carries a function id.
ClientVerdict handleClientMessage(ClientRecord* client, Message* message);
// Sends FN_CONFIRMATION with the value; 0, or -1 after logging.
int sendConfirmation(ClientRecord* client, int32_t value);

// The client talker thread's body.
void runClientTalker();
// Handles one item of the to-clients queue (code 10 or 8).
void handleClientItem(QueueItem item);
// Sends the report to every matching client; the caller still owns and deletes the report.
void dispatchEventReport(EventReport* report);

// Removes the client with everything it registered and answers what it owed; frees it.
void removeClient(ClientRecord* client);
// Removes one ClientEvent from the registries (the caller took it out of its client's list).
void removeClientEvent(ClientEvent* event);

// The listener's wait is closed by whichever of its two users lets go of it last: the client
// listener when its loop has ended, or the shutdown once it has removed every client (each
// removal deletes a watch). registryLock held.
enum ClientWaitUser { CLIENT_WAIT_LISTENER_DONE, CLIENT_WAIT_CLIENTS_REMOVED };
void releaseClientWait(ClientWaitUser user);
// Before a start: neither user has let go yet. registryLock held.
void resetClientWait();

// Pushes an item of code 6 or 7 for the registration, holding it first.
void queueRegistration(int8_t code, KernelRegistration* registration);
// Pushes an item with an integer payload to the to-kernel queue.
void queueToKernel(int8_t code, int32_t value);
