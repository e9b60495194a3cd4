/*
 * The fanotify group and its marks. Each watched filesystem gets one filesystem mark (the whole
 * superblock, whichever mount or mount namespace an access goes through) whose mask is the union
 * of what the registrations on that filesystem need; events are filtered by path afterwards.
 * Each mark counts, per event bit, the registrations that need it, so a registration change
 * looks up its own filesystem only and touches the mark only when a bit comes or goes.
 * Owned and used by the stand-in's main loop only.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kext/registrations.h"

struct FilesystemMark {
    int anchor = -1;    // O_PATH descriptor of a directory on the filesystem; marks are changed by it
    std::string anchorPath;  // for log lines
    uint64_t mask = 0;  // the FAN_* bits in force
    size_t registrations = 0;
    uint32_t bitCounts[64] = {};  // registrations that need each bit
};

struct FanotifyMarks {
    int group = -1;
    std::map<dev_t, FilesystemMark> marks;
};

// Creates the fanotify group (permission class, close-on-exec, non-blocking). 0, or -1 with errno.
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
// Removes every mark. The group stays open.
void clearRegistrationMarks(FanotifyMarks* marks);
// Removes every mark and closes the group; the kernel allows what is still waiting in it.
void closeFanotifyGroup(FanotifyMarks* marks);
