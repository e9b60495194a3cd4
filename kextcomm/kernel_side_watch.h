// SPDX-License-Identifier: Apache-2.0
/*
 * KernelSideWatch: where the kernel side is a process (on Linux the stand-in), the kernel
 * listener looks at it while it waits for the side's next bytes. Its receive connection's waits
 * are bounded to KERNEL_WATCH_PERIOD_MS, and at most that often the listener asks whether the
 * process still serves:
 * - its run state: stopped (by a signal or a tracer) or stuck in an uninterruptible wait for
 *   KERNEL_STALL_LIMIT_MS;
 * - its heartbeat, when it announced one in the handshake (KEXT_FEATURE_HEARTBEAT): no
 *   FN_KERNEL_HEARTBEAT for KERNEL_STALL_LIMIT_MS (hung in a wait it could leave, or busy with
 *   something other than its loop).
 * One that serves no more is ended (one line says so); the end of its stream is then the
 * channel's loss, which brings a new one up that takes over its groups (kernel_keeper.h). A kernel
 * side that is no process of its own (a kernel extension, the peer the kernel itself) is never
 * looked at, and one that never announced a heartbeat is not held to one.
 *
 * Threads. beginKernelSideWatch and endKernelSideWatch run on the stop's owner (main) while no
 * kernel listener runs; in between the watch is the listener's alone.
 */
#pragma once

#include <chrono>

#include "core/unique_fd.h"

namespace kextcomm {
inline constexpr int KERNEL_WATCH_PERIOD_MS = 250;
inline constexpr int KERNEL_STALL_LIMIT_MS = 1500;
inline constexpr int KERNEL_SIDE_END_LIMIT_MS = 500;
}

struct KernelSideWatch {
    UniqueFd process;     // the kernel side's process handle; invalid when nothing is watched
    bool beats = false;   // it announced a heartbeat
    bool ended = false;   // it was ended for not serving; nothing more is looked at
    std::chrono::steady_clock::time_point lookedAt{};
    std::chrono::steady_clock::time_point heardAt{};   // its last heartbeat, or the watch's start
    std::chrono::steady_clock::time_point stalledSince{};
    bool stalled = false;
};

// Starts watching the peer process of `socket` (the send connection); `beats` when it announced
// a heartbeat. False when the peer is no process the watch can look at (nothing is watched then).
bool beginKernelSideWatch(KernelSideWatch* watch, int socket, bool beats);
// True while a process is watched.
inline bool kernelSideWatched(const KernelSideWatch* watch)
{
    return watch->process.valid();
}
// The kernel side's heartbeat came. The listener only.
void noteKernelHeartbeat(KernelSideWatch* watch);
// Looks at the kernel side's run state, at most once per KERNEL_WATCH_PERIOD_MS (sooner calls
// return at once), and ends it with one line once it has not served for KERNEL_STALL_LIMIT_MS.
// `drained` when the listener has just waited a whole period for bytes in vain: only then has it
// read every heartbeat that was sent, so only then is a missing one held against the side (a
// listener that was busy elsewhere for a while finds them queued). The listener only.
void lookAtKernelSide(KernelSideWatch* watch, bool drained);
// After the channel was lost: waits up to KERNEL_SIDE_END_LIMIT_MS for the watched process to
// end. A kernel side whose connections closed may still be on its way out (closing the rest of
// what it held), and whoever looks at its place meanwhile (kextload) would take it for one that
// runs. The stop's owner only, once the listener has ended.
void awaitKernelSideEnd(KernelSideWatch* watch);
// Stops watching. The stop's owner only.
void endKernelSideWatch(KernelSideWatch* watch);
