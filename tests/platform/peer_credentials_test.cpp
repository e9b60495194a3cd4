// SPDX-License-Identifier: Apache-2.0
#include "platform/peer_credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks getPeerPid on three kinds of descriptor: one end of a socket pair, an accepted connection
// and a pipe. The right answer is known beforehand in each case, being this process's own pid, the
// pid that fork returned, or a failure that leaves the caller's -1 in place.
TEST(PeerPid, OfASocketPairIsThisProcess)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int32_t pid = -1;
    EXPECT_EQ(getPeerPid(pair[0], &pid), 0) << strerror(errno);
    EXPECT_EQ(pid, getpid());
    close(pair[0]);
    close(pair[1]);
}

// The pid is the connecting process's, as the daemon needs it for an accepted client.
TEST(PeerPid, OfAnAcceptedConnectionIsTheConnectingProcess)
{
    const std::string name = "quorind-test.peer." + std::to_string(getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which puts the name in Linux's abstract namespace, so no file
    // has to be removed afterwards. Such a name has no terminator: the length passed to bind and
    // connect decides where it ends.
    memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0);

    int gate[2];  // the child holds its connection open until the parent closes the gate
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == -1) {
            _exit(1);
        }
        char byte;
        // The child must drop its own copy of the write end, or its read would never see end of
        // file and the parent's waitpid would not return.
        close(gate[1]);
        (void)read(gate[0], &byte, 1);
        _exit(0);
    }
    close(gate[0]);
    pollfd ready{listener, POLLIN, 0};
    const int accepted = poll(&ready, 1, 5000) == 1
                             ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                             : -1;  // the child did not connect: fail rather than hang
    int32_t pid = -1;
    const int result = getPeerPid(accepted, &pid);
    close(gate[1]);
    int status = 0;
    waitpid(child, &status, 0);

    // Assertions wait until the child is reaped, because a failed ASSERT returns at once and would
    // leave the child behind.
    ASSERT_NE(accepted, -1) << strerror(errno);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pid, child);
    EXPECT_EQ(status, 0);
    close(accepted);
    close(listener);
}

TEST(PeerPid, FailsWithErrnoOnANonSocket)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    int32_t pid = -1;
    EXPECT_EQ(getPeerPid(pipeEnds[0], &pid), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(pid, -1);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

}  // namespace
