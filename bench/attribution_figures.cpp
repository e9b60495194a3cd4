// SPDX-License-Identifier: Apache-2.0
// attribution_figures: how often a report names the process that caused it, beside fatrace on
// the same events, in the tests' sandbox (root only).
//
// One run: quorind (with the build's stand-in), `quorin-watch --subtree` on the sandbox's watch
// folder and `fatrace -c -f O` on the same mount take in the same workload, a shell loop of
// short-lived programs (`cat F`, `cp F G`, `sh -c 'cat F'`). The figures: of quorin-watch's open reports, the
// share with exec_path, with uid and with both; of fatrace's open lines, the share that name the
// program. The misses are split by what was still known (a uid without a program means the
// process had exited but was not yet reaped when its event was read; a program without a uid, that
// it was reaped before the stand-in read even its exec event). Without fatrace its column
// is left out. `--rounds N` sets the loop's length (default 200). Prints a table; judges nothing.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "processes.h"
#include "sandbox.h"

namespace {

constexpr const char* FATRACE = "/usr/sbin/fatrace";
constexpr const char* FATRACE_OUTPUT = "/run/fatrace.out";

struct Share {
    long total = 0;
    long withExe = 0;
    long withUid = 0;
    long withBoth = 0;
    long uidOnly = 0;      // the process had exited, its /proc entry stayed until it was reaped
    long programOnly = 0;  // reaped before even its exec event was read: the exec event named it
};

bool isProbe(const std::string& path)
{
    return path.find(".probe") != std::string::npos;
}

// Opens the probe until quorin-watch and (when it runs) fatrace both saw it.
bool awaitBothReady(ChildProcess* watch, const std::string& probe, bool fatrace)
{
    close(open(probe.c_str(), O_WRONLY | O_CREAT, 0644));
    bool watchSaw = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        close(open(probe.c_str(), O_RDONLY));
        std::string line;
        while (!watchSaw && readLine(watch, Millis(100), &line)) {
            watchSaw = line.find(probe) != std::string::npos;
        }
        const bool fatraceSaw = !fatrace || countLines(FATRACE_OUTPUT, probe) > 0;
        if (watchSaw && fatraceSaw) {
            return true;
        }
    }
    return false;
}

// Reads quorin-watch's lines until `done` is set and a second passed without one.
Share countWatch(ChildProcess* watch, const std::atomic<bool>& done)
{
    Share share;
    std::string line;
    for (;;) {
        if (!readLine(watch, Millis(1000), &line)) {
            if (done) {
                break;
            }
            continue;
        }
        const nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
        if (report.is_discarded() || !report.contains("path") || isProbe(report["path"].get<std::string>())) {
            continue;
        }
        bool open = false;
        for (const auto& kind : report["kinds"]) {
            open = open || kind == "open";
        }
        if (!open) {
            continue;
        }
        const bool exe = !report["exec_path"].is_null();
        const bool uid = !report["uid"].is_null();
        ++share.total;
        share.withExe += exe;
        share.withUid += uid;
        share.withBoth += exe && uid;
        share.uidOnly += uid && !exe;
        share.programOnly += exe && !uid;
    }
    return share;
}

// fatrace's lines read "comm(pid): TYPES path" (TYPES such as "O" or "RCO"); a process it could not
// name shows as "unknown".
Share countFatrace()
{
    Share share;
    std::ifstream input(FATRACE_OUTPUT);
    std::string line;
    while (std::getline(input, line)) {
        const size_t types = line.find("): ");
        const size_t path = line.find(WATCH_ROOT);
        if (types == std::string::npos || path == std::string::npos || isProbe(line) ||
            line.substr(types + 3, path - types - 3).find('O') == std::string::npos) {
            continue;
        }
        ++share.total;
        const bool named = line.compare(0, 8, "unknown(") != 0;
        share.withExe += named;
        share.withBoth += named;
    }
    return share;
}

