/*
 * The fanotify groups of a stand-in that died, taken over from the daemon, which kept a copy of
 * them (its first message brings them). Their marks went on gating after the death, so the opens
 * made since wait in them; this stand-in answers those:
 *  - an event the dead stand-in had read and not answered cannot be known any more: it is denied
 *    (each possible descriptor number is answered once, before anything is read from the group);
 *  - an event still queued is read as any other, but one that reaches no registration yet waits
 *    while the daemon's registrations are still coming (their replay): it is matched again after
 *    each change, and let through once they have settled (TAKEOVER_QUIET after the last change,
 *    TAKEOVER_LIMIT at most);
 *  - once settled, the groups' marks are removed: this stand-in's own groups gate from then on.
 * The groups stay open, without marks, until the stand-in ends, when they are closed after its
 * own. Owned and used by the stand-in's main loop only.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/unique_fd.h"

inline constexpr std::chrono::milliseconds TAKEOVER_QUIET{150};
inline constexpr std::chrono::milliseconds TAKEOVER_LIMIT{2000};
// Each group counts against the system's limit of fanotify groups per user: spent ones go.
inline constexpr std::chrono::milliseconds TAKEN_OVER_CLOSE_AFTER{15000};

struct TakenOverGroups {
    std::vector<UniqueFd> permission;  // the groups that gate, in the order they came
    std::vector<UniqueFd> others;      // notification groups: their marks go at once
    bool settling = false;
    std::chrono::steady_clock::time_point takenAt;
    std::chrono::steady_clock::time_point lastChangeAt;
    uint64_t changesSeen = 0;
    bool matchedSinceDelivering = false;
    uint64_t deniedUnknown = 0;  // read by the dead stand-in, denied unseen
    std::chrono::steady_clock::time_point unmarkedAt{};
};

// Takes over the descriptors the daemon passed (each is checked to be a fanotify group; any
// other is closed), denies what the dead stand-in had read, and begins the settling. Logs one
// line.
void takeOverGroups(TakenOverGroups* groups, std::vector<UniqueFd> descriptors,
                    std::chrono::steady_clock::time_point now);
// Closes and removes every descriptor of `descriptors` that names the same open file as one
// before it: a group comes along as many ways as it was kept (the daemon's copy of a dead stand-in's
// set, and the set of each stand-in that took it over since), and each copy taken over would cost
// another pass over every descriptor number. Where the system cannot tell (kcmp refused), all
// are kept.
void dropRepeatedFiles(std::vector<UniqueFd>* descriptors);
// Whether `fd` is a fanotify group with no marks and nothing queued: one that a stand-in before
// has settled already, of no use to take over or pass on.
bool isSpentGroup(int fd);
// Whether `group` is one of them.
bool isTakenOverGroup(const TakenOverGroups* groups, int group);
// Removes the marks of every taken-over group (the settling is over).
void unmarkTakenOverGroups(TakenOverGroups* groups, std::chrono::steady_clock::time_point now);
// Closes them (the stand-in ends, its own groups closed before; or TAKEN_OVER_CLOSE_AFTER after
// they were unmarked, by when every open that waited on them meanwhile has its answer).
void closeTakenOverGroups(TakenOverGroups* groups);
