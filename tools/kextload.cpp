// SPDX-License-Identifier: Apache-2.0
// kextload EXTENSION: starts the kernel-extension stand-in detached from the caller and returns
// once its control is listening, or after a short limit. Does nothing when it already runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/protocol.h"
#include "tools/kext_tools.h"

namespace {

constexpr int READY_LIMIT_MS = 3000;
// The descriptor on which the stand-in reports that it listens.
constexpr int READY_FD = 3;

// In the grandchild: the stand-in's own session, standard streams and descriptors, then exec.
[[noreturn]] void becomeStandIn(const std::string& program, const char* extension, int readyWrite)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
        ::signal(signal, SIG_DFL);
    }
    umask(022);
    if (chdir("/") != 0) {
        _exit(127);
    }
    const int input = open("/dev/null", O_RDONLY);
    // "-" keeps the caller's standard error (the main job shows the stand-in's lines with the
    // daemon's); reopening it by name would give it an offset of its own in a file.
    const std::string logFile = kextLogFile();
    int log = logFile == "-" ? dup(2) : open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (log < 0) {
        log = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (input < 0 || log < 0 || dup2(input, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 ||
        dup2(readyWrite, READY_FD) < 0) {
        _exit(127);
    }
    close_range(READY_FD + 1, ~0U, 0);
    const std::string pidFile = kextPidFile();
    const std::string readyFd = std::to_string(READY_FD);
    execl(program.c_str(), "quorin-kext", "--pid-file", pidFile.c_str(), "--ready-fd",
          readyFd.c_str(), extension, static_cast<char*>(nullptr));
    dprintf(2, "kextload: cannot run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs("usage: kextload EXTENSION\nStarts the kernel-extension stand-in quorin-kext for EXTENSION and returns once it listens.\n", stdout);
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        printf("kextload %s\n", QUORIND_VERSION);
        return 0;
    }
    // An extension's path never starts with '-': an unknown option is no path to load.
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: kextload EXTENSION\n");
        return 1;
    }
    // Standard streams that the caller closed would be taken by the descriptors below.
    int spare = open("/dev/null", O_RDWR);
    while (spare >= 0 && spare <= 2) {
        spare = open("/dev/null", O_RDWR);
    }
    if (spare >= 0) {
        close(spare);
    }
    if (isControlListening() || runningStandInPid() > 0) {
        fprintf(stderr, "kextload: %s is loaded already\n", argv[1]);
        return 0;
    }
    const std::string program = findStandInProgram();
    if (program.empty()) {
        fprintf(stderr, "kextload: cannot find %s, neither beside kextload nor as %s; install it (or run the build's "
                "kextload, which finds the build's %s beside itself)\n",
                STANDIN_PROGRAM_NAME, installedStandInProgram(), STANDIN_PROGRAM_NAME);
        return 1;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        fprintf(stderr, "kextload: pipe: %s\n", strerror(errno));
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "kextload: fork: %s\n", strerror(errno));
        return 1;
    }
    if (child == 0) {
        // Two forks and a new session: the stand-in has no controlling terminal, is no child of
        // the caller, and outlives it.
        close(ready[0]);
        if (setsid() < 0) {
            _exit(127);
        }
        const pid_t standIn = fork();
        if (standIn == 0) {
            becomeStandIn(program, argv[1], ready[1]);
        }
        _exit(standIn < 0 ? 127 : 0);
    }
    close(ready[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    pollfd wait{ready[0], POLLIN, 0};
    int polled = 0;
    do {
        polled = poll(&wait, 1, READY_LIMIT_MS);
    } while (polled < 0 && errno == EINTR);
    char byte = 0;
    const ssize_t got = polled > 0 ? read(ready[0], &byte, 1) : -1;
    close(ready[0]);
    if (got == 1) {
        return 0;
    }
    if (polled == 0) {
        fprintf(stderr, "kextload: %s does not listen after %d ms; see %s\n", STANDIN_PROGRAM_NAME,
                READY_LIMIT_MS, kextLogFile().c_str());
    } else {
        fprintf(stderr, "kextload: %s did not start; see %s\n", STANDIN_PROGRAM_NAME,
                kextLogFile().c_str());
    }
    return 1;
}
