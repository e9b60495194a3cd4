/*
 * EventQueue: a first-in first-out queue of QueueItems, carried as values, with one consumer
 * thread and any number of producers. main's daemon object owns the two queues (to-kernel, drained
 * by the kernel talker; to-clients, drained by the client talker) and outlives every thread that
 * uses them.
 *
 * The consumer sleeps only when the queue is empty, and a push wakes it only when it sleeps. A
 * closed queue ends its consumer for good: push still keeps what it is given (the owner may take
 * it with tryTake once the consumer has ended), pushBounded refuses, so that its producer can
 * answer for the item itself.
 * Lock order: a caller may hold registryLock while it pushes; nobody takes registryLock while it
 * holds a queue's lock (the queue's lock is internal and never held outside these functions).
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/event_report.h"

// One unit of work. The code equals the function id of the message that the consumer sends for
// it; which fields count depends on the code:
// - to-kernel 6 and 7: `id`, `flags` (and `path` for 6) of the registration as the request left
//   it, and the confirmation owed for it (`requester`, 0 for none, and `confirmValue`);
// - to-kernel 9: `id`, the registration withdrawn;
// - to-kernel 51, 52, 53: `id`, the authorization answered;
// - to-kernel and to-clients 10: a confirmation, `confirmValue` for `requester`; the kernel talker
//   passes one that it finds in its queue on unchanged, behind the registrations queued before it;
// - to-clients 8: `report`.
struct QueueItem {
    int8_t code = 0;
    int32_t id = 0;
    int32_t flags = 0;
    std::string path;
    uint64_t requester = 0;
    int32_t confirmValue = 0;
    EventReport report;
};

class EventQueue {
public:
    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void push(QueueItem&& item);
    // push, unless the queue holds `limit` items already or is closed; false then (the item is
    // not taken).
    bool pushBounded(QueueItem&& item, size_t limit);
    // Waits until an item is queued or the queue is closed; takes the front item into *item and
    // returns true, or returns false once the queue is closed (items or not). Consumer only. The consumer counts
    // as busy with the item it took until its next call.
    bool take(QueueItem* item);
    // True once the queue holds an item; false when `seconds` passed without one (0 waits
    // without limit) or the queue is closed. Consumer only.
    bool waitNotEmpty(long seconds);
    // The consumer's next item without waiting: false when there is none or the queue is closed.
    bool takeNext(QueueItem* item);
    bool isClosed() const;
    // Takes the front item without waiting, closed or not; false when there is none. Consumer only (or a thread
    // that knows the consumer has ended).
    bool tryTake(QueueItem* item);
    // Wakes the consumer for good: its take returns false once the queue is closed.
    void close();
    // True once the queue is empty and its consumer is not busy with an item, false when `limit`
    // passed first. Any thread but the consumer.
    bool waitDrained(std::chrono::milliseconds limit);
    size_t size() const;

private:
    mutable std::mutex lock;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<QueueItem> items;
    bool consumerWaiting = false;
    bool consumerBusy = false;
    bool closed = false;
};

// The queue operations by the names the rest of the daemon uses.
inline void push(EventQueue* queue, QueueItem item)
{
    queue->push(std::move(item));
}
inline bool waitNotEmpty(EventQueue* queue, long seconds)
{
    return queue->waitNotEmpty(seconds);
}
// Removes and returns the front item; the queue must not be empty. Consumer only.
QueueItem pop(EventQueue* queue);
inline size_t itemCount(const EventQueue* queue)
{
    return queue->size();
}
