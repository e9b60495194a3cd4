/*
 * StopRequests: how the threads ask the stop's one owner (main) to act. A stop signal, the kernel
 * extension's stop request, a fatal error of the client listener or a failed start ask for the
 * stop; the kernel listener, when its budget for unreadable messages is spent, asks only for the
 * kernel channel to be closed. Asking records the request and wakes the owner; nothing else
 * happens on the asking thread, so no thread ever runs a stop step or joins another.
 */
#pragma once

#include <condition_variable>
#include <mutex>


enum class StopRequest { CLOSE_CHANNEL, STOP };

class StopRequests {
public:
    // Any thread.
    void requestStop()
    {
        std::lock_guard<std::mutex> guard(lock);
        stopRequested = true;
        changed.notify_all();
    }
    void requestChannelClose()
    {
        std::lock_guard<std::mutex> guard(lock);
        channelCloseRequested = true;
        changed.notify_all();
    }
    bool isStopRequested() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return stopRequested;
    }
    // The owner: blocks until something is asked and returns it, a channel close first; each
    // channel close is returned once, a stop every time.
    StopRequest wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return stopRequested || channelCloseRequested; });
        if (channelCloseRequested) {
            channelCloseRequested = false;
            return StopRequest::CLOSE_CHANNEL;
        }
        return StopRequest::STOP;
    }

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    bool stopRequested = false;
    bool channelCloseRequested = false;
};
