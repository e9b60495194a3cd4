// SPDX-License-Identifier: Apache-2.0
/*
 * What kextload and kextunload share: where the stand-in keeps its pid file and its log, how to
 * find the stand-in's program, whether its control is served, and whether the stand-in that the
 * pid file names is running, stopped, stuck or dead. Stateless helpers for the
 * two short-lived programs; they keep errno and log nothing.
 */
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/process_state.h"

inline constexpr const char* DEFAULT_KEXT_PID_FILE = "/run/quorin-kext.pid";
inline constexpr const char* DEFAULT_KEXT_LOG_FILE = "/var/log/quorin-kext.log";
inline constexpr const char* STANDIN_PROGRAM_NAME = "quorin-kext";

// The pid file: $QUORIN_KEXT_PIDFILE, else DEFAULT_KEXT_PID_FILE.
std::string kextPidFile();
// Where the detached stand-in writes: $QUORIN_KEXT_LOG, else DEFAULT_KEXT_LOG_FILE; "-" for
// the standard error of kextload's caller.
std::string kextLogFile();
// The stand-in's program: "quorin-kext" beside the running program, else the installed one.
// Empty when neither exists.
std::string findStandInProgram();
// Where the installed stand-in is looked for.
const char* installedStandInProgram();
// True when the kernel control is served: its lock is held and its files are root's alone
// (platform/kernel_control.h), wherever the caller's network namespace.
bool isControlListening();
// The pid the pid file names when that process is root's and is the stand-in, whatever its
// state (a zombie included); else -1.
pid_t recordedStandInPid();
// The stand-in's pid from the pid file when that process is the stand-in and has not died; else -1.
pid_t runningStandInPid();
// The state of process `pid`, looked at until it shows that the process can act or for about
// half a second: a process seen stopped or in an uninterruptible wait every time is stopped or
// stuck for good, while a short wait of a running one (a page read from disk) is none. A process
// that does not exist reads as dead. `state` gets the last look.
ProcessRunState settledRunState(pid_t pid, ProcessState* state);
// "quorin-kext (pid N) in state C": how a stand-in's state is said.
std::string describeStandIn(pid_t pid, const ProcessState& state);
