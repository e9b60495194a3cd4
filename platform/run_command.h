// SPDX-License-Identifier: Apache-2.0
/*
 * Runs a shell command line through "/bin/sh -c" and waits for it. The child starts with the
 * default signal dispositions and an empty signal mask, whatever the calling thread has blocked,
 * and inherits no descriptor of the daemon (all are close-on-exec). Any thread.
 */
#pragma once

// The command's wait status, or -1 with errno when it could not be started.
int runShellCommand(const char* command);
