// SPDX-License-Identifier: Apache-2.0
/*
 * PLock, a plain (non-recursive) mutex, and PCondition, a mutex with one condition variable.
 * Any thread may use them; results of lock and unlock are not looked at. PLockGuard holds a PLock
 * for its scope; code takes locks through it rather than through paired lock and unlock calls.
 * Mutex is a std::mutex that clang's analysis knows as a capability (MutexGuard holds it), for
 * the small locks that a std::condition_variable waits on (MutexGuard::wait).
 */
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "core/thread_annotations.h"

class CAPABILITY("mutex") PLock {
public:
    PLock();
    virtual ~PLock();
    PLock(const PLock&) = delete;
    PLock& operator=(const PLock&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();

protected:
    pthread_mutex_t mutex;
};

class PCondition : public PLock {
public:
    PCondition();
    ~PCondition() override;

    // Waits on the condition; the caller holds the mutex.
    void wait();
    // Waits until the absolute CLOCK_REALTIME deadline; the caller holds the mutex.
    // Returns 0, ETIMEDOUT or another error number.
    int waitUntil(const timespec& deadline);
    // Signals one waiter; the caller holds the mutex.
    void signal();
    // Signals one waiter under the mutex. Returns 0 or the first error number met, which it logs.
    int signalCondition();

private:
    pthread_cond_t condition;
};

class SCOPED_CAPABILITY PLockGuard {
public:
    explicit PLockGuard(PLock& lock) ACQUIRE(lock) : held(lock) { held.lock(); }
    ~PLockGuard() RELEASE() { held.unlock(); }
    PLockGuard(const PLockGuard&) = delete;
    PLockGuard& operator=(const PLockGuard&) = delete;

private:
    PLock& held;
};

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { native.lock(); }
    void unlock() RELEASE() { native.unlock(); }

private:
    friend class MutexGuard;
    std::mutex native;
};

class SCOPED_CAPABILITY MutexGuard {
public:
    explicit MutexGuard(Mutex& lock) ACQUIRE(lock) : held(lock) { held.lock(); }
    ~MutexGuard() RELEASE() { held.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    // Waits on the condition once (wake-ups may be spurious: the caller tests its own state in a
    // loop); the mutex is let go only inside the wait, as for std::condition_variable::wait.
    void wait(std::condition_variable& condition)
    {
        std::unique_lock<std::mutex> relock(held.native, std::adopt_lock);
        condition.wait(relock);
        relock.release();
    }
    // As wait, until the deadline; false when it passed first.
    template <typename Clock, typename Duration>
    bool waitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline)
    {
        std::unique_lock<std::mutex> relock(held.native, std::adopt_lock);
        const bool woken = condition.wait_until(relock, deadline) == std::cv_status::no_timeout;
        relock.release();
        return woken;
    }

private:
    Mutex& held;
};
