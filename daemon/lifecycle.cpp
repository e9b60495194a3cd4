// SPDX-License-Identifier: Apache-2.0
// The daemon's main body, its stop signals and its stop.
//
// Signals. The four stop signals are blocked in every thread (the mask is set on the main thread
// before any thread exists, and threads inherit it) and taken by one signal thread, which only
// records the stop for main, in every phase of the start. A signal that comes while the kernel
// channel starts also interrupts the start, so that a handshake that hangs cannot hold the stop
// up; one that comes while "/sbin/kextload" runs ends that command at once (and keeps any later
// one from running); one during another step (the settings) is acted on when that step returns.
// Every command runs within KEXT_COMMAND_LIMIT_MS and every handshake step within
// HANDSHAKE_STEP_LIMIT_MS, so the stop, the unload included, never waits on a helper that hangs.
//
// A lost kernel channel. main also brings a kernel channel back that was lost while running
// (bringChannelBack): the client service goes on meanwhile, answering what needs the kernel side
// with -1, and a stop signal during it ends the daemon as any stop does.
//
// The stop. main alone runs it, in one order: the client service (its threads end, its clients
// are removed and their answers and withdrawals drain to the kernel talker), then the kernel
// channel (its threads end, its connections close, the kernel extension is unloaded). No thread
// ever waits for main, so each join returns.

#include "daemon/lifecycle.h"

#include <grp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "ambassador/ambassador.h"
#include "ambassador/client_trust.h"
#include "core/client_pids.h"
#include "core/event_queue.h"
#include "core/kernel_port.h"
#include "core/locks.h"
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

// The back-off between attempts to bring a lost kernel channel back.
constexpr int RECONNECT_FIRST_DELAY_MS = 1000;
constexpr int RECONNECT_DELAY_LIMIT_MS = 30000;

// Where the daemon's start stands, as far as a stop signal cares.
enum class StartPhase { NOT_STARTED, CHANNEL_STARTING, STARTED };

// The process-wide state of one daemon run, constructed in this order and destroyed in the
// reverse one: the queues and the pid set outlive both components that use them.
struct Daemon {
    ToKernelQueue toKernel;
    ToClientsQueue toClients;
    ClientPidSet clientPids;
    StopRequests stops;
    KernelPortState port;
    KEXTComm channel{KEXTLinks{&toKernel, &toClients, &clientPids, &stops, &port}};
    Ambassador service{AmbassadorLinks{&toKernel, &toClients, &clientPids, &stops, &port}};

    // Cancels a kernel-extension command under way (and every later one) once a stop signal came.
    UniqueFd commandCancel;
    UniqueFd commandTrigger;

    Mutex phaseLock;
    StartPhase phase GUARDED_BY(phaseLock) = StartPhase::NOT_STARTED;
    // Set once both components run; the state dump waits for it.
    std::atomic<bool> serving{false};
};

// After a failed start of the kernel channel: what to look at. On Linux /sbin/kextload starts
// the stand-in, which logs why it could not run to $QUORIN_KEXT_LOG ("-": this log).
void logKernelSideAdvice()
{
    const char* standInLog = getenv("QUORIN_KEXT_LOG");
    const bool named = standInLog != nullptr && standInLog[0] != '\0';
    QUORIND_INFO("check that /sbin/kextload is present and executable, and read the kernel extension's log (%s)\n",
                 named ? standInLog : "/var/log/quorin-kext.log");
}

// The one line of a start that serves: the version, the socket, who may connect and the kernel
// side's state, so that the journal says what started.
void logStarted(Daemon* daemon)
{
    std::string who = "root only (no client group: /etc/quorind/client_group is absent and there is no group quorin)";
    const gid_t group = daemon->service.clientGroup;
    if (group != NO_CLIENT_GROUP) {
        struct group entry {};
        struct group* found = nullptr;
        std::vector<char> buffer(16384);
        const bool named = getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
        who = "root and members of group " + std::string(named ? found->gr_name : "?") + " (gid " +
              std::to_string(static_cast<unsigned long>(group)) + ")";
    }
    const KernelPortState::View port = daemon->port.view();
    const std::string kernel = port.up ? std::string("connected, handshake done") : "down: " + port.why;
    QUORIND_INFO("quorind %s started: socket %s; clients: %s; kernel side: %s\n", QUORIND_VERSION, CLIENT_SOCKET_PATH,
                 who.c_str(), kernel.c_str());
}

