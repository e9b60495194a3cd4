// SPDX-License-Identifier: Apache-2.0
// Clients' debts: the bound on what one client may owe, the reports that wait past it, and the
// end of every debt at its authorization's decision.

#include "ambassador/client_debts.h"

#include <algorithm>

#include "core/log.h"
#include "platform/event_wait.h"

namespace ambassador {

namespace {

// Drops the ids that are decided already from the client's list.
void dropDecided(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock)
{
    // Compacts the list in place: kept never runs ahead of the element being read, so no unread id
    // is overwritten and the order stays. With ids 5, 7, 9 and 7 already decided, 9 moves into the
    // second place and the list shrinks to two.
    auto& pending = client->pendingAuthIds;
    size_t kept = 0;
    for (const int32_t id : pending) {
        if (service->openAuthorizations.count(id) != 0) {
            pending[kept++] = id;
        }
    }
    pending.resize(kept);
}

void logWaiting(Ambassador* service, const ClientRecord* client) REQUIRES(service->registryLock)
{
    DebtBook& book = service->debts;
    const int64_t now = nowMs();
    if (book.saidAtMs != -1 && now - book.saidAtMs < DEBT_LOG_INTERVAL_MS) {
        ++book.unsaid;
        return;
    }
    QUORIND_WARNING(
        "client pid %d owes %zu authorizations: its new ones wait until it answers (%lld more since the last line)\n",
        client->pid, client->pendingAuthIds.size(), static_cast<long long>(book.unsaid));
    book.saidAtMs = now;
    book.unsaid = 0;
}

// One more client owes `authId` or is yet to be asked it; a new one gets its deadline.
void openAuthorization(Ambassador* service, int32_t authId, int64_t now) REQUIRES(service->registryLock)
{
    if (++service->openAuthorizations[authId] != 1) {
        return;
    }
    DebtBook& debts = service->debts;
    const int64_t deadline = now + service->authorizationDeadlineMs;
    // The listener keeps the deadlines (nextAuthorizationDeadline); a wait that would end after
    // this one must learn of it.
    if (debts.listenerWakesByMs > deadline && service->wakeup) {
        signalWakeup(service->wakeup.get());
    }
    debts.lastOwedMs = now;
    debts.deadlines.emplace_back(deadline, authId);
}

// One client less owes `authId` or is yet to be asked it: the last one answers it by default.
void closeAuthorization(Ambassador* service, int32_t authId) REQUIRES(service->registryLock)
{
    const auto open = service->openAuthorizations.find(authId);
    if (open != service->openAuthorizations.end() && --open->second == 0) {
        service->openAuthorizations.erase(open);
        answerByDefault(service, authId);
    }
}

}  // namespace

bool mustWait(Ambassador* service, ClientRecord* client, bool asks)
{
    const auto& waiting = service->debts.waiting;
    if (!waiting.empty() && waiting.count(clientKey(client)) != 0) {
        return true;
    }
    if (!asks || client->pendingAuthIds.size() < CLIENT_DEBT_LIMIT) {
        return false;
    }
    // Whenever the list reaches the bound, its ended and decided ids go first: only what the
    // client really owes counts. A client at its bound pays this walk for each new ask; the bound
    // keeps it short.
    endOverdueAuthorizations(service, nowMs());
    return owedAuthorizations(service, client) >= CLIENT_DEBT_LIMIT;
}

size_t waitingBytes(const EventReport& report)
{
    return sizeof(WaitingDelivery) + sizeof(WaitingReport) + report.path.size() + report.execPath.size();
}

bool waitInLine(Ambassador* service, ClientRecord* client, WaitingDelivery delivery)
{
    if (!admitWaiting(service, client->pid, delivery.bytes, delivery.asks)) {
        return false;
    }
    if (delivery.asks) {
        ++service->debts.pastBound;
        logWaiting(service, client);
        openAuthorization(service, delivery.report->report.authId, nowMs());
    }
    service->debts.waiting[clientKey(client)].push_back(std::move(delivery));
    return true;
}

void oweAuthorization(Ambassador* service, ClientRecord* client, int32_t authId)
{
    const int64_t now = nowMs();
    endOverdueAuthorizations(service, now);
    client->pendingAuthIds.push_back(authId);
    openAuthorization(service, authId, now);
}

void forgetClientDebts(Ambassador* service, ClientRecord* client)
{
    DebtBook& book = service->debts;
    const auto line = book.waiting.find(clientKey(client));
    if (line != book.waiting.end()) {
        const std::deque<WaitingDelivery> deliveries = std::move(line->second);
        book.waiting.erase(line);
        for (const WaitingDelivery& delivery : deliveries) {
            countWaitingGone(service, delivery.bytes);
            if (delivery.asks) {
                closeAuthorization(service, delivery.report->report.authId);
            }
        }
    }
    // What it owed is answered by default once nobody else owes it: another client that was
    // asked the same may still answer it.
    for (const int32_t authId : client->pendingAuthIds) {
        closeAuthorization(service, authId);
    }
    client->pendingAuthIds.clear();
}

void endOverdueAuthorizations(Ambassador* service, int64_t now)
{
    DebtBook& book = service->debts;
    // Each ended id with the moment it was received.
    std::vector<std::pair<int32_t, int64_t>> ended;
    while (!book.deadlines.empty() && book.deadlines.front().first <= now) {
        const auto [deadline, id] = book.deadlines.front();
        book.deadlines.pop_front();
        if (service->openAuthorizations.erase(id) != 0) {
            ++book.expired;
            ended.emplace_back(id, deadline - service->authorizationDeadlineMs);
        }
    }
    if (ended.empty()) {
        return;
    }
    std::sort(ended.begin(), ended.end());
    for (const auto& client : service->registries.clientSlots) {
        if (client == nullptr || client->pendingAuthIds.empty()) {
            continue;
        }
        auto& pending = client->pendingAuthIds;
        size_t kept = 0;
        int32_t missed = 0;
        for (const int32_t id : pending) {
            const auto found = std::lower_bound(ended.begin(), ended.end(), std::make_pair(id, INT64_MIN));
            if (found == ended.end() || found->first != id) {
                pending[kept++] = id;
            } else if (client->lastAnswerMs < found->second) {
                // Nothing came from the client since it was asked: a sign of silence. One that
                // answered since is slow, not silent.
                ++missed;
            }
        }
        pending.resize(kept);
        if (missed == 0) {
            continue;
        }
        const bool wasBelow = client->missedDeadlines < CLIENT_MISSED_DEADLINES_LIMIT;
        client->missedDeadlines += missed;
        if (wasBelow && client->missedDeadlines >= CLIENT_MISSED_DEADLINES_LIMIT) {
            book.neglectful.push_back(clientKey(client.get()));
        }
    }
}

void removeNeglectfulClients(Ambassador* service, int64_t now)
{
    endOverdueAuthorizations(service, now);
    DebtBook& book = service->debts;
    if (!book.neglectful.empty()) {
        const std::vector<uint64_t> keys = std::move(book.neglectful);
        book.neglectful.clear();
        for (const uint64_t key : keys) {
            ClientRecord* client = clientOfKey(&service->registries, key);
            if (client == nullptr || client->missedDeadlines < CLIENT_MISSED_DEADLINES_LIMIT) {
                continue;
            }
            QUORIND_ERROR("client pid %d let %d authorizations in a row pass their deadline unanswered. removing it!\n",
                          client->pid, client->missedDeadlines);
            ++book.removedClients;
            removeClient(service, client);
        }
    }
    // The deadlines and removals may have freed room in a client's debts.
    askWaitingClients(service);
    while (!book.failed.empty()) {
        const std::vector<uint64_t> keys = std::move(book.failed);
        book.failed.clear();
        for (const uint64_t key : keys) {
            if (ClientRecord* client = clientOfKey(&service->registries, key)) {
                removeClient(service, client);
            }
        }
    }
}

void noteAnswerFrom(ClientRecord* client, int64_t now)
{
    client->lastAnswerMs = now;
    client->missedDeadlines = 0;
}

bool takeDebt(ClientRecord* client, int32_t authId)
{
    auto& pending = client->pendingAuthIds;
    const auto found = std::find(pending.begin(), pending.end(), authId);
    if (found == pending.end()) {
        return false;
    }
    pending.erase(found);
    return true;
}

int64_t nextAuthorizationDeadline(Ambassador* service)
{
    // Deadlines of ids decided meanwhile say nothing: the next one that counts is an open id's.
    auto& deadlines = service->debts.deadlines;
    while (!deadlines.empty() && service->openAuthorizations.count(deadlines.front().second) == 0) {
        deadlines.pop_front();
    }
    // The deadline is not compared with the clock, so it may already lie in the past.
    return deadlines.empty() ? -1 : deadlines.front().first;
}

void forgetDebts(Ambassador* service)
{
    DebtBook& book = service->debts;
    book.deadlines.clear();
    for (auto& [key, deliveries] : book.waiting) {
        (void)key;
        std::deque<WaitingDelivery> kept;
        for (WaitingDelivery& delivery : deliveries) {
            if (delivery.asks) {
                countWaitingGone(service, delivery.bytes);
            } else {
                kept.push_back(std::move(delivery));
            }
        }
        deliveries.swap(kept);
    }
    for (auto line = book.waiting.begin(); line != book.waiting.end();) {
        line = line->second.empty() ? book.waiting.erase(line) : std::next(line);
    }
}

size_t owedAuthorizations(Ambassador* service, ClientRecord* client)
{
    dropDecided(service, client);
    return client->pendingAuthIds.size();
}

size_t waitingFor(Ambassador* service, const ClientRecord* client)
{
    const auto line = service->debts.waiting.find(clientKey(client));
    return line == service->debts.waiting.end() ? 0 : line->second.size();
}

}  // namespace ambassador
