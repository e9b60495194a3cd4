// SPDX-License-Identifier: Apache-2.0
#include "figures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.h"
#include "sandbox.h"

Settings settings;

std::string watched(const std::string& name)
{
    return std::string(WATCH_ROOT) + "/" + name;
}

void makeFile(const std::string& path)
{
    close(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double ratio(double over, double under)
{
    return under > 0 ? over / under : 0;
}

void withStdoutOn(const std::string& path, const std::function<void()>& body)
{
    fflush(stdout);
    const int saved = dup(1);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(file, 1);
    close(file);
    body();
    dup2(saved, 1);
    close(saved);
}

bool fileMentions(const std::string& path, const std::string& needle)
{
    return readWholeFile(path).find(needle) != std::string::npos;
}

bool startLiveWatch(ChildProcess* watch, const std::vector<std::string>& arguments, const std::string& output,
                    const std::string& probe)
{
    std::vector<std::string> argv = {watchProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    withStdoutOn(output, [&] { *watch = startProcess(argv, false, "/run/watch.err"); });
    makeFile(probe);
    for (int attempt = 0; attempt < 100; ++attempt) {
        Actor actor = startOpen(probe, O_RDONLY);
        int error = -1;
        finishActor(&actor, Millis(6000), &error);
        std::this_thread::sleep_for(Millis(50));
        if (fileMentions(output, probe.substr(probe.rfind('/') + 1))) {
            return true;
        }
    }
    return false;
}

void stopWatch(ChildProcess* watch)
{
    signalProcess(*watch, SIGINT);
    int status = 0;
    if (!waitProcess(watch, Millis(3000), &status)) {
        reapProcess(watch);
    }
}

namespace {

// Mean microseconds of open + 4 KiB read + close of `file`, from this process.
double meanOpenReadMicros(const std::string& file, int count)
{
    char buffer[4096];
    const auto start = BenchClock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = open(file.c_str(), O_RDONLY);
        ssize_t ignored = read(fd, buffer, sizeof buffer);
        (void)ignored;
        close(fd);
    }
    return secondsSince(start) * 1e6 / count;
}

// Folders under `top`, each with a 4 KiB file, made before any watch so that none has had an event.
std::vector<std::string> freshFolders(const std::string& top, int count)
{
    mkdir(top.c_str(), 0755);
    const std::string block(4096, 'x');
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        const std::string folder = top + "/" + std::to_string(i);
        mkdir(folder.c_str(), 0755);
        files.push_back(folder + "/file");
        std::ofstream(files.back()) << block;
    }
    return files;
}

// Mean microseconds of the first open + read + close in each folder: each its folder's first event.
double firstEventMicros(const std::vector<std::string>& files)
{
    char buffer[4096];
    const auto start = BenchClock::now();
    for (const std::string& file : files) {
        const int fd = open(file.c_str(), O_RDONLY);
        ssize_t ignored = read(fd, buffer, sizeof buffer);
        (void)ignored;
        close(fd);
    }
    return secondsSince(start) * 1e6 / static_cast<double>(files.size());
}



// Seconds to read `file` through with 4 KiB reads, as `dd bs=4k` does.
double readThroughSeconds(const std::string& file)
{
    std::vector<char> buffer(4096);
    const auto start = BenchClock::now();
    const int fd = open(file.c_str(), O_RDONLY);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return secondsSince(start);
}

}  // namespace

void unwatchedOpens()
{
    const std::string gate = watched("gate");
    const std::string plain = watched("plain");
    mkdir(gate.c_str(), 0755);
    mkdir(plain.c_str(), 0755);
    const std::string file = plain + "/file";
    std::ofstream(file) << std::string(4096, 'x');
    const int folders = settings.rounds < 7 ? 100 : 300;
    const std::vector<std::string> freshAlone = freshFolders(watched("fresh-alone"), folders);
    const std::vector<std::string> freshDefault = freshFolders(watched("fresh-default"), folders);
    const std::vector<std::string> freshOpen = freshFolders(watched("fresh-open"), folders);

    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        printf("  quorind did not start\n");
        return;
    }
    const int count = settings.opensPerRound;
    std::vector<double> alone;
    auto aloneRounds = [&] {
        for (int round = 0; round < settings.rounds; ++round) {
            alone.push_back(meanOpenReadMicros(file, count));
        }
    };
    aloneRounds();
    const double aloneFirst = firstEventMicros(freshAlone);
    struct Watched {
        const char* name;
        std::vector<std::string> kinds;
        const std::vector<std::string>* fresh;
        double warm = 0;
        double first = 0;
        bool live = false;
    };
    std::vector<Watched> watches = {{"--auth, its default kinds", {}, &freshDefault},
                                    {"--auth --kinds open", {"--kinds", "open"}, &freshOpen}};
    for (Watched& way : watches) {
        std::vector<std::string> arguments = {"--subtree", "--auth", "allow"};
        arguments.insert(arguments.end(), way.kinds.begin(), way.kinds.end());
        arguments.push_back(gate);
        ChildProcess watch;
        way.live = startLiveWatch(&watch, arguments, "/run/watch.out", gate + "/x.probe");
        // The first event of the folder; the rounds measure the warm cost.
        meanOpenReadMicros(file, 1);
        std::vector<double> means;
        for (int round = 0; round < settings.rounds; ++round) {
            means.push_back(meanOpenReadMicros(file, count));
        }
        way.warm = median(means);
        way.first = firstEventMicros(*way.fresh);
        stopWatch(&watch);
        aloneRounds();
    }
    const double aloneMicros = median(alone);
    printf("open + 4 KiB read + close in a folder nobody watches, beside quorin-watch --subtree --auth allow\n"
           "on another folder of the same filesystem (median of %d rounds of %d; first events: %d folders):\n",
           settings.rounds, count, folders);
    printf("  nothing watching                           %8.1f us; first open in a folder %8.1f us\n", aloneMicros,
           aloneFirst);
    for (const Watched& way : watches) {
        printf("  %-42s %8.1f us (÷ nothing %5.2f); first open in a folder %8.1f us (÷ %5.2f)%s\n", way.name, way.warm,
               ratio(way.warm, aloneMicros), way.first, ratio(way.first, aloneFirst),
               way.live ? "" : "  [the watch did not come up]");
    }

    // The README's pattern example, and a file it does not match read through.
    const long megabytes = settings.rounds < 7 ? 20 : 200;
    const std::string big = gate + "/data.bin";
    {
        std::ofstream out(big);
        const std::string block(1 << 20, 'x');
        for (long i = 0; i < megabytes; ++i) {
            out << block;
        }
    }
    const double readAlone = readThroughSeconds(big);
    ChildProcess watch;
    const std::string output = "/run/pattern.out";
    const bool live = startLiveWatch(&watch, {"--subtree", "--auth", "deny", "--pattern", "secret*", gate}, output,
                                     gate + "/x.probe");
    const double readWatched = readThroughSeconds(big);
    std::this_thread::sleep_for(Millis(500));
    stopWatch(&watch);
    const long lines = countLines(output, "data.bin");
    printf("%ld MB read with 4 KiB reads (dd bs=4k) of a file that `quorin-watch --subtree --auth deny --pattern "
           "'secret*'` does not match:\n",
           megabytes);
    printf("  alone %.2f s; while the watch runs %.2f s (÷ alone %.1f); %ld lines printed about it%s\n", readAlone,
           readWatched, ratio(readWatched, readAlone), lines, live ? "" : "  [the watch did not come up]");
    unlink(big.c_str());
    int status = 0;
    stopDaemon(&daemon, &status);
}
