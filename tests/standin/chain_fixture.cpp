// SPDX-License-Identifier: Apache-2.0
#include "chain_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "tools/kext_tools.h"

namespace {

bool daemonAnswers()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, CLIENT_SOCKET_PATH);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

void TheChain::SetUp()
{
    REQUIRE_SANDBOX();
    clearWatchRoot();
    // The logs append; a test reads only its own daemon's and stand-in's lines, also when one
    // process runs several tests (a filter, --gtest_repeat).
    unlink(DAEMON_LOG);
    unlink(STANDIN_LOG);
    daemon = startProcess({daemonProgram()}, false, DAEMON_LOG);
    for (int attempt = 0; attempt < 200 && !(socketExists() && daemonAnswers()); ++attempt) {
        std::this_thread::sleep_for(Millis(50));
    }
    ASSERT_TRUE(socketExists()) << readWholeFile(DAEMON_LOG) << readWholeFile(STANDIN_LOG);
}

void TheChain::TearDown()
{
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
    waitProcess(&unload, Millis(10000), &status);
    // Sanitizer builds of the daemon and the stand-in report into their logs.
    for (const char* log : {DAEMON_LOG, STANDIN_LOG}) {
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
    close(open(probe.c_str(), O_WRONLY | O_CREAT, 0644));
    for (int attempt = 0; attempt < 50; ++attempt) {
        Actor actor = startOpen(probe, O_RDONLY);
        int error = -1;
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
    for (int attempt = 0; attempt < 50; ++attempt) {
        Actor actor = startOpen(folder + "/x.probe", O_RDONLY);
        int error = -1;
        if (!finishActor(&actor, Millis(6000), &error)) {
            killActor(&actor);
            return false;
        }
        if (client->heard("probe", Millis(200))) {
            return true;
        }
    }
    return false;
}

bool ClientChild::start(int32_t flags, const std::string& path, const std::string& policy)
{
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(channel[1], 3);
        close_range(4, ~0U, 0);
        QuorinClient* client = quorinConnect(nullptr);
        int32_t id = 0;
        if (client == nullptr || quorinRegisterEvent(client, flags, path.c_str(), &id) != 0) {
            dprintf(3, "failed %d\n", errno);
            _exit(1);
        }
        dprintf(3, "ready\n");
        QuorinEvent event;
        while (quorinReadEvent(client, &event, -1) == 0) {
            const bool probe = event.path.size() > 6 && event.path.compare(event.path.size() - 6, 6, ".probe") == 0;
            if (probe) {
                quorinAnswer(client, event.authId, FN_AUTH_ALLOW);
                dprintf(3, "probe\n");
                continue;
            }
            dprintf(3, "event %d\n", event.authId);
            if (policy == "allow" || policy == "deny" || policy == "deny-and-exit") {
                quorinAnswer(client, event.authId, policy == "allow" ? FN_AUTH_ALLOW : FN_AUTH_DENY);
            }
            if (policy == "deny-and-exit") {
                _exit(0);  // the answer is the last thing on the connection, which closes at once
            }
        }
        _exit(0);
    }
    close(channel[1]);
    channel_.output = channel[0];
    return pid_ > 0;
}

bool ClientChild::heard(const std::string& expected, Millis limit, std::string* line)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (!readLine(&channel_, left, &got)) {
            return false;
        }
        if (got.compare(0, expected.size(), expected) == 0) {
            if (line != nullptr) {
                *line = got;
            }
            return true;
        }
    }
    return false;
}

void ClientChild::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

ClientChild::~ClientChild()
{
    kill();
    if (channel_.output >= 0) {
        close(channel_.output);
    }
}
