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
// decided it, so no answer or default goes out for it any more.
void endOverdueAuthorizations(Ambassador* service, int64_t nowMs) REQUIRES(service->registryLock);
// How many authorizations the client still owes: its list without the decided ones (which it
// drops on the way).
size_t owedAuthorizations(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);

}  // namespace ambassador
