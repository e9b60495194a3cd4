#include "kext/process_facts.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "kext/event_reports.h"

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

bool readOwner(int32_t pid, uint32_t* uid, uint32_t* gid)
{
    char name[32];
    snprintf(name, sizeof name, "/proc/%d", pid);
    struct stat info;
    if (stat(name, &info) != 0) {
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
        if (owned && known.ownerUid == ownerUid && known.ownerGid == ownerGid && !hasExited(known.pidfd)) {
            return known.uid;
        }
        close(found->second.pidfd);
        cache->byPid.erase(found);
    }
    // The pidfd first: if the process it names is still alive after the read, the uid read is
    // that process's.
    const int pidfd = openPidfd(pid);
    const int32_t uid = readRealUid(pid);
    if (pidfd < 0) {
        return uid;
    }
    if (uid < 0 || !owned || hasExited(pidfd)) {
        close(pidfd);
        return uid;
    }
    if (cache->byPid.size() >= cache->limit) {
        forgetProcesses(cache);
    }
    cache->byPid.emplace(pid, KnownProcess{pidfd, uid, ownerUid, ownerGid});
    return uid;
}

std::string readExecPath(int32_t pid)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/%d/exe", pid);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target);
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

void forgetProcesses(ProcessCache* cache)
{
    for (auto& [pid, process] : cache->byPid) {
        close(process.pidfd);
    }
    cache->byPid.clear();
}
