/*
 * EventQueue: an unbounded first-in first-out queue of QueueItems with one consumer thread and any
 * number of producers. The queue never follows or frees a payload. main owns the two queues of the
 * daemon (to-kernel, drained by the kernel talker; to-clients, drained by the client talker).
 * Lock order: a caller may hold registryLock while it pushes; nobody takes registryLock while it
 * holds a queue's lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/locks.h"

struct QueueItem {
    int8_t code;
    uint64_t payload;
};

struct EventQueue {
    std::deque<QueueItem> items;
    PLock contentLock;
    PCondition readyCondition;
};

// Appends a copy of item; signals the consumer when the queue was empty. Any thread.
void push(EventQueue* queue, QueueItem item);
// True once the queue holds an item; false when `seconds` passed without one (0 waits forever).
// Consumer only.
bool waitNotEmpty(EventQueue* queue, long seconds);
// Removes and returns the front item; the queue must not be empty. Consumer only.
QueueItem pop(EventQueue* queue);
// The number of items queued at this moment. Any thread.
size_t itemCount(EventQueue* queue);
