// SPDX-License-Identifier: Apache-2.0
/*
 * The kernel control as the stand-in serves it on Linux (platform/kernel_control.h): the lock
 * CONTROL_DIRECTORY/<name>.lock, held for as long as it serves, and the listening socket
 * CONTROL_DIRECTORY/<name>.socket; and the peer's process id and user of each accepted
 * connection. The directory is made mode 0700 when missing; one that is not root's alone, or a
 * lock file that others could open, is refused and left alone. Stateless helpers that keep errno
 * and log nothing; single-threaded at start (the socket file's mode comes from the umask).
 */
#pragma once

#include <sys/types.h>

#include <cstdint>

struct ControlListener {
    int socket = -1;  // listening, non-blocking, close-on-exec
    int lock = -1;    // keeps the control this process's; closing it ends the claim
};

// 0 with *listener filled, or -1 with errno: EADDRINUSE when another process serves the control
// (*holder then its pid as its lock file says, else 0), EPERM when the directory or the lock file
// is not root's alone, ENAMETOOLONG when the socket's path does not fit a socket address. A socket
// file left by a stand-in that died is replaced.
int openControlListener(const char* name, ControlListener* listener, int32_t* holder);
// Removes the socket file (while the lock still says it is this process's) and closes both.
void closeControlListener(const char* name, ControlListener* listener);
// Accepts one waiting connection (blocking, close-on-exec) and gives its peer's pid and
// effective uid as at connect. The descriptor, or -1 with errno (EAGAIN when nobody waits).
int acceptControlConnection(int listener, int32_t* peerPid, uid_t* peerUid);
