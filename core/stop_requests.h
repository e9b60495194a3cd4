// SPDX-License-Identifier: Apache-2.0
/*
 * StopRequests: how the threads ask the stop's one owner (main) to act. A stop signal, the kernel
 * extension's stop request, a fatal error of the client listener or a failed start ask for the
 * stop; a kernel thread that finds the kernel channel lost (its receive ended or failed, its
 * budget for unreadable messages spent, its send connection broken) asks for the channel to be
 * brought back. Asking records the request and wakes the owner; nothing else happens on the
 * asking thread, so no thread ever runs a stop step or joins another.
 */
#pragma once

#include <chrono>
#include <condition_variable>

#include "core/locks.h"
#include "core/thread_annotations.h"

enum class StopRequest { CLOSE_CHANNEL, STOP };

class StopRequests {
public:
    // Any thread.
    void requestStop()
    {
        MutexGuard guard(lock);
        stopRequested = true;
        changed.notify_all();
    }
    void requestChannelClose()
    {
        MutexGuard guard(lock);
        channelCloseRequested = true;
        changed.notify_all();
    }
    bool isStopRequested() const
    {
        MutexGuard guard(lock);
        return stopRequested;
    }
    // The owner: blocks until something is asked and returns it, a channel close first; each
    // channel close is returned once, a stop every time.
    StopRequest wait()
    {
        MutexGuard guard(lock);
        while (!stopRequested && !channelCloseRequested) {
            guard.wait(changed);
        }
        if (channelCloseRequested) {
            channelCloseRequested = false;
            return StopRequest::CLOSE_CHANNEL;
        }
        return StopRequest::STOP;
    }
    // The owner, between attempts to bring the channel back: true as soon as a stop is asked
    // for, false when `limit` passed without one. A channel close asked meanwhile is forgotten
    // (the channel is being brought back already).
    bool waitForStop(std::chrono::milliseconds limit)
    {
        MutexGuard guard(lock);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
            guard.waitUntil(changed, deadline);
        }
        channelCloseRequested = false;
        return stopRequested;
    }
    // The owner, once the channel is closed: forgets a channel close asked meanwhile (by the
    // other kernel thread for the same loss).
    void forgetChannelClose()
    {
        MutexGuard guard(lock);
        channelCloseRequested = false;
    }

private:
    mutable Mutex lock;
    std::condition_variable changed;
    bool stopRequested GUARDED_BY(lock) = false;
    bool channelCloseRequested GUARDED_BY(lock) = false;
};
