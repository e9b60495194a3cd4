// SPDX-License-Identifier: Apache-2.0
/*
 * What kextload and kextunload share: where the stand-in keeps its pid file and its log, how to
 * find the stand-in's program, and whether its control is listening. Stateless helpers for the
 * two short-lived programs; they keep errno and log nothing.
 */
#pragma once

#include <sys/types.h>

#include <string>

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
// True when the kernel control is listening in this network namespace.
bool isControlListening();
// The stand-in's pid from the pid file when that process is alive and is the stand-in; else -1.
pid_t runningStandInPid();
