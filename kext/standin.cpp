// SPDX-License-Identifier: Apache-2.0
#include "kext/standin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/protocol.h"
#include "kext/authorizations.h"
#include "kext/control_listener.h"
#include "kext/daemon_session.h"
#include "kext/exec_tracking.h"
#include "kext/filesystem_marks.h"
#include "kext/loop_wait.h"
#include "kext/namespace_events.h"
#include "kext/process_facts.h"
#include "kext/registration_changes.h"
#include "kext/registrations.h"
#include "kext/standin_log.h"
#include "kext/standin_setup.h"
#include "kext/standin_state.h"
#include "kext/taken_over_groups.h"
#include "platform/kernel_control.h"
#include "platform/peer_credentials.h"
#include "wire/kernel_forms.h"

namespace {

using Clock = StandInClock;

// How long a daemon that was asked to stop may take to disconnect.
constexpr std::chrono::milliseconds STOP_GRACE{3000};
// How long one turn of the loop may read the daemon's messages, and how long it may apply
// registration changes, before it looks at fanotify again: registration work never keeps
// permission events unread, nor answers unapplied, for long.
constexpr std::chrono::microseconds DAEMON_READING_PER_TURN{500};
constexpr std::chrono::microseconds REGISTRATION_WORK_PER_TURN{500};
// Registration changes read and not yet applied, at most; past either bound the daemon's further
// messages wait in the socket until the changes have been worked through.
constexpr size_t REGISTRATION_CHANGES_QUEUED = 1 << 20;
constexpr size_t REGISTRATION_CHANGE_PATH_BYTES = 64u << 20;

}  // namespace

bool registrationWithdrawn(const ChangeQueue& changes, int32_t id)
{
    return !changes.withdrawing.empty() && changes.withdrawing.count(id) != 0;
}

