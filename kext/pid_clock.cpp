// SPDX-License-Identifier: Apache-2.0
#include "kext/pid_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <cstdlib>
#include <cstring>

namespace {

// Where the cursor starts again after pid_max (the kernel's RESERVED_PIDS).
constexpr int64_t CYCLE_START = 300;
// How long a reading of the forks is taken for a sample that may be older (CLOCK_MONOTONIC, ns).
constexpr int64_t FORKS_KEPT_NS = 1000 * 1000 * 1000;

int64_t monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}

bool openOnce(int* fd, const char* path)
{
    if (*fd < 0) {
        *fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    return *fd >= 0;
}

// The whole of a small /proc file, NUL-terminated, into `text` (grown until it holds it all).
bool readAll(int fd, std::vector<char>* text)
{
    if (text->size() < 4096) {
        text->resize(4096);
    }
    for (;;) {
        const ssize_t length = pread(fd, text->data(), text->size() - 1, 0);
        if (length < 0) {
            return false;
        }
        if (static_cast<size_t>(length) < text->size() - 1) {
            (*text)[static_cast<size_t>(length)] = '\0';
            return true;
        }
        if (text->size() >= (size_t{1} << 24)) {
            return false;
        }
        text->resize(text->size() * 2);
    }
}

// The number that begins a small /proc file, or that follows its first `after` (unless NUL):
// /proc/loadavg reads "1.00 0.50 0.25 RUNNING/TASKS LAST".
bool readNumber(int fd, char after, int64_t* number)
{
    char text[128];
    const ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    const char* from = after == '\0' ? text : strchr(text, after);
    if (from == nullptr) {
        return false;
    }
    from += after == '\0' ? 0 : 1;
    char* end = nullptr;
    *number = strtoll(from, &end, 10);
    return end != from;
}

// /proc/stat's "processes N" line, or the last reading's while it is young enough and not `fresh`.
bool readForks(PidClockSources* sources, bool fresh, uint64_t* forks)
{
    const int64_t now = monotonicNow();
    if (!fresh && sources->forksRead && now - sources->forksReadAt < FORKS_KEPT_NS) {
        *forks = sources->forks;
        return true;
    }
    sources->forksRead = false;
    if (!readAll(sources->stat, &sources->text)) {
        return false;
    }
    const char* line = strstr(sources->text.data(), "\nprocesses ");
    if (line == nullptr) {
        return false;
    }
    char* end = nullptr;
    *forks = strtoull(line + strlen("\nprocesses "), &end, 10);
    if (end == line + strlen("\nprocesses ")) {
        return false;
    }
    sources->forksRead = true;
    sources->forks = *forks;
    sources->forksReadAt = now;
    return true;
}

}  // namespace

PidClock samplePidClock(PidClockSources* sources, bool freshForks)
{
    PidClock clock;
    if (!openOnce(&sources->stat, "/proc/stat") || !openOnce(&sources->loadavg, "/proc/loadavg") ||
        !openOnce(&sources->lastPid, "/proc/sys/kernel/ns_last_pid") ||
        !openOnce(&sources->pidMax, "/proc/sys/kernel/pid_max")) {
        return clock;
    }
    clock.valid = readForks(sources, freshForks, &clock.forks) &&
                  readNumber(sources->loadavg, '/', &clock.tasks) &&
                  readNumber(sources->lastPid, '\0', &clock.lastPid) &&
                  readNumber(sources->pidMax, '\0', &clock.pidMax);
    if (clock.valid) {
        if (clock.lastPid < sources->lastSeen) {
            ++sources->turnsBack;
        }
        sources->lastSeen = clock.lastPid;
        clock.turnsBack = sources->turnsBack;
    }
    return clock;
}

void closePidClock(PidClockSources* sources)
{
    for (int* fd : {&sources->lastPid, &sources->stat, &sources->loadavg, &sources->pidMax}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

bool pidNotReusedSince(int32_t pid, const PidClock& then, const PidClock& now)
{
    if (!then.valid || !now.valid || now.forks < then.forks) {
        return false;
    }
    if (now.forks == then.forks) {
        return true;  // no task was created anywhere
    }
    if (now.turnsBack != then.turnsBack || now.lastPid < then.lastPid ||
        (pid > then.lastPid && pid <= now.lastPid)) {
        return false;  // the cursor went back (a wrap or a write), or it passed the pid
    }
    const int64_t pidMax = now.pidMax < then.pidMax ? now.pidMax : then.pidMax;
    const uint64_t created = now.forks - then.forks;
    const int64_t cycle = pidMax - CYCLE_START;
    return then.tasks >= 0 && created < static_cast<uint64_t>(INT64_MAX / 2) &&
           static_cast<int64_t>(created) + 3 * then.tasks < cycle;
}
