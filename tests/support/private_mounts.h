// SPDX-License-Identifier: Apache-2.0
/*
 * The steps of the tests' sandboxes: a mount namespace of the test process's own (with other
 * namespaces beside it when asked) in which every mount is private, tmpfs and overlay mounts in
 * it, and the view of them undone again. Each step gives "" when it was done, else what failed
 * and why (for a skip or a failed assertion); none of them logs.
 *
 * enterPrivateMounts must run while the calling process has one thread (unshare of a mount
 * namespace refuses a process that shares its file system information with threads); the mounts
 * made afterwards are seen by this process, its threads and its children only. Needs root.
 */
#pragma once

#include <string>

namespace testsupport {

// Unshares the mount namespace and the namespaces in `more` (CLONE_NEWNET, CLONE_NEWPID: with the
// latter the next child forked is the first process of the new pid namespace) and makes every
// mount private, so that nothing mounted here is seen outside. Root only.
std::string enterPrivateMounts(int more = 0);
// A tmpfs with `options` ("mode=0755", say) on `target`, with the mount `flags` (MS_NOSUID...).
std::string mountTmpfs(const std::string& target, const std::string& options, unsigned long flags = 0);
// An overlay on `target` whose lower layers are `lower` (':'-separated, the first on top). With
// `upper` it is writable: `upper` and `work` (made when absent) hold what is written through it;
// without, it is mounted read-only.
std::string mountOverlay(const std::string& target, const std::string& lower, const std::string& upper = "",
                         const std::string& work = "");
// Detaches what is mounted on `target` (the view before the mount is back); 0 or -1 with errno.
int unmount(const std::string& target);

}  // namespace testsupport
