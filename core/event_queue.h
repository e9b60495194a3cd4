// SPDX-License-Identifier: Apache-2.0
/*
 * WorkQueue: a first-in first-out queue of values of one item type (a std::variant of the kinds
 * it carries, core/queue_items.h), with one consumer thread and any number of producers. main's
 * daemon object owns the two queues (to-kernel, drained by the kernel talker; to-clients, drained
 * by the client talker) and outlives every thread that uses them.
 *
 * The consumer sleeps only when the queue is empty, and a push wakes it only when it sleeps. It
 * sleeps on a wake word of its own (platform/wake_word.h), not on a condition variable: a push
 * that finds it asleep changes the word under the queue's lock and wakes it with one call once
 * the lock is let go, so the consumer comes back to a free lock, and a hand-off costs the
 * consumer's sleep and one wake, with no further call on either side.
 * A closed queue refuses every push (the producer keeps its item and answers for it itself) and
 * ends its consumer; what was queued before the close stays for the owner to take with tryTake
 * once the consumer has ended. reopen makes it take items again for a new consumer.
 * Lock order: a caller may hold registryLock while it pushes; nobody takes registryLock while it
 * holds a queue's lock (the queue's lock is internal and never held outside these functions).
 */
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "core/locks.h"
#include "core/queue_items.h"
#include "core/thread_annotations.h"
#include "platform/wake_word.h"

