/*
 * Executable path of a process by pid. Stateless; any thread (the daemon calls it from the client
 * talker). The returned string is owned by the caller until releaseProcessPath.
 */
#pragma once

#include <cstdint>

// The executable path, or null after logging "couldn't sysctl KERN_PROCARGS2".
char* getProcessPath(int32_t pid);
// Frees what getProcessPath returned; null is ignored.
void releaseProcessPath(char* path);
