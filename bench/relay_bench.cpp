// SPDX-License-Identifier: Apache-2.0
// relay_bench: what the Linux stand-in and the relay cost, measured on real fanotify in a
// private sandbox (root only; see tests/standin/sandbox.h).
//
// 1. Per-open latency of open()+close() on a file in a watched subtree, side by side:
//    no watcher; the stand-in answering by itself (a gated registration of another file in the
//    same folder makes every open there a permission event that the stand-in allows at once);
//    the stand-in and a scripted daemon that answers every report (the kernel channel alone);
//    the stand-in, quorind and one `quorin-watch --auth allow` client (the whole relay).
// 2. Events per second relayed to 1, 4 and 16 library clients that all watch one subtree
//    while another process opens files in it.
//
// Prints a table; not a test, nothing is judged.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quorin_connection.h"
#include "core/protocol.h"
#include "processes.h"
#include "sandbox.h"
#include "scripted_daemon.h"
#include "standin_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int OPENS = 20000;
constexpr int WARMUP = 500;
constexpr auto RELAY_SECONDS = std::chrono::seconds(2);

struct Latency {
    double meanUs;
    double p50Us;
    double p99Us;
};

Latency measureOpens(const std::string& file)
{
    for (int i = 0; i < WARMUP; ++i) {
        close(open(file.c_str(), O_RDONLY));
    }
    std::vector<double> samples;
    samples.reserve(OPENS);
    for (int i = 0; i < OPENS; ++i) {
        const auto start = Clock::now();
        const int fd = open(file.c_str(), O_RDONLY);
        close(fd);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double sum = 0;
    for (double sample : samples) {
        sum += sample;
    }
    std::sort(samples.begin(), samples.end());
    return Latency{sum / samples.size(), samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

void printLatency(const char* name, const Latency& latency, double baseline)
{
    printf("  %-44s mean %8.2f us  p50 %8.2f us  p99 %8.2f us  x%.1f\n", name, latency.meanUs,
           latency.p50Us, latency.p99Us, baseline > 0 ? latency.meanUs / baseline : 1.0);
}

bool waitForSocket()
{
    struct stat info;
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (stat(CLIENT_SOCKET_PATH, &info) == 0) {
            return true;
        }
        std::this_thread::sleep_for(Millis(50));
    }
    return false;
}

// Opens `probe` until `seen` says its event went round; registrations take effect a moment
// after they are sent.
template <typename Seen>
bool probeUntil(const std::string& probe, Seen seen)
{
    close(open(probe.c_str(), O_WRONLY | O_CREAT, 0644));
    for (int attempt = 0; attempt < 100; ++attempt) {
        Actor actor = startOpen(probe, O_RDONLY);
        int error = -1;
        finishActor(&actor, Millis(6000), &error);
        if (seen()) {
            return true;
        }
    }
    return false;
}

void stopDaemon(ChildProcess* daemon)
{
    signalProcess(*daemon, SIGTERM);
    int status = 0;
    if (!waitProcess(daemon, Millis(15000), &status)) {
        reapProcess(daemon);
    }
}

Latency standInAnsweringItself(const std::string& file)
{
    StandInProcess standIn;
    ScriptedDaemon daemon;
    if (!standIn.start() || daemon.connectFully() != 0) {
        fprintf(stderr, "relay_bench: the stand-in did not start\n");
        return Latency{0, 0, 0};
    }
    // Registered beside the file: its folder holds a registered entry, so it is never left out of
    // the kernel's events, and the stand-in answers each open there by itself.
    const std::string elsewhere = file.substr(0, file.rfind('/')) + "/elsewhere";
    close(open(elsewhere.c_str(), O_WRONLY | O_CREAT, 0644));
    daemon.registerEvent(1, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, elsewhere);
    // Once an open of `elsewhere` is reported, the mark is in place.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Actor gated = startOpen(elsewhere, O_RDONLY);
        StandInReport report;
        const bool reported = daemon.readReport(&report, Millis(200));
        if (reported) {
            daemon.answer(FN_AUTH_ALLOW, report.authId);
        }
        int error = -1;
        finishActor(&gated, Millis(6000), &error);
        if (reported) {
            break;
        }
    }
    const Latency latency = measureOpens(file);
    daemon.closeAll();
    int status = 0;
    standIn.stop(Millis(6000), &status);
    return latency;
}

Latency standInWithScriptedDaemon(const std::string& top, const std::string& file)
{
    StandInProcess standIn;
    ScriptedDaemon daemon;
    if (!standIn.start() || daemon.connectFully() != 0) {
        fprintf(stderr, "relay_bench: the stand-in did not start\n");
        return Latency{0, 0, 0};
    }
    daemon.registerEvent(1, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH | EVENT_HAS_PROCESS |
                                EVENT_PATH_SCOPE, top);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread answerer([&] {
        StandInReport report;
        while (!stop) {
            if (daemon.readReport(&report, Millis(100)) && report.function == FN_EVENT) {
                daemon.answer(FN_AUTH_ALLOW, report.authId);
                ++answered;
            }
        }
    });
    probeUntil(top + "/x.probe", [&] { return answered.load() > 0; });
    const Latency latency = measureOpens(file);
    stop = true;
    answerer.join();
    daemon.closeAll();
    int status = 0;
    standIn.stop(Millis(6000), &status);
    return latency;
}

Latency wholeRelay(const std::string& top, const std::string& file)
{
    ChildProcess daemon = startProcess({daemonProgram()}, false, "/run/quorind.log");
    if (!waitForSocket()) {
        fprintf(stderr, "relay_bench: quorind did not start\n");
        reapProcess(&daemon);
        return Latency{0, 0, 0};
    }
    ChildProcess watch = startProcess({watchProgram(), "--subtree", "--kinds", "open", "--auth", "allow",
                                       "--info", "process", top},
                                      true, "/run/watch.err");
    std::string line;
    probeUntil(top + "/x.probe", [&] { return readLine(&watch, Millis(100), &line); });
    // Drain the watch's output so that it never blocks on a full pipe.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::string ignored;
        while (!stop) {
            readLine(&watch, Millis(100), &ignored);
        }
    });
    const Latency latency = measureOpens(file);
    stop = true;
    drain.join();
    signalProcess(watch, SIGINT);
    int status = 0;
    if (!waitProcess(&watch, Millis(3000), &status)) {
        reapProcess(&watch);
    }
    stopDaemon(&daemon);
    return latency;
}

