#include "core/event_queue.h"

#include <cerrno>
#include <sys/time.h>

namespace {

bool holdsItem(EventQueue* queue)
{
    queue->contentLock.lock();
    const bool nonEmpty = !queue->items.empty();
    queue->contentLock.unlock();
    return nonEmpty;
}

}  // namespace

void push(EventQueue* queue, QueueItem item)
{
    queue->contentLock.lock();
    queue->items.push_back(item);
    const bool wasEmpty = queue->items.size() == 1;
    queue->contentLock.unlock();

    // Only the append that makes the queue non-empty signals: otherwise the consumer is busy or
    // about to find the item without waiting.
    queue->readyCondition.lock();
    if (wasEmpty) {
        queue->readyCondition.signal();
    }
    queue->readyCondition.unlock();
}

bool waitNotEmpty(EventQueue* queue, long seconds)
{
    if (holdsItem(queue)) {
        return true;
    }
    queue->readyCondition.lock();
    if (seconds == 0) {
        while (!holdsItem(queue)) {
            queue->readyCondition.wait();
        }
    } else {
        while (!holdsItem(queue)) {
            timeval now;
            gettimeofday(&now, nullptr);
            timespec deadline;
            deadline.tv_sec = now.tv_sec + seconds;
            deadline.tv_nsec = now.tv_usec * 1000L;
            const int result = queue->readyCondition.waitUntil(deadline);
            if (result != 0 && result != EINTR) {
                break;  // The deadline passed, or the wait failed.
            }
        }
    }
    const bool nonEmpty = holdsItem(queue);
    queue->readyCondition.unlock();
    return nonEmpty;
}

QueueItem pop(EventQueue* queue)
{
    queue->contentLock.lock();
    const QueueItem item = queue->items.front();
    queue->items.pop_front();
    queue->contentLock.unlock();
    return item;
}

size_t itemCount(EventQueue* queue)
{
    queue->contentLock.lock();
    const size_t count = queue->items.size();
    queue->contentLock.unlock();
    return count;
}
