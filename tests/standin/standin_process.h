// SPDX-License-Identifier: Apache-2.0
/*
 * The stand-in as a child of the test, started directly (not through kextload) so that the test
 * can signal it and collect its exit status. Its stderr goes to STANDIN_LOG.
 */
#pragma once

#include <string>
#include <vector>

#include "processes.h"

class StandInProcess {
public:
    StandInProcess() = default;
    ~StandInProcess() { reapProcess(&child_); }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    // Starts it (the build's, or `program`) and waits until its control listens. False when it
    // did not come up.
    bool start(const std::vector<std::string>& extraArguments = {}, const std::string& program = "");
    // SIGTERM, then waits for the exit; true with its wait status.
    bool stop(Millis limit, int* status);
    pid_t pid() const { return child_.pid; }
    ChildProcess* child() { return &child_; }

private:
    ChildProcess child_;
};
