// SPDX-License-Identifier: Apache-2.0
/*
 * Runs a shell command line through "/bin/sh -c" and waits for it. The child starts with the
 * default signal dispositions and an empty signal mask, whatever the calling thread has blocked,
 * and inherits no descriptor of the daemon (all are close-on-exec). Any thread.
 *
 * A bounded run gives the command a time limit and a way to be cut short from another thread:
 * the command runs in a process group of its own, and at the limit (or on the cancel) that whole
 * group is ended, SIGTERM first and SIGKILL after COMMAND_KILL_GRACE_MS, and the shell reaped.
 * A process that the command started in a session or group of its own (a daemon it launched) is
 * not touched.
 */
#pragma once

// How long an ended command's group gets between SIGTERM and SIGKILL.
inline constexpr int COMMAND_KILL_GRACE_MS = 500;

// The command's wait status, or -1 with errno when it could not be started.
int runShellCommand(const char* command);

// As runShellCommand, at most `limitMs` milliseconds (negative: no limit), and only until
// `cancel` (a descriptor from openCommandCancel, or -1 for none) has been cancelled. The wait
// status; or -1 with errno: ETIMEDOUT when the limit passed, ECANCELED when the cancel came
// (before the start, too: then nothing runs), both after the command's group has been ended;
// otherwise why it could not be started.
int runBoundedCommand(const char* command, int limitMs, int cancel);

// A cancel for bounded commands: *cancel to pass to them, *trigger for cancelCommands. Both
// close-on-exec. 0 or -1 with errno.
int openCommandCancel(int* cancel, int* trigger);
// Cuts every bounded command that waits on the cancel short, and every later one before it
// starts; for good. Async-signal-safe, any thread. 0 or -1 with errno.
int cancelCommands(int trigger);
