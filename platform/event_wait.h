// SPDX-License-Identifier: Apache-2.0
/*
 * A small readiness wait over the client sockets (kqueue's read and write filters on macOS, epoll
 * here): read watches with user data, level-triggered (a socket with unread bytes is reported
 * again at every wait, so a reader may stop after a short read), write interest that can be
 * switched on and off, at most one
 * event per wait with a time limit, end of file (the peer closed, even with bytes unread) and
 * errors with their error number. Owned and used by the client listener; watches may be changed
 * or deleted by any thread holding registryLock. Keeps errno and logs nothing.
 */
#pragma once

#include <cstdint>

inline constexpr uint32_t WAIT_EOF = 0x1;
inline constexpr uint32_t WAIT_ERROR = 0x2;
inline constexpr uint32_t WAIT_READABLE = 0x4;
inline constexpr uint32_t WAIT_WRITABLE = 0x8;

struct WaitEvent {
    uint64_t userData;
    uint32_t flags;  // WAIT_EOF, WAIT_ERROR, WAIT_READABLE, WAIT_WRITABLE
    // With WAIT_ERROR the error number. For a listening socket, the number of connections known
    // to wait, or 1 when the number is unknown: the caller then accepts until none is left.
    int64_t data;
};

// A new wait (close-on-exec), or -1 with errno.
int createEventWait();
// Watches `fd` for reading; 0 or -1 with errno.
int addReadWatch(int wait, int fd, uint64_t userData);
// Switches the watch's interest in writability on or off (reading stays watched); 0 or -1 with
// errno.
int setWriteInterest(int wait, int fd, uint64_t userData, bool writable);
// Stops watching `fd`; 0 or -1 with errno.
int deleteReadWatch(int wait, int fd);
// A wake-up source for the wait (an eventfd here, a user event or pipe elsewhere): once
// signalWakeup has run, every later waitForEvent reports an event with `userData` until
// clearWakeup.
// The descriptor (close-on-exec), or -1 with errno; the caller closes it after the wait.
int createWakeup(int wait, uint64_t userData);
// Any thread; 0 or -1 with errno.
int signalWakeup(int wakeup);
// Takes back every signal so far, so that the next wait reports the wake-up only after a new
// one; the wait's own thread. 0 or -1 with errno.
int clearWakeup(int wakeup);
// Waits at most timeoutMs (-1: without limit) for one event: 1 with *event filled, 0 when the time ran out, -1 with
// errno. An interrupted wait returns 0.
int waitForEvent(int wait, WaitEvent* event, int timeoutMs);
