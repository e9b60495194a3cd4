// SPDX-License-Identifier: Apache-2.0
/*
 * What clients owe: the authorizations each client was asked and has not answered, and the
 * reports that wait in the daemon until their client may be asked. Debts are bounded and end when
 * their authorization is decided, so that one client's backlog never decides another client's
 * file, and no bound ever answers for a client:
 *   - a client owes at most CLIENT_DEBT_LIMIT authorizations. Past it, the reports that would ask
 *     it more wait in the daemon, in its own line (first in, first out), and it is asked them as
 *     its debts fall (an answer, another client's answer, a deadline); said at most once per
 *     DEBT_LOG_INTERVAL_MS with how many went unsaid. Once a client has reports
 *     waiting, every later report for it waits behind them, so that it receives its reports in
 *     the kernel side's order. A waiting report whose authorization was decided meanwhile goes
 *     out with the authorization id -1 (nothing to answer): a client never receives an id whose
 *     answer would not count. An authorization that waits for a client stays open: it is not
 *     answered by default while a client is yet to be asked it.
 *   - the reports waiting for all clients together are bounded (total_bounds.h). An authorization
 *     past that bound is asked of nobody more and answered by nobody: the kernel side's deadline
 *     decides it, as it decides any authorization the daemon does not answer (the stand-in allows
 *     it after its deadline). A notification past it goes out at once, ahead of the client's
 *     waiting reports. Counted, and said at most once per TOTAL_LOG_INTERVAL_MS.
 *   - an authorization is decided by the first client answer, by the kernel side's deadline
 *     (AUTHORIZATION_DEADLINE_MS after the daemon received it; the daemon receives it later than
 *     the kernel side asked it, so by then the kernel side has decided), or by the default when
 *     nobody owes it or is yet to be asked it. Once decided it leaves every client's list: the
 *     open set (Ambassador::openAuthorizations) no longer has it, and a list drops its decided
 *     ids whenever it reaches the bound.
 *   - a client that lets CLIENT_MISSED_DEADLINES_LIMIT authorizations it owed pass their deadline
 *     one after the other while it sent no answer at all since they were asked, is removed with
 *     one line: it stopped answering. A client that answers, however slowly, misses none: a
 *     deadline that passes after the client answered something later than its authorization was
 *     asked is no sign of silence. Each answer starts the count again. What a removed client
 *     still owes or had waiting is answered by default unless another client owes it too.
 * The state is DebtBook inside the service, guarded by registryLock; the rules are
 * client_debts.h's.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ambassador {

inline constexpr size_t CLIENT_DEBT_LIMIT = 256;
inline constexpr int64_t AUTHORIZATION_DEADLINE_MS = 5000;
inline constexpr int64_t DEBT_LOG_INTERVAL_MS = 10000;
inline constexpr int32_t CLIENT_MISSED_DEADLINES_LIMIT = 16;

// A report that waits for its clients (client_debts.h), shared by every client it waits for.
struct WaitingReport;

// One report waiting for one client, in that client's terms.
struct WaitingDelivery {
    std::shared_ptr<WaitingReport> report;
    int32_t eventId = 0;
    int32_t flags = 0;
    bool asks = false;  // it asks the client for the report's authorization
    size_t bytes = 0;   // what it counts in the total (total_bounds.h)
};

struct DebtBook {
    // (deadline, authorization id) in the order received, so deadlines only grow.
    std::deque<std::pair<int64_t, int32_t>> deadlines;
    int64_t expired = 0;       // open authorizations the deadline ended
    int64_t pastBound = 0;     // asks that waited because their client owed too many
    int64_t removedClients = 0;  // clients removed for letting their debts pass the deadline
    // Clients (their keys) whose missed deadlines reached the limit, or whose waiting report could
    // not be sent; removed at the next safe point (removeNeglectfulClients).
    std::vector<uint64_t> neglectful;
    std::vector<uint64_t> failed;
    // The reports waiting for each client (by its key), oldest first; a client without any has
    // no entry.
    std::unordered_map<uint64_t, std::deque<WaitingDelivery>> waiting;
    // The rate limit of the line that says a client's reports wait (DEBT_LOG_INTERVAL_MS).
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
