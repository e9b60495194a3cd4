// SPDX-License-Identifier: Apache-2.0
#include "core/setting_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

int readSettingFile(const char* path, char* text, size_t room, size_t* length)
{
    // Without blocking: a FIFO (or a device) in a setting's place must not hold the start up.
    const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        return errno == ENOENT ? 1 : -1;
    }
    struct stat status {};
    if (fstat(file.get(), &status) == -1) {
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    *length = 0;
    while (*length < room) {
        const ssize_t got = read(file.get(), text + *length, room - *length);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        *length += static_cast<size_t>(got);
    }
    return 0;
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void trimSetting(const char* text, size_t length, size_t* start, size_t* end)
{
    *start = 0;
    while (*start < length && isBlank(text[*start])) {
        ++*start;
    }
    *end = length;
    while (*end > *start && isBlank(text[*end - 1])) {
        --*end;
    }
}
