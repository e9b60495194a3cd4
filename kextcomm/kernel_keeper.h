// SPDX-License-Identifier: Apache-2.0
/*
 * KernelKeeper: descriptors a kernel side passes with its handshake's result, held by the daemon
 * as opaque descriptors (on Linux the stand-in's fanotify groups, which then outlive a stand-in
 * that dies: their marks keep gating, and the opens that wait in them keep waiting instead of
 * being let through). While the channel runs, the set is the live kernel side's; once it is lost,
 * the set is kept KEPT_AFTER_LOSS_MS more and then closed (what still waits in it is let through
 * then). A kernel side that passes nothing is never waited for.
 *
 * Closing. The descriptors are numbered so that a death of the daemon releases them in the order
 * they came (platform/release_order.h), and a set that is due is closed with each descriptor on a
 * thread of its own: a release may wait for another one's waiting opens, which its own release
 * answers, so none waits on a thread that cannot run.
 *
 * Threads. keepPassedDescriptors, orphanKeptDescriptors and stopKernelKeeper run on the stop's
 * owner (main) only; each orphaned set has a timer thread of its own, joined by the next orphaning
 * that finds it done or by stopKernelKeeper.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/locks.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"

namespace kextcomm {
inline constexpr int KEPT_AFTER_LOSS_MS = 2000;
}

struct KernelKeeper {
    KernelKeeper() = default;
    KernelKeeper(const KernelKeeper&) = delete;
    KernelKeeper& operator=(const KernelKeeper&) = delete;
    ~KernelKeeper();

    // The live kernel side's set; main's own. A kernel side that takes the orphaned sets over gets
// them with the first message the daemon sends it, and holds them on; the keeper's copies go at
// their time all the same.
    std::vector<UniqueFd> current;

    struct Orphan {
        std::vector<UniqueFd> descriptors;
        std::chrono::steady_clock::time_point closeAt;
        std::thread timer;
        bool closing = false;  // under the keeper's lock: the timer lets the descriptors go
        std::atomic<bool> closed{false};
    };
    Mutex lock;
    std::condition_variable wake;
    bool stopping GUARDED_BY(lock) = false;
    std::vector<std::unique_ptr<Orphan>> orphans;  // main's own; each Orphan's descriptors its timer's
};

// Takes `count` descriptors that arrived with the handshake as the live kernel side's set (a set
// still held from before is orphaned first). They are renumbered for the order of a death. 0, or
// -1 with errno (the descriptors are closed then).
[[nodiscard]] int keepPassedDescriptors(KernelKeeper* keeper, int* descriptors, int count);
// The channel is lost: the live set is closed KEPT_AFTER_LOSS_MS from now.
void orphanKeptDescriptors(KernelKeeper* keeper);
// Duplicates of the orphaned sets' descriptors (each set in its order, newest set first), for a
// kernel side that takes them over; at most `room`. The count (the caller closes them).
int copyOrphanedDescriptors(KernelKeeper* keeper, int* descriptors, int room);
// The channel stops on purpose: every set is closed now, and the timers are joined.
void stopKernelKeeper(KernelKeeper* keeper);
// Sets held, live and orphaned (for tests and the state line).
size_t keptDescriptorSets(const KernelKeeper* keeper);
