// SPDX-License-Identifier: Apache-2.0
/*
 * Facts about the processes that cause file events, kept between events: the real uid of each
 * process is read from /proc/<pid>/status once, and trusted again only while a pidfd of that
 * process says it has not exited (so a pid taken over by a new process is read afresh) and the
 * owner of /proc/<pid> (the process's effective ids, which setuid and friends change) is as it
 * was. Only a change of the real uid alone, by setreuid, goes unnoticed. The uid and the
 * executable are read when the event is read, before any other work on it (the uids of a whole
 * read first): a short-lived process may be gone a moment later. Owned and used by the stand-in's main loop only.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.h"
#include "kext/exec_tracking.h"

struct KnownProcess {
    UniqueFd pidfd;
    int32_t uid;
    uint32_t ownerUid;  // of /proc/<pid> when uid was read
    uint32_t ownerGid;
};

struct ProcessCache {
    std::unordered_map<int32_t, KnownProcess> byPid;
    size_t limit = 1024;  // processes kept (each holds a descriptor); past it the cache starts over
};

// The real uid of `pid`, from the cache while the process lives, else from /proc; -1 when it
// cannot be read.
int32_t knownRealUid(ProcessCache* cache, int32_t pid);
// The executable path of `pid`, read now from /proc/<pid>/exe (never cached: an exec changes it
// while the pidfd stays the same); "" when it cannot be read (the process has exited, even if it
// is not yet reaped).
std::string readExecPath(int32_t pid);
// Who caused one event, read when it was read.
struct ActorFacts {
    bool read = false;
    int32_t uid = -1;
    std::string execPath;
};
// The executable first (a process loses it when it exits), then the uid (kept until the process
// is reaped).
ActorFacts readActorFacts(ProcessCache* cache, int32_t pid);
// What the first pass over one read of fanotify learns of each event.
struct ReadEvent {
    int pathResult = -1;  // readEventPath's (event_reports.h), and its errno
    int pathError = 0;
    std::string path;
    ActorFacts actor;  // read only while `wanted`
    PendingRecord record;  // of a reaped process, judged after the whole read's facts are in
};
// The first pass over `length` bytes of fanotify events. Microseconds count, so when `wanted`
// the uids of all its events come first (a uid goes when its process is reaped); then, for each
// event in order, its process's executable (a process that exited already is named by its exec
// event, exec_tracking.h) and its path; an exec event teaches `programs`, and its executable is
// the program that exec runs (its process is in the middle of the exec, where /proc/<pid>/exe
// would name the program before it, or keep the reader waiting until the exec is through). The
// records of reaped processes are judged after the last event (their judgement reads the costly
// fork count).
// Events without a descriptor, and those of `ownPid` (-1: every event, while no daemon is there
// to report to), get nothing; permission events other than execs get their path only (their
// process waits for the answer, so its facts can be read once a registration wants them, with
// readActorFacts). *events gets one entry an event.
void readEventsFacts(const char* buffer, ssize_t length, int32_t ownPid, bool wanted, ProcessCache* cache,
                     ExecTracker* programs, std::vector<ReadEvent>* events);
// The calling thread at the lowest real-time priority (SCHED_FIFO 1, not passed on to children)
// when `promptly`, else back at the normal one. A process such as `cat F` lives a millisecond or
// two: the reader of its events has to run as soon as they are queued, not once the process has
// ended on the processor where the kernel woke the reader, by which time it may be reaped. 0, or
// -1 with errno (EPERM without CAP_SYS_NICE or RLIMIT_RTPRIO).
int readFactsPromptly(bool promptly);
// Closes every pidfd (at the end of a session, or of the stand-in).
void forgetProcesses(ProcessCache* cache);
