/*
 * PLock, a plain (non-recursive) mutex, and PCondition, a mutex with one condition variable.
 * Any thread may use them; results of lock and unlock are not looked at. PLockGuard holds a PLock
 * for its scope; code takes locks through it rather than through paired lock and unlock calls.
 */
#pragma once

#include <pthread.h>
#include <ctime>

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
