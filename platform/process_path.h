/*
 * The executable path of a process, from the operating system (/proc/<pid>/exe on Linux).
 * Stateless; keeps errno, logs nothing.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the NUL-terminated path into `out`; 0, or -1 with errno (ENAMETOOLONG when it does not fit).
int readExecutablePath(int32_t pid, char* out, size_t size);
