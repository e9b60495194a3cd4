// SPDX-License-Identifier: Apache-2.0
/*
 * Readiness for the service manager: under systemd with Type=notify, one datagram "READY=1" to
 * the socket that $NOTIFY_SOCKET names (a path, or an abstract name written with a leading '@'),
 * the same message sd_notify sends, without linking libsystemd. Stateless; any thread.
 */
#pragma once

// 0 when the message was sent or no service manager asked for it; -1 with errno otherwise.
// Logs nothing: the caller decides whether a failure matters.
int notifyReady();
