// SPDX-License-Identifier: Apache-2.0
#include "platform/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Everything between fork and exec: only async-signal-safe calls, since the daemon has other
// threads whose locks the child inherits in whatever state they were.
//
// The dispositions are reset before the mask is emptied, so that no handler of the daemon can run
// in the child. Caught signals would return to their defaults at exec anyway; the ones that matter
// are those the daemon ignores (SIGPIPE), which exec keeps. The daemon blocks its stop signals in
// every thread; a command that starts a long-lived helper must not pass that mask on, or the
// helper could not be stopped by a signal. posix_spawn is not used because glibc leaves its own
// two internal signals ignored in the child, and that survives exec.
[[noreturn]] void execShell(const char* command, int reportError, bool ownGroup)
{
    if (ownGroup) {
        setpgid(0, 0);
    }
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

bool isCancelled(int cancel)
{
    pollfd look{cancel, POLLIN, 0};
    return cancel >= 0 && poll(&look, 1, 0) == 1;
}

// Waits until the child has exited (true; it is left unreaped, so its pid still names its
// group), the limit has passed or the cancel came (false, with *cancelled saying which).
bool waitForExit(int pidfd, int cancel, Clock::time_point deadline, bool limited, bool* cancelled)
{
    *cancelled = false;
    for (;;) {
        int waitMs = -1;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            waitMs = static_cast<int>(left) + 1;
        }
        pollfd watched[2] = {{pidfd, POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = poll(watched, cancel >= 0 ? 2 : 1, waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return true;  // cannot wait bounded any more: the reap waits
        }
        if (watched[0].revents != 0) {
            return true;
        }
        if (cancel >= 0 && watched[1].revents != 0) {
            *cancelled = true;
            return false;
        }
    }
}

// Ends the child's group, SIGTERM and then, unless the shell has gone by then, SIGKILL; the shell
// is still unreaped, so its pid names the group throughout.
void endGroup(pid_t child, int pidfd)
{
    kill(-child, SIGTERM);
    bool cancelled = false;
    const bool exited =
        waitForExit(pidfd, -1, Clock::now() + std::chrono::milliseconds(COMMAND_KILL_GRACE_MS), true, &cancelled);
    // Whatever of the group is left (the shell's children outlive it) goes too.
    kill(-child, SIGKILL);
    (void)exited;
}

int run(const char* command, int limitMs, int cancel, bool bounded)
{
    if (command == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (isCancelled(cancel)) {
        errno = ECANCELED;
        return -1;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs < 0 ? 0 : limitMs);
    int execError[2];
    if (pipe2(execError, O_CLOEXEC) == -1) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(execError[0]);
        execShell(command, execError[1], bounded);
    }
    const int forkError = errno;
    close(execError[1]);
    if (child == -1) {
        close(execError[0]);
        errno = forkError;
        return -1;
    }
    if (bounded) {
        // Both sides set the group, so that it exists before either goes on (the child may
        // have exec'd already, which makes this EACCES: it had set it itself).
        setpgid(child, child);
    }

    int error = 0;
    ssize_t got = 0;
    do {
        got = read(execError[0], &error, sizeof error);
    } while (got == -1 && errno == EINTR);
    close(execError[0]);

    int outcome = 0;
    if (bounded && got != static_cast<ssize_t>(sizeof error)) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        if (pidfd >= 0) {
            bool cancelled = false;
            if (!waitForExit(pidfd, cancel, deadline, limitMs >= 0, &cancelled)) {
                endGroup(child, pidfd);
                outcome = cancelled ? ECANCELED : ETIMEDOUT;
            }
            close(pidfd);
        }
    }

    int status = 0;
    if (waitForChild(child, &status) == -1) {
        return -1;
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        errno = error;
        return -1;
    }
    if (outcome != 0) {
        errno = outcome;
        return -1;
    }
    return status;
}

}  // namespace

int runShellCommand(const char* command)
{
    return run(command, -1, -1, false);
}

int runBoundedCommand(const char* command, int limitMs, int cancel)
{
    return run(command, limitMs, cancel, true);
}

int openCommandCancel(int* cancel, int* trigger)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    *cancel = ends[0];
    *trigger = ends[1];
    return 0;
}

int cancelCommands(int trigger)
{
    const char byte = 1;
    ssize_t written = 0;
    do {
        written = write(trigger, &byte, 1);
    } while (written == -1 && errno == EINTR);
    // A full pipe has been cancelled many times over already.
    return written == 1 || errno == EAGAIN ? 0 : -1;
}
