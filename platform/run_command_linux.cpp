// SPDX-License-Identifier: Apache-2.0
#include "platform/run_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace {

// Everything between fork and exec: only async-signal-safe calls, since the daemon has other
// threads whose locks the child inherits in whatever state they were.
//
// The dispositions are reset before the mask is emptied, so that no handler of the daemon can run
// in the child. Caught signals would return to their defaults at exec anyway; the ones that matter
// are those the daemon ignores (SIGPIPE), which exec keeps. The daemon blocks its stop signals in
// every thread; a command that starts a long-lived helper must not pass that mask on, or the
// helper could not be stopped by a signal. posix_spawn is not used because glibc leaves its own
// two internal signals ignored in the child, and that survives exec.
[[noreturn]] void execShell(const char* command, int reportError)
{
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        sigaction(signal, &defaultAction, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    char shell[] = "sh";
    char option[] = "-c";
    char* arguments[] = {shell, option, const_cast<char*>(command), nullptr};
    execve("/bin/sh", arguments, environ);

    // The parent learns why the shell could not start through the close-on-exec pipe, which an
    // exec that succeeds closes without a byte.
    const int error = errno;
    (void)!write(reportError, &error, sizeof error);
    _exit(127);
}

pid_t waitForChild(pid_t child, int* status)
{
    pid_t waited = -1;
    do {
        waited = waitpid(child, status, 0);
    } while (waited == -1 && errno == EINTR);
    return waited;
}

}  // namespace

int runShellCommand(const char* command)
{
    if (command == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int execError[2];
    if (pipe2(execError, O_CLOEXEC) == -1) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(execError[0]);
        execShell(command, execError[1]);
    }
    const int forkError = errno;
    close(execError[1]);
    if (child == -1) {
        close(execError[0]);
        errno = forkError;
        return -1;
    }

    int error = 0;
    ssize_t got = 0;
    do {
        got = read(execError[0], &error, sizeof error);
    } while (got == -1 && errno == EINTR);
    close(execError[0]);

    int status = 0;
    if (waitForChild(child, &status) == -1) {
        return -1;
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        errno = error;
        return -1;
    }
    return status;
}
