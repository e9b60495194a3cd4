// The part of the UNIX-socket seam that every POSIX system spells the same way.

#include "platform/unix_socket.h"

#include <fcntl.h>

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
