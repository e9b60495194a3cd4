// SPDX-License-Identifier: Apache-2.0
#include "platform/kernel_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Mode bits through which someone other than the owner could change a directory or a socket file.
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

// Keeps errno across a close.
void closeKeepingErrno(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
}

// The name as a control name: at most CONTROL_NAME_SIZE bytes, not necessarily NUL-terminated.
std::string controlName(const char* name)
{
    return std::string(name, strnlen(name, CONTROL_NAME_SIZE));
}

std::string controlFile(const std::string& name, const char* suffix)
{
    return std::string(CONTROL_DIRECTORY) + "/" + name + suffix;
}

// 0 when the status is of something only root can change (of `type`); else -1 with EPERM.
int refuseUnlessRoots(const struct stat& status, mode_t type)
{
    if ((status.st_mode & S_IFMT) != type || status.st_uid != 0 || (status.st_mode & OTHERS_WRITE) != 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

// The control's directory, checked without following a link: 0, or -1 with ENOENT or EPERM.
int checkDirectory()
{
    struct stat status {};
    if (lstat(CONTROL_DIRECTORY, &status) != 0) {
        return -1;
    }
    return refuseUnlessRoots(status, S_IFDIR);
}

// Whether a stand-in holds the control's lock: 1, 0 (nobody serves it), or -1 with errno. The
// holder's lock is an open file description lock, so asking takes nothing and races no taker.
int isServed(const std::string& name)
{
    const std::string path = controlFile(name, CONTROL_LOCK_SUFFIX);
    const int lock = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (lock == -1) {
        if (errno == ELOOP) {
            errno = EPERM;
        }
        return errno == ENOENT ? 0 : -1;
    }
    struct stat status {};
    struct flock asked {};
    asked.l_type = F_RDLCK;
    asked.l_whence = SEEK_SET;
    if (fstat(lock, &status) != 0 || refuseUnlessRoots(status, S_IFREG) != 0 || fcntl(lock, F_OFD_GETLK, &asked) != 0) {
        closeKeepingErrno(lock);
        return -1;
    }
    close(lock);
    return asked.l_type == F_UNLCK ? 0 : 1;
}

// The socket file, opened as a path only (a socket file cannot be opened for reading), checked
// on the very descriptor that the connect goes through: no one can swap the file in between.
int openSocketFile(const std::string& name, struct stat* status)
{
    const std::string path = controlFile(name, CONTROL_SOCKET_SUFFIX);
    const int file = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file == -1) {
        if (errno == ELOOP) {
            errno = EPERM;
        }
        return -1;
    }
    if (fstat(file, status) != 0 || refuseUnlessRoots(*status, S_IFSOCK) != 0) {
        closeKeepingErrno(file);
        return -1;
    }
    return file;
}

// The peer that listens must be root: a connection made to anyone else is refused with EPERM.
int checkListener(int socket)
{
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return -1;
    }
    if (peer.uid != 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

}  // namespace

int createControlSocket()
{
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int lookupControl(int /*socket*/, const char* name, ControlAddress* address)
{
    if (name == nullptr || address == nullptr) {
        errno = EINVAL;
        return -1;
    }
    ControlAddress found{};
    const std::string wanted = controlName(name);
    memcpy(found.name, wanted.data(), wanted.size());
    if (wanted.empty() || wanted.find('/') != std::string::npos || wanted == "." || wanted == "..") {
        errno = ENOENT;  // no file of the directory can carry such a name
        return -1;
    }
    if (checkDirectory() != 0) {
        return -1;
    }
    const int served = isServed(wanted);
    if (served != 1) {
        if (served == 0) {
            errno = ENOENT;
        }
        return -1;
    }
    struct stat status {};
    const int file = openSocketFile(wanted, &status);
    if (file == -1) {
        return -1;
    }
    close(file);
    // The socket file's inode: what tells this control from the next one served under its name.
    found.controlId = static_cast<uint32_t>(status.st_ino);
    *address = found;
    return 0;
}

int connectControl(int socket, const ControlAddress* address)
{
    if (address == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const std::string name = controlName(address->name);
    if (checkDirectory() != 0) {
        return -1;
    }
    const int served = isServed(name);
    if (served != 1) {
        if (served == 0) {
            errno = ECONNREFUSED;  // the server that was found has gone
        }
        return -1;
    }
    struct stat status {};
    const int file = openSocketFile(name, &status);
    if (file == -1) {
        return -1;
    }
    // The connect goes through the checked descriptor's /proc link, which also keeps the address
    // short whatever the name's length (a socket address holds at most 107 bytes of path).
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    const int length = snprintf(peer.sun_path, sizeof peer.sun_path, "/proc/self/fd/%d", file);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(length) + 1);
    // A UNIX-domain connect that a signal interrupts leaves the socket unconnected, so it is
    // simply made again.
    int result = 0;
    do {
        result = connect(socket, reinterpret_cast<const sockaddr*>(&peer), size);
    } while (result == -1 && errno == EINTR);
    closeKeepingErrno(file);
    if (result != 0) {
        // A socket file whose listener has gone: the control is no longer served.
        return -1;
    }
    return checkListener(socket);
}
