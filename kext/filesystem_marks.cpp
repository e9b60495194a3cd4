#include "kext/filesystem_marks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kext/standin_log.h"

namespace {

constexpr uint64_t ALL_EVENT_BITS = FAN_OPEN | FAN_OPEN_PERM | FAN_ACCESS | FAN_ACCESS_PERM |
                                    FAN_MODIFY | FAN_CLOSE_WRITE | FAN_OPEN_EXEC |
                                    FAN_OPEN_EXEC_PERM | FAN_ONDIR;

uint64_t registrationBits(const KextRegistration& registration)
{
    const uint64_t mask = fanotifyMaskForFlags(registration.flags);
    return mask == 0 || registration.matchPath.empty() ? 0 : mask | FAN_ONDIR;
}

void countBits(FilesystemMark* mark, uint64_t bits, bool up)
{
    for (int bit = 0; bit < 64; ++bit) {
        if (bits & (uint64_t{1} << bit)) {
            mark->bitCounts[bit] += up ? 1 : -1;
        }
    }
}

// The nearest existing directory at or above `path`: a path that is not there yet is watched on
// the filesystem that would hold it.
std::string existingAnchor(const std::string& path)
{
    std::string candidate = path;
    while (true) {
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                return candidate;
            }
        }
        const size_t slash = candidate.find_last_of('/');
        if (slash == std::string::npos || candidate == "/") {
            return "/";
        }
        candidate = slash == 0 ? "/" : candidate.substr(0, slash);
    }
}

// The anchor is an O_PATH descriptor, which fanotify_mark refuses as the marked object itself but
// accepts as the directory of a relative lookup. An O_PATH open raises no fanotify event.
int changeMark(int group, unsigned int action, uint64_t mask, int anchor)
{
    return fanotify_mark(group, action | FAN_MARK_FILESYSTEM, mask, anchor, ".");
}

// Brings the kernel's mark of one filesystem in line with its counts; removes it with its last
// registration. 0, or -1 when the kernel refused a change (logged; retried by the next one).
int syncMark(FanotifyMarks* marks, std::map<dev_t, FilesystemMark>::iterator found)
{
    FilesystemMark& mark = found->second;
    if (mark.registrations == 0) {
        int result = 0;
        if (mark.mask != 0 &&
            changeMark(marks->group, FAN_MARK_REMOVE, ALL_EVENT_BITS, mark.anchor) != 0 &&
            errno != ENOENT) {
            KEXT_ERROR("cannot remove a filesystem mark: %s", strerror(errno));
            result = -1;
        }
        close(mark.anchor);
        marks->marks.erase(found);
        return result;
    }
    uint64_t want = 0;
    for (int bit = 0; bit < 64; ++bit) {
        if (mark.bitCounts[bit] > 0) {
            want |= uint64_t{1} << bit;
        }
    }
    if ((want & ~mark.mask) != 0) {
        if (changeMark(marks->group, FAN_MARK_ADD, want & ~mark.mask, mark.anchor) != 0) {
            KEXT_ERROR("cannot mark the filesystem of %s: %s", mark.anchorPath.c_str(), strerror(errno));
            return -1;
        }
        mark.mask |= want;
    }
    if ((mark.mask & ~want) != 0) {
        if (changeMark(marks->group, FAN_MARK_REMOVE, mark.mask & ~want, mark.anchor) != 0 &&
            errno != ENOENT) {
            KEXT_ERROR("cannot narrow the mark of %s: %s", mark.anchorPath.c_str(), strerror(errno));
            return -1;
        }
        mark.mask = want;
    }
    return 0;
}

}  // namespace

int openFanotifyGroup(FanotifyMarks* marks)
{
    marks->group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    return marks->group >= 0 ? 0 : -1;
}

int addRegistrationMark(FanotifyMarks* marks, KextRegistration* registration)
{
    registration->markMask = 0;
    const uint64_t bits = registrationBits(*registration);
    if (bits == 0) {
        return 0;
    }
    const std::string anchor = existingAnchor(registration->matchPath);
    struct stat info;
    struct statfs filesystem;
    if (stat(anchor.c_str(), &info) != 0 || statfs(anchor.c_str(), &filesystem) != 0) {
        KEXT_ERROR("cannot watch %s: %s", registration->path.c_str(), strerror(errno));
        return -1;
    }
    // The stand-in reads /proc/<pid>/status while it answers permission events; a mark on
    // /proc would make it wait on itself.
    if (filesystem.f_type == PROC_SUPER_MAGIC) {
        KEXT_ERROR("refusing to watch %s: it is on /proc", registration->path.c_str());
        return -1;
    }
    auto found = marks->marks.find(info.st_dev);
    if (found == marks->marks.end()) {
        const int descriptor = open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) {
            KEXT_ERROR("cannot open %s to watch it: %s", anchor.c_str(), strerror(errno));
            return -1;
        }
        found = marks->marks.emplace(info.st_dev, FilesystemMark{}).first;
        found->second.anchor = descriptor;
        found->second.anchorPath = anchor;
    }
    FilesystemMark& mark = found->second;
    ++mark.registrations;
    countBits(&mark, bits, true);
    registration->markDevice = info.st_dev;
    registration->markMask = bits;
    return syncMark(marks, found);
}

void dropRegistrationMark(FanotifyMarks* marks, KextRegistration* registration)
{
    if (registration->markMask == 0) {
        return;
    }
    auto found = marks->marks.find(registration->markDevice);
    const uint64_t bits = registration->markMask;
    registration->markMask = 0;
    if (found == marks->marks.end()) {
        return;
    }
    countBits(&found->second, bits, false);
    --found->second.registrations;
    syncMark(marks, found);
}

int changeRegistrationMark(FanotifyMarks* marks, KextRegistration* registration)
{
    const uint64_t bits = registrationBits(*registration);
    auto found = marks->marks.find(registration->markDevice);
    if (registration->markMask == 0 || found == marks->marks.end()) {
        return addRegistrationMark(marks, registration);
    }
    if (bits == 0) {
        dropRegistrationMark(marks, registration);
        return 0;
    }
    countBits(&found->second, bits, true);
    countBits(&found->second, registration->markMask, false);
    registration->markMask = bits;
    return syncMark(marks, found);
}

void clearRegistrationMarks(FanotifyMarks* marks)
{
    if (marks->group >= 0) {
        fanotify_mark(marks->group, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    }
    for (auto& [device, mark] : marks->marks) {
        close(mark.anchor);
    }
    marks->marks.clear();
}

void closeFanotifyGroup(FanotifyMarks* marks)
{
    clearRegistrationMarks(marks);
    if (marks->group >= 0) {
        close(marks->group);
        marks->group = -1;
    }
}
