// SPDX-License-Identifier: Apache-2.0
// The daemon serves a kernel side only when root listens: a listener of another user at the
// kernel control's socket file (set up as root, then listening as user 65534) fails the start in
// one line that names it, and gets no handshake.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "e2e/daemon_fixture.h"
#include "platform/kernel_control.h"

namespace e2e {
namespace {

class AKernelSideOfAnotherUser : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The files as the stand-in makes them, root's; only the listen is done as user 65534
        // (a listener's credentials are the ones it has when it calls listen).
        ASSERT_EQ(mkdir(CONTROL_DIRECTORY, 0700), 0) << strerror(errno);
        // Formatted, not concatenated: g++ 12 at -O2 sees a string concatenation's copy out of bounds.
        char lockPath[128];
        char socketPath[128];
        snprintf(lockPath, sizeof lockPath, "%s/%s%s", CONTROL_DIRECTORY, KEXT_CONTROL_NAME, CONTROL_LOCK_SUFFIX);
        snprintf(socketPath, sizeof socketPath, "%s/%s%s", CONTROL_DIRECTORY, KEXT_CONTROL_NAME, CONTROL_SOCKET_SUFFIX);
        lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_NE(lock, -1) << strerror(errno);
        ASSERT_EQ(fcntl(lock, F_OFD_SETLK, &whole), 0) << strerror(errno);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const mode_t before = umask(0177);
        const int bound = bind(listener, reinterpret_cast<sockaddr*>(&address),
                               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
        umask(before);
        ASSERT_EQ(bound, 0) << strerror(errno);
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            const bool listening = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                                   listen(listener, 4) == 0;
            (void)!write(ready[1], listening ? "1" : "0", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        ASSERT_EQ(byte, '1');
    }

    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (const int fd : {listener, lock}) {
            if (fd != -1) {
                close(fd);
            }
        }
        DaemonTest::TearDown();
    }

    int lock = -1;
    int listener = -1;
    pid_t child = -1;
};

TEST_F(AKernelSideOfAnotherUser, IsRefusedByAStartingDaemonThatNamesIt)
{
    ASSERT_EQ(daemon.start(), "");
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.standardError();
    const std::string errors = daemon.standardError();
    char refused[96];
    snprintf(refused, sizeof refused, "failed to connect sendsock to kern ctl: refused pid %d (uid 65534), not root\n",
             static_cast<int>(child));
    EXPECT_NE(errors.find(refused), std::string::npos) << errors;
    EXPECT_NE(errors.find("Failed to setup communication with Quorin.kext\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("handshake"), std::string::npos) << "no handshake began: " << errors;
    EXPECT_EQ(sandbox.countRecord(kUnloadLine), 1) << recordText();
    EXPECT_FALSE(Sandbox::clientSocketExists());
}

}  // namespace
}  // namespace e2e