namespace {

void dropRegistrationChanges(ChangeQueue* changes)
{
    changes->waiting.clear();
    changes->pathBytes = 0;
    changes->withdrawing.clear();
}

// The daemon passed the groups of a stand-in that ended: taken over from a daemon that runs as
// root only.
void takeOverPassedGroups(StandIn* standIn)
{
    DaemonSession* session = standIn->session.get();
    if (session->passedToUs.empty()) {
        return;
    }
    PeerCredentials peer;
    if (getPeerCredentials(session->sendSocket.get(), &peer) == 0 && peer.uid == 0) {
        // The taken-over groups own them from now on.
        takeOverGroups(&standIn->takenOver, std::move(session->passedToUs), Clock::now());
        standIn->fanotify.othersGate = standIn->takenOver.settling;
    }
    session->passedToUs.clear();
}

void endSession(StandIn* standIn, const char* reason)
{
    if (!standIn->session) {
        return;
    }
    // Nothing may wait for a daemon that is gone: answer first, then drop its marks.
    allowAllPendingAuthorizations(&standIn->authorizations, reason);
    releaseHeldEvents(standIn);
    releaseTakenOverEvents(standIn);
    clearRegistrations(&standIn->registrations);
    dropRegistrationChanges(&standIn->changes);
    ++standIn->changes.generation;
    stopExecTracking(&standIn->programs, &standIn->fanotify);
    forgetProcesses(&standIn->processes);
    clearRegistrationMarks(&standIn->fanotify);
    const int32_t pid = standIn->session->pid;
    endDaemonSession(std::move(standIn->session));
    ++standIn->sessionsEnded;
    KEXT_INFO("daemon (pid %d) disconnected: %s", pid, reason);
}

// How often at most a refused connection is logged: a peer that keeps trying costs one line a
// second, and the daemon it may be trying to crowd out nothing.
constexpr std::chrono::milliseconds REFUSAL_LOG_INTERVAL{1000};

void logRefusal(StandIn* standIn, int32_t pid, uid_t uid, const char* why)
{
    const Clock::time_point now = Clock::now();
    if (standIn->door.refusalLoggedAt != Clock::time_point{} && now - standIn->door.refusalLoggedAt < REFUSAL_LOG_INTERVAL) {
        ++standIn->door.refusalsUnlogged;
        return;
    }
    if (standIn->door.refusalsUnlogged > 0) {
        KEXT_WARNING("refused a connection from pid %d (uid %u): %s (and %llu more since the last such line)", pid,
                     static_cast<unsigned>(uid), why, static_cast<unsigned long long>(standIn->door.refusalsUnlogged));
    } else {
        KEXT_WARNING("refused a connection from pid %d (uid %u): %s", pid, static_cast<unsigned>(uid), why);
    }
    standIn->door.refusalLoggedAt = now;
    standIn->door.refusalsUnlogged = 0;
}

void acceptConnections(StandIn* standIn)
{
    while (true) {
        int32_t pid = 0;
        uid_t uid = 0;
        UniqueFd connection(acceptControlConnection(standIn->door.listener.socket, &pid, &uid));
        if (!connection) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                KEXT_WARNING("accepting a connection failed: %s", strerror(errno));
            }
            return;
        }
        // Only root speaks for the daemon. Anyone else is closed at once and holds no place: a
        // daemon that connects a moment later is served as if nobody had come.
        if (uid != 0) {
            connection.reset();
            logRefusal(standIn, pid, uid, "not root");
            continue;
        }
        DaemonSession* session = standIn->session.get();
        if (session == nullptr && !standIn->stop.stopping) {
            standIn->session = startDaemonSession(connection.release(), pid, standIn->mask);
            if (standIn->session) {
                KEXT_INFO("daemon (pid %d) connected", pid);
                for (const int group : {standIn->fanotify.group.get(), standIn->fanotify.fileGroup.get(), standIn->fanotify.moveGroup.get()}) {
                    if (group >= 0) {
                        standIn->session->passedGroups.push_back(group);
                    }
                }
            }
            continue;
        }
        // The receive connection is the second one of the same process. The daemon opens it as
        // soon as it has read the handshake's result, which may come before this loop has
        // taken the result's step (both wait in poll's answer of one turn).
        if (session != nullptr && session->state != SessionState::Delivering &&
            session->receiveSocket.get() < 0 && pid == session->pid) {
            session->receiveSocket = std::move(connection);
            continue;
        }
        connection.reset();
        if (session != nullptr) {
            KEXT_WARNING("refused a connection from pid %d: daemon (pid %d) is connected", pid,
                         session->pid);
        }
    }
}

void installListener(StandIn* standIn)
{
    DaemonSession* session = standIn->session.get();
    if (session->state != SessionState::AwaitingInstall) {
        KEXT_WARNING("daemon (pid %d) installed its listener twice", session->pid);
        return;
    }
    if (session->receiveSocket.get() < 0) {
        // The daemon connects its receive socket before it sends this message, so the
        // connection is waiting by now.
        acceptConnections(standIn);
    }
    if (session->receiveSocket.get() < 0) {
        endSession(standIn, "installed its listener without a receive connection");
        return;
    }
    session->state = SessionState::Delivering;
    KEXT_INFO("delivering events to daemon (pid %d)", session->pid);
}

// Applies one registration change, in the order the daemon sent it.
void applyRegistrationChange(StandIn* standIn, RegistrationChange& change)
{
    ++standIn->changes.generation;
    if (change.malformed) {
        sendRegistrationResult(standIn, -1, -1);
        return;
    }
    switch (change.function) {
    case FN_REGISTER_EVENT:
        sendRegistrationResult(standIn, change.id,
                               putRegistrationInPlace(standIn, change.id, change.flags, std::move(change.path)));
        return;
    case FN_MODIFY_EVENT:
        sendRegistrationResult(standIn, change.id, changeRegistrationFlags(standIn, change.id, change.flags));
        return;
    case FN_DEREGISTER_EVENT: {
        const auto withdrawn = standIn->changes.withdrawing.find(change.id);
        if (withdrawn != standIn->changes.withdrawing.end() && --withdrawn->second == 0) {
            standIn->changes.withdrawing.erase(withdrawn);
        }
        withdrawRegistration(standIn, change.id);
        return;
    }
    default:
        return;
    }
}

