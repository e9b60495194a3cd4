// SPDX-License-Identifier: Apache-2.0
// The changes of names (relay_figures --only namespace): what a watch of them costs an open of a
// file nobody watches, beside the same open with no such watch; and the reports of a storm of
// creates and deletes, through quorin-watch, inotifywait and fatrace watching the same storm.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/harness.h"
#include "sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lines of a file (0 when it cannot be read).
long countLines(const std::string& path)
{
    std::ifstream file(path);
    long lines = 0;
    std::string line;
    while (std::getline(file, line)) {
        ++lines;
    }
    return lines;
}

// Lines of the file that mention `needle`.
long countMentions(const std::string& path, const std::string& needle)
{
    std::ifstream file(path);
    long lines = 0;
    std::string line;
    while (std::getline(file, line)) {
        lines += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return lines;
}

// Creates and removes `probe` until `output` mentions `needle` (the probe's name unless given):
// the watch is in force. False when it never did.
bool awaitNamespaceProbe(const std::string& output, const std::string& probe, std::string needle = "")
{
    if (needle.empty()) {
        needle = probe.substr(probe.rfind('/') + 1);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        close(open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        unlink(probe.c_str());
        std::this_thread::sleep_for(Millis(50));
        if (fileMentions(output, needle)) {
            return true;
        }
    }
    return false;
}

ChildProcess startTool(const std::vector<std::string>& argv, const std::string& output)
{
    ChildProcess tool;
    withStdoutOn(output, [&] { tool = startProcess(argv, false, "/run/namespace-tool.err"); });
    return tool;
}

void stopTool(ChildProcess* tool)
{
    signalProcess(*tool, SIGINT);
    int status = 0;
    if (!waitProcess(tool, Millis(3000), &status)) {
        reapProcess(tool);
    }
}

// `count` files made and removed again in `folder` by a child, as fast as it can; the seconds it
// took.
double stormOfCreatesAndDeletes(const std::string& folder, int count)
{
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < count; ++i) {
            const std::string name = folder + "/s" + std::to_string(i);
            close(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        for (int i = 0; i < count; ++i) {
            unlink((folder + "/s" + std::to_string(i)).c_str());
        }
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One tool's output while a storm goes: the lines that mention `needle` (the storm's files as the
// tool names them), beyond `before`, and when their count last grew.
struct StormOutput {
    std::string path;
    std::string needle;
    long before = 0;
    long lines = 0;
    Clock::time_point grewAt{};
};

// Samples every output until none has grown for a second or each has `expected` lines; then each
// one's count and the moment it last grew.
void awaitStormLines(std::vector<StormOutput>* outputs, long expected, Clock::time_point start)
{
    for (StormOutput& output : *outputs) {
        output.lines = 0;
        output.grewAt = start;
    }
    auto anyGrewAt = Clock::now();
    while (Clock::now() - anyGrewAt < Millis(1000)) {
        bool all = true;
        for (StormOutput& output : *outputs) {
            const long now = countMentions(output.path, output.needle) - output.before;
            if (now != output.lines) {
                output.lines = now;
                output.grewAt = Clock::now();
                anyGrewAt = output.grewAt;
            }
            all = all && output.lines >= expected;
        }
        if (all) {
            break;
        }
        std::this_thread::sleep_for(Millis(10));
    }
}

}  // namespace

void namespaceFigures()
{
    const std::string plain = watched("ns-plain");
    const std::string names = watched("ns-watched");
    mkdir(plain.c_str(), 0755);
    mkdir(names.c_str(), 0755);
    const std::string file = plain + "/file";
    std::ofstream(file) << std::string(4096, 'x');

    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        printf("  quorind did not start\n");
        return;
    }
    // 1. An unwatched open beside a watch of changes of names on the same filesystem, in
    // interleaved rounds against the same open with no such watch.
    const std::vector<std::pair<const char*, const char*>> watches = {
        {"create,delete,rename,attrib", "create,delete,rename,attrib"},
        {"the same and close_nowrite", "create,delete,rename,attrib,close_nowrite"},
    };
    for (const auto& [label, kinds] : watches) {
        std::vector<double> alone;
        std::vector<double> beside;
        std::vector<double> ratios;
        bool live = true;
        for (int round = 0; round < settings.rounds; ++round) {
            const double aloneMicros = childOpenReadMicros(file, settings.opensPerRound);
            const std::string output = "/run/ns-watch.out";
            unlink(output.c_str());
            ChildProcess watch = startTool(
                {watchProgram(), "--subtree", "--kinds", kinds, "--info", "process,exec-path", names}, output);
            live = awaitNamespaceProbe(output, names + "/x.probe") && live;
            const double besideMicros = childOpenReadMicros(file, settings.opensPerRound);
            stopTool(&watch);
            waitUntilIdle(loadedStandInPid(), Millis(150), Millis(5000));
            alone.push_back(aloneMicros);
            beside.push_back(besideMicros);
            ratios.push_back(ratio(besideMicros, aloneMicros));
        }
        printf("an unwatched open + 4 KiB read + close beside quorin-watch --subtree --kinds %s of another folder "
               "(median of %d interleaved rounds of %d):\n",
               label, settings.rounds, settings.opensPerRound);
        printf("  plain %8.2f us; beside the watch %8.2f us: ÷ plain %.2f%s\n", median(alone), median(beside),
               median(ratios), live ? "" : "  [the watch did not come up]");
        noteTarget(std::string("unwatched open beside a watch of ") + label + " ÷ plain", median(ratios), "%.2f", "",
                   true);
    }

    // 2. A storm of creates and deletes in a watched folder, through each tool watching it at once.
    const int storm = settings.rounds < 7 ? 5000 : 20000;
    const long expected = 2L * storm;
    const std::string watchOut = "/run/ns-storm-watch.out";
    const std::string inotifyOut = "/run/ns-storm-inotify.out";
    const std::string fatraceOut = "/run/ns-storm-fatrace.out";
    for (const std::string& out : {watchOut, inotifyOut, fatraceOut}) {
        unlink(out.c_str());
    }
    ChildProcess watch = startTool(
        {watchProgram(), "--subtree", "--kinds", "create,delete", "--info", "process,exec-path", "--format", "text", names},
        watchOut);
    const bool watchLive = awaitNamespaceProbe(watchOut, names + "/x.probe");
    ChildProcess inotify = startTool({"/usr/bin/inotifywait", "-m", "-r", "-q", "-e", "create,delete", names}, inotifyOut);
    const bool inotifyLive = inotify.pid > 0 && awaitNamespaceProbe(inotifyOut, names + "/y.probe");
    // fatrace watches the whole mount of its working folder (-c); it names the folder of a create or
    // a delete, not the entry.
    ChildProcess fatrace;
    {
        const std::string command = "cd '" + names + "' && exec /usr/sbin/fatrace -c -f '+D'";
        fatrace = startTool({"/bin/sh", "-c", command}, fatraceOut);
    }
    const bool fatraceLive = fatrace.pid > 0 && awaitNamespaceProbe(fatraceOut, names + "/z.probe", names);
    // Its probe's lines are not the storm's.
    const long fatraceBefore = countMentions(fatraceOut, names);
    const auto start = Clock::now();
    const double stormSeconds = stormOfCreatesAndDeletes(names, storm);
    // inotifywait names "FOLDER/ CREATE s12"; fatrace the folder alone.
    std::vector<StormOutput> outputs = {
        {watchOut, names + "/s"}, {inotifyOut, " s"}, {fatraceOut, names, fatraceBefore}};
    awaitStormLines(&outputs, expected, start);
    const auto secondsOf = [&](const StormOutput& output) {
        return std::chrono::duration<double>(output.grewAt - start).count();
    };
    stopTool(&watch);
    stopTool(&inotify);
    stopTool(&fatrace);
    printf("a storm of %d creates and %d deletes in one folder (%.2f s, %.0f changes/s), watched by all three at "
           "once:\n",
           storm, storm, stormSeconds, expected / stormSeconds);
    const auto row = [&](const char* tool, bool live, long lines, double seconds) {
        printf("  %-36s %7ld of %ld reports (%5.1f%%), the last %.2f s after the start: %9.0f reports/s%s\n", tool,
               lines, expected,
               100.0 * lines / expected, seconds, seconds > 0 ? lines / seconds : 0.0,
               live ? "" : "  [did not come up]");
    };
    row("quorin-watch (pid, uid, program)", watchLive, outputs[0].lines, secondsOf(outputs[0]));
    row("inotifywait -m -r", inotifyLive, outputs[1].lines, secondsOf(outputs[1]));
    row("fatrace -c (folder only, no names)", fatraceLive, outputs[2].lines, secondsOf(outputs[2]));
    noteTarget("storm reports through quorin-watch ÷ through inotifywait", ratio(outputs[0].lines, outputs[1].lines),
               "%.3f", "", true);
    printf("  (the watch's lines in all: %ld)\n", countLines(watchOut));
    // 3. The everyday workload under all three at once: what each says of it.
    const std::string work = watched("ns-work");
    mkdir(work.c_str(), 0755);
    const std::string workWatch = "/run/ns-work-watch.out";
    const std::string workInotify = "/run/ns-work-inotify.out";
    const std::string workFatrace = "/run/ns-work-fatrace.out";
    for (const std::string& out : {workWatch, workInotify, workFatrace}) {
        unlink(out.c_str());
    }
    ChildProcess workers[3];
    workers[0] = startTool({watchProgram(), "--subtree", "--format", "text", work}, workWatch);
    bool live = awaitNamespaceProbe(workWatch, work + "/x.probe");
    workers[1] = startTool({"/usr/bin/inotifywait", "-m", "-r", "-q", work}, workInotify);
    live = awaitNamespaceProbe(workInotify, work + "/y.probe") && live;
    workers[2] = startTool({"/bin/sh", "-c", "cd '" + work + "' && exec /usr/sbin/fatrace -c"}, workFatrace);
    live = awaitNamespaceProbe(workFatrace, work + "/z.probe", work) && live;
    std::this_thread::sleep_for(Millis(300));
    const long before[3] = {countLines(workWatch), countLines(workInotify), countLines(workFatrace)};
    const std::string script = "cd '" + work +
                               "' && mkdir newdir && echo one > newdir/a.txt && mv newdir/a.txt newdir/b.txt && "
                               "chmod 600 newdir/b.txt && ln -s b.txt newdir/link && cat newdir/link >/dev/null && "
                               "printf '#!/bin/sh\\ntrue\\n' > newdir/run.sh && chmod +x newdir/run.sh && "
                               "./newdir/run.sh && rm newdir/b.txt newdir/link newdir/run.sh && rmdir newdir";
    ChildProcess shell = startProcess({"/bin/sh", "-c", script}, false, "/run/ns-work.err");
    int shellStatus = 0;
    waitProcess(&shell, Millis(10000), &shellStatus);
    std::this_thread::sleep_for(Millis(1500));
    for (ChildProcess& worker : workers) {
        stopTool(&worker);
    }
    printf("the workload (mkdir; echo > a.txt; mv a.txt b.txt; chmod 600; ln -s; cat link; write, chmod +x and run "
           "run.sh; rm; rmdir) under all three at once%s:\n",
           live ? "" : "  [a tool did not come up]");
    const std::string files[3] = {workWatch, workInotify, workFatrace};
    const char* names3[3] = {"quorin-watch --subtree", "inotifywait -m -r", "fatrace -c"};
    for (int tool = 0; tool < 3; ++tool) {
        std::ifstream output(files[tool]);
        std::string line;
        long index = 0;
        printf("  %s: %ld lines\n", names3[tool], countLines(files[tool]) - before[tool]);
        while (std::getline(output, line)) {
            if (index++ >= before[tool] && line.find(".probe") == std::string::npos) {
                printf("    %s\n", line.c_str());
            }
        }
    }

    int status = 0;
    double seconds = 0;
    if (!stopDaemon(&daemon, &status, &seconds)) {
        printf("  (quorind did not stop within %.0f s on SIGTERM; killed)\n", seconds);
    }
}
