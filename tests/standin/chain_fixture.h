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
#include "client_child.h"
#include "core/protocol.h"
#include "processes.h"
#include "sandbox.h"

inline constexpr const char* DAEMON_LOG = "/run/quorind.log";

// What a client registers to decide the opens of a folder and of everything below it.
inline constexpr int32_t GATED = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_PATH_SCOPE;

class TheChain : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The stand-in's settings (kext.conf lines, "deadline = 500\n" say) for a fixture whose tests
    // run it otherwise than built in; "" leaves the host's /etc as it is.
    virtual std::string standInSettings() const { return ""; }

    // SIGTERM to the daemon; true with its exit status when it ended within limit.
    bool stopDaemon(Millis limit, int* status);

    // Starts quorin-watch with the options and PATH (captured stdout).
    ChildProcess startWatch(const std::vector<std::string>& arguments);
    // Opens `probe` in actors until a line of the watch's output mentions it. False when none did.
    bool awaitProbe(ChildProcess* watch, const std::string& probe);
    // Opens `folder`/x.probe in actors until the library client child says "probe": its
    // registration of the folder is in force. False when it never did (within 20 s).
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

private:
    bool etcOverlaid_ = false;  // the stand-in's settings are in an /etc of the test's own
};

// The chain with a guarded folder: `top` (WATCH_ROOT/guarded) holds `file` and the probe x.probe,
// for clients that gate it with GATED.
class TheChainWithAGuardedFolder : public TheChain {
protected:
    void SetUp() override;

    // Starts `client` gating the folder as `policy` says; true once it is ready and its
    // registration is in force.
    bool startGuard(ClientChild* client, ClientChild::Policy policy);
    // The errno of one open of `file` in an actor (0 when it went through), -1 when it hung.
    int openGuarded();
    // Opens `file` until it is denied; the time that took, or -1 ms when it never was within limit.
    Millis untilDenied(Millis limit);

    std::string top;
    std::string file;
};
