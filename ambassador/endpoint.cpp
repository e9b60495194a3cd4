// SPDX-License-Identifier: Apache-2.0
// The client endpoint: the listening socket, the service's start and stop, and the client
// listener thread, which accepts clients and reads their requests.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <variant>

#include "ambassador/client_debts.h"
#include "ambassador/service.h"
#include "core/log.h"
#include "core/protocol.h"
#include "messages/buffer.h"
#include "ambassador/client_trust.h"
#include "platform/peer_credentials.h"
#include "platform/unix_socket.h"

namespace ambassador {

namespace {

constexpr int LISTEN_BACKLOG = 5;
// Connections accepted in one pass at most; the level-triggered wait reports the rest at once,
// and other clients get their turn in between.
constexpr int ACCEPTS_PER_PASS = 64;

// The descriptor limit is met: accepting stops for ACCEPT_PAUSE_MS (the listening socket is not
// watched meanwhile, so the wait does not spin on it), and one line says so now and then.
void pauseAccepting(Ambassador* service, int error)
{
    const int64_t now = nowMs();
    deleteReadWatch(service->clientWait.get(), service->listenSocket.get());
    service->acceptPausedUntilMs = now + ACCEPT_PAUSE_MS;
    ++service->acceptFailuresUnlogged;
    if (now - service->acceptWarnedAtMs >= ACCEPT_WARNING_INTERVAL_MS || service->acceptWarnedAtMs == 0) {
        QUORIND_ERROR("couldn't accept client: %s (%lld times since the last line)\n", strerror(error),
                      static_cast<long long>(service->acceptFailuresUnlogged));
        service->acceptWarnedAtMs = now;
        service->acceptFailuresUnlogged = 0;
    }
}

void acceptClients(Ambassador* service) REQUIRES(service->registryLock)
{
    for (int accepted = 0; accepted < ACCEPTS_PER_PASS; ++accepted) {
        UniqueFd socket(acceptStreamClient(service->listenSocket.get(), true));
        if (!socket) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE) {
                pauseAccepting(service, errno);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                QUORIND_ERROR("couldn't accept client: %s\n", strerror(errno));
            }
            return;
        }
        addClient(service, std::move(socket));
    }
}

// The listener's next wait limit: until accepting resumes, until the first waiting outbox passes
// its stall limit, an untrusted peer's grace ends or an open authorization's deadline comes, and
// within one deadline's length after the last debt at most that length (debt_book.h); -1 (no
// limit) when none is due. Notes when the wait ends, for oweAuthorization.
int nextWaitLimit(Ambassador* service) REQUIRES(service->registryLock)
{
    const int64_t now = nowMs();
    int64_t due = -1;
    const auto sooner = [&due](int64_t moment) {
        if (moment != -1 && (due == -1 || moment < due)) {
            due = moment;
        }
    };
    if (service->acceptPausedUntilMs != 0) {
        sooner(service->acceptPausedUntilMs);
    }
    if (service->writeWatchedClients > 0) {
        for (const auto& client : service->registries.clientSlots) {
            if (client != nullptr && client->outbox->waiting() != 0 && owesAuthorizations(client.get())) {
                sooner(client->outbox->stalledSinceMs() + CLIENT_STALL_LIMIT_MS);
            }
        }
    }
    sooner(nextUntrustedDeadline(service));
    sooner(nextAuthorizationDeadline(service));
    DebtBook& debts = service->debts;
    if (debts.lastOwedMs != -1 && now - debts.lastOwedMs < service->authorizationDeadlineMs) {
        sooner(now + service->authorizationDeadlineMs);
    }
    if (due == -1) {
        debts.listenerWakesByMs = INT64_MAX;
        return -1;
    }
    const int64_t left = due - now;
    const int limit = left <= 0 ? 0 : static_cast<int>(left < 60000 ? left : 60000);
    debts.listenerWakesByMs = now + limit;
    return limit;
}

