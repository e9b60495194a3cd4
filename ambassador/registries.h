/*
 * The client service's registries: connected clients, the events each registered, and the merged
 * registrations held with the kernel extension, with the one id counter. Everything here, every
 * record and the service's shared sender and getter are guarded by registryLock; the client
 * listener, the client talker, the service's shutdown and, briefly, the kernel threads take it.
 * Lock order: registryLock may be held while pushing to a queue, never taken inside a queue's lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/locks.h"

struct ClientEvent;
struct KernelRegistration;

struct ClientRecord {
    int32_t slot = -1;
    int32_t socket = -1;
    uint8_t protocol = 0;
    bool registered = false;
    int32_t pid = 0;
    // The pid the kernel recorded for the peer at accept; FN_REGISTER_CLIENT must name it.
    int32_t peerPid = 0;
    // Tells this client apart from a later one in the same slot (stale wait events).
    uint64_t serial = 0;
    std::vector<ClientEvent*> events;
    std::vector<int32_t> pendingAuthIds;
};

// One record type serves as a client's registered event and as an event report of the kernel
// extension. A report fills id to path; a registered event fills id, flags, path, client and
// registration. Integer fields a report does not carry keep the value -1.
struct ClientEvent {
    int32_t id = 0;
    int32_t flags = 0;
    int32_t authId = -1;
    int32_t pid = -1;
    int32_t processValue = -1;
    int32_t detail1 = -1;
    int32_t detail2 = -1;
    int32_t detail3 = -1;
    std::string path;
    ClientRecord* client = nullptr;
    KernelRegistration* registration = nullptr;
};
using EventReport = ClientEvent;

struct KernelRegistration {
    int32_t id = 0;
    int32_t flags = 0;
    std::string path;
    ClientRecord* requestingClient = nullptr;
    int64_t confirmValue = 0;
    std::vector<ClientEvent*> events;
    // Queue items of codes 6, 7 and 10 (and a dispatch walk) that still refer to this record. A
    // registration that loses its last event while items refer to it is withdrawn from every
    // registry but freed only when the last item has been handled.
    int32_t queuedItems = 0;
    bool withdrawn = false;
};

struct PathHash {
    size_t operator()(const std::string& path) const;
};

extern PLock registryLock;
extern std::unordered_map<std::string, std::vector<KernelRegistration*>, PathHash> pathIndex;
extern std::unordered_map<int32_t, ClientEvent*> clientEvents;
extern std::unordered_map<int32_t, KernelRegistration*> kernelRegistrations;
extern std::map<int32_t, ClientRecord*> registeredPids;
extern std::vector<ClientRecord*> clientSlots;
extern int32_t lastId;

// Bob Jenkins' lookup3 hashlittle over `length` bytes.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);

// The next id; ids are never 0 or negative and never repeat while in use. Lock held.
int32_t newId();
// True when a client registered this pid. Takes registryLock itself.
bool isRegisteredClientPid(int32_t pid);
// The path's registrations, created empty when the path is new. Lock held.
std::vector<KernelRegistration*>& lookupPath(const std::string& path);
// Removes the path's entry. Lock held.
void erasePath(const std::string& path);

// Whoever queues an item of code 6, 7 or 10 for a registration holds it first. Lock held.
void holdRegistration(KernelRegistration* registration);
// The consumer of such an item lets go of it when done; frees a withdrawn registration that no
// item refers to any more. Lock held.
void dropRegistration(KernelRegistration* registration);
