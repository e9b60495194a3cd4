// SPDX-License-Identifier: Apache-2.0
/*
 * What the kernel counts for each thread while a piece of work runs, read through perf's
 * tracepoints (root; tracefs on /sys/kernel/tracing, mounted here when it is missing): the system
 * calls each thread entered (raw_syscalls:sys_enter) and the times it left its CPU
 * (sched:sched_switch), and the wake-ups of chosen threads with the CPU of the thread that woke
 * them and the CPU they were woken onto (sched:sched_waking, sched:sched_wakeup). This machine
 * has no hardware counters; these are the kernel's own event counts, not samples or estimates.
 *
 * perf runs beside the work with its counting off; it is switched on just before `body` and off
 * just after it through perf's control fifo, so the start of perf and whatever runs before and
 * after the work are not counted. Everything runs on the calling thread; perf is a child process
 * that is always reaped before a function returns.
 *
 * Inside a pid namespace (relay_figures' sandbox) perf's sample ids are the namespace's numbers
 * and the tracepoints' pid fields the machine's; countWakeUps matches the two through each
 * thread's own switches away from its CPU, which carry both.
 */
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

struct ThreadEvents {
    long systemCalls = 0;
    long switches = 0;
};
// Per process of `pids` (in that order), the sums over its threads while `body` ran; empty when
// perf could not count.
std::vector<ThreadEvents> countThreadEvents(const std::vector<pid_t>& pids, const std::function<void()>& body);

struct WakeUps {
    bool counted = false;  // false when perf could not record
    long wakeUps = 0;      // wake-ups of the threads of `pids`
    long crossCpu = 0;     // of those, woken onto another CPU than the waker's
    std::vector<long> crossCpuOf;  // crossCpu by the woken thread's process, in the order of `pids`
};
// The wake-ups on `cpus` of any thread of `pids` while `body` ran.
WakeUps countWakeUps(const std::vector<pid_t>& pids, const std::vector<int>& cpus, const std::function<void()>& body);
