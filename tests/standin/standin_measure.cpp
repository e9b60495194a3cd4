// SPDX-License-Identifier: Apache-2.0
// standin_measure: side-by-side figures of one or more stand-in programs, run against the scripted
// daemon in the tests' sandbox (root). Not a test: it prints figures and asserts nothing.
//
//   standin_measure registrations N PROGRAM...   a gated open right after N registrations, the
//                                                 same open once they are settled, and right
//                                                 after deregistering all N
//   standin_measure opens COUNT PROGRAM...        median and p99 of authorized opens answered
//                                                 at once, opens/s, and the stand-in's CPU,
//                                                 instructions (perf) and context switches per
//                                                 open; EXTRA=N adds N registrations of other
//                                                 paths first
//   standin_measure saturation PROGRAM...         what a full pending table does to another
//                                                 registration's deny
//   standin_measure stopped-client                what a stopped authorizing quorin-watch costs
//                                                 other processes, through quorind
// Extra arguments for a program go after it, separated by commas: "/path/quorin-kext,--audit".

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/protocol.h"
#include "kext/event_reports.h"
#include "kext/process_facts.h"
#include "processes.h"
#include "sandbox.h"
#include "scripted_daemon.h"
#include "standin_process.h"

namespace {

using Clock = std::chrono::steady_clock;
// EVENT_HAS_AUTH_ID is the only difference from NOTIFIED_OPEN below: with it an open waits for the
// daemon's answer, without it the open is reported and goes on. Both ask for the process, whose
// pid timedGatedOpen compares with its own actor's.
constexpr int32_t GATED_OPEN = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PROCESS | EVENT_HAS_PATH;
constexpr int32_t NOTIFIED_OPEN = EVENT_KIND_OPEN | EVENT_HAS_PROCESS | EVENT_HAS_PATH;

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One program under measurement, made from one command-line argument: argv[0] is its path, the
// rest are its arguments.
struct Program {
    std::vector<std::string> argv;
    StandInProcess process;

    // The path is handed over apart from the arguments, so argv must hold at least one element
    // before this is called; parseProgram puts it there.
    bool start() { return process.start(std::vector<std::string>(argv.begin() + 1, argv.end()), argv[0]); }
    pid_t pid() const { return process.pid(); }

    void stop()
    {
        int status = 0;
        // The exit status is not looked at. A program that has not ended after ten seconds goes to
        // reapProcess, so that it does not run on beside the next one.
        if (!process.stop(Millis(10000), &status)) {
            reapProcess(process.child());
        }
    }
};

// Starts the program and connects a scripted daemon to it; false (said, and stopped) when either
// failed.
bool startConnected(Program* program, ScriptedDaemon* daemon)
{
    if (!program->start()) {
        printf("  cannot start %s\n", program->argv[0].c_str());
        return false;
    }
    if (daemon->connectFully() != 0) {
        printf("  cannot connect\n");
        // Callers return at once on false, so the program has to be stopped here.
        program->stop();
        return false;
    }
    return true;
}

// "PATH,ARG,ARG..." into the program's argv.
void parseProgram(const std::string& text, Program* program)
{
    std::stringstream parts(text);
    std::string part;
    // "/path/quorin-kext,--audit" becomes two elements. An argument can't contain a comma itself;
    // two commas in a row give an empty argument, a comma at the very end gives none.
    while (std::getline(parts, part, ',')) {
        program->argv.push_back(part);
    }
}

// Nanoseconds of CPU the process has used (from schedstat, which counts exactly).
double cpuNanos(pid_t pid)
{
    std::ifstream text("/proc/" + std::to_string(pid) + "/schedstat");
    // Only the first number of the line is read. It stays 0 when the file can't be opened, for
    // example because the process is gone.
    double nanos = 0;
    text >> nanos;
    return nanos;
}

// perf stat attached to a running process, for counts that the machine's load does not blur.
struct PerfCounts {
    ChildProcess perf;
    std::string file;

    void attach(pid_t pid, const std::string& events = "instructions,context-switches")
    {
        file = "/run/standin-measure.perf";
        // An older file would otherwise supply counts of an earlier program if perf did not write
        // a new one.
        unlink(file.c_str());
        // With "-x ," perf writes one line for each event, its fields separated by commas and the
        // value first; count and finish rely on that form.
        perf = startProcess({"/usr/bin/perf", "stat", "-e", events, "-x", ",", "-p", std::to_string(pid), "-o", file},
                            false, "/dev/null");
        usleep(300 * 1000);  // perf is attached by then
    }

