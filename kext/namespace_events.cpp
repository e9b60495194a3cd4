// SPDX-License-Identifier: Apache-2.0
#include "kext/namespace_events.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/protocol.h"
#include "kext/descriptor_paths.h"
#include "kext/event_reports.h"
#include "kext/registrations.h"
#include "kext/standin_log.h"
#include "kext/standin_state.h"

// What older headers (Debian 12's among them) lack; the kernel says at run time whether it has
// them.
#ifndef FAN_RENAME
#define FAN_RENAME 0x10000000
#endif
#ifndef FAN_REPORT_TARGET_FID
#define FAN_REPORT_TARGET_FID 0x00001000
#endif
#ifndef FAN_REPORT_DFID_NAME_TARGET
#define FAN_REPORT_DFID_NAME_TARGET (FAN_REPORT_DFID_NAME | FAN_REPORT_FID | FAN_REPORT_TARGET_FID)
#endif
#ifndef FAN_EVENT_INFO_TYPE_OLD_DFID_NAME
#define FAN_EVENT_INFO_TYPE_OLD_DFID_NAME 10
#endif
#ifndef FAN_EVENT_INFO_TYPE_NEW_DFID_NAME
#define FAN_EVENT_INFO_TYPE_NEW_DFID_NAME 12
#endif

