/*
 * Blocks a set of signals and takes them with sigwait, both from one helper so that the two sets
 * match.
 */
#include "platform/stop_signals.h"

#include <csignal>
#include <initializer_list>

namespace {

sigset_t stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

}  // namespace

int blockStopSignals()
{
    const sigset_t signals = stopSignals();
    signal(SIGPIPE, SIG_IGN);
    return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0 ? 0 : -1;
}

int waitForStopSignal()
{
    const sigset_t signals = stopSignals();
    int signal = 0;
    return sigwait(&signals, &signal) == 0 ? signal : -1;
}

int wakeStopSignalWaiter(pthread_t thread)
{
    // With SIGTERM blocked in that thread, a wake sent before its sigwait stays pending and is not
    // lost.
    return pthread_kill(thread, SIGTERM) == 0 ? 0 : -1;
}
