// SPDX-License-Identifier: Apache-2.0
/*
 * What the stand-in reads of its own descriptors and of its notification groups that report
 * file ids. A descriptor's path is its /proc/self/fd link, read relative to a descriptor of
 * /proc/self/fd that is opened on first use and kept for the process's life (no walk of
 * /proc/self for each link); /proc itself is kept so too, for the acting processes' entries. The move group (filesystem_marks.cpp) and the namespace group
 * (namespace_events.cpp) report a folder's file handle and an entry's name: their reads and
 * the path of such an entry are read the same way for both. Used by the main loop's thread only.
 */
#pragma once

#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/unique_fd.h"

// The path a descriptor of this process leads to, as its /proc/self/fd link says. 0, or -1 with
// errno (ENAMETOOLONG when the link fills PATH_MAX, which may have cut it).
[[nodiscard]] int readDescriptorPath(int fd, std::string* path);

// A descriptor of /proc, opened on first use and kept for the process's life: /proc/<pid>/...
// is looked up relative to it, without a walk from the root. -1 when it could not be opened.
int procFolder();

// The absolute path of the entry `name` in `folder` (an O_PATH descriptor; "" or "." for the
// folder itself). "" when the folder's path cannot be read or is no absolute path (a folder of
// another mount namespace, or one that is gone).
std::string entryPathIn(UniqueFd folder, const std::string& name);

// Bytes read from a notification group at once.
inline constexpr size_t FID_EVENT_READ_SIZE = 8192;

// Reads `group` until it is empty or `reads` reads are done, and calls
// visit(metadata, records, recordsLength) for each whole event, in order: `records` are the
// event's info records after its metadata. The names in such events pad each event to a multiple
// of 4 bytes only, so the metadata of the next one may sit off its alignment: each is copied out
// before it is read.
template <typename Visit>
void readFidEvents(int group, int reads, Visit&& visit)
{
    char buffer[FID_EVENT_READ_SIZE];
    for (int round = 0; round < reads; ++round) {
        const ssize_t length = read(group, buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        size_t at = 0;
        while (static_cast<size_t>(length) - at >= FAN_EVENT_METADATA_LEN) {
            fanotify_event_metadata event;
            memcpy(&event, buffer + at, sizeof event);
            if (event.event_len < FAN_EVENT_METADATA_LEN || event.event_len > static_cast<size_t>(length) - at ||
                event.metadata_len > event.event_len) {
                break;
            }
            visit(event, buffer + at + event.metadata_len, static_cast<size_t>(event.event_len - event.metadata_len));
            at += event.event_len;
        }
    }
}
