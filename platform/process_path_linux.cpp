#include "platform/process_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
