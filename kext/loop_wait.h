// SPDX-License-Identifier: Apache-2.0
/*
 * The descriptors one turn of the stand-in's loop waits on, each in a slot named for what it
 * holds. The loop fills the slots before each wait and asks each slot afterwards what the wait
 * found there. The slots are kept in an epoll set, changed only when a slot's descriptor or
 * interest changes, so that a wait costs the same however many descriptors wait with nothing to
 * say (a turn on the gated path waits twice: for the event, then for the answer). Where no epoll
 * set can be had, one poll over the slots does the same.
 *
 * A slot's registration goes with its descriptor's file, so a slot whose descriptor the owner
 * closes while a copy lives on elsewhere must never stay registered: the fanotify groups and the
 * other slots are closed only after the loop, and the daemon's connections are the stand-in's
 * alone; each of those names the session it belongs to, so that a new connection on the number
 * of a closed one is added anew. The taken-over groups, of which the daemon keeps copies, are
 * polled beside the set (with its descriptor) and never enter it. Owned and used by the main loop
 * only; keeps errno and logs nothing.
 */
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "core/unique_fd.h"

enum class LoopSlot {
    Signals,         // the stop signals and SIGHUP (signalfd)
    Control,         // the control's listening socket
    MainGroup,       // the fanotify groups (filesystem_marks.h)
    FileGroup,
    MoveGroup,
    NamespaceGroup,  // namespace_events.h
    MountTable,      // the mount table's changes (POLLPRI)
    DaemonSend,      // the daemon's send connection: its messages
    DaemonReceive,   // the daemon's receive connection: room for reports, or its end
};
inline constexpr size_t LOOP_SLOTS = static_cast<size_t>(LoopSlot::DaemonReceive) + 1;

// Taken-over groups (taken_over_groups.h): at most this many are waited on.
inline constexpr int TAKEN_OVER_POLL_LIMIT = 64;

class LoopWait {
public:
    LoopWait();
    LoopWait(const LoopWait&) = delete;
    LoopWait& operator=(const LoopWait&) = delete;

    // The slot holds `fd` (-1: nothing) with poll's `events` for the next wait. `owner` tells
    // apart the holders of one number over time (the daemon's session): a new owner's descriptor
    // is added anew, since the last one's registration went with its file.
    void watch(LoopSlot slot, int fd, short events, uint64_t owner = 0);
    // Forgets the taken-over groups of the last wait; then each is named again.
    void clearTakenOver() { takenOver_ = 0; }
    // One more taken-over group; false (and not waited on) past TAKEN_OVER_POLL_LIMIT.
    bool watchTakenOver(int fd, short events);
    // Waits as poll does; the number of slots and groups found ready, 0 when the time ran out,
    // or -1 with errno (EINTR too).
    int wait(int timeoutMs);
    // What the last wait found in the slot (poll's revents; 0 for an empty slot).
    short ready(LoopSlot slot) const { return slots_[index(slot)].revents; }
    // Calls found(fd) for each taken-over group the last wait found ready, in order.
    template <typename Found>
    void forEachReadyTakenOver(Found&& found) const
    {
        for (int at = 0; at < takenOver_; ++at) {
            if (groups_[at + 1].revents != 0) {
                found(groups_[at + 1].fd);
            }
        }
    }

private:
    struct Slot {
        int fd = -1;
        short events = 0;
        uint64_t owner = 0;
        bool inSet = false;
        short revents = 0;
    };
    static size_t index(LoopSlot slot) { return static_cast<size_t>(slot); }
    int waitInSet(int timeoutMs);
    int pollSlots(int timeoutMs);

    Slot slots_[LOOP_SLOTS];
    UniqueFd set_;
    // A slot the set refused: every wait polls the slots from then on.
    bool pollOnly_ = false;
    // The set's descriptor first, then the taken-over groups.
    pollfd groups_[1 + TAKEN_OVER_POLL_LIMIT];
    int takenOver_ = 0;
};
