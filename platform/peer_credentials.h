// SPDX-License-Identifier: Apache-2.0
/*
 * Who is at the other end of a connected UNIX-domain socket, as the kernel recorded it when the
 * peer connected (or created the pair): its pid, effective uid and gid, and its supplementary
 * groups. Later changes of the peer (a setuid, setgroups, an exit and a reused pid) change none
 * of it. Stateless, any thread; keeps errno, logs nothing.
 *
 * Linux: SO_PEERCRED gives pid, uid and gid, SO_PEERGROUPS the supplementary groups, both taken
 * at connect. A macOS backend has LOCAL_PEERPID for the pid and LOCAL_PEERCRED (struct xucred)
 * or getpeereid for the ids, also taken at connect; xucred carries at most XU_NGROUPS (16)
 * groups with the effective gid first, so a peer with more groups is seen with the first 16.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct PeerCredentials {
    int32_t pid = 0;
    uid_t uid = 0;  // effective user id at connect
    gid_t gid = 0;  // effective (primary) group id at connect
    // Supplementary groups: the caller's buffer of groupRoom entries, and how many the peer has.
    gid_t* groups = nullptr;
    size_t groupRoom = 0;
    size_t groupCount = 0;
};

// Room for the supplementary groups of nearly every peer; a caller retries with more on ERANGE.
inline constexpr size_t PEER_GROUPS_USUAL = 64;

// 0 with *pid set, or -1 with errno.
int getPeerPid(int socket, int32_t* pid);

// Fills pid, uid, gid, groupCount and the first groupCount entries of groups. 0, or -1 with
// errno: ERANGE when the peer has more than groupRoom groups (groupCount then says how many;
// pid, uid and gid are filled, the buffer holds nothing to rely on), ENOTSOCK, EBADF, ENOTCONN
// and the like for a descriptor that has no peer.
int getPeerCredentials(int socket, PeerCredentials* credentials);
