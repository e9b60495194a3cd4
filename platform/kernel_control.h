// SPDX-License-Identifier: Apache-2.0
/*
 * Kernel-control connections to the kernel extension. Stateless helpers that keep errno and log
 * nothing; the caller logs.
 *
 * Who may serve a control. Where the kernel offers kernel controls (macOS), only the kernel
 * extension can register one, so whoever answers is the kernel side. Linux has none: the kernel
 * extension's stand-in, a root process, serves the control named N as a listening UNIX-domain
 * stream socket at the file CONTROL_DIRECTORY/N.socket, and holds an open-file-description write
 * lock on CONTROL_DIRECTORY/N.lock (holding its pid) for as long as it serves. The directory is
 * root's alone (mode 0700), the socket file mode 0600, so no one else can reach or replace
 * either; and a connection is still refused when the peer that listens is not root. So on both
 * systems a connected control socket leads to the kernel side and nowhere else.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int CONTROL_NAME_SIZE = 96;

// Linux: where the controls are served from, and the endings of a control's two files there.
inline constexpr const char* CONTROL_DIRECTORY = "/run/quorin-kext";
inline constexpr const char* CONTROL_SOCKET_SUFFIX = ".socket";
inline constexpr const char* CONTROL_LOCK_SUFFIX = ".lock";

struct ControlAddress {
    uint32_t controlId;
    uint32_t unit;
    char name[CONTROL_NAME_SIZE];
};

// A new, unconnected control socket (close-on-exec), or -1 with errno.
int createControlSocket();
// Finds the control `name` and fills `address`; 0, or -1 with errno: ENOENT when no such
// control is served, EPERM when what serves it could have been put there by someone other than
// root (on Linux: a directory or socket file that is not root's, or that others may change).
int lookupControl(int socket, const char* name, ControlAddress* address);
// Connects `socket` to the control; 0, or -1 with errno: ECONNREFUSED when the control has gone,
// EPERM when the peer is not the kernel side (on Linux: its files are not root's alone, or the
// process that listens is not root). After EPERM for the peer the socket is connected to it, so
// that the caller can say who it was (getPeerCredentials), and is to be closed.
int connectControl(int socket, const ControlAddress* address);