void queueRegistrationChange(ChangeQueue* changes, RegistrationChange&& change)
{
    if (change.function == FN_DEREGISTER_EVENT) {
        ++changes->withdrawing[change.id];
    }
    changes->pathBytes += change.path.size();
    changes->waiting.push_back(std::move(change));
}

// Applies the waiting registration changes, oldest first, until none is left or `until` has
// passed (one change at least). True when it applied any.
bool applyRegistrationChanges(StandIn* standIn, Clock::time_point until)
{
    if (standIn->changes.waiting.empty()) {
        return false;
    }
    do {
        RegistrationChange& change = standIn->changes.waiting.front();
        standIn->changes.pathBytes -= change.path.size();
        applyRegistrationChange(standIn, change);
        standIn->changes.waiting.pop_front();
    } while (!standIn->changes.waiting.empty() && Clock::now() < until);
    return true;
}

// True while more registration changes may be read: past the bound, the rest wait in the socket.
bool mayQueueRegistrationChanges(const ChangeQueue& changes)
{
    return changes.waiting.size() < REGISTRATION_CHANGES_QUEUED && changes.pathBytes < REGISTRATION_CHANGE_PATH_BYTES;
}

// An answer is applied as soon as it is read; a registration change waits its turn behind the
// earlier ones (applyRegistrationChanges). The two commute: an answer decides a pending
// authorization, which no registration change touches.
void handleDaemonMessage(StandIn* standIn, Message* message)
{
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        KEXT_WARNING("daemon sent a message without function");
        return;
    }
    RegistrationChange change{message->functionID, 0, 0, std::string(), false};
    switch (message->functionID) {
    case FN_INSTALL_LISTENER:
        installListener(standIn);
        return;
    case FN_REGISTER_EVENT: {
        // Every registration and modification is answered in its turn, a malformed one too
        // (refused), so that the daemon's count of what it awaits stays in step.
        KernelNewRegistration registration;
        if (decodeKernelNewRegistration(message, &registration) != WireError::NONE) {
            KEXT_WARNING("daemon sent a malformed registration");
            change.malformed = true;
        } else {
            change.id = registration.registrationId;
            change.flags = registration.flags;
            change.path = std::move(registration.path);
        }
        queueRegistrationChange(&standIn->changes, std::move(change));
        return;
    }
    case FN_MODIFY_EVENT: {
        KernelModification modification;
        if (decodeKernelModification(message, &modification) != WireError::NONE) {
            KEXT_WARNING("daemon sent a malformed modification");
            change.malformed = true;
        } else {
            change.id = modification.registrationId;
            change.flags = modification.flags;
        }
        queueRegistrationChange(&standIn->changes, std::move(change));
        return;
    }
    case FN_DEREGISTER_EVENT: {
        KernelWithdrawal withdrawal;
        if (decodeKernelWithdrawal(message, &withdrawal) != WireError::NONE) {
            KEXT_WARNING("daemon sent a malformed deregistration");
            return;
        }
        change.id = withdrawal.registrationId;
        queueRegistrationChange(&standIn->changes, std::move(change));
        return;
    }
    case FN_AUTH_ALLOW:
    case FN_AUTH_DENY:
    case FN_AUTH_DEFAULT: {
        KernelAnswer answer;
        if (decodeKernelAnswer(message, &answer) != WireError::NONE) {
            KEXT_WARNING("daemon sent a malformed answer");
            return;
        }
        auditAnswered(&standIn->authorizations.audit, answer.authId);
        // An id that is no longer pending was decided by an earlier answer or by its deadline.
        decidePendingAuthorization(&standIn->authorizations, answer.authId, answer.function != FN_AUTH_DENY);
        return;
    }
    default:
        KEXT_WARNING("daemon sent unknown function %d", message->functionID);
        return;
    }
}

