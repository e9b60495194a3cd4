// SPDX-License-Identifier: Apache-2.0
/*
 * The process a trusted client exempts: the process at the other end of its connection, whatever
 * pid namespace it lives in, and only for as long as that process runs. FN_REGISTER_CLIENT names
 * a pid; it must be that process's pid as the daemon sees it, or as the process sees itself in
 * its own pid namespace (a client in a container names its own number). What is registered is
 * the daemon's view of the pid, with a handle on the process (platform/process_handle.h) that the
 * client's record owns, so the exemption ends the moment that process ends even while the
 * connection lives on in another process. Client listener, registryLock held.
 */
#pragma once

#include <cstdint>

#include "ambassador/service.h"

namespace ambassador {

// Registers the client's process for `named`: 0, or -1 (after one line, except for a pid of 0 or
// less): a pid that is not the connection's process, or no handle on that process to be had. A
// client without a socket (in memory) is registered by number alone.
int registerClientProcess(Ambassador* service, ClientRecord* client, int32_t named) REQUIRES(service->registryLock);

}  // namespace ambassador