template <typename Item>
class WorkQueue {
public:
    WorkQueue() = default;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Queues the item; false when the queue is closed (the item is left as it was).
    [[nodiscard]] bool push(Item&& item) { return pushBounded(std::move(item), SIZE_MAX); }
    // push, unless the queue holds `limit` items already or is closed; false then (the item is
    // left as it was).
    [[nodiscard]] bool pushBounded(Item&& item, size_t limit)
    {
        bool wake = false;
        {
            MutexGuard guard(lock);
            if (items.size() >= limit || closed) {
                return false;
            }
            items.push_back(std::move(item));
            wake = claimSleeper();
        }
        // A consumer that is running finds the item without being woken.
        if (wake) {
            wakeWordSleeper(&wakeWord);
        }
        return true;
    }
    // Queues every item of *batch in its order, with one hand-over to the consumer, and empties
    // *batch; false when the queue is closed (the items are left in *batch).
    [[nodiscard]] bool pushAll(std::vector<Item>* batch)
    {
        bool wake = false;
        {
            MutexGuard guard(lock);
            if (closed) {
                return false;
            }
            for (Item& item : *batch) {
                items.push_back(std::move(item));
            }
            wake = !batch->empty() && claimSleeper();
        }
        batch->clear();
        if (wake) {
            wakeWordSleeper(&wakeWord);
        }
        return true;
    }
    // Queues an item that commutes with every item queued before it (an answer among
    // registration changes): it goes behind the other items pushed ahead, before the rest. false
    // when the queue is closed (the item is left as it was).
    [[nodiscard]] bool pushAhead(Item&& item)
    {
        bool wake = false;
        {
            MutexGuard guard(lock);
            if (closed) {
                return false;
            }
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(ahead), std::move(item));
            ++ahead;
            wake = claimSleeper();
        }
        if (wake) {
            wakeWordSleeper(&wakeWord);
        }
        return true;
    }
    // Waits until an item is queued or the queue is closed; takes the front item into *item and
    // returns true, or returns false once the queue is closed (items or not). Consumer only. The
    // consumer counts as busy with the item it took until its next call.
    bool take(Item* item)
    {
        MutexGuard guard(lock);
        enterAsConsumer();
        consumerBusy = false;
        if (items.empty()) {
            drained.notify_all();
        }
        while (items.empty() && !closed) {
            sleepUnlocked(-1);
        }
        consumerWaiting = false;
        consumerInside = false;
        // A closed queue ends its consumer even with items left: the owner takes them.
        if (closed) {
            return false;
        }
        *item = std::move(items.front());
        items.pop_front();
        ahead -= ahead > 0 ? 1 : 0;
        consumerBusy = true;
        return true;
    }
    // True once the queue holds an item; false when `seconds` passed without one (0 waits
    // without limit) or the queue is closed. Consumer only.
    bool waitNotEmpty(long seconds)
    {
        MutexGuard guard(lock);
        enterAsConsumer();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (items.empty() && !closed) {
            if (seconds == 0) {
                sleepUnlocked(-1);
                continue;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                break;
            }
            sleepUnlocked(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        }
        consumerWaiting = false;
        consumerInside = false;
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
        ahead -= ahead > 0 ? 1 : 0;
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
        ahead -= ahead > 0 ? 1 : 0;
        return true;
    }
    // Refuses pushes from now on and wakes the consumer for good: its take returns false.
    void close()
    {
        bool wake = false;
        {
            MutexGuard guard(lock);
            closed = true;
            wake = claimSleeper();
            // A consumer that ends is busy with nothing.
            consumerBusy = false;
        }
        if (wake) {
            wakeWordSleeper(&wakeWord);
        }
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
    // The consumer comes into take or waitNotEmpty, where it may sleep with the lock let go; it
    // leaves by clearing consumerInside before it returns. A second thread that comes in
    // meanwhile breaks the one-consumer rule the wake-up relies on (only one sleeper is woken).
    void enterAsConsumer() REQUIRES(lock)
    {
        assert(!consumerInside && "a WorkQueue has one consumer");
        consumerInside = true;
    }

    // The consumer, holding the lock, which it lets go while it sleeps: sleeps until a push or a
    // close wakes it, `limitNanos` passes (a negative limit: no limit) or a spurious wake-up; it
    // holds the lock again on return, and the caller looks at the queue again.
    void sleepUnlocked(int64_t limitNanos) REQUIRES(lock)
    {
        consumerWaiting = true;
        // Whoever claims the sleeper changes the word under the lock, so a claim made between
        // this read and the sleep ends the sleep at once.
        const uint32_t seen = wakeWord.load();
        lock.unlock();
        // Woken, timed out or interrupted: the caller's loop decides, so the result is not needed.
        sleepOnWord(&wakeWord, seen, limitNanos);
        lock.lock();
    }
    // Whether the consumer sleeps (or is about to) and must be woken once the lock is let go;
    // only the first push after it went to sleep wakes it.
    bool claimSleeper() REQUIRES(lock)
    {
        if (!consumerWaiting) {
            return false;
        }
        consumerWaiting = false;
        wakeWord.fetch_add(1);
        return true;
    }

    mutable Mutex lock;
    // The consumer's sleep; changed under the lock, slept on and woken without it.
    WakeWord wakeWord{0};
    std::condition_variable drained;
    std::deque<Item> items GUARDED_BY(lock);
    // How many items at the front were pushed ahead.
    size_t ahead GUARDED_BY(lock) = 0;
    bool consumerWaiting GUARDED_BY(lock) = false;
    bool consumerInside GUARDED_BY(lock) = false;
    bool consumerBusy GUARDED_BY(lock) = false;
    bool closed GUARDED_BY(lock) = false;
};

using ToKernelQueue = WorkQueue<ToKernelItem>;
using ToClientsQueue = WorkQueue<ToClientsItem>;

// The queue operations by the names the rest of the daemon uses.
template <typename Item>
[[nodiscard]] bool push(WorkQueue<Item>* queue, Item item)
{
    return queue->push(std::move(item));
}
template <typename Item>
bool waitNotEmpty(WorkQueue<Item>* queue, long seconds)
{
    return queue->waitNotEmpty(seconds);
}
// Removes and returns the front item; the queue must not be empty. Consumer only. Should it be
// empty all the same (a build without asserts), pop waits for an item as take does rather than
// hand out a default one; a queue that is closed and empty has none to give, and that ends the
// process.
template <typename Item>
Item pop(WorkQueue<Item>* queue)
{
    Item item;
    const bool taken = queue->tryTake(&item);
    assert(taken && "pop on an empty WorkQueue");
    if (!taken && !(queue->waitNotEmpty(0) && queue->tryTake(&item))) {
        std::abort();
    }
    return item;
}
template <typename Item>
size_t itemCount(const WorkQueue<Item>* queue)
{
    return queue->size();
}
