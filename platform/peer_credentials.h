/*
 * The process id of the peer of a connected UNIX-domain socket, as the kernel recorded it at
 * connect (SO_PEERCRED on Linux). Stateless; keeps errno.
 */
#pragma once

#include <cstdint>

// 0 with *pid set, or -1 with errno.
int getPeerPid(int socket, int32_t* pid);
