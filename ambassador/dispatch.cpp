// SPDX-License-Identifier: Apache-2.0
// The client talker: the kernel talker's word on the requests it sent (which settles their
// clients' confirmations), the fan-out of each event report to the clients whose events match, in
// each client's own terms, and the end of a kernel session.

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ambassador/client_debts.h"
#include "ambassador/service.h"
#include "core/log.h"
#include "core/exec_path_cache.h"
#include "core/protocol.h"
#include "wire/client_answers.h"

namespace ambassador {

namespace {

// The most queue items the talker handles in one batch; the kernel listener's pushes are not held
// up meanwhile (the queue has a lock of its own), only the listener's next wait event.
constexpr int TALKER_BATCH_LIMIT = 256;
// How many gone registrations the talker remembers having named; ids are never given out again.
constexpr size_t MISSING_REMEMBERED = 4096;

bool matches(const ClientEvent* event, const EventReport& report)
{
    if ((report.flags & event->flags & EVENT_KIND_MASK) == 0) {
        return false;
    }
    // A scope that differs between the two needs the exact path (a rename's old or new one);
    // the same scope needs none.
    if (((event->flags ^ report.flags) & EVENT_PATH_SCOPE) != 0 && report.path != event->path &&
        (report.newPath.empty() || report.newPath != event->path)) {
        return false;
    }
    return true;
}

// One client event that a report reaches, with the flag word that client receives.
struct Delivery {
    ClientRecord* client;
    int32_t eventId;
    int32_t flags;
};

// The deliveries of one report. Most reports reach a few clients, which take no allocation.
class Deliveries {
public:
    void add(const Delivery& delivery)
    {
        if (count < INLINE) {
            first[count] = delivery;
        } else {
            rest.push_back(delivery);
        }
        ++count;
    }
    size_t size() const { return count; }
    const Delivery& operator[](size_t index) const { return index < INLINE ? first[index] : rest[index - INLINE]; }

private:
    static constexpr size_t INLINE = 4;
    Delivery first[INLINE]{};
    std::vector<Delivery> rest;
    size_t count = 0;
};

// The report as one client asked for it: that client's event id and flags, the report's fields
// that the flags ask for. Elements the report does not carry go out as the report holds them: -1
// for an integer, "" for the path, and "" for the executable path when the report names no
// process.
MessagePtr encodeDelivery(const EventReport& report, const Delivery& delivery, bool reportHasProcess, ExecPath* exec,
                          int32_t authId)
{
    const int32_t flags = delivery.flags;
    ClientEventReport form;
    form.registrationId = delivery.eventId;
    form.flags = flags;
    form.authId = authId;
    form.pid = report.pid;
    form.uid = report.uid;
    form.device = report.device;
    form.inode = report.inode;
    form.mode = report.mode;
    if ((flags & EVENT_HAS_PATH) != 0) {
        form.path = report.path;
    }
    if ((flags & EVENT_HAS_NEW_PATH) != 0) {
        form.newPath = report.newPath;
    }
    if ((flags & EVENT_WANTS_EXEC_PATH) != 0) {
        if (reportHasProcess && !exec->looked) {
            exec->looked = true;
            if (report.execPathLooked) {
                exec->path = &report.execPath;
                exec->found = !report.execPath.empty();
            } else {
                exec->found = execPathOfReport(report, &exec->lookedUp);
            }
            // One line per report that lacks it, however many clients asked.
            if (!exec->found) {
                QUORIND_WARNING("couldn't get execPath for pid(%d) eventID(%d)\n", report.pid, delivery.eventId);
            }
        }
        form.execPath = *exec->path;
    }
    return encodeClientEvent(form);
}

// 0 when the message went out, -1 after logging. `authId` goes out as the report's authorization
// id: the report's own, or -1 for one decided before the report could go.
int sendEvent(const EventReport& report, const Delivery& delivery, bool reportHasProcess, ExecPath* exec,
              int32_t authId)
{
    const int result =
        delivery.client->outbox->sendEncoded(encodeDelivery(report, delivery, reportHasProcess, exec, authId));
    if (result != 0 && !delivery.client->outbox->peerGone()) {
        QUORIND_ERROR("couldn't send event to client\n");
    }
    return result;
}

// The kernel side that asked the authorizations still open has gone: none of them can be
// answered, and no client owes them any more.
void forgetAuthorizations(Ambassador* service) REQUIRES(service->registryLock)
{
    service->openAuthorizations.clear();
    forgetDebts(service);
    for (const auto& client : service->registries.clientSlots) {
        if (client != nullptr) {
            client->pendingAuthIds.clear();
        }
    }
    askWaitingClients(service);
}

// The report a waiting one will be: a copy that keeps what this dispatch looked up of its
// executable path, so that it is looked up once however many clients are sent it, whenever.
std::shared_ptr<WaitingReport> waitingCopy(const EventReport& report, const ExecPath& exec)
{
    auto waiting = std::make_shared<WaitingReport>(report);
    waiting->exec.looked = exec.looked;
    waiting->exec.found = exec.found;
    if (exec.path == &report.execPath) {
        waiting->exec.path = &waiting->report.execPath;
    } else {
        waiting->exec.lookedUp = exec.lookedUp;
    }
    return waiting;
}

}  // namespace

void dispatchEventReport(Ambassador* service, const EventReport& report)
{
    const bool asksAnswer = (report.flags & EVENT_HAS_AUTH_ID) != 0;
    if (asksAnswer && service->links.port != nullptr && report.session != service->links.port->session()) {
        // The kernel side that asked has gone: its authorization was decided with it, and an
        // answer could only reach the kernel side that came after.
        return;
    }
    removeNeglectfulClients(service, nowMs());
    const auto found = service->registries.kernelRegistrations.find(report.id);
    if (found == service->registries.kernelRegistrations.end()) {
        // Once per registration: a flood of reports for one just withdrawn says nothing more.
        auto& missing = service->missingRegistrations;
        if (missing.size() >= MISSING_REMEMBERED) {
            missing.clear();
        }
        if (missing.insert(report.id).second) {
            QUORIND_WARNING("couldn't find event %d, perhaps it was just removed?\n", report.id);
        }
        if (asksAnswer) {
            answerByDefault(service, report.authId);
        }
        return;
    }

    // Every delivery is chosen before the first send: a send that fails removes its client, and
    // that removal may take events out of this registration or withdraw it altogether.
    Deliveries deliveries;
    for (const ClientEvent* event : found->second->events) {
        // A leaving client's events stay until their slice of its removal comes, reaching nobody.
        if (event->client->leaving || !matches(event, report) || event->client->protocol != PROTOCOL_VERSION) {
            continue;
        }
        const int32_t flags = (event->flags & EVENT_CLIENT_BITS) | (report.flags & event->flags & EVENT_KIND_MASK);
        deliveries.add(Delivery{event->client, event->id, flags});
    }

    const bool hasProcess = (report.flags & EVENT_HAS_PROCESS) != 0;
    ExecPath exec;
    std::shared_ptr<WaitingReport> waiting;
    bool answerOwed = false;
    // A client would be asked but nothing in total may wait any more: the kernel side decides.
    bool leftToDeadline = false;
    std::vector<ClientRecord*> failed;
    for (size_t index = 0; index < deliveries.size(); ++index) {
        const Delivery& delivery = deliveries[index];
        if (std::find(failed.begin(), failed.end(), delivery.client) != failed.end() ||
            !admitReport(service, delivery.client)) {
            continue;
        }
        // Only an id the kernel extension gave is owed an answer; a client that asks for an id
        // the report lacks receives -1, which is no authorization anybody waits for.
        const bool asks = (delivery.flags & EVENT_HAS_AUTH_ID) != 0 && asksAnswer;
        if (mustWait(service, delivery.client, asks)) {
            if (waiting == nullptr) {
                waiting = waitingCopy(report, exec);
            }
            const WaitingDelivery line{waiting, delivery.eventId, delivery.flags, asks, waitingBytes(report)};
            if (waitInLine(service, delivery.client, line)) {
                if (asks && !answerOwed) {
                    ++service->counters.authorizationsAsked;
                }
                answerOwed = answerOwed || asks;
                continue;
            }
            if (asks) {
                leftToDeadline = true;
                continue;
            }
        } else if (asks) {
            oweAuthorization(service, delivery.client, report.authId);
            if (!answerOwed) {
                ++service->counters.authorizationsAsked;
            }
            answerOwed = true;
        }
        if (sendEvent(report, delivery, hasProcess, waiting != nullptr ? &waiting->exec : &exec, report.authId) != 0) {
            if (!delivery.client->outbox->peerGone()) {
                QUORIND_ERROR("couldn't report event to client. removing it\n");
            }
            failed.push_back(delivery.client);
        } else {
            ++service->counters.reportsRelayed;
        }
    }
    for (ClientRecord* client : failed) {
        removeClient(service, client);
    }

    // Nobody was asked: the kernel extension must not wait for an answer that never comes. One
    // that a client would have been asked is no default's to decide.
    if (asksAnswer && !answerOwed && !leftToDeadline) {
        answerByDefault(service, report.authId);
    }
}

void askWaitingClients(Ambassador* service)
{
    DebtBook& book = service->debts;
    if (book.waiting.empty()) {
        return;
    }
    for (auto line = book.waiting.begin(); line != book.waiting.end();) {
        ClientRecord* client = clientOfKey(&service->registries, line->first);
        std::deque<WaitingDelivery>& deliveries = line->second;
        if (client == nullptr) {
            // Its removal forgets its line; nothing should be left of it.
            for (const WaitingDelivery& delivery : deliveries) {
                countWaitingGone(service, delivery.bytes);
            }
            deliveries.clear();
        }
        bool failedSend = false;
        while (client != nullptr && !failedSend && !deliveries.empty()) {
            WaitingDelivery& front = deliveries.front();
            WaitingReport& waiting = *front.report;
            int32_t authId = waiting.report.authId;
            if (front.asks) {
                if (service->openAuthorizations.count(authId) == 0) {
                    // Decided meanwhile: the report still tells what happened, with nothing to answer.
                    authId = -1;
                } else if (client->pendingAuthIds.size() >= CLIENT_DEBT_LIMIT &&
                           owedAuthorizations(service, client) >= CLIENT_DEBT_LIMIT) {
                    break;
                } else {
                    // It counted as open while it waited; now this client owes it.
                    client->pendingAuthIds.push_back(authId);
                }
            }
            const Delivery delivery{client, front.eventId, front.flags};
            if (sendEvent(waiting.report, delivery, (waiting.report.flags & EVENT_HAS_PROCESS) != 0, &waiting.exec,
                          authId) != 0) {
                if (!client->outbox->peerGone()) {
                    QUORIND_ERROR("couldn't report event to client. removing it\n");
                }
                failedSend = true;
            } else {
                ++service->counters.reportsRelayed;
            }
            countWaitingGone(service, front.bytes);
            deliveries.pop_front();
        }
        if (failedSend) {
            // Its removal answers what it still owes and had waiting.
            book.failed.push_back(line->first);
        }
        line = client == nullptr || deliveries.empty() ? book.waiting.erase(line) : std::next(line);
    }
}

void handleClientItem(Ambassador* service, const ToClientsItem& item)
{
    if (const auto* report = std::get_if<EventReport>(&item)) {
        dispatchEventReport(service, *report);
    } else if (const auto* outcome = std::get_if<KernelOutcome>(&item)) {
        settleConfirmation(service, *outcome);
    } else {
        forgetAuthorizations(service);
    }
}

void runClientTalker(Ambassador* service)
{
    ToClientsItem item;
    while (service->links.toClients->take(&item)) {
        // What has queued up meanwhile is handled in the same batch, so each client's outbox is
        // written once for all of it.
        // Declared first, so that the batch's lines are written once the lock is released.
        DeferredLogLines deferred;
        // The listener, between the slices of a long removal, gives way while this is set.
        service->talkerWantsLock.store(true, std::memory_order_relaxed);
        PLockGuard guard(service->registryLock);
        service->talkerWantsLock.store(false, std::memory_order_relaxed);
        OutboxBatch batch(service);
        int handled = 0;
        do {
            handleClientItem(service, item);
        } while (++handled < TALKER_BATCH_LIMIT && service->links.toClients->takeNext(&item));
    }
}

}  // namespace ambassador
