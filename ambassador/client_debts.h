// SPDX-License-Identifier: Apache-2.0
/*
 * The rules of clients' debts (debt_book.h says what they are and why they are bounded). On the
 * client talker, or wherever a client answers or goes, with registryLock held.
 */
#pragma once

#include <cstdint>

#include "ambassador/service.h"

namespace ambassador {

// The client is asked authorization `authId`: true when it now owes it (on its list and counted
// in openAuthorizations); false past its bound (counted, the rate-limited line said, and the id
// due for a default once the next event's report comes), when the caller must not wait for its
// answer. Ends the
// open authorizations whose deadline has passed first.
bool oweAuthorization(Ambassador* service, ClientRecord* client, int32_t authId) REQUIRES(service->registryLock);
// Whether `authId` waits for the end of the batch to be answered by default (see oweAuthorization):
// the dispatch then does not answer it itself.
bool defaultIsDue(Ambassador* service, int32_t authId) REQUIRES(service->registryLock);
// Before a report of authorization `current` (-1 for a report that asks none): answers by default
// each other authorization that only clients past their bound were asked, unless a client owes it
// now; all reports of those events have come.
void answerDueDefaults(Ambassador* service, int32_t current) REQUIRES(service->registryLock);
// Ends every open authorization whose deadline is at or before `nowMs`: the kernel side has
// decided it, so no answer or default goes out for it any more. It leaves the lists of the
// clients that owed it, each of which has missed one more deadline; a client that reaches
// CLIENT_MISSED_DEADLINES_LIMIT is due for removal (removeNeglectfulClients).
void endOverdueAuthorizations(Ambassador* service, int64_t nowMs) REQUIRES(service->registryLock);
// Ends the overdue authorizations (as above), then removes each client due for removal, with its
// line. Only where no client record is held across the call: the start of a report's dispatch,
// the listener's pass.
void removeNeglectfulClients(Ambassador* service, int64_t nowMs) REQUIRES(service->registryLock);
// The client answers `authId`: true when it owed it and the deadline has not ended it (it is taken
// off the client's list, and the client's missed deadlines count from zero again); false when the
// answer has nothing to say.
bool takeOwedAnswer(Ambassador* service, ClientRecord* client, int32_t authId) REQUIRES(service->registryLock);
// The deadline of the oldest authorization still open (steady ms), or -1 when none is.
int64_t nextAuthorizationDeadline(Ambassador* service) REQUIRES(service->registryLock);
// The kernel side that asked every authorization so far has gone: no deadline or due default of
// its ids may touch the ids of the next one.
void forgetDebts(Ambassador* service) REQUIRES(service->registryLock);
// How many authorizations the client still owes: its list without the decided ones (which it
// drops on the way).
size_t owedAuthorizations(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);

}  // namespace ambassador
