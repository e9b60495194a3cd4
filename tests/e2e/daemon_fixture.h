// SPDX-License-Identifier: Apache-2.0
/*
 * The fixture of the end-to-end tests: a sandbox entered before anything else, the fake kernel
 * extension and the daemon, torn down in the reverse order (the daemon is killed if a test left
 * it running, then the fake kernel extension stops, then the sandbox's barrier).
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/protocol.h"
#include "e2e/harness/daemon_process.h"
#include "e2e/harness/fake_kext.h"
#include "e2e/harness/sandbox.h"
#include "e2e/harness/wire.h"

namespace e2e {

inline const std::string kLoadLine = std::string("kextload ") + "/System/Library/Extensions/Quorin.kext";
inline const std::string kUnloadLine = std::string("kextunload ") + "/System/Library/Extensions/Quorin.kext";

// A connected client socket on the daemon's endpoint, or -1.
inline int connectClient()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, CLIENT_SOCKET_PATH, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kDefaultLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = sandbox.enter();
        if (!why.empty()) {
            GTEST_SKIP() << "end-to-end test skipped: " << why;
        }
    }

    // With QUORIND_E2E_VERBOSE set, every case prints its record and the daemon's stderr.
    void TearDown() override
    {
        if (getenv("QUORIND_E2E_VERBOSE") != nullptr) {
            printf("%s\n", recordText().c_str());
        }
    }

    // Starts the fake kernel extension with the script and the daemon without arguments, and
    // waits until the handshake passed and the client socket exists.
    void startDaemon(const KextScript& script = KextScript{})
    {
        ASSERT_EQ(kext.start(script), "");
        ASSERT_EQ(daemon.start(), "");
        ASSERT_TRUE(kext.waitForHandshake()) << daemon.standardError();
        ASSERT_TRUE(waitUntil([] { return Sandbox::clientSocketExists(); })) << daemon.standardError();
    }

    // The daemon has accepted and read a client: one that sends bytes that are no message is
    // removed with the daemon's two lines for it.
    void expectClientServed()
    {
        const int before = daemon.countInError("client sent bad msg");
        const int client = connectClient();
        ASSERT_NE(client, -1) << strerror(errno);
        const uint8_t garbage = 0x09;
        ASSERT_EQ(send(client, &garbage, 1, MSG_NOSIGNAL), 1);
        EXPECT_TRUE(daemon.waitForError("client sent bad msg", before + 1)) << daemon.standardError();
        close(client);
    }

    // The record shows the load first, the channel closed before the unload, and one unload.
    void expectStoppedInOrder()
    {
        const int load = sandbox.findRecord(kLoadLine);
        const int closed = sandbox.findRecord("kext: send connection closed");
        const int unload = sandbox.findRecord(kUnloadLine);
        EXPECT_EQ(load, 0) << recordText();
        EXPECT_NE(closed, -1) << recordText();
        EXPECT_GT(unload, closed) << recordText();
        EXPECT_EQ(sandbox.countRecord(kUnloadLine), 1) << recordText();
        EXPECT_FALSE(Sandbox::clientSocketExists());
    }

    std::string recordText() const
    {
        std::string text = "record:\n";
        for (const std::string& line : sandbox.record()) {
            text += "  " + line + "\n";
        }
        return text + "stderr:\n" + daemon.standardError();
    }

    Sandbox sandbox;
    FakeKext kext{&sandbox};
    DaemonProcess daemon;
};

}  // namespace e2e