    // The count of one event since attach; 0 when perf did not count it.
    double count(const std::string& event)
    {
        // Call this after stop: perf writes its totals when it ends, so before that there is
        // nothing to read.
        std::ifstream text(file);
        std::string line;
        while (std::getline(text, line)) {
            // A line such as "1500000,,instructions,..." gives 1500000, as atof stops at the first
            // comma. For "<not counted>" atof gives 0.
            if (line.find("," + event) != std::string::npos) {
                return atof(line.c_str());
            }
        }
        return 0;
    }

    void stop()
    {
        int status = 0;
        // SIGINT makes perf end the counting and write its file; waiting for its exit ensures that
        // the file is complete before count reads it.
        signalProcess(perf, SIGINT);
        waitProcess(&perf, Millis(5000), &status);
    }

    // Instructions and context switches since attach.
    void finish(double* instructions, double* switches)
    {
        int status = 0;
        // The same ending as in stop, followed by reading both values in one pass. Use one or the
        // other after attach, not both.
        signalProcess(perf, SIGINT);
        waitProcess(&perf, Millis(5000), &status);
        *instructions = *switches = 0;
        std::ifstream text(file);
        std::string line;
        while (std::getline(text, line)) {
            const double value = atof(line.c_str());
            if (line.find(",instructions") != std::string::npos) {
                *instructions = value;
            } else if (line.find(",context-switches") != std::string::npos) {
                *switches = value;
            }
        }
    }
};

// Opens `path` in a child and answers its report with `answer`; the open's time in ms, or -1
// when it did not finish within limit.
double timedGatedOpen(ScriptedDaemon* daemon, const std::string& path, int16_t answer, Millis limit,
                      int* error)
{
    // The clock starts before the child does, so the result includes starting the child and
    // collecting it, not the open alone. That share is the same kind of work for each program
    // compared.
    const Clock::time_point start = Clock::now();
    Actor actor = startOpen(path, O_RDONLY);
    const Clock::time_point deadline = start + limit;
    StandInReport report;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        // The cast cuts off fractions: 0.4 ms left would become 0, so the wait is raised to 1 ms.
        // Each pass gets only what remains, which keeps the whole loop within the limit however
        // many other reports arrive.
        if (!daemon->readReport(&report, std::max(left, Millis(1)))) {
            break;
        }
        // Reports that ask for no answer, or that belong to another process, are read and dropped;
        // only this actor's open is answered, and only once.
        if (report.authId > 0 && report.pid == actor.pid) {
            daemon->answer(answer, report.authId);
            break;
        }
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // This is also reached when no report came, as the open may still return by itself. An actor
    // that stays blocked is killed, and the -1 tells figure to print the limit instead of a time.
    if (!finishActor(&actor, std::max(left, Millis(1)), error)) {
        killActor(&actor);
        return -1;
    }
    return millisSince(start);
}

std::string figure(double ms, Millis limit)
{
    char text[64];
    if (ms < 0) {
        // A negative time stands for an open that never finished: with a limit of 60000 ms it
        // prints "> 60000 ms".
        snprintf(text, sizeof text, "> %lld ms", static_cast<long long>(limit.count()));
    } else {
        snprintf(text, sizeof text, "%.2f ms", ms);
    }
    return text;
}

void measureRegistrations(Program* program, int count)
{
    const Millis limit(60000);
    const std::string gated = std::string(WATCH_ROOT) + "/gated";
    std::ofstream(gated) << "x\n";
    std::system(("mkdir -p " + std::string(WATCH_ROOT) + "/many").c_str());
    ScriptedDaemon daemon;
    if (!startConnected(program, &daemon)) {
        return;
    }
    daemon.registerEvent(1, GATED_OPEN, gated);
    int error = 0;
    // The time of this open is dropped, which keeps the cost of the first event out of the printed
    // figures.
    timedGatedOpen(&daemon, gated, FN_AUTH_ALLOW, limit, &error);

    const Clock::time_point sent = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Ids start at 100 to stay clear of id 1, the gated file's; deregistering below counts
        // through the same range. The paths name files that are not created here, only their
        // folder is.
        daemon.registerEvent(100 + i, NOTIFIED_OPEN,
                             std::string(WATCH_ROOT) + "/many/file" + std::to_string(i));
    }
    // This covers handing over the requests only. The program may still be working through them,
    // and the open that follows at once shows how long that holds up a gated file.
    const double sending = millisSince(sent);
    const double first = timedGatedOpen(&daemon, gated, FN_AUTH_ALLOW, limit, &error);
    std::vector<double> settled;
    // When the first open already ran into the limit, the further ones are skipped, as each could
    // take another minute. The list then stays empty and prints as "-".
    for (int i = 0; i < 20 && first >= 0; ++i) {
        settled.push_back(timedGatedOpen(&daemon, gated, FN_AUTH_ALLOW, limit, &error));
    }
    std::sort(settled.begin(), settled.end());
    const Clock::time_point dropping = Clock::now();
    for (int i = 0; i < count && first >= 0; ++i) {
        daemon.deregisterEvent(100 + i);
    }
    const double afterDrop = first >= 0 ? timedGatedOpen(&daemon, gated, FN_AUTH_ALLOW, limit, &error) : -1;
    // Taken after the open, so it covers sending all the deregistrations and the open behind them,
    // while afterDrop is the open alone.
    const double dropTotal = millisSince(dropping);
    printf("  %d registrations sent in %.1f ms; next gated open %s; settled median %s;\n"
           "  deregistering all then a gated open: %s (open alone %s)\n",
           count, sending, figure(first, limit).c_str(),
           settled.empty() ? "-" : figure(settled[settled.size() / 2], limit).c_str(),
           figure(afterDrop < 0 ? -1 : dropTotal, limit).c_str(), figure(afterDrop, limit).c_str());
    daemon.closeAll();
    program->stop();
}

