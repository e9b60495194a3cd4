// SPDX-License-Identifier: Apache-2.0
#include "platform/peer_credentials.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

int getPeerPid(int socket, int32_t* pid)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == -1) {
        return -1;
    }
    *pid = credentials.pid;
    return 0;
}

int getPeerCredentials(int socket, PeerCredentials* credentials)
{
    ucred ids{};
    socklen_t length = sizeof ids;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &ids, &length) == -1) {
        return -1;
    }
    credentials->pid = ids.pid;
    credentials->uid = ids.uid;
    credentials->gid = ids.gid;

    // The groups come from the same record of the connect as the ids, not from /proc/<pid>,
    // which by now may describe a process that changed its groups or another one under a
    // reused pid. The kernel answers ERANGE with the size it needs when the room is short.
    gid_t none = 0;
    gid_t* room = credentials->groups != nullptr ? credentials->groups : &none;
    const size_t roomBytes = credentials->groups != nullptr ? credentials->groupRoom * sizeof(gid_t) : 0;
    // No process has more than NGROUPS_MAX groups, so a larger room needs no larger length.
    length = static_cast<socklen_t>(std::min(roomBytes, size_t{NGROUPS_MAX} * sizeof(gid_t)));
    const int result = getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, room, &length);
    if (result == -1 && errno != ERANGE) {
        return -1;
    }
    credentials->groupCount = length / sizeof(gid_t);
    if (result == -1) {
        errno = ERANGE;
        return -1;
    }
    return 0;
}
