/*
 * Compares the mount an event's descriptor was opened through with the mounts this process holds,
 * and works out the file's path in its own namespace when they differ. mountOfDescriptor gathers
 * the mount id and the file's identity in one statx; placeEventFile takes that result and turns to
 * a file handle only when no view has the same id. Separately, mount table text goes through
 * parseMountTable into entries that mountsAtOrBelow selects by path. ownInterpreter keeps its
 * answer for the life of the process, and runsTheLoader hands it to isLoaderPath.
 */
#include "kext/file_position.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/unique_fd.h"
#include "kext/descriptor_paths.h"
#include "kext/registrations.h"

namespace {

// Kernels from 6.8 give a mount's id that is never used again; Debian 12's headers lack it.
constexpr unsigned int MOUNT_ID_UNIQUE = 0x4000U;
constexpr unsigned int MOUNT_ID = 0x1000U;

bool isBelowOrAt(const std::string& path, const std::string& top, bool below)
{
    if (path == top) {
        return true;
    }
    if (!below) {
        return false;
    }
    // The root already ends in the slash that the general test looks for after top: for "/home"
    // that test would see 'h' at index 1 and fail.
    if (top == "/") {
        return path.size() > 1 && path[0] == '/';
    }
    // The slash after the prefix keeps siblings out: with top "/srv/a", "/srv/ab" has 'b' at index
    // 6 and fails, while "/srv/a/b" passes.
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

// The octal escapes of mountinfo's fields (\040 for a space and so on).
std::string unescapeField(const std::string& field)
{
    std::string out;
    for (size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            const std::string digits = field.substr(at + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                // Together with the loop's increment this skips the whole escape: in a\040b the
                // backslash is at 1, octal 040 adds character 32, and the next turn starts at 5
                // with b.
                at += 3;
                continue;
            }
        }
        out += field[at];
    }
    return out;
}

}  // namespace

int mountOfDescriptor(int fd, MountOf* mount)
{
    struct statx info {};
    constexpr unsigned int FILE_FIELDS = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, MOUNT_ID_UNIQUE | MOUNT_ID | FILE_FIELDS, &info) != 0) {
        return -1;
    }
    mount->device = makedev(info.stx_dev_major, info.stx_dev_minor);
    // One missing field makes them all count as unknown, and placeEventFile then calls fstat
    // instead.
    mount->fileKnown = (info.stx_mask & FILE_FIELDS) == FILE_FIELDS;
    mount->inode = static_cast<ino_t>(info.stx_ino);
    mount->mode = static_cast<mode_t>(info.stx_mode);
    mount->links = static_cast<nlink_t>(info.stx_nlink);
    if ((info.stx_mask & (MOUNT_ID_UNIQUE | MOUNT_ID)) == 0) {
        errno = ENOTSUP;
        return -1;
    }
    // The views' ids come from this function too, so like is compared with like. Ids from
    // parseMountTable are the reusable ones and must not be compared with a unique one.
    mount->mountId = info.stx_mnt_id;
    return 0;
}