void measureOpens(Program* program, int count, int extraRegistrations)
{
    const std::string gated = std::string(WATCH_ROOT) + "/gated";
    std::ofstream(gated) << "x\n";
    ScriptedDaemon daemon;
    if (!startConnected(program, &daemon)) {
        return;
    }
    daemon.registerEvent(1, GATED_OPEN, gated);
    for (int i = 0; i < extraRegistrations; ++i) {
        // Nothing opens these paths; they only lengthen the list of registrations that the program
        // holds while it serves the gated file.
        daemon.registerEvent(100 + i, NOTIFIED_OPEN, std::string(WATCH_ROOT) + "/other" + std::to_string(i));
    }
    int error = 0;
    // Ten minutes leave room for a large number of extra registrations to be handled first. The
    // result is not used.
    timedGatedOpen(&daemon, gated, FN_AUTH_ALLOW, Millis(600000), &error);
    PerfCounts counts;
    // Attached only now, so that the registrations and the first open do not count towards the
    // figures per open.
    counts.attach(program->pid());
    // The opener is one child that opens `count` times; the test answers every report.
    int pipes[2];
    if (pipe(pipes) != 0) {
        return;
    }
    const Clock::time_point start = Clock::now();
    // One process makes all the opens, which keeps the cost of starting a process out of each
    // measured time. It sends its two figures back through the pipe.
    const pid_t child = fork();
    if (child == 0) {
        close(pipes[0]);
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            const Clock::time_point one = Clock::now();
            const int fd = open(gated.c_str(), O_RDONLY);
            // The time is taken before the close, so it is the open's alone, in microseconds.
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - one).count());
            if (fd >= 0) {
                close(fd);
            }
        }
        std::sort(times.begin(), times.end());
        // With 1000 opens these are the sorted elements 500 and 990. Two doubles are small enough
        // for the pipe to take in one piece, so the parent gets both with a single read.
        double out[2] = {times[times.size() / 2], times[times.size() * 99 / 100]};
        ssize_t ignored = write(pipes[1], out, sizeof out);
        (void)ignored;
        // Not exit: the child holds copies of the parent's buffered output and objects, and must
        // neither print the one nor clean up the other.
        _exit(0);
    }
    // With the parent's copy of the write end closed, the read below returns when the child dies
    // without writing, instead of waiting forever. Both times then stay 0.
    close(pipes[1]);
    const double cpuBefore = cpuNanos(program->pid());
    StandInReport report;
    int answered = 0;
    // Each report that wants an answer gets one, whoever caused it, because an unanswered one
    // would hold up the child's whole series. Ten seconds without a report end the loop.
    while (answered < count && daemon.readReport(&report, Millis(10000))) {
        if (report.authId > 0) {
            daemon.answer(FN_AUTH_ALLOW, report.authId);
            ++answered;
        }
    }
    double out[2] = {0, 0};
    // Blocks until the child has finished its last open and sorted its times.
    ssize_t got = read(pipes[0], out, sizeof out);
    (void)got;
    close(pipes[0]);
    waitpid(child, nullptr, 0);
    const double total = millisSince(start);
    const double cpu = cpuNanos(program->pid()) - cpuBefore;
    double instructions = 0;
    double switches = 0;
    counts.finish(&instructions, &switches);
    // Avoids dividing by zero when nothing was answered.
    const double opens = answered > 0 ? answered : 1;
    // The rate comes from the whole run: 1000 opens in 250 ms are 4000 opens/s. CPU is turned from
    // nanoseconds into microseconds: 50,000,000 ns over 1000 opens are 50 us each.
    printf("  %d authorized opens (%d more registrations): median %.1f us, p99 %.1f us, %.0f opens/s;\n"
           "    stand-in per open: CPU %.2f us, %.0f instructions, %.2f context switches\n",
           answered, extraRegistrations, out[0], out[1], answered / (total / 1000.0), cpu / 1000.0 / opens,
           instructions / opens, switches / opens);
    daemon.closeAll();
    program->stop();
}

