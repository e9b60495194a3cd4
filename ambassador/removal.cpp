// SPDX-License-Identifier: Apache-2.0
// Removal of clients and of single client events.

#include <algorithm>

#include "ambassador/client_debts.h"
#include "ambassador/client_trust.h"
#include "ambassador/service.h"
#include "core/protocol.h"
#include "platform/event_wait.h"

namespace ambassador {

namespace {

void withdrawRegistration(Ambassador* service, KernelRegistration* registration) REQUIRES(service->registryLock)
{
    Registries& registries = service->registries;
    const int32_t id = registration->id;
    const auto entry = registries.pathIndex.find(registration->path);
    if (entry != registries.pathIndex.end()) {
        auto& list = entry->second;
        list.erase(std::remove(list.begin(), list.end(), registration), list.end());
        if (list.empty()) {
            erasePath(&registries, registration->path);
        }
    }
    // Queue items carry copies, so the record can go at once.
    registries.kernelRegistrations.erase(id);
    queueToKernel(service, ToKernelItem(DeregisterItem{id}));
}

}  // namespace

namespace {

// Takes the event out of the registries, narrowing or withdrawing its registration; the event
// itself stays with its client.
void detachClientEvent(Ambassador* service, ClientEvent* event) REQUIRES(service->registryLock)
{
    service->registries.clientEvents.erase(event->id);
    KernelRegistration* registration = event->registration;
    if (registration != nullptr) {
        auto& events = registration->events;
        events.erase(std::remove(events.begin(), events.end(), event), events.end());
        if (events.empty()) {
            withdrawRegistration(service, registration);
        } else {
            int32_t merged = 0;
            for (const ClientEvent* other : events) {
                merged |= other->flags;
            }
            if (merged != registration->flags) {
                registration->flags = merged;
                queueRegistration(service, false, registration, OwedConfirmation{});
            }
        }
    }
}

}  // namespace

void removeClientEvent(Ambassador* service, ClientEvent* event)
{
    detachClientEvent(service, event);
    auto& owned = event->client->events;
    owned.erase(std::find_if(owned.begin(), owned.end(), [event](const auto& held) { return held.get() == event; }));
}

void removeClient(Ambassador* service, ClientRecord* client)
{
    Registries& registries = service->registries;
    // What was handed over for the client still goes out as far as its socket takes it: a
    // refused client learns why.
    client->outbox->flush();
    if (service->clientWait && client->socket) {
        deleteReadWatch(service->clientWait.get(), client->socket.get());
    }
    if (client->writeWatched) {
        --service->writeWatchedClients;
    }
    if (client->registered) {
        service->links.clientPids->remove(client->pid, client->process.get());
    }
    forgetUntrustedClient(service, client);
    // In the order of registration, each narrowing as the events before it left it; what that
    // asks of the kernel extension goes to the talker in one hand-over.
    const std::vector<std::unique_ptr<ClientEvent>> events = std::move(client->events);
    service->gatheringToKernel = true;
    for (const auto& event : events) {
        detachClientEvent(service, event.get());
    }
    service->gatheringToKernel = false;
    // What it owed or had waiting is answered by default once nobody else owes it or is yet to
    // be asked it: another client that was asked the same may still answer it. The answers go
    // ahead of its registration changes.
    forgetClientDebts(service, client);
    if (!service->toKernelBatch.empty()) {
        // A closed queue: the channel is closing, and its kernel side with it.
        (void)service->links.toKernel->pushAll(&service->toKernelBatch);
        service->toKernelBatch.clear();
    }
    ++(client->ended && client->trusted ? service->counters.endedClients : service->counters.removedClients);
    // Freeing the record closes the socket; kernel outcomes still queued for it find no client.
    const auto slot = static_cast<size_t>(client->slot);
    if (slot < registries.clientSlots.size() && registries.clientSlots[slot].get() == client) {
        registries.clientSlots[slot].reset();
    }
}

}  // namespace ambassador
