// SPDX-License-Identifier: Apache-2.0
#include "kext/filesystem_marks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/protocol.h"
#include "core/unique_fd.h"
#include "kext/descriptor_paths.h"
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

constexpr uint64_t PERMISSION_EVENT_BITS = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;

// The permission bits of a registration that a move on its filesystem could bring a file
// within reach of, all of a gated registration's: a folder moved below a gated folder keeps its
// ignore mark until the move's notification is read, and a file moved to a registered name may
// be opened first by another name in an ignored folder.
uint64_t unignorableBits(const KextRegistration& registration, uint64_t bits)
{
    if ((registration.flags & EVENT_HAS_AUTH_ID) == 0) {
        return 0;
    }
    return bits & PERMISSION_EVENT_BITS;
}

// Of a registration's bits, those its filesystem's mark needs: all of them, but the loader's open
// of a registered file whose exec is gated (and not its open), which the file's own mark takes
// alone (it would bring every open on the filesystem to the stand-in).
uint64_t filesystemBits(const KextRegistration& registration, uint64_t bits, bool fileMarked)
{
    if (fileMarked && gatesExec(registration.flags) && (registration.flags & EVENT_KIND_OPEN) == 0) {
        return bits & ~uint64_t{FAN_OPEN_PERM};
    }
    return bits;
}

// Filesystems of the kernel's own (sysfs, cgroups, debugfs and the like).
bool isKernelFilesystem(long type)
{
    switch (static_cast<unsigned long>(type)) {
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case NSFS_MAGIC:
    case 0x19800202UL:  // mqueue
    case 0x62656570UL:  // configfs
    case 0x65735543UL:  // fusectl
    case 0x42494e4dUL:  // binfmt_misc
    case 0x0187UL:      // autofs
    case 0xf97cff8cUL:  // selinuxfs
        return true;
    default:
        return false;
    }
}

