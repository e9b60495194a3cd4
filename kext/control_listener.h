// SPDX-License-Identifier: Apache-2.0
/*
 * The kernel control as the stand-in serves it on Linux: a listening UNIX-domain stream socket
 * at the abstract address "\0" name (no terminator counted), and the peer's process id of each
 * accepted connection. Stateless helpers that keep errno and log nothing.
 */
#pragma once

#include <cstdint>

// A listening, non-blocking, close-on-exec socket at the control's address, or -1 with errno
// (EADDRINUSE when another stand-in serves the control in this network namespace).
int openControlListener(const char* name);
// Accepts one waiting connection (blocking, close-on-exec) and gives its peer's pid. The
// descriptor, or -1 with errno (EAGAIN when nobody waits).
int acceptControlConnection(int listener, int32_t* peerPid);
