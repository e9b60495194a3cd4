// SPDX-License-Identifier: Apache-2.0
// The Linux half of the UNIX-socket seam: the address without a length byte, the socket flags
// given at creation and accept, MSG_NOSIGNAL, and shutdown as the way to end a blocked receive.

#include "platform/unix_socket.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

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

ssize_t sendWithDescriptors(int fd, const void* data, size_t length, const int* descriptors, int count)
{
    if (count < 0 || count > PASSED_DESCRIPTORS_LIMIT || length == 0) {
        errno = EINVAL;
        return -1;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PASSED_DESCRIPTORS_LIMIT)] = {};
    iovec bytes{const_cast<void*>(data), length};
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(count));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(count));
        memcpy(CMSG_DATA(header), descriptors, sizeof(int) * static_cast<size_t>(count));
    }
    ssize_t sent = 0;
    do {
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    return sent;
}

namespace {

// The descriptors of a received message's SCM_RIGHTS, up to `room` (the rest closed).
int takeDescriptors(msghdr* message, int* descriptors, int room)
{
    int taken = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(message); header != nullptr; header = CMSG_NXTHDR(message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t index = 0; index < count; ++index) {
            int passed = -1;
            memcpy(&passed, CMSG_DATA(header) + index * sizeof(int), sizeof passed);
            if (taken < room) {
                descriptors[taken++] = passed;
            } else {
                close(passed);
            }
        }
    }
    return taken;
}

}  // namespace

ssize_t receiveWithDescriptors(int fd, void* space, size_t length, int flags, int* descriptors, int room, int* count)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PASSED_DESCRIPTORS_LIMIT)] = {};
    iovec bytes{space, length};
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
        got = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    } while (got == -1 && errno == EINTR);
    *count = got > 0 ? takeDescriptors(&message, descriptors, room) : 0;
    return got;
}

int peekPassedDescriptors(int fd, int* descriptors, int room)
{
    char byte = 0;
    int count = 0;
    const ssize_t got = receiveWithDescriptors(fd, &byte, 1, MSG_PEEK, descriptors, room, &count);
    if (got <= 0) {
        if (got == 0) {
            errno = ECONNRESET;
        }
        return -1;
    }
    return count;
}
