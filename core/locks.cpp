// SPDX-License-Identifier: Apache-2.0
#include "core/locks.h"

#include <cstdio>

#include "core/log.h"

PLock::PLock()
{
    pthread_mutex_init(&mutex, nullptr);
}

PLock::~PLock()
{
    pthread_mutex_destroy(&mutex);
}

void PLock::lock()
{
    pthread_mutex_lock(&mutex);
}

void PLock::unlock()
{
    pthread_mutex_unlock(&mutex);
}

PCondition::PCondition()
{
    // Default attributes time waits on CLOCK_REALTIME, the clock waitUntil's deadline must come
    // from.
    pthread_cond_init(&condition, nullptr);
}

PCondition::~PCondition()
{
    pthread_cond_destroy(&condition);
}

void PCondition::wait()
{
    pthread_cond_wait(&condition, &mutex);
}

int PCondition::waitUntil(const timespec& deadline)
{
    return pthread_cond_timedwait(&condition, &mutex, &deadline);
}

void PCondition::signal()
{
    pthread_cond_signal(&condition);
}

int PCondition::signalCondition()
{
    int error = pthread_mutex_lock(&mutex);
    if (error != 0) {
        QUORIND_ERROR("lock returned: %d\n\n", error);
        return error;
    }
    error = pthread_cond_signal(&condition);
    if (error != 0) {
        QUORIND_ERROR("signal returned: %d\n\n", error);
        pthread_mutex_unlock(&mutex);
        return error;
    }
    error = pthread_mutex_unlock(&mutex);
    if (error != 0) {
        QUORIND_ERROR("unlock returned: %d\n\n", error);
        return error;
    }
    return 0;
}
