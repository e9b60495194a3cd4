// SPDX-License-Identifier: Apache-2.0
/*
 * Who may be a client. Any process may connect to the client socket; only a trusted peer is
 * served: effective uid 0, or a member (primary or supplementary group at connect) of the one
 * client group named by the setting file. The setting is read once, at start, by the main
 * thread; the decision is stateless and runs on the client listener at accept.
 *
 * What an untrusted peer may do, and what it costs, is untrusted_peers.h's contract; its rules
 * are the functions at the end, which run with the service's registryLock held.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "ambassador/service.h"
#include "client/quorin_protocol.h"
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

namespace ambassador {

// Whether a new untrusted connection of `uid` fits the bounds. False after the (rate-limited)
// line: the caller closes the connection at once.
bool admitUntrustedPeer(Ambassador* service, int32_t pid, uid_t uid) REQUIRES(service->registryLock);
// Counts an admitted untrusted client (its key is known now) and starts its grace.
void trackUntrustedClient(Ambassador* service, const ClientRecord* client) REQUIRES(service->registryLock);
// The client is being removed: what it counted is given back. Nothing for any other client.
void forgetUntrustedClient(Ambassador* service, const ClientRecord* client) REQUIRES(service->registryLock);
// Removes every untrusted client whose grace ended by `nowMs`, each with the line.
void endLateUntrustedClients(Ambassador* service, int64_t nowMs) REQUIRES(service->registryLock);
// The earliest grace deadline still due (steady clock, ms), or -1 for none.
int64_t nextUntrustedDeadline(Ambassador* service) REQUIRES(service->registryLock);
// The most undecoded input the client may hold.
size_t clientInputLimit(const ClientRecord* client);
// The one policy for what an untrusted client sends, each message decoded like any other (with
// or without function id, of any form): true for its first FN_PROTOCOL of the daemon's version,
// which it may stay after; otherwise false after answering -1 where the request has an answer
// (FN_REGISTER_CLIENT, FN_REGISTER_EVENT, FN_MODIFY_EVENT a confirmation, FN_STATUS its count)
// and saying the line, and the caller removes the client without another line.
[[nodiscard]] bool answerUntrusted(Ambassador* service, ClientRecord* client, const ReceivedRequest& received)
    REQUIRES(service->registryLock);
// Writes the message straight to the client's socket, past its outbox and without a line when the
// socket does not take it whole: the refusal of an untrusted peer, whose fresh socket has room,
// and whose early close is no news. 0, or -1 (also for no message). (client_io.cpp)
[[nodiscard]] int sendQuietly(Ambassador* service, ClientRecord* client, const MessagePtr& message)
    REQUIRES(service->registryLock);
// The rate-limited line for an untrusted peer that is ended or refused, counted.
void logUntrustedEnded(Ambassador* service, int32_t pid, uid_t uid) REQUIRES(service->registryLock);

}  // namespace ambassador
