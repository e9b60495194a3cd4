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

#include "kext/authorizations.h"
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
    // Where the file lies (file_position.h): `path` is its place unless it is Unknown.
    Place place = Place::AsRead;
    dev_t device = 0;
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

struct StandIn {
    StandInOptions options;
    uint32_t mask = 0;
    int32_t ownPid = 0;
    int listener = -1;
    int controlLock = -1;  // the control's lock (control_listener.h), held while serving
    // Refused connections: when the last line about one was written, and how many came since.
    StandInClock::time_point refusalLoggedAt{};
    uint64_t refusalsUnlogged = 0;
    int signals = -1;
    // Reopens the log on SIGHUP; runStandIn's own.
    StandInLogReopener* logReopener = nullptr;
    FanotifyMarks fanotify;
    AuthorizationTable authorizations;
    RegistrationTable registrations;
    std::vector<FoundRegistration> matches;  // reused from event to event
    std::vector<int32_t> askedScratch;       // reused from flush to flush
    std::string sparePath;                   // an event's path, kept for its capacity
    ProcessCache processes;
    std::vector<ReadEvent> readEvents;  // reused from read to read
    // Whether some registration wants the acting process's facts, found again after a change.
    uint64_t registrationChanges = 0;
    uint64_t factsCheckedAt = UINT64_MAX;
    bool factsWanted = false;
    bool prompt = false;          // reading at real-time priority (readFactsPromptly)
    bool promptRefused = false;   // said once
    // The priority's changes are said at most once a minute (each with --verbose): when the last
    // was said, and how many went unsaid since.
    StandInClock::time_point promptSaidAt{};
    bool promptSaid = false;
    uint64_t promptUnsaid = 0;
    ExecTracker programs;
    std::unique_ptr<DaemonSession> session;
    // The daemon's registration changes not applied yet, oldest first, and the bytes of their paths.
    std::deque<RegistrationChange> changes;
    size_t changePathBytes = 0;
    // Ids whose withdrawal has been read but not applied yet, each with the number of such
    // withdrawals: the daemon has withdrawn them, so no event is theirs any more.
    std::unordered_map<int32_t, uint32_t> withdrawing;
    // Events that wait for room, oldest first (file_events.cpp bounds them).
    std::deque<HeldEvent> held;
    // The groups of a stand-in that ended, and their events that wait for the daemon's
    // registrations to come (taken_over_groups.h).
    TakenOverGroups takenOver;
    std::deque<HeldEvent> waitingForReplay;
    bool stopping = false;
    bool done = false;
    bool failed = false;  // it ended because it could not go on (exit status 1)
    StandInClock::time_point stopDeadline;
    uint64_t droppedReports = 0;
    // The real-time reader's budget (budgetRealTime).
    StandInClock::time_point realTimeWindowStart{};
    std::chrono::nanoseconds realTimeCpuAtStart{0};
    StandInClock::time_point realTimeRestUntil{};  // reading at normal priority until then
    StandInClock::time_point realTimeRestSaidAt{};
    uint64_t realTimeRests = 0;
};

// The real-time reader's budget: over each REAL_TIME_WINDOW at real-time priority it may use at
// most 1/REAL_TIME_SHARE_DIVISOR of a processor; past it, it reads at normal priority for
// REAL_TIME_REST (logged at most once a minute).
inline constexpr std::chrono::milliseconds REAL_TIME_WINDOW{250};
inline constexpr int REAL_TIME_SHARE_DIVISOR = 2;
inline constexpr std::chrono::milliseconds REAL_TIME_REST{1000};
void budgetRealTime(StandIn* standIn, StandInClock::time_point now);

// Whether some registration wants the acting process's facts; after the registrations changed,
// it looks at each of them, and marks or unmarks the programs' exec events (exec_tracking.h).
bool anyRegistrationWantsProcess(StandIn* standIn);

// True when the daemon has withdrawn the registration, though the withdrawal waits in `changes`.
bool registrationWithdrawn(const StandIn* standIn, int32_t id);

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
// Taken-over groups (taken_over_groups.h): at most this many are read.
inline constexpr int TAKEN_OVER_POLL_LIMIT = 64;
// True while another read of a taken-over group could not overfill the events that wait for the
// replay.
bool mayReadTakenOver(const StandIn* standIn);
// Matches the events that wait for the replay again after registration changes, and once the
// registrations have settled removes the taken-over groups' marks and lets the rest through.
void serveTakenOverEvents(StandIn* standIn, StandInClock::time_point now);
// Lets every event that waits for the replay through and ends the settling (the daemon is gone).
void releaseTakenOverEvents(StandIn* standIn);
