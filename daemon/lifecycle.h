/*
 * The daemon's entry and its one stop owner. runDaemon is main's body: it checks the command line,
 * loads the kernel extension, starts the kernel channel and then the client service, and waits
 * for a stop request; then it runs the stop in its one order (the client service first, then the
 * kernel channel) and joins every thread. Every other thread only asks for the stop.
 */
#pragma once

// Runs the daemon with its command line; returns the exit status (0 or 1).
int runDaemon(int argc, char** argv);
