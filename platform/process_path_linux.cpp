// SPDX-License-Identifier: Apache-2.0
#include "platform/process_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int readExecutablePath(int32_t pid, char* out, size_t size)
{
    if (size == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char link[32];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    const ssize_t length = readlink(link, out, size);
    if (length == -1) {
        return -1;
    }
    // readlink neither terminates nor says whether it cut the path: a full buffer means it may have.
    if (static_cast<size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out[length] = '\0';
    return 0;
}

int readProcessIdentity(int32_t pid, ProcessIdentity* identity)
{
    char name[32];
    snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text - 1);
    const int error = errno;
    close(fd);
    if (length <= 0) {
        errno = length < 0 ? error : ESRCH;
        return -1;
    }
    text[length] = '\0';
    // "pid (name) state ppid ..."; the name may hold spaces and parentheses, so it ends at the
    // last ')'. The start time is the 22nd field, the 20th after the name.
    const char* nameStart = strchr(text, '(');
    const char* nameEnd = strrchr(text, ')');
    if (nameStart == nullptr || nameEnd == nullptr || nameEnd < nameStart) {
        errno = EPROTO;
        return -1;
    }
    const size_t nameLength = std::min(static_cast<size_t>(nameEnd - nameStart - 1), sizeof identity->name - 1);
    memcpy(identity->name, nameStart + 1, nameLength);
    identity->name[nameLength] = '\0';
    const char* field = nameEnd + 1;
    for (int skipped = 0; skipped < 19 && field != nullptr; ++skipped) {
        field = strchr(field + 1, ' ');
    }
    char* end = nullptr;
    identity->startTime = field != nullptr ? strtoull(field + 1, &end, 10) : 0;
    if (field == nullptr || end == field + 1) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}
