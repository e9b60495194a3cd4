// SPDX-License-Identifier: Apache-2.0
/*
 * The executable path of the process that caused an event report. getProcessPath looks it up by
 * pid (stateless, any thread). ExecPathCache, owned by the kernel listener, looks it up when a
 * report arrives and keeps what it found per process, so that a process's later reports are
 * named even once its executable can no longer be read (a process that has exited but is not yet
 * reaped keeps its /proc entry, not its executable). An entry holds the process's start time and
 * name beside the pid: a pid taken over by another process, or a process that exec'd another
 * program, never gets the earlier program. Nothing here logs: the caller's one warning per report
 * says that the path could not be found.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/process_path.h"

// The executable path, or null with errno. The returned string is owned by the caller until
// releaseProcessPath. No line of its own on failure: its caller, the client talker, writes the
// one warning of a report that lacks its path, with the pid and the event (a line here would say
// the same twice per report, and errno is all it would add).
char* getProcessPath(int32_t pid);
// Frees what getProcessPath returned; null is ignored.
void releaseProcessPath(char* path);

struct KnownExecutable {
    ProcessIdentity identity;
    std::string path;
};

struct ExecPathCache {
    std::unordered_map<int32_t, KnownExecutable> byPid;
    size_t limit = 1024;  // processes kept; past it the cache starts over
};

// The executable path of `pid`: read now, or the one found earlier for the same process when it
// cannot be read any more. 0 with *path, or -1 with errno (ESRCH once the process is gone).
int lookUpExecPath(ExecPathCache* cache, int32_t pid, std::string* path);

struct EventReport;
// For a report with EVENT_HAS_PROCESS and EVENT_WANTS_EXEC_PATH (set by a kernel extension that
// reads the path itself when it reads the event): takes `sent`, the path that came after the
// report's last element ("" when the extension could not read it), or, when none came, looks the
// path up in the cache. Other reports are left as they are.
void attachExecPath(ExecPathCache* cache, EventReport* report, const std::string* sent);
// The executable path for one report's deliveries: what attachExecPath found, or for a report it
// did not look at (a kernel extension that does not set EVENT_WANTS_EXEC_PATH), a lookup now.
// True when there is one.
bool execPathOfReport(const EventReport& report, std::string* path);
