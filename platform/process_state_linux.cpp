// SPDX-License-Identifier: Apache-2.0
#include "platform/process_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The kernel's letters (fs/proc/array.c): R running, S sleeping, D disk sleep, T stopped,
// t tracing stop, X dead, Z zombie, P parked, I idle. W (paging) and K (wakekill) come from old
// kernels; x is the old spelling of X. A parked or idle thread waits only for the kernel itself.
ProcessRunState runStateOf(char code)
{
    switch (code) {
    case 'T':
    case 't':
        return PROCESS_STOPPED;
    case 'D':
        return PROCESS_STUCK;
    case 'Z':
    case 'X':
    case 'x':
        return PROCESS_DEAD;
    default:
        return PROCESS_RUNNING;
    }
}

}  // namespace

int readProcessState(int32_t pid, ProcessState* state)
{
    if (pid <= 0 || state == nullptr) {
        errno = pid <= 0 ? ENOENT : EINVAL;
        return -1;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat owner {};
    char text[512];
    const ssize_t length = fstat(fd, &owner) == 0 ? read(fd, text, sizeof text - 1) : -1;
    const int error = errno;
    close(fd);
    if (length < 0) {
        // A process that went between the open and the read reads as ESRCH: it does not exist.
        errno = error == ESRCH ? ENOENT : error;
        return -1;
    }
    text[length] = '\0';
    // "pid (name) S ...": the name may hold blanks and parentheses, so it ends at the last ')'.
    const char* nameEnd = strrchr(text, ')');
    if (nameEnd == nullptr || nameEnd[1] != ' ' || nameEnd[2] == '\0') {
        errno = EPROTO;
        return -1;
    }
    state->code = nameEnd[2];
    state->run = runStateOf(state->code);
    state->uid = owner.st_uid;
    return 0;
}
