// SPDX-License-Identifier: Apache-2.0
// The bounds in total across clients (total_bounds.h): the bytes waiting in all outboxes, the
// registrations of all clients and the reports waiting for their clients.

#include "ambassador/total_bounds.h"

#include "ambassador/service.h"
#include "core/log.h"

namespace ambassador {

namespace {

// Counts a refusal; true when its line is due now (*unsaid then holds how many went unsaid).
bool refusalLineDue(RefusalLog* log, long long* unsaid)
{
    // Counted before the rate limit is looked at, so the status totals include refusals that got
    // no line.
    ++log->refused;
    const int64_t now = nowMs();
    // -1 means no line was written yet, so the first refusal is due at once. After a line at 5000,
    // refusals at 5400 and 5900 go unsaid, and one at 6000 is said with *unsaid at 2.
    if (log->saidAtMs != -1 && now - log->saidAtMs < TOTAL_LOG_INTERVAL_MS) {
        ++log->unsaid;
        return false;
    }
    *unsaid = static_cast<long long>(log->unsaid);
    log->unsaid = 0;
    log->saidAtMs = now;
    return true;
}

}  // namespace

void countOutboxBytes(Ambassador* service, size_t* counted, size_t waiting) NO_THREAD_SAFETY_ANALYSIS
{
    // Replaces this outbox's old share with its new one: a total of 1000 with 300 counted and 500
    // now waiting becomes 1200.
    service->totals.outboxBytes = service->totals.outboxBytes - *counted + waiting;
    *counted = waiting;
}

bool pastOutboxTotal(Ambassador* service, uint64_t clientKey) NO_THREAD_SAFETY_ANALYSIS
{
    TotalBounds& totals = service->totals;
    // The message is already in the total here, so a total exactly at the limit still passes.
    if (totals.outboxBytes <= OUTBOX_TOTAL_LIMIT) {
        return false;
    }
    long long unsaid = 0;
    if (refusalLineDue(&totals.outboxes, &unsaid)) {
        // The key may no longer name a client; the line then shows pid 0.
        const ClientRecord* client = clientOfKey(&service->registries, clientKey);
        const int32_t pid = client != nullptr ? client->pid : 0;
        QUORIND_ERROR(
            "%zu bytes wait for all clients, more than %zu: client pid %d is treated as one that does not read (%lld "
            "more since the last line)\n",
            totals.outboxBytes, OUTBOX_TOTAL_LIMIT, pid, unsaid);
    }
    return true;
}

bool admitRegistration(Ambassador* service, int32_t pid) NO_THREAD_SAFETY_ANALYSIS
{
    const size_t held = service->registries.clientEvents.size();
    // `held` does not include the new registration: at 199,999 one more fits, at 200,000 it is
    // refused. Nothing is counted in here, as the size of clientEvents is itself the count.
    if (held < REGISTRATIONS_TOTAL_LIMIT) {
        return true;
    }
    long long unsaid = 0;
    if (refusalLineDue(&service->totals.registrations, &unsaid)) {
        QUORIND_ERROR(
            "all clients hold %zu registrations, the most they may in all: refused one of client pid %d (%lld more "
            "since the last line)\n",
            held, pid, unsaid);
    }
    return false;
}

bool admitWaiting(Ambassador* service, int32_t pid, size_t bytes, bool asks) NO_THREAD_SAFETY_ANALYSIS
{
    TotalBounds& totals = service->totals;
    // Both bounds must hold. The delivery is counted in right here, so each true must be matched
    // later by one countWaitingGone with the same bytes.
    if (totals.waitingDeliveries < WAITING_TOTAL_LIMIT && totals.waitingBytes + bytes <= WAITING_BYTES_LIMIT) {
        ++totals.waitingDeliveries;
        totals.waitingBytes += bytes;
        return true;
    }
    long long unsaid = 0;
    if (refusalLineDue(&totals.waiting, &unsaid)) {
        QUORIND_ERROR(
            "%zu reports (%zu bytes) wait for their clients, the most they may in all: client pid %d %s (%lld more "
            "since the last line)\n",
            totals.waitingDeliveries, totals.waitingBytes, pid,
            asks ? "is not asked about an authorization, which the kernel side's deadline decides"
                 : "receives a report ahead of those waiting for it",
            unsaid);
    }
    return false;
}

void countWaitingGone(Ambassador* service, size_t bytes) NO_THREAD_SAFETY_ANALYSIS
{
    // Both totals are unsigned and would wrap below zero if a delivery were taken out twice or
    // with more bytes than were admitted.
    --service->totals.waitingDeliveries;
    service->totals.waitingBytes -= bytes;
}

}  // namespace ambassador
