// SPDX-License-Identifier: Apache-2.0
// quorin-watch PATH...: prints the file activity that quorind reports on each PATH and, with
// --auth, answers the authorizations it is asked for. Ctrl-C ends it; the daemon then answers
// whatever it still owed.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// Registers the given paths with quorind and turns the events that come back into lines or journal
// entries, answering authorizations on the way. main() parses the options and hands them to
// watch(), which makes its local checks, connects, registers and then loops until a stop signal, a
// limit or a failure. The signal handler shares a few flags and a pipe with the two places that
// wait, the watch loop and the terminal question. The flags say what is wanted; the pipe wakes a
// poll() that would otherwise sleep on.
volatile sig_atomic_t stopRequested = 0;
// With -o, SIGHUP asks for the output file to be reopened (after logrotate moved it away).
volatile sig_atomic_t reopenRequested = 0;
// Nonzero once watch() has opened an -o file. While it is 0, SIGHUP stops the program just as
// SIGINT does.
volatile sig_atomic_t hangUpReopens = 0;
// Until the watch loop runs, quorin-watch waits inside the client library (for the daemon's
// welcome, for each registration's confirmation), which goes on waiting through a signal: a stop
// signal then ends the process at once. Nothing is owed yet that the daemon would not answer.
volatile sig_atomic_t endAtOnce = 1;
// The handler writes to [1]; [0] is polled beside the daemon's socket or the terminal. A signal
// that lands between the check of a flag and the start of poll() leaves a byte here, so the wait
// still ends.
int stopPipe[2] = {-1, -1};

// Runs in signal context, so it keeps to what is allowed there: setting sig_atomic_t flags,
// write() and _exit().
void onStopSignal(int signal)
{
    // Tested ahead of endAtOnce, so that a SIGHUP during the registrations is kept for the loop
    // and does not end the process.
    if (signal == SIGHUP && hangUpReopens) {
        reopenRequested = 1;
        const char byte = 1;
        // When the pipe is full this byte is lost, which does no harm: the bytes already in it
        // wake the reader just as well.
        ssize_t ignored = write(stopPipe[1], &byte, 1);
        (void)ignored;
        return;
    }
    // _exit() and not exit(): the latter runs exit handlers and flushes stdio, which a signal
    // handler must not do.
    if (endAtOnce) {
        _exit(0);
    }
    stopRequested = 1;
    const char byte = 1;
    ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
}