// Events per second that each of `clients` clients receives while a child opens files in
// `top` as fast as it can.
double relayRate(const std::string& top, int clients, double* generatedPerSecond)
{
    ChildProcess daemon = startProcess({daemonProgram()}, false, "/run/quorind.log");
    if (!waitForSocket()) {
        reapProcess(&daemon);
        return 0;
    }
    std::vector<QuorinClient*> connected;
    for (int i = 0; i < clients; ++i) {
        QuorinClient* client = quorinConnect(nullptr);
        int32_t id = 0;
        if (client == nullptr ||
            quorinRegisterEvent(client, EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_PATH_SCOPE,
                                top.c_str(), &id) != 0) {
            fprintf(stderr, "relay_bench: client %d could not register\n", i);
            break;
        }
        connected.push_back(client);
    }
    QuorinClient* first = connected.empty() ? nullptr : connected.front();
    probeUntil(top + "/x.probe", [&] {
        QuorinEvent event;
        return first != nullptr && quorinReadEvent(first, &event, 100) == 0;
    });
    // Let the probes' reports reach every client before counting.
    std::this_thread::sleep_for(Millis(300));
    for (QuorinClient* client : connected) {
        QuorinEvent event;
        while (quorinReadEvent(client, &event, 0) == 0) {
        }
    }

    std::atomic<bool> stop{false};
    std::vector<long> received(connected.size(), 0);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < connected.size(); ++i) {
        readers.emplace_back([&, i] {
            QuorinEvent event;
            while (!stop) {
                if (quorinReadEvent(connected[i], &event, 100) == 0) {
                    ++received[i];
                }
            }
        });
    }
    int counter[2];
    if (pipe(counter) != 0) {
        return 0;
    }
    const auto start = Clock::now();
    const pid_t generator = fork();
    if (generator == 0) {
        close(counter[0]);
        // Many files, so that the kernel merges few of the notifications.
        std::vector<std::string> files;
        for (int i = 0; i < 256; ++i) {
            files.push_back(top + "/file" + std::to_string(i));
        }
        long opens = 0;
        const auto end = Clock::now() + RELAY_SECONDS;
        while (Clock::now() < end) {
            for (const std::string& name : files) {
                close(open(name.c_str(), O_RDONLY));
                ++opens;
            }
        }
        ssize_t ignored = write(counter[1], &opens, sizeof opens);
        (void)ignored;
        _exit(0);
    }
    close(counter[1]);
    long opens = 0;
    ssize_t got = read(counter[0], &opens, sizeof opens);
    (void)got;
    close(counter[0]);
    waitpid(generator, nullptr, 0);
    // Reports still on their way are counted for a moment longer.
    std::this_thread::sleep_for(Millis(500));
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long total = 0;
    for (long count : received) {
        total += count;
    }
    for (QuorinClient* client : connected) {
        quorinClose(&client);
    }
    stopDaemon(&daemon);
    *generatedPerSecond = opens / std::chrono::duration<double>(RELAY_SECONDS).count();
    return connected.empty() ? 0 : total / static_cast<double>(connected.size()) / seconds;
}

int runBenchmarks()
{
    const std::string top = std::string(WATCH_ROOT) + "/tree";
    mkdir(top.c_str(), 0755);
    const std::string file = top + "/file";
    std::ofstream(file) << "data\n";
    for (int i = 0; i < 256; ++i) {
        std::ofstream(top + "/file" + std::to_string(i)) << "x";
    }

    printf("per-open latency (open+close, %d opens, tmpfs):\n", OPENS);
    const Latency none = measureOpens(file);
    printLatency("no watcher", none, none.meanUs);
    printLatency("stand-in answering by itself", standInAnsweringItself(file), none.meanUs);
    printLatency("stand-in + scripted daemon answering", standInWithScriptedDaemon(top, file), none.meanUs);
    printLatency("stand-in + quorind + quorin-watch --auth allow", wholeRelay(top, file), none.meanUs);

    printf("events relayed (open notifications, %lld s of opens by one process):\n",
           static_cast<long long>(RELAY_SECONDS.count()));
    for (int clients : {1, 4, 16}) {
        double generated = 0;
        const double perClient = relayRate(top, clients, &generated);
        printf("  %2d client(s): %10.0f events/s to each, %10.0f events/s in all (opens made: %.0f/s)\n",
               clients, perClient, perClient * clients, generated);
    }
    return 0;
}

}  // namespace

int main()
{
    int exitStatus = 0;
    if (enterSandbox(&exitStatus)) {
        return exitStatus;
    }
    if (!sandboxProblem().empty()) {
        fprintf(stderr, "relay_bench: needs root with namespaces: %s\n", sandboxProblem().c_str());
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return runBenchmarks();
}
