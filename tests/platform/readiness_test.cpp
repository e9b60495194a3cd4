// SPDX-License-Identifier: Apache-2.0
#include "platform/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// A datagram socket standing in for the service manager's; `name` as NOTIFY_SOCKET spells it.
class AServiceManager : public testing::Test {
protected:
    // Also runs after a failed assertion, so the variable does not leak into the next test. Only a
    // path socket leaves a file to remove; an abstract name goes away with its socket.
    void TearDown() override
    {
        unsetenv("NOTIFY_SOCKET");
        if (fd >= 0) {
            close(fd);
        }
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }

    void listen(const std::string& name)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        // The length delimits an abstract name, so trailing zero bytes would become part of it.
        // "@ab" counts 3 bytes, while "/ab" counts 4 with its terminator, taken from the zeroed
        // address.
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            path = name;
            // A file left under the same name would make bind fail with EADDRINUSE.
            unlink(path.c_str());
            ++size;
        }
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }

    std::string received()
    {
        char text[64] = {};
        // A local datagram is queued once its send returns, so nothing needs waiting for, and a
        // missing message gives an empty string instead of a hang.
        const ssize_t got = recv(fd, text, sizeof text, MSG_DONTWAIT);
        return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
    }

    int fd = -1;
    std::string path;
};

TEST_F(AServiceManager, HearsReadyOnAPathSocket)
{
    listen("/tmp/quorind-notify-test-" + std::to_string(getpid()));
    ASSERT_EQ(notifyReady(), 0) << strerror(errno);
    EXPECT_EQ(received(), "READY=1");
}

TEST_F(AServiceManager, HearsReadyOnAnAbstractSocket)
{
    listen("@quorind-notify-test-" + std::to_string(getpid()));
    ASSERT_EQ(notifyReady(), 0) << strerror(errno);
    EXPECT_EQ(received(), "READY=1");
}

TEST_F(AServiceManager, ThatDidNotAskIsNotTold)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notifyReady(), 0);
    // An unset variable counts as success, but one that is set and unusable is an error: first a
    // name starting with neither '/' nor '@', then a path where no socket is bound.
    setenv("NOTIFY_SOCKET", "relative", 1);
    EXPECT_EQ(notifyReady(), -1);
    setenv("NOTIFY_SOCKET", "/tmp/quorind-notify-nobody-listens", 1);
    EXPECT_EQ(notifyReady(), -1);
}

}  // namespace
