// SPDX-License-Identifier: Apache-2.0
// The client protocol as the daemon serves it: one request at a time, on the client listener's
// thread with registryLock held. Each request arrives decoded (wire/client_requests.h): the
// handlers take its values, and what was wrong with its form where it had none.

#include <algorithm>

#include "ambassador/client_debts.h"
#include "ambassador/client_process.h"
#include "ambassador/client_trust.h"
#include "ambassador/status.h"
#include "ambassador/total_bounds.h"
#include "ambassador/service.h"
#include "core/log.h"
#include "core/protocol.h"
#include "wire/client_answers.h"

namespace ambassador {

namespace {

// ORs the flags of the registration's current events, so a bit goes away only when no event holds
// it any more: events with 1 and 4 give 5, and changing the 4 to 1 gives 1. With no events the
// result is 0. A caller that changes an event must store the new flags before calling this.
int32_t mergedFlags(const KernelRegistration* registration)
{
    int32_t merged = 0;
    for (const ClientEvent* event : registration->events) {
        merged |= event->flags;
    }
    return merged;
}

// clientEvents spans all clients, so the owner is compared too: an id that belongs to another
// client gives null, just like an unknown one. This keeps a client from changing or removing
// events that are not its own.
ClientEvent* findOwnEvent(Registries* registries, const ClientRecord* client, int32_t id)
{
    const auto found = registries->clientEvents.find(id);
    if (found == registries->clientEvents.end() || found->second->client != client) {
        return nullptr;
    }
    return found->second;
}

ClientVerdict handleProtocol(ClientRecord* client, const ProtocolRequest& request, WireError error)
{
    if (error != WireError::NONE) {
        QUORIND_ERROR("bad type for protocol\n");
        return REMOVE_CLIENT;
    }
    client->protocol = request.version;
    if (client->protocol == PROTOCOL_VERSION) {
        return KEEP_CLIENT;
    }
    QUORIND_ERROR("unsupported protocol (%d). Perhaps you need to update Quorin?\n", client->protocol);
    return REMOVE_CLIENT;
}

// `valueType`: the message's, for the log line of a request without the form.
ClientVerdict handleRegisterClient(Ambassador* service, ClientRecord* client, const RegisterClientRequest& request,
                                   WireError error, int valueType) REQUIRES(service->registryLock)
{
    int32_t result = -1;
    if (client->protocol == PROTOCOL_VERSION) {
        if (error != WireError::NONE) {
            QUORIND_ERROR("registering client failed due to bad data: %d\n", valueType);
        } else {
            // A registered pid exempts that process from every client's view, so only the
            // connection's own process may be named.
            result = registerClientProcess(service, client, request.pid);
        }
    }
    // A refused client goes at once, so its answer cannot wait behind others.
    const int sent = result == 0 ? confirmRequest(client, result) : sendConfirmation(client, result);
    if (sent != 0) {
        if (!client->outbox->peerGone()) {
            QUORIND_ERROR("couldn't send registration response to client\n");
        }
        return REMOVE_CLIENT;
    }
    return result == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
}

ClientVerdict handleRegisterEvent(Ambassador* service, ClientRecord* client, const RegisterEventRequest& request,
                                  WireError error) REQUIRES(service->registryLock)
{
    if (client->protocol != PROTOCOL_VERSION) {
        return KEEP_CLIENT;
    }
    if (error != WireError::NONE) {
        QUORIND_WARNING("client sent bad event data\n");
        return REMOVE_CLIENT;
    }
    if (client->events.size() >= CLIENT_EVENTS_LIMIT) {
        QUORIND_ERROR("client pid %d holds %zu registrations, the most one client may\n", client->peerPid,
                      client->events.size());
        return confirmRequest(client, -1) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
    }
    if (!admitRegistration(service, client->peerPid)) {
        return confirmRequest(client, -1) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
    }
    Registries& registries = service->registries;
    const int32_t flags = request.flags;
    const std::string& path = request.path;

    std::vector<KernelRegistration*>& registrations = lookupPath(&registries, path);
    KernelRegistration* registration = nullptr;
    if (!registrations.empty() && (flags & EVENT_HAS_AUTH_ID) == 0) {
        registration = registrations.front();
    }
    if (registration != nullptr) {
        for (const ClientEvent* existing : registration->events) {
            if (existing->client == client && existing->flags == flags) {
                return confirmRequest(client, RESULT_DUPLICATE) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
            }
        }
    }

    // A new registration, or one whose merged flags widen, needs the kernel side.
    const bool needsKernel = registration == nullptr || (registration->flags | flags) != registration->flags;
    if (needsKernel && !kernelSideTakesRequests(service)) {
        if (registrations.empty()) {
            erasePath(&registries, path);  // the lookup made it for this request
        }
        return confirmRequest(client, -1) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
    }

    auto owned = std::make_unique<ClientEvent>();
    ClientEvent* event = owned.get();
    event->id = newId(&registries);
    event->flags = flags;
    event->path = path;
    event->client = client;

    bool registers = false;
    if (registration == nullptr) {
        auto created = std::make_unique<KernelRegistration>();
        registration = created.get();
        registration->id = newId(&registries);
        registration->flags = flags;
        registration->path = path;
        registrations.push_back(registration);
        registries.kernelRegistrations[registration->id] = std::move(created);
        registers = true;
    } else if (!needsKernel) {
        if (confirmRequest(client, event->id) != 0) {
            return REMOVE_CLIENT;  // Not linked yet: the event simply goes.
        }
    } else {
        registration->flags |= flags;
    }
    event->registration = registration;
    registration->events.push_back(event);
    registries.clientEvents[event->id] = event;
    client->events.push_back(std::move(owned));
    if (!needsKernel) {
        return KEEP_CLIENT;
    }
    PendingConfirmation pending;
    pending.value = event->id;
    pending.undo = PendingConfirmation::Undo::REMOVE_EVENT;
    pending.eventId = event->id;
    if (queueRequestToKernel(service, client, registers, registration, pending)) {
        return KEEP_CLIENT;
    }
    // The channel closed under the request: nothing of it stays, and the client learns so.
    removeClientEvent(service, event);
    return confirmRequest(client, -1) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
}

ClientVerdict handleModifyEvent(Ambassador* service, ClientRecord* client, const ModifyEventRequest& request,
                                WireError error) REQUIRES(service->registryLock)
{
    int32_t result = 0;
    bool refused = false;
    if (client->protocol == PROTOCOL_VERSION) {
        if (error == WireError::WRONG_TYPE) {
            QUORIND_ERROR("bad message for modifying\n");
            result = -1;
        } else if (error == WireError::WRONG_ELEMENT) {
            QUORIND_ERROR("bad type for modifying\n");
            result = -1;
        } else if (error != WireError::NONE) {
            QUORIND_ERROR("wrong size for modifying\n");
            result = -1;
        } else {
            const int32_t id = request.eventId;
            ClientEvent* event = findOwnEvent(&service->registries, client, id);
            if (event == nullptr || event->registration == nullptr) {
                QUORIND_ERROR("couldn't find event: %d\n", id);
                result = 1;
            } else {
                KernelRegistration* registration = event->registration;
                const int32_t previous = event->flags;
                const int32_t previousMerged = registration->flags;
                event->flags = request.flags;
                const int32_t merged = mergedFlags(registration);
                if (merged != registration->flags) {
                    PendingConfirmation pending;
                    pending.undo = PendingConfirmation::Undo::RESTORE_FLAGS;
                    pending.eventId = event->id;
                    pending.previousFlags = previous;
                    registration->flags = merged;
                    if (kernelSideTakesRequests(service) &&
                        queueRequestToKernel(service, client, false, registration, pending)) {
                        return KEEP_CLIENT;
                    }
                    // The kernel side cannot take it: nothing changes, and the client learns so.
                    event->flags = previous;
                    registration->flags = previousMerged;
                    refused = true;
                }
            }
        }
    }
    if (refused) {
        return confirmRequest(client, -1) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
    }
    const int sent = result == -1 ? sendConfirmation(client, result) : confirmRequest(client, result);
    if (sent != 0) {
        return REMOVE_CLIENT;
    }
    return result == -1 ? REMOVE_CLIENT : KEEP_CLIENT;
}

ClientVerdict handleDeregisterEvent(Ambassador* service, ClientRecord* client, const DeregisterEventRequest& request,
                                    WireError error) REQUIRES(service->registryLock)
{
    if (client->protocol != PROTOCOL_VERSION) {
        return KEEP_CLIENT;
    }
    if (error != WireError::NONE) {
        QUORIND_ERROR("can't deregister event, bad type\n");
        return REMOVE_CLIENT;
    }
    const int32_t id = request.eventId;
    ClientEvent* event = findOwnEvent(&service->registries, client, id);
    if (event == nullptr) {
        QUORIND_ERROR("can't deregister non-existing event: %d\n", id);
        return REMOVE_CLIENT;
    }
    removeClientEvent(service, event);
    return KEEP_CLIENT;
}

ClientVerdict handleAnswer(Ambassador* service, ClientRecord* client, const AnswerRequest& request, WireError error)
    REQUIRES(service->registryLock)
{
    if (error != WireError::NONE) {
        QUORIND_ERROR("auth not right type\n");
        return REMOVE_CLIENT;
    }
    const int32_t authId = request.authId;
    const int64_t now = nowMs();
    noteAnswerFrom(client, now);
    // An answer after the deadline finds its id gone from the list.
    endOverdueAuthorizations(service, now);
    if (takeDebt(client, authId)) {
        // The first answer decides; one that comes after another client's has nothing left to say.
        const auto open = service->openAuthorizations.find(authId);
        if (open != service->openAuthorizations.end()) {
            service->openAuthorizations.erase(open);
            ++service->counters.answers[request.answer - FN_AUTH_ALLOW];
            queueToKernel(service, ToKernelItem(AnswerItem{request.answer, authId}));
        }
    }
    // The answer, and the deadlines that passed, may have freed room in a client's debts.
    askWaitingClients(service);
    return KEEP_CLIENT;
}

// The state for quorinctl: its lines as FN_STATUS strings, then their number. Only a client of
// the daemon's protocol asks; another gets -1 alone. The lines are taken and sent under the lock,
// in this one batch: a client that does not read them is bounded by its outbox like any other.
ClientVerdict handleStatus(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock)
{
    int32_t count = -1;
    if (client->protocol == PROTOCOL_VERSION) {
        const std::vector<std::string> lines =
            statusWireLines(takeServiceStatus(service, STATUS_REGISTRATIONS, client));
        for (const std::string& line : lines) {
            // A line past the codec's string bound (a very long path) goes cut; its end says so.
            if (client->outbox->sendEncoded(encodeStatusLine({line})) != 0) {
                return REMOVE_CLIENT;
            }
        }
        count = static_cast<int32_t>(lines.size());
    }
    return client->outbox->sendEncoded(encodeStatusCount({count})) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
}

}  // namespace

int sendConfirmation(ClientRecord* client, int32_t value)
{
    if (client->outbox->sendEncoded(encodeConfirmation({value})) != 0) {
        if (!client->outbox->peerGone()) {
            QUORIND_ERROR("couldn't send confirmation to client\n");
        }
        return -1;
    }
    return 0;
}

int confirmRequest(ClientRecord* client, int32_t value)
{
    if (client->confirmations.empty()) {
        return sendConfirmation(client, value);
    }
    PendingConfirmation settled;
    settled.settled = true;
    settled.value = value;
    client->confirmations.push_back(settled);
    return 0;
}

namespace {

// Takes back what a request did whose kernel message did not go out.
void undoRequest(Ambassador* service, ClientRecord* client, const PendingConfirmation& pending)
    REQUIRES(service->registryLock)
{
    // The event is looked up by id because it may have been freed while the kernel message was
    // waiting. A confirmation with nothing to undo carries event id 0, which no event has, so it
    // ends here too.
    ClientEvent* event = findOwnEvent(&service->registries, client, pending.eventId);
    if (event == nullptr) {
        return;  // Deregistered since.
    }
    if (pending.undo == PendingConfirmation::Undo::REMOVE_EVENT) {
        removeClientEvent(service, event);
    } else if (pending.undo == PendingConfirmation::Undo::RESTORE_FLAGS && event->registration != nullptr) {
        event->flags = pending.previousFlags;
        KernelRegistration* registration = event->registration;
        const int32_t merged = mergedFlags(registration);
        if (merged != registration->flags) {
            registration->flags = merged;
            // The merge without the failed change differs from what the registration held, so the
            // new flags are queued with no confirmation attached: this correction answers no
            // request.
            queueRegistration(service, false, registration, OwedConfirmation{});
        }
    }
}

}  // namespace

// Finds the confirmation by client key and ticket, undoes the request if its message did not go
// out, then sends what has become ready. The client may be freed in here, so a caller must not use
// a pointer to it afterwards.
void settleConfirmation(Ambassador* service, const KernelOutcome& outcome)
{
    ClientRecord* client = clientOfKey(&service->registries, outcome.owed.client);
    if (client == nullptr) {
        return;
    }
    auto& owed = client->confirmations;
    const auto found = std::find_if(owed.begin(), owed.end(), [&outcome](const PendingConfirmation& pending) {
        return !pending.settled && pending.ticket == outcome.owed.ticket;
    });
    if (found == owed.end()) {
        return;
    }
    found->settled = true;
    if (!outcome.sent) {
        found->value = -1;
        const PendingConfirmation pending = *found;
        if (pending.undo == PendingConfirmation::Undo::RESTORE_FLAGS) {
            // A later change of the same event that is still owed started from the flags this
            // one set; should it fail too, the flags go back to what they were before this one.
            for (auto later = found + 1; later != owed.end(); ++later) {
                if (!later->settled && later->undo == pending.undo && later->eventId == pending.eventId) {
                    later->previousFlags = pending.previousFlags;
                }
            }
        }
        undoRequest(service, client, pending);
    }
    // Stops at the first entry still unsettled to keep the order of requests. With a waiting
    // entry, a settled 0 and another waiting entry, settling the first sends two confirmations and
    // leaves the third.
    while (!owed.empty() && owed.front().settled) {
        const int32_t value = owed.front().value;
        owed.pop_front();
        if (sendConfirmation(client, value) != 0) {
            removeClient(service, client);
            // The removal frees the client and with it the list this loop walks, so the function
            // must leave at once.
            return;
        }
    }
}

ClientVerdict handleClientRequest(Ambassador* service, ClientRecord* client, const ReceivedRequest& received)
{
    const WireError error = received.error;
    const ClientRequest& request = received.request;
    if (const auto* protocol = std::get_if<ProtocolRequest>(&request)) {
        return handleProtocol(client, *protocol, error);
    }
    if (const auto* registration = std::get_if<RegisterClientRequest>(&request)) {
        return handleRegisterClient(service, client, *registration, error, received.valueType);
    }
    if (const auto* event = std::get_if<RegisterEventRequest>(&request)) {
        return handleRegisterEvent(service, client, *event, error);
    }
    if (const auto* modification = std::get_if<ModifyEventRequest>(&request)) {
        return handleModifyEvent(service, client, *modification, error);
    }
    if (const auto* withdrawal = std::get_if<DeregisterEventRequest>(&request)) {
        return handleDeregisterEvent(service, client, *withdrawal, error);
    }
    if (const auto* answer = std::get_if<AnswerRequest>(&request)) {
        return handleAnswer(service, client, *answer, error);
    }
    if (std::holds_alternative<StatusRequest>(request)) {
        return handleStatus(service, client);
    }
    QUORIND_ERROR("client sent bad function\n");
    return REMOVE_CLIENT;
}

ClientVerdict handleClientMessage(Ambassador* service, ClientRecord* client, Message* message)
{
    const ReceivedRequest received = decodeClientRequest(message);
    if (!client->trusted) {
        return answerUntrusted(service, client, received) ? KEEP_CLIENT : REFUSE_CLIENT;
    }
    if (received.error == WireError::NO_FUNCTION_ID) {
        return KEEP_CLIENT;
    }
    return handleClientRequest(service, client, received);
}

}  // namespace ambassador
