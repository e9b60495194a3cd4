// SPDX-License-Identifier: Apache-2.0
// quorin-watch PATH...: prints the file activity that quorind reports on each PATH and, with
// --auth, answers the authorizations it is asked for. Ctrl-C ends it; the daemon then answers
// whatever it still owed.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "client/quorin_connection.h"
#include "core/protocol.h"
#include "tools/watch_journal.h"
#include "tools/watch_messages.h"
#include "tools/watch_options.h"
#include "tools/watch_output.h"
#include "tools/watch_patterns.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
// Until the watch loop runs, quorin-watch waits inside the client library (for the daemon's
// welcome, for each registration's confirmation), which goes on waiting through a signal: a stop
// signal then ends the process at once. Nothing is owed yet that the daemon would not answer.
volatile sig_atomic_t endAtOnce = 1;
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    if (endAtOnce) {
        _exit(0);
    }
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

// The user this process runs as, by name when it has one.
std::string currentUserName()
{
    passwd entry{};
    passwd* found = nullptr;
    char space[4096];
    if (getpwuid_r(getuid(), &entry, space, sizeof space, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(getuid());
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

void writeToTerminal(int terminal, const std::string& text)
{
    ssize_t ignored = write(terminal, text.data(), text.size());
    (void)ignored;
}

std::string secondsText(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Asks on the terminal. A stop signal or the end of input counts as no answer, which gives the
// default answer. Names are escaped: a file name must not drive the terminal.
int askOnTerminal(int terminal, const QuorinEvent& event, double deadlineSeconds)
{
    std::string kinds;
    for (const std::string& name : kindNames(event.flags)) {
        kinds += kinds.empty() ? name : "," + name;
    }
    std::string question = "quorin-watch: allow " + kinds + " of " + escapeForText(event.path);
    if (event.flags & EVENT_HAS_PROCESS) {
        question += " by pid " + std::to_string(event.pid);
    }
    if (!event.execPath.empty()) {
        question += " (" + escapeForText(event.execPath) + ")";
    }
    question += "? Type y or n, then Enter (within " + secondsText(deadlineSeconds) +
                " of the access, else it is allowed): ";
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
            const char again[] = "please type y or n, then Enter: ";
            if (write(terminal, again, sizeof again - 1) < 0) {
                return FN_AUTH_DEFAULT;
            }
            continue;
        }
        reply += byte;
    }
    return FN_AUTH_DEFAULT;
}

int connectFailure(const WatchOptions& options)
{
    const int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) {
        fprintf(stderr,
                "quorin-watch: quorind is not running (no daemon at %s: %s); start it with "
                "\"systemctl start quorind\" (or scripts/run in a source tree)\n",
                options.socketPath.c_str(), strerror(error));
    } else if (error == EACCES) {
        const std::string group = clientGroupName();
        fputs(refusalText(currentUserName(), group, processInGroup(group)).c_str(), stderr);
    } else {
        fprintf(stderr, "quorin-watch: cannot connect to quorind at %s: %s\n",
                options.socketPath.c_str(), strerror(error));
    }
    return 1;
}

// The line or entry that says how many reports the daemon dropped. 0, or -1 with errno (after
// saying why for the journal).
int writeDropped(const WatchOptions& options, long long dropped)
{
    if (options.journal) {
        if (sendJournalEntry(droppedJournalFields(dropped)) != 0) {
            fprintf(stderr, "quorin-watch: cannot write to the journal: %s\n", strerror(errno));
            return -1;
        }
        return 0;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string line =
        options.format == OutputFormat::Json ? formatDroppedJson(dropped, now) : formatDroppedText(dropped, now);
    return printf("%s\n", line.c_str()) < 0 || fflush(stdout) != 0 ? -1 : 0;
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

    for (const std::string& pattern : options.patterns) {
        bool useful = false;
        for (const std::string& path : resolved) {
            useful = useful || patternCanMatchBelow(pattern, path, options.subtree || options.children);
        }
        if (!useful) {
            fprintf(stderr,
                    "quorin-watch: warning: --pattern %s cannot match any path watched here (without '/' a "
                    "pattern matches the file name, with '/' the whole path)\n",
                    escapeForText(pattern).c_str());
        }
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

    WatchStats stats;
    int status = 0;
    endAtOnce = 0;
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
            if (errno == EOVERFLOW) {
                const long long dropped = quorinDroppedReports(client);
                stats.dropped += dropped;
                if (writeDropped(options, dropped) != 0) {
                    status = errno == EPIPE || stopRequested ? 0 : 1;
                    break;
                }
                continue;
            }
            fprintf(stderr, "quorin-watch: quorind closed the connection\n");
            status = 1;
            break;
        }
        timespec received{};
        clock_gettime(CLOCK_REALTIME, &received);
        const auto receivedAt = std::chrono::steady_clock::now();
        const auto found = watched.find(event.id);
        const std::string& watchedPath = found != watched.end() ? found->second : std::string();
        const bool wanted = isEventWanted(options, event, watchedPath);
        WatchAnswer answer;
        const bool answers = carriesAuthorization(event);
        if (answers) {
            answer.answer = FN_AUTH_ALLOW;
            switch (wanted ? decideAuthorization(options, event.path) : AuthDecision::Allow) {
            case AuthDecision::Allow:
                break;
            case AuthDecision::Deny:
                answer.answer = FN_AUTH_DENY;
                break;
            case AuthDecision::Ask:
                answer.answer = askOnTerminal(terminal.fd, event, options.deadlineSeconds);
                break;
            }
            // Answer before printing: the process that waits must not wait on the output.
            quorinAnswer(client, event.authId, answer.answer);
            answer.milliseconds =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - receivedAt).count();
            answer.late = answer.milliseconds > options.deadlineSeconds * 1000;
            if (answer.late && terminal.fd >= 0) {
                writeToTerminal(terminal.fd, "quorin-watch: too late: the answer came after the " +
                                                 secondsText(options.deadlineSeconds) +
                                                 " deadline, the access had been allowed already\n");
            }
        }
        if (!wanted) {
            continue;
        }
        stats.count(event, answers ? &answer : nullptr);
        if (options.journal) {
            if (sendJournalEntry(journalFields(event, watchedPath, answers ? &answer : nullptr)) != 0) {
                fprintf(stderr, "quorin-watch: cannot write to the journal: %s\n", strerror(errno));
                status = 1;
                break;
            }
            continue;
        }
        const std::string line = options.format == OutputFormat::Json
                                     ? formatEventJson(event, watchedPath, answers ? &answer : nullptr, received)
                                     : formatEventText(event, watchedPath, answers ? &answer : nullptr, received);
        if (printf("%s\n", line.c_str()) < 0 || fflush(stdout) != 0) {
            // A closed output, or a stop signal that interrupted a write to a full one.
            status = errno == EPIPE || stopRequested ? 0 : 1;
            break;
        }
    }
    if (options.stats) {
        fputs(formatStats(stats).c_str(), stderr);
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
    if (options.version) {
        printf("quorin-watch %s\n", QUORIND_VERSION);
        return 0;
    }
    if (options.journal && !journalAvailable()) {
        fprintf(stderr, "quorin-watch: --journal: this quorin-watch was built without libsystemd\n");
        return 2;
    }
    if (options.journal && checkJournal() != 0) {
        fprintf(stderr, "quorin-watch: --journal: no journal to write to (/run/systemd/journal/socket: %s)\n",
                strerror(errno));
        return 1;
    }
    try {
        return watch(options);
    } catch (const std::exception& failure) {
        fprintf(stderr, "quorin-watch: %s\n", failure.what());
        return 1;
    }
}
