// SPDX-License-Identifier: Apache-2.0
// The stand-in killed or stopped under openers of a denied file (relay_figures --only kill): what
// the gate let through and how long opens waited across each kill -9, with one registration and
// with 3,000, each once the new stand-in settled and right after it denied again, and how long a
// stopped stand-in keeps a gated open waiting until it is replaced.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/quorin_connection.h"
#include "core/protocol.h"
#include "figures.h"
#include "harness.h"
#include "processes.h"
#include "sandbox.h"
#include "tools/kext_tools.h"

namespace {

constexpr int OPENERS = 4;
// An open of the denied file that takes longer than this waited for a stand-in.
constexpr int64_t WAITED_NANOS = 5'000'000;

// What an opener saw since it was last asked.
struct OpenerCounts {
    long through = 0;  // opens of the denied file that succeeded
    long opens = 0;
    long waited = 0;  // opens that took longer than WAITED_NANOS
    int64_t longestNanos = 0;
};

// A child that opens `path` in a loop; it sends its counts since the last question (and starts
// them afresh) when the bench writes a byte on `ask`, and ends when that pipe closes.
struct Opener {
    pid_t pid = -1;
    int ask = -1;
    int answer = -1;
};

Opener startOpener(const std::string& path)
{
    int ask[2];
    int answer[2];
    if (pipe2(ask, O_CLOEXEC) != 0) {
        return {};
    }
    if (pipe2(answer, O_CLOEXEC) != 0) {
        close(ask[0]);
        close(ask[1]);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ask[1]);
        close(answer[0]);
        fcntl(ask[0], F_SETFL, O_NONBLOCK);
        OpenerCounts counts;
        while (true) {
            const int64_t start = monotonicNanos();
            const int fd = open(path.c_str(), O_RDONLY);
            const int64_t took = monotonicNanos() - start;
            if (fd >= 0) {
                ++counts.through;
                close(fd);
            }
            ++counts.opens;
            counts.waited += took > WAITED_NANOS ? 1 : 0;
            counts.longestNanos = std::max(counts.longestNanos, took);
            char byte = 0;
            const ssize_t got = read(ask[0], &byte, 1);
            if (got == 0) {
                _exit(0);
            }
            if (got == 1) {
                if (write(answer[1], &counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) {
                    _exit(1);
                }
                counts = OpenerCounts{};
            }
        }
    }
    close(ask[0]);
    close(answer[1]);
    if (pid < 0) {
        close(ask[1]);
        close(answer[0]);
        return {};
    }
    return Opener{pid, ask[1], answer[0]};
}

class Openers {
public:
    bool start(const std::string& path)
    {
        for (int i = 0; i < OPENERS; ++i) {
            openers_.push_back(startOpener(path));
            if (openers_.back().pid <= 0) {
                return false;
            }
        }
        return true;
    }
    // Every opener's counts since the last question, summed; false when one did not answer
    // within 5 s.
    bool counts(OpenerCounts* sum)
    {
        *sum = OpenerCounts{};
        for (const Opener& opener : openers_) {
            const char byte = 'c';
            if (write(opener.ask, &byte, 1) != 1) {
                return false;
            }
        }
        for (const Opener& opener : openers_) {
            pollfd wait{opener.answer, POLLIN, 0};
            OpenerCounts one;
            if (poll(&wait, 1, 5000) != 1 || read(opener.answer, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
                return false;
            }
            sum->through += one.through;
            sum->opens += one.opens;
            sum->waited += one.waited;
            sum->longestNanos = std::max(sum->longestNanos, one.longestNanos);
        }
        return true;
    }
    // Each ends after the open under way; one that does not within 5 s is killed. The number
    // that had to be killed.
    int stop()
    {
        for (Opener& opener : openers_) {
            close(opener.ask);
            close(opener.answer);
        }
        int killed = 0;
        for (Opener& opener : openers_) {
            if (opener.pid > 0 && !reapedWithin(opener.pid, Millis(5000))) {
                ++killed;
                kill(opener.pid, SIGKILL);
                reapedWithin(opener.pid, Millis(5000));
            }
        }
        openers_.clear();
        return killed;
    }
    ~Openers() { stop(); }

private:
    std::vector<Opener> openers_;
};

// Seconds from `since` until a stand-in other than `old` runs and an open of `file` started
// after that is refused; -1 when not within `limit`.
double secondsUntilDenied(const std::string& file, pid_t old, BenchClock::time_point since, Millis limit)
{
    const auto deadline = BenchClock::now() + limit;
    while (BenchClock::now() < deadline) {
        const pid_t now = runningStandInPid();
        if (now > 0 && now != old && openErrorOfActor(file, Millis(3000)) == EPERM) {
            return secondsSince(since);
        }
        std::this_thread::sleep_for(Millis(1));
    }
    return -1;
}

std::string millis(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.0f ms", seconds * 1000);
    return text;
}

// A new stand-in takes over the dead one's groups and settles (its registrations replayed, the
// taken-over groups let go) within this after it denies again, when nothing changes meanwhile.
constexpr Millis SETTLED{500};

// `kills` kill -9 of the stand-in at random instants while the openers loop on `denied`: each
// `settle` after the deny held again (0: a kill while the last one's successor still settles);
// false when the run could not go on (a stand-in or an opener that hangs, no new stand-in).
bool killRounds(const std::string& denied, int registrations, int kills, Millis settle)
{
    Openers openers;
    if (!openers.start(denied)) {
        printf("  the openers did not start\n");
        return false;
    }
    OpenerCounts quiet;
    const Millis quietFor(settings.rounds < 7 ? 500 : 1000);
    if (!openers.counts(&quiet)) {
        printf("  an opener does not answer\n");
        return false;
    }
    std::this_thread::sleep_for(quietFor);
    if (!openers.counts(&quiet)) {
        printf("  an opener does not answer\n");
        return false;
    }
    std::mt19937 random(static_cast<unsigned>(monotonicNanos()));
    std::vector<double> windows;
    std::vector<double> replaced;
    long through = 0;
    long worstThrough = 0;
    long waited = 0;
    long opens = 0;
    int64_t longest = 0;
    bool ok = true;
    for (int kill = 0; kill < kills && ok; ++kill) {
        OpenerCounts counts;
        if (!openers.counts(&counts)) {
            printf("  an opener does not answer\n");
            ok = false;
            break;
        }
        std::this_thread::sleep_for(settle + std::chrono::microseconds(random() % 20000));
        const pid_t standIn = runningStandInPid();
        if (standIn <= 0) {
            printf("  no stand-in runs\n");
            ok = false;
            break;
        }
        const auto killedAt = BenchClock::now();
        ::kill(standIn, SIGKILL);
        if (!reapedWithin(standIn, Millis(3000))) {
            printf("  kill %d: the stand-in (pid %d) is still there 3 s later, in state %c\n", kill, standIn,
                   processState(standIn));
            ok = false;
            break;
        }
        // The deny holds again once an open started after the kill is refused.
        double window = -1;
        const auto deadline = killedAt + Millis(10000);
        while (window < 0 && BenchClock::now() < deadline) {
            if (openErrorOfActor(denied, Millis(3000)) == EPERM) {
                window = secondsSince(killedAt);
            }
        }
        const double next = secondsUntilDenied(denied, standIn, killedAt, Millis(10000));
        if (window < 0 || next < 0) {
            printf("  kill %d: the file was not denied again within 10 s\n", kill);
            ok = false;
            break;
        }
        windows.push_back(window);
        replaced.push_back(next);
        if (!openers.counts(&counts)) {
            printf("  kill %d: an opener hangs\n", kill);
            ok = false;
            break;
        }
        through += counts.through;
        worstThrough = std::max(worstThrough, counts.through);
        waited += counts.waited;
        opens += counts.opens;
        longest = std::max(longest, counts.longestNanos);
    }
    const int hung = openers.stop();
    if (windows.empty()) {
        return false;
    }
    const double worstWindow = *std::max_element(windows.begin(), windows.end());
    const std::string with = registrations == 1 ? "1 registration" : std::to_string(registrations) + " registrations";
    const std::string spacing = settle.count() > 0 ? std::to_string(settle.count()) + " ms after the deny held again"
                                                   : "right after the deny held again";
    printf("stand-in killed (kill -9) %zu times, %s, each %s; %d openers looping on a denied file:\n",
           windows.size(), with.c_str(), spacing.c_str(), OPENERS);
    printf("  %ld opens of the denied file went through (none may; at most %ld in one kill) of %ld\n", through,
           worstThrough, opens);
    printf("  until the deny held again: median %s, max %s; a new stand-in denying: median %s, max %s\n",
           millis(median(windows)).c_str(), millis(worstWindow).c_str(), millis(median(replaced)).c_str(),
           millis(*std::max_element(replaced.begin(), replaced.end())).c_str());
    std::string each;
    for (double window : windows) {
        each += " " + std::to_string(static_cast<long>(window * 1000));
    }
    printf("  each kill's, in order (ms):%s\n", each.c_str());
    printf("  opens that waited over %.0f ms: %ld, the longest %.0f ms (with no kill, %.1f s: %ld, the longest %.1f "
           "ms)\n",
           WAITED_NANOS / 1e6, waited, longest / 1e6, quietFor.count() / 1000.0, quiet.waited,
           quiet.longestNanos / 1e6);
    if (hung > 0) {
        printf("  %d openers hung at the end and were killed\n", hung);
    }
    const std::string kind = settle.count() > 0 ? " kills, " : " back-to-back kills, ";
    noteTarget("denied opens through on " + std::to_string(windows.size()) + kind + with, through, "%.0f", "0",
               through == 0);
    noteTarget("longest wait of an open across" + kind.substr(0, kind.size() - 2) + ", " + with + ", ms",
               longest / 1e6, "%.0f", "", true);
    return ok;
}

// `rounds` SIGSTOPs of the stand-in: from the stop until a gated open started then is answered.
void stopRounds(const std::string& denied, int rounds)
{
    std::vector<double> answered;
    int through = 0;
    for (int round = 0; round < rounds; ++round) {
        const pid_t standIn = runningStandInPid();
        if (standIn <= 0) {
            printf("  no stand-in runs\n");
            break;
        }
        const auto stoppedAt = BenchClock::now();
        ::kill(standIn, SIGSTOP);
        const int error = openErrorOfActor(denied, Millis(10000));
        const double took = secondsSince(stoppedAt);
        kill(standIn, SIGCONT);
        if (!reapedWithin(standIn, Millis(5000))) {
            printf("  round %d: the stopped stand-in (pid %d) was not ended within 5 s\n", round, standIn);
            kill(standIn, SIGKILL);
            reapedWithin(standIn, Millis(3000));
        }
        if (error < 0) {
            printf("  round %d: the gated open was not answered within 10 s\n", round);
            break;
        }
        through += error == 0 ? 1 : 0;
        answered.push_back(took);
        if (secondsUntilDenied(denied, standIn, BenchClock::now(), Millis(10000)) < 0) {
            printf("  round %d: no new stand-in denied within 10 s\n", round);
            break;
        }
    }
    if (answered.empty()) {
        return;
    }
    const double worst = *std::max_element(answered.begin(), answered.end());
    printf("stand-in stopped (SIGSTOP) %zu times: from the stop until a gated open was answered again: median %s, "
           "max %s (%d went through)\n",
           answered.size(), millis(median(answered)).c_str(), millis(worst).c_str(), through);
    noteTarget("stopped stand-in: stop until a gated open is answered, max ms", worst * 1000, "%.0f", "<= 3000",
               worst <= 3.0);
}

}  // namespace

void killFigures()
{
    const std::string folder = watched("kill");
    const std::string others = watched("kill-others");
    mkdir(folder.c_str(), 0755);
    mkdir(others.c_str(), 0755);
    const std::string denied = folder + "/secret";
    makeFile(denied);
    // The other paths exist before anything gates this filesystem: the bench opens nothing
    // gated itself.
    const int otherCount = 2999;
    for (int i = 0; i < otherCount; ++i) {
        makeFile(others + "/r" + std::to_string(i));
    }
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        printf("  quorind did not start\n");
        return;
    }
    ChildProcess watch = startProcess({"/bin/sh", "-c", "exec \"$0\" --auth deny \"$1\" >/dev/null", watchProgram(),
                                       denied},
                                      false, "/run/kill.err");
    const bool inForce = secondsUntilDenied(denied, 0, BenchClock::now(), Millis(10000)) >= 0;
    const int kills = settings.rounds < 7 ? 3 : 10;
    const int stops = settings.rounds < 7 ? 2 : 5;
    QuorinClient* client = nullptr;
    if (!inForce) {
        printf("  the denying watch did not come up\n");
    } else if (killRounds(denied, 1, kills, SETTLED) && killRounds(denied, 1, kills, Millis(0))) {
        stopRounds(denied, stops);
        client = quorinConnect(nullptr);
        int registered = 0;
        for (int i = 0; i < otherCount && client != nullptr; ++i) {
            int32_t id = 0;
            const std::string path = others + "/r" + std::to_string(i);
            registered += quorinRegisterEvent(client, EVENT_KIND_OPEN | EVENT_HAS_PATH, path.c_str(), &id) == 0 ? 1 : 0;
        }
        if (registered != otherCount) {
            printf("  only %d of the %d other registrations were confirmed\n", registered, otherCount);
        }
        if (killRounds(denied, 1 + registered, kills, SETTLED)) {
            killRounds(denied, 1 + registered, kills, Millis(0));
        }
    }
    quorinClose(&client);
    stopWatch(&watch);
    int status = 0;
    double seconds = 0;
    if (!stopDaemon(&daemon, &status, &seconds)) {
        printf("  (kill: quorind did not stop within %.0f s on SIGTERM; killed)\n", seconds);
    }
    std::error_code ignored;
    std::filesystem::remove_all(others, ignored);
    std::filesystem::remove_all(folder, ignored);
}
