// SPDX-License-Identifier: Apache-2.0
/*
 * A handle on one process, not on its number: it keeps naming that process after it has ended,
 * so a pid that the system gives to a later process never matches it. The client service takes
 * one for the peer of a client's connection, and the kernel listener asks it whether that
 * process still runs before it exempts a pid.
 *
 * Linux: a pidfd. The peer's is SO_PEERPIDFD, which the kernel took at connect (since 6.5); on
 * an older kernel pidfd_open of the connect's pid, which names the peer unless it ended and its
 * pid was reused between connect and this call. The pids come from the pidfd's fdinfo ("Pid:"
 * in this process's pid namespace, "NSpid:" down to the process's own). Stateless; any thread;
 * keeps errno, logs nothing.
 */
#pragma once

#include <cstdint>

// A close-on-exec handle on the peer process of a connected socket; -1 with errno.
int openPeerProcessHandle(int socket);
// 1 once the handle's process has ended, 0 while it runs, -1 with errno.
int processHandleEnded(int handle);
// The same, waiting up to `limitMs` for the end (an EINTR restarts the whole wait).
int awaitProcessHandleEnd(int handle, int limitMs);
// The process's pid in this process's pid namespace (*pid) and in its own innermost one
// (*ownPid); both 0 when it has ended or cannot be seen from here. 0, or -1 with errno.
int processHandlePids(int handle, int32_t* pid, int32_t* ownPid);
// Sends `signal` to the handle's process (never to a later holder of its pid). 0, or -1 with
// errno (ESRCH once it has ended).
int signalProcessHandle(int handle, int signal);
