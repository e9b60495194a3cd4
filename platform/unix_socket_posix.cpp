// SPDX-License-Identifier: Apache-2.0
// The part of the UNIX-socket seam that every POSIX system spells the same way.

#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

int setNonBlocking(int fd, bool nonBlocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        return -1;
    }
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags) {
        return 0;
    }
    return fcntl(fd, F_SETFL, wanted);
}

ssize_t receiveRetrying(int fd, void* space, size_t room)
{
    ssize_t received = 0;
    do {
        received = recv(fd, space, room, 0);
    } while (received == -1 && errno == EINTR);
    return received;
}

int setSocketTimeLimit(int fd, int limitMs)
{
    if (limitMs < 0) {
        errno = EINVAL;
        return -1;
    }
    timeval limit{};
    limit.tv_sec = limitMs / 1000;
    limit.tv_usec = static_cast<suseconds_t>((limitMs % 1000) * 1000);
    // A UNIX-domain connect waits for room in the listener's backlog under the send bound.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        return -1;
    }
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
