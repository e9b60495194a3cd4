// SPDX-License-Identifier: Apache-2.0
// The kernel side's kept descriptors: held while the channel runs, for a while after it is lost.

#include "kextcomm/kernel_keeper.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "platform/release_order.h"

namespace {

// Closes every descriptor of the set at once, each on a thread of its own (see the header), and
// returns once all are closed. Where no thread can be made, the rest are closed in their order.
void closeAllAtOnce(std::vector<UniqueFd>* descriptors)
{
    std::vector<std::thread> closers;
    for (UniqueFd& descriptor : *descriptors) {
        try {
            closers.emplace_back([fd = descriptor.release()] { close(fd); });
        } catch (const std::system_error&) {
            break;
        }
    }
    for (std::thread& closer : closers) {
        closer.join();
    }
    descriptors->clear();
}

void runTimer(KernelKeeper* keeper, KernelKeeper::Orphan* orphan)
{
    {
        MutexGuard guard(keeper->lock);
        while (!keeper->stopping && guard.waitUntil(keeper->wake, orphan->closeAt)) {
        }
        orphan->closing = true;
    }
    closeAllAtOnce(&orphan->descriptors);
    orphan->closed = true;
}

// Joins the timers of sets already closed.
void forgetClosedOrphans(KernelKeeper* keeper)
{
    for (auto orphan = keeper->orphans.begin(); orphan != keeper->orphans.end();) {
        if ((*orphan)->closed) {
            (*orphan)->timer.join();
            orphan = keeper->orphans.erase(orphan);
        } else {
            ++orphan;
        }
    }
}

}  // namespace

KernelKeeper::~KernelKeeper()
{
    stopKernelKeeper(this);
}

int keepPassedDescriptors(KernelKeeper* keeper, int* descriptors, int count)
{
    if (!keeper->current.empty()) {
        orphanKeptDescriptors(keeper);
    }
    if (placeForRelease(descriptors, count) != 0) {
        const int error = errno;
        for (int index = 0; index < count; ++index) {
            close(descriptors[index]);
        }
        errno = error;
        return -1;
    }
    for (int index = 0; index < count; ++index) {
        keeper->current.emplace_back(descriptors[index]);
    }
    return 0;
}

void orphanKeptDescriptors(KernelKeeper* keeper)
{
    forgetClosedOrphans(keeper);
    if (keeper->current.empty()) {
        return;
    }
    auto orphan = std::make_unique<KernelKeeper::Orphan>();
    orphan->descriptors.swap(keeper->current);
    orphan->closeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kextcomm::KEPT_AFTER_LOSS_MS);
    KernelKeeper::Orphan* raw = orphan.get();
    try {
        orphan->timer = std::thread(runTimer, keeper, raw);
    } catch (const std::system_error&) {
        // Without a timer the set cannot be kept: it is let go now.
        closeAllAtOnce(&orphan->descriptors);
        return;
    }
    keeper->orphans.push_back(std::move(orphan));
}

int copyOrphanedDescriptors(KernelKeeper* keeper, int* descriptors, int room)
{
    MutexGuard guard(keeper->lock);
    int count = 0;
    // The newest first: an older set may have been taken over and unmarked already.
    for (auto found = keeper->orphans.rbegin(); found != keeper->orphans.rend(); ++found) {
        const std::unique_ptr<KernelKeeper::Orphan>& orphan = *found;
        if (orphan->closing) {
            continue;
        }
        for (const UniqueFd& descriptor : orphan->descriptors) {
            if (count == room) {
                return count;
            }
            const int copy = fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) {
                descriptors[count++] = copy;
            }
        }
    }
    return count;
}

void stopKernelKeeper(KernelKeeper* keeper)
{
    forgetClosedOrphans(keeper);
    // The live set goes with the orphans, all at once.
    orphanKeptDescriptors(keeper);
    {
        MutexGuard guard(keeper->lock);
        keeper->stopping = true;
    }
    keeper->wake.notify_all();
    for (const std::unique_ptr<KernelKeeper::Orphan>& orphan : keeper->orphans) {
        orphan->timer.join();
    }
    keeper->orphans.clear();
    closeAllAtOnce(&keeper->current);  // only when no timer could be made
    MutexGuard guard(keeper->lock);
    keeper->stopping = false;
}

size_t keptDescriptorSets(const KernelKeeper* keeper)
{
    size_t sets = keeper->current.empty() ? 0 : 1;
    for (const std::unique_ptr<KernelKeeper::Orphan>& orphan : keeper->orphans) {
        sets += orphan->closed ? 0 : 1;
    }
    return sets;
}
