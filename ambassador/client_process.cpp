// SPDX-License-Identifier: Apache-2.0
// A registering client's own process, and its claim in the set of exempt pids.

#include "ambassador/client_process.h"

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "platform/process_handle.h"

namespace ambassador {

int registerClientProcess(Ambassador* service, ClientRecord* client, int32_t named)
{
    if (named <= 0) {
        return -1;
    }
    int32_t pid = client->peerPid;
    int32_t ownPid = client->peerPid;
    if (client->socket) {
        // Taken at the first registration and kept: a later one needs no descriptor of its own.
        if (!client->process) {
            client->process.reset(openPeerProcessHandle(client->socket.get()));
        }
        if (!client->process) {
            QUORIND_ERROR("couldn't get a handle on client pid %d: %s\n", client->peerPid, strerror(errno));
            return -1;
        }
        int32_t seen = 0;
        int32_t own = 0;
        // A process that has ended has no pids left to read: the connect's pid names it then, and
        // its claim exempts nothing anyway.
        if (processHandlePids(client->process.get(), &seen, &own) == 0 && seen > 0) {
            pid = seen;
            ownPid = own;
        }
    }
    if (pid <= 0 || (named != pid && named != ownPid)) {
        QUORIND_ERROR("client claimed pid %d but its connection belongs to pid %d\n", named, pid);
        return -1;
    }
    // The claim names the handle the record keeps for its whole life; a second registration
    // replaces the claim, never the handle.
    ClientPidSet* exempt = service->links.clientPids;
    if (client->registered) {
        exempt->remove(client->pid, client->process.get());
    }
    client->pid = pid;
    exempt->add(pid, client->process.get());
    client->registered = true;
    return 0;
}

}  // namespace ambassador
