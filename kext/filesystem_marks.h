/*
 * The fanotify group and its marks. Each watched filesystem gets one filesystem mark (the whole
 * superblock, whichever mount or mount namespace an access goes through) whose mask is the union
 * of what the registrations on that filesystem need; events are filtered by path afterwards.
 * Owned and used by the stand-in's main loop only.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

#include "kext/registrations.h"

struct FilesystemMark {
    int anchor;     // O_PATH descriptor of a directory on the filesystem; marks are changed by it
    uint64_t mask;  // the FAN_* bits in force
};

struct FanotifyMarks {
    int group = -1;
    std::map<dev_t, FilesystemMark> marks;
};

// Creates the fanotify group (permission class, close-on-exec, non-blocking). 0, or -1 with errno.
int openFanotifyGroup(FanotifyMarks* marks);
// Makes the marks match the registrations: adds the bits that are needed and removes the ones
// that no longer are. A registration whose filesystem cannot be marked is logged and left
// without events. 0 when every mark is as wanted, else -1.
int applyRegistrationMarks(FanotifyMarks* marks, const std::vector<KextRegistration>& table);
// Removes every mark. The group stays open.
void clearRegistrationMarks(FanotifyMarks* marks);
// Removes every mark and closes the group; the kernel allows what is still waiting in it.
void closeFanotifyGroup(FanotifyMarks* marks);
