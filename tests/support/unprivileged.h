// SPDX-License-Identifier: Apache-2.0
/*
 * Running a program of the build as an unprivileged user, wherever the build lives.
 *
 * The build tree may lie where only root can go (a clone in a 0700 `mktemp -d` directory, or in
 * /root), so a test that executes one of its programs as another user first copies it into a
 * directory of its own that the user can reach (ReachableProgram) and executes the copy. The
 * copy goes under a directory the test owns (its sandbox's tmpfs), so nothing is left behind even
 * when the test is killed; the destructor removes it when the test ends normally.
 *
 * Used from one thread at a time. dropPrivileges is async-signal-safe, for the child between
 * fork and exec of a test process that has threads.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The unprivileged user (and group) the tests run programs as: "nobody".
inline constexpr uid_t UNPRIVILEGED_ID = 65534;

// Leaves root for `id` as user and group, without supplementary groups. 0, or the errno of the
// step that failed.
int dropPrivileges(uid_t id);
// The same, but keeping the one capability `capability` (CAP_DAC_OVERRIDE, say) effective: a
// process of an ordinary user that can nevertheless open any file. 0, or the errno of the step
// that failed.
int dropPrivilegesKeeping(uid_t id, int capability);

// Why user and group `id` cannot execute `path`: the first directory on the way it cannot search,
// the file's own mode, or a mount that forbids execution. "" when nothing stands in the way.
std::string whyNotExecutable(const std::string& path, uid_t id);

class ReachableProgram {
public:
    ReachableProgram() = default;
    ReachableProgram(const ReachableProgram&) = delete;
    ReachableProgram& operator=(const ReachableProgram&) = delete;
    ~ReachableProgram();

    // Copies `program` as mode 0755 into a new 0755 directory under `base`, replacing an earlier
    // copy of this object, with each of `companions` (the shared libraries it finds beside itself)
    // as mode 0644 in the same directory. "" once user `id` can execute the copy (path());
    // otherwise what stands in the way, and nothing is left behind.
    std::string make(const std::string& program, const std::string& base, uid_t id = UNPRIVILEGED_ID,
                     const std::vector<std::string>& companions = {});
    // The copy's path; "" before make succeeded.
    const std::string& path() const { return copy; }
    // Removes the copy and its directory (nothing when there is none).
    void remove();

private:
    std::string directory;
    std::string copy;
};

}  // namespace testsupport