void measureSaturation(Program* program)
{
    const std::string held = std::string(WATCH_ROOT) + "/held";
    const std::string secret = std::string(WATCH_ROOT) + "/secret";
    std::ofstream(held) << "x\n";
    std::ofstream(secret) << "x\n";
    ScriptedDaemon daemon;
    if (!startConnected(program, &daemon)) {
        return;
    }
    daemon.registerEvent(1, GATED_OPEN, held);
    daemon.registerEvent(2, GATED_OPEN, secret);
    int error = 0;
    timedGatedOpen(&daemon, held, FN_AUTH_ALLOW, Millis(5000), &error);
    std::vector<Actor> holders;
    for (int i = 0; i < 1100; ++i) {
        // Each held open needs an actor of its own, since it blocks there until it is answered or
        // killed.
        holders.push_back(startOpen(held, O_RDONLY));
    }
    // Reports of the held file stay unanswered; the other file's are denied. The five come a
    // second after every held open has been raised, so that their own deadlines are not the held
    // ones'.
    awaitBlockedInOpen(holders, Millis(30000));
    usleep(1000 * 1000);
    int denied = 0;
    int opened = 0;
    std::vector<double> times;
    const Clock::time_point start = Clock::now();
    std::vector<Actor> actors;
    for (int i = 0; i < 5; ++i) {
        actors.push_back(startOpen(secret, O_RDONLY));
    }
    size_t finished = 0;
    std::vector<bool> done(actors.size(), false);
    const Clock::time_point deadline = start + Millis(20000);
    while (finished < actors.size() && Clock::now() < deadline) {
        StandInReport report;
        // The short wait lets the loop look at the actors even when no report comes. Reports of
        // the held file, id 1, are read and dropped here on purpose; left unread they would stand
        // in front of those for id 2.
        if (daemon.readReport(&report, Millis(50)) && report.id == 2) {
            daemon.answer(FN_AUTH_DENY, report.authId);
        }
        for (size_t i = 0; i < actors.size(); ++i) {
            // A zero wait only looks whether the open has returned. The done flag keeps a finished
            // actor from being counted again in a later pass. EPERM counts as denied, any other
            // result as opened.
            if (!done[i] && finishActor(&actors[i], Millis(0), &error)) {
                done[i] = true;
                ++finished;
                (error == EPERM ? denied : opened) += 1;
                // Measured from the common start, and noticed only once a pass comes round, so it
                // can be late by about the 50 ms of the read above.
                times.push_back(millisSince(start));
            }
        }
    }
    for (Actor& actor : actors) {
        killActor(&actor);
    }
    // Nobody answered these opens, so they are ended by killing rather than by waiting for them.
    for (Actor& actor : holders) {
        killActor(&actor);
    }
    std::sort(times.begin(), times.end());
    // The two counts add up to less than 5 when some opens had not returned after 20 seconds; -1
    // ms means that none had.
    printf("  1100 opens held unanswered: the other file's deny held %d of 5, failed open %d; "
           "slowest %.0f ms\n", denied, opened, times.empty() ? -1.0 : times.back());
    daemon.closeAll();
    program->stop();
}

