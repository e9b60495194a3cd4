// SPDX-License-Identifier: Apache-2.0
/*
 * KernelSideWatch: where the kernel side is a process (on Linux the stand-in), a thread of the
 * channel looks at its run state every KERNEL_WATCH_PERIOD_MS: one that has been stopped (by a
 * signal or a tracer) or stuck in an uninterruptible wait for KERNEL_STALL_LIMIT_MS serves no
 * open any more, so it is ended (one line says so), and the channel's loss then brings a new one
 * up, which takes over its groups (kernel_keeper.h). A kernel side that is no process of its own
 * (a kernel extension, the peer the kernel itself) is never looked at.
 *
 * Threads. startKernelSideWatch and stopKernelSideWatch run on the stop's owner (main) only,
 * the watch on its own thread, which touches nothing but its handle and its own state.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/locks.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"

namespace kextcomm {
inline constexpr int KERNEL_WATCH_PERIOD_MS = 250;
inline constexpr int KERNEL_STALL_LIMIT_MS = 1500;
}

struct KernelSideWatch {
    KernelSideWatch() = default;
    KernelSideWatch(const KernelSideWatch&) = delete;
    KernelSideWatch& operator=(const KernelSideWatch&) = delete;
    ~KernelSideWatch();

    UniqueFd process;  // the kernel side's process handle; the watch thread's while it runs
    std::thread thread;
    Mutex lock;
    std::condition_variable wake;
    bool stopping GUARDED_BY(lock) = false;
};

// Starts watching the peer process of `socket` (the send connection). Nothing when the peer is no
// process the watch can look at. The stop's owner only.
void startKernelSideWatch(KernelSideWatch* watch, int socket);
// Ends the watch and joins its thread. The stop's owner only.
void stopKernelSideWatch(KernelSideWatch* watch);
