/*
 * ClientPidSet: the pids that registered clients named, counted per client. The client listener
 * adds and removes them; the kernel listener tests every reported pid against them. It has a lock
 * of its own, so that the kernel listener never waits behind the client service's registryLock.
 */
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/locks.h"
#include "core/thread_annotations.h"

class ClientPidSet {
public:
    void add(int32_t pid)
    {
        MutexGuard guard(lock);
        ++counts[pid];
    }
    // Forgets one client's claim on the pid; the pid stays exempt while another client names it.
    void remove(int32_t pid)
    {
        MutexGuard guard(lock);
        const auto found = counts.find(pid);
        if (found != counts.end() && --found->second == 0) {
            counts.erase(found);
        }
    }
    bool isRegisteredClientPid(int32_t pid) const
    {
        MutexGuard guard(lock);
        return counts.count(pid) != 0;
    }
    // Every pid, in no particular order (for diagnostics and tests).
    std::vector<int32_t> pids() const
    {
        MutexGuard guard(lock);
        std::vector<int32_t> all;
        for (const auto& entry : counts) {
            all.push_back(entry.first);
        }
        return all;
    }

private:
    mutable Mutex lock;
    std::unordered_map<int32_t, int32_t> counts GUARDED_BY(lock);
};
