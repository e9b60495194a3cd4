// SPDX-License-Identifier: Apache-2.0
/*
 * The fanotify groups and their marks. Each watched filesystem gets one filesystem mark (the
 * whole superblock, whichever mount or mount namespace an access goes through) whose mask is the
 * union of what the registrations on that filesystem need; events are filtered by path
 * afterwards. Each mark counts, per event bit, the registrations that need it, so a registration
 * change looks up its own filesystem only and touches the mark only when a bit comes or goes.
 *
 * A folder whose first event shows that no registration can reach it or its entries gets an
 * evictable ignore mark, so that the kernel raises no more events there; every registration
 * added or changed removes all ignore marks first (the kernel drops one by itself when it evicts
 * the folder's inode), and so does every folder moved on a marked filesystem (reported by a third,
 * notification group; an open in the moved folder before the stand-in has read that report may
 * still be ignored). A registration naming an existing file that is not a directory also marks
 * the file's inode in a second group, the file group, which has no ignore marks: its events
 * reach the stand-in under every name of the file (hard links), in any folder. The main group
 * ignores those bits on that inode (ignore marks on files, put back after each removal of the
 * folders' ones), so the file group's event is the only one and is matched by path as well.
 * Owned and used by the stand-in's main loop only.
 */
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "kext/file_position.h"
#include "kext/namespace_events.h"
#include "kext/registrations.h"

struct FilesystemMark {
    UniqueFd anchor;    // O_PATH descriptor of a directory on the filesystem; marks are changed by it
    std::string anchorPath;  // for log lines
    uint64_t mask = 0;  // the FAN_* bits in force
    size_t registrations = 0;
    uint32_t bitCounts[64] = {};  // registrations that need each bit
    // Registrations whose bits no ignore mark may carry, per bit (see ignoreFolder).
    uint32_t unignorableCounts[64] = {};
    // The filesystem's id as fanotify's notifications carry it (statfs's f_fsid).
    fsid_t fsid{};
    // The stand-in's own mounts of this filesystem that registered paths are reached through.
    std::vector<MountView> views;
};

// The mark of one registered file's inode in the file group.
struct FileMark {
    UniqueFd handle;    // O_PATH descriptor of the file; the mark is changed through it
    uint64_t mask = 0;  // the FAN_* bits in force
    // The same bits as ignored by the main group on this inode, so that one open raises one
    // event (the file group's) and not two; 0 where the kernel refused.
    uint64_t ignored = 0;
    uint32_t bitCounts[64] = {};
    std::vector<int32_t> ids;  // the registrations on this inode, in no order
};

struct FanotifyMarks {
    // The groups are declared in the reverse of the kernel's order of visits, so that destruction,
    // too, closes them in that order (see openFanotifyGroup); closeFanotifyGroup does so
    // explicitly. The changes of names and attributes (namespace_events.h): a notification group,
    // closed last.
    NamespaceMarks namespaces;
    // Notifications of folders moved on the marked filesystems: a folder moved into a watched
    // subtree must not stay ignored.
    UniqueFd moveGroup;
    UniqueFd fileGroup;
    UniqueFd group;
    std::map<dev_t, FilesystemMark> marks;
    std::map<std::pair<dev_t, ino_t>, FileMark> files;
    // At most this many file marks hold a descriptor, so that the kernel always has descriptors
    // for the events; a registered file past it is watched by its name only (logged once).
    size_t fileMarkLimit = 0;
    bool fileMarkLimitLogged = false;
    // Ignore marks added since the last removal of all of them.
    size_t ignoreMarks = 0;
    // The kernel refused an ignore mark as unsupported: none are tried any more.
    bool ignoreUnavailable = false;
    // Exec events are followed everywhere (exec_tracking.h): an ignore mark keeps none of them
    // away.
    bool execEverywhere = false;
    // The stand-in's mount table, read again when it changes (followMountTable).
    UniqueFd mountWatch;
    std::vector<MountEntry> mountTable;
    // Groups not of these marks (taken over from a stand-in that ended) may gate opens: no folder
    // is opened for reading meanwhile, as the stand-in would wait on its own open.
    bool othersGate = false;
};

