// SPDX-License-Identifier: Apache-2.0
#include "client_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/quorin_connection.h"
#include "core/protocol.h"

namespace {

// True for a name ending in ".probe" with something before it; the size check also keeps size() -
// 6 from wrapping around on short paths.
bool isProbe(const std::string& path)
{
    return path.size() > 6 && path.compare(path.size() - 6, 6, ".probe") == 0;
}

// The child's whole life; it says what it does on descriptor 3.
[[noreturn]] void serve(int32_t flags, const std::string& path, ClientChild::Policy policy, ClientChild::Speech speech)
{
    QuorinClient* client = quorinConnect(nullptr);
    int32_t id = 0;
    if (client == nullptr || quorinRegisterEvent(client, flags, path.c_str(), &id) != 0) {
        dprintf(3, "failed %d\n", errno);
        _exit(1);
    }
    // Said only after the registration succeeded, so a test that heard it can start its file
    // activity.
    dprintf(3, "ready\n");
    QuorinEvent event;
    while (true) {
        if (quorinReadEvent(client, &event, -1) != 0) {
            // EPROTO skips to the next event; any other error ends the child with status 0.
            if (errno == EPROTO) {
                continue;
            }
            break;
        }
        const bool asks = event.authId >= 0;
        if (isProbe(event.path)) {
            // Probes are allowed under every policy, so that awaitProbe works with a client that
            // holds or denies everything else.
            if (asks) {
                quorinAnswer(client, event.authId, FN_AUTH_ALLOW);
            }
            dprintf(3, "probe\n");
            continue;
        }
        if (speech == ClientChild::EVERY_EVENT) {
            dprintf(3, "event %d\n", event.authId);
        }
        if (asks && policy != ClientChild::HOLD) {
            quorinAnswer(client, event.authId, policy == ClientChild::ALLOW ? FN_AUTH_ALLOW : FN_AUTH_DENY);
        }
        // Leaves after the first event that is no probe, whether or not it asked for an answer.
        if (policy == ClientChild::DENY_AND_EXIT) {
            _exit(0);  // the answer is the last thing on the connection, which closes at once
        }
    }
    _exit(0);
}

}  // namespace

// Forks the client; serve never returns, so only the parent gets past the child's block.
bool ClientChild::start(int32_t flags, const std::string& path, Policy policy, Speech speech)
{
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(channel[1], 3);
        // Closes everything above descriptor 3, including the inherited pipe ends, so the parent
        // sees end of file once the child ends.
        close_range(4, ~0U, 0);
        serve(flags, path, policy, speech);
    }
    close(channel[1]);
    if (pid_ < 0) {
        close(channel[0]);
        return false;
    }
    channel_.output = channel[0];
    return true;
}

// Compares only the start of each line, so "event" accepts "event 12". Lines that do not match are
// consumed and lost to later calls.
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

// Empties the channel of all that is ready and tells whether a whole line equalled `word`.
bool ClientChild::heardNow(const std::string& word)
{
    bool heard = false;
    std::string line;
    while (readLine(&channel_, Millis(1), &line)) {
        heard = heard || line == word;
    }
    return heard;
}

bool ClientChild::awaitProbe(const std::string& probe, Millis limit)
{
    close(open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // Drops answers to earlier probes, which would otherwise be taken for this one's.
    heardNow("probe");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An open made before the registration is in force goes unreported, so the probe is opened
    // again until one is heard.
    while (std::chrono::steady_clock::now() < deadline) {
        Actor actor = startOpen(probe, O_RDONLY);
        int error = -1;
        if (!finishActor(&actor, Millis(7000), &error)) {
            killActor(&actor);
            return false;
        }
        if (heard("probe", Millis(200))) {
            return true;
        }
    }
    return false;
}

void ClientChild::kill()
{
    // kill with pid -1 would signal every process it may reach, so the guard matters; it also
    // makes the destructor's call harmless after an explicit one.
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
