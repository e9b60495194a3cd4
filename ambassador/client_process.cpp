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
    UniqueFd handle;
    int32_t pid = client->peerPid;
    int32_t ownPid = client->peerPid;
    if (client->socket) {
        handle.reset(openPeerProcessHandle(client->socket.get()));
        if (!handle) {
            logLine(stderr, "[quorind] ERROR (%d): couldn't get a handle on client pid %d: %s\n", __LINE__,
                    client->peerPid, strerror(errno));
            return -1;
        }
        int32_t seen = 0;
        int32_t own = 0;
        // A process that has ended has no pids left to read: the connect's pid names it then, and
        // its claim exempts nothing anyway.
        if (processHandlePids(handle.get(), &seen, &own) == 0 && seen > 0) {
            pid = seen;
            ownPid = own;
        }
    }
    if (pid <= 0 || (named != pid && named != ownPid)) {
        logLine(stderr, "[quorind] ERROR (%d): client claimed pid %d but its connection belongs to pid %d\n", __LINE__,
                named, pid);
        return -1;
    }
    ClientPidSet* exempt = service->links.clientPids;
    if (client->registered) {
        exempt->remove(client->pid, client->process.get());
    }
    client->process = std::move(handle);
    client->pid = pid;
    exempt->add(pid, client->process.get());
    client->registered = true;
    return 0;
}

}  // namespace ambassador
