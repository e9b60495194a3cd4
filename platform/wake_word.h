// SPDX-License-Identifier: Apache-2.0
/*
 * A word that one thread sleeps on until another thread changes it and wakes it: a futex here,
 * os_sync_wait_on_address on macOS. The owner of the word (a queue's consumer, core/event_queue.h)
 * reads it, decides to sleep, and sleeps only while it still holds the value read, so a change
 * made in between is never slept through. The waker changes the word first, then wakes. One
 * wake costs one call and the sleeper comes back without re-taking any lock of this facility.
 * Wake-ups may be spurious: the sleeper tests its own state afterwards. Keeps errno and logs
 * nothing; the word is private to the process.
 */
#pragma once

#include <atomic>
#include <cstdint>

using WakeWord = std::atomic<uint32_t>;

// Sleeps while *word holds `expected`, at most `limitNanos` nanoseconds (a negative limit: no
// limit). 0 when woken or when *word held another value (possibly spuriously); -1 with errno
// ETIMEDOUT when the limit passed first, EINTR when a signal came, or another error number.
int sleepOnWord(WakeWord* word, uint32_t expected, int64_t limitNanos);
// Wakes one thread sleeping on *word (none may be); 0 or -1 with errno. Any thread.
int wakeWordSleeper(WakeWord* word);
