// SPDX-License-Identifier: Apache-2.0
/*
 * Processes of the unprivileged user (65534) that try to take either end of the kernel channel,
 * forked from the test and doing only system calls between fork and exit:
 *  - a posing daemon connects to the control's socket file and opens the handshake, as the
 *    daemon's first connection would;
 *  - a posing kernel side listens where the kernel control used to be found (its abstract name)
 *    and tries to bind its socket file, then counts every connection it is given.
 * With `dacOverride` the process keeps CAP_DAC_OVERRIDE: it can open and connect to anything,
 * yet is still an ordinary user to whoever asks the kernel for its credentials. Every wait is
 * bounded.
 */
#pragma once

#include <sys/types.h>

#include <string>

// One attempt's outcome, one letter each: 'A' (EACCES: the endpoint cannot be reached), 'N'
// (nothing to connect to), 'E' (another connect error), 'X' (connected, and the stand-in closed
// it without a byte), 'C' (a byte came: the handshake went on), 'T' (neither within 3 s).
// `times` attempts, one after the other; "" when the process could not be made.
std::string poseAsDaemon(bool dacOverride, int times);

class PosingKernelSide {
public:
    PosingKernelSide() = default;
    PosingKernelSide(const PosingKernelSide&) = delete;
    PosingKernelSide& operator=(const PosingKernelSide&) = delete;
    ~PosingKernelSide() { stop(); }

    // True once it listens on the abstract name and has tried the socket file.
    bool start(bool dacOverride);
    // The errno of its bind of the socket file (0 when it could bind it).
    int fileBindError() const { return fileBindError_; }
    // How many connections it was given so far (either listener).
    int connections();
    void stop();

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int fileBindError_ = -1;
    int connections_ = 0;
};
