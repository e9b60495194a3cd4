// Removal of clients and of single client events, the service's shutdown and stop, and the
// release of what queue items still refer to at exit.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ambassador/ambassador.h"
#include "ambassador/service.h"
#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_comm.h"
#include "platform/event_wait.h"


namespace {

constexpr int DRAIN_PAUSES = 20;
constexpr auto DRAIN_PAUSE = std::chrono::milliseconds(100);


// A shutdown acts once, and a later call waits until it has finished: the client listener, which
// stops the kernel channel right after its own call, must not close the channel while another
// thread's shutdown still removes clients or waits for their answers to go out.
std::mutex shutdownLock;
std::condition_variable shutdownFinished;
bool shutdownInProgress = false;

bool listenerDone = false;
bool clientsRemoved = false;

void withdrawRegistration(KernelRegistration* registration)
{
    kernelRegistrations.erase(registration->id);
    const auto entry = pathIndex.find(registration->path);
    if (entry != pathIndex.end()) {
        auto& list = entry->second;
        list.erase(std::remove(list.begin(), list.end(), registration), list.end());
        if (list.empty()) {
            erasePath(registration->path);
        }
    }
    queueToKernel(FN_DEREGISTER_EVENT, registration->id);
    registration->withdrawn = true;
    // An item that still refers to it frees it when handled (dropRegistration).
    if (registration->queuedItems == 0) {
        delete registration;
    }
}

void joinUnlessSelf(std::thread& thread)
{
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

}  // namespace

void queueRegistration(int8_t code, KernelRegistration* registration)
{
    holdRegistration(registration);
    push(toKernelQueue, QueueItem{code, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(registration))});
}

void queueToKernel(int8_t code, int32_t value)
{
    push(toKernelQueue, QueueItem{code, static_cast<uint64_t>(static_cast<uint32_t>(value))});
}

void releaseClientWait(ClientWaitUser user)
{
    if (user == CLIENT_WAIT_LISTENER_DONE) {
        listenerDone = true;
    } else {
        clientsRemoved = true;
    }
    if (listenerDone && clientsRemoved && clientKqueue != -1) {
        close(clientKqueue);
        clientKqueue = -1;
    }
}

void resetClientWait()
{
    listenerDone = false;
    clientsRemoved = false;
}

void removeClientEvent(ClientEvent* event)
{
    clientEvents.erase(event->id);
    KernelRegistration* registration = event->registration;
    if (registration != nullptr) {
        auto& events = registration->events;
        events.erase(std::remove(events.begin(), events.end(), event), events.end());
        if (events.empty()) {
            withdrawRegistration(registration);
        } else {
            int32_t merged = 0;
            for (const ClientEvent* other : events) {
                merged |= other->flags;
            }
            if (merged != registration->flags) {
                registration->flags = merged;
                registration->requestingClient = nullptr;
                queueRegistration(FN_MODIFY_EVENT, registration);
            }
        }
    }
    delete event;
}

void removeClient(ClientRecord* client)
{
    if (clientKqueue != -1 && client->socket != -1) {
        deleteReadWatch(clientKqueue, client->socket);
    }
    if (client->socket != -1) {
        close(client->socket);
    }
    if (client->slot >= 0 && static_cast<size_t>(client->slot) < clientSlots.size() &&
        clientSlots[static_cast<size_t>(client->slot)] == client) {
        clientSlots[static_cast<size_t>(client->slot)] = nullptr;
    }
    if (client->registered) {
        registeredPids.erase(client->pid);
    }
    for (ClientEvent* event : client->events) {
        removeClientEvent(event);
    }
    for (const int32_t authId : client->pendingAuthIds) {
        queueToKernel(FN_AUTH_DEFAULT, authId);
    }
    // Items still queued for a registration must not confirm anything to this client any more.
    for (KernelRegistration* registration : heldRegistrations) {
        if (registration->requestingClient == client) {
            registration->requestingClient = nullptr;
        }
    }
    delete client;
}

void shutdownAmbassador()
{
    {
        std::unique_lock<std::mutex> guard(shutdownLock);
        if (!ambassadorRunning.exchange(false)) {
            shutdownFinished.wait(guard, [] { return !shutdownInProgress; });
            return;
        }
        shutdownInProgress = true;
    }

    registryLock.lock();
    for (ClientRecord* client : clientSlots) {
        if (client != nullptr) {
            removeClient(client);
        }
    }
    releaseClientWait(CLIENT_WAIT_CLIENTS_REMOVED);
    registryLock.unlock();

    // Without the lock: the kernel talker needs it to read the registrations it sends. The wait
    // also covers the item the talker took last, so that the kernel channel is not closed under
    // its send.
    int pauses = 0;
    while (pauses < DRAIN_PAUSES && toKernelQueue != nullptr &&
           (itemCount(toKernelQueue) != 0 || isKextTalkerBusy())) {
        std::this_thread::sleep_for(DRAIN_PAUSE);
        ++pauses;
    }
    if (pauses == DRAIN_PAUSES) {
        logLine(stderr, "[quorind] ERROR (%d): KEXTComm failed to sending pending auth messages\n", __LINE__);
    }

    registryLock.lock();
    if (listenSocket != -1) {
        close(listenSocket);
        listenSocket = -1;
    }
    registryLock.unlock();
    unlink(CLIENT_SOCKET_PATH);

    {
        std::lock_guard<std::mutex> guard(shutdownLock);
        shutdownInProgress = false;
    }
    shutdownFinished.notify_all();
}

void stopAmbassador()
{
    // With the service stopped already this joins nothing, but it still waits for a shutdown that
    // another thread is running, so that the caller (the kernel listener on the kernel
    // extension's stop request) closes the channel only after the answers went out.
    const bool running = ambassadorRunning;
    shutdownAmbassador();
    if (!running) {
        return;
    }
    std::lock_guard<std::mutex> guard(clientThreadsLock);
    joinUnlessSelf(clientListener);
    joinUnlessSelf(clientTalker);
}

void joinAmbassadorThreads()
{
    shutdownAmbassador();
    std::lock_guard<std::mutex> guard(clientThreadsLock);
    joinUnlessSelf(clientListener);
    joinUnlessSelf(clientTalker);
}

void discardQueuedItems(EventQueue* toKernel, EventQueue* toClients)
{
    registryLock.lock();
    for (EventQueue* queue : {toKernel, toClients}) {
        while (queue != nullptr && itemCount(queue) != 0) {
            const QueueItem item = pop(queue);
            const auto pointer = static_cast<uintptr_t>(item.payload);
            if (queue == toClients && item.code == FN_EVENT) {
                delete reinterpret_cast<EventReport*>(pointer);
            } else if ((queue == toClients && item.code == ITEM_CONFIRMATION) ||
                       (queue == toKernel && (item.code == FN_REGISTER_EVENT || item.code == FN_MODIFY_EVENT))) {
                dropRegistration(reinterpret_cast<KernelRegistration*>(pointer));
            }
        }
    }
    registryLock.unlock();
}
