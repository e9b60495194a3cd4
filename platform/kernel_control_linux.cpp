// SPDX-License-Identifier: Apache-2.0
#include "platform/kernel_control.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Columns of /proc/net/unix that mark a listening socket: __SO_ACCEPTCON in Flags, SOCK_STREAM in
// Type and SS_UNCONNECTED in St. Sockets accepted from a listener carry the listener's address
// too, but not these values, so they are never taken for the control.
constexpr unsigned long SOCKET_FLAG_ACCEPTCON = 0x00010000;
constexpr unsigned int SOCKET_TYPE_STREAM = 0x0001;
constexpr unsigned int SOCKET_STATE_UNCONNECTED = 0x01;

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// getline's growing buffer.
struct LineBuffer {
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { free(data); }

    char* data = nullptr;
    size_t room = 0;
};

// The table of the caller's network namespace. /proc/net follows the process's main thread;
// thread-self follows the calling thread, which is what "the caller's namespace" means when a
// thread has switched namespaces. Kernels before 3.17 lack thread-self.
File openUnixSocketTable()
{
    FILE* table = fopen("/proc/thread-self/net/unix", "re");
    if (table == nullptr && errno == ENOENT) {
        table = fopen("/proc/net/unix", "re");
    }
    return File(table);
}

// The name as a control name: at most CONTROL_NAME_SIZE bytes, not necessarily NUL-terminated.
std::string_view controlName(const char* name)
{
    return std::string_view(name, strnlen(name, CONTROL_NAME_SIZE));
}

// When `line` describes a listening stream socket at the abstract address "\0" name, stores its
// inode in *inode and returns true. The kernel prints an abstract address as '@' followed by the
// name (NUL bytes inside it also as '@'), after the inode and one blank, up to the line's end.
// `line` is getline's buffer, so it is NUL-terminated for sscanf.
bool isListeningControl(std::string_view line, std::string_view name, unsigned long* inode)
{
    unsigned long flags = 0;
    unsigned int type = 0;
    unsigned int state = 0;
    int pathStart = 0;
    // Num: RefCount Protocol Flags Type St Inode Path
    if (sscanf(line.data(), "%*x: %*x %*x %lx %x %x %lu %n", &flags, &type, &state, inode,
               &pathStart) != 4 || pathStart == 0) {
        return false;
    }
    if ((flags & SOCKET_FLAG_ACCEPTCON) == 0 || type != SOCKET_TYPE_STREAM ||
        state != SOCKET_STATE_UNCONNECTED) {
        return false;
    }
    std::string_view path = line.substr(static_cast<size_t>(pathStart));
    if (!path.empty() && path.back() == '\n') {
        path.remove_suffix(1);
    }
    return path.size() == name.size() + 1 && path.front() == '@' && path.substr(1) == name;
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
    memcpy(found.name, name, strnlen(name, CONTROL_NAME_SIZE));
    const std::string_view wanted = controlName(found.name);

    File table = openUnixSocketTable();
    if (!table) {
        return -1;
    }
    LineBuffer line;
    ssize_t length = 0;
    while ((length = getline(&line.data, &line.room, table.get())) >= 0) {
        unsigned long inode = 0;
        if (isListeningControl(std::string_view(line.data, static_cast<size_t>(length)), wanted,
                               &inode)) {
            // Socket inodes come from a 32-bit counter, so the id is the whole inode.
            found.controlId = static_cast<uint32_t>(inode);
            *address = found;
            return 0;
        }
    }
    // getline gives -1 both at the end and on a read error; only the end means "not listening".
    const int error = ferror(table.get()) ? errno : ENOENT;
    table.reset();
    errno = error;
    return -1;
}

int connectControl(int socket, const ControlAddress* address)
{
    if (address == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const std::string_view name = controlName(address->name);
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace. No terminator is counted in the length.
    memcpy(peer.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    static_assert(sizeof(peer.sun_path) >= 1 + CONTROL_NAME_SIZE);

    // A UNIX-domain connect that a signal interrupts leaves the socket unconnected, so it is
    // simply made again.
    int result = 0;
    do {
        result = connect(socket, reinterpret_cast<const sockaddr*>(&peer), length);
    } while (result == -1 && errno == EINTR);
    return result;
}