// Handles what the send socket has brought until the getter is empty, `until` has passed or the
// registration changes fill their queue; the rest waits in the getter or the socket for the next
// turn of the loop, after fanotify has been read. While registration changes wait, the socket is
// read to its end before they are worked on: an answer may come behind them. True when the time
// ran out with bytes left to read.
bool serveDaemon(StandIn* standIn, Clock::time_point until)
{
    for (size_t handled = 0; standIn->session && mayQueueRegistrationChanges(standIn->changes); ++handled) {
        DaemonSession* session = standIn->session.get();
        Message* message = nullptr;
        switch (readSession(session, &message)) {
        case SessionInput::Nothing:
            break;
        case SessionInput::HandshakePassed:
            session->state = SessionState::AwaitingInstall;
            takeOverPassedGroups(standIn);
            session->setupDeadline = std::min(session->setupDeadline, Clock::now() + HANDSHAKE_TIME_LIMIT);
            KEXT_INFO("daemon (pid %d) passed the handshake", session->pid);
            break;
        case SessionInput::HandshakeFailed:
            endSession(standIn, "handshake failed");
            return false;
        case SessionInput::Closed:
            endSession(standIn, "connection closed");
            return false;
        case SessionInput::Received:
            handleDaemonMessage(standIn, message);
            releaseMessage(&message);
            break;
        }
        // Without bytes in the getter, the next read waits for poll to find the socket readable.
        if (!standIn->session) {
            return false;
        }
        if (!sessionHasBuffered(standIn->session.get()) &&
            (standIn->changes.waiting.empty() || !sessionReadable(standIn->session.get()))) {
            return false;
        }
        if (handled % 64 == 63 && Clock::now() >= until) {
            return true;
        }
    }
    return false;
}

// The daemon reads no more reports (its receive connection broke or was closed). A daemon that
// stops does so by closing its reading side first, then answers what it had read and closes the
// send connection: until then its answers still count, and the session goes on without reports.
void closeReports(StandIn* standIn)
{
    DaemonSession* session = standIn->session.get();
    if (session == nullptr || session->reportsClosed) {
        return;
    }
    session->reportsClosed = true;
    session->outbox.clear();
    session->outboxSent = 0;
    releaseHeldEvents(standIn);
    KEXT_INFO("daemon (pid %d) reads no more reports; waiting for its last answers", session->pid);
}

void flushOutbox(StandIn* standIn)
{
    if (!standIn->session) {
        return;
    }
    const int flushed = flushSessionOutbox(standIn->session.get());
    standIn->askedScratch.clear();
    takeAskedAuthorizations(standIn->session.get(), &standIn->askedScratch);
    for (const int32_t authId : standIn->askedScratch) {
        auditAsked(&standIn->authorizations.audit, authId);
    }
    if (flushed != 0) {
        closeReports(standIn);
    }
}

void askToStop(StandIn* standIn)
{
    if (standIn->stop.stopping) {
        standIn->stop.done = true;
        return;
    }
    standIn->stop.stopping = true;
    DaemonSession* session = standIn->session.get();
    if (session != nullptr && session->receiveSocket.get() < 0) {
        // A daemon that has just connected may have its receive connection still waiting.
        acceptConnections(standIn);
    }
    if (session == nullptr || session->receiveSocket.get() < 0) {
        standIn->stop.done = true;
        return;
    }
    const MessagePtr stop = encodeKernelStop(KernelStop{});
    session->stopSent = stop != nullptr && queueSessionMessage(session, stop.get()) == 0;
    if (!session->stopSent) {
        standIn->stop.done = true;
        return;
    }
    KEXT_INFO("asking daemon (pid %d) to stop", session->pid);
    standIn->stop.deadline = Clock::now() + STOP_GRACE;
    flushOutbox(standIn);
}