double percent(long part, long whole)
{
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

int runFigures(int rounds)
{
    const bool fatrace = access(FATRACE, X_OK) == 0;
    clearWatchRoot();
    const std::string data = std::string(WATCH_ROOT) + "/data.txt";
    const std::string copy = std::string(WATCH_ROOT) + "/copy.txt";
    const std::string probe = std::string(WATCH_ROOT) + "/ready.probe";
    {
        std::ofstream(data) << "some text\n";
    }
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        fprintf(stderr, "attribution_figures: quorind did not start\n%s", readWholeFile(BENCH_DAEMON_LOG).c_str());
        return 1;
    }
    ChildProcess watch = startProcess({watchProgram(), "--subtree", WATCH_ROOT}, true, "/run/watch.err");
    ChildProcess tracer;
    if (fatrace) {
        const std::string command = std::string("cd ") + WATCH_ROOT + " && exec " + FATRACE + " -c -f O -o " +
                                    FATRACE_OUTPUT;
        tracer = startProcess({"/bin/sh", "-c", command}, false, "/run/fatrace.err");
    }
    if (!awaitBothReady(&watch, probe, fatrace)) {
        fprintf(stderr, "attribution_figures: the watchers did not see the probe\n");
        reapProcess(&watch);
        reapProcess(&tracer);
        int status = 0;
        stopDaemon(&daemon, &status);
        return 1;
    }

    // The workload runs beside the reading of quorin-watch's output, which must never fill its pipe.
    std::atomic<bool> done{false};
    std::thread workload([&] {
        // A shell loop, as a user would type it: the shell reaps each program as it ends.
        const std::string loop = "i=0; while [ $i -lt " + std::to_string(rounds) + " ]; do cat " + data +
                                 " >/dev/null; cp " + data + " " + copy + "; sh -c 'cat " + data +
                                 " >/dev/null'; i=$((i+1)); done";
        ChildProcess shell = startProcess({"/bin/sh", "-c", loop}, false, "/run/loop.err");
        int status = 0;
        if (!waitProcess(&shell, Millis(600000), &status)) {
            reapProcess(&shell);
        }
        std::this_thread::sleep_for(Millis(500));
        done = true;
    });
    const Share watched = countWatch(&watch, done);
    workload.join();
    if (fatrace) {
        signalProcess(tracer, SIGINT);
        int status = 0;
        if (!waitProcess(&tracer, Millis(5000), &status)) {
            reapProcess(&tracer);
        }
    }
    signalProcess(watch, SIGINT);
    int status = 0;
    if (!waitProcess(&watch, Millis(5000), &status)) {
        reapProcess(&watch);
    }
    const long warnings = countLines(BENCH_DAEMON_LOG, "couldn't get execPath");
    stopDaemon(&daemon, &status);

    printf("attribution of open reports, %d rounds of cat, cp and sh -c (%d programs)\n", rounds, rounds * 3);
    printf("%-34s %10s %10s %10s %10s\n", "", "reports", "program", "uid", "both");
    printf("%-34s %10ld %9.1f%% %9.1f%% %9.1f%%\n", "quorin-watch (exec_path, uid)", watched.total,
           percent(watched.withExe, watched.total), percent(watched.withUid, watched.total),
           percent(watched.withBoth, watched.total));
    if (fatrace) {
        const Share traced = countFatrace();
        printf("%-34s %10ld %9.1f%% %10s %10s\n", "fatrace (names the program)", traced.total,
               percent(traced.withExe, traced.total), "-", "-");
        printf("quorin-watch beside fatrace: program %.3f times as often\n",
               traced.withExe > 0 && traced.total > 0 && watched.total > 0
                   ? percent(watched.withExe, watched.total) / percent(traced.withExe, traced.total)
                   : 0.0);
    } else {
        printf("%-34s (fatrace not installed)\n", "fatrace");
    }
    printf("misses of quorin-watch: %ld with a uid but no program (exited, not yet reaped), %ld with a program but "
           "no uid (reaped before its exec event was read), %ld with neither\n",
           watched.uidOnly, watched.programOnly, watched.total - watched.withExe - watched.uidOnly);
    printf("daemon warnings \"couldn't get execPath\": %ld\n", warnings);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 200;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else {
            rounds = -1;
        }
        if (rounds < 1 || rounds > 100000) {
            fprintf(stderr, "usage: attribution_figures [--rounds N]\n");
            return 2;
        }
    }
    int exitStatus = 0;
    if (enterSandbox(&exitStatus)) {
        return exitStatus;
    }
    if (!sandboxProblem().empty()) {
        fprintf(stderr, "attribution_figures: needs root with namespaces: %s\n", sandboxProblem().c_str());
        return 77;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return runFigures(rounds);
}
