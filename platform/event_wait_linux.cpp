// SPDX-License-Identifier: Apache-2.0
#include "platform/event_wait.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace {

// epoll hands back only the 64 bits stored at registration, and an error event needs the
// descriptor (for SO_ERROR), so the epoll data is the descriptor and the caller's user data is
// kept here, per wait and descriptor. The lock is held across each epoll_ctl so that the table
// and the kernel's interest list change together; waits take it only after epoll_wait returns.
struct WatchTable {
    std::mutex lock;
    std::unordered_map<uint64_t, uint64_t> userData;  // key: wait << 32 | descriptor
};

WatchTable& watches()
{
    static WatchTable table;
    return table;
}

uint64_t watchKey(int wait, int fd)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(wait)) << 32 | static_cast<uint32_t>(fd);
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

}  // namespace

int createEventWait()
{
    const int wait = epoll_create1(EPOLL_CLOEXEC);
    if (wait == -1) {
        return -1;
    }
    // A wait that was closed without deleting its watches leaves entries under its number, which
    // the kernel may now have given to this new wait.
    WatchTable& table = watches();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto entry = table.userData.begin(); entry != table.userData.end();) {
        entry = (entry->first >> 32) == static_cast<uint32_t>(wait) ? table.userData.erase(entry)
                                                                      : std::next(entry);
    }
    return wait;
}

namespace {

int setWatch(int wait, int fd, uint64_t userData, bool writable)
{
    epoll_event event{};
    // Level-triggered. EPOLLRDHUP reports the peer's close while unread bytes remain, where
    // EPOLLIN alone would look like ordinary readable data.
    event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0U);
    event.data.fd = fd;

    WatchTable& table = watches();
    std::lock_guard<std::mutex> guard(table.lock);
    if (epoll_ctl(wait, EPOLL_CTL_ADD, fd, &event) == -1) {
        // Adding a watch that exists replaces its user data, as kqueue's EV_ADD does.
        if (errno != EEXIST || epoll_ctl(wait, EPOLL_CTL_MOD, fd, &event) == -1) {
            return -1;
        }
    }
    table.userData[watchKey(wait, fd)] = userData;
    return 0;
}

}  // namespace

int addReadWatch(int wait, int fd, uint64_t userData)
{
    return setWatch(wait, fd, userData, false);
}

int setWriteInterest(int wait, int fd, uint64_t userData, bool writable)
{
    return setWatch(wait, fd, userData, writable);
}

int deleteReadWatch(int wait, int fd)
{
    // Kernels before 2.6.9 require a non-null event even for EPOLL_CTL_DEL.
    epoll_event unused{};
    WatchTable& table = watches();
    std::lock_guard<std::mutex> guard(table.lock);
    const int result = epoll_ctl(wait, EPOLL_CTL_DEL, fd, &unused);
    const int error = errno;
    table.userData.erase(watchKey(wait, fd));
    errno = error;
    return result;
}

int createWakeup(int wait, uint64_t userData)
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

int waitForEvent(int wait, WaitEvent* event, int timeoutMs)
{
    epoll_event ready{};
    const int count = epoll_wait(wait, &ready, 1, timeoutMs);
    if (count == -1) {
        return errno == EINTR ? 0 : -1;
    }
    if (count == 0) {
        return 0;
    }

    const int fd = ready.data.fd;
    WatchTable& table = watches();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto entry = table.userData.find(watchKey(wait, fd));
    if (entry == table.userData.end()) {
        // Another thread deleted the watch after epoll_wait had taken its event: the event
        // belongs to nobody any more, and the caller simply waits again.
        return 0;
    }
    event->userData = entry->second;
    event->flags = 0;
    // epoll does not count the connections waiting on a listening socket (nor is the count of
    // anything else needed): 1 says "at least one", and the caller accepts or reads until empty.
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
        // Still under the lock: the watch exists, so its owner has not deleted it and closed the
        // descriptor yet.
        event->flags |= WAIT_ERROR;
        event->data = pendingError(fd);
    }
    return 1;
}
