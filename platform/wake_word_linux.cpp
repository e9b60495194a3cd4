// SPDX-License-Identifier: Apache-2.0
#include "platform/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

// The kernel reads the word as a plain 32-bit integer at its address.
static_assert(sizeof(WakeWord) == sizeof(uint32_t) && WakeWord::is_always_lock_free);

int sleepOnWord(WakeWord* word, uint32_t expected, int64_t limitNanos)
{
    timespec limit{};
    if (limitNanos >= 0) {
        limit.tv_sec = static_cast<time_t>(limitNanos / 1000000000);
        limit.tv_nsec = static_cast<long>(limitNanos % 1000000000);
    }
    // A relative limit on CLOCK_MONOTONIC.
    if (syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
                limitNanos >= 0 ? &limit : nullptr, nullptr, 0) == 0) {
        return 0;
    }
    // EAGAIN: the word had changed already, which counts as woken.
    return errno == EAGAIN ? 0 : -1;
}

int wakeWordSleeper(WakeWord* word)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) < 0
               ? -1
               : 0;
}
