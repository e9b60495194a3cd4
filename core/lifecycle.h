/*
 * The daemon's entry and stop: the run flag, the condition main sleeps on, the stop signals.
 * runDaemon is main's body and runs on the main thread; onStopSignal runs on the signal thread.
 */
#pragma once

#include <atomic>

#include "core/locks.h"

// The daemon's run flag; cleared only by stopKEXTComm.
extern std::atomic<bool> keepRunning;
// main sleeps on it; stopKEXTComm signals it.
extern PCondition stopCondition;

// Runs the daemon with its command line; returns the exit status (0 or 1).
int runDaemon(int argc, char** argv);
// Runs the stop sequence: stopAmbassador, then stopKEXTComm.
void onStopSignal(int signal);
