// SPDX-License-Identifier: Apache-2.0
/*
 * What clients owe: the authorizations each client was asked and has not answered. Debts are
 * bounded and end when their authorization is decided, so that one client's backlog never decides
 * another client's file:
 *   - a client owes at most CLIENT_DEBT_LIMIT authorizations; past it, its new ones are not put
 *     on its list (its later answer to them does not count), and one that no other client owes
 *     either is answered by default as soon as the next event's report shows that nobody else was
 *     asked (at once, in a steady stream). Counted, and said at most once per DEBT_LOG_INTERVAL_MS
 *     with how many went unsaid.
 *   - an authorization is decided by the first client answer, by the kernel side's deadline
 *     (AUTHORIZATION_DEADLINE_MS after it was asked; the daemon asks later than the kernel side,
 *     so by then it has decided), or by the default when nobody owes it any more. Once decided it
 *     leaves every client's list: the open set (Ambassador::openAuthorizations) no longer has it,
 *     and a list drops its decided ids whenever it reaches the bound.
 *   - a client that lets CLIENT_MISSED_DEADLINES_LIMIT authorizations it owed pass their deadline
 *     unanswered one after the other, answering none of its authorizations in between, is removed
 *     with one line (its answers could not count anyway); what it still owes is then answered by
 *     default unless another client owes it too. An answer to an authorization it still owed
 *     before the deadline starts its count again.
 *   - a due default (below) needs a later message of the kernel side: the reports of one event
 *     come back to back, but nothing marks the last of them, and the stream may pause between two
 *     of them (a partial write of the kernel side), so neither a quiet moment nor the end of a batch
 *     tells that all have come. Without a later report it waits for the deadline.
 * The state is DebtBook inside the service, guarded by registryLock; the rules are
 * client_debts.h's.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace ambassador {

inline constexpr size_t CLIENT_DEBT_LIMIT = 256;
inline constexpr int64_t AUTHORIZATION_DEADLINE_MS = 5000;
inline constexpr int64_t DEBT_LOG_INTERVAL_MS = 10000;
inline constexpr int32_t CLIENT_MISSED_DEADLINES_LIMIT = 16;

struct DebtBook {
    // (deadline, authorization id) in the order asked, so deadlines only grow.
    std::deque<std::pair<int64_t, int32_t>> deadlines;
    int64_t expired = 0;    // open authorizations the deadline ended
    int64_t pastBound = 0;  // asks not put on a client's list because it owed too many
    int64_t removedClients = 0;  // clients removed for letting their debts pass the deadline
    // Clients (their keys) whose missed deadlines reached the limit, removed at the next safe
    // point (removeNeglectfulClients).
    std::vector<uint64_t> neglectful;
    // Authorizations asked only of clients past their bound so far: the kernel side sends the
    // reports of one event (one per registration) one after the other, so each is answered by
    // default once a report of another event comes, unless a client owes it by then.
    std::vector<int32_t> defaultsDue;
    int64_t unsaid = 0;
    int64_t saidAtMs = -1;
    // When the last authorization was owed (-1: none yet), and the latest moment the client
    // listener's current wait ends (INT64_MAX while it waits without a limit; set with each
    // limit it takes, nextWaitLimit). For one deadline's length after a debt the listener waits
    // at most that length, so a debt owed meanwhile, due one length after it is owed, finds a
    // wait that ends in time and needs no wake-up (oweAuthorization): one write, one read and
    // one wait of the listener fewer per authorization in a steady stream of them.
    int64_t lastOwedMs = -1;
    int64_t listenerWakesByMs = INT64_MAX;
};

}  // namespace ambassador
