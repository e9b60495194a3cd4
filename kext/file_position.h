/*
 * Where a file lies, whatever way its opener reached it. An event's descriptor is the file as
 * the opener opened it: through one of the stand-in's own mounts of its filesystem (the path the
 * stand-in reads for it is then the file's place in the stand-in's mount namespace), or through
 * another (a bind mount, a mount of another namespace, a layer of an overlay), whose path names
 * some other place or none. Such a file is found again through the stand-in's own mount of the
 * folders registered on its filesystem (its file handle, opened through that mount), and the
 * path it has there is its place: a file below a registered folder in its filesystem is reached
 * there below that folder's path. The mounts a registered path is reached through are the
 * "views" of its filesystem (filesystem_marks.h keeps them).
 *
 * Stateless helpers, one system call or a few each; used by the stand-in's main loop and by any
 * group that needs an event's place.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/unique_fd.h"

// The mount of a descriptor: its filesystem's device and the mount's id (the 64-bit unique id
// where the kernel has it, else the reusable one); and, read by the same statx, the file's inode,
// type and mode and number of names (fileKnown, where the kernel gave them all), which spares an
// event's later steps a stat of their own. 0, or -1 with errno.
struct MountOf {
    dev_t device = 0;
    uint64_t mountId = 0;
    bool fileKnown = false;
    ino_t inode = 0;
    mode_t mode = 0;
    nlink_t links = 0;
};
[[nodiscard]] int mountOfDescriptor(int fd, MountOf* mount);

// One of the stand-in's own mounts of a watched filesystem: an O_PATH descriptor of a folder on
// it, and the mount's id.
struct MountView {
    uint64_t mountId = 0;
    UniqueFd fd;
    size_t users = 0;
    // A descriptor open for reading (a file handle is opened only through such a one), or none
    // where it could not be had without an event that the stand-in would wait on itself for.
    UniqueFd readable;
};

enum class Place {
    AsRead,    // reached through a view: the path as read is the file's place
    Found,     // reached another way and found again through a view: *path is its place now
    Elsewhere, // reached another way and not through any view: it lies outside them all (only
               // when every view could be tried)
    Unknown,   // reached another way, and where it lies cannot be told (no file handle)
};

// The place of the file behind an event's descriptor on `device` with the given views; *path
// holds the path as read and is replaced for Found. With no views every event is AsRead.
Place placeEventFile(int eventFd, const MountOf& mount, const std::vector<MountView>& views, std::string* path);

// The mounts of the stand-in's mount namespace (/proc/self/mountinfo), for the filesystems mounted
// over or below a watched path: each mount's id (the reusable one of the table), its mount point
// and its device.
struct MountEntry {
    uint64_t mountId = 0;
    dev_t device = 0;
    std::string mountPoint;
};
// 0 with the table, or -1 with errno.
[[nodiscard]] int readMountTable(std::vector<MountEntry>* table);
// The table of mountinfo's text (lines that do not parse are left out; the fields' octal escapes
// such as \040 are undone).
std::vector<MountEntry> parseMountTable(const std::string& text);
// The mount points at `path` or, with `below`, under it, in the table's order.
std::vector<const MountEntry*> mountsAtOrBelow(const std::vector<MountEntry>& table, const std::string& path,
                                                bool below);
// A descriptor whose POLLPRI says that the mount table changed (read it again then with
// readMountTable, and call noteMountTableRead). -1 with errno.
int openMountTableWatch();
void noteMountTableRead(int watch);

// The ELF interpreter the stand-in itself runs with (PT_INTERP of its executable, resolved), or
// "" when it has none. Read once, by the first call, which opens the stand-in's executable: make
// it before any filesystem is marked.
const std::string& ownInterpreter();
// True when process `pid` runs an ELF interpreter as its program (ld-linux... PROGRAM): what it
// opens, it loads to run.
bool runsTheLoader(int32_t pid);
