// SPDX-License-Identifier: Apache-2.0
/*
 * The private world every test of this folder runs in: the test process moves into its own
 * mount and network namespaces before any test starts (main, single-threaded), with
 *  - a fresh tmpfs on /run (so /var/run/com.halvane.quorind.socket, the kernel control's socket
 *    file and lock in /run/quorin-kext, the stand-in's pid file and its log are the test's own),
 *  - a second tmpfs on WATCH_ROOT, the only folder tests watch, so that fanotify sees nothing
 *    but the tests' own file activity there,
 *  - the build's kextload, kextunload and quorin-kext over /usr/sbin (an overlay that keeps the
 *    rest of /usr/sbin), so that the daemon's "/sbin/kextload" is the build's,
 *  - its own network namespace (the kernel control is served in the private /run:
 *    /run/quorin-kext, see platform/kernel_control.h),
 *  - its own pid namespace (with its own /proc), so that nothing a test starts outlives it.
 * Without root or namespaces the tests skip.
 */
#pragma once

#include <sys/types.h>

#include <string>

inline constexpr const char* WATCH_ROOT = "/run/watch";
inline constexpr const char* STANDIN_LOG = "/run/quorin-kext.log";

// Sets the sandbox up; called once by main while it has one thread. The calling process stays
// outside: it waits for the tests' process and exits with its status, so only the tests'
// process returns, with false; when the sandbox could not be made, the reason is kept for the
// skips. (exitStatus serves callers that would rather return it themselves.)
bool enterSandbox(int* exitStatus);
// Empty when the sandbox is ready; else why the tests cannot run.
const std::string& sandboxProblem();

#define REQUIRE_SANDBOX()                                                         \
    do {                                                                          \
        if (!sandboxProblem().empty()) {                                          \
            GTEST_SKIP() << "needs root with namespaces: " << sandboxProblem();   \
        }                                                                         \
    } while (0)

// Paths of the build's programs.
std::string standInProgram();
std::string kextloadProgram();
std::string kextunloadProgram();
std::string watchProgram();
// The shared client library quorin-watch links, which a copy of it needs beside it.
std::string watchLibrary();
std::string quorinctlProgram();
std::string daemonProgram();

// Gives the test an /etc of its own: a writable overlay on the real one, whose writes go to a fresh
// /run/etc-upper. "" or why not; releaseEtc() takes it away again.
std::string overlayEtc();
void releaseEtc();

// True when a connection to the daemon's client socket is accepted: the daemon serves.
bool daemonAnswers();

// Empties WATCH_ROOT; tests call it in their fixture's SetUp.
void clearWatchRoot();
// The text of a file, or "" when it cannot be read.
std::string readWholeFile(const std::string& path);
// The read system calls process `pid` has made so far (/proc/<pid>/io's syscr), or -1.
long readCallsOf(pid_t pid);
