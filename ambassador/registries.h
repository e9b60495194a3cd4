// SPDX-License-Identifier: Apache-2.0
/*
 * The client service's registries: the connected clients, the events each registered, and the
 * merged registrations held with the kernel extension, with the one id counter. One Registries
 * object lives in the Ambassador, guarded by its registryLock; every function here runs with that
 * lock held. Ownership: a slot owns its ClientRecord, a ClientRecord owns its ClientEvents, the
 * registration table owns the KernelRegistrations; every other reference is a plain pointer that
 * the removal functions clear before the record goes.
 */
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ambassador/outbox.h"
#include "core/unique_fd.h"

struct ClientEvent;
struct KernelRegistration;

// A confirmation the service owes a client, kept in the order of the client's requests. It is
// settled at once when its value is known, or when the kernel talker says whether the request's
// kernel message went out; only settled ones at the front are sent, so every client receives
// exactly one confirmation per request, in order.
struct PendingConfirmation {
    uint64_t ticket = 0;  // 0 for one settled from the start
    bool settled = false;
    int32_t value = 0;
    // What a kernel message that did not go out undoes, so that the registries hold what the
    // client is told (-1): the event the request registered, or the flags it gave an event.
    enum class Undo : uint8_t { NOTHING, REMOVE_EVENT, RESTORE_FLAGS };
    Undo undo = Undo::NOTHING;
    int32_t eventId = 0;
    int32_t previousFlags = 0;
};

struct ClientRecord {
    int32_t slot = -1;
    // Tells this client apart from a later one in the same slot (stale wait events, queued
    // confirmations).
    uint64_t serial = 0;
    UniqueFd socket;
    // Where the service's messages to this client go.
    std::unique_ptr<ClientOutbox> outbox;
    uint8_t protocol = 0;
    bool registered = false;
    int32_t pid = 0;
    // The pid and uid the kernel recorded for the peer at connect; FN_REGISTER_CLIENT must name
    // that pid. An untrusted peer is refused at its first request that is not FN_PROTOCOL.
    int32_t peerPid = 0;
    uid_t peerUid = 0;
    bool trusted = false;
    // Its connection ended (end of file or a reset): it goes as a client that ended, not as one
    // the service removed.
    bool ended = false;
    // A handle on the connection's process (client_process.h), taken at the first registration
    // and kept; the claim on `pid` exempts it only while that process runs. -1 before that and for
    // clients in memory.
    UniqueFd process;
    std::vector<std::unique_ptr<ClientEvent>> events;
    std::vector<int32_t> pendingAuthIds;
    // Authorizations it owed that passed their deadline unanswered since its last answer in time
    // (client_debts.h).
    int32_t missedDeadlines = 0;
    // When it last answered an authorization, in time or not (steady ms; -1: never).
    int64_t lastAnswerMs = -1;
    // What the client sent and the service has not decoded yet: input[inputStart...].
    std::vector<uint8_t> input;
    size_t inputStart = 0;
    // Whether the listener's wait watches the socket for writability (its outbox waits).
    bool writeWatched = false;
    // Reports dropped for it since it was last told (FN_REPORTS_DROPPED): it asks for no
    // authorizations and reads them more slowly than they come.
    int64_t droppedReports = 0;
    // Confirmations owed to this client, in the order of its requests; while the first waits for
    // the kernel talker's word, the ones behind it wait too. lastTicket names the latest request
    // that waits for the kernel talker.
    std::deque<PendingConfirmation> confirmations;
    uint64_t lastTicket = 0;
    // Its removal has begun: it has left its slot, and the events still listed are detached in
    // slices (Registries::leaving). No report reaches it and nothing is asked of it any more.
    bool leaving = false;
};

struct ClientEvent {
    int32_t id = 0;
    int32_t flags = 0;
    std::string path;
    ClientRecord* client = nullptr;
    KernelRegistration* registration = nullptr;
};

struct KernelRegistration {
    int32_t id = 0;
    int32_t flags = 0;
    std::string path;
    std::vector<ClientEvent*> events;
};

struct PathHash {
    size_t operator()(const std::string& path) const;
};

struct Registries {
    std::vector<std::unique_ptr<ClientRecord>> clientSlots;
    // Clients whose removal has begun, oldest first: each still owns the events not yet detached,
    // which stay in the tables below as any client's do until their slice comes.
    std::deque<std::unique_ptr<ClientRecord>> leaving;
    std::unordered_map<std::string, std::vector<KernelRegistration*>, PathHash> pathIndex{100};
    std::unordered_map<int32_t, ClientEvent*> clientEvents{100};
    std::unordered_map<int32_t, std::unique_ptr<KernelRegistration>> kernelRegistrations{100};
    int32_t lastId = 0;
    uint64_t lastSerial = 0;
};

namespace ambassador {

// Bob Jenkins' lookup3 hashlittle over `length` bytes.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);

// The next id; ids are never 0 or negative and never repeat while a record carries them.
int32_t newId(Registries* registries);
// The path's registrations, created empty when the path is new.
std::vector<KernelRegistration*>& lookupPath(Registries* registries, const std::string& path);
// Removes the path's entry.
void erasePath(Registries* registries, const std::string& path);

// The key that names a client in its wait watch and in queued confirmations: slot and serial.
uint64_t clientKey(const ClientRecord* client);
// The client a key names, or null when that client is gone.
ClientRecord* clientOfKey(Registries* registries, uint64_t key);
// Every kernel registration, in the order of their ids (the order the kernel side got them in).
std::vector<const KernelRegistration*> registrationsById(const Registries* registries);

// Checks the registries' invariants: every client at its slot (a leaving one in no slot and marked
// leaving); every event in clientEvents, in
// its client's list and in its registration's list exactly once; every registration in
// kernelRegistrations and under its path in pathIndex exactly once, with flags that are the OR of
// its events' flags and at least one event; no empty path entry. Empty when they hold, else a
// description of the first fault found. For tests, fuzz targets and assertions.
std::string findRegistryFault(const Registries* registries);

}  // namespace ambassador
