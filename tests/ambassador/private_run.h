// SPDX-License-Identifier: Apache-2.0
/*
 * A private /run for tests that need the client socket's real path: the test process moves into
 * its own mount namespace (while it is still single-threaded) and mounts a tmpfs on /run, so the
 * host's /run is never touched. Needs root; callers skip with the reason otherwise.
 */
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ambassador_test {

// "" once the process has its private /run (and /var/run), else why not. Done once per process.
inline const std::string& enterPrivateRun()
{
    static const std::string reason = []() -> std::string {
        if (geteuid() != 0) {
            return "needs root for a private mount namespace";
        }
        if (unshare(CLONE_NEWNS) != 0) {
            return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making / private: ") + strerror(errno);
        }
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            return std::string("tmpfs on /run: ") + strerror(errno);
        }
        // /var/run is normally a link to /run; where it is a directory of its own, cover it too.
        char resolved[PATH_MAX];
        if (realpath("/var/run", resolved) != nullptr && std::string(resolved) != "/run" &&
            mount("tmpfs", "/var/run", "tmpfs", 0, "mode=0755") != 0) {
            return std::string("tmpfs on /var/run: ") + strerror(errno);
        }
        return "";
    }();
    return reason;
}

}  // namespace ambassador_test
