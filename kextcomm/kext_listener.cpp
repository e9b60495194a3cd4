// SPDX-License-Identifier: Apache-2.0
// The kernel listener: reads the kernel extension's messages from the receive connection, turns
// event reports into EventReports for the client talker, answers reports of the daemon and its
// clients itself, passes the extension's stop request to the stop's owner and gives up on an
// extension that keeps sending what it cannot read. An end of the stream (or a failed receive)
// while the channel runs is a lost channel, not an unreadable message; during the owner's stop it
// is the expected end, counted as the one unreadable message of an orderly stop.

#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "core/log.h"
#include "core/protocol.h"
#include "core/steady_clock.h"
#include "kextcomm/kext_channel.h"
#include "wire/kernel_forms.h"

namespace kextcomm {

namespace {

enum class ReportOutcome { PASSED, ANSWERED, MALFORMED };

// A closed to-kernel queue means the channel is closing: the authorization ends with it.
void answerByDefault(KEXTComm* channel, int32_t authId)
{
    (void)push(channel->links.toKernel, ToKernelItem(AnswerItem{FN_AUTH_DEFAULT, authId}));
}

// Whether the connection has come to its end or failed, without waiting: after a message that
// could not be read, this tells a stream that is gone from bytes that made no message.
bool connectionEnded(int socket)
{
    char byte = 0;
    ssize_t got = 0;
    do {
        got = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got == -1 && errno == EINTR);
    return got == 0 || (got == -1 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The clients have fallen REPORT_QUEUE_LIMIT reports behind: this one is dropped, and if the
// extension waits for an answer it gets the default at once. One line now and then counts them.
void noteDroppedReport(KEXTComm* channel, int32_t authId)
{
    ++channel->reportsDroppedInAll;
    if (authId != -1) {
        answerByDefault(channel, authId);
        ++channel->defaultedReports;
    } else {
        ++channel->droppedReports;
    }
    const int64_t now = nowMs();
    if (channel->dropWarnedAtMs == 0 || now - channel->dropWarnedAtMs >= DROP_WARNING_INTERVAL_MS) {
        QUORIND_WARNING("clients fall behind: %lld reports dropped, %lld authorizations answered by default\n",
                        static_cast<long long>(channel->droppedReports),
                        static_cast<long long>(channel->defaultedReports));
        channel->dropWarnedAtMs = now;
        channel->droppedReports = 0;
        channel->defaultedReports = 0;
    }
}

// The report's fields as its flags announce them, read once: headReadable once the fields up to
// the process are read (which decides whether it is the daemon's or a client's own), complete once
// all are.
ReportMessage reportMessageOf(const Message* message)
{
    KernelEventReport form;
    ReportPart part = ReportPart::NOTHING;
    // How far the report can be read is all the listener acts on: an unreadable one is counted,
    // whatever the reason.
    (void)decodeEventReport(message, &form, &part);
    ReportMessage decoded;
    decoded.headReadable = part != ReportPart::NOTHING;
    decoded.complete = part == ReportPart::WHOLE;
    EventReport& report = decoded.report;
    report.id = form.registrationId;
    report.flags = form.flags;
    report.authId = form.authId;
    report.pid = form.pid;
    report.uid = form.uid;
    report.device = form.device;
    report.inode = form.inode;
    report.mode = form.mode;
    report.path = std::move(form.path);
    report.newPath = std::move(form.newPath);
    decoded.execPathSent = form.execPathSent;
    decoded.sentExecPath = std::move(form.execPath);
    return decoded;
}

ReportOutcome handleEventReport(KEXTComm* channel, ReportMessage&& decoded)
{
    if (!decoded.headReadable) {
        return ReportOutcome::MALFORMED;
    }
    EventReport& report = decoded.report;
    if ((report.flags & EVENT_HAS_PROCESS) != 0 &&
        (report.pid == channel->ownPid || channel->links.clientPids->isRegisteredClientPid(report.pid))) {
        // The daemon's own and its clients' actions are never reported to clients; an
        // authorization is answered with the default at once, whatever the rest holds.
        ++channel->ownReportsAnswered;
        if (report.authId != -1) {
            answerByDefault(channel, report.authId);
        }
        return ReportOutcome::ANSWERED;
    }
    if (!decoded.complete) {
        return ReportOutcome::MALFORMED;
    }
    attachExecPath(&channel->execPaths, &report, decoded.execPathSent ? &decoded.sentExecPath : nullptr);
    ++channel->reportsReceived;
    report.session = channel->links.port != nullptr ? channel->links.port->session() : 0;
    const int32_t authId = report.authId;
    if (!channel->links.toClients->pushBounded(ToClientsItem(std::move(report)), REPORT_QUEUE_LIMIT)) {
        if (channel->links.toClients->isClosed()) {
            // The client service has ended: nobody will ever be asked.
            if (authId != -1) {
                answerByDefault(channel, authId);
            }
        } else {
            noteDroppedReport(channel, authId);
        }
        return ReportOutcome::ANSWERED;
    }
    return ReportOutcome::PASSED;
}

RegistrationResultMessage registrationResultOf(const Message* message)
{
    KernelRegistrationResult form;
    RegistrationResultMessage decoded;
    decoded.readable = decodeKernelRegistrationResult(message, &form) == WireError::NONE;
    // An unreadable answer still names the id it got as far as, in the line about it.
    decoded.id = form.registrationId;
    decoded.result = form.result;
    return decoded;
}

// The kernel side's word on the oldest registration or modification it has not answered yet: a
// confirmation that waits for it is settled now, in force or not.
void handleRegistrationResult(KEXTComm* channel, const RegistrationResultMessage& decoded)
{
    KEXTComm::AwaitedResult awaited;
    bool found = false;
    {
        MutexGuard guard(channel->awaitingLock);
        if (!channel->awaiting.empty()) {
            awaited = channel->awaiting.front();
            channel->awaiting.pop_front();
            found = true;
        }
    }
    if (!found) {
        QUORIND_WARNING("kext answered registration %d, which was never sent\n", decoded.id);
        return;
    }
    if (decoded.readable && decoded.id != awaited.id) {
        QUORIND_WARNING("kext answered registration %d for registration %d\n", decoded.id, awaited.id);
    }
    const bool inForce = decoded.readable && decoded.result == 0 && decoded.id == awaited.id;
    if (!inForce) {
        QUORIND_WARNING("kext could not put registration %d in place\n", awaited.id);
    }
    if (awaited.owed.client != 0) {
        // A client service that has ended confirms nothing any more.
        (void)push(channel->links.toClients, ToClientsItem(KernelOutcome{awaited.owed, inForce}));
    }
}

}  // namespace

ListenerStep countCorruptMessage(KEXTComm* channel)
{
    QUORIND_WARNING("KEXTComm: corrupt message?\n");
    ++channel->unreadableMessages;
    const bool spent = channel->corruptBudget == 0;
    if (!spent) {
        --channel->corruptBudget;
    }
    if (channel->stopping) {
        return ListenerStep::LEAVE;  // The read failed because the owner is closing the channel.
    }
    if (!spent) {
        return ListenerStep::CONTINUE;
    }
    QUORIND_ERROR("too many corrupt messages, leaving kext\n");
    reportChannelLost(channel, "too many corrupt messages");
    return ListenerStep::LEAVE;
}

ListenerStep handleFailedRead(KEXTComm* channel)
{
    if (channel->stopping || !connectionEnded(channel->reading.socket)) {
        return countCorruptMessage(channel);
    }
    reportChannelLost(channel, "end of stream from the kernel side");
    return ListenerStep::LEAVE;
}

KernelMessage decodeKernelMessage(const Message* message)
{
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        return UnknownKernelMessage{};
    }
    switch (message->functionID) {
    case FN_KERNEL_STOP:
        return KernelStopMessage{};
    case FN_EVENT:
        return reportMessageOf(message);
    case FN_REGISTRATION_RESULT:
        return registrationResultOf(message);
    case FN_KERNEL_HEARTBEAT: {
        KernelHeartbeat heartbeat;
        return KernelHeartbeatMessage{decodeKernelHeartbeat(message, &heartbeat) == WireError::NONE};
    }
    default:
        return UnknownKernelMessage{true, message->functionID};
    }
}

ListenerStep handleKernelMessage(KEXTComm* channel, Message* message)
{
    KernelMessage decoded = decodeKernelMessage(message);
    if (std::holds_alternative<KernelStopMessage>(decoded)) {
        // The owner shuts the client service down while the channel is still open (so that its
        // answers and withdrawals reach the extension), then closes the channel. Nothing more is
        // read meanwhile.
        channel->links.stops->requestStop();
        return ListenerStep::LEAVE;
    }
    if (auto* report = std::get_if<ReportMessage>(&decoded)) {
        // A report that cannot be read as its flags announce counts as an unreadable message.
        if (handleEventReport(channel, std::move(*report)) == ReportOutcome::MALFORMED) {
            return countCorruptMessage(channel);
        }
        return ListenerStep::CONTINUE;
    }
    if (const auto* result = std::get_if<RegistrationResultMessage>(&decoded)) {
        if (channel->kernelConfirms) {
            // An answer that cannot be read still answers the oldest one: it is not in force.
            handleRegistrationResult(channel, *result);
            return result->readable ? ListenerStep::CONTINUE : countCorruptMessage(channel);
        }
        decoded = UnknownKernelMessage{true, FN_REGISTRATION_RESULT};
    }
    if (const auto* heartbeat = std::get_if<KernelHeartbeatMessage>(&decoded)) {
        if (channel->kernelBeats) {
            // One that carries a value proves the loop runs all the same, but is no message of
            // this protocol.
            noteKernelHeartbeat(&channel->watch);
            return heartbeat->readable ? ListenerStep::CONTINUE : countCorruptMessage(channel);
        }
        decoded = UnknownKernelMessage{true, FN_KERNEL_HEARTBEAT};
    }
    const UnknownKernelMessage& unknown = std::get<UnknownKernelMessage>(decoded);
    if (unknown.hasFunction) {
        QUORIND_WARNING("kext sent unknown function: %d\n", unknown.function);
    }
    return ListenerStep::CONTINUE;
}

void runKernelListener(KEXTComm* channel)
{
    // Only a stop request, a spent budget or the end of the stream (which the stop brings about,
    // or the loss of the kernel side) ends the reading: during the stop what the extension sent
    // before it is still read.
    for (;;) {
        Message* message = getMessage(channel->getter.get(), nullptr);
        ListenerStep step = ListenerStep::CONTINUE;
        if (message == nullptr) {
            step = handleFailedRead(channel);
        } else {
            step = handleKernelMessage(channel, message);
            releaseMessage(&message);
        }
        if (step == ListenerStep::LEAVE) {
            break;
        }
    }
}

}  // namespace kextcomm

void reportChannelLost(KEXTComm* channel, const std::string& why)
{
    if (channel->links.port == nullptr || channel->links.port->markDown(why)) {
        channel->links.stops->requestChannelClose();
    }
}

void logKEXTCommState(const KEXTComm* channel)
{
    std::string state = channel->open ? "open" : "closed";
    if (channel->links.port != nullptr) {
        const KernelPortState::View port = channel->links.port->view();
        if (port.up) {
            char since[64] = "";
            const time_t seconds = static_cast<time_t>(port.upSinceUnixMs / 1000);
            struct tm local {};
            if (localtime_r(&seconds, &local) != nullptr) {
                strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
            }
            state = std::string("up since ") + since;
        } else if (port.downSinceMs == 0) {
            state = "down (not started)";
        } else {
            state = "down for " + std::to_string((nowMs() - port.downSinceMs) / 1000) + " s (" +
                    port.why + "), " + std::to_string(port.attempts) + " attempts to bring it back";
        }
    }
    if (channel->links.port != nullptr) {
        const KernelPortState::View port = channel->links.port->view();
        state += ", lost " + std::to_string(port.losses) + " times, back " + std::to_string(port.returns) +
                 " times (" + std::to_string(port.lastReplayed) + " registrations replayed the last time)";
    }
    QUORIND_STATE(
        "kernel channel: %s, %lld reports received, %lld of the daemon or its clients answered at once, %lld "
        "unreadable messages, %lld reports dropped because clients fell behind\n",
        state.c_str(), static_cast<long long>(channel->reportsReceived.load()),
        static_cast<long long>(channel->ownReportsAnswered.load()),
        static_cast<long long>(channel->unreadableMessages.load()),
        static_cast<long long>(channel->reportsDroppedInAll.load()));
}
