// The kernel listener: reads the kernel extension's messages from the receive socket, turns event
// reports into EventReports for the client talker, answers reports of the daemon and its clients
// itself, obeys the stop request and gives up on a kernel extension that keeps sending what it
// cannot read.

#include <string>

#include "ambassador/ambassador.h"
#include "ambassador/registries.h"
#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_channel.h"
#include "kextcomm/kext_comm.h"
#include "messages/array_list.h"
#include "messages/data_holder.h"

namespace kextcomm {

namespace {

// Walks the elements of a report's list in order; every read checks that the element exists
// and has the expected type, so that a short or mistyped list is never read past or through.
class ReportReader {
public:
    explicit ReportReader(ArrayList* elements) : list(elements) {}

    bool nextInt(int32_t* value)
    {
        DataHolder* holder = next(TYPE_INT);
        if (holder == nullptr) {
            return false;
        }
        *value = holder->value.intValue;
        return true;
    }

    bool nextString(std::string* value)
    {
        DataHolder* holder = next(TYPE_STRING);
        if (holder == nullptr || holder->value.stringValue == nullptr) {
            return false;
        }
        *value = holder->value.stringValue;
        return true;
    }

private:
    DataHolder* next(int type)
    {
        DataHolder* holder = mixedArrayHolder(list, index);
        if (holder == nullptr || holder->type != type) {
            return nullptr;
        }
        ++index;
        return holder;
    }

    ArrayList* list;
    int32_t index = 0;
};

enum class ReportOutcome { Passed, Answered, Malformed };

// The report's list: a mixed list, or null.
ArrayList* reportList(Message* message)
{
    DataHolder* holder = message->holder;
    if (holder == nullptr || holder->type != TYPE_ARRAYLIST) {
        return nullptr;
    }
    ArrayList* list = holder->value.listValue;
    if (list == nullptr || list->kind != LIST_MIXED) {
        return nullptr;
    }
    return list;
}

ReportOutcome handleEventReport(Message* message)
{
    ArrayList* list = reportList(message);
    if (list == nullptr) {
        return ReportOutcome::Malformed;
    }
    ReportReader reader(list);
    auto* report = new EventReport;
    report->authId = -1;
    bool readable = reader.nextInt(&report->id) && reader.nextInt(&report->flags);
    if (readable && (report->flags & EVENT_HAS_AUTH_ID) != 0) {
        readable = reader.nextInt(&report->authId);
    }
    if (readable && (report->flags & EVENT_HAS_PROCESS) != 0) {
        readable = reader.nextInt(&report->pid) && reader.nextInt(&report->processValue);
        if (readable && (report->pid == ownPid || isRegisteredClientPid(report->pid))) {
            // The daemon's own and its clients' actions are never reported to clients; an
            // authorization is answered with the default at once. The rest is not read.
            if (report->authId != -1) {
                push(toKernelQueue,
                     QueueItem{static_cast<int8_t>(FN_AUTH_DEFAULT),
                               static_cast<uint64_t>(static_cast<uint32_t>(report->authId))});
            }
            delete report;
            return ReportOutcome::Answered;
        }
    }
    if (readable && (report->flags & EVENT_HAS_DETAILS) != 0) {
        readable = reader.nextInt(&report->detail1) && reader.nextInt(&report->detail2) &&
                   reader.nextInt(&report->detail3);
    }
    if (readable && (report->flags & EVENT_HAS_PATH) != 0) {
        readable = reader.nextString(&report->path);
    }
    if (!readable) {
        delete report;
        return ReportOutcome::Malformed;
    }
    // From here on the client talker owns the report.
    push(toClientsQueue, QueueItem{static_cast<int8_t>(FN_EVENT), reinterpret_cast<uint64_t>(report)});
    return ReportOutcome::Passed;
}

}  // namespace

ListenerStep countCorruptMessage()
{
    logLine(stderr, "[quorind] WARNING (%d): KEXTComm: corrupt message?\n", __LINE__);
    if (corruptBudget > 0) {
        --corruptBudget;
        return ListenerStep::Continue;
    }
    logLine(stderr, "[quorind] ERROR (%d): too many corrupt messages, leaving kext\n", __LINE__);
    closeKEXTChannel();
    return ListenerStep::Leave;
}

ListenerStep handleKernelMessage(Message* message)
{
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        return ListenerStep::Continue;
    }
    switch (message->functionID) {
    case FN_KERNEL_STOP:
        // The client listener's end, which stopAmbassador waits for, stops the channel; that
        // stop must not wait for this thread in turn.
        listenerAwaitsClients = true;
        stopAmbassador();
        listenerAwaitsClients = false;
        closeKEXTChannel();
        return ListenerStep::Continue;
    case FN_EVENT:
        // A report that cannot be read as its flags announce counts as an unreadable message.
        if (handleEventReport(message) == ReportOutcome::Malformed) {
            return countCorruptMessage();
        }
        return ListenerStep::Continue;
    default:
        logLine(stderr, "[quorind] WARNING (%d): kext sent unknown function: %d\n", __LINE__,
                static_cast<int>(message->functionID));
        return ListenerStep::Continue;
    }
}

void kextListener()
{
    kextListenerRunning = true;
    corruptBudget = CORRUPT_BUDGET;
    while (kextCommRunning) {
        Message* message = getMessage(kextGetter, nullptr);
        ListenerStep step = ListenerStep::Continue;
        if (message == nullptr) {
            step = countCorruptMessage();
        } else {
            step = handleKernelMessage(message);
            releaseMessage(&message);
        }
        if (step == ListenerStep::Leave) {
            break;
        }
    }
    kextListenerRunning = false;
    leaveKEXTChannel();
}

}  // namespace kextcomm