namespace {

// Reads per wake-up, so that a storm of creates cannot starve the daemon's answers.
constexpr int EVENT_READS_PER_WAKE = 8;
// A report's encoded size beyond its names, for the room test of the outbox.
constexpr size_t REPORT_OVERHEAD = 96;

void countBits(uint32_t (&counts)[64], uint64_t bits, bool up)
{
    for (int bit = 0; bit < 64; ++bit) {
        if ((bits >> bit) & 1) {
            counts[bit] += up ? 1 : -1;
        }
    }
}

uint64_t wantedBits(const uint32_t (&counts)[64])
{
    uint64_t bits = 0;
    for (int bit = 0; bit < 64; ++bit) {
        if (counts[bit] != 0) {
            bits |= uint64_t{1} << bit;
        }
    }
    return bits;
}

// The nearest folder at or above `path` that exists, as (device, path). False when none.
bool nearestFolder(const std::string& path, dev_t* device, std::string* folder)
{
    std::string at = path;
    while (!at.empty()) {
        struct stat info;
        if (stat(at.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            *device = info.st_dev;
            *folder = at;
            return true;
        }
        const size_t slash = at.find_last_of('/');
        if (slash == std::string::npos) {
            return false;
        }
        at = slash == 0 ? (at == "/" ? std::string() : std::string("/")) : at.substr(0, slash);
    }
    return false;
}

// Puts the filesystem's mark in line with its counts. 0, or -1 with errno.
int syncFilesystemMark(int group, NamespaceFilesystem* filesystem)
{
    const uint64_t want = wantedBits(filesystem->bitCounts);
    if ((want & ~filesystem->mask) != 0 &&
        fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, want & ~filesystem->mask, filesystem->anchor.get(), ".") != 0) {
        return -1;
    }
    if ((filesystem->mask & ~want) != 0) {
        fanotify_mark(group, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, filesystem->mask & ~want, filesystem->anchor.get(), ".");
    }
    filesystem->mask = want;
    return 0;
}

void uncount(NamespaceMarks* marks, const NamespaceMarks::Counted& counted)
{
    auto found = marks->filesystems.find(counted.device);
    if (found == marks->filesystems.end()) {
        return;
    }
    NamespaceFilesystem& filesystem = found->second;
    countBits(filesystem.bitCounts, counted.bits, false);
    if (--filesystem.registrations == 0) {
        if (filesystem.mask != 0) {
            fanotify_mark(marks->group.get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, filesystem.mask, filesystem.anchor.get(), ".");
        }
        marks->filesystems.erase(found);
        return;
    }
    syncFilesystemMark(marks->group.get(), &filesystem);
}

// Counts a registration's bits on the filesystem of its path (or the nearest folder above a path
// that is not there yet). False (logged) when it cannot be marked; nothing is counted then.
bool count(NamespaceMarks* marks, int32_t id, const KextRegistration& registration, NamespaceMarks::Counted* counted)
{
    std::string folder;
    if (!nearestFolder(registration.matchPath, &counted->device, &folder)) {
        KEXT_WARNING("registration %d: no folder of %s to watch its changes of names in", id,
                     registration.matchPath.c_str());
        return false;
    }
    auto found = marks->filesystems.find(counted->device);
    if (found == marks->filesystems.end()) {
        // An O_PATH open raises no fanotify event.
        UniqueFd anchor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct statfs info{};
        if (!anchor || fstatfs(anchor.get(), &info) != 0 || info.f_type == PROC_SUPER_MAGIC) {
            KEXT_WARNING("registration %d: cannot watch the changes of names on %s: %s", id, folder.c_str(),
                         !anchor || info.f_type != PROC_SUPER_MAGIC ? strerror(errno) : "it is /proc");
            return false;
        }
        found = marks->filesystems.emplace(counted->device, NamespaceFilesystem{}).first;
        found->second.anchor = std::move(anchor);
        found->second.fsid = info.f_fsid;
    }
    NamespaceFilesystem& filesystem = found->second;
    ++filesystem.registrations;
    countBits(filesystem.bitCounts, counted->bits, true);
    if (syncFilesystemMark(marks->group.get(), &filesystem) != 0) {
        KEXT_WARNING("registration %d: cannot watch the changes of names on %s: %s", id, folder.c_str(),
                     strerror(errno));
        uncount(marks, *counted);
        return false;
    }
    return true;
}

// A file handle record of a notification: its filesystem id, the handle, and the name after it
// (for the records that carry one).
struct HandleRecord {
    const fanotify_event_info_fid* info = nullptr;
    const file_handle* handle = nullptr;
    std::string name;
};

bool readHandleRecord(const char* at, size_t length, bool named, HandleRecord* record,
                      std::vector<char>* space)
{
    fanotify_event_info_fid info;
    file_handle header;
    if (length < sizeof info + sizeof header) {
        return false;
    }
    memcpy(&info, at, sizeof info);
    memcpy(&header, at + sizeof info, sizeof header);
    const size_t handleSize = sizeof header + header.handle_bytes;
    if (info.hdr.len > length || header.handle_bytes > MAX_HANDLE_SZ || sizeof info + handleSize > info.hdr.len) {
        return false;
    }
    // Records sit at any offset: copied out to be aligned.
    space->assign(at, at + sizeof info + handleSize);
    record->info = reinterpret_cast<const fanotify_event_info_fid*>(space->data());
    record->handle = reinterpret_cast<const file_handle*>(space->data() + sizeof info);
    record->name.clear();
    if (named) {
        const char* name = at + sizeof info + handleSize;
        record->name.assign(name, strnlen(name, info.hdr.len - sizeof info - handleSize));
    }
    return true;
}

// The path the record names, as the stand-in sees it: its folder's handle opened through the
// filesystem's folder, and the name ("." or none: the folder itself). "" when it cannot be told.
std::string recordPath(const NamespaceMarks* marks, const HandleRecord& record)
{
    for (const auto& [device, filesystem] : marks->filesystems) {
        if (memcmp(&filesystem.fsid, &record.info->fsid, sizeof filesystem.fsid) != 0) {
            continue;
        }
        // The handle is opened relative to a descriptor of its filesystem, which must not be an
        // O_PATH one; a folder opened for reading could raise a permission event of the stand-in's
        // own. The working folder serves without either: the anchor (O_PATH) becomes it for the call.
        const UniqueFd home(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!home || fchdir(filesystem.anchor.get()) != 0) {
            continue;
        }
        UniqueFd folder(open_by_handle_at(AT_FDCWD, const_cast<file_handle*>(record.handle), O_PATH | O_CLOEXEC));
        (void)!fchdir(home.get());  // the stand-in names every file by absolute path
        std::string path = entryPathIn(std::move(folder), record.name);
        if (!path.empty()) {
            return path;
        }
    }
    return std::string();
}

// The registrations that the event reaches by its path or a rename's new path, each once, in their
// order of arrival.
void matchEvent(StandIn* standIn, const std::string& path, const std::string& newPath, int32_t kinds,
                std::vector<FoundRegistration>* found)
{
    found->clear();
    if (!path.empty()) {
        findMatchingRegistrations(standIn->registrations, path, kinds, false, found);
    }
    if (!newPath.empty()) {
        std::vector<FoundRegistration> byNew;
        findMatchingRegistrations(standIn->registrations, newPath, kinds, false, &byNew);
        for (const FoundRegistration& match : byNew) {
            bool known = false;
            for (const FoundRegistration& other : *found) {
                known = known || other.registration == match.registration;
            }
            if (!known) {
                found->push_back(match);
            }
        }
    }
}

void dropReports(StandIn* standIn, size_t reports)
{
    NamespaceMarks& marks = standIn->fanotify.namespaces;
    const uint64_t before = marks.reportsDropped;
    marks.reportsDropped += reports;
    if (before / 1000 != marks.reportsDropped / 1000 || before == 0) {
        KEXT_WARNING("dropped %llu report(s) of changes of names so far: the daemon reads too slowly",
                     static_cast<unsigned long long>(marks.reportsDropped));
    }
}

void reportEvent(StandIn* standIn, int32_t pid, int32_t kinds, const std::string& path, const std::string& newPath)
{
    DaemonSession* session = standIn->session.get();
    std::vector<FoundRegistration>& matches = standIn->events.matches;
    matchEvent(standIn, path, newPath, kinds, &matches);
    int32_t wanted = 0;
    size_t reports = 0;
    for (const FoundRegistration& match : matches) {
        if (!registrationWithdrawn(standIn->changes, match.registration->id)) {
            wanted |= match.registration->flags;
            ++reports;
        }
    }
    if (reports == 0) {
        return;
    }
    EventFacts facts{};
    facts.pid = pid;
    facts.uid = -1;
    facts.path = path.empty() ? newPath : path;
    facts.newPath = newPath;
    if ((wanted & EVENT_HAS_PROCESS) != 0) {
        ActorFacts actor = readActorFacts(&standIn->processes, pid);
        facts.uid = actor.uid;
        facts.execPath = std::move(actor.execPath);
        // A command such as mkdir has mostly exited by now: its exec event, read from the main
        // group first in the same turn, names it.
        if (facts.execPath.empty()) {
            facts.execPath = trackedProgram(&standIn->programs, pid, &facts.uid);
        }
    }
    facts.device = facts.inode = facts.mode = -1;
    struct stat info;
    if ((wanted & EVENT_HAS_DETAILS) != 0 && lstat((newPath.empty() ? path : newPath).c_str(), &info) == 0) {
        facts.device = static_cast<int32_t>(static_cast<uint32_t>(info.st_dev));
        facts.inode = static_cast<int32_t>(static_cast<uint32_t>(info.st_ino));
        facts.mode = static_cast<int32_t>(info.st_mode);
    }
    const size_t bytes = reports * (facts.path.size() + newPath.size() + facts.execPath.size() + REPORT_OVERHEAD);
    if (!sessionOutboxHasRoom(session, bytes)) {
        dropReports(standIn, reports);
        return;
    }
    for (const FoundRegistration& match : matches) {
        if (registrationWithdrawn(standIn->changes, match.registration->id)) {
            continue;
        }
        if (sendEventReport(session->outboxSender, *match.registration, facts, match.how.kinds, match.how.below, false,
                            -1) != 0) {
            dropReports(standIn, 1);
        }
    }
    if (standIn->options.verbose) {
        KEXT_INFO("change of names 0x%x by pid %d on %s%s%s: %zu report(s)", static_cast<unsigned>(kinds), pid,
                  facts.path.c_str(), newPath.empty() ? "" : " -> ", newPath.c_str(), reports);
    }
}

// Handles one notification: its records' names, then its reports.
void handleEvent(StandIn* standIn, const fanotify_event_metadata& event, const char* records, size_t length,
                 std::vector<char>* space)
{
    NamespaceMarks& marks = standIn->fanotify.namespaces;
    if ((event.mask & FAN_Q_OVERFLOW) != 0) {
        KEXT_WARNING("the queue of changes of names overflowed: some were lost");
        return;
    }
    if (event.pid == standIn->ownPid) {
        return;
    }
    const int32_t kinds = namespaceKindsForMask(event.mask);
    if (kinds == 0) {
        return;
    }
    std::string path;
    std::string newPath;
    size_t at = 0;
    HandleRecord record;
    while (length - at >= sizeof(fanotify_event_info_header)) {
        fanotify_event_info_header header;
        memcpy(&header, records + at, sizeof header);
        if (header.len < sizeof header || header.len > length - at) {
            break;
        }
        const bool named = header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                           header.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                           header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
        if (named && readHandleRecord(records + at, header.len, true, &record, space)) {
            const std::string resolved = recordPath(&marks, record);
            if (header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                newPath = resolved;
            } else {
                path = resolved;
            }
        }
        // The target's own handle (FAN_REPORT_TARGET_FID) names no path: it is not needed.
        at += header.len;
    }
    if (path.empty() && newPath.empty()) {
        return;  // a folder that is gone, or a filesystem no registration lies on any more
    }
    // A kernel without FAN_RENAME reports each half of a move with its one name.
    if ((event.mask & FAN_RENAME) == 0 && (event.mask & FAN_MOVED_TO) != 0 && (event.mask & FAN_MOVED_FROM) == 0) {
        newPath.clear();
    }
    reportEvent(standIn, event.pid, kinds, path, newPath);
}

}  // namespace

