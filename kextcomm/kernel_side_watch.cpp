// SPDX-License-Identifier: Apache-2.0
// The kernel side's run state and heartbeat, looked at by the kernel listener while it waits.

#include "kextcomm/kernel_side_watch.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/log.h"
#include "platform/process_handle.h"
#include "platform/process_state.h"

using namespace kextcomm;

namespace {

using Clock = std::chrono::steady_clock;

void endKernelSide(KernelSideWatch* watch, int32_t pid)
{
    watch->ended = true;
    if (signalProcessHandle(watch->process.get(), SIGKILL) != 0 && errno != ESRCH) {
        QUORIND_WARNING("couldn't end the kernel side (pid %d): %s\n", static_cast<int>(pid), strerror(errno));
    }
}

}  // namespace

bool beginKernelSideWatch(KernelSideWatch* watch, int socket, bool beats)
{
    endKernelSideWatch(watch);
    const int handle = openPeerProcessHandle(socket);
    int32_t pid = 0;
    int32_t ownPid = 0;
    // The kernel's own end (pid 0) and init are nothing to look at.
    if (handle < 0 || processHandlePids(handle, &pid, &ownPid) != 0 || pid <= 1) {
        if (handle >= 0) {
            close(handle);
        }
        return false;
    }
    watch->process.reset(handle);
    watch->beats = beats;
    watch->lookedAt = Clock::now();
    watch->heardAt = watch->lookedAt;
    return true;
}

void noteKernelHeartbeat(KernelSideWatch* watch)
{
    watch->heardAt = Clock::now();
}

void lookAtKernelSide(KernelSideWatch* watch, bool drained)
{
    if (!watch->process.valid() || watch->ended) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!drained && now - watch->lookedAt < std::chrono::milliseconds(KERNEL_WATCH_PERIOD_MS)) {
        return;
    }
    watch->lookedAt = now;
    int32_t pid = 0;
    int32_t ownPid = 0;
    ProcessState state;
    if (processHandlePids(watch->process.get(), &pid, &ownPid) != 0 || pid <= 0 ||
        readProcessState(pid, &state) != 0) {
        watch->ended = true;  // it has ended: the listener finds the end of its stream
        return;
    }
    const auto limit = std::chrono::milliseconds(KERNEL_STALL_LIMIT_MS);
    if (state.run == PROCESS_RUNNING) {
        watch->stalled = false;
    } else if (!watch->stalled) {
        watch->stalled = true;
        watch->stalledSince = now;
    }
    if (watch->stalled && now - watch->stalledSince >= limit) {
        QUORIND_WARNING("kernel side (pid %d) in state %c for %d ms: ending it\n", static_cast<int>(pid), state.code,
                        KERNEL_STALL_LIMIT_MS);
        endKernelSide(watch, pid);
    } else if (drained && watch->beats && !watch->stalled && now - watch->heardAt >= limit) {
        QUORIND_WARNING("kernel side (pid %d) in state %c sent no heartbeat for %d ms: ending it\n",
                        static_cast<int>(pid), state.code, KERNEL_STALL_LIMIT_MS);
        endKernelSide(watch, pid);
    }
}

void awaitKernelSideEnd(KernelSideWatch* watch)
{
    if (watch->process.valid()) {
        (void)awaitProcessHandleEnd(watch->process.get(), KERNEL_SIDE_END_LIMIT_MS);  // one still there is looked at anew
    }
}

void endKernelSideWatch(KernelSideWatch* watch)
{
    watch->process.reset();
    watch->beats = false;
    watch->ended = false;
    watch->stalled = false;
}
