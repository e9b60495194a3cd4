// SPDX-License-Identifier: Apache-2.0
#include "chain_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/setting_file.h"
#include "tools/kext_tools.h"

void TheChain::SetUp()
{
    REQUIRE_SANDBOX();
    clearWatchRoot();
    // The logs append; a test reads only its own daemon's and stand-in's lines, also when one
    // process runs several tests (a filter, --gtest_repeat).
    unlink(DAEMON_LOG);
    unlink(STANDIN_LOG);
    if (const std::string settings = standInSettings(); !settings.empty()) {
        ASSERT_EQ(overlayEtc(), "");
        etcOverlaid_ = true;
        std::filesystem::create_directories("/etc/quorind");
        std::ofstream(KEXT_SETTINGS_FILE) << settings;
    }
    daemon = startProcess({daemonProgram()}, false, DAEMON_LOG);
    // At most 200 pauses of 50 ms, so about 10 s plus the time the checks take. The daemon is
    // asked only once its socket exists.
    for (int attempt = 0; attempt < 200 && !(socketExists() && daemonAnswers()); ++attempt) {
        std::this_thread::sleep_for(Millis(50));
    }
    ASSERT_TRUE(socketExists()) << readWholeFile(DAEMON_LOG) << readWholeFile(STANDIN_LOG);
}

void TheChain::TearDown()
{
    // Only processes that a test put into watches are ended here, and while the daemon still runs.
    for (ChildProcess& watch : watches) {
        signalProcess(watch, SIGINT);
        int status = 0;
        if (!waitProcess(&watch, Millis(3000), &status)) {
            ADD_FAILURE() << "quorin-watch did not end on SIGINT";
            reapProcess(&watch);
        }
    }
    if (daemon.pid > 0) {
        int status = 0;
        EXPECT_TRUE(stopDaemon(Millis(15000), &status)) << readWholeFile(DAEMON_LOG);
    }
    // A test that killed the daemon leaves the stand-in behind.
    ChildProcess unload = startProcess({"/sbin/kextunload", "Quorin.kext"}, false, "/run/unload.err");
    int status = 0;
    // The result is left unchecked: after an orderly stop of the daemon there is nothing left to
    // unload.
    waitProcess(&unload, Millis(10000), &status);
    if (etcOverlaid_) {
        releaseEtc();
        etcOverlaid_ = false;
    }
    // Sanitizer builds of the daemon and the stand-in report into their logs.
    for (const char* log : {DAEMON_LOG, STANDIN_LOG}) {
        // Read last, so that reports written while the processes were ending count too.
        EXPECT_EQ(readWholeFile(log).find("Sanitizer"), std::string::npos) << readWholeFile(log);
    }
}

bool TheChain::stopDaemon(Millis limit, int* status)
{
    signalProcess(daemon, SIGTERM);
    return waitProcess(&daemon, limit, status);
}

ChildProcess TheChain::startWatch(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {watchProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return startProcess(argv, true, "/run/watch.err");
}

bool TheChain::awaitLine(ChildProcess* watch, const std::string& needle, std::string* line, Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each read gets only what is left of the limit, so a stream of other lines cannot prolong
        // the wait. Lines passed over are consumed and cannot be awaited later.
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (!readLine(watch, left, line)) {
            return false;
        }
        if (line->find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool TheChain::awaitProbe(ChildProcess* watch, const std::string& probe)
{
    // The actors open without O_CREAT, so the file has to exist first. Without O_TRUNC an existing
    // file keeps its content.
    close(open(probe.c_str(), O_WRONLY | O_CREAT, 0644));
    for (int attempt = 0; attempt < 50; ++attempt) {
        Actor actor = startOpen(probe, O_RDONLY);
        int error = -1;
        // An open that hangs for 6 s ends the whole wait; the error of one that returns does not
        // matter here, only its line.
        if (!finishActor(&actor, Millis(6000), &error)) {
            killActor(&actor);
            return false;
        }
        std::string line;
        if (awaitLine(watch, probe, &line, Millis(200))) {
            // Let the rest of the probe's lines come out before the test reads its own.
            while (readLine(watch, Millis(100), &line)) {
            }
            return true;
        }
    }
    return false;
}

bool TheChain::awaitClientProbe(ClientChild* client, const std::string& folder)
{
    return client->awaitProbe(folder + "/x.probe", Millis(20000));
}

void TheChainWithAGuardedFolder::SetUp()
{
    TheChain::SetUp();
    // A skip or a failed ASSERT returns only from the base SetUp, so it has to be asked for here.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    top = WATCH_ROOT;  // built in place: g++ 12 misreads a concatenated temporary when sanitized
    top += "/guarded";
    file = top + "/file";
    std::filesystem::create_directories(top);
    std::ofstream(file) << "data\n";
    std::ofstream(top + "/x.probe") << "";
}

bool TheChainWithAGuardedFolder::startGuard(ClientChild* client, ClientChild::Policy policy)
{
    return client->start(GATED, top, policy) && client->heard("ready", Millis(5000)) && awaitClientProbe(client, top);
}

int TheChainWithAGuardedFolder::openGuarded()
{
    return openErrorOfActor(file, Millis(6000));
}

Millis TheChainWithAGuardedFolder::untilDenied(Millis limit)
{
    const auto start = std::chrono::steady_clock::now();
    // The limit is checked between opens only: with 1000 ms, an open begun at 990 ms still runs to
    // its end, and the time returned may exceed the limit.
    while (std::chrono::steady_clock::now() - start < limit) {
        if (openGuarded() == EPERM) {
            return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
        }
        std::this_thread::sleep_for(Millis(20));
    }
    return Millis(-1);
}
