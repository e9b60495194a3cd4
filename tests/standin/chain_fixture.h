// SPDX-License-Identifier: Apache-2.0
/*
 * The whole chain in the test's sandbox: quorind (which loads the build's stand-in through
 * /sbin/kextload), and clients of it: quorin-watch processes or library clients in child
 * processes. A registration reaches the stand-in a moment after the daemon confirms it, so tests
 * first touch a probe file until its event shows, and only then do what they check.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/quorin_connection.h"
#include "processes.h"
#include "sandbox.h"

inline constexpr const char* DAEMON_LOG = "/run/quorind.log";

class ClientChild;

class TheChain : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // SIGTERM to the daemon; true with its exit status when it ended within limit.
    bool stopDaemon(Millis limit, int* status);

    // Starts quorin-watch with the options and PATH (captured stdout).
    ChildProcess startWatch(const std::vector<std::string>& arguments);
    // Opens `probe` in actors until a line of the watch's output mentions it. False when none did.
    bool awaitProbe(ChildProcess* watch, const std::string& probe);
    // Opens `folder`/x.probe in actors until the library client child says "probe": its
    // registration of the folder is in force. False when it never did.
    static bool awaitClientProbe(ClientChild* client, const std::string& folder);
    // Lines of the watch's output until one contains `needle` (returned in *line).
    bool awaitLine(ChildProcess* watch, const std::string& needle, std::string* line, Millis limit);

    static std::string watched(const std::string& name) { return std::string(WATCH_ROOT) + "/" + name; }
    static bool socketExists()
    {
        struct stat info;
        return stat(CLIENT_SOCKET_PATH, &info) == 0;
    }

    ChildProcess daemon;
    std::vector<ChildProcess> watches;
};

// A library client in a child process. It registers `flags` on `path`, says "ready", allows
// every authorization whose path ends in ".probe" (saying "probe"), and for any other event
// says "event <authId>" and then answers as `policy` says: "allow", "deny", "hold" (never) or
// "deny-and-exit" (denies, then ends the process at once).
class ClientChild {
public:
    bool start(int32_t flags, const std::string& path, const std::string& policy);
    // The next line the client said, within limit.
    bool heard(const std::string& expected, Millis limit, std::string* line = nullptr);
    void kill();
    ~ClientChild();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    ChildProcess channel_;  // only its output pipe is used
};
