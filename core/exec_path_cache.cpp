// SPDX-License-Identifier: Apache-2.0
#include "core/exec_path_cache.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/event_report.h"
#include "core/protocol.h"

namespace {

// The path sits where the process-arguments record keeps it, after its 32-bit argument count, so
// that releaseProcessPath finds the buffer 4 bytes before the path on every platform.
constexpr size_t PATH_OFFSET = sizeof(int32_t);
// The longest path the kernel gives for an executable fits in PATH_MAX plus its terminator.
constexpr size_t PATH_ROOM = PATH_MAX + 1;

bool sameProcess(const ProcessIdentity& one, const ProcessIdentity& other)
{
    return one.startTime == other.startTime && strcmp(one.name, other.name) == 0;
}

}  // namespace

char* getProcessPath(int32_t pid)
{
    char* buffer = static_cast<char*>(malloc(PATH_OFFSET + PATH_ROOM));
    if (buffer == nullptr) {
        return nullptr;
    }
    // The argument count is not looked up here; the bytes are only kept defined.
    memset(buffer, 0, PATH_OFFSET);
    if (readExecutablePath(pid, buffer + PATH_OFFSET, PATH_ROOM) == -1) {
        const int error = errno;
        free(buffer);
        errno = error;
        return nullptr;
    }
    return buffer + PATH_OFFSET;
}

void releaseProcessPath(char* path)
{
    if (path != nullptr) {
        free(path - PATH_OFFSET);
    }
}

int lookUpExecPath(ExecPathCache* cache, int32_t pid, std::string* path)
{
    // The identity before and after the read: when both are the same, the path read is that
    // process's, and not the one of a process that took the pid over meanwhile.
    ProcessIdentity before;
    if (readProcessIdentity(pid, &before) != 0) {
        cache->byPid.erase(pid);
        return -1;
    }
    char found[PATH_ROOM];
    const bool read = readExecutablePath(pid, found, sizeof found) == 0;
    const int error = errno;
    ProcessIdentity after;
    const bool same = readProcessIdentity(pid, &after) == 0 && sameProcess(before, after);
    auto known = cache->byPid.find(pid);
    if (read && same) {
        if (known == cache->byPid.end() && cache->byPid.size() >= cache->limit) {
            cache->byPid.clear();
        }
        KnownExecutable& entry = cache->byPid[pid];
        entry.identity = before;
        entry.path = found;
        *path = entry.path;
        return 0;
    }
    if (known != cache->byPid.end() && same && sameProcess(known->second.identity, before)) {
        *path = known->second.path;
        return 0;
    }
    if (known != cache->byPid.end()) {
        cache->byPid.erase(known);
    }
    errno = read ? ESRCH : error;
    return -1;
}

void attachExecPath(ExecPathCache* cache, EventReport* report, const std::string* sent)
{
    const int32_t both = EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH;
    if ((report->flags & both) != both) {
        return;
    }
    report->execPathLooked = true;
    if (sent != nullptr) {
        // Read while the event was read; a lookup now could only find less, or a pid's next owner.
        report->execPath = *sent;
    } else if (lookUpExecPath(cache, report->pid, &report->execPath) != 0) {
        report->execPath.clear();
    }
}

bool execPathOfReport(const EventReport& report, std::string* path)
{
    if (report.execPathLooked) {
        *path = report.execPath;
        return !path->empty();
    }
    char* found = getProcessPath(report.pid);
    *path = found != nullptr ? found : "";
    releaseProcessPath(found);
    return found != nullptr;
}