bool namesRegularFile(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void countBits(uint32_t* bitCounts, uint64_t bits, bool up)
{
    for (int bit = 0; bit < 64; ++bit) {
        if (bits & (uint64_t{1} << bit)) {
            bitCounts[bit] += up ? 1 : -1;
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

// Changes a filesystem's mark through its anchor, an O_PATH descriptor (which fanotify_mark
// refuses as the marked object itself but accepts as the directory of a relative lookup; an
// O_PATH open raises no fanotify event), or for a mark that keeps none (a filesystem mounted
// below a watched path, which an open descriptor would keep from being unmounted) through its
// mount point, as long as that still leads to the filesystem.
int changeFilesystemMark(int group, unsigned int action, uint64_t mask, const FilesystemMark& mark, dev_t device)
{
    if (mark.anchor) {
        return fanotify_mark(group, action | FAN_MARK_FILESYSTEM, mask, mark.anchor.get(), ".");
    }
    struct stat info;
    if (stat(mark.anchorPath.c_str(), &info) != 0 || info.st_dev != device) {
        errno = ENOENT;  // unmounted: its marks went with it
        return -1;
    }
    return fanotify_mark(group, action | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, mark.anchorPath.c_str());
}

uint64_t wantedBits(const uint32_t* bitCounts)
{
    uint64_t want = 0;
    for (int bit = 0; bit < 64; ++bit) {
        if (bitCounts[bit] > 0) {
            want |= uint64_t{1} << bit;
        }
    }
    return want;
}

// No folder is ignored from now on (logged once): every event on a watched filesystem comes to
// the stand-in.
void disableIgnoreMarks(FanotifyMarks* marks, int error)
{
    if (marks->ignoreUnavailable) {
        return;
    }
    KEXT_WARNING("cannot keep unwatched folders out of the file events (%s): every event on a watched "
                 "filesystem comes to the stand-in",
                 strerror(error));
    marks->ignoreUnavailable = true;
    removeIgnoreMarks(marks);
}

// Brings the kernel's mark of one filesystem in line with its counts; removes it with its last
// registration. 0, or -1 when the kernel refused a change (logged; retried by the next one).
int syncMark(FanotifyMarks* marks, std::map<dev_t, FilesystemMark>::iterator found)
{
    FilesystemMark& mark = found->second;
    if (mark.registrations == 0) {
        // Ignore marks of a filesystem nobody watches are no use, and each costs its folder's
        // opens the kernel's look at the parent.
        removeIgnoreMarks(marks);
        mark.views.clear();
        int result = 0;
        if (mark.mask != 0 &&
            changeFilesystemMark(marks->group.get(), FAN_MARK_REMOVE, ALL_EVENT_BITS, mark, found->first) != 0 &&
            errno != ENOENT) {
            KEXT_ERROR("cannot remove a filesystem mark: %s", strerror(errno));
            result = -1;
        }
        if (marks->moveGroup.get() >= 0) {
            changeFilesystemMark(marks->moveGroup.get(), FAN_MARK_REMOVE, FAN_MOVED_TO | FAN_ONDIR, mark, found->first);
        }
        marks->marks.erase(found);
        return result;
    }
    const uint64_t want = wantedBits(mark.bitCounts);
    if ((want & ~mark.mask) != 0) {
        if (changeFilesystemMark(marks->group.get(), FAN_MARK_ADD, want & ~mark.mask, mark, found->first) != 0) {
            KEXT_ERROR("cannot mark the filesystem of %s: %s", mark.anchorPath.c_str(), strerror(errno));
            return -1;
        }
        mark.mask |= want;
    }
    if ((mark.mask & ~want) != 0) {
        if (changeFilesystemMark(marks->group.get(), FAN_MARK_REMOVE, mark.mask & ~want, mark, found->first) != 0 &&
            errno != ENOENT) {
            KEXT_ERROR("cannot narrow the mark of %s: %s", mark.anchorPath.c_str(), strerror(errno));
            return -1;
        }
        mark.mask = want;
        // An ignore mask carries only the bits its filesystem's mark asks for now.
        removeIgnoreMarks(marks);
    }
    return 0;
}

// An O_PATH descriptor is refused as the marked object itself; its /proc/self/fd link leads to
// the inode however the file has been renamed since.
int changeFileMark(int group, unsigned int action, uint64_t mask, int handle)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
    return fanotify_mark(group, action, mask, AT_FDCWD, link);
}

using FileMarks = std::map<std::pair<dev_t, ino_t>, FileMark>;

// Has the main group ignore on this inode what the file group sees of it. A file mark whose
// ignore the kernel refuses stays with ignored 0: both groups raise events then, and the file
// group reports only the other names.
void ignoreFileInMainGroup(FanotifyMarks* marks, FileMark* mark)
{
    const uint64_t missing = mark->mask & ~mark->ignored;
    if (missing == 0 || marks->ignoreUnavailable) {
        return;
    }
    if (changeFileMark(marks->group.get(), FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, missing, mark->handle.get()) == 0) {
        mark->ignored |= missing;
    }
}

void syncFileMark(FanotifyMarks* marks, FileMarks::iterator found)
{
    FileMark& mark = found->second;
    const uint64_t want = mark.ids.empty() ? 0 : wantedBits(mark.bitCounts);
    if ((want & ~mark.mask) != 0) {
        if (changeFileMark(marks->fileGroup.get(), FAN_MARK_ADD, want & ~mark.mask, mark.handle.get()) != 0) {
            KEXT_ERROR("cannot mark a registered file: %s", strerror(errno));
        } else {
            mark.mask |= want;
        }
    }
    // A bit going: the main group sees it again before the file group stops seeing it; a bit
    // coming: the main group ignores it once the file group sees it. Never neither of them.
    const uint64_t going = mark.mask & ~want;
    if ((mark.ignored & going) != 0) {
        changeFileMark(marks->group.get(), FAN_MARK_REMOVE | FAN_MARK_IGNORE, mark.ignored & going, mark.handle.get());
        mark.ignored &= ~going;
    }
    if (going != 0) {
        if (changeFileMark(marks->fileGroup.get(), FAN_MARK_REMOVE, going, mark.handle.get()) != 0 && errno != ENOENT) {
            KEXT_ERROR("cannot narrow the mark of a registered file: %s", strerror(errno));
        }
        mark.mask = want;
    }
    ignoreFileInMainGroup(marks, &mark);
    if (mark.ids.empty()) {
        marks->files.erase(found);
    }
}

// Marks the inode of a registered file in the file group. A path that is missing or names a
// directory gets no file mark: its events come through the filesystem mark alone.
void addFileMark(FanotifyMarks* marks, KextRegistration* registration, uint64_t bits)
{
    registration->fileMask = 0;
    bits &= ~uint64_t{FAN_ONDIR};
    if (bits == 0 || marks->fileGroup.get() < 0) {
        return;
    }
    if (marks->files.size() >= marks->fileMarkLimit) {
        if (!marks->fileMarkLimitLogged) {
            KEXT_WARNING("more than %zu registered files: further ones are watched by their names only, not "
                         "under their other names",
                         marks->fileMarkLimit);
            marks->fileMarkLimitLogged = true;
        }
        return;
    }
    // An O_PATH open raises no fanotify event.
    const int handle = open(registration->matchPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return;
    }
    struct stat info;
    if (fstat(handle, &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
        close(handle);
        return;
    }
    auto [found, added] = marks->files.try_emplace({info.st_dev, info.st_ino});
    if (added) {
        found->second.handle.reset(handle);
    } else {
        close(handle);
    }
    found->second.ids.push_back(registration->id);
    countBits(found->second.bitCounts, bits, true);
    registration->fileDevice = info.st_dev;
    registration->fileInode = info.st_ino;
    registration->fileMask = bits;
    syncFileMark(marks, found);
}

void dropFileMark(FanotifyMarks* marks, KextRegistration* registration)
{
    if (registration->fileMask == 0) {
        return;
    }
    const uint64_t bits = registration->fileMask;
    registration->fileMask = 0;
    auto found = marks->files.find({registration->fileDevice, registration->fileInode});
    if (found == marks->files.end()) {
        return;
    }
    std::vector<int32_t>& ids = found->second.ids;
    auto id = std::find(ids.begin(), ids.end(), registration->id);
    if (id == ids.end()) {
        return;
    }
    ids.erase(id);
    countBits(found->second.bitCounts, bits, false);
    syncFileMark(marks, found);
}

}  // namespace

int openFanotifyGroup(FanotifyMarks* marks)
{
    // The changes of names: a notification group as the move group, made only once a
    // registration asks for them, on a descriptor number reserved now among the lowest, so that
    // it is closed after the permission groups however the stand-in ends (see the header).
    const int namespaceGroup = reserveNamespaceGroup(&marks->namespaces) == 0 ? marks->namespaces.reserved.get() : -1;
    // Without it no folder is ignored. Opened before the permission groups, so that it holds a
    // lower descriptor than they (see the header).
    const int moveGroup =
        fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    const int moveError = errno;
    const int fileGroup = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    const int group = fileGroup < 0 ? -1
                                    : fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group < 0) {
        const int error = errno;
        for (const int opened : {fileGroup, moveGroup}) {
            if (opened >= 0) {
                close(opened);
            }
        }
        closeNamespaceGroup(&marks->namespaces);
        errno = error;
        return -1;
    }
    assert(group > fileGroup && (moveGroup < 0 || fileGroup > moveGroup) &&
           (namespaceGroup < 0 || fileGroup > namespaceGroup));
    marks->group.reset(group);
    marks->fileGroup.reset(fileGroup);
    marks->moveGroup.reset(moveGroup);
    // Half the descriptors for registered files at most, the rest for events and sessions.
    struct rlimit limit;
    marks->fileMarkLimit = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<size_t>(limit.rlim_cur / 2) : 512;
    if (marks->moveGroup.get() < 0) {
        disableIgnoreMarks(marks, moveError);
    }
    watchMountTable(marks);
    // Read now, before anything is marked: its read opens the stand-in's own executable, which a
    // gated mark would make it wait on itself for.
    ownInterpreter();
    return 0;
}

namespace {

// Adds a user of the view that `descriptor` (an O_PATH folder on the marked filesystem) is
// reached through; the descriptor is kept by a new view or closed. The view's mount id, or 0.
// `readable` (the same folder open for reading, or -1) is kept by a new view or closed.
uint64_t addView(FilesystemMark* mark, int descriptor, int readable, bool keep)
{
    MountOf mount;
    if (mountOfDescriptor(descriptor, &mount) != 0) {
        close(descriptor);
        if (readable >= 0) {
            close(readable);
        }
        return 0;
    }
    for (MountView& view : mark->views) {
        if (view.mountId == mount.mountId) {
            ++view.users;
            close(descriptor);
            if (!view.readable) {
                view.readable.reset(readable);
            } else if (readable >= 0) {
                close(readable);
            }
            return view.mountId;
        }
    }
    if (!keep) {
        // Known by its id alone: a descriptor would keep its filesystem from being unmounted.
        close(descriptor);
        descriptor = -1;
    }
    mark->views.push_back(MountView{mount.mountId, UniqueFd(descriptor), 1, UniqueFd(readable)});
    return mount.mountId;
}

void dropView(FilesystemMark* mark, uint64_t mountId)
{
    for (auto view = mark->views.begin(); view != mark->views.end(); ++view) {
        if (view->mountId == mountId && --view->users == 0) {
            mark->views.erase(view);
            return;
        }
    }
}

// Counts `bits` (of which `unignorable` no ignore mark may carry) on the filesystem of the
// folder `anchor` and adds a user of its view. 0 with *device and *view; -1 (logged) when the
// filesystem cannot be watched, and then nothing was counted.
int countOnFilesystem(FanotifyMarks* marks, const std::string& anchor, const std::string& what, uint64_t bits,
                      uint64_t unignorable, dev_t* device, uint64_t* view, bool pin = true)
{
    // An O_PATH open raises no fanotify event.
    const int descriptor = open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    struct statfs filesystem;
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || fstatfs(descriptor, &filesystem) != 0) {
        KEXT_ERROR("cannot watch %s: %s", what.c_str(), strerror(errno));
        if (descriptor >= 0) {
            close(descriptor);
        }
        return -1;
    }
    // The stand-in reads /proc/<pid>/status while it answers permission events; a mark on
    // /proc would make it wait on itself.
    if (filesystem.f_type == PROC_SUPER_MAGIC) {
        if (pin) {
            KEXT_ERROR("refusing to watch %s: it is on /proc", what.c_str());
        }
        close(descriptor);
        return -1;
    }
    // The kernel's own filesystems mounted below a watched path hold no files of anyone's.
    if (!pin && isKernelFilesystem(filesystem.f_type)) {
        close(descriptor);
        return -1;
    }
    auto found = marks->marks.find(info.st_dev);
    if (found == marks->marks.end()) {
        const int markAnchor = pin ? open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : descriptor;
        if (markAnchor < 0) {
            KEXT_ERROR("cannot open %s to watch it: %s", anchor.c_str(), strerror(errno));
            close(descriptor);
            return -1;
        }
        found = marks->marks.emplace(info.st_dev, FilesystemMark{}).first;
        found->second.anchor.reset(markAnchor);
        found->second.anchorPath = anchor;
        found->second.fsid = filesystem.f_fsid;
        // Folders moved on this filesystem end the ignore marks; where that cannot be watched,
        // no folder is ignored.
        if (marks->moveGroup.get() >= 0 &&
            fanotify_mark(marks->moveGroup.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_MOVED_TO | FAN_ONDIR, markAnchor,
                          ".") != 0) {
            disableIgnoreMarks(marks, errno);
        }
        if (!pin) {
            // Marked by its mount point from now on; the descriptor stays the view's.
            (void)found->second.anchor.release();
        }
    }
    FilesystemMark& mark = found->second;
    // A folder is opened for reading only while the mark gates no open: the stand-in would wait
    // on its own open otherwise.
    const int readable = pin && (mark.mask & FAN_OPEN_PERM) == 0 && !marks->othersGate
                             ? open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
    ++mark.registrations;
    countBits(mark.bitCounts, bits, true);
    if ((unignorable & ~wantedBits(mark.unignorableCounts)) != 0) {
        // Ignore marks made so far may carry these bits.
        removeIgnoreMarks(marks);
    }
    countBits(mark.unignorableCounts, unignorable, true);
    *device = info.st_dev;
    *view = addView(&mark, descriptor, readable, pin);
    if (syncMark(marks, found) != 0) {
        KEXT_ERROR("cannot watch %s", what.c_str());
        countBits(mark.bitCounts, bits, false);
        countBits(mark.unignorableCounts, unignorable, false);
        dropView(&mark, *view);
        --mark.registrations;
        syncMark(marks, found);
        return -1;
    }
    return 0;
}

void uncountOnFilesystem(FanotifyMarks* marks, dev_t device, uint64_t view, uint64_t bits, uint64_t unignorable)
{
    auto found = marks->marks.find(device);
    if (found == marks->marks.end()) {
        return;
    }
    countBits(found->second.bitCounts, bits, false);
    countBits(found->second.unignorableCounts, unignorable, false);
    dropView(&found->second, view);
    --found->second.registrations;
    syncMark(marks, found);
}

// Recounts `from` bits as `to` bits on one filesystem, the new ones first. 0 or -1.
int recountOnFilesystem(FanotifyMarks* marks, dev_t device, uint64_t from, uint64_t fromUnignorable, uint64_t to,
                        uint64_t toUnignorable)
{
    auto found = marks->marks.find(device);
    if (found == marks->marks.end()) {
        return -1;
    }
    FilesystemMark& mark = found->second;
    countBits(mark.bitCounts, to, true);
    countBits(mark.bitCounts, from, false);
    if ((toUnignorable & ~wantedBits(mark.unignorableCounts)) != 0) {
        removeIgnoreMarks(marks);
    }
    countBits(mark.unignorableCounts, toUnignorable, true);
    countBits(mark.unignorableCounts, fromUnignorable, false);
    return syncMark(marks, found);
}

void dropCoveredMarks(FanotifyMarks* marks, KextRegistration* registration)
{
    for (const KextRegistration::CoveredMark& covered : registration->covered) {
        uncountOnFilesystem(marks, covered.device, covered.view, registration->markMask, registration->markUnignorable);
    }
    registration->covered.clear();
}

}  // namespace

int addRegistrationMark(FanotifyMarks* marks, KextRegistration* registration)
{
    registration->markMask = 0;
    registration->fileMask = 0;
    registration->markUnignorable = 0;
    registration->covered.clear();
    // Whatever the new registration reaches must not stay ignored.
    removeIgnoreMarks(marks);
    const uint64_t full = registrationBits(*registration);
    if (full == 0) {
        return 0;
    }
    uint64_t bits = filesystemBits(*registration, full, namesRegularFile(registration->matchPath));
    const std::string anchor = existingAnchor(registration->matchPath);
    dev_t device = 0;
    uint64_t view = 0;
    uint64_t unignorable = unignorableBits(*registration, bits);
    if (countOnFilesystem(marks, anchor, registration->path, bits, unignorable, &device, &view) != 0) {
        return -1;
    }
    registration->markDevice = device;
    registration->markMask = bits;
    registration->markView = view;
    registration->markUnignorable = unignorable;
    addFileMark(marks, registration, full);
    if (registration->fileMask == 0 && bits != full) {
        // No file mark after all: the filesystem's mark takes the loader's open.
        const uint64_t wider = unignorableBits(*registration, full);
        if (recountOnFilesystem(marks, device, bits, unignorable, full, wider) != 0) {
            registration->markMask = full;
            registration->markUnignorable = wider;
            return -1;
        }
        registration->markMask = full;
        registration->markUnignorable = wider;
    }
    coverMountsOf(marks, registration);
    return 0;
}

void dropRegistrationMark(FanotifyMarks* marks, KextRegistration* registration)
{
    dropFileMark(marks, registration);
    if (registration->markMask == 0) {
        return;
    }
    dropCoveredMarks(marks, registration);
    const uint64_t bits = registration->markMask;
    registration->markMask = 0;
    uncountOnFilesystem(marks, registration->markDevice, registration->markView, bits,
                        registration->markUnignorable);
    registration->markUnignorable = 0;
}

int changeRegistrationMark(FanotifyMarks* marks, KextRegistration* registration)
{
    removeIgnoreMarks(marks);
    uint64_t bits = registrationBits(*registration);
    auto found = marks->marks.find(registration->markDevice);
    if (registration->markMask == 0 || found == marks->marks.end()) {
        return addRegistrationMark(marks, registration);
    }
    if (bits == 0) {
        dropRegistrationMark(marks, registration);
        return 0;
    }
    auto file = marks->files.find({registration->fileDevice, registration->fileInode});
    const bool fileMarked = registration->fileMask != 0 && file != marks->files.end();
    if (fileMarked) {
        const uint64_t fileBits = bits & ~uint64_t{FAN_ONDIR};
        countBits(file->second.bitCounts, fileBits, true);
        countBits(file->second.bitCounts, registration->fileMask, false);
        registration->fileMask = fileBits;
        syncFileMark(marks, file);
    }
    bits = filesystemBits(*registration, bits, fileMarked);
    const uint64_t unignorable = unignorableBits(*registration, bits);
    int result = recountOnFilesystem(marks, registration->markDevice, registration->markMask,
                                     registration->markUnignorable, bits, unignorable);
    for (const KextRegistration::CoveredMark& covered : registration->covered) {
        if (recountOnFilesystem(marks, covered.device, registration->markMask, registration->markUnignorable, bits,
                                unignorable) != 0) {
            result = -1;
        }
    }
    registration->markMask = bits;
    registration->markUnignorable = unignorable;
    return result;
}

void followRegisteredFile(FanotifyMarks* marks, KextRegistration* registration, dev_t device, ino_t inode)
{
    if (registration->markMask == 0 || marks->fileGroup.get() < 0) {
        return;
    }
    const bool marked = registration->fileMask != 0;
    if (marked && registration->fileDevice == device && registration->fileInode == inode) {
        return;
    }
    if (!marked && marks->files.size() >= marks->fileMarkLimit) {
        return;
    }
    dropFileMark(marks, registration);
    addFileMark(marks, registration, registrationBits(*registration));
}

void clearRegistrationMarks(FanotifyMarks* marks)
{
    if (marks->group.get() >= 0) {
        fanotify_mark(marks->group.get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    }
    for (auto& [device, mark] : marks->marks) {
        mark.anchor.reset();
        mark.views.clear();
    }
    marks->marks.clear();
    // The folders' ignore marks and the files': all inode marks of the main group.
    if (marks->group.get() >= 0) {
        fanotify_mark(marks->group.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    }
    marks->ignoreMarks = 0;
    if (marks->moveGroup.get() >= 0) {
        fanotify_mark(marks->moveGroup.get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    }
    clearNamespaceMarks(&marks->namespaces);
    if (marks->fileGroup.get() >= 0) {
        fanotify_mark(marks->fileGroup.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    }
    marks->files.clear();
}

void closeFanotifyGroup(FanotifyMarks* marks)
{
    clearRegistrationMarks(marks);
    // The groups in the kernel's order of visits (see the header).
    for (UniqueFd* group : {&marks->group, &marks->fileGroup, &marks->moveGroup, &marks->mountWatch}) {
        group->reset();
    }
    // A notification group, visited last: after the permission groups.
    closeNamespaceGroup(&marks->namespaces);
}

namespace {

// The bits an ignore mark on a folder of this filesystem carries (without the flags).
uint64_t ignorableBits(const FanotifyMarks* marks, const FilesystemMark& mark)
{
    uint64_t ignored = mark.mask & ~wantedBits(mark.unignorableCounts) & ~uint64_t{FAN_ONDIR};
    if (marks->execEverywhere) {
        ignored &= ~uint64_t{FAN_OPEN_EXEC | FAN_OPEN_EXEC_PERM};
    }
    return ignored;
}

}  // namespace

bool ignorableOn(const FanotifyMarks* marks, dev_t device)
{
    auto found = marks->marks.find(device);
    return found != marks->marks.end() && !marks->ignoreUnavailable && ignorableBits(marks, found->second) != 0;
}

void ignoreFolder(FanotifyMarks* marks, const std::string& folder)
{
    if (marks->ignoreUnavailable || marks->moveGroup.get() < 0) {
        return;
    }
    // The folder is marked through a descriptor whose path is checked once it is open: a name
    // swapped meanwhile for a link to a watched folder must not get that folder ignored.
    const UniqueFd handle(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!handle) {
        return;
    }
    std::string resolved;
    if (readDescriptorPath(handle.get(), &resolved) != 0 || resolved != folder) {
        return;
    }
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", handle.get());
    // The bits the folder's filesystem mark asks for now, but those that a move could bring
    // within reach of a gated registration: a folder moved keeps its ignore mark until the move's
    // notification is read, and an open right after the move must still be asked.
    struct stat info;
    auto filesystem = fstat(handle.get(), &info) == 0 ? marks->marks.find(info.st_dev) : marks->marks.end();
    if (filesystem == marks->marks.end()) {
        return;
    }
    uint64_t ignored = ignorableBits(marks, filesystem->second);
    if (ignored == 0) {
        return;
    }
    ignored |= FAN_EVENT_ON_CHILD | FAN_ONDIR;
    // A directory takes an ignore mask only with FAN_MARK_IGNORED_SURV_MODIFY (else EISDIR).
    const int result =
        fanotify_mark(marks->group.get(), FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE, ignored, AT_FDCWD, link);
    const int error = errno;
    if (result == 0) {
        ++marks->ignoreMarks;
        return;
    }
    if (error == ENOENT || error == ENOTDIR || error == EACCES || error == ENAMETOOLONG || error == EEXIST) {
        return;
    }
    // EINVAL: a kernel before 6.0; EOPNOTSUPP or EXDEV: a filesystem that takes no inode marks.
    disableIgnoreMarks(marks, error);
}

namespace {

// The path, in the stand-in's namespace, of the entry a notification names: its folder's file
// handle opened through a view of the filesystem whose id it carries, and the name. "" when it
// cannot be told.
std::string notifiedEntry(const FanotifyMarks* marks, const char* info, size_t length)
{
    fanotify_event_info_fid record;
    if (length < sizeof record + sizeof(file_handle)) {
        return std::string();
    }
    memcpy(&record, info, sizeof record);
    if (record.hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME || record.hdr.len > length) {
        return std::string();
    }
    file_handle header;
    memcpy(&header, info + sizeof record, sizeof header);
    const size_t handleSize = sizeof header + header.handle_bytes;
    if (sizeof record + handleSize >= record.hdr.len || header.handle_bytes > MAX_HANDLE_SZ) {
        return std::string();
    }
    alignas(file_handle) char space[sizeof(file_handle) + MAX_HANDLE_SZ];
    memcpy(space, info + sizeof record, handleSize);
    const char* name = info + sizeof record + handleSize;
    const size_t nameRoom = record.hdr.len - sizeof record - handleSize;
    const std::string entry(name, strnlen(name, nameRoom));
    for (const auto& [device, mark] : marks->marks) {
        if (memcmp(&mark.fsid, &record.fsid, sizeof mark.fsid) != 0) {
            continue;
        }
        for (const MountView& view : mark.views) {
            if (!view.readable) {
                continue;
            }
            UniqueFd folder(open_by_handle_at(view.readable.get(), reinterpret_cast<file_handle*>(space), O_PATH | O_CLOEXEC));
            std::string path = entryPathIn(std::move(folder), entry);
            if (!path.empty()) {
                return path;
            }
        }
    }
    return std::string();
}

}  // namespace

void readMoveEvents(FanotifyMarks* marks, RegistrationTable* registrations)
{
    bool moved = false;
    readFidEvents(marks->moveGroup.get(), INT_MAX, [&](const fanotify_event_metadata& event, const char* records, size_t length) {
        // A lost notification may have been a folder's move.
        moved = moved || (event.mask & (FAN_ONDIR | FAN_Q_OVERFLOW)) != 0;
        if ((event.mask & (FAN_ONDIR | FAN_Q_OVERFLOW)) != 0 || registrations == nullptr) {
            return;
        }
        // A file moved to a registered path is the registered file from now on.
        const std::string path = notifiedEntry(marks, records, length);
        auto ids = path.empty() ? registrations->byPath.end() : registrations->byPath.find(path);
        struct stat info;
        if (ids != registrations->byPath.end() && lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            const std::vector<int32_t> named = ids->second;
            for (const int32_t id : named) {
                if (KextRegistration* registration = findRegistration(registrations, id)) {
                    followRegisteredFile(marks, registration, info.st_dev, info.st_ino);
                }
            }
        }
    });
    if (moved) {
        removeIgnoreMarks(marks);
    }
}

void removeIgnoreMarks(FanotifyMarks* marks)
{
    if (marks->ignoreMarks == 0 || marks->group.get() < 0) {
        return;
    }
    // The group's inode marks are its ignore marks and nothing else; the registered files' are
    // put back.
    fanotify_mark(marks->group.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    marks->ignoreMarks = 0;
    for (auto& [inode, mark] : marks->files) {
        mark.ignored = 0;
        ignoreFileInMainGroup(marks, &mark);
    }
}

const FileMark* fileMarkOf(const FanotifyMarks* marks, dev_t device, ino_t inode)
{
    auto found = marks->files.find({device, inode});
    return found == marks->files.end() ? nullptr : &found->second;
}

const std::vector<MountView>* viewsOf(const FanotifyMarks* marks, dev_t device)
{
    auto found = marks->marks.find(device);
    return found == marks->marks.end() ? nullptr : &found->second.views;
}

bool countsOnFilesystem(const KextRegistration& registration, dev_t device)
{
    if (registration.markMask == 0) {
        return false;
    }
    if (registration.markDevice == device) {
        return true;
    }
    for (const KextRegistration::CoveredMark& covered : registration.covered) {
        if (covered.device == device) {
            return true;
        }
    }
    return false;
}

int watchMountTable(FanotifyMarks* marks)
{
    marks->mountWatch.reset(openMountTableWatch());
    if (marks->mountWatch.get() < 0 || readMountTable(&marks->mountTable) != 0) {
        KEXT_WARNING("cannot follow the mount table (%s): filesystems mounted at or below a watched path later "
                     "are not watched",
                     strerror(errno));
        return -1;
    }
    noteMountTableRead(marks->mountWatch.get());
    return 0;
}

void coverMountsOf(FanotifyMarks* marks, KextRegistration* registration)
{
    if (registration->markMask == 0 || registration->matchPath.empty()) {
        return;
    }
    const bool below = (registration->flags & EVENT_PATH_SCOPE) != 0;
    std::vector<KextRegistration::CoveredMark> wanted;
    for (const MountEntry* entry : mountsAtOrBelow(marks->mountTable, registration->matchPath, below)) {
        struct stat info;
        // The filesystem seen at the mount point now: a mount covered by a later one is not
        // reached there any more.
        if (stat(entry->mountPoint.c_str(), &info) != 0 || info.st_dev == registration->markDevice) {
            continue;
        }
        const bool seen = std::any_of(wanted.begin(), wanted.end(), [&info](const KextRegistration::CoveredMark& mark) {
            return mark.device == info.st_dev;
        });
        if (!seen) {
            wanted.push_back(KextRegistration::CoveredMark{info.st_dev, 0, entry->mountPoint});
        }
    }
    // Those that stay keep their count; new ones are counted before old ones go.
    std::vector<KextRegistration::CoveredMark> kept;
    for (KextRegistration::CoveredMark& mark : wanted) {
        auto old = std::find_if(registration->covered.begin(), registration->covered.end(),
                                [&mark](const KextRegistration::CoveredMark& had) { return had.device == mark.device; });
        if (old != registration->covered.end()) {
            kept.push_back(*old);
            registration->covered.erase(old);
            continue;
        }
        dev_t device = 0;
        uint64_t view = 0;
        if (countOnFilesystem(marks, mark.mountPoint, mark.mountPoint + " (mounted at or below " + registration->path + ")",
                              registration->markMask, registration->markUnignorable, &device, &view, false) == 0) {
            kept.push_back(KextRegistration::CoveredMark{device, view, mark.mountPoint});
        }
    }
    for (const KextRegistration::CoveredMark& gone : registration->covered) {
        uncountOnFilesystem(marks, gone.device, gone.view, registration->markMask, registration->markUnignorable);
    }
    registration->covered = std::move(kept);
}

void followMountTable(FanotifyMarks* marks, RegistrationTable* registrations)
{
    if (marks->mountWatch.get() < 0) {
        return;
    }
    noteMountTableRead(marks->mountWatch.get());
    if (readMountTable(&marks->mountTable) != 0) {
        return;
    }
    for (auto& [id, registration] : registrations->byId) {
        coverMountsOf(marks, &registration);
    }
}