// Where the lines go: standard output, or the -o file, opened for appending and reopened on
// SIGHUP. Each line is written whole and flushed, so that a reader of the file sees whole lines.
class LineOutput {
public:
    ~LineOutput()
    {
        if (file_ != nullptr && file_ != stdout) {
            fclose(file_);
        }
    }
    // 0, or -1 with errno.
    int open(const std::string& path)
    {
        path_ = path;
        if (path.empty()) {
            file_ = stdout;
            return 0;
        }
        // The new file is opened before the old one is closed, so a failed open leaves file_ on
        // the old one, still usable. "a" adds after what the file holds, "e" keeps it from
        // programs started later.
        FILE* opened = fopen(path.c_str(), "ae");
        if (opened == nullptr) {
            return -1;
        }
        if (file_ != nullptr && file_ != stdout) {
            fclose(file_);
        }
        file_ = opened;
        return 0;
    }
    int reopen() { return path_.empty() ? 0 : open(path_); }
    // 0, or -1 with errno.
    int write(const std::string& line)
    {
        // Both results count: fprintf() may just fill the buffer, and a full disk or a closed pipe
        // then shows up in fflush().
        return fprintf(file_, "%s\n", line.c_str()) < 0 || fflush(file_) != 0 ? -1 : 0;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    FILE* file_ = nullptr;
};

int installStopSignals()
{
    // The pipe must exist before the handlers do, since they write to it. O_NONBLOCK keeps the
    // handler from hanging on a full pipe and lets the loops that drain it stop once it is empty.
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    // sa_flags stays 0, without SA_RESTART, so a signal breaks off a blocked write with EINTR.
    // Otherwise a stop would have to wait until a full output had room again.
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
    // A user without an entry gives 0 with found still null, so both are tested; the number then
    // stands in for the name.
    if (getpwuid_r(getuid(), &entry, space, sizeof space, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(getuid());
}

// Closes the terminal on each way out of watch(); -1 means that none was opened.
struct Terminal {
    int fd = -1;
    ~Terminal()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The result is dropped because these messages merely inform: the answer to the daemon does not
// depend on them.
void writeToTerminal(int terminal, const std::string& text)
{
    ssize_t ignored = write(terminal, text.data(), text.size());
    (void)ignored;
}

// %g leaves out needless zeros: 5.0 gives "5 s" and 2.5 gives "2.5 s".
std::string secondsText(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Asks on the terminal. A stop signal or the end of input counts as no answer, which gives the
// default answer; so does the deadline, which the terminal is told of, since past it the kernel
// side has let the access through whatever the answer. Names are escaped: a file name must not
// drive the terminal. *decided is true when the deadline decided.
int askOnTerminal(int terminal, const QuorinEvent& event, double deadlineSeconds,
                  std::chrono::steady_clock::time_point receivedAt, bool* decided)
{
    *decided = false;
    // Counted from the receipt of the event, not from the question, and in whole microseconds: 2.5
    // s becomes 2500000.
    const auto deadline =
        receivedAt + std::chrono::microseconds(static_cast<long long>(deadlineSeconds * 1e6));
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
    // Takes the reply byte by byte up to the newline. The time left is worked out anew in each
    // round, so typing, signals and wrong replies do not stretch the deadline.
    while (!stopRequested) {
        pollfd fds[2] = {{terminal, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll() wait without end. Past the deadline the 0 makes it
        // return at once, though a reply that is already there is still read.
        const int ready = poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FN_AUTH_DEFAULT;
        }
        if (ready == 0) {
            *decided = true;
            writeToTerminal(terminal, "\nquorin-watch: no answer within " + secondsText(deadlineSeconds) +
                                          ": the deadline let the access through\n");
            return FN_AUTH_DEFAULT;
        }
        // The pipe is looked at before the terminal, and stopRequested tells a stop from a reopen.
        // It is drained because a byte left in it would make poll() return again and again.
        // reopenRequested stays set for the watch loop, which holds the output.
        if (fds[1].revents) {
            if (stopRequested) {
                break;
            }
            char drained[16];
            while (read(stopPipe[0], drained, sizeof drained) > 0) {
            }
            continue;  // a SIGHUP that reopens the output
        }
        char byte = 0;
        const ssize_t got = read(terminal, &byte, 1);
        // 0 is the end of input, for instance a terminal that was hung up; nobody is left to ask.
        if (got <= 0) {
            return FN_AUTH_DEFAULT;
        }
        // A whole line is in. Other spellings, such as "YES" or "y" with a space after it, match
        // neither list and bring the question again.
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
    // Saved first, since the calls below may change errno. The caller must come here straight
    // after the failed connect for the same reason.
    const int error = errno;
    // ENOENT means that there is no socket file, ECONNREFUSED that the file is there but nobody
    // listens on it.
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
int writeDropped(const WatchOptions& options, LineOutput* output, long long dropped)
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
    return output->write(line);
}

// Returns the exit status of the process. Paths, terminal, signals and output are dealt with
// before the connection is made, so a mistake in them ends the program with nothing registered.
int watch(const WatchOptions& options)
{
    std::vector<std::string> resolved;
    for (const std::string& path : options.paths) {
        // Given no buffer, realpath() allocates one with malloc(), hence free(). The result,
        // without links or "..", is what gets registered and shown as the watched path.
        std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
        if (!real) {
            fprintf(stderr, "quorin-watch: %s: %s\n", path.c_str(), strerror(errno));
            return 1;
        }
        resolved.emplace_back(real.get());
    }
    Terminal terminal;
    if (options.auth == AuthMode::Ask) {
        // The controlling terminal and not standard input, so the question still reaches the user
        // when input or output is redirected.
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

    for (const auto& [option, patterns] : {std::pair{"--pattern", &options.patterns}, std::pair{"--exclude", &options.excludes}}) {
        for (const std::string& pattern : *patterns) {
            bool useful = false;
            for (const std::string& path : resolved) {
                // One watched path that the pattern can match under is enough. A pattern that fits
                // none brings a warning, and the watch goes on.
                useful = useful || patternCanMatchBelow(pattern, path, options.subtree || options.children);
            }
            if (!useful) {
                fprintf(stderr,
                        "quorin-watch: warning: %s %s cannot match any path watched here (without '/' a "
                        "pattern matches the file name, with '/' the whole path)\n",
                        option, escapeForText(pattern).c_str());
            }
        }
    }
    for (const std::string& warning : optionWarnings(options)) {
        fprintf(stderr, "%s\n", escapeForText(warning).c_str());
    }
    LineOutput output;
    if (output.open(options.outputFile) != 0) {
        fprintf(stderr, "quorin-watch: -o %s: %s\n", options.outputFile.c_str(), strerror(errno));
        return 1;
    }
    // Set after the open succeeded, because from now on a SIGHUP no longer ends the program but
    // has the file opened again.
    hangUpReopens = options.outputFile.empty() ? 0 : 1;

    QuorinClient* client = quorinConnect(options.socketPath.c_str());
    if (client == nullptr) {
        return connectFailure(options);
    }
    const int32_t flags = watchFlags(options);
    // Events name their registration by id; this leads back to the path.
    std::map<int32_t, std::string> watched;
    for (const std::string& path : resolved) {
        int32_t id = 0;
        if (quorinRegisterEvent(client, flags, path.c_str(), &id) != 0) {
            // After realpath() a link and its target are the same string, so naming both ends up
            // here too.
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
    long long shown = 0;
    // The timeout starts here, after the registrations, and on the steady clock, which a change of
    // the system time does not move. The max() value is not looked at: the loop reads endAt when
    // there is a timeout.
    const auto endAt = options.timeoutSeconds > 0
                           ? std::chrono::steady_clock::now() +
                                 std::chrono::microseconds(static_cast<long long>(options.timeoutSeconds * 1e6))
                           : std::chrono::steady_clock::time_point::max();
    // From here a stop signal just sets stopRequested, so the loop can end in order, print the
    // statistics and close the connection.
    endAtOnce = 0;
    while (!stopRequested) {
        // Done between two events, so no line is split over two files. The flag is cleared first,
        // so that a SIGHUP during the reopening causes another one.
        if (reopenRequested) {
            reopenRequested = 0;
            if (output.reopen() != 0) {
                fprintf(stderr, "quorin-watch: -o %s: %s\n", output.path().c_str(), strerror(errno));
                status = 1;
                break;
            }
        }
        // Events that the library has already taken from the socket do not make it readable, so
        // polling now could sleep with an event at hand.
        if (!quorinHasBufferedEvents(client)) {
            int wait = -1;
            if (options.timeoutSeconds > 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(endAt - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    break;  // --timeout
                }
                // The cast cuts off the fraction, so 1 ms is added: with 2.7 ms left the wait is 3
                // ms and ends after endAt, not just before it.
                wait = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
            }
            pollfd fds[2] = {{quorinSocket(client), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, wait) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fprintf(stderr, "quorin-watch: poll: %s\n", strerror(errno));
                status = 1;
                break;
            }
            if (fds[1].revents) {
                char drained[16];
                while (read(stopPipe[0], drained, sizeof drained) > 0) {
                }
            }
            // After a timeout or a signal the loop's own tests decide what comes next. An event
            // that arrived together with the signal stays in the socket for the next round.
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
                if (writeDropped(options, &output, dropped) != 0) {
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
        // Two clocks: the wall clock gives the time to print, the steady one measures how long the
        // answer took.
        const auto receivedAt = std::chrono::steady_clock::now();
        const auto found = watched.find(event.id);
        // An id that is not in the map gives an empty path. The reference keeps the temporary
        // string alive to the end of this round.
        const std::string& watchedPath = found != watched.end() ? found->second : std::string();
        const bool wanted = isEventWanted(options, event, watchedPath);
        WatchAnswer answer;
        bool deadlineDecided = false;
        const bool answers = carriesAuthorization(event);
        if (answers) {
            answer.answer = FN_AUTH_ALLOW;
            // An event that the filters drop still needs its answer, since a process waits for it.
            // It is allowed without looking at the rules or asking.
            switch (wanted ? decideAuthorization(options, event.path) : AuthDecision::Allow) {
            case AuthDecision::Allow:
                break;
            case AuthDecision::Deny:
                answer.answer = FN_AUTH_DENY;
                break;
            case AuthDecision::Ask:
                answer.answer = askOnTerminal(terminal.fd, event, options.deadlineSeconds, receivedAt, &deadlineDecided);
                break;
            }
            // Answer before printing: the process that waits must not wait on the output.
            quorinAnswer(client, event.authId, answer.answer);
            answer.milliseconds =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - receivedAt).count();
            // With a deadline of 5 s, 5200 ms is late and exactly 5000 ms is not.
            answer.late = answer.milliseconds > options.deadlineSeconds * 1000;
            // Without --auth ask there is no terminal to tell, and when the deadline decided,
            // askOnTerminal() has said so already.
            if (answer.late && terminal.fd >= 0 && !deadlineDecided) {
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
            // Events that were filtered out and notices of dropped reports do not get here, so
            // they do not use up the count. With a count of 3 the third entry ends the loop; 0
            // sets no limit.
            if (options.count > 0 && ++shown >= options.count) {
                break;  // --count
            }
            continue;
        }
        const std::string line = options.format == OutputFormat::Json
                                     ? formatEventJson(event, watchedPath, answers ? &answer : nullptr, received)
                                     : formatEventText(event, watchedPath, answers ? &answer : nullptr, received);
        // SIGPIPE is ignored, so a reader that went away shows up here as EPIPE instead of killing
        // the process.
        if (output.write(line) != 0) {
            // A closed output, or a stop signal that interrupted a write to a full one.
            status = errno == EPIPE || stopRequested ? 0 : 1;
            if (status != 0 && !options.outputFile.empty()) {
                fprintf(stderr, "quorin-watch: -o %s: %s\n", options.outputFile.c_str(), strerror(errno));
            }
            break;
        }
        if (options.count > 0 && ++shown >= options.count) {
            break;  // --count
        }
    }
    // Goes to standard error so that it does not mix with the lines. Each break above leads here,
    // so a run that failed gets its statistics too.
    if (options.stats) {
        fputs(formatStats(stats).c_str(), stderr);
    }
    quorinClose(&client);
    return status;
}

}  // namespace

// Exit status 2 stands for options that cannot be used, 1 for a failure at run time; otherwise the
// result of watch() counts.
int main(int argc, char** argv)
{
    WatchOptions options;
    std::string error;
    if (parseWatchOptions(argc, argv, &options, &error) != 0) {
        fputs(usageErrorText(error).c_str(), stderr);
        return 2;
    }
    // Help and version come before the journal checks, so they work without a journal.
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
    // Turns an exception such as std::bad_alloc into a message and status 1; uncaught, it would
    // abort the process.
    try {
        return watch(options);
    } catch (const std::exception& failure) {
        fprintf(stderr, "quorin-watch: %s\n", failure.what());
        return 1;
    }
}
