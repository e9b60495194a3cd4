// SPDX-License-Identifier: Apache-2.0
#include "support/unprivileged.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace testsupport {

namespace {

// Runs programs as another user: one part gives up root, another predicts whether a user can
// execute a path, and a class keeps a reachable copy of a program. The copy's make() ends with
// that same prediction, made from mode bits and mount flags while the caller keeps its own
// identity. Object state is the pair of directory and copy path, which remove() empties together,
// so an unfinished copy is cleaned up like a finished one.
std::string failure(const std::string& step)
{
    return step + ": " + strerror(errno);
}

std::string octal(mode_t mode)
{
    char text[8];
    // The mask drops the file type, leaving at most four octal digits: 0100755 becomes "0755".
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The permission bits that apply to user and group `id` (no supplementary groups).
mode_t bitsFor(const struct stat& status, uid_t id)
{
    // The first class that matches decides alone, as in the kernel: an owner of a 0077 file gets 0
    // here, even though others get 7.
    if (status.st_uid == id) {
        return (status.st_mode >> 6) & 7;
    }
    if (status.st_gid == id) {
        return (status.st_mode >> 3) & 7;
    }
    return status.st_mode & 7;
}

}  // namespace

int dropPrivileges(uid_t id)
{
    // The user id goes last, because giving up root takes away the right to change the groups.
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
        return errno;
    }
    return 0;
}

int dropPrivilegesKeeping(uid_t id, int capability)
{
    // Without this flag, leaving uid 0 clears the permitted capabilities and capset could not
    // bring one back.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        return errno;
    }
    const int dropped = dropPrivileges(id);
    if (dropped != 0) {
        return dropped;
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2] = {};
    // Version 3 spreads the capabilities over two 32-bit words: number 33 is bit 1 of data[1].
    // Words and bits left at zero are dropped.
    data[capability / 32].effective = 1u << (capability % 32);
    data[capability / 32].permitted = 1u << (capability % 32);
    if (syscall(SYS_capset, &header, data) != 0) {
        return errno;
    }
    return 0;
}

std::string whyNotExecutable(const std::string& path, uid_t id)
{
    // Symbolic links need no permission of their own; the directories they lead through do.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return failure("resolving " + path);
    }
    const std::string real = resolved;
    std::vector<std::string> directories = {"/"};
    // Starts after the leading slash, since "/" is already listed: "/a/b/c" adds "/a" and "/a/b",
    // but not the file itself.
    for (size_t slash = real.find('/', 1); slash != std::string::npos; slash = real.find('/', slash + 1)) {
        directories.push_back(real.substr(0, slash));
    }
    const std::string user = "uid " + std::to_string(id);
    for (const std::string& directory : directories) {
        struct stat status {};
        if (stat(directory.c_str(), &status) != 0) {
            return failure("stat " + directory);
        }
        if ((bitsFor(status, id) & 1) == 0) {
            return directory + " is mode " + octal(status.st_mode) + ", owned by " +
                   std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + "; " + user +
                   " cannot search it";
        }
    }
    struct stat status {};
    if (stat(real.c_str(), &status) != 0) {
        return failure("stat " + real);
    }
    // 5 is read (4) plus execute (1), and both must be present; mode 0711 fails for a user who is
    // neither owner nor group.
    if (!S_ISREG(status.st_mode) || (bitsFor(status, id) & 5) != 5) {
        return real + " is mode " + octal(status.st_mode) + "; " + user + " cannot read and execute it";
    }
    struct statvfs filesystem {};
    if (statvfs(real.c_str(), &filesystem) != 0) {
        return failure("statvfs " + real);
    }
    if ((filesystem.f_flag & ST_NOEXEC) != 0) {
        return real + " lies on a filesystem mounted noexec";
    }
    return "";
}

ReachableProgram::~ReachableProgram()
{
    remove();
}

std::string ReachableProgram::make(const std::string& program, const std::string& base, uid_t id,
                                   const std::vector<std::string>& companions)
{
    remove();
    // mkdtemp overwrites the X's in place, so the string holds the real name afterwards.
    std::string pattern = base + "/program.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return failure("creating a directory for a copy of " + program + " under " + base);
    }
    directory = pattern;
    // mkdtemp makes the directory 0700 for root alone.
    if (chmod(directory.c_str(), 0755) != 0) {
        // The message is built before remove(), which clears the directory name and may change
        // errno.
        const std::string why = failure("chmod 0755 " + directory);
        remove();
        return why;
    }
    const std::string target = directory + "/" + std::filesystem::path(program).filename().string();
    std::error_code error;
    std::filesystem::copy_file(program, target, error);
    if (error) {
        remove();
        return "copying " + program + " to " + target + ": " + error.message();
    }
    if (chmod(target.c_str(), 0755) != 0) {
        const std::string why = failure("chmod 0755 " + target);
        remove();
        return why;
    }
    for (const std::string& companion : companions) {
        const std::string beside = directory + "/" + std::filesystem::path(companion).filename().string();
        // Without an overwrite option copy_file fails on an existing file, so companions need file
        // names distinct from each other and from the program.
        std::filesystem::copy_file(companion, beside, error);
        if (error || chmod(beside.c_str(), 0644) != 0) {
            const std::string why = "copying " + companion + " to " + beside + ": " +
                                    (error ? error.message() : std::string(strerror(errno)));
            remove();
            return why;
        }
    }
    // This also checks the directories above base, which the chmod calls here do not touch.
    const std::string why = whyNotExecutable(target, id);
    if (!why.empty()) {
        remove();
        return "uid " + std::to_string(id) + " cannot execute the copy of " + program + ": " + why;
    }
    copy = target;
    return "";
}

void ReachableProgram::remove()
{
    if (!directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    directory.clear();
    copy.clear();
}

}  // namespace testsupport
