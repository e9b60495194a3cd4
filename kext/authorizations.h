// SPDX-License-Identifier: Apache-2.0
/*
 * Permission events that wait for the daemon's answer. Each holds the event's descriptor (the
 * kernel needs it for the answer) until it is answered: by the daemon (51 and 53 allow, 52
 * denies; the first answer decides), by the deadline (allowed, counted and logged), or by the end
 * of the daemon's session or of the stand-in (all allowed). The table is bounded; while it is
 * full the caller holds further events back instead of asking. Owned and used by the stand-in's
 * main loop only.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "kext/answer_audit.h"

using AuthClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds AUTHORIZATION_DEADLINE{5000};
// Each pending authorization costs a descriptor and a few hundred bytes, so the table is large
// enough that a few slow clients cannot fill it.
inline constexpr size_t DEFAULT_PENDING_CAPACITY = 16384;

struct PendingAuthorization {
    int eventFd;
    int32_t pid;
    std::string path;
    AuthClock::time_point deadline;
    int group;  // the fanotify group the event came from, which takes its answer
};

struct AuthorizationTable {
    int group = -1;  // the fanotify group the answers go to unless an event names its own
    size_t capacity = DEFAULT_PENDING_CAPACITY;
    std::chrono::milliseconds deadline = AUTHORIZATION_DEADLINE;  // counted from the event's ask
    uint64_t allowedAtDeadline = 0;
    AnswerAudit audit;
    int32_t lastId = 0;
    std::unordered_map<int32_t, PendingAuthorization> pending;
    // Deadlines in order of creation; entries answered meanwhile are skipped when they come up.
    std::deque<std::pair<AuthClock::time_point, int32_t>> deadlines;
};

// Writes the answer for one permission event and closes its descriptor. 0, or -1 with errno.
int answerPermissionEvent(int group, int eventFd, bool allow);

bool authorizationTableFull(const AuthorizationTable* table);
// A fresh authorization id for a new waiting event, or -1 when the table is full. The table owns
// eventFd from now on. `askedAt` is when the daemon is asked: its deadline counts from then.
// `group` is the fanotify group the event came from; -1 for the table's.
int32_t addPendingAuthorization(AuthorizationTable* table, int eventFd, int32_t pid,
                                const std::string& path, AuthClock::time_point askedAt, int group = -1);
// Answers one pending authorization. 0, or -1 when the id is not pending (never was, or was
// decided already).
int decidePendingAuthorization(AuthorizationTable* table, int32_t authId, bool allow);
// Allows, counts and logs every authorization whose deadline has passed.
void expirePendingAuthorizations(AuthorizationTable* table, AuthClock::time_point now);
// Allows every pending authorization; logs how many with `reason` when there were any.
void allowAllPendingAuthorizations(AuthorizationTable* table, const char* reason);
// The earliest deadline, or false when nothing waits.
bool nextAuthorizationDeadline(AuthorizationTable* table, AuthClock::time_point* deadline);
