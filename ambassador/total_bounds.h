// SPDX-License-Identifier: Apache-2.0
/*
 * Bounds in total, across all clients, beside each client's own (OUTBOX_LIMIT, CLIENT_EVENTS_LIMIT):
 *   - the bytes waiting in all outboxes together: a client whose message would put them past
 *     OUTBOX_TOTAL_LIMIT is treated as a client past its own outbox bound (its send fails and it
 *     is removed);
 *   - the registrations (client events) of all clients together: one past REGISTRATIONS_TOTAL_LIMIT
 *     is confirmed -1, as one past the client's own bound is;
 *   - the reports waiting for their clients (debt_book.h) in all: at most WAITING_TOTAL_LIMIT
 *     deliveries and WAITING_BYTES_LIMIT bytes. One past either does not wait: an authorization
 *     is left to the kernel side's deadline, a notification goes out at once. The stand-in holds
 *     at most 16,384 authorizations at a time by default, so with a few clients asked each, the
 *     bound is not met before the kernel side's own.
 * Normal use never meets either. Each refusal is counted and said at most once per
 * TOTAL_LOG_INTERVAL_MS, the next line saying how many went unsaid; the state dump shows the
 * counts. The state is TotalBounds inside the service, guarded by registryLock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/thread_annotations.h"

struct Ambassador;

namespace ambassador {

inline constexpr size_t OUTBOX_TOTAL_LIMIT = 256 * 1024 * 1024;
inline constexpr size_t REGISTRATIONS_TOTAL_LIMIT = 200000;
inline constexpr size_t WAITING_TOTAL_LIMIT = 65536;
inline constexpr size_t WAITING_BYTES_LIMIT = 64 * 1024 * 1024;
inline constexpr int64_t TOTAL_LOG_INTERVAL_MS = 1000;

// One refusal kind's count and the rate limit of its line.
struct RefusalLog {
    int64_t refused = 0;
    int64_t unsaid = 0;
    int64_t saidAtMs = -1;
};

struct TotalBounds {
    size_t outboxBytes = 0;  // what waits in all outboxes, as each last counted it
    RefusalLog outboxes;     // clients removed because the bytes in all passed the bound
    RefusalLog registrations;
    size_t waitingDeliveries = 0;  // reports waiting for their clients (debt_book.h)
    size_t waitingBytes = 0;
    RefusalLog waiting;            // deliveries that could not wait
};

// All of them with registryLock held (the outbox's callers hold it, and its last count comes while
// its record goes, under the lock or when the service itself goes).
// An outbox's waiting bytes are now `waiting`; *counted is what it had counted in the total so far.
void countOutboxBytes(Ambassador* service, size_t* counted, size_t waiting);
// Whether the bytes waiting in all outboxes are past the bound after the outbox of the client
// `clientKey` names took a message (then with the rate-limited line, counted): its caller then
// fails the send.
bool pastOutboxTotal(Ambassador* service, uint64_t clientKey);
// Whether one more registration of client pid `pid` fits in the total; false after the
// rate-limited line, counted: the caller confirms -1.
bool admitRegistration(Ambassador* service, int32_t pid);
// Whether one more delivery of `bytes` may wait for client pid `pid` (an authorization when
// `asks`); true after counting it in, false after the rate-limited line, counted.
bool admitWaiting(Ambassador* service, int32_t pid, size_t bytes, bool asks);
// A waiting delivery of `bytes` has left its line.
void countWaitingGone(Ambassador* service, size_t bytes);

}  // namespace ambassador
