/*
 * Hands items from producers to one consumer, first in first out, with all shared state under one
 * lock. A consumer about to sleep sets consumerWaiting; the push that finds it set clears it and
 * notifies after unlocking. take marks the consumer busy until its next call, so waitDrained can
 * tell an empty queue from finished work.
 */
#include "core/event_queue.h"

void EventQueue::push(QueueItem&& item)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        items.push_back(std::move(item));
        // Clearing the flag makes one push pay for the wake: of three pushes made before the
        // consumer runs again, only the first notifies.
        wake = consumerWaiting;
        consumerWaiting = false;
    }
    // A consumer that is running finds the item without being woken.
    if (wake) {
        ready.notify_one();
    }
}

bool EventQueue::pushBounded(QueueItem&& item, size_t limit)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A refused item is not moved from, so the caller still holds it; a limit of 0 refuses
        // every item.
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

bool EventQueue::take(QueueItem* item)
{
    std::unique_lock<std::mutex> guard(lock);
    // Coming back for more means the previous item is done, so an empty queue counts as drained
    // from here.
    consumerBusy = false;
    if (items.empty()) {
        drained.notify_all();
    }
    while (items.empty() && !closed) {
        consumerWaiting = true;
        ready.wait(guard);
    }
    consumerWaiting = false;
    // A closed queue ends its consumer even with items left: they have nowhere to go.
    if (closed) {
        return false;
    }
    *item = std::move(items.front());
    items.pop_front();
    consumerBusy = true;
    return true;
}

bool EventQueue::waitNotEmpty(long seconds)
{
    std::unique_lock<std::mutex> guard(lock);
    // Fixed once, so spurious wakes do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (items.empty() && !closed) {
        consumerWaiting = true;
        if (seconds == 0) {
            ready.wait(guard);
        } else if (ready.wait_until(guard, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    consumerWaiting = false;
    return !items.empty();
}

// Leaves consumerBusy as it is, so items taken here after a take stay covered by that take's busy
// mark.
bool EventQueue::takeNext(QueueItem* item)
{
    std::lock_guard<std::mutex> guard(lock);
    if (items.empty() || closed) {
        return false;
    }
    *item = std::move(items.front());
    items.pop_front();
    return true;
}

bool EventQueue::isClosed() const
{
    std::lock_guard<std::mutex> guard(lock);
    return closed;
}

bool EventQueue::tryTake(QueueItem* item)
{
    std::lock_guard<std::mutex> guard(lock);
    if (items.empty()) {
        return false;
    }
    *item = std::move(items.front());
    items.pop_front();
    return true;
}

void EventQueue::close()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        consumerWaiting = false;
        // A consumer that ends is busy with nothing.
        consumerBusy = false;
    }
    ready.notify_all();
    drained.notify_all();
}

bool EventQueue::waitDrained(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(lock);
    return drained.wait_for(guard, limit, [this] { return items.empty() && !consumerBusy; });
}

size_t EventQueue::size() const
{
    std::lock_guard<std::mutex> guard(lock);
    return items.size();
}

QueueItem pop(EventQueue* queue)
{
    QueueItem item;
    // On an empty queue tryTake leaves item alone, and the default-constructed value is returned.
    queue->tryTake(&item);
    return item;
}
