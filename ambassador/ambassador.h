// SPDX-License-Identifier: Apache-2.0
/*
 * Ambassador: the client service. The UNIX-domain endpoint, the client listener thread (accepts,
 * reads requests) and the client talker thread (confirmations, event dispatch), the registries,
 * and the service's shutdown. The service meets the kernel channel only through the two queues
 * and the set of client pids, reads the kernel port's state, and asks the stop's owner to stop
 * through StopRequests. While the kernel port is down, a request that needs the kernel side is
 * answered -1 at once, and everything else is served as usual.
 *
 * Threads. startAmbassador and stopAmbassador run on the stop's owner (main) only. Everything
 * that touches a client or a record of the registries holds registryLock: the client listener
 * while it handles one wait event, the client talker while it handles one queue item, the
 * shutdown while it removes the clients.
 */
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ambassador/registries.h"
#include "ambassador/debt_book.h"
#include "ambassador/total_bounds.h"
#include "ambassador/untrusted_peers.h"
#include "core/client_pids.h"
#include "core/event_queue.h"
#include "core/kernel_port.h"
#include "core/locks.h"
#include "core/stop_requests.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "messages/codec_ptr.h"
#include "messages/message_getter.h"
#include "messages/message_sender.h"
#include "platform/event_wait.h"

namespace ambassador {

// What the service counts over its life, for the state dump.
struct ServiceCounters {
    int64_t reportsRelayed = 0;       // event reports handed to clients
    int64_t reportsDropped = 0;       // reports dropped for clients that read too slowly
    int64_t authorizationsAsked = 0;  // reports whose authorization clients were asked for
    int64_t answers[3] = {};          // the clients' first answers passed on: 51, 52, 53
    int64_t defaulted = 0;            // authorizations the service answered by default itself
    // Clients that went: trusted ones whose connection ended without a fault of theirs, and
    // every other removal (a fault, a bound, an untrusted peer, the service's stop).
    int64_t endedClients = 0;
    int64_t removedClients = 0;
};

}  // namespace ambassador

// What the service uses of the rest of the daemon; all outlive it. Without a port state (tests)
// the kernel side counts as up.
struct AmbassadorLinks {
    ToKernelQueue* toKernel = nullptr;
    ToClientsQueue* toClients = nullptr;
    ClientPidSet* clientPids = nullptr;
    StopRequests* stops = nullptr;
    KernelPortState* port = nullptr;
};

struct Ambassador {
    explicit Ambassador(const AmbassadorLinks& uses) : links(uses) {}
    Ambassador(const Ambassador&) = delete;
    Ambassador& operator=(const Ambassador&) = delete;
    ~Ambassador();

    AmbassadorLinks links;
    // The group whose members are trusted besides root: read from its setting by the owner before
    // anything starts (none until then).
    gid_t clientGroup = static_cast<gid_t>(-1);
    // How long after its report arrived the kernel side decides an authorization nobody answered:
    // the kernel side's own deadline, which the service keeps for its debts. Set by the owner
    // before anything starts; tests shorten it.
    int64_t authorizationDeadlineMs = ambassador::AUTHORIZATION_DEADLINE_MS;

    // The endpoint and the listener's wait: made by startAmbassador, closed by stopAmbassador
    // once both client threads have ended.
    UniqueFd listenSocket;
    // Its watches are changed and its events taken only under registryLock; the listener waits
    // in it without the lock.
    EventWaitPtr clientWait;
    UniqueFd wakeup;
    // Set from the start until the stop begins; the client listener handles nothing after that.
    std::atomic<bool> running{false};
    // Whether the service was started and not yet stopped (the owner's own bookkeeping).
    bool open = false;
    std::thread listener;
    std::thread talker;

    PLock registryLock;
    // Set while the client talker waits for registryLock: a report's dispatch waits on it, so the
    // listener, between the slices of a removal, lets the talker have the lock first.
    std::atomic<bool> talkerWantsLock{false};
    // Bounds in total (total_bounds.h); before the registries, whose outboxes count in it until
    // they go.
    ambassador::TotalBounds totals GUARDED_BY(registryLock);
    Registries registries GUARDED_BY(registryLock);
    // The codec shared by every client: each use sets its context and happens under the lock.
    SenderPtr sender GUARDED_BY(registryLock);
    GetterPtr getter GUARDED_BY(registryLock);
    // Clients whose outbox received bytes during the current batch of work; the batch writes
    // them out once at its end, one write each. Outside a batch an outbox writes at once.
    std::vector<uint64_t> dirtyOutboxes GUARDED_BY(registryLock);
    bool batchOpen GUARDED_BY(registryLock) = false;
    // While a client is removed, its withdrawals and narrowings for the kernel extension gather
    // here and go into the to-kernel queue together at the end: one hand-over to the kernel
    // talker instead of one for each (answers do not wait for them).
    std::vector<ToKernelItem> toKernelBatch GUARDED_BY(registryLock);
    bool gatheringToKernel GUARDED_BY(registryLock) = false;
    ambassador::ServiceCounters counters GUARDED_BY(registryLock);
    // Every authorization asked of clients and not answered yet, with the number of asks that
    // clients still owe: the first answer goes to the kernel extension and closes it; the last
    // removal of a client that owed it answers it by default.
    std::unordered_map<int32_t, int32_t> openAuthorizations GUARDED_BY(registryLock);
    // Their deadlines and the bound on what one client owes (client_debts.h).
    ambassador::DebtBook debts GUARDED_BY(registryLock);
    // Registrations whose reports found them gone and were said so once; the talker's own.
    std::unordered_set<int32_t> missingRegistrations GUARDED_BY(registryLock);
    // How many clients the listener watches for writability (their outbox waits).
    int32_t writeWatchedClients GUARDED_BY(registryLock) = 0;
    // The listener's pause of accepting after the descriptor limit was met (steady clock, ms; 0
    // when accepting), and the rate limit of its log line. The listener's own.
    int64_t acceptPausedUntilMs = 0;
    int64_t acceptWarnedAtMs = 0;
    int64_t acceptFailuresUnlogged = 0;
    // The counts, grace deadlines and log rate limit of untrusted peers (client_trust.h).
    ambassador::UntrustedPeers untrustedPeers GUARDED_BY(registryLock);
};

// 0 when the endpoint exists and both threads run; -1 after logging, and then the service has
// been stopped again (stopAmbassador). The stop's owner only.
int startAmbassador(Ambassador* service);
// Logs the service's state in one block of lines: its clients, registrations, pending
// authorizations and counters. Any thread.
void logAmbassadorState(Ambassador* service);
// Ends the client threads, answers the authorizations still queued for them, removes every client
// (queueing their answers and withdrawals for the kernel extension), waits up to 2 s for the
// to-kernel queue to drain (not at all while the kernel port is down), closes the endpoint and
// removes the socket file. Does nothing for a service that is not running. The stop's owner only.
void stopAmbassador(Ambassador* service);

// The kernel channel runs again: every kernel registration is queued for it in id order with its
// current flags, and then the port is marked up, both under registryLock, so that every request
// after it finds its registration with the kernel side. The number replayed, or -1 when the
// channel was lost again meanwhile (the port stays down). The stop's owner only.
int resumeKernelPort(Ambassador* service);
// The kernel channel has been closed after its loss: tells the client talker, behind the reports
// still queued from the kernel side that is gone, that their authorizations are void. The stop's
// owner only.
void endKernelSession(Ambassador* service);
