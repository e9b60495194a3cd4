// SPDX-License-Identifier: Apache-2.0
/*
 * Kernel-control connections to the kernel extension. On Linux a kernel control named N is a
 * listening UNIX-domain stream socket at the abstract address "\0" N (no trailing NUL counted) in
 * the caller's network namespace; its control id is that socket's inode. Stateless helpers that
 * keep errno and log nothing; the caller logs.
 */
#pragma once

#include <cstdint>

inline constexpr int CONTROL_NAME_SIZE = 96;

struct ControlAddress {
    uint32_t controlId;
    uint32_t unit;
    char name[CONTROL_NAME_SIZE];
};

// A new, unconnected control socket (close-on-exec), or -1 with errno.
int createControlSocket();
// Finds the listening control `name` and fills `address`; 0, or -1 with errno (ENOENT when no
// such control is listening).
int lookupControl(int socket, const char* name, ControlAddress* address);
// Connects `socket` to the control; 0, or -1 with errno.
int connectControl(int socket, const ControlAddress* address);
