// SPDX-License-Identifier: Apache-2.0
/*
 * One daemon at a time: an exclusive, non-blocking flock on a lock file, held for the life of the
 * process through the descriptor it returns. The descriptor is close-on-exec, so no command the
 * daemon runs keeps the lock alive after the daemon has gone.
 *
 * Only the daemon's own user can take the lock, because only it can open the file: the file lies
 * in a directory of its own (made mode 0700 when missing) that must belong to that user and that
 * no one else may write, and the file is created mode 0600. flock works on a read-only
 * descriptor, so a file or directory that another user could open or change is never trusted:
 * the taker refuses it (EPERM) and leaves it alone. The holder's pid is written into the file
 * once the lock is held; a second taker only reads it and leaves the file as it is. A file left
 * by a daemon that was killed is no obstacle: its lock ended with its last descriptor.
 *
 * A lock whose pid cannot be written (a full /run) is given up and leaves nothing behind: the
 * file and a directory made by that same call are removed. Because a file can thus go away, a
 * taker checks after locking that its descriptor is still the file at the path, and starts again
 * when it is not. flock behaves the same on macOS. Main thread at start; keeps errno, logs
 * nothing.
 */
#pragma once

#include <cstdint>

inline constexpr const char* DAEMON_LOCK_FILE = "/var/run/quorind/quorind.pid";

// 0 with *lock set to the held descriptor (keep it open; closing it ends the lock), or -1 with
// errno: EWOULDBLOCK when another process holds the lock, with *holder the pid found in the file
// when a process of that pid exists (0 otherwise, as for a holder that has not written it yet);
// EPERM when the file or its directory is not this user's alone (not a plain file and directory,
// another owner, group or others may write the directory or open the file, more than one link);
// EBUSY when the file kept going from under the taker; otherwise the error of making the directory or of opening, locking or writing the file
// (*holder 0; a failed open or lock leaves the file alone). `path` names the file; its directory
// is everything before the last '/', and only that last directory is made when missing.
int takeDaemonLock(const char* path, int* lock, int32_t* holder);
// The clean end of a lock taken by takeDaemonLock: removes the file at `path` while the lock is
// still held, when it is still the locked file, then closes `lock`. A taker that opened the file
// before it went finds its descriptor no longer the file at the path and starts again.
void releaseDaemonLock(const char* path, int lock);