// A burst of notifications: how many reports go out in one send to the daemon.
void measureBurst(Program* program, int count)
{
    const std::string folder = std::string(WATCH_ROOT) + "/burst";
    std::system(("mkdir -p " + folder).c_str());
    for (int i = 0; i < 100; ++i) {
        std::ofstream(folder + "/f" + std::to_string(i)) << "x\n";
    }
    ScriptedDaemon daemon;
    if (!startConnected(program, &daemon)) {
        return;
    }
    // One registration with EVENT_PATH_SCOPE covers all hundred files. It asks for no
    // authorization, so the opener does not wait and reports can gather faster than they are sent.
    daemon.registerEvent(1, EVENT_KIND_OPEN | EVENT_PATH_SCOPE | EVENT_HAS_PATH | EVENT_HAS_PROCESS, folder);
    // No gated open shows here that the registration is in effect, so a fixed pause gives it time.
    usleep(200 * 1000);
    PerfCounts counts;
    // The second event counts the program's sendto calls; 250 reports in 50 calls would print as
    // 5.0 reports a send.
    counts.attach(program->pid(), "instructions,syscalls:sys_enter_sendto");
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < count; ++i) {
            const int fd = open((folder + "/f" + std::to_string(i % 100)).c_str(), O_RDONLY);
            if (fd >= 0) {
                close(fd);
            }
        }
        _exit(0);
    }
    StandInReport report;
    int reports = 0;
    // Two seconds without a report end the wait, so fewer reports than opens do not block the run;
    // the line printed below shows both numbers.
    while (reports < count && daemon.readReport(&report, Millis(2000))) {
        ++reports;
    }
    const double total = millisSince(start);
    waitpid(child, nullptr, 0);
    // Must come before the calls of count, which read the file that perf writes on ending.
    counts.stop();
    const double sends = counts.count("syscalls:sys_enter_sendto");
    printf("  %d of %d opens reported in %.0f ms (%.0f reports/s); %.0f sends: %.1f reports a send, "
           "%.0f instructions a report\n",
           reports, count, total, reports / (total / 1000.0), sends, sends > 0 ? reports / sends : 0.0,
           counts.count("instructions") / std::max(reports, 1));
    daemon.closeAll();
    program->stop();
}

// The whole chain: quorind with the build's stand-in (through kextload, so with its default
// deadline) and quorin-watch denying one file, then stopped with SIGSTOP.
void measureStoppedClient()
{
    const std::string secret = std::string(WATCH_ROOT) + "/secret";
    const std::string plain = std::string(WATCH_ROOT) + "/plain";
    std::ofstream(secret) << "x\n";
    std::ofstream(plain) << "x\n";
    ChildProcess daemon = startProcess({daemonProgram()}, false, "/run/quorind.log");
    struct stat info;
    // Waits up to ten seconds, 200 times 50 ms, for the daemon's socket to appear, since the watch
    // started next is its client.
    for (int i = 0; i < 200 && stat(CLIENT_SOCKET_PATH, &info) != 0; ++i) {
        usleep(50 * 1000);
    }
    ChildProcess watch = startProcess({watchProgram(), "--kinds", "open", "--auth", "deny", secret}, true,
                                      "/run/watch.err");
    int error = 0;
    bool denying = false;
    for (int i = 0; i < 100 && !denying; ++i) {
        Actor probe = startOpen(secret, O_RDONLY);
        // The error is looked at only if the open returned; otherwise it would be left from an
        // earlier try.
        denying = finishActor(&probe, Millis(6000), &error) && error == EPERM;
        if (!denying) {
            usleep(50 * 1000);
        }
    }
    if (!denying) {
        printf("  the watch never denied\n");
    } else {
        // A stopped process keeps its connection and its registration but can't answer, so each
        // open below lasts until something other than the watch lets it go.
        signalProcess(watch, SIGSTOP);
        // Three in a row show whether later opens cost as much as the first.
        for (int i = 0; i < 3; ++i) {
            const Clock::time_point start = Clock::now();
            Actor actor = startOpen(secret, O_RDONLY);
            const bool done = finishActor(&actor, Millis(20000), &error);
            printf("  open %d of the denied file with the watch stopped: %.0f ms, %s\n", i + 1,
                   done ? millisSince(start) : -1.0, done ? (error == 0 ? "allowed" : strerror(error)) : "hung");
        }
        // Shows whether the waits overlap: if one open took 1000 ms, eight together would take
        // about 1000 ms when they do and about 8000 ms when they follow one another.
        std::vector<Actor> together;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < 8; ++i) {
            together.push_back(startOpen(secret, O_RDONLY));
        }
        double slowest = 0;
        for (Actor& actor : together) {
            if (finishActor(&actor, Millis(20000), &error)) {
                // All times run from the same start, so collecting the actors one by one does not
                // distort the largest.
                slowest = std::max(slowest, millisSince(start));
            }
        }
        printf("  8 concurrent opens of it: all back after %.0f ms\n", slowest);
        const Clock::time_point other = Clock::now();
        Actor actor = startOpen(plain, O_RDONLY);
        finishActor(&actor, Millis(20000), &error);
        printf("  an unwatched file on the same filesystem meanwhile: %.2f ms\n", millisSince(other));
        // Without this the watch would stay stopped and not act on the SIGINT below.
        signalProcess(watch, SIGCONT);
    }
    signalProcess(watch, SIGINT);
    int status = 0;
    if (!waitProcess(&watch, Millis(3000), &status)) {
        reapProcess(&watch);
    }
    signalProcess(daemon, SIGTERM);
    if (!waitProcess(&daemon, Millis(10000), &status)) {
        reapProcess(&daemon);
    }
}