void handleSignals(StandIn* standIn)
{
    signalfd_siginfo info;
    while (read(standIn->signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // SIGHUP follows a rotation of the log (logrotate's postrotate): the stand-in goes on.
        if (info.ssi_signo == SIGHUP) {
            standIn->logReopener->request();
        } else if (info.ssi_signo == SIGUSR2) {
            KEXT_WARNING("SIGUSR2 with QUORIN_KEXT_HANG_ON_USR2 set: hanging, as the tests asked");
            hangForEver();
        } else {
            askToStop(standIn);
        }
    }
}

// The clock is read only when something has a deadline.
int pollTimeout(StandIn* standIn)
{
    if ((standIn->session && sessionHasBuffered(standIn->session.get())) || !standIn->changes.waiting.empty()) {
        return 0;
    }
    // Only a deadline wakes the loop by itself: an idle stand-in sleeps in poll until something
    // happens, or its heartbeat is due.
    Clock::time_point wake = Clock::time_point::max();
    if (standIn->session && standIn->session->state == SessionState::Delivering && !standIn->session->reportsClosed) {
        wake = standIn->session->heartbeatDue;
    }
    Clock::time_point deadline;
    if (nextAuthorizationDeadline(&standIn->authorizations, &deadline)) {
        wake = std::min(wake, deadline);
    }
    if (standIn->session && standIn->session->state != SessionState::Delivering) {
        wake = std::min(wake, standIn->session->setupDeadline);
        if (standIn->session->state == SessionState::Handshaking) {
            wake = std::min(wake, standIn->session->stepDeadline);
        }
    }
    if (standIn->stop.stopping) {
        wake = std::min(wake, standIn->stop.deadline);
    }
    if (standIn->takenOver.settling) {
        // The settling ends by a quiet time, which only the clock tells.
        wake = std::min(wake, Clock::now() + std::chrono::milliseconds(20));
    }
    if (!standIn->events.held.empty() && !standIn->events.held.front().permission) {
        wake = std::min(wake, standIn->events.held.front().readAt + standIn->authorizations.deadline);
    }
    if (wake == Clock::time_point::max()) {
        return -1;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait + 1, 0, INT_MAX));
}

// Fills the loop's slots for one wait.
void fillSlots(StandIn* standIn, LoopWait* wait)
{
    wait->watch(LoopSlot::Signals, standIn->signals.get(), POLLIN);
    wait->watch(LoopSlot::Control, standIn->door.listener.socket, POLLIN);
    // While too many events are held back, fanotify is left unread: the kernel holds the rest.
    const short fanotifyEvents = mayReadFanotify(standIn) ? POLLIN : 0;
    wait->watch(LoopSlot::MainGroup, standIn->fanotify.group.get(), fanotifyEvents);
    wait->watch(LoopSlot::FileGroup, standIn->fanotify.fileGroup.get(), fanotifyEvents);
    wait->watch(LoopSlot::MoveGroup, standIn->fanotify.moveGroup.get(), POLLIN);
    wait->watch(LoopSlot::NamespaceGroup, standIn->fanotify.namespaces.group.get(), POLLIN);
    // The mount table's changes: filesystems mounted at or below watched paths.
    wait->watch(LoopSlot::MountTable, standIn->fanotify.mountWatch.get(), POLLPRI);
    // The groups of a stand-in that ended, taken over (taken_over_groups.h).
    wait->clearTakenOver();
    const short takenOverEvents = mayReadTakenOver(standIn) ? POLLIN : 0;
    for (const UniqueFd& group : standIn->takenOver.permission) {
        if (!wait->watchTakenOver(group.get(), takenOverEvents)) {
            break;
        }
    }
    // The daemon's connections belong to its session: one that ended took them along.
    const DaemonSession* session = standIn->session.get();
    const uint64_t owner = standIn->sessionsEnded;
    const bool receiving = session != nullptr && session->receiveSocket && !session->reportsClosed;
    wait->watch(LoopSlot::DaemonSend, session != nullptr ? session->sendSocket.get() : -1, POLLIN, owner);
    wait->watch(LoopSlot::DaemonReceive, receiving ? session->receiveSocket.get() : -1,
                receiving && !sessionOutboxEmpty(session) ? POLLOUT : 0, owner);
}

