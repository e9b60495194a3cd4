// SPDX-License-Identifier: Apache-2.0
/*
 * The quorind binary under test as a child process of the test: started with chosen arguments
 * (as root, or as the unprivileged user "nobody"), its standard output and error going to files
 * that the test reads while it runs, stopped by signals, its exit status collected.
 *
 * The child inherits the calling thread's namespaces, so start it inside a Sandbox. It gets an
 * empty signal mask and default dispositions whatever the test has set, standard input from
 * /dev/null, and the test's environment (which carries the sanitizers' options). The binary is
 * the one built alongside the tests (quorindBinary()). Run as "nobody", it is a copy of that
 * binary in a 0755 directory of its own under the sandbox's directory, with / as its working
 * directory: the build tree may lie where that user cannot go (a clone in a 0700 directory). The
 * copy goes when the DaemonProcess ends or starts again.
 *
 * start() says why the child could not be set up: the copy, the change of user, the exec (the
 * child reports its errno through a pipe that the exec closes), so that a test never sees only
 * the exit status of a program that never ran.
 *
 * One thread at a time; the destructor kills and reaps a daemon that still runs.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/unprivileged.h"

namespace e2e {

// The path of the quorind binary of this build.
const char* quorindBinary();

struct DaemonOptions {
    std::vector<std::string> arguments;
    // Run as uid and gid 65534 ("nobody") instead of the test's own user.
    bool unprivileged = false;
    // Where stdout.log and stderr.log go; created when missing.
    std::string outputDirectory = "/run/quorind-sandbox/daemon";
};

class DaemonProcess {
public:
    DaemonProcess() = default;
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    ~DaemonProcess();

    // "" once the child runs the daemon (its exec succeeded); otherwise what failed.
    std::string start(const DaemonOptions& options = DaemonOptions{});
    pid_t pid() const { return child; }
    bool running() const { return child > 0 && !ended; }
    int signal(int number) const;

    // The exit status once the daemon ended within `limit`; -1 when it was still running (it is
    // then killed), or 128 + the signal's number when a signal ended it.
    int waitForExit(std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

    std::string standardOutput() const;
    std::string standardError() const;
    // How many times `text` occurs in the standard error so far.
    int countInError(const std::string& text) const;
    // True once `text` occurred `count` times in the standard error within `limit`.
    bool waitForError(const std::string& text, int count = 1,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
    // True while a signal of this number sent to the process waits to be taken (its shared
    // pending set in /proc/<pid>/status).
    bool signalPending(int number) const;
    // The number of threads of the running daemon, or -1.
    int threadCount() const;
    // A duplicate, in the test process, of the daemon's UNIX-domain socket bound at `path` (its
    // listening client socket, say), taken with pidfd_getfd; -1 when there is none. Whatever the
    // test does to the socket through it (shutdown) the daemon meets as a fault of its own.
    int duplicateBoundSocket(const std::string& path) const;

private:
    pid_t child = -1;
    bool ended = false;
    int status = 0;
    std::string outputPath;
    std::string errorPath;
    testsupport::ReachableProgram program;
};

}  // namespace e2e
