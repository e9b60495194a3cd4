// SPDX-License-Identifier: Apache-2.0
// The Linux half of the UNIX-socket seam: the address without a length byte, the socket flags
// given at creation and accept, MSG_NOSIGNAL, and shutdown as the way to end a blocked receive.

#include "platform/unix_socket.h"

#include <cerrno>
#include <cstring>

int fillUnixAddress(const char* path, sockaddr_un* address, socklen_t* length)
{
    if (path == nullptr || address == nullptr || length == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const size_t pathLength = strlen(path);
    if (pathLength + 1 > sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path, pathLength + 1);
    // The family and the path without its terminator. Linux has no sun_len field; on the BSDs and
    // macOS this same length also goes into address->sun_len.
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);
    return 0;
}

int openStreamSocket(bool nonBlocking)
{
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

int acceptStreamClient(int listener, bool nonBlocking)
{
    // accept4 sets both modes on the new descriptor itself: without SOCK_NONBLOCK it is blocking,
    // whatever the listener's mode. No window exists in which a command started by another thread
    // could inherit it.
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
}

ssize_t sendWithoutSignal(int fd, const void* data, size_t length)
{
    ssize_t sent = -1;
    do {
        sent = send(fd, data, length, MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    return sent;
}

int interruptSocket(int fd)
{
    // On Linux, close() does not wake a thread blocked in recv() on the same descriptor (the call
    // holds its own reference to the socket); shutdown() does, and shows the peer the end.
    return shutdown(fd, SHUT_RDWR);
}
