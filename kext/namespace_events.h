// SPDX-License-Identifier: Apache-2.0
/*
 * The changes of names and attributes (EVENT_KINDS_NAMESPACE: create, delete, rename, attrib and
 * close without writing), for files and folders, from a fanotify notification group that reports
 * the folder's file handle and the entry's name of each event (FAN_REPORT_DFID_NAME, with
 * FAN_REPORT_TARGET_FID where the kernel has it) and a rename as one event with both names
 * (FAN_RENAME). A folder's handle is opened through a descriptor of its filesystem, which gives
 * its path as the stand-in sees it; the path is then matched against the registrations as every
 * other event's is, and a rename reaches a registration by either of its names.
 *
 * Each filesystem that a registration of these kinds lies on gets one filesystem mark in the
 * group, whose mask is the union of what those registrations need. The group's descriptor lives
 * with the other groups (FanotifyMarks::namespaceGroup): it is opened before the permission
 * groups and closed after them (filesystem_marks.h says why). Owned and used by the stand-in's
 * main loop only.
 */
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "core/unique_fd.h"

struct RegistrationTable;
struct StandIn;

struct NamespaceFilesystem {
    UniqueFd anchor;  // O_PATH descriptor of a folder on it: marks and handles go through it
    fsid_t fsid{};
    uint64_t mask = 0;  // the FAN_* bits in force
    uint32_t bitCounts[64] = {};
    size_t registrations = 0;
};

struct NamespaceMarks {
    // The group, made when a registration first asks for these kinds; until then `reserved`
    // holds its descriptor number (a descriptor of /dev/null), taken when the other groups are.
    UniqueFd group;
    UniqueFd reserved;
    // The kernel reports a rename as one event with both names; else as a move from and a move
    // to, each reported with its one name.
    bool renames = false;
    // Where the group could not be had (a kernel without FAN_REPORT_DFID_NAME), said once.
    bool unavailableSaid = false;
    std::map<dev_t, NamespaceFilesystem> filesystems;
    // What each registration counts, by id: its flags and path when counted, its filesystem and
    // bits.
    struct Counted {
        int32_t flags = 0;
        std::string matchPath;
        dev_t device = 0;
        uint64_t bits = 0;
    };
    std::unordered_map<int32_t, Counted> counted;
    uint64_t reportsDropped = 0;
};

// Reserves the group's descriptor number (see NamespaceMarks). 0, or -1 with errno.
int reserveNamespaceGroup(NamespaceMarks* marks);
// Makes the notification group on the reserved number (close-on-exec, non-blocking): with both
// names of a rename where the kernel has them, else without. 0, or -1 (logged once): without a
// group no such kind is reported. A stand-in that never needs it holds no such group.
int openNamespaceGroup(NamespaceMarks* marks);
// Removes every mark; the group stays open.
void clearNamespaceMarks(NamespaceMarks* marks);
// Closes the group (or its reserved number) after clearNamespaceMarks.
void closeNamespaceGroup(NamespaceMarks* marks);
// Brings the marks in line with the registrations: counts the new and changed ones that ask for
// these kinds, drops the gone ones. Cheap when nothing changed but the scan of the table.
void syncNamespaceMarks(NamespaceMarks* marks, const RegistrationTable& registrations);
// The FAN_* bits of the group that a registration's flags need (0 without these kinds).
uint64_t namespaceMaskForFlags(int32_t flags, bool renames);
// The kinds (EVENT_KIND_*) that a notification's mask stands for.
int32_t namespaceKindsForMask(uint64_t mask);
// Reads what the group holds, a bounded number of reads, and reports each event to the
// registrations it reaches.
void readNamespaceEvents(StandIn* standIn);
