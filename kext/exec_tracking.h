// SPDX-License-Identifier: Apache-2.0
/*
 * The programs processes run, learned from their exec events, for the reports of a process that
 * has exited: a process that is gone but not yet reaped has no /proc/<pid>/exe any more, but its
 * exec event named the program. While some registration wants the executable path, the
 * filesystems of the programs ("/" and "/usr") carry an FAN_OPEN_EXEC mark (through two
 * stand-in registrations of the marks, never in the registration table). Each exec event records
 * its file as the program of the process, with the real uid read at that event, keyed by pid and
 * checked by the inode of the process's pidfd (pidfs; where pidfds have no inode of their own, by
 * its start time), so a pid that another process took over never gets the earlier program; the
 * ELF interpreter that the kernel opens right after a dynamically linked program is not taken for
 * the program.
 * A process already reaped when its event is read has no /proc entry to check the start time
 * against. It gets what an exec event of the same fanotify read said, or else its record, when
 * the pid clock (pid_clock.h) says that no other process can have been given the pid since the
 * record's process was last seen holding it (the clock is sampled only when a record is made or
 * a reaped process looked up, at most twice a read: the count of forks, the costly part, is read
 * afresh only for a look-up, and for a record once a second). A record that cannot be trusted
 * any more, or whose pid a new process holds, is dropped.
 * Limits, stated: a pid reused within one read after an exec event of that read (a deliberate
 * ns_last_pid write, or a backlog of events spanning a whole cycle of pids) gives the exec event's
 * program; those of the pid clock; and the uid is the one read at the exec event (or at the
 * process's last event read while it lived): a real uid the program changed itself after that is
 * not seen once the process is reaped.
 * Owned and used by the stand-in's main loop only.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kext/filesystem_marks.h"
#include "kext/pid_clock.h"
#include "kext/registrations.h"

struct TrackedProgram {
    uint64_t startTime = 0;
    uint64_t inode = 0;  // of the process's pidfd (pidfs): unique while the machine runs
    std::string path;
    int32_t uid = -1;
    bool hadInterpreter = false;  // the last exec event's file named an ELF interpreter
    PidClock seen;                // sampled before the process was last seen holding its pid
};

// What an exec event of the current read of fanotify said, for the later events of the same read
// whose process has been reaped meanwhile (no /proc entry to check against): pids are handed out
// in a cycle, so within one read a pid is not given to another process.
struct ExecInRead {
    std::string path;
    int32_t uid = -1;
    bool hadInterpreter = false;
};

struct ExecTracker {
    bool marked = false;
    std::vector<KextRegistration> anchors;  // hold the exec marks while marked
    std::unordered_map<int32_t, TrackedProgram> byPid;
    std::unordered_map<int32_t, ExecInRead> inRead;  // emptied at the start of each read
    size_t limit = 4096;  // processes kept; past it the tracker starts over
    PidClockSources clockSources;
    PidClock readClock;  // this read's sample, once taken
    bool clockRead = false;
    bool clockFresh = false;  // with forks read during this read
};

// Adds the exec marks when `wanted` and they are not there, removes them when not.
void syncExecTracking(ExecTracker* tracker, FanotifyMarks* marks, bool wanted);
// Whether the event mask is an exec event.
bool isExecMask(uint64_t mask);
// A new read of fanotify begins.
void beginExecRead(ExecTracker* tracker);
// Records the program of an exec event: the file of `eventFd` (at `path`), run by `pid` whose
// real uid was read as `uid` (-1: unknown). Returns the program the exec runs as far as its events
// in this read tell (not the ELF interpreter it opens), "" while exec events are not tracked.
std::string noteExecEvent(ExecTracker* tracker, int32_t pid, const std::string& path, int eventFd, int32_t uid);
// For a process whose executable could no longer be read: the program last recorded for `pid`
// while the same process still holds the pid (not yet reaped), or, for one already reaped, what
// an exec event of this read said, else its record while the pid clock trusts it (and the uid of
// either, into *uid when that is still -1). "" when none.
std::string trackedProgram(ExecTracker* tracker, int32_t pid, int32_t* uid);
// The same in two steps, so that the costly part comes after the time-critical reads of a whole
// read of fanotify: lookUpProgram answers what it can at once, and for a reaped process with a
// record copies that record into *pending (found); judgeRecord judges it later by the pid clock.
struct PendingRecord {
    bool found = false;
    int32_t pid = 0;
    TrackedProgram record;
};
std::string lookUpProgram(ExecTracker* tracker, int32_t pid, int32_t* uid, PendingRecord* pending);
std::string judgeRecord(ExecTracker* tracker, const PendingRecord& pending, int32_t* uid);
// This read's sample of the pid clock, taken at the first call of the read (again at the first
// that wants `freshForks`, pid_clock.h).
const PidClock& clockOfRead(ExecTracker* tracker, bool freshForks);
// Forgets every program, removes the marks and closes the clock's sources.
void stopExecTracking(ExecTracker* tracker, FanotifyMarks* marks);
