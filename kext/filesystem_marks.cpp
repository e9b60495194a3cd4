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

struct WantedMark {
    std::string anchorPath;
    uint64_t mask = 0;
};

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

}  // namespace

int openFanotifyGroup(FanotifyMarks* marks)
{
    marks->group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    return marks->group >= 0 ? 0 : -1;
}

int applyRegistrationMarks(FanotifyMarks* marks, const std::vector<KextRegistration>& table)
{
    std::map<dev_t, WantedMark> wanted;
    for (const KextRegistration& registration : table) {
        const uint64_t mask = fanotifyMaskForFlags(registration.flags);
        if (mask == 0 || registration.matchPath.empty()) {
            continue;
        }
        const std::string anchor = existingAnchor(registration.matchPath);
        struct stat info;
        struct statfs filesystem;
        if (stat(anchor.c_str(), &info) != 0 || statfs(anchor.c_str(), &filesystem) != 0) {
            KEXT_ERROR("cannot watch %s: %s", registration.path.c_str(), strerror(errno));
            continue;
        }
        // The stand-in reads /proc/<pid>/status while it answers permission events; a mark on
        // /proc would make it wait on itself.
        if (filesystem.f_type == PROC_SUPER_MAGIC) {
            KEXT_ERROR("refusing to watch %s: it is on /proc", registration.path.c_str());
            continue;
        }
        WantedMark& mark = wanted[info.st_dev];
        if (mark.anchorPath.empty()) {
            mark.anchorPath = anchor;
        }
        mark.mask |= mask | FAN_ONDIR;
    }

    int result = 0;
    for (auto& [device, want] : wanted) {
        auto found = marks->marks.find(device);
        if (found == marks->marks.end()) {
            const int anchor = open(want.anchorPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (anchor < 0) {
                KEXT_ERROR("cannot open %s to watch it: %s", want.anchorPath.c_str(), strerror(errno));
                result = -1;
                continue;
            }
            found = marks->marks.emplace(device, FilesystemMark{anchor, 0}).first;
        }
        FilesystemMark& mark = found->second;
        if (mark.mask == want.mask) {
            continue;
        }
        if ((want.mask & ~mark.mask) != 0 &&
            changeMark(marks->group, FAN_MARK_ADD, want.mask & ~mark.mask, mark.anchor) != 0) {
            KEXT_ERROR("cannot mark the filesystem of %s: %s", want.anchorPath.c_str(), strerror(errno));
            result = -1;
            continue;
        }
        if ((mark.mask & ~want.mask) != 0 &&
            changeMark(marks->group, FAN_MARK_REMOVE, mark.mask & ~want.mask, mark.anchor) != 0 &&
            errno != ENOENT) {
            KEXT_ERROR("cannot narrow the mark of %s: %s", want.anchorPath.c_str(), strerror(errno));
            result = -1;
        }
        mark.mask = want.mask;
    }

    for (auto it = marks->marks.begin(); it != marks->marks.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        if (changeMark(marks->group, FAN_MARK_REMOVE, ALL_EVENT_BITS, it->second.anchor) != 0 &&
            errno != ENOENT) {
            KEXT_ERROR("cannot remove a filesystem mark: %s", strerror(errno));
            result = -1;
        }
        close(it->second.anchor);
        it = marks->marks.erase(it);
    }
    return result;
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