Place placeEventFile(int eventFd, const MountOf& mount, const std::vector<MountView>& views, std::string* path)
{
    if (views.empty()) {
        return Place::AsRead;
    }
    for (const MountView& view : views) {
        if (view.mountId == mount.mountId) {
            return Place::AsRead;
        }
    }
    alignas(file_handle) char space[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(space);
    // The kernel reads this as the room after the header and overwrites it with the handle's real
    // size, so it must be set before the call.
    handle->handle_bytes = MAX_HANDLE_SZ;
    int ignoredMountId = 0;
    if (name_to_handle_at(eventFd, "", handle, &ignoredMountId, AT_EMPTY_PATH) != 0) {
        return Place::Unknown;
    }
    struct stat file {};
    if (mount.fileKnown) {
        file.st_dev = mount.device;
        file.st_ino = mount.inode;
    } else if (fstat(eventFd, &file) != 0) {
        return Place::Unknown;
    }
    bool everyView = true;
    for (const MountView& view : views) {
        // Opened through the view's mount, the file's path is its place there: below the view's
        // folders when it lies below them in the filesystem. An O_PATH open raises no event.
        UniqueFd found(view.readable ? open_by_handle_at(view.readable.get(), handle, O_PATH | O_CLOEXEC) : -1);
        if (!found) {
            // A miss proves nothing about a view that could not be tried: with two views, one
            // unreadable and one without a match, the result is Unknown, not Elsewhere.
            everyView = false;
            continue;
        }
        std::string there = entryPathIn(std::move(found), std::string());
        if (there.empty()) {
            continue;
        }
        // A file not below the view's mount root has a path there that the view's mount does
        // not lead to: only a path that names the file in this namespace is its place.
        struct stat named {};
        // Inode numbers repeat between filesystems, so the device must match as well.
        if (stat(there.c_str(), &named) == 0 && named.st_dev == file.st_dev && named.st_ino == file.st_ino) {
            *path = std::move(there);
            return Place::Found;
        }
    }
    return everyView ? Place::Elsewhere : Place::Unknown;
}

std::vector<MountEntry> parseMountTable(const std::string& text)
{
    std::vector<MountEntry> table;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) {
            continue;
        }
        unsigned major = 0, minor = 0;
        char* end = nullptr;
        const unsigned long long mountId = strtoull(id.c_str(), &end, 10);
        if (end == id.c_str() || *end != '\0' || sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) {
            continue;
        }
        MountEntry entry;
        entry.mountId = mountId;
        entry.device = makedev(major, minor);
        // Undone only after the line was split at blanks, since a real space would cut the field:
        // "41 27 8:3 / /srv/my\040data" gives id 41, device 8:3 and "/srv/my data".
        entry.mountPoint = unescapeField(point);
        table.push_back(std::move(entry));
    }
    return table;
}

int readMountTable(std::vector<MountEntry>* table)
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in) {
        return -1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *table = parseMountTable(text.str());
    return 0;
}

std::vector<const MountEntry*> mountsAtOrBelow(const std::vector<MountEntry>& table, const std::string& path,
                                                bool below)
{
    std::vector<const MountEntry*> found;
    for (const MountEntry& entry : table) {
        if (isBelowOrAt(entry.mountPoint, path, below)) {
            // The pointers lead into the caller's table and hold only until it is changed or
            // destroyed.
            found.push_back(&entry);
        }
    }
    return found;
}

int openMountTableWatch()
{
    return open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

void noteMountTableRead(int watch)
{
    // The change is acknowledged by a read from the start of the file.
    char buffer[4096];
    // The last drain left the offset at the end, where a read would return 0 at once.
    lseek(watch, 0, SEEK_SET);
    while (read(watch, buffer, sizeof buffer) > 0) {
    }
}

const std::string& ownInterpreter()
{
    static const std::string interpreter = [] {
        std::ifstream in("/proc/self/exe", std::ios::binary);
        Elf64_Ehdr header{};
        if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
            header.e_ident[EI_CLASS] != ELFCLASS64) {
            return std::string();
        }
        for (int index = 0; index < header.e_phnum; ++index) {
            Elf64_Phdr program{};
            // Entries are stepped by the size the header states: with e_phoff 64 and e_phentsize
            // 56, index 2 is read at 176.
            in.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<uint64_t>(index) * header.e_phentsize));
            if (!in.read(reinterpret_cast<char*>(&program), sizeof program)) {
                break;
            }
            if (program.p_type != PT_INTERP || program.p_filesz == 0 || program.p_filesz > PATH_MAX) {
                continue;
            }
            std::string path(program.p_filesz, '\0');
            in.seekg(static_cast<std::streamoff>(program.p_offset));
            if (!in.read(path.data(), static_cast<std::streamsize>(path.size()))) {
                break;
            }
            // The segment's size counts the terminating NUL, which would otherwise stay in the
            // string and spoil comparisons.
            path.resize(strlen(path.c_str()));
            char resolved[PATH_MAX];
            // Links are resolved because /proc/<pid>/exe yields a resolved path too; if that
            // fails, the path is kept as written.
            return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
        }
        return std::string();
    }();
    return interpreter;
}

bool runsTheLoader(int32_t pid)
{
    char link[40];
    snprintf(link, sizeof link, "/proc/%d/exe", pid);
    char target[PATH_MAX];
    // readlink adds no terminator, so the string is built from the length. A process that has
    // already gone gives false.
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    return isLoaderPath(std::string(target, static_cast<size_t>(length)), ownInterpreter());
}
