// SPDX-License-Identifier: Apache-2.0
/*
 * quorin-kext: a kernel-extension stand-in in user space on fanotify. It serves the kernel
 * control to one daemon at a time, keeps the daemon's registrations as fanotify marks, reports
 * matching file activity as FN_EVENT and holds permission events until the daemon answers or the
 * deadline passes. runStandIn is the whole program after its command line; it runs on the main
 * thread, which is the only thread that touches fanotify, the registrations and the pending
 * authorizations.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct StandInOptions {
    std::string controlName;  // KEXT_CONTROL_NAME
    std::string maskFile;     // HANDSHAKE_MASK_FILE
    std::string pidFile;      // written once the control listens; empty for none
    int readyFd = -1;         // gets one byte once the control listens, then is closed
    size_t maxPending = 0;    // 0: the built-in bound
    // How long a permission event may wait for the daemon's answer before it is allowed; 0: the
    // built-in AUTHORIZATION_DEADLINE.
    std::chrono::milliseconds deadline{0};
    bool verbose = false;     // logs registrations and reports
    bool audit = false;       // counts answers per authorization id and logs them at exit
    // The file standard error was opened on, opened again on SIGHUP (after a rotation); empty
    // for none.
    std::string logFile;
};

// Runs until SIGTERM, SIGINT or SIGQUIT; SIGHUP reopens the log file. The exit status: 0, or 1 when it
// cannot start or cannot go on (fanotify sent an event of a layout it does not know).
int runStandIn(const StandInOptions& options);
