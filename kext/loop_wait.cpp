// SPDX-License-Identifier: Apache-2.0
#include "kext/loop_wait.h"

#include <sys/epoll.h>

#include <cerrno>

// poll's bits and epoll's are the same numbers here; each is handed on as it is.
static_assert(POLLIN == EPOLLIN && POLLPRI == EPOLLPRI && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR &&
              POLLHUP == EPOLLHUP);

LoopWait::LoopWait() : set_(epoll_create1(EPOLL_CLOEXEC))
{
    // Without an epoll set every wait goes through pollSlots, which needs only the descriptor and
    // events kept in each slot.
    pollOnly_ = !set_;
}

void LoopWait::watch(LoopSlot slot, int fd, short events, uint64_t owner)
{
    Slot& held = slots_[index(slot)];
    if (pollOnly_) {
        held.fd = fd;
        held.events = events;
        return;
    }
    // An equal number is not enough: once closed, a descriptor leaves the set and its number can
    // come back for another file, which must be added anew. The owner tells the two apart.
    const bool same = held.inSet && held.fd == fd && held.owner == owner;
    if (same && held.events == events) {
        return;
    }
    epoll_event interest{};
    interest.events = static_cast<uint32_t>(events);
    interest.data.u64 = index(slot);
    if (same) {
        held.events = events;
        if (epoll_ctl(set_.get(), EPOLL_CTL_MOD, fd, &interest) != 0) {
            pollOnly_ = true;
        }
        return;
    }
    // Another descriptor, or the same number of another owner: the one before leaves the set
    // while it is still open (a closed one has left with its file).
    if (held.inSet && held.owner == owner && held.fd != fd) {
        (void)epoll_ctl(set_.get(), EPOLL_CTL_DEL, held.fd, nullptr);  // it may be closed already
    }
    // The slot is filled in before the kernel is asked, so that if epoll refuses the descriptor,
    // pollSlots already has what it needs to watch it.
    held.inSet = false;
    held.fd = fd;
    held.events = events;
    held.owner = owner;
    // A negative descriptor leaves the slot empty; poll skips such entries as well.
    if (fd < 0) {
        return;
    }
    // EEXIST means this descriptor is still in the set for the same file, so its events and slot
    // index are replaced instead.
    if (epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &interest) == 0 ||
        (errno == EEXIST && epoll_ctl(set_.get(), EPOLL_CTL_MOD, fd, &interest) == 0)) {
        held.inSet = true;
    } else {
        pollOnly_ = true;
    }
}

bool LoopWait::watchTakenOver(int fd, short events)
{
    if (takenOver_ == TAKEN_OVER_POLL_LIMIT) {
        return false;
    }
    // Entry 0 is kept for the epoll set, so the first group taken over goes to entry 1.
    groups_[1 + takenOver_++] = pollfd{fd, events, 0};
    return true;
}

int LoopWait::wait(int timeoutMs)
{
    for (Slot& slot : slots_) {
        slot.revents = 0;
    }
    if (pollOnly_) {
        return pollSlots(timeoutMs);
    }
    if (takenOver_ == 0) {
        return waitInSet(timeoutMs);
    }
    // The set is readable while one of its slots is ready.
    groups_[0] = pollfd{set_.get(), POLLIN, 0};
    const int ready = poll(groups_, static_cast<nfds_t>(1 + takenOver_), timeoutMs);
    if (ready <= 0 || (groups_[0].revents & POLLIN) == 0) {
        return ready;
    }
    // The poll above has done the waiting, so this one only collects. The set itself counted as
    // one ready entry and gives way to its slots: 3 ready with 2 slots in the set makes 3 - 1 + 2
    // = 4.
    const int inSet = waitInSet(0);
    return inSet < 0 ? inSet : ready - 1 + inSet;
}

int LoopWait::waitInSet(int timeoutMs)
{
    epoll_event found[LOOP_SLOTS];
    const int count = epoll_wait(set_.get(), found, static_cast<int>(LOOP_SLOTS), timeoutMs);
    // On a timeout or an error the count is 0 or -1, and the slots keep the zeros that wait gave
    // them.
    for (int at = 0; at < count; ++at) {
        const uint64_t slot = found[at].data.u64;
        if (slot < LOOP_SLOTS) {
            slots_[slot].revents = static_cast<short>(found[at].events);
        }
    }
    return count;
}

int LoopWait::pollSlots(int timeoutMs)
{
    pollfd fds[LOOP_SLOTS + TAKEN_OVER_POLL_LIMIT];
    nfds_t count = 0;
    // Slots come first, empty ones included, so that an entry's position gives its slot, and the
    // groups start at LOOP_SLOTS.
    for (const Slot& slot : slots_) {
        fds[count++] = pollfd{slot.fd, slot.events, 0};
    }
    for (int at = 0; at < takenOver_; ++at) {
        fds[count++] = groups_[1 + at];
    }
    const int ready = poll(fds, count, timeoutMs);
    for (size_t at = 0; at < LOOP_SLOTS; ++at) {
        slots_[at].revents = fds[at].revents;
    }
    // This poll ran on copies, so the results go back to groups_, where wait's own poll would have
    // put them.
    for (int at = 0; at < takenOver_; ++at) {
        groups_[1 + at].revents = fds[LOOP_SLOTS + static_cast<size_t>(at)].revents;
    }
    return ready;
}
