// SPDX-License-Identifier: Apache-2.0
/*
 * The executable path of a process, and what tells one process from another that later got the
 * same pid, from the operating system (/proc/<pid>/exe and /proc/<pid>/stat on Linux).
 * Stateless; keeps errno, logs nothing.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the NUL-terminated path into `out`; 0, or -1 with errno (ENAMETOOLONG when it does not fit).
int readExecutablePath(int32_t pid, char* out, size_t size);

// Who holds a pid: its start time (clock ticks since boot) and its name (what exec gave it, cut
// to 15 bytes on Linux). A process that has exited but not been reaped still has both.
struct ProcessIdentity {
    uint64_t startTime = 0;
    char name[32] = {};
};
// 0, or -1 with errno (ENOENT or ESRCH when there is no such process).
int readProcessIdentity(int32_t pid, ProcessIdentity* identity);
