// SPDX-License-Identifier: Apache-2.0
#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// Moves the calling process into its own mount namespace and builds tmpfs and overlay mounts there
// with direct system calls. The namespace step has to come before the mounts, since they act on
// whichever namespace the process is in. Failures come back as the step's name joined with the
// text of errno.
std::string failed(const std::string& step)
{
    return step + ": " + strerror(errno);
}

bool madeDirectory(const std::string& path)
{
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

std::string enterPrivateMounts(int more)
{
    if (geteuid() != 0) {
        return "needs root for private namespaces (run the tests as root, as CI does)";
    }
    if (unshare(CLONE_NEWNS | more) != 0) {
        return failed("unshare");
    }
    // A new mount namespace inherits the propagation of the old one, so on a shared / later mounts
    // would still spread outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("making / private");
    }
    return "";
}

std::string mountTmpfs(const std::string& target, const std::string& options, unsigned long flags)
{
    if (mount("tmpfs", target.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        return failed("tmpfs on " + target);
    }
    return "";
}

std::string mountOverlay(const std::string& target, const std::string& lower, const std::string& upper,
                         const std::string& work)
{
    std::string options = "lowerdir=" + lower;
    unsigned long flags = MS_RDONLY;
    if (!upper.empty()) {
        // The two calls stop at the first failure, so errno belongs to that directory; parent
        // directories are not created.
        if (!madeDirectory(upper) || !madeDirectory(work)) {
            return failed("the layers of the overlay on " + target);
        }
        options += ",upperdir=" + upper + ",workdir=" + work;
        flags = 0;
    }
    if (mount("overlay", target.c_str(), "overlay", flags, options.c_str()) != 0) {
        return failed("overlay on " + target);
    }
    return "";
}

int unmount(const std::string& target)
{
    return umount2(target.c_str(), MNT_DETACH);
}

}  // namespace testsupport
