// quorin-watch PATH...: prints the file activity that quorind reports on each PATH and, with
// --auth, answers the authorizations it is asked for. Ctrl-C ends it; the daemon then answers
// whatever it still owed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "client/quorin_client.h"
#include "core/protocol.h"
#include "tools/watch_options.h"
#include "tools/watch_output.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    stopRequested = 1;
    const char byte = 1;
    ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
}

int installStopSignals()
{
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigaction(signal, &action, nullptr) != 0) {
            return -1;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}

struct Terminal {
    int fd = -1;
    ~Terminal()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Asks on the terminal; true for yes. A stop signal or the end of input counts as no answer,
// which the caller turns into the default answer.
int askOnTerminal(int terminal, const QuorinEvent& event)
{
    std::string kinds;
    for (const std::string& name : kindNames(event.flags)) {
        kinds += kinds.empty() ? name : "," + name;
    }
    std::string question = "quorin-watch: allow " + kinds + " of " + event.path;
    if (event.flags & EVENT_HAS_PROCESS) {
        question += " by pid " + std::to_string(event.pid);
    }
    if (!event.execPath.empty()) {
        question += " (" + event.execPath + ")";
    }
    question += "? [y/n] ";
    if (write(terminal, question.data(), question.size()) < 0) {
        return FN_AUTH_DEFAULT;
    }
    std::string reply;
    while (!stopRequested) {
        pollfd fds[2] = {{terminal, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FN_AUTH_DEFAULT;
        }
        if (fds[1].revents) {
            break;
        }
        char byte = 0;
        const ssize_t got = read(terminal, &byte, 1);
        if (got <= 0) {
            return FN_AUTH_DEFAULT;
        }
        if (byte == '\n') {
            if (reply == "y" || reply == "yes" || reply == "Y") {
                return FN_AUTH_ALLOW;
            }
            if (reply == "n" || reply == "no" || reply == "N") {
                return FN_AUTH_DENY;
            }
            reply.clear();
            const char again[] = "please answer y or n: ";
            if (write(terminal, again, sizeof again - 1) < 0) {
                return FN_AUTH_DEFAULT;
            }
            continue;
        }
        reply += byte;
    }
    return FN_AUTH_DEFAULT;
}

const char* decisionName(int answer)
{
    switch (answer) {
    case FN_AUTH_ALLOW:
        return "allow";
    case FN_AUTH_DENY:
        return "deny";
    default:
        return "default";
    }
}

int connectFailure(const WatchOptions& options)
{
    const int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) {
        fprintf(stderr, "quorin-watch: quorind is not running (no daemon at %s: %s)\n",
                options.socketPath.c_str(), strerror(error));
    } else if (error == EACCES) {
        fprintf(stderr, "quorin-watch: quorind refused to register this process\n");
    } else {
        fprintf(stderr, "quorin-watch: cannot connect to quorind at %s: %s\n",
                options.socketPath.c_str(), strerror(error));
    }
    return 1;
}

int watch(const WatchOptions& options)
{
    std::vector<std::string> resolved;
    for (const std::string& path : options.paths) {
        std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
        if (!real) {
            fprintf(stderr, "quorin-watch: %s: %s\n", path.c_str(), strerror(errno));
            return 1;
        }
        resolved.emplace_back(real.get());
    }
    Terminal terminal;
    if (options.auth == AuthMode::Ask) {
        terminal.fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (terminal.fd < 0) {
            fprintf(stderr, "quorin-watch: --auth ask needs a terminal: %s\n", strerror(errno));
            return 1;
        }
    }
    if (installStopSignals() != 0) {
        fprintf(stderr, "quorin-watch: cannot take the stop signals: %s\n", strerror(errno));
        return 1;
    }

    QuorinClient* client = quorinConnect(options.socketPath.c_str());
    if (client == nullptr) {
        return connectFailure(options);
    }
    const int32_t flags = watchFlags(options);
    std::map<int32_t, std::string> watched;
    for (const std::string& path : resolved) {
        int32_t id = 0;
        if (quorinRegisterEvent(client, flags, path.c_str(), &id) != 0) {
            if (errno == EEXIST) {
                continue;  // the same path given twice
            }
            fprintf(stderr, "quorin-watch: cannot watch %s: %s\n", path.c_str(), strerror(errno));
            quorinClose(&client);
            return 1;
        }
        watched[id] = path;
    }

    int status = 0;
    while (!stopRequested) {
        if (!quorinHasBufferedEvents(client)) {
            pollfd fds[2] = {{quorinSocket(client), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fprintf(stderr, "quorin-watch: poll: %s\n", strerror(errno));
                status = 1;
                break;
            }
            if (fds[1].revents || fds[0].revents == 0) {
                continue;
            }
        }
        QuorinEvent event;
        if (quorinReadEvent(client, &event, 0) != 0) {
            if (errno == ETIMEDOUT || errno == EPROTO) {
                continue;
            }
            fprintf(stderr, "quorin-watch: quorind closed the connection\n");
            status = 1;
            break;
        }
        std::string decision;
        if (event.flags & EVENT_HAS_AUTH_ID) {
            int answer = FN_AUTH_ALLOW;
            switch (decideAuthorization(options, event.path)) {
            case AuthDecision::Allow:
                break;
            case AuthDecision::Deny:
                answer = FN_AUTH_DENY;
                break;
            case AuthDecision::Ask:
                answer = askOnTerminal(terminal.fd, event);
                break;
            }
            // Answer before printing: the process that waits must not wait on the output.
            quorinAnswer(client, event.authId, answer);
            decision = decisionName(answer);
        }
        const auto found = watched.find(event.id);
        const std::string& watchedPath = found != watched.end() ? found->second : std::string();
        const std::string line = options.format == OutputFormat::Json
                                     ? formatEventJson(event, watchedPath, decision)
                                     : formatEventText(event, watchedPath, decision);
        if (printf("%s\n", line.c_str()) < 0 || fflush(stdout) != 0) {
            status = errno == EPIPE ? 0 : 1;
            break;
        }
    }
    quorinClose(&client);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    WatchOptions options;
    std::string error;
    if (parseWatchOptions(argc, argv, &options, &error) != 0) {
        fprintf(stderr, "quorin-watch: %s\n", error.c_str());
        printWatchUsage(stderr);
        return 2;
    }
    if (options.help) {
        printWatchUsage(stdout);
        return 0;
    }
    try {
        return watch(options);
    } catch (const std::exception& failure) {
        fprintf(stderr, "quorin-watch: %s\n", failure.what());
        return 1;
    }
}
