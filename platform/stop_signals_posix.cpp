// SPDX-License-Identifier: Apache-2.0
// The stop signals, taken with sigwait: no handler runs, and the waiting thread sleeps in the
// kernel until a signal comes. The wake is an ordinary stop signal sent to that one thread.

#include "platform/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace {

// The signal the wake sends. Any of the four would do: the waiter has been told beforehand that
// the next one it takes means "end".
constexpr int WAKE_SIGNAL = SIGTERM;

sigset_t stopSignalSet()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

}  // namespace

int blockStopSignals()
{
    const sigset_t signals = stopSignalSet();
    // The pthread calls return their error instead of setting errno.
    const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    // A write to a peer that has gone then fails with EPIPE instead of ending the daemon.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr);
}

int waitForStopSignal()
{
    const sigset_t signals = stopSignalSet();
    int signal = 0;
    int error = 0;
    // POSIX does not let sigwait fail with EINTR, but some systems did; waiting again is right.
    do {
        error = sigwait(&signals, &signal);
    } while (error == EINTR);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return signal;
}

int wakeStopSignalWaiter(pthread_t thread)
{
    // Sent to the thread, not the process: the signal stays pending on that thread until it calls
    // sigwait, so a wake that comes before the wait is not lost.
    const int error = pthread_kill(thread, WAKE_SIGNAL);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}
