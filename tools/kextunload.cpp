// SPDX-License-Identifier: Apache-2.0
// kextunload EXTENSION: stops the kernel-extension stand-in (SIGTERM, found through its pid
// file) and waits briefly for it to exit.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/protocol.h"
#include "tools/kext_tools.h"

namespace {

// The stand-in gives a connected daemon up to 3 seconds after SIGTERM; the daemon gives this
// program 5 s in all, so it kills the stand-in after 4 s and waits a moment for the kill.
constexpr int EXIT_LIMIT_MS = 4000;
constexpr int KILL_LIMIT_MS = 500;

// Waits for the process behind `pidfd` to exit: true when it did within `limitMs`.
bool waitForExit(int pidfd, int limitMs)
{
    pollfd wait{pidfd, POLLIN, 0};
    int polled = 0;
    do {
        polled = poll(&wait, 1, limitMs);
    } while (polled < 0 && errno == EINTR);
    return polled != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs("usage: kextunload EXTENSION\nStops the kernel-extension stand-in quorin-kext.\n", stdout);
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        printf("kextunload %s\n", QUORIND_VERSION);
        return 0;
    }
    // An extension's path never starts with '-': an unknown option is no path to load.
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: kextunload EXTENSION\n");
        return 1;
    }
    const pid_t pid = runningStandInPid();
    if (pid <= 0) {
        fprintf(stderr, "kextunload: %s is not loaded\n", argv[1]);
        return 0;
    }
    // A pidfd names this very process even if the pid were reused, and becomes readable when
    // the process exits.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
        fprintf(stderr, "kextunload: cannot watch pid %d: %s\n", pid, strerror(errno));
        return 1;
    }
    if (syscall(SYS_pidfd_send_signal, process, SIGTERM, nullptr, 0) != 0) {
        const bool gone = errno == ESRCH;
        close(process);
        if (gone) {
            return 0;
        }
        fprintf(stderr, "kextunload: cannot stop pid %d: %s\n", pid, strerror(errno));
        return 1;
    }
    // A stopped stand-in acts on the SIGTERM only once it runs again.
    ProcessState state;
    if (readProcessState(pid, &state) == 0 && state.run == PROCESS_STOPPED) {
        syscall(SYS_pidfd_send_signal, process, SIGCONT, nullptr, 0);
    }
    if (!waitForExit(process, EXIT_LIMIT_MS)) {
        // Killing it is safe: the kernel allows every event that still waits on its group.
        fprintf(stderr, "kextunload: %s (pid %d) did not stop within %d ms; killing it\n",
                STANDIN_PROGRAM_NAME, pid, EXIT_LIMIT_MS);
        syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
        if (!waitForExit(process, KILL_LIMIT_MS) && readProcessState(pid, &state) == 0) {
            fprintf(stderr, "kextunload: kernel side stuck: %s\n", describeStandIn(pid, state).c_str());
        }
        close(process);
        return 1;
    }
    close(process);
    return 0;
}
