// SPDX-License-Identifier: Apache-2.0
/*
 * A private /run for tests that need the client socket's real path: the test process moves into
 * its own mount namespace (while it is still single-threaded) and mounts a tmpfs on /run, so the
 * host's /run is never touched. Needs root; callers skip with the reason otherwise.
 */
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

#include "support/private_mounts.h"

namespace ambassador_test {

// "" once the process has its private /run (and /var/run), else why not. Done once per process.
inline const std::string& enterPrivateRun()
{
    static const std::string reason = []() -> std::string {
        std::string problem = testsupport::enterPrivateMounts();
        if (problem.empty()) {
            problem = testsupport::mountTmpfs("/run", "mode=0755");
        }
        // /var/run is normally a link to /run; where it is a directory of its own, cover it too.
        char resolved[PATH_MAX];
        if (problem.empty() && realpath("/var/run", resolved) != nullptr && std::string(resolved) != "/run") {
            problem = testsupport::mountTmpfs("/var/run", "mode=0755");
        }
        return problem;
    }();
    return reason;
}

}  // namespace ambassador_test
