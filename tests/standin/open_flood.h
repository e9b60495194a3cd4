// SPDX-License-Identifier: Apache-2.0
/*
 * A flood of opens by an unprivileged user: a child process running as
 * testsupport::UNPRIVILEGED_ID whose threads open one file again and again for a while
 * (open_flood_main.cpp), with what became of the opens and how long each waited. For the chain's
 * tests and the benchmarks; every wait is bounded.
 */
#pragma once

#include <string>

#include "processes.h"

struct FloodFigures {
    long opened = 0;   // opens that succeeded
    long refused = 0;  // EPERM or EACCES
    long failed = 0;   // any other error
    long medianUs = 0;
    long p99Us = 0;
    long maxUs = 0;
};

// Runs `threads` openers of `file` for `length` from a copy of the flood program under `base` (a
// folder of the test's own that the user can reach). "" with the figures, or what went wrong.
std::string floodOpens(const std::string& file, int threads, Millis length, const std::string& base,
                       FloodFigures* figures);
