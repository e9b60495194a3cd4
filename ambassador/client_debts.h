/*
 * The rules of clients' debts (debt_book.h says what they are and why they are bounded). On the
 * client talker, or wherever a client answers or goes, with registryLock held.
 */
#pragma once

#include <cstdint>

#include "ambassador/service.h"

namespace ambassador {

// The client is asked authorization `authId`: true when it now owes it (on its list and counted
// in openAuthorizations); false past its bound (counted, the rate-limited line said), when the
// caller must not wait for its answer. Ends the open authorizations whose deadline has passed
// first.
bool oweAuthorization(Ambassador* service, ClientRecord* client, int32_t authId) REQUIRES(service->registryLock);
// Ends every open authorization whose deadline is at or before `nowMs`: the kernel side has
// decided it, so no answer or default goes out for it any more.
void endOverdueAuthorizations(Ambassador* service, int64_t nowMs) REQUIRES(service->registryLock);
// How many authorizations the client still owes: its list without the decided ones (which it
// drops on the way).
size_t owedAuthorizations(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);

}  // namespace ambassador
