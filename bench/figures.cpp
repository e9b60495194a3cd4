// SPDX-License-Identifier: Apache-2.0
#include "figures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.h"
#include "sandbox.h"

// Times opens and reads in folders without a watch, and holds the helpers that start a watch,
// redirect its output and collect results. unwatchedOpens drives the measuring: it repeats the
// same opens while a daemon and then watches come and go, and reduces the rounds to medians. Its
// figures pass through noteTarget into one list for the whole program, which printTargets reads,
// so printing comes after measuring. The list and the settings are plain globals without a lock
// and rely on a single thread.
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
    // The vector was passed by value, so sorting leaves the caller's rounds in their order. For
    // {3, 1, 2} the middle index is 1 and the result 2; for {1, 2, 4, 8} it is the mean of 2 and
    // 4, which is 3.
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
    // Text still in the stdio buffer belongs to the old stdout; unflushed, it could end up in the
    // file.
    fflush(stdout);
    const int saved = dup(1);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The copy that dup2 puts on descriptor 1 does not carry O_CLOEXEC, so a program started by
    // the body keeps it across exec, while the original descriptor is closed here.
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

// Opens the probe again and again, because opens made before the watch is registered leave no
// trace in its output. The open's own result is not looked at; only the probe's name in the output
// counts. The output file is truncated at the start, so a line from an earlier watch with the same
// probe cannot pass for this one. On false the watch has still been started, and the caller has to
// stop it.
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
        // The name after the last slash is searched for; without a slash, npos + 1 wraps to 0 and
        // the whole probe is used.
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
    // The count must be positive. 4000 opens in 0.02 s give 5 microseconds each.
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
        // The temporary stream is closed at the end of this statement, so the events of writing
        // the file are over before the timing starts.
        std::ofstream(files.back()) << block;
    }
    return files;
}

// Mean microseconds of the first open + read + close in each folder: each its folder's first event.
double firstEventMicros(const std::vector<std::string>& files)
{
    char buffer[4096];
    const auto start = BenchClock::now();
    // One pass only: a second one over the same files would time folders that have already had
    // their first event.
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
    // An error ends the loop just as the end of the file does.
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return secondsSince(start);
}

}  // namespace

namespace {

// One row of the summary. The value is already formatted, and met has a meaning only when target
// is not empty.
struct Target {
    std::string figure;
    std::string value;
    std::string target;
    bool met;
};
std::vector<Target> targets;

// Waits until the stand-in has done what a change asked (it used no CPU for a while).
void letStandInSettle()
{
    const pid_t standIn = loadedStandInPid();
    if (standIn > 0) {
        // The result is ignored: after 5 s the measuring goes on even if the process is still
        // busy.
        waitUntilIdle(standIn, Millis(150), Millis(5000));
    }
}

}  // namespace

// The format must take exactly one double; text beyond 63 characters is cut. The target is only
// printed, never parsed, so a caller that changes a limit has to change both the text and the
// comparison behind met.
void noteTarget(const std::string& figure, double value, const char* format, const std::string& target, bool met)
{
    char text[64];
    snprintf(text, sizeof text, format, value);
    targets.push_back(Target{figure, text, target, met});
}

void printTargets()
{
    if (targets.empty()) {
        return;
    }
    printf("the figures with a target (this run):\n");
    for (const Target& one : targets) {
        if (one.target.empty()) {
            printf("  %-66s %10s\n", one.figure.c_str(), one.value.c_str());
            continue;
        }
        printf("  %-66s %10s   target %-10s %s\n", one.figure.c_str(), one.value.c_str(), one.target.c_str(),
               one.met ? "met" : "NOT MET");
    }
}

double childOpenReadMicros(const std::string& file, int count)
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        // An untimed pass warms the child up first: 401 opens for a count of 4000.
        meanOpenReadMicros(file, count / 10 + 1);
        const double micros = meanOpenReadMicros(file, count);
        ssize_t ignored = write(result[1], &micros, sizeof micros);
        (void)ignored;
        // _exit skips the exit handlers and the stdio buffers inherited from the parent, whose
        // pending text would otherwise be printed twice.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file here instead
    // of a read that blocks for good.
    close(result[1]);
    double micros = -1;
    if (read(result[0], &micros, sizeof micros) != static_cast<ssize_t>(sizeof micros)) {
        micros = -1;
    }
    close(result[0]);
    waitpid(child, nullptr, 0);
    return micros;
}