// Moves the start on to `phase`; false when a stop has been asked for, and then the owner stops
// instead. Under phaseLock, so a stop signal lands either before (and is seen here) or after (and
// interrupts the channel's start when that is the phase).
bool enterPhase(Daemon* daemon, StartPhase phase)
{
    MutexGuard guard(daemon->phaseLock);
    daemon->phase = phase;
    return !daemon->stops.isStopRequested();
}

// A stop signal is recorded whatever the phase; main acts on it as soon as the step under way
// returns. During the kernel channel's start it also interrupts the start, which may otherwise
// wait on a silent kernel extension.
void onStopSignal(Daemon* daemon)
{
    MutexGuard guard(daemon->phaseLock);
    daemon->stops.requestStop();
    // A command that hangs must not hold the stop up: "/sbin/kextload" is ended at once, and the
    // unload that the stop runs is not cancellable (only bounded).
    if (daemon->commandTrigger.valid()) {
        (void)cancelCommands(daemon->commandTrigger.get());  // a full pipe is cancelled already
    }
    if (daemon->phase == StartPhase::CHANNEL_STARTING) {
        interruptKEXTComm(&daemon->channel);
    }
}

// The state dump: one block of lines from the running components, also while the kernel channel
// is being brought back (its line then says since when and why it is down).
void onDumpSignal(Daemon* daemon)
{
    if (!daemon->serving) {
        return;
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
        QUORIND_ERROR("unknown parameter\n");
        return 1;
    }
    if (argc >= 3) {
        QUORIND_ERROR("unknown command\n");
        return 1;
    }
    if (getuid() != 0) {
        QUORIND_ERROR("quorind must be run as root\n");
        return 1;
    }
    return -1;  // Run the daemon.
}

// Reads and checks both setting files, before anything is loaded: a bad setting touches nothing.
// 0, or -1 after the setting's line and main's line for the component it belongs to.
int loadSettings(Daemon* daemon)
{
    if (loadHandshakeMask(HANDSHAKE_MASK_FILE, &daemon->channel.handshakeMask) != 0) {
        QUORIND_ERROR("Failed to setup communication with Quorin.kext\n");
        return -1;
    }
    if (loadClientGroup(CLIENT_GROUP_FILE, &daemon->service.clientGroup) != 0) {
        QUORIND_ERROR("Failed to setup ambassador\n");
        return -1;
    }
    return 0;
}

// The kernel channel was lost while running: closes what is left of it (the unload included),
// then loads the kernel extension and starts the channel again, at once and then after 1 s,
// 2 s, ... up to 30 s between attempts, and replays every kernel registration. The client service
// runs on meanwhile. True once the channel is back (or lost again, which the owner's next wait
// returns), false when a stop was asked for: the owner then runs the stop.
bool bringChannelBack(Daemon* daemon)
{
    const KernelPortState::View lost = daemon->port.view();
    QUORIND_WARNING("kernel channel lost: %s; reconnecting\n", lost.why.c_str());
    stopKEXTComm(&daemon->channel);
    endKernelSession(&daemon->service);
    daemon->stops.forgetChannelClose();
    int delayMs = 0;
    for (;;) {
        if (delayMs > 0 ? daemon->stops.waitForStop(std::chrono::milliseconds(delayMs))
                        : daemon->stops.isStopRequested()) {
            return false;
        }
        daemon->port.countAttempt();
        runKEXTCommand(KEXT_LOAD_COMMAND, daemon->commandCancel.get());
        if (!enterPhase(daemon, StartPhase::CHANNEL_STARTING)) {
            runKEXTCommand(KEXT_UNLOAD_COMMAND, -1);
            return false;
        }
        // A failed start has logged its step and stopped the channel (the unload included).
        const int started = startKEXTComm(&daemon->channel);
        if (!enterPhase(daemon, StartPhase::STARTED)) {
            if (started == 0) {
                stopKEXTComm(&daemon->channel);
            }
            return false;
        }
        if (started == 0) {
            const int replayed = resumeKernelPort(&daemon->service);
            if (replayed >= 0) {
                const int64_t downMs = nowMs() - lost.downSinceMs;
                QUORIND_INFO("kernel channel back after %lld s; %d registrations replayed\n",
                             static_cast<long long>(downMs / 1000), replayed);
            }
            return true;
        }
        delayMs = delayMs == 0 ? RECONNECT_FIRST_DELAY_MS : std::min(delayMs * 2, RECONNECT_DELAY_LIMIT_MS);
    }
}

