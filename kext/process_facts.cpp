// SPDX-License-Identifier: Apache-2.0
#include "kext/process_facts.h"

#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "kext/descriptor_paths.h"
#include "kext/event_reports.h"
#include "kext/registrations.h"

namespace {

int openPidfd(int32_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd becomes readable when its process exits.
bool hasExited(int pidfd)
{
    pollfd check{pidfd, POLLIN, 0};
    return poll(&check, 1, 0) != 0;
}

// "/proc/<pid><rest>" into `name`; where "<pid>..." begins in it is returned (the name relative
// to procFolder).
size_t formatProcPath(char (&name)[64], int32_t pid, const char* rest)
{
    snprintf(name, sizeof name, "/proc/%d%s", pid, rest);
    return sizeof "/proc/" - 1;
}

bool readOwner(int32_t pid, uint32_t* uid, uint32_t* gid)
{
    char name[64];
    const size_t at = formatProcPath(name, pid, "");
    const int proc = procFolder();
    struct stat info;
    if ((proc >= 0 ? fstatat(proc, name + at, &info, 0) : stat(name, &info)) != 0) {
        return false;
    }
    *uid = info.st_uid;
    *gid = info.st_gid;
    return true;
}

}  // namespace

int32_t knownRealUid(ProcessCache* cache, int32_t pid)
{
    uint32_t ownerUid = 0;
    uint32_t ownerGid = 0;
    const bool owned = readOwner(pid, &ownerUid, &ownerGid);
    auto found = cache->byPid.find(pid);
    if (found != cache->byPid.end()) {
        const KnownProcess& known = found->second;
        if (owned && known.ownerUid == ownerUid && known.ownerGid == ownerGid && !hasExited(known.pidfd.get())) {
            return known.uid;
        }
        cache->byPid.erase(found);
    }
    // The pidfd first: if the process it names is still alive after the read, the uid read is
    // that process's.
    UniqueFd pidfd(openPidfd(pid));
    const int32_t uid = readRealUid(pid);
    if (!pidfd || uid < 0 || !owned || hasExited(pidfd.get())) {
        return uid;
    }
    if (cache->byPid.size() >= cache->limit) {
        forgetProcesses(cache);
    }
    cache->byPid.emplace(pid, KnownProcess{std::move(pidfd), uid, ownerUid, ownerGid});
    return uid;
}

std::string readExecPath(int32_t pid)
{
    char link[64];
    const size_t at = formatProcPath(link, pid, "/exe");
    const int proc = procFolder();
    char target[PATH_MAX];
    const ssize_t length =
        proc >= 0 ? readlinkat(proc, link + at, target, sizeof target) : readlink(link, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        return std::string();
    }
    return std::string(target, static_cast<size_t>(length));
}

ActorFacts readActorFacts(ProcessCache* cache, int32_t pid)
{
    ActorFacts actor;
    actor.read = true;
    actor.execPath = readExecPath(pid);
    actor.uid = knownRealUid(cache, pid);
    return actor;
}

namespace {

bool isSkipped(const fanotify_event_metadata* event, int32_t ownPid)
{
    return event->fd < 0 || ownPid < 0 || event->pid == ownPid;
}

// A permission event's process waits for the answer, so its facts stay readable: the stand-in
// reads them once a registration that wants them has matched the event. An exec's are read at
// once all the same, for the program they teach.
bool waitsForMatch(const fanotify_event_metadata* event)
{
    return isPermissionMask(event->mask) && !isExecMask(event->mask);
}

}  // namespace

void readEventsFacts(const char* buffer, ssize_t length, int32_t ownPid, bool wanted, ProcessCache* cache,
                     ExecTracker* programs, std::vector<ReadEvent>* events)
{
    events->clear();
    beginExecRead(programs);
    // The uids first, for the whole read: a process's uid goes when it is reaped, a moment after it
    // ends, and the rest can wait (its exec event names the program of a process that has ended).
    int32_t previousPid = 0;
    ssize_t left = length;
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        ReadEvent& read = events->emplace_back();
        if (!wanted || isSkipped(event, ownPid) || waitsForMatch(event)) {
            continue;
        }
        // Consecutive events of one process share one reading.
        const ReadEvent* before = events->size() > 1 ? &(*events)[events->size() - 2] : nullptr;
        read.actor.read = true;
        read.actor.uid = before != nullptr && before->actor.read && event->pid == previousPid
                             ? before->actor.uid
                             : knownRealUid(cache, event->pid);
        previousPid = event->pid;
    }
    previousPid = 0;
    left = length;
    size_t index = 0;
    event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left), ++index) {
        ReadEvent& read = (*events)[index];
        if (isSkipped(event, ownPid)) {
            continue;
        }
        // An exec event's process is in the middle of its exec: its /proc/<pid>/exe still names the
        // program it ran before, or the look waits until the exec is through. The event's file
        // tells the program instead.
        const bool exec = isExecMask(event->mask);
        if (wanted && !waitsForMatch(event)) {
            if (!exec) {
                const ReadEvent* before = index > 0 ? &(*events)[index - 1] : nullptr;
                read.actor.execPath = before != nullptr && before->actor.read && event->pid == previousPid
                                          ? before->actor.execPath
                                          : readExecPath(event->pid);
                if (read.actor.execPath.empty()) {
                    read.actor.execPath = lookUpProgram(programs, event->pid, &read.actor.uid, &read.record);
                }
            }
            previousPid = event->pid;
        }
        read.pathResult = readEventPath(event->fd, &read.path);
        read.pathError = errno;
        if (read.pathResult == 0 && exec) {
            std::string program = noteExecEvent(programs, event->pid, read.path, event->fd, read.actor.uid);
            if (wanted) {
                read.actor.execPath = !program.empty()
                                          ? std::move(program)
                                          : lookUpProgram(programs, event->pid, &read.actor.uid, &read.record);
            }
        }
    }
    for (ReadEvent& read : *events) {
        if (read.record.found) {
            read.actor.execPath = judgeRecord(programs, read.record, &read.actor.uid);
        }
    }
}

int readFactsPromptly(bool promptly)
{
    sched_param priority{};
    priority.sched_priority = promptly ? 1 : 0;
    return sched_setscheduler(0, (promptly ? SCHED_FIFO : SCHED_OTHER) | SCHED_RESET_ON_FORK, &priority);
}

void forgetProcesses(ProcessCache* cache)
{
    cache->byPid.clear();
}
