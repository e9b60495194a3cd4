// SPDX-License-Identifier: Apache-2.0
/*
 * The stand-in's state, shared by its main loop (standin.cpp: the daemon's session, signals, the
 * stop) and its handling of file events (file_events.cpp: reading fanotify, matching, reporting
 * and holding back). Owned and used by the main loop's thread only.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.h"
#include "kext/authorizations.h"
#include "kext/control_listener.h"
#include "kext/daemon_session.h"
#include "kext/exec_tracking.h"
#include "kext/file_position.h"
#include "kext/filesystem_marks.h"
#include "kext/process_facts.h"
#include "kext/registrations.h"
#include "kext/standin.h"
#include "kext/taken_over_groups.h"
#include "kext/standin_log.h"

using StandInClock = std::chrono::steady_clock;

// An event that is being handled, or that waits for room in the pending table or the outbox.
struct HeldEvent {
    int group;  // the fanotify group it came from, which takes its answer
    int fd;
    int32_t pid;
    uint64_t mask;
    bool permission;
    StandInClock::time_point readAt;
    std::string path;
    int32_t uid = -1;          // of the acting process, read with the event (process_facts.h)
    std::string execPath;
    bool factsRead = false;    // else read when a registration that wants them matches
    // Where the file lies (file_position.h): `path` is its place unless it is Unknown; and the
    // file's mount, device and identity as the one statx that placed it read them (all zero while
    // the place is Unknown).
    Place place = Place::AsRead;
    MountOf file;
};

// A registration change of the daemon, read and waiting for its turn: the changes are applied in
// the order they came, a time-bounded slice at a time, while answers are applied as they are read.
struct RegistrationChange {
    int16_t function;  // FN_REGISTER_EVENT, FN_MODIFY_EVENT or FN_DEREGISTER_EVENT
    int32_t id;
    int32_t flags;     // not for a withdrawal
    std::string path;  // a registration's only
    bool malformed;    // refused in its turn
};

// The control's door: the listening socket and its lock (control_listener.h), and how refused
// connections are logged (when the last line about one was written, and how many came since).
struct ControlDoor {
    ControlListener listener;
    StandInClock::time_point refusalLoggedAt{};
    uint64_t refusalsUnlogged = 0;
};

// The daemon's registration changes that were read and not applied yet, oldest first, with the
// bytes of their paths; and the ids whose withdrawal waits among them, each with the number of
// such withdrawals: the daemon has withdrawn them, so no event is theirs any more.
struct ChangeQueue {
    std::deque<RegistrationChange> waiting;
    size_t pathBytes = 0;
    std::unordered_map<int32_t, uint32_t> withdrawing;
    // Counts every change of the registrations (a change applied, the end of a session): what
    // follows them is found again when it has moved.
    uint64_t generation = 0;
};

// At which priority file events are read (readFactsPromptly), and the real-time reader's budget
// (budgetRealTime).
struct ReadingPriority {
    // Whether some registration wants the acting process's facts, as of the changes' generation
    // it was last found at.
    uint64_t foundAt = UINT64_MAX;
    bool factsWanted = false;
    bool prompt = false;          // reading at real-time priority
    bool promptRefused = false;   // said once
    // The priority's changes are said at most once a minute (each with --verbose): when the last
    // was said, and how many went unsaid since.
    StandInClock::time_point saidAt{};
    bool said = false;
    uint64_t unsaid = 0;
    // The budget's window, the process's processor time at its start, and the rest at normal
    // priority it imposed (until `restUntil`; logged at most once a minute).
    StandInClock::time_point windowStart{};
    std::chrono::nanoseconds cpuAtStart{0};
    StandInClock::time_point restUntil{};
    StandInClock::time_point restSaidAt{};
    uint64_t rests = 0;
};

// File events on their way (file_events.cpp bounds them): those held back for room, oldest first,
// and those of taken-over groups that wait for the daemon's registrations to come
// (taken_over_groups.h); and what the matching of each event reuses from event to event.
struct EventFlow {
    std::deque<HeldEvent> held;
    std::deque<HeldEvent> waitingForReplay;
    std::vector<FoundRegistration> matches;
    std::string sparePath;              // an event's path, kept for its capacity
    std::vector<ReadEvent> readEvents;  // one fanotify read's facts
    uint64_t droppedReports = 0;
};

// How the stand-in ends: asked to stop (the daemon then has until `deadline` to disconnect), done
// (the loop ends), failed (it could not go on: exit status 1).
struct StopState {
    bool stopping = false;
    bool done = false;
    bool failed = false;
    StandInClock::time_point deadline;
};

struct StandIn {
    StandInOptions options;
    uint32_t mask = 0;  // the handshake's
    int32_t ownPid = 0;
    ControlDoor door;
    UniqueFd signals;
    // Reopens the log on SIGHUP; runStandIn's own.
    StandInLogReopener* logReopener = nullptr;
    std::unique_ptr<DaemonSession> session;
    uint64_t sessionsEnded = 0;  // tells the loop's wait whose connections its slots hold
    std::vector<int32_t> askedScratch;  // reused from flush to flush
    FanotifyMarks fanotify;
    AuthorizationTable authorizations;
    RegistrationTable registrations;
    ChangeQueue changes;
    ProcessCache processes;
    ExecTracker programs;
    ReadingPriority priority;
    EventFlow events;
    TakenOverGroups takenOver;
    StopState stop;
};

// The real-time reader's budget: over each REAL_TIME_WINDOW at real-time priority it may use at
// most 1/REAL_TIME_SHARE_DIVISOR of a processor; past it, it reads at normal priority for
// REAL_TIME_REST (logged at most once a minute), and after that until a window at normal priority
// uses no more than the share (the first turn after an idle spell ends it).
inline constexpr std::chrono::milliseconds REAL_TIME_WINDOW{250};
inline constexpr int REAL_TIME_SHARE_DIVISOR = 2;
inline constexpr std::chrono::milliseconds REAL_TIME_REST{1000};
void budgetRealTime(StandIn* standIn, StandInClock::time_point now);

// Follows what the registrations want once they have changed (a new generation of `changes`):
// finds whether some registration wants the acting process's facts (priority.factsWanted), marks
// or unmarks the programs' exec events (exec_tracking.h) and sets the reading priority.
void followRegistrationWants(StandIn* standIn);

// True when the daemon has withdrawn the registration, though the withdrawal waits in the queue.
bool registrationWithdrawn(const ChangeQueue& changes, int32_t id);

// file_events.cpp
// Reads and handles what one fanotify group holds, a bounded number of reads at a time. An event
// of a metadata version it does not know ends the stand-in (failed and done are set).
void readFanotifyEvents(StandIn* standIn, int group, StandInClock::time_point now);
// True while another read of fanotify could not overfill the held events.
bool mayReadFanotify(const StandIn* standIn);
// Delivers the held events that have room now, in order. A held notification is dropped once its
// deadline has passed; a held permission event waits for its turn to be asked as long as the daemon
// is connected (its end releases every held event), so none is ever allowed unasked.
void serveHeldEvents(StandIn* standIn, StandInClock::time_point now);
// Lets every held event through (the daemon is gone or the stand-in stops).
void releaseHeldEvents(StandIn* standIn);
// True while another read of a taken-over group could not overfill the events that wait for the
// replay.
bool mayReadTakenOver(const StandIn* standIn);
// Matches the events that wait for the replay again after registration changes, and once the
// registrations have settled removes the taken-over groups' marks and lets the rest through.
void serveTakenOverEvents(StandIn* standIn, StandInClock::time_point now);
// Lets every event that waits for the replay through and ends the settling (the daemon is gone).
void releaseTakenOverEvents(StandIn* standIn);