// Creates the fanotify groups (close-on-exec, non-blocking). 0, or -1 with errno.
//
// Their layout keeps a stand-in that dies at any instant from hanging in the kernel. An open
// that waits for one group's answer pins the marks it will visit next, and closing a group waits
// until no open pins its marks; only the group that answers is released from that wait, by its
// own close, which answers what it holds. So the groups are closed in the order the kernel
// visits them: the main group first (pre-content class), then the file group (content class),
// then the move group (notifications, visited last), one class each, for among equals the
// kernel's order is arbitrary. closeFanotifyGroup closes them so. A process that dies has its
// files released in the reverse order of their descriptors (the kernel queues each release as
// the descriptors are closed in ascending order and runs the last queued first): so the groups
// are opened in the reverse order, the main group getting the highest descriptor of the three.
// Nothing may reopen one of them on its own later.
int openFanotifyGroup(FanotifyMarks* marks);
// Counts a registration's bits on its filesystem (found from its matchPath, with the nearest
// existing directory above a path that is not there yet) and widens the mark when a bit is new.
// Sets the registration's markDevice and markMask. A registration that needs no bits, or whose
// filesystem cannot be marked (logged), counts on none. 0, or -1 when it could not be marked.
int addRegistrationMark(FanotifyMarks* marks, KextRegistration* registration);
// Takes a registration's bits off its filesystem, narrowing the mark when a bit is needed no more
// and removing it with the last registration. Clears markMask.
void dropRegistrationMark(FanotifyMarks* marks, KextRegistration* registration);
// A registration's flags have changed (registration->flags holds the new ones): counts its new
// bits before it drops its old ones, so that a bit in both is never taken off the mark in
// between. 0 or -1 as for addRegistrationMark.
int changeRegistrationMark(FanotifyMarks* marks, KextRegistration* registration);
// Removes every mark. The groups stay open.
void clearRegistrationMarks(FanotifyMarks* marks);
// Removes every mark and closes the groups; the kernel allows what is still waiting in them.
void closeFanotifyGroup(FanotifyMarks* marks);

// Puts an evictable ignore mark on `folder` (the caller has found that no registration reaches
// it): the group's events on the folder and its entries stop until removeIgnoreMarks. A folder
// that is gone is left alone; when the kernel cannot ignore, no further marks are tried (logged
// once).
void ignoreFolder(FanotifyMarks* marks, const std::string& folder);
// True when an ignore mark on a folder of the filesystem on `device` would keep some event away
// (ignoreFolder would put one).
bool ignorableOn(const FanotifyMarks* marks, dev_t device);
// Reads the move group's notifications: removes every ignore mark when a folder was moved, and
// a file moved to a registered path takes that registration's file mark (followRegisteredFile)
// at once, so that its other names are reached from then on.
void readMoveEvents(FanotifyMarks* marks, RegistrationTable* registrations);
// Removes every ignore mark. Called before a registration is added or changed, so that nothing
// it can reach is ignored once it is in place.
void removeIgnoreMarks(FanotifyMarks* marks);
// A main-group event showed the file at a registration's own path as (device, inode): when that
// is not the inode the registration's file mark is on (the file was made after the registration,
// or another was put in its place), the mark moves to the file now there, so that the file is
// reached under its other names too. Past the file mark limit nothing changes.
void followRegisteredFile(FanotifyMarks* marks, KextRegistration* registration, dev_t device, ino_t inode);
// The views of the filesystem on `device` (none when it is not marked).
const std::vector<MountView>* viewsOf(const FanotifyMarks* marks, dev_t device);
// The registrations on filesystems that may lie below `device`'s events when their place cannot
// be told: every registration with EVENT_PATH_SCOPE counted on that filesystem.
bool countsOnFilesystem(const KextRegistration& registration, dev_t device);
// Starts following the mount table (a descriptor for poll's POLLPRI in mountWatch); where it
// cannot be followed, filesystems mounted later are not watched (logged). 0 or -1.
int watchMountTable(FanotifyMarks* marks);
// The mount table changed (or a registration came): every registration counts on the
// filesystems mounted at its path (or below it, with EVENT_PATH_SCOPE) now, and on no others.
void followMountTable(FanotifyMarks* marks, RegistrationTable* registrations);
// Counts one registration on the filesystems mounted at or below its path in the last table read.
void coverMountsOf(FanotifyMarks* marks, KextRegistration* registration);

// The file mark on this inode, or null.
const FileMark* fileMarkOf(const FanotifyMarks* marks, dev_t device, ino_t inode);
