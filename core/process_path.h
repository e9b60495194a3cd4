/*
 * Executable path of a process by pid. Stateless; any thread (the daemon calls it from the client
 * talker). The returned string is owned by the caller until releaseProcessPath.
 */
#pragma once

#include <cstdint>

// The executable path, or null after one line naming what failed: on Linux a warning "couldn't read
// /proc/<pid>/exe: the process has exited" for a process that is gone, an error with the reason
// otherwise (on macOS the error "couldn't sysctl KERN_PROCARGS2").
char* getProcessPath(int32_t pid);
// Frees what getProcessPath returned; null is ignored.
void releaseProcessPath(char* path);
