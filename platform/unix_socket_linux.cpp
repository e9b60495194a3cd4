#include "platform/unix_socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int fillUnixAddress(const char* path, sockaddr_un* address, socklen_t* length)
{
    const size_t pathLength = strlen(path);
    if (pathLength >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path, pathLength + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);
    return 0;
}

int openStreamSocket(bool nonBlocking)
{
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

int acceptStreamClient(int listener, bool nonBlocking)
{
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
}

int setNonBlocking(int fd, bool nonBlocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        return -1;
    }
    return fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

ssize_t sendWithoutSignal(int fd, const void* data, size_t length)
{
    ssize_t sent = 0;
    do {
        sent = send(fd, data, length, MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    return sent;
}

ssize_t receiveRetrying(int fd, void* space, size_t room)
{
    ssize_t received = 0;
    do {
        received = recv(fd, space, room, 0);
    } while (received == -1 && errno == EINTR);
    return received;
}

int interruptSocket(int fd)
{
    return shutdown(fd, SHUT_RDWR);
}
