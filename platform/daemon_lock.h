/*
 * One daemon at a time: an exclusive, non-blocking flock on a lock file, held for the life of the
 * process through the descriptor it returns. The descriptor is close-on-exec, so no command the
 * daemon runs keeps the lock alive after the daemon has gone. The holder's pid is written into
 * the file once the lock is held; a second taker only reads it and leaves the file as it is. A
 * file left by a daemon that was killed is no obstacle: its lock ended with its last descriptor.
 * The file is never removed, since a removed and re-created file would let two takers each lock
 * a file of their own. flock behaves the same on macOS. Main thread at start; keeps errno, logs
 * nothing.
 */
#pragma once

#include <cstdint>

inline constexpr const char* DAEMON_LOCK_FILE = "/var/run/quorind.pid";

// 0 with *lock set to the held descriptor (keep it open; closing it ends the lock), or -1 with
// errno: EWOULDBLOCK when another process holds the lock, with *holder the pid found in the file
// (0 when it holds none, as for a holder that has not written it yet); otherwise the error of
// opening, locking or writing the file (*holder 0; a failed open or lock leaves the file alone).
int takeDaemonLock(const char* path, int* lock, int32_t* holder);
