// SPDX-License-Identifier: Apache-2.0
#include "standin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "sandbox.h"

bool StandInProcess::start(const std::vector<std::string>& extraArguments, const std::string& program)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> argv = {program.empty() ? standInProgram() : program, "--ready-fd", "3"};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    child_ = startProcess(argv, false, STANDIN_LOG, ready[1]);
    // If the parent kept this end open, a child that exits early would cause no end of file, and
    // poll would wait its full 5000 ms.
    close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    const bool up = poll(&wait, 1, 5000) > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return up;
}

bool StandInProcess::stop(Millis limit, int* status)
{
    signalProcess(child_, SIGTERM);
    return waitProcess(&child_, limit, status);
}
