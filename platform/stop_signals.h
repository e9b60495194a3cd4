// SPDX-License-Identifier: Apache-2.0
/*
 * The daemon's stop signals (SIGINT, SIGQUIT, SIGHUP, SIGTERM) and its state-dump signal (SIGUSR1):
 * blocked in every thread and taken synchronously by one thread, so that neither the stop nor the
 * dump ever runs inside an asynchronous handler.
 * blockStopSignals runs on the main thread before any other thread exists (threads inherit the
 * mask); waitForStopSignal runs on the one thread that takes them.
 */
#pragma once

#include <pthread.h>

// Blocks the four stop signals and SIGUSR1 for the calling thread and every thread it starts
// later, and ignores SIGPIPE. 0 or -1 with errno.
int blockStopSignals();

// Blocks until one of the stop signals or SIGUSR1 is pending for the process or the calling thread, takes
// it and returns its number; no timer, no periodic wake-up. -1 with errno on failure.
int waitForStopSignal();

// Makes a waitForStopSignal in `thread` return (it sends that thread one of the stop signals,
// which the waiter then takes as an ordinary signal: the caller must have told it first that
// this one means "end"). 0 or -1 with errno.
int wakeStopSignalWaiter(pthread_t thread);
