// SPDX-License-Identifier: Apache-2.0
#include "impostors.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/protocol.h"
#include "platform/kernel_control.h"
#include "support/unprivileged.h"

namespace {

// The protocol message of the daemon's handshake: function 2 (FN_PROTOCOL), int 1.
const unsigned char PROTOCOL_MESSAGE[] = {0x44, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00};

// Builds the path address of the control's socket file. The length counts the bytes before
// sun_path, the path and its closing NUL, so the path with that NUL has to fit in sun_path: the
// copy itself checks no bound.
sockaddr_un fileAddress(socklen_t* length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = std::string(CONTROL_DIRECTORY) + "/" + KEXT_CONTROL_NAME + CONTROL_SOCKET_SUFFIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return address;
}

// The abstract form of the address: the zeroed first byte of sun_path marks it, and the name
// starts one byte later. The length stops right after the name, because in an abstract address
// every counted byte belongs to the name and a trailing NUL would make it a different one.
sockaddr_un abstractAddress(socklen_t* length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t size = strlen(KEXT_CONTROL_NAME);
    memcpy(address.sun_path + 1, KEXT_CONTROL_NAME, size);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

// Called in the forked child before it makes any socket, so that its sockets belong to the
// unprivileged user. Both callers end the child on any result but 0.
int becomeUnprivileged(bool dacOverride)
{
    return dacOverride ? testsupport::dropPrivilegesKeeping(testsupport::UNPRIVILEGED_ID, CAP_DAC_OVERRIDE)
                       : testsupport::dropPrivileges(testsupport::UNPRIVILEGED_ID);
}

// In the child: one attempt, its letter.
char attempt(const sockaddr_un& address, socklen_t length)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 'E';
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close(fd);
        // ENOENT means there is no socket file and ECONNREFUSED that nobody listens behind it;
        // both count as nothing to connect to.
        return error == EACCES ? 'A' : error == ENOENT || error == ECONNREFUSED ? 'N' : 'E';
    }
    (void)!send(fd, PROTOCOL_MESSAGE, sizeof PROTOCOL_MESSAGE, MSG_NOSIGNAL);
    pollfd wait{fd, POLLIN, 0};
    char outcome = 'T';
    // A wait that runs out leaves the outcome at 'T'. A hangup also wakes poll, so recv then tells
    // a byte (1) from a closed or broken connection (0 or -1).
    if (poll(&wait, 1, 3000) == 1) {
        char byte = 0;
        outcome = recv(fd, &byte, 1, 0) == 1 ? 'C' : 'X';
    }
    close(fd);
    return outcome;
}

// Gathers `size` bytes even when they come in pieces. limitMs bounds each wait, not the whole
// read; a timeout, an end of file or an error gives false.
bool readExactly(int fd, void* into, size_t size, int limitMs)
{
    size_t got = 0;
    while (got < size) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, limitMs) != 1) {
            return false;
        }
        const ssize_t count = read(fd, static_cast<char*>(into) + got, size - got);
        if (count <= 0) {
            return false;
        }
        got += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

// The address is built before the fork, and the child sends one letter per attempt through the
// pipe. The result is shorter than `times` when the child stops early, and "" when it could not
// drop its privileges.
std::string poseAsDaemon(bool dacOverride, int times)
{
    socklen_t length = 0;
    const sockaddr_un address = fileAddress(&length);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return "";
    }
    const pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return "";
    }
    if (child == 0) {
        close(report[0]);
        if (becomeUnprivileged(dacOverride) != 0) {
            _exit(1);
        }
        for (int i = 0; i < times; ++i) {
            const char outcome = attempt(address, length);
            (void)!write(report[1], &outcome, 1);
        }
        _exit(0);
    }
    // With the parent's copy of the write end closed, the child's exit shows as end of file at
    // once instead of after the full wait.
    close(report[1]);
    std::string outcomes;
    char letter = 0;
    // The 5 s wait for a letter is longer than the 3 s an attempt may spend in poll, so a 'T'
    // still arrives.
    while (static_cast<int>(outcomes.size()) < times && readExactly(report[0], &letter, 1, 5000)) {
        outcomes += letter;
    }
    close(report[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return outcomes;
}

// The child sends one int, the socket file's bind error, and after that one byte per connection.
// The parent reads the int here and leaves the bytes to connections().
bool PosingKernelSide::start(bool dacOverride)
{
    socklen_t fileLength = 0;
    socklen_t abstractLength = 0;
    const sockaddr_un file = fileAddress(&fileLength);
    const sockaddr_un abstract = abstractAddress(&abstractLength);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid_ == 0) {
        close(report[0]);
        if (becomeUnprivileged(dacOverride) != 0) {
            _exit(1);
        }
        const int named = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int onFile = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The abstract listener is required: without it the child exits, and the parent's read of
        // the int meets end of file and returns false.
        if (named < 0 || onFile < 0 || bind(named, reinterpret_cast<const sockaddr*>(&abstract), abstractLength) != 0 ||
            listen(named, 8) != 0) {
            _exit(1);
        }
        int fileError = 0;
        // A failure on the socket file does not end the child; its errno is reported and the
        // abstract name is still served.
        if (bind(onFile, reinterpret_cast<const sockaddr*>(&file), fileLength) != 0 || listen(onFile, 8) != 0) {
            fileError = errno;
        }
        (void)!write(report[1], &fileError, sizeof fileError);
        for (;;) {
            // poll skips a negative descriptor, so an unbound file socket is left out.
            pollfd waiting[2] = {{named, POLLIN, 0}, {fileError == 0 ? onFile : -1, POLLIN, 0}};
            if (poll(waiting, 2, -1) <= 0) {
                continue;
            }
            for (const pollfd& one : waiting) {
                if (one.fd >= 0 && one.revents != 0) {
                    const int connection = accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (connection >= 0) {
                        (void)!write(report[1], "c", 1);
                        close(connection);
                    }
                }
            }
        }
    }
    close(report[1]);
    // Stored before the wait, so that stop() can close the pipe even when start() returns false.
    report_ = report[0];
    return readExactly(report_, &fileBindError_, sizeof fileBindError_, 5000);
}

// Drains the pipe without waiting and adds its bytes to the running total: with 70 bytes pending
// it reads 64, then 6, then finds nothing and returns.
int PosingKernelSide::connections()
{
    char letters[64];
    for (;;) {
        pollfd wait{report_, POLLIN, 0};
        if (report_ < 0 || poll(&wait, 1, 0) != 1) {
            return connections_;
        }
        const ssize_t got = read(report_, letters, sizeof letters);
        if (got <= 0) {
            return connections_;
        }
        connections_ += static_cast<int>(got);
    }
}

// Can be called twice, as by a test and then the destructor, because both members go back to -1.
// The child loops for ever, so only a signal ends it; the count is kept.
void PosingKernelSide::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (report_ >= 0) {
        close(report_);
        report_ = -1;
    }
}
