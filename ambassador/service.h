// SPDX-License-Identifier: Apache-2.0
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
#include "core/steady_clock.h"
#include "messages/data_holder.h"
#include "platform/event_wait.h"
#include "wire/client_requests.h"

namespace ambassador {

// The most bytes an outbox holds for a client that does not read, and the longest its waiting
// bytes may make no progress; past either the client is removed. A client that asks for no
// authorizations is not removed for its stall: past REPORT_BACKLOG_LIMIT bytes waiting its
// reports are dropped and counted instead, and once it has read half of them it is told how many
// it lost (FN_REPORTS_DROPPED). Its other messages (confirmations) keep OUTBOX_LIMIT.
inline constexpr size_t OUTBOX_LIMIT = 8 * 1024 * 1024;
inline constexpr int64_t CLIENT_STALL_LIMIT_MS = 5000;
inline constexpr size_t REPORT_BACKLOG_LIMIT = OUTBOX_LIMIT / 2;
// The most undecoded bytes a client's input may hold; no request comes near it.
inline constexpr size_t CLIENT_INPUT_LIMIT = 64 * 1024;
// The most events one client may have registered at a time.
inline constexpr size_t CLIENT_EVENTS_LIMIT = 50000;
// How long the listener stops accepting after the descriptor limit was met, and how often at
// most it says so.
inline constexpr int64_t ACCEPT_PAUSE_MS = 100;
inline constexpr int64_t ACCEPT_WARNING_INTERVAL_MS = 10000;
// How long the shutdown waits for the kernel talker to send what the removals queued.
inline constexpr int DRAIN_LIMIT_MS = 2000;

// The user data of the listening socket's watch and of the shutdown's wake-up; a client's watch
// carries its key.
inline constexpr uint64_t LISTEN_WATCH = ~static_cast<uint64_t>(0);
inline constexpr uint64_t WAKEUP_WATCH = ~static_cast<uint64_t>(0) - 1;

// REFUSE_CLIENT: remove the client; the refusal has logged its own line.
enum ClientVerdict { KEEP_CLIENT = 0, REMOVE_CLIENT = 1, REFUSE_CLIENT = 2 };

// Opens the endpoint; 0, or -1 after logging the failing step.
int openAmbassadorSocket(Ambassador* service);
// Creates the shared sender and getter when they do not exist yet; 0 or -1.
int createClientCodec(Ambassador* service) REQUIRES(service->registryLock);

// A new ClientRecord for a connected socket, placed in the first empty slot and watched when the
// listener's wait exists. Its outbox is `outbox`, or one that writes to the socket. Null for an
// untrusted peer past its bounds (the socket is closed, the line said).
ClientRecord* addClient(Ambassador* service, UniqueFd socket, std::unique_ptr<ClientOutbox> outbox = nullptr)
    REQUIRES(service->registryLock);
// Makes a connected socket what the service's I/O needs (non-blocking); 0 or -1.
int prepareClientSocket(int socket);
// The outbox that encodes into its own buffer with the shared sender and writes to the socket.
std::unique_ptr<ClientOutbox> createSocketOutbox(Ambassador* service, uint64_t clientKey, int socket);

// MORE: this pass stopped at its limit and more may wait; DRAINED: nothing more has arrived;
// ENDED: the peer closed; FAILED: the socket failed (logged).
enum class ReadOutcome { MORE, DRAINED, ENDED, FAILED };
// Reads what has arrived on the client's socket into its input, without waiting. A read that
// returns less than it asked for ends the pass (DRAINED): the client's watch is level-triggered,
// so bytes that arrive after it wake the listener again. With `toTheEnd` (the connection has
// ended) it reads on until the end or EAGAIN.
ReadOutcome readClientInput(ClientRecord* client, bool toTheEnd = false);
// Handles every whole message of the client's input, in order. With `ended` (the client has gone)
// an unfinished message is dropped and the client is to be removed. REMOVE_CLIENT when the client
// must go (after logging, except for an ended client), else KEEP_CLIENT.
ClientVerdict handleClientInput(Ambassador* service, ClientRecord* client, bool ended)
    REQUIRES(service->registryLock);
// Reads what the client sent and handles every whole message; REMOVE_CLIENT when the client must
// go (the caller removes it). With `toTheEnd` (its connection has ended or failed) it reads on
// until the end of what is buffered, and the client goes afterwards whatever it sent.
ClientVerdict readClientMessages(Ambassador* service, ClientRecord* client, bool toTheEnd = false)
    REQUIRES(service->registryLock);

// Writes out every outbox that received bytes in the current batch; a client whose socket takes
// no more gets a writable watch, one that cannot be written to is removed.
void flushClientOutboxes(Ambassador* service) REQUIRES(service->registryLock);
// Whether the client asks for authorizations: one of its events sets EVENT_HAS_AUTH_ID with an
// authorizable kind, or it still owes an answer. Such a client is removed when it falls behind.
bool owesAuthorizations(const ClientRecord* client);
// Whether a report goes out to the client now: always for one that owes authorizations; for
// another, false (the report is counted as dropped for it) while its outbox is past its bound.
// When it goes out after some were dropped, the client is told their number first.
bool admitReport(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);
// Tells a client for which reports were dropped how many, once its outbox has room again; the
// count then starts anew. Nothing when none were dropped or it is still behind.
void tellDroppedReports(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);
// Switches the client's writable watch on or off.
void watchWritability(Ambassador* service, ClientRecord* client, bool writable) REQUIRES(service->registryLock);

// A batch of work under registryLock (one wait event of the listener, the queue items the talker
// found together): outboxes only collect during it and are written out once at its end.
class OutboxBatch {
public:
    explicit OutboxBatch(Ambassador* owner) REQUIRES(owner->registryLock) NO_THREAD_SAFETY_ANALYSIS;
    ~OutboxBatch() NO_THREAD_SAFETY_ANALYSIS;
    OutboxBatch(const OutboxBatch&) = delete;
    OutboxBatch& operator=(const OutboxBatch&) = delete;

private:
    Ambassador* service;
};

// Handles one event of the listener's wait: accepts, reads or removes; true when the listener's
// loop must end (end of file or error on the listening socket).
bool handleWaitEvent(Ambassador* service, const WaitEvent& event) REQUIRES(service->registryLock);

// Handles one message of a client: decodes it (decodeClientRequest, wire/client_requests.h) and
// hands the request to the untrusted peers' policy (answerUntrusted, client_trust.h) for a client
// that is not trusted, or else to its handler. A message without a function id asks nothing of a
// trusted client. REFUSE_CLIENT for an untrusted peer that must go.
ClientVerdict handleClientMessage(Ambassador* service, ClientRecord* client, Message* message)
    REQUIRES(service->registryLock);
// Handles one request of a trusted client, as it was received.
ClientVerdict handleClientRequest(Ambassador* service, ClientRecord* client, const ReceivedRequest& received)
    REQUIRES(service->registryLock);
// Sends FN_CONFIRMATION with the value now; 0, or -1 after logging.
int sendConfirmation(ClientRecord* client, int32_t value);
// Confirms a request whose answer is known now: at once, or behind the client's confirmations
// still owed. 0, or -1 after logging when the send failed. The caller holds the registryLock of
// the service the client belongs to, which guards the client's list.
int confirmRequest(ClientRecord* client, int32_t value);
// The kernel talker's word on a request's kernel message: settles the client's confirmation of
// that request (-1 and the request undone when it did not go out) and sends every settled one at
// the front. A client that has gone is owed nothing.
void settleConfirmation(Ambassador* service, const KernelOutcome& outcome) REQUIRES(service->registryLock);

// The client talker's handling of one item of the to-clients queue.
void handleClientItem(Ambassador* service, const ToClientsItem& item) REQUIRES(service->registryLock);
// Sends the report to every matching client.
void dispatchEventReport(Ambassador* service, const EventReport& report) REQUIRES(service->registryLock);

// How many events one slice of a removal detaches (about a quarter of a millisecond's work): a report's
// dispatch or an answer waits at most that long behind a client that leaves with many.
inline constexpr size_t REMOVAL_SLICE_EVENTS = 256;

// Removes the client: at once it leaves its slot, receives nothing more and has what it owed
// answered by default (those answers queued first); then its events leave the registries, their
// withdrawals and narrowings queued in the order of registration. A client with at most
// REMOVAL_SLICE_EVENTS events, when no other is leaving, goes whole now; otherwise it joins
// Registries::leaving for continueRemovals (the listener is woken for it), and until its last
// slice its remaining events stay in the registries, reaching nobody. Frees it with its last slice.
void removeClient(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);
// Detaches up to `budget` events of the leaving clients, oldest client first, and queues what
// that asks of the kernel extension in one push; frees each client whose last event went. True
// when some remain.
[[nodiscard]] bool continueRemovals(Ambassador* service, size_t budget) REQUIRES(service->registryLock);
// Every leaving client's events, slice after slice under the one hold (the stop, the service's end).
void finishRemovals(Ambassador* service) REQUIRES(service->registryLock);
// Removes one ClientEvent from the registries and frees it; it must still be in its client's list.
void removeClientEvent(Ambassador* service, ClientEvent* event) REQUIRES(service->registryLock);

// The service's kernel port (kernel_port.cpp). The most items the to-kernel queue may hold before
// a request that needs the kernel side is answered -1 instead; answers and withdrawals are not
// bounded by it (they are bounded by the authorizations and registrations they end).
inline constexpr size_t TO_KERNEL_LIMIT = 65536;
// Whether the kernel channel is up (always without a port state), without waiting.
bool kernelSideUp(const Ambassador* service);
// Whether a request that needs the kernel side can be served now: the port is up and the
// to-kernel queue is under its bound. Otherwise the request is answered -1 at once.
bool kernelSideTakesRequests(const Ambassador* service) REQUIRES(service->registryLock);
// Queues the registration (6 with `registers`, else 7) with its id, current flags and path, and
// the confirmation owed for it (nobody's for none). False when refused: the port is down or the
// queue closed (the channel is closing); the caller answers for the request then.
bool queueRegistration(Ambassador* service, bool registers, const KernelRegistration* registration,
                       const OwedConfirmation& owed) REQUIRES(service->registryLock);
// queueRegistration for a client's request: the confirmation `pending` (ticket filled in here)
// joins the client's list once the item is queued. False when refused, and nothing is owed then.
bool queueRequestToKernel(Ambassador* service, ClientRecord* client, bool registers,
                          const KernelRegistration* registration, PendingConfirmation pending)
    REQUIRES(service->registryLock);
// Queues a withdrawal or an answer; while the port is down it is dropped, since the kernel side
// it was meant for is gone (a replay after the loss holds only what is registered then).
void queueToKernel(Ambassador* service, ToKernelItem item) REQUIRES(service->registryLock);
// Answers an authorization with the default on the service's own behalf (and counts it).
void answerByDefault(Ambassador* service, int32_t authId) REQUIRES(service->registryLock);

// The client threads' bodies.
void runClientListener(Ambassador* service);
void runClientTalker(Ambassador* service);

}  // namespace ambassador
