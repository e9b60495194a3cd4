/*
 * PLock, a plain (non-recursive) mutex, and PCondition, a mutex with one condition variable.
 * Any thread may use them; results of lock and unlock are not looked at.
 */
#pragma once

#include <pthread.h>
#include <ctime>

class PLock {
public:
    PLock();
    virtual ~PLock();
    PLock(const PLock&) = delete;
    PLock& operator=(const PLock&) = delete;

    void lock();
    void unlock();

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
