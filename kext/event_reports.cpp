// SPDX-License-Identifier: Apache-2.0
#include "kext/event_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/protocol.h"
#include "kext/descriptor_paths.h"
#include "wire/kernel_forms.h"

namespace {

// Turns one fanotify event into the facts of a report, then into an encoded report for one
// registration. The read functions take the path and file numbers from the event's descriptor and
// the real uid from /proc. sendEventReport works on a copy of those facts, so one set can serve
// several registrations in turn.
constexpr const char DELETED_MARK[] = " (deleted)";
constexpr int32_t PRESENCE_BITS = EVENT_HAS_PROCESS | EVENT_HAS_DETAILS | EVENT_HAS_PATH | EVENT_HAS_NEW_PATH;

}  // namespace

int readEventPath(int eventFd, std::string* path)
{
    if (readDescriptorPath(eventFd, path) != 0) {
        return -1;
    }
    const size_t markLength = sizeof DELETED_MARK - 1;
    struct stat info;
    // A living file may really be named "x (deleted)", so the ending is cut only when fstat also
    // counts no links: "/tmp/a (deleted)" with st_nlink 0 becomes "/tmp/a".
    if (path->size() > markLength &&
        path->compare(path->size() - markLength, markLength, DELETED_MARK) == 0 &&
        fstat(eventFd, &info) == 0 && info.st_nlink == 0) {
        path->resize(path->size() - markLength);
    }
    if (path->empty() || (*path)[0] != '/') {
        // Pipes, sockets and anonymous files have no path in the filesystem.
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int readEventFile(int eventFd, EventFacts* facts)
{
    struct stat info;
    if (fstat(eventFd, &info) != 0) {
        return -1;
    }
    // The form carries 32 bits, so only the low half is kept: inode 0x100000002 is reported as 2.
    facts->device = static_cast<int32_t>(static_cast<uint32_t>(info.st_dev));
    facts->inode = static_cast<int32_t>(static_cast<uint32_t>(info.st_ino));
    facts->mode = static_cast<int32_t>(info.st_mode);
    return 0;
}

int32_t readRealUid(int32_t pid)
{
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/status", pid);
    // /proc is never marked, so this open raises no event that the stand-in would have to answer.
    const int proc = procFolder();
    // Skips the six characters of "/proc/", so "/proc/42/status" is opened as "42/status" relative
    // to the kept folder.
    const int fd = proc >= 0 ? openat(proc, name + sizeof "/proc/" - 1, O_RDONLY | O_CLOEXEC)
                             : open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[4096];
    size_t used = 0;
    ssize_t got = 0;
    while (used < sizeof text - 1 && (got = read(fd, text + used, sizeof text - 1 - used)) > 0) {
        used += static_cast<size_t>(got);
    }
    close(fd);
    text[used] = '\0';
    // The leading newline ties the match to a line's start; the first number after the five
    // matched characters is the real uid.
    const char* line = strstr(text, "\nUid:");
    if (line == nullptr) {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    const long uid = strtol(line + 5, &end, 10);
    // -1 means failure, so a uid above INT32_MAX, such as 4294967294, also gives -1 rather than
    // wrapping negative.
    if (end == line + 5 || errno != 0 || uid < 0 || uid > INT32_MAX) {
        return -1;
    }
    return static_cast<int32_t>(uid);
}

int32_t reportFlags(int32_t registrationFlags, int32_t kinds, bool below, bool withAuthorization)
{
    // Both masks keep stray bits of either word from setting other flags.
    int32_t flags = (kinds & EVENT_KIND_MASK) | (registrationFlags & PRESENCE_BITS);
    if ((registrationFlags & EVENT_HAS_PROCESS) != 0) {
        flags |= registrationFlags & EVENT_WANTS_EXEC_PATH;
    }
    if (withAuthorization) {
        flags |= EVENT_HAS_AUTH_ID;
    }
    if (below) {
        flags |= EVENT_PATH_SCOPE;
    }
    return flags;
}

int sendEventReport(MessageSender* sender, const KextRegistration& registration,
                    const EventFacts& facts, int32_t kinds, bool below, bool withAuthorization,
                    int32_t authId)
{
    KernelEventReport report = facts;
    report.registrationId = registration.id;
    report.flags = reportFlags(registration.flags, kinds, below, withAuthorization);
    // Stored even without an authorization; EVENT_HAS_AUTH_ID tells whether it counts.
    report.authId = authId;
    return sendForm(sender, encodeEventReport(report));
}
