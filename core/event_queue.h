/*
 * WorkQueue: a first-in first-out queue of values of one item type (a std::variant of the kinds
 * it carries, core/queue_items.h), with one consumer thread and any number of producers. main's
 * daemon object owns the two queues (to-kernel, drained by the kernel talker; to-clients, drained
 * by the client talker) and outlives every thread that uses them.
 *
 * The consumer sleeps only when the queue is empty, and a push wakes it only when it sleeps. A
 * closed queue refuses every push (the producer keeps its item and answers for it itself) and
 * ends its consumer; what was queued before the close stays for the owner to take with tryTake
 * once the consumer has ended. reopen makes it take items again for a new consumer.
 * Lock order: a caller may hold registryLock while it pushes; nobody takes registryLock while it
 * holds a queue's lock (the queue's lock is internal and never held outside these functions).
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "core/locks.h"
#include "core/queue_items.h"
#include "core/thread_annotations.h"

template <typename Item>
class WorkQueue {
public:
    WorkQueue() = default;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Queues the item; false when the queue is closed (the item is left as it was).
    bool push(Item&& item) { return pushBounded(std::move(item), SIZE_MAX); }
    // push, unless the queue holds `limit` items already or is closed; false then (the item is
    // left as it was).
    bool pushBounded(Item&& item, size_t limit)
    {
        bool wake = false;
        {
            MutexGuard guard(lock);
            if (items.size() >= limit || closed) {
                return false;
            }
            items.push_back(std::move(item));
            wake = consumerWaiting;
            consumerWaiting = false;
        }
        // A consumer that is running finds the item without being woken.
        if (wake) {
            ready.notify_one();
        }
        return true;
    }
    // Waits until an item is queued or the queue is closed; takes the front item into *item and
    // returns true, or returns false once the queue is closed (items or not). Consumer only. The
    // consumer counts as busy with the item it took until its next call.
    bool take(Item* item)
    {
        MutexGuard guard(lock);
        consumerBusy = false;
        if (items.empty()) {
            drained.notify_all();
        }
        while (items.empty() && !closed) {
            consumerWaiting = true;
            guard.wait(ready);
        }
        consumerWaiting = false;
        // A closed queue ends its consumer even with items left: the owner takes them.
        if (closed) {
            return false;
        }
        *item = std::move(items.front());
        items.pop_front();
        consumerBusy = true;
        return true;
    }
    // True once the queue holds an item; false when `seconds` passed without one (0 waits
    // without limit) or the queue is closed. Consumer only.
    bool waitNotEmpty(long seconds)
    {
        MutexGuard guard(lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (items.empty() && !closed) {
            consumerWaiting = true;
            if (seconds == 0) {
                guard.wait(ready);
            } else if (!guard.waitUntil(ready, deadline) && std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
        consumerWaiting = false;
        return !items.empty();
    }
    // The consumer's next item without waiting: false when there is none or the queue is closed.
    bool takeNext(Item* item)
    {
        MutexGuard guard(lock);
        if (items.empty() || closed) {
            return false;
        }
        *item = std::move(items.front());
        items.pop_front();
        return true;
    }
    bool isClosed() const
    {
        MutexGuard guard(lock);
        return closed;
    }
    // Takes the front item without waiting, closed or not; false when there is none. Consumer
    // only (or a thread that knows the consumer has ended).
    bool tryTake(Item* item)
    {
        MutexGuard guard(lock);
        if (items.empty()) {
            return false;
        }
        *item = std::move(items.front());
        items.pop_front();
        return true;
    }
    // Refuses pushes from now on and wakes the consumer for good: its take returns false.
    void close()
    {
        {
            MutexGuard guard(lock);
            closed = true;
            consumerWaiting = false;
            // A consumer that ends is busy with nothing.
            consumerBusy = false;
        }
        ready.notify_all();
        drained.notify_all();
    }
    // Takes items again, for a new consumer; the owner only, once the last consumer has ended.
    void reopen()
    {
        MutexGuard guard(lock);
        closed = false;
    }
    // True once the queue is empty and its consumer is not busy with an item, or once it is
    // closed (nothing more will go out); false when `limit` passed first. Any thread but the
    // consumer.
    bool waitDrained(std::chrono::milliseconds limit)
    {
        MutexGuard guard(lock);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed && !(items.empty() && !consumerBusy)) {
            if (!guard.waitUntil(drained, deadline) && std::chrono::steady_clock::now() >= deadline) {
                return closed || (items.empty() && !consumerBusy);
            }
        }
        return true;
    }
    size_t size() const
    {
        MutexGuard guard(lock);
        return items.size();
    }

private:
    mutable Mutex lock;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<Item> items GUARDED_BY(lock);
    bool consumerWaiting GUARDED_BY(lock) = false;
    bool consumerBusy GUARDED_BY(lock) = false;
    bool closed GUARDED_BY(lock) = false;
};

using ToKernelQueue = WorkQueue<ToKernelItem>;
using ToClientsQueue = WorkQueue<ToClientsItem>;

// The queue operations by the names the rest of the daemon uses.
template <typename Item>
bool push(WorkQueue<Item>* queue, Item item)
{
    return queue->push(std::move(item));
}
template <typename Item>
bool waitNotEmpty(WorkQueue<Item>* queue, long seconds)
{
    return queue->waitNotEmpty(seconds);
}
// Removes and returns the front item; the queue must not be empty. Consumer only.
template <typename Item>
Item pop(WorkQueue<Item>* queue)
{
    Item item;
    queue->tryTake(&item);
    return item;
}
template <typename Item>
size_t itemCount(const WorkQueue<Item>* queue)
{
    return queue->size();
}