// The cost of the uid of one event's process: read from /proc each time, and through the cache.
// Rounds interleaved; the fastest round of each is printed.
void measureUidLookups()
{
    const pid_t self = getpid();
    ProcessCache cache;
    // Starts above any real time, so that the first round replaces it.
    double fresh = 1e30;
    double cached = 1e30;
    // Adds up the results and is looked at in the printf, so that the compiler can't drop the
    // lookups as unused. What it adds to the output is empty either way.
    double dummy = 0;
    for (int round = 0; round < 7; ++round) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < 20000; ++i) {
            dummy += readRealUid(self);
        }
        // The average of one lookup in this round. The ratio printed at the end is cached over
        // fresh: 100 ns against 2000 ns gives 0.05.
        fresh = std::min(fresh, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / 20000);
        start = Clock::now();
        for (int i = 0; i < 20000; ++i) {
            dummy += knownRealUid(&cache, self);
        }
        cached = std::min(cached, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / 20000);
    }
    forgetProcesses(&cache);
    printf("  uid of an event's process: /proc each time %.0f ns, cached %.0f ns (ratio %.2f)%s\n", fresh, cached,
           cached / fresh, dummy < -1 ? "" : "");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: standin_measure registrations N|opens N|saturation PROGRAM...\n");
        return 2;
    }
    int exitStatus = 0;
    // On true this process has nothing left to do but pass on the status; the measuring goes on
    // only where the call returns false.
    if (enterSandbox(&exitStatus)) {
        return exitStatus;
    }
    if (!sandboxProblem().empty()) {
        fprintf(stderr, "standin_measure: %s\n", sandboxProblem().c_str());
        return 1;
    }
    const std::string what = argv[1];
    // This mode and the next take neither a number nor programs, so they are handled before the
    // further arguments are read.
    if (what == "uid") {
        measureUidLookups();
        return 0;
    }
    if (what == "stopped-client") {
        clearWatchRoot();
        measureStoppedClient();
        return 0;
    }
    // Decides where the programs begin: "opens 1000 PROGRAM" has them from argv[3] on, "saturation
    // PROGRAM" from argv[2].
    const bool counted = what != "saturation";
    const int count = counted ? atoi(argv[2]) : 0;
    for (int i = counted ? 3 : 2; i < argc; ++i) {
        Program program;
        parseProgram(argv[i], &program);
        // Each program gets a fresh Program and a cleared watch folder, so that files of the
        // previous run do not affect its figures.
        clearWatchRoot();
        printf("%s:\n", argv[i]);
        // Shows the heading while a long measurement runs, and leaves no buffered text for forked
        // children to inherit.
        fflush(stdout);
        if (what == "registrations") {
            measureRegistrations(&program, count);
        } else if (what == "burst") {
            measureBurst(&program, count);
        } else if (what == "opens") {
            measureOpens(&program, count, getenv("EXTRA") != nullptr ? atoi(getenv("EXTRA")) : 0);
        } else {
            measureSaturation(&program);
        }
        fflush(stdout);
    }
    return 0;
}
