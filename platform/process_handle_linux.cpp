// SPDX-License-Identifier: Apache-2.0
#include "platform/process_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Older C library headers lack the option; its number is the generic one (x86, arm, riscv).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// The value of the fdinfo line that starts with `key` (e.g. "NSpid:"), or null.
const char* fdinfoLine(const char* text, const char* key)
{
    const size_t length = strlen(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, key, length) == 0) {
            return line + length;
        }
        line = strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    return nullptr;
}

}  // namespace

int openPeerProcessHandle(int socket)
{
    int handle = -1;
    socklen_t length = sizeof handle;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &handle, &length) == 0 && handle >= 0) {
        return handle;  // Close-on-exec already.
    }
    if (errno != ENOPROTOOPT && errno != EINVAL) {
        return -1;
    }
    ucred credentials{};
    length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == -1) {
        return -1;
    }
    if (credentials.pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, credentials.pid, 0));
}

int processHandleEnded(int handle)
{
    return awaitProcessHandleEnd(handle, 0);
}

int awaitProcessHandleEnd(int handle, int limitMs)
{
    // A pidfd polls readable once its process has ended.
    pollfd ended{handle, POLLIN, 0};
    int ready;
    do {
        ready = poll(&ended, 1, limitMs);
    } while (ready == -1 && errno == EINTR);
    if (ready == -1) {
        return -1;
    }
    if (ready == 1 && (ended.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return ready == 1 ? 1 : 0;
}

int processHandlePids(int handle, int32_t* pid, int32_t* ownPid)
{
    *pid = 0;
    *ownPid = 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", handle);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file == -1) {
        return -1;
    }
    char text[1024];
    ssize_t got;
    do {
        got = read(file, text, sizeof text - 1);
    } while (got == -1 && errno == EINTR);
    const int error = errno;
    close(file);
    if (got <= 0) {
        errno = got == 0 ? EINVAL : error;
        return -1;
    }
    text[got] = '\0';
    const char* value = fdinfoLine(text, "Pid:");
    if (value == nullptr) {
        errno = EINVAL;  // not a pidfd
        return -1;
    }
    // -1 for a process that has ended; 0 for one outside this pid namespace.
    const long here = strtol(value, nullptr, 10);
    if (here <= 0) {
        return 0;
    }
    *pid = static_cast<int32_t>(here);
    *ownPid = *pid;
    // "NSpid:" lists the pid in this namespace first and in the process's own one last.
    if (const char* chain = fdinfoLine(text, "NSpid:")) {
        char line[256];
        const size_t length = strcspn(chain, "\n");
        if (length < sizeof line) {
            memcpy(line, chain, length);
            line[length] = '\0';
            const char* at = line;
            char* end = nullptr;
            for (long next = strtol(at, &end, 10); end != at && next > 0; next = strtol(at, &end, 10)) {
                *ownPid = static_cast<int32_t>(next);
                at = end;
            }
        }
    }
    return 0;
}

int signalProcessHandle(int handle, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0));
}