uint64_t namespaceMaskForFlags(int32_t flags, bool renames)
{
    uint64_t mask = 0;
    if (flags & EVENT_KIND_CREATE) {
        mask |= FAN_CREATE;
    }
    if (flags & EVENT_KIND_DELETE) {
        mask |= FAN_DELETE;
    }
    if (flags & EVENT_KIND_RENAME) {
        mask |= renames ? FAN_RENAME : FAN_MOVED_FROM | FAN_MOVED_TO;
    }
    if (flags & EVENT_KIND_ATTRIB) {
        mask |= FAN_ATTRIB;
    }
    if (flags & EVENT_KIND_CLOSE_NOWRITE) {
        mask |= FAN_CLOSE_NOWRITE;
    }
    // Folders too: mkdir, rmdir, a folder renamed, its mode changed, its listing closed.
    return mask == 0 ? 0 : mask | FAN_ONDIR;
}

int32_t namespaceKindsForMask(uint64_t mask)
{
    int32_t kinds = 0;
    if (mask & FAN_CREATE) {
        kinds |= EVENT_KIND_CREATE;
    }
    if (mask & FAN_DELETE) {
        kinds |= EVENT_KIND_DELETE;
    }
    if (mask & (FAN_RENAME | FAN_MOVED_FROM | FAN_MOVED_TO)) {
        kinds |= EVENT_KIND_RENAME;
    }
    if (mask & FAN_ATTRIB) {
        kinds |= EVENT_KIND_ATTRIB;
    }
    if (mask & FAN_CLOSE_NOWRITE) {
        kinds |= EVENT_KIND_CLOSE_NOWRITE;
    }
    return kinds;
}

