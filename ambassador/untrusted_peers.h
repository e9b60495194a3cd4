// SPDX-License-Identifier: Apache-2.0
/*
 * Untrusted peers: connections whose peer is neither root nor in the client group. They get no
 * service at all, only a clear refusal, so each may cost the daemon almost nothing and not for
 * long:
 *   - at accept, at most UNTRUSTED_PER_UID_LIMIT connections per uid and UNTRUSTED_TOTAL_LIMIT
 *     in all are kept; past either bound a connection is closed at once. Trusted peers are never
 *     counted, so the bounds keep their room.
 *   - one FN_PROTOCOL of the daemon's version is all such a peer may send and stay; any other
 *     message (a second FN_PROTOCOL, a request, bytes that are no message) ends it, answered -1
 *     where the request has an answer; so does holding more than UNTRUSTED_INPUT_LIMIT undecoded
 *     bytes, or UNTRUSTED_GRACE_MS passing from the accept.
 *   - every end is the one "is not trusted. removing it!" line, rate-limited: at most one per
 *     UNTRUSTED_LOG_INTERVAL_MS, the next saying how many went unsaid in between.
 * The record of a kept untrusted peer is an ordinary ClientRecord (with trusted false); what is
 * added is the counts, the grace deadlines in accept order and the log's rate limit, in
 * UntrustedPeers inside the service, guarded by registryLock. The rules are client_trust.h's.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace ambassador {

inline constexpr int32_t UNTRUSTED_PER_UID_LIMIT = 16;
inline constexpr int32_t UNTRUSTED_TOTAL_LIMIT = 128;
inline constexpr int64_t UNTRUSTED_GRACE_MS = 1000;
// Room for FN_PROTOCOL and one small request after it: enough for an honest refusal.
inline constexpr size_t UNTRUSTED_INPUT_LIMIT = 512;
inline constexpr int64_t UNTRUSTED_LOG_INTERVAL_MS = 1000;

struct UntrustedPeers {
    // Kept connections: the uid of each by its client's key, and the counts per uid.
    std::unordered_map<uint64_t, uid_t> admitted;
    std::unordered_map<uid_t, int32_t> perUid;
    // (deadline, client key) in accept order, so deadlines only grow; a key whose client has
    // gone is skipped when it comes up.
    std::deque<std::pair<int64_t, uint64_t>> graces;
    // Untrusted peers refused or ended over the service's life (for the state dump), and the
    // rate limit of their line.
    int64_t ended = 0;
    int64_t unsaid = 0;
    int64_t saidAtMs = -1;
};

}  // namespace ambassador