void runLoop(StandIn* standIn)
{
    LoopWait wait;
    while (!standIn->stop.done) {
        fillSlots(standIn, &wait);
        const int ready = wait.wait(pollTimeout(standIn));
        if (ready < 0 && errno != EINTR) {
            KEXT_ERROR("poll failed: %s", strerror(errno));
            return;
        }
        // One look at the clock for the turn: the deadlines, and the events read in it (their
        // deadlines count from a moment before they were read, never after).
        const Clock::time_point woke = Clock::now();
        // Deadlines first: a process that has waited its full time must not wait for more work.
        expirePendingAuthorizations(&standIn->authorizations, woke);
        serveHeldEvents(standIn, woke);
        bool unread = false;
        // A turn may come without a ready descriptor when daemon messages were left from the last.
        if (ready >= 0) {
            if (wait.ready(LoopSlot::Signals)) {
                handleSignals(standIn);
            }
            // The registrations may have changed since the last turn (a session that ended).
            followRegistrationWants(standIn);
            if (wait.ready(LoopSlot::MainGroup)) {
                readFanotifyEvents(standIn, standIn->fanotify.group.get(), woke);
            }
            if (wait.ready(LoopSlot::FileGroup)) {
                readFanotifyEvents(standIn, standIn->fanotify.fileGroup.get(), woke);
            }
            if (wait.ready(LoopSlot::MoveGroup)) {
                readMoveEvents(&standIn->fanotify, &standIn->registrations);
            }
            if (wait.ready(LoopSlot::NamespaceGroup)) {
                readNamespaceEvents(standIn);
            }
            if (wait.ready(LoopSlot::MountTable) & POLLPRI) {
                followMountTable(&standIn->fanotify, &standIn->registrations);
            }
            wait.forEachReadyTakenOver([&](int group) { readFanotifyEvents(standIn, group, woke); });
            const bool daemonReadable = wait.ready(LoopSlot::DaemonSend) != 0;
            if (standIn->session && (daemonReadable || sessionHasBuffered(standIn->session.get()))) {
                unread = serveDaemon(standIn, woke + DAEMON_READING_PER_TURN);
                // Answers free places in the pending table.
                if (!standIn->events.held.empty()) {
                    serveHeldEvents(standIn, Clock::now());
                }
            }
            if (standIn->session && (wait.ready(LoopSlot::DaemonReceive) & (POLLHUP | POLLERR))) {
                closeReports(standIn);
            }
            if (wait.ready(LoopSlot::Control)) {
                acceptConnections(standIn);
            }
        }
        // Registration changes wait while the daemon's messages are still being read.
        if (!unread && applyRegistrationChanges(standIn, Clock::now() + REGISTRATION_WORK_PER_TURN)) {
            followRegistrationWants(standIn);
            syncNamespaceMarks(&standIn->fanotify.namespaces, standIn->registrations);
        }
        serveTakenOverEvents(standIn, Clock::now());
        budgetRealTime(standIn, woke);
        // This turn has read what fanotify held: the daemon hears that the loop serves.
        if (standIn->session) {
            queueHeartbeatIfDue(standIn->session.get(), woke);
        }
        flushOutbox(standIn);
        if (!standIn->events.held.empty()) {
            // What the daemon has read frees room in the outbox.
            serveHeldEvents(standIn, Clock::now());
            flushOutbox(standIn);
        }

        const bool delivering = standIn->session && standIn->session->state == SessionState::Delivering;
        if (delivering && !standIn->stop.stopping) {
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (standIn->session && standIn->session->state == SessionState::Handshaking &&
            now >= standIn->session->stepDeadline) {
            if (standIn->session->challengeSent) {
                KEXT_WARNING("daemon (pid %d) failed the handshake", standIn->session->pid);
            } else {
                KEXT_WARNING("daemon (pid %d) did not open with the protocol message", standIn->session->pid);
            }
            endSession(standIn, "handshake failed");
        }
        if (standIn->session && standIn->session->state != SessionState::Delivering &&
            now >= standIn->session->setupDeadline) {
            endSession(standIn, "it did not finish connecting in time");
        }
        if (standIn->stop.stopping && (!standIn->session || now >= standIn->stop.deadline)) {
            standIn->stop.done = true;
        }
    }
}

// A start that fails says why in the log and, to the one waiting for the stand-in to listen
// (kextload), on the ready descriptor: "!" and the same words. The exit status, 1.
__attribute__((format(printf, 2, 3))) int failStart(UniqueFd* ready, const char* format, ...)
{
    char reason[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    KEXT_ERROR("%s", reason);
    if (*ready) {
        const std::string said = std::string("!") + reason;
        (void)!write(ready->get(), said.data(), said.size());  // nobody may be reading it any more
        ready->reset();
    }
    return 1;
}

}  // namespace

int runStandIn(const StandInOptions& options)
{
    prepareStandInLog();
    ignoreStraySignals();
    raiseDescriptorLimit();

    UniqueFd ready(options.readyFd);
    StandIn standIn;
    standIn.options = options;
    standIn.ownPid = getpid();
    if (readHandshakeMask(options.maskFile.c_str(), DEFAULT_HANDSHAKE_MASK, &standIn.mask) != 0) {
        return failStart(&ready, "cannot use the handshake mask setting %s", options.maskFile.c_str());
    }
    standIn.signals.reset(blockStopSignals());
    if (!standIn.signals) {
        return failStart(&ready, "cannot take the stop signals: %s", strerror(errno));
    }
    // After the signals are blocked: its thread must never take one.
    StandInLogReopener logReopener(options.logFile);
    standIn.logReopener = &logReopener;
    if (openFanotifyGroup(&standIn.fanotify) != 0) {
        const int error = errno;
        standIn.signals.reset();
        return failStart(&ready, "fanotify is not available: %s", strerror(error));
    }
    standIn.authorizations.group = standIn.fanotify.group.get();
    if (options.maxPending > 0) {
        standIn.authorizations.capacity = options.maxPending;
    }
    standIn.authorizations.audit.enabled = options.audit;
    if (options.deadline.count() > 0) {
        standIn.authorizations.deadline = options.deadline;
    }
    int32_t holder = 0;
    if (openControlListener(options.controlName.c_str(), &standIn.door.listener, &holder) != 0) {
        const int error = errno;
        closeFanotifyGroup(&standIn.fanotify);
        standIn.signals.reset();
        if (error == EADDRINUSE && holder > 0) {
            return failStart(&ready, "cannot serve the control %s: quorin-kext (pid %d) serves it",
                             options.controlName.c_str(), holder);
        }
        if (error == EPERM) {
            return failStart(&ready, "cannot serve the control %s: %s or its lock file is not root's alone; remove it",
                             options.controlName.c_str(), CONTROL_DIRECTORY);
        }
        return failStart(&ready, "cannot serve the control %s: %s", options.controlName.c_str(), strerror(error));
    }
    if (!options.pidFile.empty() && writePidFile(options.pidFile, standIn.ownPid) != 0) {
        KEXT_WARNING("cannot write the pid file %s: %s", options.pidFile.c_str(), strerror(errno));
    }
    if (ready) {
        const char listening = '1';
        (void)!write(ready.get(), &listening, 1);  // kextload reads it, or has gone
        ready.reset();
    }
    KEXT_INFO("serving the control %s", options.controlName.c_str());

    runLoop(&standIn);

    allowAllPendingAuthorizations(&standIn.authorizations, "the stand-in is stopping");
    endSession(&standIn, "the stand-in is stopping");
    closeFanotifyGroup(&standIn.fanotify);
    closeTakenOverGroups(&standIn.takenOver);
    closeControlListener(options.controlName.c_str(), &standIn.door.listener);
    standIn.signals.reset();
    if (!options.pidFile.empty()) {
        removePidFile(options.pidFile, standIn.ownPid);
    }
    logAnswerAudit(standIn.authorizations.audit);
    if (standIn.authorizations.allowedAtDeadline > 0) {
        KEXT_WARNING("%llu permission event(s) were allowed at their deadline",
                     static_cast<unsigned long long>(standIn.authorizations.allowedAtDeadline));
    }
    KEXT_INFO("stopped");
    return standIn.stop.failed ? 1 : 0;
}