int reserveNamespaceGroup(NamespaceMarks* marks)
{
    // /dev is never marked: this open raises no event.
    marks->reserved.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return marks->reserved ? 0 : -1;
}

int openNamespaceGroup(NamespaceMarks* marks)
{
    if (marks->group.get() >= 0) {
        return 0;
    }
    const unsigned flags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK;
    int group = fanotify_init(flags | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY | O_CLOEXEC);
    if (group < 0 && errno == EINVAL) {
        group = fanotify_init(flags | FAN_REPORT_DFID_NAME, O_RDONLY | O_CLOEXEC);
    }
    // Onto the reserved number, which is lower than the permission groups'.
    if (group >= 0 && marks->reserved.get() >= 0) {
        if (dup3(group, marks->reserved.get(), O_CLOEXEC) < 0) {
            close(group);
            group = -1;
        } else {
            close(group);
            group = marks->reserved.release();
        }
    }
    if (group < 0) {
        if (!marks->unavailableSaid) {
            marks->unavailableSaid = true;
            KEXT_WARNING("cannot watch creates, deletes, renames, attribute changes and closes without writing: "
                         "fanotify with folder ids and names (FAN_REPORT_DFID_NAME): %s",
                         strerror(errno));
        }
        return -1;
    }
    // Whether the kernel reports a rename with both names: it takes the bit on a mark or it does
    // not. The root folder's own mark, taken off at once.
    marks->renames = fanotify_mark(group, FAN_MARK_ADD, FAN_RENAME | FAN_ONDIR, AT_FDCWD, "/") == 0;
    if (marks->renames) {
        fanotify_mark(group, FAN_MARK_REMOVE, FAN_RENAME | FAN_ONDIR, AT_FDCWD, "/");
    } else {
        KEXT_INFO("this kernel reports no rename with both names (FAN_RENAME): each half of a move is reported "
                  "with its one name");
    }
    marks->group.reset(group);
    return 0;
}

