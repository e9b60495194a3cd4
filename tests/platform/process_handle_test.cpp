// SPDX-License-Identifier: Apache-2.0
// Handles on processes: the peer of a connection is the process that connected, seen with its pid
// here and in its own pid namespace, and the handle says when that process has ended.

#include "platform/process_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// A child at the other end of a socket pair, optionally the first process of a new pid
// namespace; it ends when the test closes `gate`.
struct PeerChild {
    pid_t pid = -1;        // in the test's namespace
    int socket = -1;       // the test's end
    int gate = -1;
    pid_t intermediate = -1;

    bool start(bool ownNamespace)
    {
        int ends[2];
        int gates[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 || pipe2(gates, O_CLOEXEC) != 0) {
            return false;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(gates[1]);
            close(ends[0]);
            if (ownNamespace && unshare(CLONE_NEWPID) != 0) {
                _exit(2);
            }
            const pid_t peer = ownNamespace ? fork() : 0;
            if (peer == 0) {
                // The peer. A socket pair's peer is the process that made it, so this one makes a
                // fresh pair and keeps one end.
                int fresh[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh) != 0) {
                    _exit(3);
                }
                // Hand the test one end, made by this process.
                char control[CMSG_SPACE(sizeof(int))] = {};
                char byte = 'p';
                iovec data{&byte, 1};
                msghdr message{};
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int));
                memcpy(CMSG_DATA(header), &fresh[0], sizeof(int));
                if (sendmsg(ends[1], &message, 0) != 1) {
                    _exit(4);
                }
                char ignored;
                (void)!read(gates[0], &ignored, 1);
                _exit(0);
            }
            waitpid(peer, nullptr, 0);
            _exit(0);
        }
        close(ends[1]);
        close(gates[0]);
        gate = gates[1];
        char control[CMSG_SPACE(sizeof(int))] = {};
        char byte = 0;
        iovec data{&byte, 1};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        pollfd ready{ends[0], POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1 || recvmsg(ends[0], &message, MSG_CMSG_CLOEXEC) != 1) {
            close(ends[0]);
            return false;
        }
        close(ends[0]);
        memcpy(&socket, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
        if (ownNamespace) {
            intermediate = child;
        } else {
            pid = child;
        }
        return true;
    }

    void end()
    {
        if (gate != -1) {
            close(gate);
            gate = -1;
        }
        const pid_t waited = intermediate != -1 ? intermediate : pid;
        if (waited > 0) {
            waitpid(waited, nullptr, 0);
        }
        intermediate = -1;
        pid = -1;
    }

    ~PeerChild()
    {
        end();
        if (socket != -1) {
            close(socket);
        }
    }
};

TEST(AProcessHandle, NamesThePeerAndSaysWhenItEnds)
{
    PeerChild peer;
    ASSERT_TRUE(peer.start(false));
    const int handle = openPeerProcessHandle(peer.socket);
    ASSERT_NE(handle, -1) << strerror(errno);
    EXPECT_NE(fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
    int32_t pid = -1;
    int32_t ownPid = -1;
    ASSERT_EQ(processHandlePids(handle, &pid, &ownPid), 0) << strerror(errno);
    EXPECT_EQ(pid, peer.pid);
    EXPECT_EQ(ownPid, peer.pid);
    EXPECT_EQ(processHandleEnded(handle), 0);

    const pid_t was = peer.pid;
    peer.end();
    // Ended (and reaped): the handle says so, and names no pid any more.
    EXPECT_EQ(processHandleEnded(handle), 1);
    ASSERT_EQ(processHandlePids(handle, &pid, &ownPid), 0);
    EXPECT_EQ(pid, 0) << "pid " << was << " is still named after its process ended";
    close(handle);
}

TEST(AProcessHandle, SeesAPeerInItsOwnPidNamespaceUnderBothNumbers)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a new pid namespace needs root";
    }
    PeerChild peer;
    ASSERT_TRUE(peer.start(true));
    const int handle = openPeerProcessHandle(peer.socket);
    ASSERT_NE(handle, -1) << strerror(errno);
    int32_t pid = -1;
    int32_t ownPid = -1;
    ASSERT_EQ(processHandlePids(handle, &pid, &ownPid), 0) << strerror(errno);
    EXPECT_GT(pid, 1);
    EXPECT_EQ(ownPid, 1) << "the first process of its namespace sees itself as 1";
    close(handle);
}

TEST(AProcessHandle, FailsClearlyOnWhatIsNoHandle)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    int32_t pid = -1;
    int32_t ownPid = -1;
    EXPECT_EQ(processHandlePids(ends[0], &pid, &ownPid), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(openPeerProcessHandle(ends[0]), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(processHandleEnded(ends[0]), -1);
}

}  // namespace
