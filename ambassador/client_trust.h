/*
 * Who may be a client. Any process may connect to the client socket; only a trusted peer is
 * served: effective uid 0, or a member (primary or supplementary group at connect) of the one
 * client group named by the setting file. The setting is read once, at start, by the main
 * thread; the decision is stateless and runs on the client listener at accept.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/peer_credentials.h"

inline constexpr const char* CLIENT_GROUP_FILE = "/etc/quorind/client_group";
// The group trusted when the setting file does not exist, provided the group exists.
inline constexpr const char* DEFAULT_CLIENT_GROUP = "quorin";
// No client group: only root is trusted. No process can hold this id (the kernel refuses it).
inline constexpr gid_t NO_CLIENT_GROUP = static_cast<gid_t>(-1);

// Reads the client group setting at `path`: one group name, white space around it ignored.
// A missing file means DEFAULT_CLIENT_GROUP, or NO_CLIENT_GROUP when that group does not exist.
// 0 with *group set, or -1 after logging one line, *group untouched: the file exists but cannot
// be read, holds no single group name (empty, several lines, control characters, too long), or
// names a group that does not exist; or the group database could not be asked.
int loadClientGroup(const char* path, gid_t* group);

// True for a peer of uid 0, or whose primary or supplementary group is trustedGroup (never for
// NO_CLIENT_GROUP). Reads groups[0 .. min(groupCount, groupRoom)).
bool isTrustedPeer(const PeerCredentials& credentials, gid_t trustedGroup);

// Takes the credentials of the peer of a connected socket and decides with isTrustedPeer,
// whatever the number of its groups. 0 with *trusted and *peer's pid, uid and gid set (its
// groups pointer null and groupCount the number it had), or -1 with errno from
// getPeerCredentials; the caller then treats the peer as untrusted. Logs nothing.
int checkPeerTrust(int socket, gid_t trustedGroup, PeerCredentials* peer, bool* trusted);

// The one line for a peer that is refused because it is not trusted.
void logUntrustedClient(int32_t pid, uid_t uid);
