// SPDX-License-Identifier: Apache-2.0
/*
 * A small readiness wait over the client sockets (kqueue's read and write filters on macOS, epoll
 * here): read watches with user data, level-triggered (a socket with unread bytes is reported
 * again at every wait, so a reader may stop after a short read), write interest that can be
 * switched on and off, up to WAIT_BATCH_LIMIT events per wait with a time limit, end of file (the
 * peer closed, even with bytes unread) and errors with their error number. Keeps errno and logs
 * nothing.
 *
 * The wait owns its watches' user data and has no lock of its own: its owner names one lock
 * under which every call but waitForEvents is made (the client service's registryLock; the
 * listener thread waits, any thread holding the lock may change or delete watches). waitForEvents
 * touches neither the watches nor the events it holds between waits, so it runs without the
 * lock; the events it found are taken with takeEvent under the lock, on the thread that waits.
 * An event whose watch was deleted after the wait found it, or replaced by a new watch of the
 * same descriptor number, belongs to nobody any more and is never handed out.
 */
#pragma once

#include <cstdint>
#include <memory>

inline constexpr uint32_t WAIT_EOF = 0x1;
inline constexpr uint32_t WAIT_ERROR = 0x2;
inline constexpr uint32_t WAIT_READABLE = 0x4;
inline constexpr uint32_t WAIT_WRITABLE = 0x8;

// The most events one wait finds; the rest of what is ready comes at the next.
inline constexpr int WAIT_BATCH_LIMIT = 64;

struct WaitEvent {
    uint64_t userData;
    uint32_t flags;  // WAIT_EOF, WAIT_ERROR, WAIT_READABLE, WAIT_WRITABLE
    // With WAIT_ERROR the error number. For a listening socket, the number of connections known
    // to wait, or 1 when the number is unknown: the caller then accepts until none is left.
    int64_t data;
};

struct EventWait;

// A new wait (its descriptor close-on-exec), or null with errno.
EventWait* createEventWait();
// Closes the wait and forgets its watches; null is accepted.
void closeEventWait(EventWait* wait);
struct EventWaitCloser {
    void operator()(EventWait* wait) const { closeEventWait(wait); }
};
using EventWaitPtr = std::unique_ptr<EventWait, EventWaitCloser>;

// Every function that takes a wait fails with EBADF for a null one.
// Watches `fd` for reading; 0 or -1 with errno. Watching a watched descriptor again replaces its
// user data.
int addReadWatch(EventWait* wait, int fd, uint64_t userData);
// Switches the watch's interest in writability on or off (reading stays watched); 0 or -1 with
// errno.
int setWriteInterest(EventWait* wait, int fd, uint64_t userData, bool writable);
// Stops watching `fd`; 0 or -1 with errno (ENOENT: it was not watched). The owner deletes a
// watch before it closes the descriptor.
int deleteReadWatch(EventWait* wait, int fd);
// A wake-up source for the wait (an eventfd here, a user event or pipe elsewhere): once
// signalWakeup has run, every later wait finds an event with `userData` until clearWakeup.
// The descriptor (close-on-exec), or -1 with errno; the caller closes it after the wait.
int createWakeup(EventWait* wait, uint64_t userData);
// Any thread, without the owner's lock; 0 or -1 with errno.
int signalWakeup(int wakeup);
// Takes back every signal so far, so that the next wait finds the wake-up only after a new one;
// the wait's own thread. 0 or -1 with errno.
int clearWakeup(int wakeup);
// Waits at most timeoutMs (-1: without limit) until something is ready, and keeps what it found
// for takeEvent, dropping what the last wait left untaken (what is still ready is found again):
// the number of events found (at most WAIT_BATCH_LIMIT), 0 when the time ran out or a signal
// interrupted the wait, -1 with errno. The waiting thread only; the owner's lock need not be held.
int waitForEvents(EventWait* wait, int timeoutMs);
// The next event the last wait found, in its order: 1 with *event filled, 0 when none is left.
// Skips each event whose watch was deleted since the wait found it (its descriptor number may
// now be another watch's). The waiting thread, under the owner's lock.
int takeEvent(EventWait* wait, WaitEvent* event);
