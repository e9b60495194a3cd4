// SPDX-License-Identifier: Apache-2.0
/*
 * KernelPortState: whether the kernel channel is up, and since when and why it is down, with the
 * number of attempts to bring it back. One per daemon, owned by main's daemon object.
 *
 * Who changes it: a kernel thread that finds the channel lost (its receive ended or failed, its
 * budget of unreadable messages spent, its send connection broken) marks it down at once and asks
 * the stop's owner to bring it back; the owner counts its attempts and, once the channel runs
 * again and its registrations are replayed, the client service marks it up under its
 * registryLock. Anyone reads it without waiting: isUp is one atomic load, the client service
 * tests it under registryLock for every request that needs the kernel side.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/locks.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"

class KernelPortState {
public:
    struct View {
        bool up = false;
        int64_t downSinceMs = 0;  // steady clock
        std::string why;
        int attempts = 0;
        int64_t upSinceUnixMs = 0;  // wall clock of the latest markUp; 0 before the first
        int64_t losses = 0;         // times a channel that was up was lost
        int64_t returns = 0;        // times it came back after a loss, its registrations replayed
        int lastReplayed = 0;       // registrations replayed at the latest return
    };

    // Any thread, without waiting.
    bool isUp() const { return up.load(std::memory_order_acquire); }

    // Any thread: the channel that runs now is gone. True for the first call about it (the
    // caller then asks the owner to bring it back), false when its loss was reported already. The
    // first loss since the port was up records why and when.
    bool markDown(const std::string& reason)
    {
        MutexGuard guard(lock);
        if (lossReported) {
            return false;
        }
        lossReported = true;
        if (up.load(std::memory_order_relaxed) || downSinceMs == 0) {
            if (up.load(std::memory_order_relaxed)) {
                ++losses;
            }
            up.store(false, std::memory_order_release);
            downSinceMs = nowMs();
            why = reason;
            attempts = 0;
        }
        return true;
    }
    // The owner: the channel runs (again) and its registrations are queued for the kernel side.
    // False when that channel's loss was reported meanwhile: the port stays down, and the owner
    // has been asked to bring it back once more.
    // `replayed`: the registrations queued again for a channel that came back after a loss.
    bool markUp(int replayed = 0)
    {
        MutexGuard guard(lock);
        if (lossReported) {
            return false;
        }
        if (upSinceUnixMs != 0) {
            ++returns;
            lastReplayed = replayed;
        }
        upSinceUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        up.store(true, std::memory_order_release);
        downSinceMs = 0;
        why.clear();
        attempts = 0;
        return true;
    }
    // The owner begins a start of the channel: the first, or another attempt to bring it back.
    // Each is a new kernel session, whose loss is still to be reported.
    void countAttempt()
    {
        MutexGuard guard(lock);
        ++attempts;
        lossReported = false;
        sessionNumber.fetch_add(1, std::memory_order_acq_rel);
    }
    // The kernel session of the latest start, without waiting: the kernel listener stamps every
    // report with it, and an authorization of an older session is not asked of clients.
    uint32_t session() const { return sessionNumber.load(std::memory_order_acquire); }
    View view() const
    {
        MutexGuard guard(lock);
        return View{up.load(std::memory_order_relaxed), downSinceMs, why, attempts, upSinceUnixMs, losses, returns,
                    lastReplayed};
    }


private:
    mutable Mutex lock;
    std::atomic<bool> up{false};
    std::atomic<uint32_t> sessionNumber{0};
    int64_t downSinceMs GUARDED_BY(lock) = 0;
    std::string why GUARDED_BY(lock);
    int attempts GUARDED_BY(lock) = 0;
    bool lossReported GUARDED_BY(lock) = false;
    int64_t upSinceUnixMs GUARDED_BY(lock) = 0;
    int64_t losses GUARDED_BY(lock) = 0;
    int64_t returns GUARDED_BY(lock) = 0;
    int lastReplayed GUARDED_BY(lock) = 0;
};
