// SPDX-License-Identifier: Apache-2.0
/*
 * Whether a process can still act: the run state the operating system gives for a pid, so that a
 * helper that ought to answer can be told from one that is stopped, stuck in the kernel or dead.
 * Stateless, any thread; keeps errno, logs nothing.
 *
 * Linux: the state letter of /proc/<pid>/stat (the field after the name) and the owner of
 * /proc/<pid>, which is the process's effective uid. macOS: proc_pidinfo(PROC_PIDTBSDINFO) gives
 * pbi_status (SRUN, SSLEEP, SSTOP, SZOMB) and pbi_uid; it has no state for an uninterruptible
 * wait, so a backend there never reports PROCESS_STUCK.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>

enum ProcessRunState {
    PROCESS_RUNNING,  // running or able to run: on a processor, runnable, or in a wait it can leave
    PROCESS_STOPPED,  // stopped by a signal or a tracer: runs again only when someone resumes it
    PROCESS_STUCK,    // in an uninterruptible wait in the kernel: not even SIGKILL acts before it ends
    PROCESS_DEAD,     // exited (a zombie its parent has not reaped, or on its way out)
};

struct ProcessState {
    ProcessRunState run = PROCESS_DEAD;
    // The state as the system shows it (on Linux the letter: R S D T t Z X ...), for log lines.
    char code = '?';
    uid_t uid = 0;  // effective user id
};

// 0 with *state filled, or -1 with errno (ENOENT when there is no such process).
int readProcessState(int32_t pid, ProcessState* state);
