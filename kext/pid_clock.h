// SPDX-License-Identifier: Apache-2.0
/*
 * Whether a pid can have changed hands since a moment: the facts of a process learned while it
 * lived stay its own after it has been reaped only as long as no other process can have been
 * given its pid. The kernel hands out the pids of a pid namespace in a cycle: each new task gets
 * the first free pid at or after the cursor (/proc/sys/kernel/ns_last_pid is the last one handed
 * out), and the cursor wraps at pid_max to 300. So a clock of the namespace is sampled:
 *   lastPid  ns_last_pid of the reader's namespace (the one fanotify gives pids in);
 *   forks    /proc/stat's "processes": tasks created since boot, machine-wide (threads too);
 *   tasks    tasks alive machine-wide (/proc/loadavg), each holding at most three pids (its own,
 *            its process group's and its session's);
 *   pidMax   /proc/sys/kernel/pid_max.
 * A sample taken before a process was last seen holding pid P ("then") and one taken after an
 * event of P was read ("now") say that P did not change hands in between when no task was created
 * at all, or when the cursor moved forward past neither P nor the end of the cycle: lastPid did
 * not go back, P is not in (then.lastPid, now.lastPid], and the tasks created since plus the pids
 * in use then are fewer than the cycle is long (a cursor that went all the way round passed every
 * pid, each either given to one of those tasks or in use then), and no sample in between saw
 * the cursor go back.
 * Limits, stated: a process privileged over the namespace (CAP_CHECKPOINT_RESTORE or
 * CAP_SYS_ADMIN in its user namespace) can place a pid without the cursor (clone3's set_tid) or
 * move the cursor back (writing ns_last_pid) around its own fork: a pid handed out again that way
 * is not seen once the cursor is back past where it was, before a sample saw it lower. And forks
 * that fail after the kernel gave them a pid (a cgroup's pids limit) move the cursor without being
 * counted: a cursor sent round the whole cycle that way is not seen either. Counting forks of
 * this namespace alone would catch more of the first, but the kernel counts them machine-wide
 * only, and a rule that distrusted every record once another namespace forked would trust
 * almost none on a machine that runs containers.
 * Owned by its one user (the stand-in's main loop keeps one, in its ExecTracker).
 */
#pragma once

#include <cstdint>
#include <vector>

struct PidClock {
    bool valid = false;
    int64_t lastPid = 0;
    uint64_t forks = 0;
    int64_t tasks = 0;
    int64_t pidMax = 0;
    uint64_t turnsBack = 0;  // times the samples so far saw lastPid lower than the sample before
};

// The descriptors the clock is read from, opened at the first sample and kept open.
struct PidClockSources {
    int lastPid = -1;
    int stat = -1;
    int loadavg = -1;
    int pidMax = -1;
    std::vector<char> text;  // /proc/stat's, grown to hold all of it
    int64_t lastSeen = -1;   // the last valid sample's lastPid
    uint64_t turnsBack = 0;
    bool forksRead = false;  // the last reading of /proc/stat, and when (CLOCK_MONOTONIC, ns)
    uint64_t forks = 0;
    int64_t forksReadAt = 0;
};

// Reads the clock now; an invalid clock when one of its sources cannot be read. The forks come
// first: a sample is "then" for what happens after its earliest reading. /proc/stat costs some
// 25 us where ns_last_pid costs 1: unless `freshForks`, the forks of the last reading are taken
// while it is younger than a second (an older count only makes the rule stricter).
PidClock samplePidClock(PidClockSources* sources, bool freshForks);
void closePidClock(PidClockSources* sources);
// Whether no other process can have been given `pid` between `then` and `now` (see above): then,
// the process whose facts are kept still held it. False for an invalid clock.
bool pidNotReusedSince(int32_t pid, const PidClock& then, const PidClock& now);
