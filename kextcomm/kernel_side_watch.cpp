// SPDX-License-Identifier: Apache-2.0
// The kernel side's run state, looked at while the channel runs.

#include "kextcomm/kernel_side_watch.h"

#include <csignal>
#include <cstring>
#include <system_error>

#include "core/log.h"
#include "platform/process_handle.h"
#include "platform/process_state.h"

using namespace kextcomm;

namespace {

void runWatch(KernelSideWatch* watch)
{
    const auto period = std::chrono::milliseconds(KERNEL_WATCH_PERIOD_MS);
    std::chrono::steady_clock::time_point stalledSince{};
    bool stalled = false;
    MutexGuard guard(watch->lock);
    while (!watch->stopping) {
        guard.waitUntil(watch->wake, std::chrono::steady_clock::now() + period);
        if (watch->stopping) {
            break;
        }
        int32_t pid = 0;
        int32_t ownPid = 0;
        ProcessState state;
        if (processHandlePids(watch->process.get(), &pid, &ownPid) != 0 || pid <= 0 ||
            readProcessState(pid, &state) != 0) {
            break;  // it has ended: the channel finds its end
        }
        const bool serves = state.run == PROCESS_RUNNING;
        if (serves) {
            stalled = false;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!stalled) {
            stalled = true;
            stalledSince = now;
            continue;
        }
        if (now - stalledSince < std::chrono::milliseconds(KERNEL_STALL_LIMIT_MS)) {
            continue;
        }
        logLine(stderr, "[quorind] WARNING (%d): kernel side (pid %d) in state %c for %d ms: ending it\n", __LINE__,
                static_cast<int>(pid), state.code, KERNEL_STALL_LIMIT_MS);
        if (signalProcessHandle(watch->process.get(), SIGKILL) != 0 && errno != ESRCH) {
            logLine(stderr, "[quorind] WARNING (%d): couldn't end the kernel side (pid %d): %s\n", __LINE__,
                    static_cast<int>(pid), strerror(errno));
        }
        break;
    }
}

}  // namespace

KernelSideWatch::~KernelSideWatch()
{
    stopKernelSideWatch(this);
}

void startKernelSideWatch(KernelSideWatch* watch, int socket)
{
    stopKernelSideWatch(watch);
    const int handle = openPeerProcessHandle(socket);
    int32_t pid = 0;
    int32_t ownPid = 0;
    // The kernel's own end (pid 0) and init are nothing to look at.
    if (handle < 0 || processHandlePids(handle, &pid, &ownPid) != 0 || pid <= 1) {
        if (handle >= 0) {
            close(handle);
        }
        return;
    }
    watch->process.reset(handle);
    {
        MutexGuard guard(watch->lock);
        watch->stopping = false;
    }
    try {
        watch->thread = std::thread(runWatch, watch);
    } catch (const std::system_error&) {
        logLine(stderr, "[quorind] WARNING (%d): couldn't watch the kernel side's run state\n", __LINE__);
        watch->process.reset();
    }
}

void stopKernelSideWatch(KernelSideWatch* watch)
{
    {
        MutexGuard guard(watch->lock);
        watch->stopping = true;
    }
    watch->wake.notify_all();
    if (watch->thread.joinable()) {
        watch->thread.join();
    }
    watch->process.reset();
}
