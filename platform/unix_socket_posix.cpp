// SPDX-License-Identifier: Apache-2.0
// The part of the UNIX-socket seam that every POSIX system spells the same way.

#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>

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