// The order within a round matters: no daemon, then a daemon before its first watch, then the two
// watches in turn, then the same daemon after they left. Comparing within a round keeps slow drift
// of the machine out of the ratios.
void unwatchedOpens()
{
    const std::string gate = watched("gate");
    const std::string plain = watched("plain");
    mkdir(gate.c_str(), 0755);
    mkdir(plain.c_str(), 0755);
    const std::string file = plain + "/file";
    std::ofstream(file) << std::string(4096, 'x');
    const int folders = settings.rounds < 7 ? 100 : 300;
    const int count = settings.opensPerRound;
    // One figure per round and way; the ratios are each round's, against the fresh daemon of the
    // same round.
    enum Way { NO_DAEMON, FRESH, BESIDE_DEFAULT, BESIDE_OPEN, AFTER_LEAVE, WAYS };
    const char* names[WAYS] = {"no daemon", "fresh daemon, never a watch", "beside --auth, its default kinds",
                               "beside --auth --kinds open", "after the watches left"};
    std::vector<double> warm[WAYS];
    std::vector<double> first[WAYS];
    std::vector<double> warmRatio[WAYS];
    std::vector<double> firstRatio[WAYS];
    bool allLive = true;
    for (int round = 0; round < settings.rounds; ++round) {
        std::vector<std::string> fresh[WAYS];
        for (int way = 0; way < WAYS; ++way) {
            // Round and way are both part of the name, so firstEventMicros gets folders that no
            // earlier measurement has opened.
            fresh[way] = freshFolders(watched("fresh-" + std::to_string(round) + "-" + std::to_string(way)), folders);
        }
        double roundWarm[WAYS] = {};
        double roundFirst[WAYS] = {};
        auto measure = [&](Way way) {
            // The folder's first event first: the rounds measure the warm cost.
            meanOpenReadMicros(file, 1);
            roundWarm[way] = meanOpenReadMicros(file, count);
            roundFirst[way] = firstEventMicros(fresh[way]);
        };
        // Has to come before startDaemon, and FRESH before the first watch, or the two baselines
        // would not be what their names say.
        measure(NO_DAEMON);
        ChildProcess daemon;
        if (!startDaemon(&daemon)) {
            printf("  quorind did not start\n");
            return;
        }
        measure(FRESH);
        for (Way way : {BESIDE_DEFAULT, BESIDE_OPEN}) {
            std::vector<std::string> arguments = {"--subtree", "--auth", "allow"};
            if (way == BESIDE_OPEN) {
                arguments.insert(arguments.end(), {"--kinds", "open"});
            }
            arguments.push_back(gate);
            ChildProcess watch;
            // The call stands left of && so that a watch is started even after an earlier one
            // failed to come up.
            allLive = startLiveWatch(&watch, arguments, "/run/watch.out", gate + "/x.probe") && allLive;
            measure(way);
            stopWatch(&watch);
            // Work left over from the ended watch would otherwise be timed as part of the next
            // way.
            letStandInSettle();
        }
        measure(AFTER_LEAVE);
        int status = 0;
        stopDaemon(&daemon, &status);
        for (int way = 0; way < WAYS; ++way) {
            warm[way].push_back(roundWarm[way]);
            first[way].push_back(roundFirst[way]);
            // Divided by the same round's fresh figure, so the FRESH row itself shows 1.00. With
            // rounds of 1.1, 1.2 and 3.0 the median is 1.2, and one disturbed round does not move
            // it.
            warmRatio[way].push_back(ratio(roundWarm[way], roundWarm[FRESH]));
            firstRatio[way].push_back(ratio(roundFirst[way], roundFirst[FRESH]));
        }
    }
    printf("unwatched opens: open + 4 KiB read + close in a folder nobody watches, quorin-watch --subtree --auth allow\n"
           "on another folder of the same filesystem (%d interleaved rounds of %d, each with a daemon of its own;\n"
           "first events: %d new folders; ratios against the round's fresh daemon, their median):\n",
           settings.rounds, count, folders);
    for (int way = 0; way < WAYS; ++way) {
        printf("  %-36s warm %7.2f us (÷ fresh %5.2f); first open in a folder %7.1f us (÷ fresh %5.2f)\n",
               names[way], median(warm[way]), median(warmRatio[way]), median(first[way]), median(firstRatio[way]));
    }
    if (!allLive) {
        printf("  [a watch did not come up]\n");
    }
    const double besideRatio = median(warmRatio[BESIDE_DEFAULT]);
    const double afterRatio = median(warmRatio[AFTER_LEAVE]);
    noteTarget("unwatched open beside a gated watch ÷ fresh daemon", besideRatio, "%.2f", "<= 1.30", besideRatio <= 1.3);
    noteTarget("unwatched open after the watch left ÷ fresh daemon", afterRatio, "%.2f", "<= 1.05", afterRatio <= 1.05);
    const double firstRatioBeside = median(firstRatio[BESIDE_DEFAULT]);
    // An empty target makes printTargets leave out the verdict, so the true is not shown.
    noteTarget("first open of a folder beside a gated watch ÷ fresh daemon", firstRatioBeside, "%.2f", "", true);

    // The README's pattern example, and a file it does not match read through.
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        printf("  quorind did not start\n");
        return;
    }
    // Counted in blocks of 1 << 20 bytes: 200 of them take 51,200 reads of 4 KiB.
    const long megabytes = settings.rounds < 7 ? 20 : 200;
    const std::string big = gate + "/data.bin";
    {
        std::ofstream out(big);
        const std::string block(1 << 20, 'x');
        for (long i = 0; i < megabytes; ++i) {
            out << block;
        }
    }
    // The daemon already runs here, so the two readings differ by the watch and not by the daemon.
    const double readAlone = readThroughSeconds(big);
    ChildProcess watch;
    const std::string output = "/run/pattern.out";
    const bool live = startLiveWatch(&watch, {"--subtree", "--auth", "deny", "--pattern", "secret*", gate}, output,
                                     gate + "/x.probe");
    const double readWatched = readThroughSeconds(big);
    // Gives late lines time to reach the output before the watch is stopped and they are counted.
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
