// The daemon's main body, its stop signals and its wait.
//
// Signals. The four stop signals are blocked in every thread (the mask is set on the main thread
// before any thread exists, and threads inherit it) and taken by one signal thread with
// sigtimedwait, which runs the stop sequence as an ordinary thread: the sequence takes locks,
// joins threads and runs commands, none of which may happen in an asynchronous handler.
//
// The end. main waits until keepRunning is clear, then stops the signal thread, makes sure the
// client service and the kernel channel are stopped and that every thread they started is joined
// (a stop that ran on one of their own threads cannot join that thread or one waiting for it),
// and empties the queues before they are destroyed.

#include "core/lifecycle.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "ambassador/ambassador.h"
#include "core/event_queue.h"
#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_comm.h"
#include "platform/run_command.h"

std::atomic<bool> keepRunning{true};
PCondition stopCondition;

namespace {

// How long the signal thread waits for a signal before it looks whether main is done.
constexpr long kSignalWaitNanoseconds = 100L * 1000L * 1000L;
// main's wait on stopCondition is re-armed at this interval, so a lost wake-up cannot hold it.
constexpr time_t kStopWaitSeconds = 1;

// Held by main while it starts the client service. A stop signal waits for that start to finish
// before it stops the service, so that a shutdown never runs between the start's steps and leaves
// a half-made service behind. The kernel channel's start is not covered: a signal must be able to
// end a handshake that hangs, and the channel's start and stop are made to meet safely.
std::mutex serviceStartLock;

sigset_t stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

class SignalThread {
public:
    SignalThread() = default;
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;
    ~SignalThread() { stop(); }

    // 0, or -1 when the thread could not be started.
    int start()
    {
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return -1;
        }
        return 0;
    }

    void stop()
    {
        done = true;
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    void run()
    {
        const sigset_t signals = stopSignals();
        const timespec limit{0, kSignalWaitNanoseconds};
        while (!done) {
            const int signal = sigtimedwait(&signals, nullptr, &limit);
            if (signal > 0) {
                onStopSignal(signal);
            }
        }
    }

    std::thread thread;
    std::atomic<bool> done{false};
};

// Blocks the stop signals for this thread and every thread it starts, and ignores SIGPIPE so
// that a write to a peer that has gone fails with EPIPE instead of ending the daemon.
void blockStopSignals()
{
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Returns once keepRunning is clear. stopKEXTComm clears it before it signals stopCondition
// under the condition's lock, and the flag is tested under that lock, so a stop between the test
// and the wait still wakes main.
void waitForStop()
{
    stopCondition.lock();
    while (keepRunning) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kStopWaitSeconds;
        stopCondition.waitUntil(deadline);
    }
    stopCondition.unlock();
}

int checkCommandLine(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s\n", QUORIND_VERSION);
        fflush(stdout);
        return 0;
    }
    if (argc == 2) {
        logLine(stderr, "[quorind] ERROR (%d): unknown parameter\n", __LINE__);
        return 1;
    }
    if (argc >= 3) {
        logLine(stderr, "[quorind] ERROR (%d): unknown command\n", __LINE__);
        return 1;
    }
    if (getuid() != 0) {
        logLine(stderr, "[quorind] ERROR (%d): quorind must be run as root\n", __LINE__);
        return 1;
    }
    return -1;  // Run the daemon.
}

void runServices(EventQueue* toKernel, EventQueue* toClients)
{
    // The command's status is not looked at: a kernel extension that did not load shows up as a
    // failed connection.
    runShellCommand(KEXT_LOAD_COMMAND);

    if (startKEXTComm(toKernel, toClients) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): Failed to setup communication with Quorin.kext\n", __LINE__);
        stopAmbassador();
        stopKEXTComm();
    } else {
        serviceStartLock.lock();
        const int started = startAmbassador(toKernel, toClients);
        serviceStartLock.unlock();
        if (started != 0) {
            logLine(stderr, "[quorind] ERROR (%d): Failed to setup ambassador\n", __LINE__);
            stopAmbassador();
            stopKEXTComm();
        }
    }
    waitForStop();
}

}  // namespace

void onStopSignal(int /*signal*/)
{
    {
        std::lock_guard<std::mutex> startDone(serviceStartLock);
    }
    stopAmbassador();
    stopKEXTComm();
}

int runDaemon(int argc, char** argv)
{
    EventQueue toKernel;
    EventQueue toClients;
    blockStopSignals();

    const int status = checkCommandLine(argc, argv);
    if (status >= 0) {
        return status;
    }

    SignalThread signalThread;
    if (signalThread.start() != 0) {
        // Without it a stop signal would stay blocked and the daemon could not be stopped.
        logLine(stderr, "[quorind] ERROR (%d): couldn't start the signal thread\n", __LINE__);
        return 1;
    }
    runServices(&toKernel, &toClients);

    // No stop comes from a signal any more; then every thread the services started is joined,
    // whichever thread ran their stops, and nothing is left in the queues.
    signalThread.stop();
    joinAmbassadorThreads();
    reapKEXTComm();
    discardQueuedItems(&toKernel, &toClients);
    return 0;
}
