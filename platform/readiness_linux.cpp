// SPDX-License-Identifier: Apache-2.0
#include "platform/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// Checks the socket name from the environment before any descriptor exists, then sends one
// unconnected datagram and closes the socket on success and failure alike.
int notifyReady()
{
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') {
        return 0;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(name);
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
        errno = EINVAL;
        return -1;
    }
    // The terminator is not copied: the zeroed address already supplies it, and the length check
    // left room.
    memcpy(address.sun_path, name, length);
    if (name[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract name: no terminator, its length counts
    }
    // With a two-byte family field, "/run/n" gives 2 + 6 + 1 = 9 and "@abc" gives 2 + 4 = 6.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    static const char message[] = "READY=1";
    ssize_t sent = 0;
    do {
        sent = sendto(fd, message, sizeof message - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
    } while (sent < 0 && errno == EINTR);
    // Saved because close may overwrite the errno that sendto left.
    const int error = errno;
    close(fd);
    errno = error;
    return sent == static_cast<ssize_t>(sizeof message - 1) ? 0 : -1;
}
