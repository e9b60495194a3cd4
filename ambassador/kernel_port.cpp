// SPDX-License-Identifier: Apache-2.0
// The client service's port to the kernel channel: everything the service queues for the kernel
// extension goes through here, gated by the port's state, and the replay of every registration
// when a lost channel runs again. All of it runs with registryLock held.

#include <variant>
#include <vector>

#include "ambassador/service.h"
#include "core/protocol.h"

namespace ambassador {

bool kernelSideUp(const Ambassador* service)
{
    return service->links.port == nullptr || service->links.port->isUp();
}

bool kernelSideTakesRequests(const Ambassador* service)
{
    return kernelSideUp(service) && itemCount(service->links.toKernel) < TO_KERNEL_LIMIT;
}

bool queueRegistration(Ambassador* service, bool registers, const KernelRegistration* registration,
                       const OwedConfirmation& owed)
{
    if (!kernelSideUp(service)) {
        return false;
    }
    if (registers) {
        return push(service->links.toKernel,
                    ToKernelItem(RegisterItem{registration->id, registration->flags, registration->path, owed}));
    }
    if (service->gatheringToKernel) {
        service->toKernelBatch.emplace_back(ModifyItem{registration->id, registration->flags, owed});
        return true;
    }
    return push(service->links.toKernel, ToKernelItem(ModifyItem{registration->id, registration->flags, owed}));
}

bool queueRequestToKernel(Ambassador* service, ClientRecord* client, bool registers,
                          const KernelRegistration* registration, PendingConfirmation pending)
{
    pending.ticket = client->lastTicket + 1;
    if (!queueRegistration(service, registers, registration, OwedConfirmation{clientKey(client), pending.ticket})) {
        return false;
    }
    client->lastTicket = pending.ticket;
    client->confirmations.push_back(pending);
    return true;
}

void queueToKernel(Ambassador* service, ToKernelItem item)
{
    if (!kernelSideUp(service)) {
        return;
    }
    // A closed queue: the channel is closing, and its kernel side with it. An answer goes ahead of
    // the registration changes queued before it (the kernel side applies each at once, whatever
    // changes it has yet to work through): the open it decides does not wait for a leaving
    // client's withdrawals.
    if (std::holds_alternative<AnswerItem>(item)) {
        (void)service->links.toKernel->pushAhead(std::move(item));
    } else if (service->gatheringToKernel) {
        service->toKernelBatch.push_back(std::move(item));
    } else {
        (void)push(service->links.toKernel, std::move(item));
    }
}

void answerByDefault(Ambassador* service, int32_t authId)
{
    ++service->counters.defaulted;
    queueToKernel(service, ToKernelItem(AnswerItem{FN_AUTH_DEFAULT, authId}));
}

}  // namespace ambassador

using namespace ambassador;

int resumeKernelPort(Ambassador* service)
{
    PLockGuard guard(service->registryLock);
    const std::vector<const KernelRegistration*> registrations = registrationsById(&service->registries);
    // Straight into the queue: the port is still down, which keeps every request out until the
    // replay is complete.
    for (const KernelRegistration* registration : registrations) {
        // A closed queue: the channel stopped since it started, and its next start replays them.
        (void)push(service->links.toKernel, ToKernelItem(RegisterItem{registration->id, registration->flags,
                                                                      registration->path, OwedConfirmation{}}));
    }
    if (service->links.port != nullptr && !service->links.port->markUp(static_cast<int>(registrations.size()))) {
        return -1;
    }
    return static_cast<int>(registrations.size());
}

void endKernelSession(Ambassador* service)
{
    // A client service that has ended has nothing to forget.
    (void)push(service->links.toClients, ToClientsItem(SessionEnded{}));
}
