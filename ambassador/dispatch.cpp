// The client talker: confirmations that the kernel talker passes on, and the fan-out of each event
// report to the clients whose events match, in each client's own terms.

#include <vector>

#include "ambassador/ambassador.h"
#include "ambassador/service.h"
#include "core/log.h"
#include "core/process_path.h"
#include "core/protocol.h"
#include "messages/array_list.h"

namespace {

constexpr int32_t EVENT_ELEMENTS_MAX = 10;

bool matches(const ClientEvent* event, const EventReport* report, int32_t reportFlags)
{
    if ((reportFlags & event->flags & EVENT_KIND_MASK) == 0) {
        return false;
    }
    // A scope that differs between the two needs the exact path; the same scope needs none.
    if (((event->flags ^ reportFlags) & EVENT_PATH_SCOPE) != 0 && report->path != event->path) {
        return false;
    }
    return true;
}

// The list of a report as one client asked for it; the report's id and flags are that client's.
// Elements the report does not carry go out as the report holds them: -1 for an integer, "" for
// the path, and "" for the executable path when the report names no process.
ArrayList* buildEventList(const EventReport* report, bool reportHasProcess)
{
    ArrayList* list = createMixedArrayList(EVENT_ELEMENTS_MAX);
    if (list == nullptr) {
        return nullptr;
    }
    const int32_t flags = report->flags;
    addToMixedArrayList(list, TYPE_INT, &report->id);
    addToMixedArrayList(list, TYPE_INT, &report->flags);
    if ((flags & EVENT_HAS_AUTH_ID) != 0) {
        addToMixedArrayList(list, TYPE_INT, &report->authId);
    }
    if ((flags & EVENT_HAS_PROCESS) != 0) {
        addToMixedArrayList(list, TYPE_INT, &report->pid);
        addToMixedArrayList(list, TYPE_INT, &report->processValue);
    }
    if ((flags & EVENT_HAS_DETAILS) != 0) {
        addToMixedArrayList(list, TYPE_INT, &report->detail1);
        addToMixedArrayList(list, TYPE_INT, &report->detail2);
        addToMixedArrayList(list, TYPE_INT, &report->detail3);
    }
    if ((flags & EVENT_HAS_PATH) != 0) {
        addToMixedArrayList(list, TYPE_STRING, report->path.c_str());
    }
    if ((flags & EVENT_WANTS_EXEC_PATH) != 0) {
        char* execPath = reportHasProcess ? getProcessPath(report->pid) : nullptr;
        if (reportHasProcess && execPath == nullptr) {
            logLine(stderr, "[quorind] WARNING (%d): couldn't get execPath for pid(%d) eventID(%d)\n", __LINE__,
                    report->pid, report->id);
        }
        addToMixedArrayList(list, TYPE_STRING, execPath != nullptr ? execPath : "");
        releaseProcessPath(execPath);
    }
    return list;
}

// 0 when the message went out, -1 after logging.
int sendEvent(ClientRecord* client, const EventReport* report, bool reportHasProcess)
{
    ArrayList* list = buildEventList(report, reportHasProcess);
    Message* message = list != nullptr ? createMessage(TYPE_ARRAYLIST, list) : nullptr;
    releaseArrayList(&list);
    int result = -1;
    if (message != nullptr) {
        setMessageFunction(message, FN_EVENT);
        result = sendToClient(client, message);
        releaseMessage(&message);
    }
    if (result != 0) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't send event to client\n", __LINE__);
    }
    return result;
}

void confirm(KernelRegistration* registration)
{
    // Cleared when the requesting client was removed after the item was queued.
    ClientRecord* client = registration->requestingClient;
    if (client != nullptr && sendConfirmation(client, static_cast<int32_t>(registration->confirmValue)) != 0) {
        removeClient(client);
    }
    dropRegistration(registration);
}

}  // namespace

void dispatchEventReport(EventReport* report)
{
    const auto found = kernelRegistrations.find(report->id);
    const int32_t saved = report->flags;
    const bool asksAnswer = (saved & EVENT_HAS_AUTH_ID) != 0;
    if (found == kernelRegistrations.end()) {
        logLine(stderr, "[quorind] WARNING (%d): couldn't find event %d, perhaps it was just removed?\n", __LINE__,
                report->id);
        if (asksAnswer) {
            queueToKernel(FN_AUTH_DEFAULT, report->authId);
        }
        return;
    }

    KernelRegistration* registration = found->second;
    // Removing a client inside the walk may take events out of the list and withdraw the
    // registration; the hold keeps the record, and the ids (which no new event can take while
    // the lock is held) tell which events still belong to it.
    holdRegistration(registration);
    std::vector<int32_t> ids;
    ids.reserve(registration->events.size());
    for (const ClientEvent* event : registration->events) {
        ids.push_back(event->id);
    }

    const bool hasProcess = (saved & EVENT_HAS_PROCESS) != 0;
    bool answerOwed = false;
    for (const int32_t id : ids) {
        const auto live = clientEvents.find(id);
        if (live == clientEvents.end() || live->second->registration != registration) {
            continue;
        }
        ClientEvent* event = live->second;
        if (!matches(event, report, saved)) {
            continue;
        }
        report->id = event->id;
        report->flags = (event->flags & EVENT_CLIENT_BITS) | (saved & event->flags & EVENT_KIND_MASK);
        ClientRecord* client = event->client;
        if (client->protocol != PROTOCOL_VERSION) {
            report->flags = saved;
            continue;
        }
        // Only an id the kernel extension gave is owed an answer; a client that asks for an id
        // the report lacks receives -1, which is no authorization anybody waits for.
        if ((report->flags & EVENT_HAS_AUTH_ID) != 0 && asksAnswer) {
            client->pendingAuthIds.push_back(report->authId);
            answerOwed = true;
        }
        if (sendEvent(client, report, hasProcess) != 0) {
            logLine(stderr, "[quorind] ERROR (%d): couldn't report event to client. removing it\n", __LINE__);
            removeClient(client);
        }
        report->flags = saved;
    }
    dropRegistration(registration);

    // Nobody was asked: the kernel extension must not wait for an answer that never comes.
    if (asksAnswer && !answerOwed) {
        queueToKernel(FN_AUTH_DEFAULT, report->authId);
    }
}

void handleClientItem(QueueItem item)
{
    switch (item.code) {
    case ITEM_CONFIRMATION:
        confirm(reinterpret_cast<KernelRegistration*>(static_cast<uintptr_t>(item.payload)));
        break;
    case FN_EVENT: {
        auto* report = reinterpret_cast<EventReport*>(static_cast<uintptr_t>(item.payload));
        dispatchEventReport(report);
        delete report;
        break;
    }
    default:
        logLine(stderr, "[quorind] ERROR (%d): Ambassador: unknown event: %d\n", __LINE__, item.code);
        break;
    }
}

void runClientTalker()
{
    clientTalkerRunning = true;
    while (ambassadorRunning) {
        if (!waitNotEmpty(toClientsQueue, 1)) {
            continue;
        }
        const QueueItem item = pop(toClientsQueue);
        registryLock.lock();
        handleClientItem(item);
        registryLock.unlock();
    }
    clientTalkerRunning = false;
}
