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

// What the removals gathered goes into the to-kernel queue in one push.
void handOverToKernel(Ambassador* service) REQUIRES(service->registryLock)
{
    if (!service->toKernelBatch.empty()) {
        // A closed queue: the channel is closing, and its kernel side with it.
        (void)service->links.toKernel->pushAll(&service->toKernelBatch);
        service->toKernelBatch.clear();
    }
}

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
    // From here on no report reaches it and nothing is asked of it. What it owed or had waiting
    // is answered by default once nobody else owes it or is yet to be asked it: another client
    // that was asked the same may still answer it. The answers go ahead of its registration
    // changes.
    client->leaving = true;
    forgetClientDebts(service, client);
    ++(client->ended && client->trusted ? service->counters.endedClients : service->counters.removedClients);
    // Out of its slot, so that queued confirmations and wait events find no client; its events
    // leave the registries in slices, in the order of registration, behind those of the clients
    // that began to leave before it.
    const auto slot = static_cast<size_t>(client->slot);
    if (slot < registries.clientSlots.size() && registries.clientSlots[slot].get() == client) {
        registries.leaving.push_back(std::move(registries.clientSlots[slot]));
    } else {
        // Owned by no slot (never placed): it goes whole, now.
        const std::vector<std::unique_ptr<ClientEvent>> events = std::move(client->events);
        service->gatheringToKernel = true;
        for (const auto& event : events) {
            detachClientEvent(service, event.get());
        }
        service->gatheringToKernel = false;
        handOverToKernel(service);
        return;
    }
    // A removal that fits in one slice ends here, as most do; a longer one is the listener's
    // (continueRemovals), which the wake-up tells when another thread began it.
    if (registries.leaving.size() == 1 && client->events.size() <= REMOVAL_SLICE_EVENTS) {
        (void)continueRemovals(service, REMOVAL_SLICE_EVENTS);
    } else if (service->wakeup) {
        signalWakeup(service->wakeup.get());
    }
}

bool continueRemovals(Ambassador* service, size_t budget)
{
    auto& leaving = service->registries.leaving;
    if (leaving.empty()) {
        return false;
    }
    // Each narrowing as the events before it left it; what a slice asks of the kernel extension
    // goes to the talker in one hand-over.
    service->gatheringToKernel = true;
    while (!leaving.empty() && (budget > 0 || leaving.front()->events.empty())) {
        std::vector<std::unique_ptr<ClientEvent>>& events = leaving.front()->events;
        const size_t count = std::min(budget, events.size());
        for (size_t index = 0; index < count; ++index) {
            detachClientEvent(service, events[index].get());
        }
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
        budget -= count;
        if (events.empty()) {
            // Freeing the record closes the socket; kernel outcomes still queued for it find no
            // client.
            leaving.pop_front();
        }
    }
    service->gatheringToKernel = false;
    handOverToKernel(service);
    return !leaving.empty();
}

void finishRemovals(Ambassador* service)
{
    while (continueRemovals(service, REMOVAL_SLICE_EVENTS)) {
    }
}

}  // namespace ambassador
