// SPDX-License-Identifier: Apache-2.0
// Clients' debts: the bound on what one client may owe, and the end of every debt at its
// authorization's decision.

#include "ambassador/client_debts.h"

#include <algorithm>

#include "core/log.h"
#include "platform/event_wait.h"

namespace ambassador {

namespace {

// Drops the ids that are decided already from the client's list.
void dropDecided(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock)
{
    auto& pending = client->pendingAuthIds;
    size_t kept = 0;
    for (const int32_t id : pending) {
        if (service->openAuthorizations.count(id) != 0) {
            pending[kept++] = id;
        }
    }
    pending.resize(kept);
}

void sayPastBound(Ambassador* service, const ClientRecord* client) REQUIRES(service->registryLock)
{
    DebtBook& book = service->debts;
    ++book.pastBound;
    const int64_t now = nowMs();
    if (book.saidAtMs != -1 && now - book.saidAtMs < DEBT_LOG_INTERVAL_MS) {
        ++book.unsaid;
        return;
    }
    logLine(stderr,
            "[quorind] WARNING (%d): client pid %d owes %zu authorizations: its new ones are answered without it "
            "(%lld more since the last line)\n",
            __LINE__, client->pid, client->pendingAuthIds.size(), static_cast<long long>(book.unsaid));
    book.saidAtMs = now;
    book.unsaid = 0;
}

}  // namespace

bool defaultIsDue(Ambassador* service, int32_t authId)
{
    const std::vector<int32_t>& due = service->debts.defaultsDue;
    return std::find(due.begin(), due.end(), authId) != due.end();
}

void answerDueDefaults(Ambassador* service, int32_t current)
{
    std::vector<int32_t>& due = service->debts.defaultsDue;
    if (due.empty() || (due.size() == 1 && due.front() == current)) {
        return;
    }
    std::vector<int32_t> waiting;
    for (const int32_t authId : due) {
        if (authId == current) {
            waiting.push_back(authId);
        } else if (service->openAuthorizations.count(authId) == 0) {
            answerByDefault(service, authId);
        }
    }
    due.swap(waiting);
}

void endOverdueAuthorizations(Ambassador* service, int64_t now)
{
    DebtBook& book = service->debts;
    std::vector<int32_t> ended;
    while (!book.deadlines.empty() && book.deadlines.front().first <= now) {
        const int32_t id = book.deadlines.front().second;
        book.deadlines.pop_front();
        if (service->openAuthorizations.erase(id) != 0) {
            ++book.expired;
            ended.push_back(id);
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
            if (std::binary_search(ended.begin(), ended.end(), id)) {
                ++missed;
            } else {
                pending[kept++] = id;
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
    if (book.neglectful.empty()) {
        return;
    }
    const std::vector<uint64_t> keys = std::move(book.neglectful);
    book.neglectful.clear();
    for (const uint64_t key : keys) {
        ClientRecord* client = clientOfKey(&service->registries, key);
        if (client == nullptr || client->missedDeadlines < CLIENT_MISSED_DEADLINES_LIMIT) {
            continue;
        }
        logLine(stderr,
                "[quorind] ERROR (%d): client pid %d let %d authorizations in a row pass their deadline unanswered. "
                "removing it!\n",
                __LINE__, client->pid, client->missedDeadlines);
        ++book.removedClients;
        removeClient(service, client);
    }
}

bool takeOwedAnswer(Ambassador* service, ClientRecord* client, int32_t authId)
{
    // An answer after the deadline finds its id gone from the list.
    endOverdueAuthorizations(service, nowMs());
    auto& pending = client->pendingAuthIds;
    const auto found = std::find(pending.begin(), pending.end(), authId);
    if (found == pending.end()) {
        return false;
    }
    pending.erase(found);
    client->missedDeadlines = 0;
    return true;
}

int64_t nextAuthorizationDeadline(Ambassador* service)
{
    // Deadlines of ids decided meanwhile say nothing: the next one that counts is an open id's.
    auto& deadlines = service->debts.deadlines;
    while (!deadlines.empty() && service->openAuthorizations.count(deadlines.front().second) == 0) {
        deadlines.pop_front();
    }
    return deadlines.empty() ? -1 : deadlines.front().first;
}

void forgetDebts(Ambassador* service)
{
    service->debts.deadlines.clear();
    service->debts.defaultsDue.clear();
}

size_t owedAuthorizations(Ambassador* service, ClientRecord* client)
{
    dropDecided(service, client);
    return client->pendingAuthIds.size();
}

bool oweAuthorization(Ambassador* service, ClientRecord* client, int32_t authId)
{
    const int64_t now = nowMs();
    endOverdueAuthorizations(service, now);
    // Whenever the list reaches the bound, its decided ids go first: only what the client really
    // owes counts. A client at its bound pays this walk for each new ask; the bound keeps it short.
    if (client->pendingAuthIds.size() >= CLIENT_DEBT_LIMIT && owedAuthorizations(service, client) >= CLIENT_DEBT_LIMIT) {
        sayPastBound(service, client);
        if (!defaultIsDue(service, authId)) {
            service->debts.defaultsDue.push_back(authId);
        }
        return false;
    }
    client->pendingAuthIds.push_back(authId);
    DebtBook& debts = service->debts;
    debts.lastOwedMs = now;
    if (++service->openAuthorizations[authId] == 1) {
        const int64_t deadline = now + AUTHORIZATION_DEADLINE_MS;
        // The listener keeps the deadlines (nextAuthorizationDeadline); a wait that would end
        // after this one must learn of it.
        if (debts.listenerWakesByMs > deadline && service->wakeup) {
            signalWakeup(service->wakeup.get());
        }
        debts.deadlines.emplace_back(deadline, authId);
    }
    return true;
}

}  // namespace ambassador
