// SPDX-License-Identifier: Apache-2.0
/*
 * The rules of clients' debts and of the reports that wait for their clients (debt_book.h says
 * what they are and why they are bounded). On the client talker, or wherever a client answers or
 * goes, with registryLock held.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ambassador/service.h"
#include "core/event_report.h"

namespace ambassador {

// The executable path of a report's process, looked up once per report however many clients ask
// and whenever they are sent it: the report's own when the kernel listener looked it up already,
// else the one looked up at the first send that needs it.
struct ExecPath {
    ExecPath() = default;
    ExecPath(const ExecPath&) = delete;  // `path` may point into it
    ExecPath& operator=(const ExecPath&) = delete;

    bool looked = false;
    bool found = false;
    const std::string* path = &lookedUp;
    std::string lookedUp;
};

struct WaitingReport {
    explicit WaitingReport(const EventReport& original) : report(original) {}
    WaitingReport(const WaitingReport&) = delete;
    WaitingReport& operator=(const WaitingReport&) = delete;

    EventReport report;
    ExecPath exec;  // of `report`; may point into it
};

// Whether a delivery of a report to `client` must wait in its line: it has reports waiting
// already, or the delivery asks an authorization (`asks`) and the client owes CLIENT_DEBT_LIMIT
// (its decided ids dropped first). Ends the open authorizations whose deadline has passed first.
bool mustWait(Ambassador* service, ClientRecord* client, bool asks) REQUIRES(service->registryLock);
// Puts a delivery at the end of the client's line. True when it waits; for one that asks, its
// authorization (the report's) then stays open until the client is asked and answers, or another
// client answers, or its deadline. False past the bound in total (counted, the rate-limited line
// said): the caller sends a notification at once, and an authorization is left to the kernel
// side's deadline (never answered by default).
bool waitInLine(Ambassador* service, ClientRecord* client, WaitingDelivery delivery) REQUIRES(service->registryLock);
// The client is asked authorization `authId` now: it owes it (on its list, counted in
// openAuthorizations, with its deadline when it is new).
void oweAuthorization(Ambassador* service, ClientRecord* client, int32_t authId) REQUIRES(service->registryLock);
// Sends every client's waiting reports that may go now, oldest first (dispatch.cpp): a report
// without authorization, or whose authorization was decided (with the id -1), or one that asks
// while the client owes less than its bound (it then owes it). A client whose send fails is
// removed at the next safe point (removeNeglectfulClients), never here: callers may hold a client.
void askWaitingClients(Ambassador* service) REQUIRES(service->registryLock);
// The bytes a waiting delivery of `report` counts in the total.
size_t waitingBytes(const EventReport& report);
// The removal of the client: what it owed or had waiting is answered by default unless another
// client owes it or is yet to be asked it; its line goes.
void forgetClientDebts(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);
// Ends every open authorization whose deadline is at or before `nowMs`: the kernel side has
// decided it, so no answer or default goes out for it any more. It leaves the lists of the
// clients that owed it; each such client that sent no answer since it was asked has missed one
// more deadline, and one that reaches CLIENT_MISSED_DEADLINES_LIMIT is due for removal
// (removeNeglectfulClients).
void endOverdueAuthorizations(Ambassador* service, int64_t nowMs) REQUIRES(service->registryLock);
// Ends the overdue authorizations (as above), then removes each client due for removal, with its
// line, and sends the waiting reports that may go now. Only where no client record is held across
// the call: the start of a report's dispatch, the listener's pass.
void removeNeglectfulClients(Ambassador* service, int64_t nowMs) REQUIRES(service->registryLock);
// The client sent an answer at `nowMs`: its missed deadlines count from zero again. Called before
// endOverdueAuthorizations, so that the answer counts for the deadlines that end with it.
void noteAnswerFrom(ClientRecord* client, int64_t nowMs);
// Takes `authId` off the client's list: true when it owed it (and no deadline ended it); false
// when an answer for it has nothing to say. Both with the registryLock of the client's service.
bool takeDebt(ClientRecord* client, int32_t authId);
// The deadline of the oldest authorization still open (steady ms), or -1 when none is.
int64_t nextAuthorizationDeadline(Ambassador* service) REQUIRES(service->registryLock);
// The kernel side that asked every authorization so far has gone: no deadline of its ids may
// touch the ids of the next one, and the waiting reports that ask its authorizations are dropped
// (as its reports that come after the end are); waiting notifications go out.
void forgetDebts(Ambassador* service) REQUIRES(service->registryLock);
// How many authorizations the client still owes: its list without the decided ones (which it
// drops on the way).
size_t owedAuthorizations(Ambassador* service, ClientRecord* client) REQUIRES(service->registryLock);
// How many reports wait for the client.
size_t waitingFor(Ambassador* service, const ClientRecord* client) REQUIRES(service->registryLock);

}  // namespace ambassador
