// SPDX-License-Identifier: Apache-2.0
#include "platform/event_wait.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <unordered_map>

// epoll hands back only the 64 bits stored with a watch, and an error event needs the descriptor
// (for SO_ERROR), so those bits hold the descriptor and the watch's generation, and the caller's
// user data stays in the table. A descriptor number that was closed and given to a new watch
// gets a new generation: an event of the old watch still held from a wait is told apart from the
// new one's. The table follows the owner's lock (event_wait.h); epoll_wait itself reads none of
// it and writes only `ready`, which no thread but the waiting one touches.
struct EventWait {
    struct Watch {
        uint64_t userData;
        uint32_t generation;
    };

    int epoll = -1;
    uint32_t lastGeneration = 0;
    std::unordered_map<int, Watch> watches;
    epoll_event ready[WAIT_BATCH_LIMIT]{};
    int readyCount = 0;
    int nextReady = 0;
};

namespace {

uint64_t epollData(int fd, uint32_t generation)
{
    return static_cast<uint64_t>(generation) << 32 | static_cast<uint32_t>(fd);
}

int fdOf(uint64_t data)
{
    return static_cast<int>(static_cast<uint32_t>(data));
}

uint32_t generationOf(uint64_t data)
{
    return static_cast<uint32_t>(data >> 32);
}

// The pending error of a socket, or EIO when the socket will not say.
int64_t pendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1 || error == 0) {
        return EIO;
    }
    return error;
}

int setWatch(EventWait* wait, int fd, uint64_t userData, bool writable)
{
    if (wait == nullptr) {
        errno = EBADF;
        return -1;
    }
    epoll_event event{};
    // Level-triggered. EPOLLRDHUP reports the peer's close while unread bytes remain, where
    // EPOLLIN alone would look like ordinary readable data.
    event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0U);
    const auto known = wait->watches.find(fd);
    if (known != wait->watches.end()) {
        // A watch of this number: changed in place, its generation kept, so that what a wait
        // found of it still counts. Gone from epoll (its descriptor was closed without a delete),
        // it is a new watch.
        event.data.u64 = epollData(fd, known->second.generation);
        if (epoll_ctl(wait->epoll, EPOLL_CTL_MOD, fd, &event) == 0) {
            known->second.userData = userData;
            return 0;
        }
        if (errno != ENOENT) {
            return -1;
        }
        wait->watches.erase(known);
    }
    const uint32_t generation = ++wait->lastGeneration;
    event.data.u64 = epollData(fd, generation);
    if (epoll_ctl(wait->epoll, EPOLL_CTL_ADD, fd, &event) == -1 &&
        (errno != EEXIST || epoll_ctl(wait->epoll, EPOLL_CTL_MOD, fd, &event) == -1)) {
        return -1;
    }
    wait->watches[fd] = EventWait::Watch{userData, generation};
    return 0;
}

}  // namespace

EventWait* createEventWait()
{
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll == -1) {
        return nullptr;
    }
    auto* wait = new (std::nothrow) EventWait;
    if (wait == nullptr) {
        close(epoll);
        errno = ENOMEM;
        return nullptr;
    }
    wait->epoll = epoll;
    return wait;
}

void closeEventWait(EventWait* wait)
{
    if (wait != nullptr) {
        close(wait->epoll);
        delete wait;
    }
}

int addReadWatch(EventWait* wait, int fd, uint64_t userData)
{
    return setWatch(wait, fd, userData, false);
}

int setWriteInterest(EventWait* wait, int fd, uint64_t userData, bool writable)
{
    return setWatch(wait, fd, userData, writable);
}

int deleteReadWatch(EventWait* wait, int fd)
{
    if (wait == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Kernels before 2.6.9 require a non-null event even for EPOLL_CTL_DEL.
    epoll_event unused{};
    const int result = epoll_ctl(wait->epoll, EPOLL_CTL_DEL, fd, &unused);
    const int error = errno;
    wait->watches.erase(fd);
    errno = error;
    return result;
}

int createWakeup(EventWait* wait, uint64_t userData)
{
    const int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup == -1) {
        return -1;
    }
    if (addReadWatch(wait, wakeup, userData) == -1) {
        const int error = errno;
        close(wakeup);
        errno = error;
        return -1;
    }
    return wakeup;
}

int signalWakeup(int wakeup)
{
    const uint64_t one = 1;
    return write(wakeup, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : -1;
}

int clearWakeup(int wakeup)
{
    uint64_t count = 0;
    const ssize_t got = read(wakeup, &count, sizeof count);
    return got == static_cast<ssize_t>(sizeof count) || errno == EAGAIN ? 0 : -1;
}

int waitForEvents(EventWait* wait, int timeoutMs)
{
    if (wait == nullptr) {
        errno = EBADF;
        return -1;
    }
    wait->readyCount = 0;
    wait->nextReady = 0;
    const int count = epoll_wait(wait->epoll, wait->ready, WAIT_BATCH_LIMIT, timeoutMs);
    if (count == -1) {
        return errno == EINTR ? 0 : -1;
    }
    wait->readyCount = count;
    return count;
}

int takeEvent(EventWait* wait, WaitEvent* event)
{
    if (wait == nullptr) {
        errno = EBADF;
        return -1;
    }
    while (wait->nextReady < wait->readyCount) {
        const epoll_event& ready = wait->ready[wait->nextReady++];
        const int fd = fdOf(ready.data.u64);
        const auto watch = wait->watches.find(fd);
        if (watch == wait->watches.end() || watch->second.generation != generationOf(ready.data.u64)) {
            continue;
        }
        event->userData = watch->second.userData;
        event->flags = 0;
        // epoll does not count the connections waiting on a listening socket (nor is the count
        // of anything else needed): 1 says "at least one", and the caller accepts or reads until
        // empty.
        event->data = 1;
        if ((ready.events & (EPOLLRDHUP | EPOLLHUP)) != 0) {
            event->flags |= WAIT_EOF;
        }
        if ((ready.events & EPOLLIN) != 0) {
            event->flags |= WAIT_READABLE;
        }
        if ((ready.events & EPOLLOUT) != 0) {
            event->flags |= WAIT_WRITABLE;
        }
        if ((ready.events & EPOLLERR) != 0) {
            // The watch exists, so its owner has not deleted it and closed the descriptor yet.
            event->flags |= WAIT_ERROR;
            event->data = pendingError(fd);
        }
        return 1;
    }
    return 0;
}