// Starts both components, waits for the stop and runs it. A stop asked for during any step of
// the start is acted on as soon as that step returns.
void runServices(Daemon* daemon)
{
    if (loadSettings(daemon) != 0 || daemon->stops.isStopRequested()) {
        return;
    }
    // The command's status is not looked at: a kernel extension that did not load shows up as a
    // failed connection.
    runKEXTCommand(KEXT_LOAD_COMMAND, daemon->commandCancel.get());

    if (!enterPhase(daemon, StartPhase::CHANNEL_STARTING)) {
        runKEXTCommand(KEXT_UNLOAD_COMMAND, -1);
        return;
    }
    daemon->port.countAttempt();
    if (startKEXTComm(&daemon->channel) != 0) {
        // The failed start has stopped the channel already.
        QUORIND_ERROR("Failed to setup communication with Quorin.kext\n");
        logKernelSideAdvice();
        return;
    }
    if (!enterPhase(daemon, StartPhase::STARTED)) {
        stopKEXTComm(&daemon->channel);
        return;
    }
    // No registration exists yet; a loss meanwhile keeps the port down and is handled below.
    daemon->port.markUp();
    if (startAmbassador(&daemon->service) != 0) {
        // The failed start has stopped the service already.
        QUORIND_ERROR("Failed to setup ambassador\n");
        stopKEXTComm(&daemon->channel);
        return;
    }
    daemon->serving = true;
    logStarted(daemon);
    if (notifyReady() != 0) {
        QUORIND_WARNING("couldn't tell the service manager that quorind is ready: %s\n", strerror(errno));
    }

    // A lost channel is brought back while the client service goes on; a stop ends both.
    while (daemon->stops.wait() == StopRequest::CLOSE_CHANNEL && bringChannelBack(daemon)) {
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
        QUORIND_ERROR("quorind is already running (pid %d)\n", holder);
    } else if (errno == EWOULDBLOCK) {
        QUORIND_ERROR("quorind is already running (%s is locked)\n", DAEMON_LOCK_FILE);
    } else if (errno == EPERM) {
        // flock works on any descriptor, so a lock file that others could open is no lock.
        QUORIND_ERROR("couldn't lock %s: others could open or replace it; remove it\n", DAEMON_LOCK_FILE);
    } else {
        QUORIND_ERROR("couldn't lock %s: %s\n", DAEMON_LOCK_FILE, strerror(errno));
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
    int cancel = -1;
    int trigger = -1;
    if (openCommandCancel(&cancel, &trigger) != 0) {
        QUORIND_ERROR("couldn't make the commands' cancel: %s\n", strerror(errno));
        return 1;
    }
    daemon.commandCancel.reset(cancel);
    daemon.commandTrigger.reset(trigger);
    SignalThread signalThread(&daemon);
    if (signalThread.start() != 0) {
        // Without it a stop signal would stay blocked and the daemon could not be stopped.
        QUORIND_ERROR("couldn't start the signal thread\n");
        return 1;
    }
    runServices(&daemon);
    signalThread.stop();
    // A clean stop leaves no pid file behind (a killed daemon's lock ends with it all the same).
    releaseDaemonLock(DAEMON_LOCK_FILE, daemonLock.release());
    return 0;
}
