// SPDX-License-Identifier: Apache-2.0
/*
 * What the sandbox benchmarks share: starting and stopping the daemon (which loads the stand-in
 * through the build's /sbin/kextload), reading a process's CPU time, memory and context switches
 * from /proc, and pinning every process of the sandbox to some CPUs; the authorizing client in a
 * child process is the chain tests' ClientChild (tests/standin/client_child.h). Everything runs
 * inside the sandbox of tests/standin/sandbox.h; every wait is bounded.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client_child.h"
#include "processes.h"

using BenchClock = std::chrono::steady_clock;

inline constexpr const char* BENCH_DAEMON_LOG = "/run/quorind.log";

double secondsSince(BenchClock::time_point start);
// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of the machine.
int64_t monotonicNanos();

// Starts quorind (its stderr appended to BENCH_DAEMON_LOG) and waits until its socket takes
// connections. False (and nothing left running) when it did not come up within 10 s.
bool startDaemon(ChildProcess* daemon);
// SIGTERM and a bounded wait; SIGKILL when it did not end. True with its wait status when it
// ended by itself; *seconds (when given) says how long the stop took.
bool stopDaemon(ChildProcess* daemon, int* status, double* seconds = nullptr);
// The pid of the stand-in that the daemon loaded (its pid file), or -1.
pid_t loadedStandInPid();
// Whether the stand-in runs (its pid file names a live quorin-kext).
bool standInRunning();

// User plus system CPU time of a whole process, in seconds; -1 when it is gone.
double processCpuSeconds(pid_t pid);
// Waits until a process used no CPU for `quiet`, at most `limit`; the seconds until its last
// use of the CPU, or -1 when it did not go quiet within limit.
double waitUntilIdle(pid_t pid, Millis quiet, Millis limit);
// VmRSS in KiB; -1 when it is gone.
long residentKib(pid_t pid);
// Context switches (voluntary and involuntary) of each thread of a process, by "tid name".
std::map<std::string, long> threadSwitches(pid_t pid);
// What the threads of some processes have spent, summed per process, from each thread's own
// counters: CPU time (/proc/<pid>/task/<tid>/stat), context switches (status: voluntary and
// involuntary) and read- and write-class system calls (io: syscr, syscw).
struct ProcessCounters {
    double cpuSeconds = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
    long readWriteCalls = 0;
};
ProcessCounters processCounters(pid_t pid);
// Sets the scheduling policy (SCHED_OTHER, SCHED_BATCH) of every thread of a process; with a
// slice (nanoseconds, Linux 6.12+: the fair scheduler's request size, 0.1–100 ms), that too,
// else the default slice.
void setThreadsPolicy(pid_t pid, int policy, uint64_t sliceNanos = 0);
// The processes whose parent is `pid`.
std::vector<pid_t> childProcesses(pid_t pid);
// System calls of every thread of `pids` while `body` runs, counted by strace -c -f (root; the
// tracing slows the processes down but not the count). -1 when strace could not attach. With
// $QUORIN_BENCH_STRACE_KEEP set, strace's table per call is also kept in that path plus
// ".<first pid>" (outside the sandbox's /run, e.g. under /tmp).
long tracedSystemCalls(const std::vector<pid_t>& pids, const std::function<void()>& body);

// Open descriptors of a process.
int openDescriptors(pid_t pid);
// Bytes of a file; 0 when it is missing.
long fileBytes(const std::string& path);
// Lines of a file from byte `from` on that contain `needle`.
long countLines(const std::string& path, const std::string& needle, long from = 0);

// The CPUs this process may use when the program starts, in order.
int usableCpus();
// The `count` usable CPUs that were idlest over the last 300 ms: the machine may be shared.
std::vector<int> idlestCpus(int count);
// Pins every thread of every process of the sandbox (its pid namespace) to the `cpus` idlest
// usable CPUs and returns them; 0 gives all usable CPUs back. New threads and processes inherit
// the setting.
std::vector<int> pinSandbox(int cpus);