void clearNamespaceMarks(NamespaceMarks* marks)
{
    if (marks->group.get() >= 0) {
        fanotify_mark(marks->group.get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    }
    marks->filesystems.clear();
    marks->counted.clear();
}

void closeNamespaceGroup(NamespaceMarks* marks)
{
    clearNamespaceMarks(marks);
    marks->group.reset();
    marks->reserved.reset();
}

void syncNamespaceMarks(NamespaceMarks* marks, const RegistrationTable& registrations)
{
    if (marks->group.get() < 0) {
        if (marks->unavailableSaid) {
            return;
        }
        bool wanted = false;
        for (const auto& [id, registration] : registrations.byId) {
            wanted = wanted || (registration.flags & EVENT_KINDS_NAMESPACE) != 0;
        }
        if (!wanted || openNamespaceGroup(marks) != 0) {
            return;
        }
    }
    // Gone or changed: uncounted first.
    for (auto entry = marks->counted.begin(); entry != marks->counted.end();) {
        auto registration = registrations.byId.find(entry->first);
        const bool same = registration != registrations.byId.end() &&
                          registration->second.flags == entry->second.flags &&
                          registration->second.matchPath == entry->second.matchPath;
        if (same) {
            ++entry;
            continue;
        }
        uncount(marks, entry->second);
        entry = marks->counted.erase(entry);
    }
    for (const auto& [id, registration] : registrations.byId) {
        const uint64_t bits = namespaceMaskForFlags(registration.flags, marks->renames);
        if (bits == 0 || registration.matchPath.empty() || marks->counted.count(id) != 0) {
            continue;
        }
        NamespaceMarks::Counted counted{registration.flags, registration.matchPath, 0, bits};
        if (count(marks, id, registration, &counted)) {
            marks->counted.emplace(id, std::move(counted));
        } else {
            // Not counted, and not tried again until its flags or path change.
            counted.bits = 0;
            counted.device = 0;
            marks->counted.emplace(id, std::move(counted));
        }
    }
}

void readNamespaceEvents(StandIn* standIn)
{
    NamespaceMarks& marks = standIn->fanotify.namespaces;
    DaemonSession* session = standIn->session.get();
    const bool delivering =
        session != nullptr && session->state == SessionState::Delivering && !session->reportsClosed;
    std::vector<char> space;
    readFidEvents(marks.group.get(), EVENT_READS_PER_WAKE,
                  [&](const fanotify_event_metadata& event, const char* records, size_t length) {
                      if (delivering) {
                          handleEvent(standIn, event, records, length, &space);
                      }
                  });
}
