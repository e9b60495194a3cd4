// SPDX-License-Identifier: Apache-2.0
/*
 * ClientPidSet: the pids that registered clients named, one claim per client. The client listener
 * adds and removes claims; the kernel listener tests every reported pid against them. It has a
 * lock of its own, so that the kernel listener never waits behind the client service's
 * registryLock.
 *
 * A claim may carry a handle on the claiming process (platform/process_handle.h), owned by the
 * client's record, which removes its claim before it closes the handle. A pid is exempt while one
 * of its claims has no handle (a claim by number alone) or a handle whose process still runs: the
 * moment the process ends, its claim exempts nothing, so a later process that is given the same
 * pid is seen like any other.
 */
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/locks.h"
#include "core/thread_annotations.h"
#include "platform/process_handle.h"

class ClientPidSet {
public:
    // A claim on the pid; `handle` (-1 for none) must stay open until the claim is removed.
    void add(int32_t pid, int handle = -1)
    {
        MutexGuard guard(lock);
        claims[pid].push_back(handle);
    }
    // Forgets the claim with that handle; the pid stays exempt while another claim holds.
    void remove(int32_t pid, int handle = -1)
    {
        MutexGuard guard(lock);
        const auto found = claims.find(pid);
        if (found == claims.end()) {
            return;
        }
        std::vector<int>& handles = found->second;
        for (size_t i = 0; i < handles.size(); ++i) {
            if (handles[i] == handle) {
                handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (handles.empty()) {
            claims.erase(found);
        }
    }
    bool isRegisteredClientPid(int32_t pid) const
    {
        MutexGuard guard(lock);
        const auto found = claims.find(pid);
        if (found == claims.end()) {
            return false;
        }
        for (const int handle : found->second) {
            // A handle that cannot be asked exempts nothing.
            if (handle == -1 || processHandleEnded(handle) == 0) {
                return true;
            }
        }
        return false;
    }
    // Every claimed pid, in no particular order (for diagnostics and tests).
    std::vector<int32_t> pids() const
    {
        MutexGuard guard(lock);
        std::vector<int32_t> all;
        for (const auto& entry : claims) {
            all.push_back(entry.first);
        }
        return all;
    }

private:
    mutable Mutex lock;
    std::unordered_map<int32_t, std::vector<int>> claims GUARDED_BY(lock);
};
