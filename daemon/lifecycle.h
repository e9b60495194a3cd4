// SPDX-License-Identifier: Apache-2.0
/*
 * The daemon's entry and its one stop owner. runDaemon is main's body: it checks the command line,
 * reads both setting files, loads the kernel extension, starts the kernel channel and then the
 * client service, and waits; a kernel channel lost while running it brings back (unload, load,
 * start with back-off, replay of every registration) while the client service goes on; on a stop
 * request it runs the stop in its one order (the client service first, then the kernel channel)
 * and joins every thread. Every other thread only asks for the stop or for the channel's return.
 */
#pragma once

// Runs the daemon with its command line; returns the exit status (0 or 1).
int runDaemon(int argc, char** argv);