// Removes the clients whose waiting bytes made no progress for too long, the untrusted ones past
// their grace and those that let their debts pass the deadline again and again; resumes accepting
// once its pause is over.
void checkDeadlines(Ambassador* service) REQUIRES(service->registryLock)
{
    const int64_t now = nowMs();
    if (service->acceptPausedUntilMs != 0 && now >= service->acceptPausedUntilMs) {
        service->acceptPausedUntilMs = 0;
        addReadWatch(service->clientWait.get(), service->listenSocket.get(), LISTEN_WATCH);
    }
    endLateUntrustedClients(service, now);
    removeNeglectfulClients(service, now);
    if (service->writeWatchedClients == 0) {
        return;
    }
    for (const auto& client : service->registries.clientSlots) {
        // A client that asks for no authorizations holds nobody up: its reports wait within
        // their bound (admitReport).
        if (client != nullptr && client->outbox->waiting() != 0 &&
            now - client->outbox->stalledSinceMs() >= CLIENT_STALL_LIMIT_MS && owesAuthorizations(client.get())) {
            QUORIND_ERROR("client read nothing for %lld ms: %zu bytes wait for it. removing it!\n",
                          static_cast<long long>(now - client->outbox->stalledSinceMs()), client->outbox->waiting());
            removeClient(service, client.get());
        }
    }
}

