#include "core/setting_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

int readSettingFile(const char* path, char* text, size_t room, size_t* length)
{
    const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        return errno == ENOENT ? 1 : -1;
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
