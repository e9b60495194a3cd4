// SPDX-License-Identifier: Apache-2.0
/*
 * The descriptors one turn of the stand-in's loop waits on, each in a slot named for what it
 * holds, and one poll over all of them. The loop fills the slots before each wait (a slot left
 * empty is not waited on) and asks each slot afterwards what it brought. Owned and used by the
 * main loop only.
 */
#pragma once

#include <poll.h>

#include <cstddef>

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
    // Empties every slot; the taken-over groups are forgotten.
    void clear()
    {
        for (pollfd& slot : fds_) {
            slot = pollfd{-1, 0, 0};
        }
        takenOver_ = 0;
    }
    void watch(LoopSlot slot, int fd, short events) { fds_[index(slot)] = pollfd{fd, events, 0}; }
    // One more taken-over group; false (and not waited on) past TAKEN_OVER_POLL_LIMIT.
    bool watchTakenOver(int fd, short events)
    {
        if (takenOver_ == TAKEN_OVER_POLL_LIMIT) {
            return false;
        }
        fds_[LOOP_SLOTS + static_cast<size_t>(takenOver_++)] = pollfd{fd, events, 0};
        return true;
    }
    // Waits as poll does; its result (-1 with errno).
    int wait(int timeoutMs) { return poll(fds_, static_cast<nfds_t>(LOOP_SLOTS + static_cast<size_t>(takenOver_)), timeoutMs); }
    // What the last wait found in the slot (poll's revents; 0 for an empty slot).
    short ready(LoopSlot slot) const { return fds_[index(slot)].revents; }
    // Calls found(fd) for each taken-over group the last wait found ready, in order.
    template <typename Found>
    void forEachReadyTakenOver(Found&& found) const
    {
        for (int at = 0; at < takenOver_; ++at) {
            const pollfd& group = fds_[LOOP_SLOTS + static_cast<size_t>(at)];
            if (group.revents != 0) {
                found(group.fd);
            }
        }
    }

private:
    static size_t index(LoopSlot slot) { return static_cast<size_t>(slot); }
    pollfd fds_[LOOP_SLOTS + TAKEN_OVER_POLL_LIMIT];
    int takenOver_ = 0;
};
