// SPDX-License-Identifier: Apache-2.0
#include "kext/control_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel_control.h"

namespace {

// Mode bits through which someone other than the owner could change the directory, or open the
// lock file.
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
constexpr mode_t OTHERS_ANY = S_IRWXG | S_IRWXO;

// For error paths: close may overwrite errno, and the caller is to see why the earlier step
// failed.
void closeKeepingErrno(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
}

std::string controlFile(const char* name, const char* suffix)
{
    return std::string(CONTROL_DIRECTORY) + "/" + name + suffix;
}

// The directory, made mode 0700 when missing, opened without following a link and refused
// (EPERM) unless it is root's and no one else may change it.
int openDirectory()
{
    // EEXIST is no failure here; whatever already has that name must still pass the open and the
    // checks below.
    if (mkdir(CONTROL_DIRECTORY, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    const int directory = open(CONTROL_DIRECTORY, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory == -1) {
        if (errno == ELOOP || errno == ENOTDIR) {
            errno = EPERM;
        }
        return -1;
    }
    struct stat status {};
    // The checks look at the open descriptor, not at the path again, so they hold for the very
    // directory in which takeLock and unlinkat then work. Mode 0755 passes, 0775 is refused.
    if (fstat(directory, &status) != 0) {
        closeKeepingErrno(directory);
        return -1;
    }
    if (status.st_uid != 0 || (status.st_mode & OTHERS_WRITE) != 0) {
        close(directory);
        errno = EPERM;
        return -1;
    }
    return directory;
}

// The pid the lock file names, or 0.
int32_t readHolder(int lock)
{
    // Reading one byte less than the array keeps a terminating zero for strtol, which stops at the
    // newline: "4242\n" gives 4242. An empty or unreadable file gives 0.
    char text[16] = {};
    const ssize_t got = pread(lock, text, sizeof text - 1, 0);
    const long pid = got > 0 ? strtol(text, nullptr, 10) : 0;
    return pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid) : 0;
}

// Takes the lock file, created mode 0600 when missing: its descriptor, or -1 (EADDRINUSE while
// another process holds it, with *holder).
int takeLock(int directory, const std::string& name, int32_t* holder)
{
    // No O_TRUNC: the file may belong to a running holder, whose pid must stay readable for
    // readHolder.
    const int lock = openat(directory, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (lock == -1) {
        if (errno == ELOOP) {
            errno = EPERM;
        }
        return -1;
    }
    struct stat status {};
    if (fstat(lock, &status) != 0) {
        closeKeepingErrno(lock);
        return -1;
    }
    // Only a regular file of root's with a single hard link is accepted, so it has no second name
    // elsewhere. Mode 0600 passes, 0640 is refused.
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & OTHERS_ANY) != 0 || status.st_nlink != 1) {
        close(lock);
        errno = EPERM;
        return -1;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // The zero l_len reaches to the end of the file, whatever its length. An open file description
    // lock lasts until the last descriptor of this open is closed, so closing another descriptor
    // of the same file does not drop it. The call does not wait; a conflict fails at once.
    if (fcntl(lock, F_OFD_SETLK, &whole) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            *holder = readHolder(lock);
            errno = EADDRINUSE;
        }
        closeKeepingErrno(lock);
        return -1;
    }
    char text[16];
    const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    // Written only once the lock is held. Truncating first leaves nothing of a longer, older pid
    // behind. The longest text, "2147483647\n", has 11 characters and fits the array.
    if (ftruncate(lock, 0) != 0 || pwrite(lock, text, static_cast<size_t>(length), 0) != length) {
        closeKeepingErrno(lock);
        return -1;
    }
    return lock;
}

}  // namespace

// The order matters: directory, then lock, then the old socket file, then bind and listen. Each
// failure closes what was opened before it, and *listener is filled only when everything has
// succeeded. The lock file itself stays on disk.
int openControlListener(const char* name, ControlListener* listener, int32_t* holder)
{
    *holder = 0;
    const size_t length = strlen(name);
    const std::string socketPath = controlFile(name, CONTROL_SOCKET_SUFFIX);
    sockaddr_un address{};
    // The slash check keeps the name inside CONTROL_DIRECTORY. The added 1 is the path's
    // terminating zero. An empty name or one with a slash also reports ENAMETOOLONG.
    if (length == 0 || length > CONTROL_NAME_SIZE || strchr(name, '/') != nullptr ||
        socketPath.size() + 1 > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int directory = openDirectory();
    if (directory == -1) {
        return -1;
    }
    const int lock = takeLock(directory, std::string(name) + CONTROL_LOCK_SUFFIX, holder);
    if (lock == -1) {
        closeKeepingErrno(directory);
        return -1;
    }
    // Holding the lock, this process alone may serve the control: a socket file left behind is
    // from a stand-in that died.
    const std::string socketName = std::string(name) + CONTROL_SOCKET_SUFFIX;
    // bind fails on a path that exists, so the old file has to go first. Doing this before taking
    // the lock could remove the socket of a running holder.
    if (unlinkat(directory, socketName.c_str(), 0) != 0 && errno != ENOENT) {
        closeKeepingErrno(lock);
        closeKeepingErrno(directory);
        return -1;
    }
    close(directory);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        closeKeepingErrno(lock);
        return -1;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + 1);
    // The socket file is made mode 0600: only root can connect, even through a link to it.
    const mode_t umaskBefore = umask(0177);
    // bind creates the file with 0777 less the umask: 0777 & ~0177 is 0600. The umask belongs to
    // the whole process, so it is put back whatever bind returned.
    const int bound = bind(socket, reinterpret_cast<const sockaddr*>(&address), size);
    umask(umaskBefore);
    if (bound != 0 || listen(socket, 8) != 0) {
        const int error = errno;
        close(socket);
        // The file is this call's to remove only if bind made it, and it goes while the lock is
        // still held.
        if (bound == 0) {
            unlink(socketPath.c_str());
        }
        close(lock);
        errno = error;
        return -1;
    }
    listener->socket = socket;
    listener->lock = lock;
    return 0;
}

void closeControlListener(const char* name, ControlListener* listener)
{
    if (listener->socket >= 0) {
        // The lock is closed last: once it is free another process may bind the same path, and a
        // later unlink would remove that process's socket. Setting both to -1 makes a second call
        // do nothing.
        if (listener->lock >= 0) {
            unlink(controlFile(name, CONTROL_SOCKET_SUFFIX).c_str());
        }
        close(listener->socket);
        listener->socket = -1;
    }
    if (listener->lock >= 0) {
        close(listener->lock);
        listener->lock = -1;
    }
}

int acceptControlConnection(int listener, int32_t* peerPid, uid_t* peerUid)
{
    int connection = -1;
    do {
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (connection < 0 && errno == EINTR);
    if (connection < 0) {
        return -1;
    }
    struct ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel recorded these credentials, so they do not rest on anything the peer sends. The
    // outputs are set only on success.
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        closeKeepingErrno(connection);
        return -1;
    }
    *peerPid = credentials.pid;
    *peerUid = credentials.uid;
    return connection;
}