bool startThread(std::thread* thread, void (*body)(Ambassador*), Ambassador* service)
{
    try {
        *thread = std::thread(body, service);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// The listener's wait over the listening socket, with the shutdown's wake-up; 0 or -1 after
// logging.
int createClientWait(Ambassador* service)
{
    service->clientWait.reset(createEventWait());
    if (service->clientWait) {
        service->wakeup.reset(createWakeup(service->clientWait.get(), WAKEUP_WATCH));
    }
    if (!service->clientWait || !service->wakeup ||
        addReadWatch(service->clientWait.get(), service->listenSocket.get(), LISTEN_WATCH) == -1) {
        QUORIND_ERROR("kqueue: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

bool handleWaitEvent(Ambassador* service, const WaitEvent& event)
{
    if (event.userData == LISTEN_WATCH) {
        if ((event.flags & WAIT_EOF) != 0) {
            return true;
        }
        if ((event.flags & WAIT_ERROR) != 0) {
            QUORIND_ERROR("Ambassador: listen sock error: %s\n", strerror(static_cast<int>(event.data)));
            return true;
        }
        if (static_cast<int32_t>(event.data) >= 1) {
            acceptClients(service);
        }
        return false;
    }

    ClientRecord* client = clientOfKey(&service->registries, event.userData);
    if (client == nullptr) {
        // The client talker removed this client between the wait and the lock.
        return false;
    }
    if ((event.flags & WAIT_WRITABLE) != 0) {
        const OutboxFlush flushed = client->outbox->flush();
        if (flushed == OutboxFlush::FAILED) {
            if (!client->outbox->peerGone()) {
                QUORIND_ERROR("couldn't send to client. removing it\n");
            }
            removeClient(service, client);
            return false;
        }
        watchWritability(service, client, flushed == OutboxFlush::PENDING);
        tellDroppedReports(service, client);
    }
    // A reset connection is a client that has gone: removed below without a word.
    const int error = static_cast<int>(event.data);
    if ((event.flags & WAIT_ERROR) != 0 && error != ECONNRESET && error != EPIPE) {
        QUORIND_ERROR("Ambassador: client error: %s\n", strerror(static_cast<int>(event.data)));
    }
    // A client that has gone still has every whole message it sent handled first: its last
    // answers count.
    const bool ended = (event.flags & (WAIT_EOF | WAIT_ERROR)) != 0;
    if ((event.flags & WAIT_READABLE) != 0 || ended) {
        if (readClientMessages(service, client, ended) != KEEP_CLIENT || ended) {
            // One whose connection ended goes as a client that ended, not as one removed.
            client->ended = ended;
            removeClient(service, client);
        }
    }
    return false;
}

namespace {

// The longest the listener lets the lock rest between two slices of a removal for the talker.
constexpr auto GIVE_WAY_LIMIT = std::chrono::milliseconds(2);

// Between two slices of a removal: a talker that waits for the lock (a report's dispatch) gets it
// before the next slice. A mutex hands itself to nobody; the listener would take it again first.
void giveWayToTalker(Ambassador* service)
{
    const auto until = std::chrono::steady_clock::now() + GIVE_WAY_LIMIT;
    while (service->talkerWantsLock.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

// One pass of the listener under registryLock: every event of the wait, the deadlines, one slice
// of a long removal. True when the loop must end (the listening socket failed); *limit is the
// next wait's, 0 while a removal goes on. Nothing once the stop has begun.
bool handleWaitEvents(Ambassador* service, int* limit)
{
    // Declared first, so that the lines of this pass are written once the lock is released.
    DeferredLogLines deferred;
    PLockGuard guard(service->registryLock);
    if (!service->running) {
        return false;
    }
    {
        OutboxBatch batch(service);
        // Every event of the wait under this one hold of the lock; one whose watch an earlier
        // one deleted (its client removed, its number perhaps a new client's) is skipped.
        bool failed = false;
        WaitEvent event{};
        while (!failed && takeEvent(service->clientWait.get(), &event) == 1) {
            if (event.userData == WAKEUP_WATCH) {
                // Another thread put a client on a writable watch whose stall limit this wait
                // must now keep, or began a removal that goes on in slices here.
                clearWakeup(service->wakeup.get());
            } else {
                failed = handleWaitEvent(service, event);
            }
        }
        if (failed) {
            return true;
        }
        checkDeadlines(service);
    }
    *limit = continueRemovals(service, REMOVAL_SLICE_EVENTS) ? 0 : nextWaitLimit(service);
    return false;
}

}  // namespace

void runClientListener(Ambassador* service)
{
    int limit = -1;
    for (;;) {
        if (waitForEvents(service->clientWait.get(), limit) == -1) {
            QUORIND_ERROR("kevent: %s\n", strerror(errno));
            break;
        }
        // The stop has begun (its removal owns the clients from here on): the listener leaves
        // at once, without waiting for the lock: the stop closes the talker's queue only once it
        // has joined the listener.
        if (!service->running) {
            return;
        }
        if (handleWaitEvents(service, &limit)) {
            break;
        }
        if (!service->running) {
            return;
        }
        if (limit == 0) {
            giveWayToTalker(service);
        }
    }
    // The loop ended on its own (the endpoint failed): the daemon cannot serve clients any more.
    service->links.stops->requestStop();
}

ClientRecord* addClient(Ambassador* service, UniqueFd socket, std::unique_ptr<ClientOutbox> outbox)
{
    Registries& registries = service->registries;
    auto record = std::make_unique<ClientRecord>();
    ClientRecord* client = record.get();
    // A key of 0 names no client, so a serial whose low half is 0 is skipped.
    do {
        client->serial = ++registries.lastSerial;
    } while (static_cast<uint32_t>(client->serial) == 0);
    if (!socket) {
        // A client in memory (tests) is trusted by whoever made it.
        client->trusted = true;
    } else {
        PeerCredentials peer;
        if (checkPeerTrust(socket.get(), service->clientGroup, &peer, &client->trusted) == -1) {
            // Without the peer's credentials it is not trusted, and no FN_REGISTER_CLIENT can match it.
            QUORIND_WARNING("couldn't get client's pid: %s\n", strerror(errno));
            client->trusted = false;
        }
        client->peerPid = peer.pid;
        client->peerUid = peer.uid;
        if (!client->trusted && !admitUntrustedPeer(service, peer.pid, peer.uid)) {
            return nullptr;  // Past the bounds: closed at once.
        }
    }
    size_t slot = 0;
    while (slot < registries.clientSlots.size() && registries.clientSlots[slot] != nullptr) {
        ++slot;
    }
    client->slot = static_cast<int32_t>(slot);
    client->outbox = outbox != nullptr ? std::move(outbox) : createSocketOutbox(service, clientKey(client), socket.get());
    client->socket = std::move(socket);
    if (slot == registries.clientSlots.size()) {
        registries.clientSlots.push_back(std::move(record));
    } else {
        registries.clientSlots[slot] = std::move(record);
    }

    if (service->clientWait && client->socket) {
        addReadWatch(service->clientWait.get(), client->socket.get(), clientKey(client));
    }
    if (!client->trusted) {
        trackUntrustedClient(service, client);
    }
    return client;
}

int openAmbassadorSocket(Ambassador* service)
{
    // The socket is bound and made to listen under a name of its own and then renamed into
    // place, so that a client that finds the socket file can connect to it at once: there is no
    // moment when the file is there and refuses (not yet listening) or shuts out others (not yet
    // open to every user).
    static constexpr char BINDING_PATH[] = CLIENT_SOCKET_PATH ".binding";
    sockaddr_un address{};
    socklen_t addressLength = 0;
    if (fillUnixAddress(BINDING_PATH, &address, &addressLength) == -1) {
        QUORIND_ERROR("couldn't bind domain socket: %s\n", strerror(errno));
        return -1;
    }
    // Non-blocking so that the listener accepts until none is left without ever blocking.
    service->listenSocket.reset(openStreamSocket(true));
    if (!service->listenSocket) {
        QUORIND_ERROR("couldn't create domain socket: %s\n", strerror(errno));
        return -1;
    }
    const int socket = service->listenSocket.get();
    // An earlier run may have left its binding name behind.
    unlink(BINDING_PATH);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), addressLength) == -1) {
        QUORIND_ERROR("couldn't bind domain socket: %s\n", strerror(errno));
        return -1;
    }
    if (listen(socket, LISTEN_BACKLOG) == -1) {
        QUORIND_ERROR("couldn't listen on domain socket: %s\n", strerror(errno));
        unlink(BINDING_PATH);
        return -1;
    }
    chmod(BINDING_PATH, 0777);
    // Replaces the socket file an earlier run may have left behind.
    if (rename(BINDING_PATH, CLIENT_SOCKET_PATH) == -1) {
        QUORIND_ERROR("couldn't bind domain socket: %s\n", strerror(errno));
        unlink(BINDING_PATH);
        return -1;
    }

    PLockGuard guard(service->registryLock);
    if (createClientCodec(service) == -1) {
        QUORIND_ERROR("couldn't create client sender and getter\n");
        return -1;
    }
    return 0;
}

}  // namespace ambassador

using namespace ambassador;

int startAmbassador(Ambassador* service)
{
    service->open = true;
    service->running = true;
    // The client group (clientGroup) was read with the daemon's other settings before the start.
    if (openAmbassadorSocket(service) == 0 && createClientWait(service) == 0) {
        if (!startThread(&service->listener, runClientListener, service)) {
            QUORIND_ERROR("Ambassador: couldn't start listener!\n");
        } else if (!startThread(&service->talker, runClientTalker, service)) {
            QUORIND_ERROR("Ambassador: couldn't start talker!\n");
        } else {
            return 0;
        }
    }
    stopAmbassador(service);
    return -1;
}

namespace {

// The authorizations still queued for the client talker when it has ended: nobody will ever be
// asked, so each gets the default answer now, before the kernel channel closes.
void answerQueuedReports(Ambassador* service)
{
    PLockGuard guard(service->registryLock);
    ToClientsItem item;
    while (service->links.toClients->tryTake(&item)) {
        const auto* report = std::get_if<EventReport>(&item);
        if (report != nullptr && (report->flags & EVENT_HAS_AUTH_ID) != 0) {
            answerByDefault(service, report->authId);
        }
    }
}

}  // namespace

void stopAmbassador(Ambassador* service)
{
    if (!service->open) {
        return;
    }
    service->open = false;

    // The listener leaves at its next wake-up and handles nothing more; the talker ends with its
    // queue. Neither waits for this thread, so both joins return.
    service->running = false;
    if (service->wakeup) {
        signalWakeup(service->wakeup.get());
    }
    if (service->listener.joinable()) {
        service->listener.join();
    }
    service->links.toClients->close();
    if (service->talker.joinable()) {
        service->talker.join();
    }
    answerQueuedReports(service);

    {
        PLockGuard guard(service->registryLock);
        for (const auto& client : service->registries.clientSlots) {
            if (client != nullptr) {
                removeClient(service, client.get());
            }
        }
        finishRemovals(service);
    }

    // The kernel talker still runs and sends what the removals queued; it ends only with the
    // kernel channel, which closes after this. A channel that is down sends nothing: no wait.
    if (kernelSideUp(service) &&
        !service->links.toKernel->waitDrained(std::chrono::milliseconds(DRAIN_LIMIT_MS))) {
        QUORIND_ERROR("KEXTComm failed to sending pending auth messages\n");
    }

    service->listenSocket.reset();
    unlink(CLIENT_SOCKET_PATH);
    service->wakeup.reset();
    service->clientWait.reset();
}

Ambassador::~Ambassador()
{
    // The owner has stopped the service; this covers one that a test never started or stopped.
    stopAmbassador(this);
    PLockGuard guard(registryLock);
    while (!registries.clientSlots.empty()) {
        ClientRecord* client = registries.clientSlots.back().get();
        if (client != nullptr) {
            ambassador::removeClient(this, client);
        }
        registries.clientSlots.pop_back();
    }
    ambassador::finishRemovals(this);
}
