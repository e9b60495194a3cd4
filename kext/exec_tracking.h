/*
 * The programs processes run, learned from their exec events, for the reports of a process that
 * has exited: a process that is gone but not yet reaped has no /proc/<pid>/exe any more, but its
 * exec event named the program. While some registration wants the executable path, the
 * filesystems of the programs ("/" and "/usr") carry an FAN_OPEN_EXEC mark (through two
 * stand-in registrations of the marks, never in the registration table). Each exec event records
 * its file as the program of the process, keyed by pid and checked by the process's start time,
 * so a pid that another process took over never gets the earlier program; the ELF interpreter
 * that the kernel opens right after a dynamically linked program is not taken for the program.
 * Owned and used by the stand-in's main loop only.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kext/filesystem_marks.h"
#include "kext/registrations.h"

struct TrackedProgram {
    uint64_t startTime = 0;
    std::string path;
    bool hadInterpreter = false;  // the last exec event's file named an ELF interpreter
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
};

// Adds the exec marks when `wanted` and they are not there, removes them when not.
void syncExecTracking(ExecTracker* tracker, FanotifyMarks* marks, bool wanted);
// Whether the event mask is an exec event.
bool isExecMask(uint64_t mask);
// A new read of fanotify begins.
void beginExecRead(ExecTracker* tracker);
// Records the program of an exec event: the file of `eventFd` (at `path`), run by `pid` whose
// real uid was read as `uid` (-1: unknown).
void noteExecEvent(ExecTracker* tracker, int32_t pid, const std::string& path, int eventFd, int32_t uid);
// For a process whose executable could no longer be read: the program last recorded for `pid`
// while the same process still holds the pid (not yet reaped), or, for one already reaped, what
// an exec event of this read said (and its uid, into *uid when that is still -1). "" when none.
std::string trackedProgram(const ExecTracker* tracker, int32_t pid, int32_t* uid);
// Forgets every program and removes the marks.
void stopExecTracking(ExecTracker* tracker, FanotifyMarks* marks);
