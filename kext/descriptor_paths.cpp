// SPDX-License-Identifier: Apache-2.0
#include "kext/descriptor_paths.h"

#include <fcntl.h>

#include <climits>

namespace {

constexpr const char FD_LINKS[] = "/proc/self/fd/";

// "/proc/self/fd/<fd>" into `link` (room for any int), and where the number begins in it: once
// per event, so without snprintf's format parsing (~90 ns here against ~4).
size_t formatFdLink(int fd, char (&link)[sizeof FD_LINKS + 12])
{
    char digits[12];
    int count = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t at = sizeof FD_LINKS - 1;
    memcpy(link, FD_LINKS, at);
    while (count > 0) {
        link[at++] = digits[--count];
    }
    link[at] = '\0';
    return sizeof FD_LINKS - 1;
}

// This process's /proc/self/fd, opened on the first use and kept for the process's life. -1
// when it could not be opened; the whole path is read then.
int fdLinksFolder()
{
    static const UniqueFd folder(open(FD_LINKS, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return folder.get();
}

}  // namespace

int procFolder()
{
    static const UniqueFd folder(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return folder.get();
}

int readDescriptorPath(int fd, std::string* path)
{
    char link[sizeof FD_LINKS + 12];
    const size_t number = formatFdLink(fd, link);
    char target[PATH_MAX];
    const int folder = fdLinksFolder();
    const ssize_t length = folder >= 0 ? readlinkat(folder, link + number, target, sizeof target - 1)
                                       : readlink(link, target, sizeof target - 1);
    if (length < 0) {
        return -1;
    }
    if (length == static_cast<ssize_t>(sizeof target - 1)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path->assign(target, static_cast<size_t>(length));
    return 0;
}

std::string entryPathIn(UniqueFd folder, const std::string& name)
{
    std::string path;
    if (!folder || readDescriptorPath(folder.get(), &path) != 0 || path.empty() || path[0] != '/') {
        return std::string();
    }
    if (name.empty() || name == ".") {
        return path;
    }
    return path == "/" ? "/" + name : path + "/" + name;
}
