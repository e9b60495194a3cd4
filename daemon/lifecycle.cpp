// The daemon's main body, its stop signals and its stop.
//
// Signals. The four stop signals are blocked in every thread (the mask is set on the main thread
// before any thread exists, and threads inherit it) and taken by one signal thread, which only
// asks main for the stop. A signal that comes while the kernel channel starts also interrupts the
// start, so that a handshake that hangs cannot hold the stop up.
//
// The stop. main alone runs it, in one order: the client service (its threads end, its clients
// are removed and their answers and withdrawals drain to the kernel talker), then the kernel
// channel (its threads end, its connections close, the kernel extension is unloaded). No thread
// ever waits for main, so each join returns.

#include "daemon/lifecycle.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "ambassador/ambassador.h"
#include "core/client_pids.h"
#include "core/event_queue.h"
#include "core/log.h"
#include "core/protocol.h"
#include "core/stop_requests.h"
#include "kextcomm/kext_comm.h"
#include "core/unique_fd.h"
#include "platform/daemon_lock.h"
#include "platform/readiness.h"
#include "platform/run_command.h"
#include "platform/stop_signals.h"

namespace {

// Where the daemon's start stands, as far as a stop signal cares.
enum class StartPhase { NOT_STARTED, CHANNEL_STARTING, STARTED };

// The process-wide state of one daemon run, constructed in this order and destroyed in the
// reverse one: the queues and the pid set outlive both components that use them.
struct Daemon {
    EventQueue toKernel;
    EventQueue toClients;
    ClientPidSet clientPids;
    StopRequests stops;
    KEXTComm channel{KEXTLinks{&toKernel, &toClients, &clientPids, &stops}};
    Ambassador service{AmbassadorLinks{&toKernel, &toClients, &clientPids, &stops}};

    std::mutex phaseLock;
    StartPhase phase = StartPhase::NOT_STARTED;
};

void setPhase(Daemon* daemon, StartPhase phase)
{
    std::lock_guard<std::mutex> guard(daemon->phaseLock);
    daemon->phase = phase;
}

// A stop signal before the kernel channel's start has begun has nothing to stop and is ignored;
// during that start it also interrupts the start.
void onStopSignal(Daemon* daemon)
{
    std::lock_guard<std::mutex> guard(daemon->phaseLock);
    if (daemon->phase == StartPhase::NOT_STARTED) {
        return;
    }
    daemon->stops.requestStop();
    if (daemon->phase == StartPhase::CHANNEL_STARTING) {
        interruptKEXTComm(&daemon->channel);
    }
}

// The state dump: one block of lines from the running components. The kernel channel's `open` is
// the owner's, so it is read only while the start has finished (a racy read would say nothing
// wrong, but the sanitizer would rightly object).
void onDumpSignal(Daemon* daemon)
{
    {
        std::lock_guard<std::mutex> guard(daemon->phaseLock);
        if (daemon->phase != StartPhase::STARTED) {
            return;
        }
    }
    logAmbassadorState(&daemon->service);
    logKEXTCommState(&daemon->channel);
}

class SignalThread {
public:
    explicit SignalThread(Daemon* owner) : daemon(owner) {}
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
        if (!thread.joinable()) {
            return;
        }
        done = true;
        wakeStopSignalWaiter(thread.native_handle());
        thread.join();
    }

private:
    void run()
    {
        for (;;) {
            const int signal = waitForStopSignal();
            if (done) {
                return;
            }
            if (signal == SIGUSR1) {
                onDumpSignal(daemon);
            } else if (signal > 0) {
                onStopSignal(daemon);
            }
        }
    }

    Daemon* daemon;
    std::thread thread;
    std::atomic<bool> done{false};
};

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

// Starts both components, waits for the stop and runs it.
void runServices(Daemon* daemon)
{
    // The command's status is not looked at: a kernel extension that did not load shows up as a
    // failed connection.
    runShellCommand(KEXT_LOAD_COMMAND);

    setPhase(daemon, StartPhase::CHANNEL_STARTING);
    if (startKEXTComm(&daemon->channel) != 0) {
        // The failed start has stopped the channel already.
        logLine(stderr, "[quorind] ERROR (%d): Failed to setup communication with Quorin.kext\n", __LINE__);
        return;
    }
    setPhase(daemon, StartPhase::STARTED);
    if (startAmbassador(&daemon->service) != 0) {
        // The failed start has stopped the service already.
        logLine(stderr, "[quorind] ERROR (%d): Failed to setup ambassador\n", __LINE__);
        stopKEXTComm(&daemon->channel);
        return;
    }

    if (notifyReady() != 0) {
        logLine(stderr, "[quorind] WARNING (%d): couldn't tell the service manager that quorind is ready: %s\n",
                __LINE__, strerror(errno));
    }

    // A closed channel leaves the client service running until the stop.
    while (daemon->stops.wait() == StopRequest::CLOSE_CHANNEL) {
        stopKEXTComm(&daemon->channel);
    }
    stopAmbassador(&daemon->service);
    stopKEXTComm(&daemon->channel);
}

// Makes sure that this is the only daemon: another one's kernel extension, socket and lock file
// are left alone. The lock, 0; else 1 after one line.
int lockOutOthers(UniqueFd* lock)
{
    int fd = -1;
    int32_t holder = 0;
    if (takeDaemonLock(DAEMON_LOCK_FILE, &fd, &holder) == 0) {
        lock->reset(fd);
        return 0;
    }
    if (errno == EWOULDBLOCK && holder > 0) {
        logLine(stderr, "[quorind] ERROR (%d): quorind is already running (pid %d)\n", __LINE__, holder);
    } else if (errno == EWOULDBLOCK) {
        logLine(stderr, "[quorind] ERROR (%d): quorind is already running (%s is locked)\n", __LINE__, DAEMON_LOCK_FILE);
    } else if (errno == EPERM) {
        // flock works on any descriptor, so a lock file that others could open is no lock.
        logLine(stderr, "[quorind] ERROR (%d): couldn't lock %s: others could open or replace it; remove it\n",
                __LINE__, DAEMON_LOCK_FILE);
    } else {
        logLine(stderr, "[quorind] ERROR (%d): couldn't lock %s: %s\n", __LINE__, DAEMON_LOCK_FILE, strerror(errno));
    }
    return 1;
}

}  // namespace

int runDaemon(int argc, char** argv)
{
    blockStopSignals();
    const int status = checkCommandLine(argc, argv);
    if (status >= 0) {
        return status;
    }
    // Held until the process ends; its death ends the lock, so a killed daemon leaves none.
    UniqueFd daemonLock;
    if (lockOutOthers(&daemonLock) != 0) {
        return 1;
    }

    Daemon daemon;
    SignalThread signalThread(&daemon);
    if (signalThread.start() != 0) {
        // Without it a stop signal would stay blocked and the daemon could not be stopped.
        logLine(stderr, "[quorind] ERROR (%d): couldn't start the signal thread\n", __LINE__);
        return 1;
    }
    runServices(&daemon);
    signalThread.stop();
    return 0;
}
