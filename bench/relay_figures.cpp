// SPDX-License-Identifier: Apache-2.0
// relay_figures: the relay's figures, each beside what it is measured against in the same run,
// in the tests' sandbox (root only): a private mount, network and pid namespace, tmpfs folders.
// Each is named by what it measures (the names are what --only takes):
//
//  unwatched      Opens in a folder nobody watches, in rounds that each start a daemon of their
//                 own: with no daemon, the fresh daemon, beside an authorizing watch of another
//                 folder on the same filesystem, after that watch left; warm and for each folder's
//                 first event; and a file the README's pattern example does not match read
//                 through with 4 KiB reads (figures.cpp).
//  authorized     Per authorized open (open+close of one file, gated): the relay (stand-in +
//                 quorind + a library client answering allow; and + `quorin-watch --auth allow`)
//                 against the floor (two_hops: fanotify responder -> forwarder -> client and
//                 back, no work), and the stand-in answering by itself, in interleaved rounds,
//                 with every process of the sandbox on one CPU, then on three. Each figure is the
//                 median of the rounds' means. Then, for the floor and the library client's relay,
//                 what each party spends per open from its threads' own counters: CPU time,
//                 context switches, system calls (kernel tracepoints through perf,
//                 bench/kernel_counts.h), and on three CPUs the wake-ups and how many cross to
//                 another CPU. Then eight concurrent openers: opens per second in all through each
//                 of those, in interleaved rounds on one CPU, three and all; the ratios are each
//                 round's, the figures their medians.
//  beside         A folder watched for notifications only, opened by a process of its own, alone
//                 and beside an authorizing client of another folder on the same filesystem, in
//                 interleaved rounds on one CPU and on three.
//  notifications  Notification deliveries to 1, 16 and 64 clients: deliveries per second in all,
//                 the daemon's CPU per delivery, its RSS idle and once the burst to 64 clients is
//                 drained.
//  paths          Events per second to one client with 1 and with 1,000 registered paths, with
//                 no gated registration on the filesystem and again with one.
//  idle           Context switches per second of each thread of an idle daemon and stand-in.
//  trickle, half, flood, limit
//                 Hostile and slow clients: a good client's events per second beside a trickle
//                 reader; the time until a new client's confirmation with five silent
//                 half-message clients; the daemon's RSS under a write flood with a reader that
//                 falls behind; log lines per second at the descriptor limit.
//  leave          The next gated open after a client with 1,000, 10,000 and 50,000 registered
//                 paths (--quick: 1,000 and 10,000) left, beside the gated open before
//                 (`--registrations N,...` gives other counts; each wait bounded by 120 s).
//  namespace      An unwatched open beside a watch of creates, deletes, renames and attribute
//                 changes (and closes without writing) of another folder, against the plain open;
//                 a storm of creates and deletes through quorin-watch, inotifywait and fatrace.
//  denied-flood   An unprivileged user's 1,000 threads opening a file one client denies, for
//                 10 s: the opens that went through, whether the client stayed, and each
//                 open's wait (median, p99, max).
//  kill           The stand-in killed (kill -9) 10 times (--quick: 3) at random instants while
//                 four child processes open a file `quorin-watch --auth deny` denies, with one
//                 registration and with 3,000 (the others on other paths), each kill 0.5 s after
//                 the deny held again and again right after it (while the new stand-in still
//                 settles): the opens of the file that went through, the time until the deny held
//                 again (median, max), the opens that waited and the longest wait; then the time from a SIGSTOP of the stand-in
//                 until a gated open is answered again (median, max of 5 rounds; --quick: 2).
//  realtime       Three processes of uid 65534 opening files under `quorin-watch --info process`
//                 (the stand-in reads at real-time priority within its budget) and under `--info
//                 none`: the shares of the stand-in's processor that it and a spinning normal
//                 process pinned beside it take, and the spinner alone.
//
// At the end, the figures that have a target, each beside it. `--quick` makes every run shorter;
// `--only NAME` runs one. Prints a table; judges nothing by its exit status. The codec's figure is
// bench/codec_bench (scripts/bench runs it after this program).

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/quorin_connection.h"
#include "core/protocol.h"
#include "figures.h"
#include "harness.h"
#include "open_flood.h"
#include "kernel_counts.h"
#include "messages/messages.h"
#include "processes.h"
#include "sandbox.h"

namespace {

constexpr const char* FLOOR_ROOT = "/run/floor";
constexpr int32_t GATED_OPEN = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH | EVENT_PATH_SCOPE;
constexpr int32_t NOTIFIED_OPEN = EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_PATH_SCOPE;

// ---- the floor

class TwoHops {
public:
    bool start(const std::string& dir)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return false;
        }
        child_ = startProcess({QUORIN_BENCH_TWO_HOPS, "--ready-fd", "3", dir}, false, "/run/two_hops.err", ready[1]);
        close(ready[1]);
        char byte = 0;
        pollfd wait{ready[0], POLLIN, 0};
        const bool up = poll(&wait, 1, 5000) > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return up;
    }
    void stop()
    {
        signalProcess(child_, SIGTERM);
        int status = 0;
        if (!waitProcess(&child_, Millis(3000), &status)) {
            reapProcess(&child_);
        }
    }
    ~TwoHops() { reapProcess(&child_); }
    // The responder and the two processes it forked.
    std::vector<pid_t> pids() const
    {
        std::vector<pid_t> all = {child_.pid};
        for (pid_t child : childProcesses(child_.pid)) {
            all.push_back(child);
        }
        return all;
    }

private:
    ChildProcess child_;
};

// ---- opening

// Mean microseconds of open+close of `file` from this process.
double meanOpenMicros(const std::string& file, int count)
{
    for (int i = 0; i < count / 10; ++i) {
        close(open(file.c_str(), O_RDONLY));
    }
    const auto start = BenchClock::now();
    for (int i = 0; i < count; ++i) {
        close(open(file.c_str(), O_RDONLY));
    }
    return secondsSince(start) * 1e6 / count;
}

// Opens per second in all of `openers` processes, each opening files of its own in `dir` for
// `seconds`.
double concurrentOpens(const std::string& dir, int openers, double seconds)
{
    std::vector<std::string> files;
    for (int i = 0; i < openers; ++i) {
        files.push_back(dir + "/opener" + std::to_string(i));
        makeFile(files.back());
    }
    int counts[2];
    if (pipe(counts) != 0) {
        return 0;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < openers; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(counts[0]);
            const char* file = files[static_cast<size_t>(i)].c_str();
            const int64_t end = monotonicNanos() + static_cast<int64_t>(seconds * 1e9);
            long opens = 0;
            while (monotonicNanos() < end) {
                close(open(file, O_RDONLY));
                ++opens;
            }
            ssize_t ignored = write(counts[1], &opens, sizeof opens);
            (void)ignored;
            _exit(0);
        }
        children.push_back(child);
    }
    close(counts[1]);
    long total = 0;
    long opens = 0;
    while (read(counts[0], &opens, sizeof opens) == static_cast<ssize_t>(sizeof opens)) {
        total += opens;
    }
    close(counts[0]);
    for (pid_t child : children) {
        waitpid(child, nullptr, 0);
    }
    return total / seconds;
}

// Nanoseconds of each open+close of `openers` processes, each opening a file of its own in `dir`
// for `seconds`, while `hogs` processes spin on the same CPUs.
std::vector<int64_t> openLatencies(const std::string& dir, int openers, double seconds, int hogs)
{
    std::vector<pid_t> spinning;
    for (int i = 0; i < hogs; ++i) {
        const pid_t hog = fork();
        if (hog == 0) {
            volatile unsigned long spins = 0;
            while (true) {
                spins = spins + 1;
            }
        }
        spinning.push_back(hog);
    }
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (int i = 0; i < openers; ++i) {
        const std::string file = dir + "/timed" + std::to_string(i);
        makeFile(file);
        int samples[2];
        if (pipe(samples) != 0) {
            break;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(samples[0]);
            std::vector<int64_t> taken;
            taken.reserve(1 << 16);
            const int64_t end = monotonicNanos() + static_cast<int64_t>(seconds * 1e9);
            for (int64_t now = monotonicNanos(); now < end;) {
                close(open(file.c_str(), O_RDONLY));
                const int64_t after = monotonicNanos();
                taken.push_back(after - now);
                now = after;
            }
            const char* bytes = reinterpret_cast<const char*>(taken.data());
            for (size_t left = taken.size() * sizeof(int64_t); left > 0;) {
                const ssize_t written = write(samples[1], bytes, left);
                if (written <= 0) {
                    break;
                }
                bytes += written;
                left -= static_cast<size_t>(written);
            }
            _exit(0);
        }
        close(samples[1]);
        pipes.push_back(samples[0]);
        children.push_back(child);
    }
    std::vector<int64_t> all;
    for (int fd : pipes) {
        int64_t sample = 0;
        while (read(fd, &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample)) {
            all.push_back(sample);
        }
        close(fd);
    }
    for (pid_t child : children) {
        waitpid(child, nullptr, 0);
    }
    for (pid_t hog : spinning) {
        kill(hog, SIGKILL);
        waitpid(hog, nullptr, 0);
    }
    std::sort(all.begin(), all.end());
    return all;
}

double percentileMicros(const std::vector<int64_t>& sorted, double fraction)
{
    if (sorted.empty()) {
        return 0;
    }
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[index]) / 1e3;
}

// A child that opens the 256 files of `dir` round and round for `seconds`; its count comes
// through finish().
class Generator {
public:
    void start(const std::string& dir, double seconds, bool writes = false)
    {
        std::vector<std::string> files;
        for (int i = 0; i < (writes ? 1 : 256); ++i) {
            files.push_back(dir + "/file" + std::to_string(i));
            makeFile(files.back());
        }
        if (pipe(count_) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(count_[0]);
            const int64_t end = monotonicNanos() + static_cast<int64_t>(seconds * 1e9);
            long actions = 0;
            if (writes) {
                const int fd = open(files[0].c_str(), O_WRONLY);
                while (monotonicNanos() < end) {
                    for (int i = 0; i < 64; ++i) {
                        ssize_t ignored = pwrite(fd, "x", 1, 0);
                        (void)ignored;
                    }
                    actions += 64;
                }
            } else {
                while (monotonicNanos() < end) {
                    for (const std::string& name : files) {
                        close(open(name.c_str(), O_RDONLY));
                    }
                    actions += static_cast<long>(files.size());
                }
            }
            ssize_t ignored = write(count_[1], &actions, sizeof actions);
            (void)ignored;
            _exit(0);
        }
        close(count_[1]);
    }
    // Waits for the end; the number of opens (or writes) it made.
    long finish()
    {
        long actions = 0;
        ssize_t got = read(count_[0], &actions, sizeof actions);
        (void)got;
        close(count_[0]);
        waitpid(pid_, nullptr, 0);
        return actions;
    }

private:
    pid_t pid_ = -1;
    int count_[2] = {-1, -1};
};

// Library clients in threads of this process, each counting what it reads.
class Readers {
public:
    // Connects `count` clients registered with `flags` on `path`; false when one could not.
    bool connect(int count, int32_t flags, const std::string& path)
    {
        for (int i = 0; i < count; ++i) {
            QuorinClient* client = quorinConnect(nullptr);
            int32_t id = 0;
            if (client == nullptr || quorinRegisterEvent(client, flags, path.c_str(), &id) != 0) {
                fprintf(stderr, "relay_figures: client %d could not register: %s\n", i, strerror(errno));
                quorinClose(&client);
                return false;
            }
            clients_.push_back(client);
        }
        counts_ = std::vector<std::atomic<long>>(clients_.size());
        return true;
    }
    // Opens `probe` in actors until the first client has read an event, then empties every client.
    bool probe(const std::string& probe)
    {
        makeFile(probe);
        bool seen = false;
        for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
            Actor actor = startOpen(probe, O_RDONLY);
            int error = -1;
            finishActor(&actor, Millis(6000), &error);
            QuorinEvent event;
            seen = quorinReadEvent(clients_.front(), &event, 100) == 0;
        }
        std::this_thread::sleep_for(Millis(300));
        for (QuorinClient* client : clients_) {
            QuorinEvent event;
            while (quorinReadEvent(client, &event, 0) == 0) {
            }
        }
        return seen;
    }
    // Reader threads; `pause` between reads makes a slow reader.
    void run(Millis pause = Millis(0))
    {
        stop_ = false;
        for (size_t i = 0; i < clients_.size(); ++i) {
            counts_[i] = 0;
            threads_.emplace_back([this, i, pause] {
                QuorinEvent event;
                while (!stop_) {
                    if (quorinReadEvent(clients_[i], &event, 50) == 0) {
                        ++counts_[i];
                        lastRead_ = monotonicNanos();
                        if (pause.count() > 0) {
                            std::this_thread::sleep_for(pause);
                        }
                    }
                }
            });
        }
    }
    // Waits until no client read anything for `quiet`, at most `limit`.
    void drain(Millis quiet, Millis limit)
    {
        const auto deadline = BenchClock::now() + limit;
        while (BenchClock::now() < deadline &&
               monotonicNanos() - lastRead_ < std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count()) {
            std::this_thread::sleep_for(Millis(20));
        }
    }
    void halt()
    {
        stop_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }
    long total() const
    {
        long sum = 0;
        for (const auto& count : counts_) {
            sum += count;
        }
        return sum;
    }
    long count(size_t index) const { return counts_[index]; }
    int64_t lastRead() const { return lastRead_; }
    void close()
    {
        halt();
        for (QuorinClient*& client : clients_) {
            quorinClose(&client);
        }
        clients_.clear();
    }
    ~Readers() { close(); }
    QuorinClient* client(size_t index) { return clients_[index]; }

private:
    std::vector<QuorinClient*> clients_;
    std::vector<std::atomic<long>> counts_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> lastRead_{0};
};

// What each process of a way spends per authorized open of `file`, from its threads' own
// counters over `count` opens: CPU time and context switches from /proc, system calls and
// switches as the kernel's tracepoints count them (kernel_counts.h); on more than one CPU also
// the wake-ups of the way's threads and how many of them cross to another CPU, over another
// `count` opens. Without perf the system calls come from strace -c (one CPU only; slower, same
// count; with $QUORIN_BENCH_STRACE_KEEP both, and strace's table per call is kept).
struct Party {
    const char* name;
    std::vector<pid_t> pids;
};

ProcessCounters partyCounters(const Party& party)
{
    ProcessCounters sum;
    for (pid_t pid : party.pids) {
        const ProcessCounters one = processCounters(pid);
        sum.cpuSeconds += one.cpuSeconds;
        sum.voluntarySwitches += one.voluntarySwitches;
        sum.involuntarySwitches += one.involuntarySwitches;
        sum.readWriteCalls += one.readWriteCalls;
    }
    return sum;
}

struct OpenCosts {
    double cpuMicros = 0;
    double switches = 0;
    double voluntary = 0;
    double systemCalls = 0;  // 0 when not counted
    double wakeUps = -1;     // per open; -1 when not counted
    double crossCpu = -1;
};

OpenCosts printCostsPerOpen(const char* way, const std::string& file, const std::vector<Party>& parties, int count,
                            const std::vector<int>& cpus)
{
    OpenCosts costs;
    std::vector<pid_t> pids;
    std::vector<size_t> partyOf;
    for (size_t i = 0; i < parties.size(); ++i) {
        for (pid_t pid : parties[i].pids) {
            pids.push_back(pid);
            partyOf.push_back(i);
        }
    }
    std::vector<ProcessCounters> before;
    for (const Party& party : parties) {
        before.push_back(partyCounters(party));
    }
    const std::vector<ThreadEvents> events = countThreadEvents(pids, [&] { meanOpenMicros(file, count); });
    // meanOpenMicros opens a tenth more to warm up.
    const double opens = count + count / 10;
    std::vector<ThreadEvents> partyEvents(parties.size());
    for (size_t i = 0; i < events.size(); ++i) {
        partyEvents[partyOf[i]].systemCalls += events[i].systemCalls;
        partyEvents[partyOf[i]].switches += events[i].switches;
    }
    double cpu = 0;
    double switches = 0;
    double calls = 0;
    double tracedSwitches = 0;
    printf("  %s:\n", way);
    for (size_t i = 0; i < parties.size(); ++i) {
        const ProcessCounters sum = partyCounters(parties[i]);
        const double partyCpu = (sum.cpuSeconds - before[i].cpuSeconds) * 1e6 / opens;
        const double voluntary = (sum.voluntarySwitches - before[i].voluntarySwitches) / opens;
        const double involuntary = (sum.involuntarySwitches - before[i].involuntarySwitches) / opens;
        printf("    %-30s CPU %6.1f us, switches %5.2f (%5.2f voluntary)", parties[i].name, partyCpu,
               voluntary + involuntary, voluntary);
        if (!events.empty()) {
            printf(", system calls %5.2f, switches counted by the kernel %5.2f", partyEvents[i].systemCalls / opens,
                   partyEvents[i].switches / opens);
        }
        printf("\n");
        cpu += partyCpu;
        switches += voluntary + involuntary;
        calls += partyEvents[i].systemCalls / opens;
        tracedSwitches += partyEvents[i].switches / opens;
        costs.voluntary += voluntary;
    }
    costs.cpuMicros = cpu;
    costs.switches = switches;
    costs.systemCalls = calls;
    printf("    %-30s CPU %6.1f us, switches %5.2f", "in all", cpu, switches);
    if (!events.empty()) {
        printf(", system calls %5.2f, switches counted by the kernel %5.2f", calls, tracedSwitches);
    }
    printf("\n");
    if (cpus.size() > 1) {
        const WakeUps wakes = countWakeUps(pids, cpus, [&] {
            for (int i = 0; i < count; ++i) {
                close(open(file.c_str(), O_RDONLY));
            }
        });
        if (wakes.counted) {
            costs.wakeUps = static_cast<double>(wakes.wakeUps) / count;
            costs.crossCpu = static_cast<double>(wakes.crossCpu) / count;
            std::vector<double> ofParty(parties.size());
            for (size_t i = 0; i < wakes.crossCpuOf.size(); ++i) {
                ofParty[partyOf[i]] += static_cast<double>(wakes.crossCpuOf[i]) / count;
            }
            std::string whose;
            for (size_t i = 0; i < parties.size(); ++i) {
                char figure[96];
                snprintf(figure, sizeof figure, "%s%s %.2f", whose.empty() ? "" : ", ", parties[i].name, ofParty[i]);
                whose += figure;
            }
            printf("    %-30s %5.2f per open, %5.2f of them onto another CPU than the waker's (%d opens; woken in: %s)\n",
                   "wake-ups of these threads", costs.wakeUps, costs.crossCpu, count, whose.c_str());
        } else {
            printf("    wake-ups: perf could not record (/run/perf.err)\n");
        }
    }
    // strace's table per call is wanted with $QUORIN_BENCH_STRACE_KEEP (harness.h).
    if (cpus.size() == 1 && (events.empty() || getenv("QUORIN_BENCH_STRACE_KEEP") != nullptr)) {
        // One party at a time, so that each count is its own.
        const int tracedOpens = std::min(count, 1000);
        double total = 0;
        std::string each;
        for (const Party& party : parties) {
            const long systemCalls = tracedSystemCalls(party.pids, [&] {
                for (int i = 0; i < tracedOpens; ++i) {
                    close(open(file.c_str(), O_RDONLY));
                }
            });
            if (systemCalls < 0) {
                printf("    system calls: neither perf nor strace could count\n");
                return costs;
            }
            total += static_cast<double>(systemCalls) / tracedOpens;
            char figure[96];
            snprintf(figure, sizeof figure, "%s%s %.1f", each.empty() ? "" : ", ", party.name,
                     static_cast<double>(systemCalls) / tracedOpens);
            each += figure;
        }
        printf("    system calls per open (strace -c, %d opens)  %6.1f (%s)\n", tracedOpens, total, each.c_str());
        if (events.empty()) {
            costs.systemCalls = total;
        }
    }
    return costs;
}

// ---- 1 and 2: authorized opens against the floor

void authorizedOpens()
{
    for (const char* dir : {"lib", "watch"}) {
        mkdir(watched(dir).c_str(), 0755);
    }
    mkdir(FLOOR_ROOT, 0755);
    if (mount("quorin-floor", FLOOR_ROOT, "tmpfs", 0, "mode=0755") != 0) {
        printf("  the floor's tmpfs: %s\n", strerror(errno));
        return;
    }
    const std::string floorFile = std::string(FLOOR_ROOT) + "/file";
    const std::string libFile = watched("lib/file");
    const std::string watchFile = watched("watch/file");
    // Beside the watched folder, so that its folder is never left out of the events: the
    // stand-in gets each open and answers it by itself.
    const std::string freeFile = watched("free-file");
    for (const std::string& file : {floorFile, libFile, watchFile, freeFile}) {
        makeFile(file);
    }

    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        printf("  quorind did not start\n");
        return;
    }
    ClientChild library;
    if (!library.start(GATED_OPEN, watched("lib"), ClientChild::ALLOW, ClientChild::PROBES_ONLY) ||
        !library.heard("ready", Millis(10000)) ||
        !library.awaitProbe(watched("lib/x.probe"), Millis(20000))) {
        printf("  the library client did not come up\n");
        int status = 0;
        stopDaemon(&daemon, &status);
        return;
    }
    ChildProcess watch;
    const std::string watchOutput = "/run/watch.out";
    withStdoutOn(watchOutput, [&] {
        watch = startProcess({watchProgram(), "--subtree", "--kinds", "open", "--auth", "allow", "--info", "process",
                              watched("watch")},
                             false, "/run/watch.err");
    });
    makeFile(watched("watch/x.probe"));
    bool watchLive = false;
    for (int attempt = 0; attempt < 100 && !watchLive; ++attempt) {
        Actor actor = startOpen(watched("watch/x.probe"), O_RDONLY);
        int error = -1;
        finishActor(&actor, Millis(6000), &error);
        std::this_thread::sleep_for(Millis(50));
        watchLive = fileMentions(watchOutput, "x.probe");
    }
    TwoHops floor;
    if (!floor.start(FLOOR_ROOT) || !watchLive) {
        printf("  the floor or quorin-watch did not come up\n");
    }

    struct Way {
        const char* name;
        std::string file;
    };
    const std::vector<Way> ways = {
        {"floor (two hops)", floorFile},
        {"relay, library client answering allow", libFile},
        {"relay, quorin-watch --auth allow", watchFile},
        {"stand-in answering by itself", freeFile},
    };
    for (int cpus : {1, 3}) {
        const std::vector<int> pinned = pinSandbox(cpus);
        std::string cpuNames;
        for (int cpu : pinned) {
            cpuNames += (cpuNames.empty() ? "" : ",") + std::to_string(cpu);
        }
        std::vector<std::vector<double>> means(ways.size());
        for (int round = 0; round < settings.rounds; ++round) {
            // Each round starts with another way, so that no way always follows the same one.
            for (size_t step = 0; step < ways.size(); ++step) {
                const size_t way = (step + static_cast<size_t>(round)) % ways.size();
                means[way].push_back(meanOpenMicros(ways[way].file, settings.opensPerRound));
            }
        }
        const double floorMicros = median(means[0]);
        printf("per authorized open, %d CPU%s (%s; median of %d rounds of %d opens):\n", cpus, cpus == 1 ? "" : "s",
               cpuNames.c_str(), settings.rounds, settings.opensPerRound);
        for (size_t way = 0; way < ways.size(); ++way) {
            const auto [low, high] = std::minmax_element(means[way].begin(), means[way].end());
            printf("  %-42s %8.1f us  (rounds %6.1f..%6.1f)  ÷ floor %.2f\n", ways[way].name, median(means[way]), *low,
                   *high, ratio(median(means[way]), floorMicros));
        }
        printf("where the time goes, per authorized open on %d CPU%s (each thread's own counters; the opener is "
               "this program):\n",
               cpus, cpus == 1 ? "" : "s");
        const Party opener = {"opener", {getpid()}};
        const OpenCosts floorCosts = printCostsPerOpen(
            "floor (two hops)", floorFile, {{"responder, forwarder, client", floor.pids()}, opener},
            settings.opensPerRound, pinned);
        const OpenCosts relayCosts = printCostsPerOpen(
            "relay, library client answering allow", libFile,
            {{"stand-in", {loadedStandInPid()}}, {"quorind", {daemon.pid}}, {"library client", {library.pid()}}, opener},
            settings.opensPerRound, pinned);
        printf("  relay ÷ floor: CPU %.1f ÷ %.1f us, context switches %.2f ÷ %.2f (voluntary, the wake-ups: %.2f ÷ "
               "%.2f), system calls %.1f ÷ %.1f",
               relayCosts.cpuMicros, floorCosts.cpuMicros, relayCosts.switches, floorCosts.switches,
               relayCosts.voluntary, floorCosts.voluntary, relayCosts.systemCalls, floorCosts.systemCalls);
        if (relayCosts.crossCpu >= 0 && floorCosts.crossCpu >= 0) {
            printf(", cross-CPU wake-ups %.2f ÷ %.2f", relayCosts.crossCpu, floorCosts.crossCpu);
        }
        printf("\n");
        const double overFloor = ratio(median(means[1]), floorMicros);
        const std::string where = cpus == 1 ? "one CPU" : "three CPUs";
        noteTarget("authorized open (library client) ÷ floor, " + where, overFloor, "%.2f",
                   cpus == 1 ? "<= 1.50" : "", cpus != 1 || overFloor <= 1.5);
        noteTarget("system calls per authorized open (floor " + std::to_string(floorCosts.systemCalls).substr(0, 5) +
                       "), " + where,
                   relayCosts.systemCalls, "%.2f", cpus == 1 ? "<= 20" : "",
                   cpus != 1 || (relayCosts.systemCalls > 0 && relayCosts.systemCalls <= 20));
        if (relayCosts.crossCpu >= 0 && floorCosts.crossCpu >= 0) {
            noteTarget("cross-CPU wake-ups per authorized open (floor " +
                           std::to_string(floorCosts.crossCpu).substr(0, 4) + "), " + where,
                       relayCosts.crossCpu, "%.2f", "", true);
        }
    }
    pinSandbox(0);

    // Interleaved short rounds, each starting with another way; the ratios are taken within each
    // round (its runs follow one another), the figure is their median.
    const int loadRounds = settings.rounds + 2;
    const double roundSeconds = settings.loadSeconds / 2;
    for (int cpus : {1, 3, 0}) {
        pinSandbox(cpus);
        printf("8 concurrent openers, opens/s in all (median of %d interleaved rounds of %.1f s, %s):\n", loadRounds,
               roundSeconds, cpus == 0 ? "all CPUs" : cpus == 1 ? "one CPU" : "three CPUs");
        std::vector<std::vector<double>> rates(ways.size());
        std::vector<double> overFloor;
        std::vector<double> overStandIn;
        for (int round = 0; round < loadRounds; ++round) {
            std::vector<double> rate(ways.size());
            for (size_t step = 0; step < ways.size(); ++step) {
                const size_t way = (step + static_cast<size_t>(round)) % ways.size();
                const std::string dir = ways[way].file.substr(0, ways[way].file.rfind('/'));
                rate[way] = concurrentOpens(dir, 8, roundSeconds);
                rates[way].push_back(rate[way]);
            }
            overFloor.push_back(ratio(rate[1], rate[0]));
            overStandIn.push_back(ratio(rate[1], rate[3]));
        }
        for (size_t way = 0; way < ways.size(); ++way) {
            const auto [low, high] = std::minmax_element(rates[way].begin(), rates[way].end());
            printf("  %-42s %10.0f opens/s  (rounds %.0f..%.0f)\n", ways[way].name, median(rates[way]), *low, *high);
        }
        const auto [low, high] = std::minmax_element(overFloor.begin(), overFloor.end());
        printf("  relay (library client) ÷ floor             %10.2f  (rounds %.2f..%.2f); ÷ stand-in alone %.2f\n",
               median(overFloor), *low, *high, median(overStandIn));
        if (cpus == 3) {
            noteTarget("8 openers, three CPUs: relay (library client) opens/s ÷ floor's", median(overFloor), "%.2f",
                       ">= 0.90", median(overFloor) >= 0.9);
        }
    }
    // Latency of gated opens on a loaded machine: the sandbox on three CPUs with three more
    // processes spinning on them.
    pinSandbox(3);
    printf("8 concurrent openers on three CPUs beside 3 spinning processes, each open+close (%.1f s each):\n",
           settings.loadSeconds);
    for (size_t way : {size_t{0}, size_t{1}}) {
        const std::string dir = ways[way].file.substr(0, ways[way].file.rfind('/'));
        const std::vector<int64_t> latencies = openLatencies(dir, 8, settings.loadSeconds, 3);
        printf("  %-42s p50 %8.1f us, p99 %8.1f us, max %9.1f us (%zu opens)\n", ways[way].name,
               percentileMicros(latencies, 0.5), percentileMicros(latencies, 0.99), percentileMicros(latencies, 1.0),
               latencies.size());
    }
    // The same with quorind's threads under SCHED_BATCH, and with a long slice of the fair
    // scheduler (the woken thread then rarely preempts the one that woke it), beside the
    // unchanged relay in the same rounds: either pays only if the latency under load does not
    // get worse.
    struct Policy {
        const char* name;
        int policy;
        uint64_t slice;
    };
    const Policy policies[] = {
        {"SCHED_OTHER", SCHED_OTHER, 0}, {"SCHED_BATCH", SCHED_BATCH, 0}, {"20 ms slice", SCHED_OTHER, 20000000}};
    for (const Policy& mode : {policies[1], policies[0], policies[2], policies[1], policies[0], policies[2]}) {
        setThreadsPolicy(daemon.pid, mode.policy, mode.slice);
        const std::string dir = ways[1].file.substr(0, ways[1].file.rfind('/'));
        const std::vector<int64_t> latencies = openLatencies(dir, 8, settings.loadSeconds, 3);
        printf("  relay, quorind threads %-19s p50 %8.1f us, p99 %8.1f us, max %9.1f us (%zu opens)\n", mode.name,
               percentileMicros(latencies, 0.5), percentileMicros(latencies, 0.99), percentileMicros(latencies, 1.0),
               latencies.size());
    }
    pinSandbox(1);
    std::vector<double> means[3];
    std::vector<double> floorMeans;
    for (int round = 0; round < settings.rounds; ++round) {
        floorMeans.push_back(meanOpenMicros(floorFile, settings.opensPerRound));
        for (size_t mode = 0; mode < 3; ++mode) {
            setThreadsPolicy(daemon.pid, policies[mode].policy, policies[mode].slice);
            means[mode].push_back(meanOpenMicros(libFile, settings.opensPerRound));
        }
    }
    setThreadsPolicy(daemon.pid, SCHED_OTHER);
    printf("per authorized open, one CPU, relay (library client) ÷ floor: quorind threads SCHED_OTHER %.2f, "
           "SCHED_BATCH %.2f, 20 ms slice %.2f\n",
           ratio(median(means[0]), median(floorMeans)), ratio(median(means[1]), median(floorMeans)),
           ratio(median(means[2]), median(floorMeans)));
    pinSandbox(0);

    // quorin-watch's registration asks for the process (--info process), so until now the stand-in
    // read who opened for every event of the filesystem, the library client's too: the library
    // client's relay once more with quorin-watch gone, on one CPU.
    signalProcess(watch, SIGINT);
    int status = 0;
    if (!waitProcess(&watch, Millis(3000), &status)) {
        reapProcess(&watch);
    }
    {
        const std::vector<int> pinned = pinSandbox(1);
        std::vector<double> floorAlone;
        std::vector<double> relayAlone;
        for (int round = 0; round < settings.rounds; ++round) {
            const bool floorFirst = round % 2 == 0;
            (floorFirst ? floorAlone : relayAlone).push_back(meanOpenMicros(floorFirst ? floorFile : libFile,
                                                                            settings.opensPerRound));
            (floorFirst ? relayAlone : floorAlone).push_back(meanOpenMicros(floorFirst ? libFile : floorFile,
                                                                            settings.opensPerRound));
        }
        printf("per authorized open, one CPU, with no registration that asks for the process (quorin-watch gone):\n");
        printf("  relay, library client answering allow      %8.1f us ÷ floor %.1f us = %.2f\n", median(relayAlone),
               median(floorAlone), ratio(median(relayAlone), median(floorAlone)));
        const Party opener = {"opener", {getpid()}};
        printCostsPerOpen(
            "relay, library client answering allow", libFile,
            {{"stand-in", {loadedStandInPid()}}, {"quorind", {daemon.pid}}, {"library client", {library.pid()}}, opener},
            settings.opensPerRound, pinned);
        pinSandbox(0);
    }

    floor.stop();
    library.kill();
    stopDaemon(&daemon, &status);
    umount(FLOOR_ROOT);
}

// ---- 3 and 4: notifications

struct FanOut {
    double deliveriesPerSecond = 0;
    double generatedPerSecond = 0;
    double cpuMicrosPerDelivery = 0;
    long idleKib = 0;
    long drainedKib = 0;
    long peakKib = 0;
};

FanOut fanOut(int clients)
{
    FanOut figures;
    const std::string dir = watched("notify");
    mkdir(dir.c_str(), 0755);
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return figures;
    }
    std::this_thread::sleep_for(Millis(500));
    figures.idleKib = residentKib(daemon.pid);
    {
        Readers readers;
        if (readers.connect(clients, NOTIFIED_OPEN, dir) && readers.probe(dir + "/x.probe")) {
            readers.run();
            const double cpuBefore = processCpuSeconds(daemon.pid);
            const int64_t start = monotonicNanos();
            Generator generator;
            generator.start(dir, settings.loadSeconds);
            std::atomic<bool> sampling{true};
            std::atomic<long> peak{0};
            std::thread sampler([&] {
                while (sampling) {
                    peak = std::max(peak.load(), residentKib(daemon.pid));
                    std::this_thread::sleep_for(Millis(100));
                }
            });
            const long opens = generator.finish();
            readers.drain(Millis(300), Millis(20000));
            sampling = false;
            sampler.join();
            const double cpu = processCpuSeconds(daemon.pid) - cpuBefore;
            const double seconds =
                std::max(settings.loadSeconds, static_cast<double>(readers.lastRead() - start) / 1e9);
            readers.halt();
            const long delivered = readers.total();
            figures.deliveriesPerSecond = delivered / seconds;
            figures.generatedPerSecond = opens / settings.loadSeconds;
            figures.cpuMicrosPerDelivery = delivered > 0 ? cpu * 1e6 / delivered : 0;
            figures.peakKib = peak;
            std::this_thread::sleep_for(Millis(200));
            figures.drainedKib = residentKib(daemon.pid);
        }
    }
    int status = 0;
    stopDaemon(&daemon, &status);
    return figures;
}

void notifications()
{
    printf("notification deliveries (one process opening 256 files for %.1f s; library clients in threads):\n",
           settings.loadSeconds);
    FanOut one;
    FanOut sixtyFour;
    for (int clients : {1, 16, 64}) {
        const FanOut figures = fanOut(clients);
        printf("  %2d client%s %10.0f deliveries/s in all, %8.0f to each; opens made %8.0f/s; daemon CPU %.2f us "
               "per delivery\n",
               clients, clients == 1 ? " " : "s", figures.deliveriesPerSecond, figures.deliveriesPerSecond / clients,
               figures.generatedPerSecond, figures.cpuMicrosPerDelivery);
        if (clients == 1) {
            one = figures;
        } else if (clients == 64) {
            sixtyFour = figures;
        }
    }
    printf("  events/s to one client                     %10.0f\n", one.deliveriesPerSecond);
    printf("  daemon CPU per delivery, 64 ÷ 1 client     %10.2f (%.2f ÷ %.2f us)\n",
           ratio(sixtyFour.cpuMicrosPerDelivery, one.cpuMicrosPerDelivery), sixtyFour.cpuMicrosPerDelivery,
           one.cpuMicrosPerDelivery);
    printf("  daemon RSS idle %.1f MB; burst to 64 clients: peak %.1f MB, once drained %.1f MB (÷ idle %.2f)\n",
           sixtyFour.idleKib / 1024.0, sixtyFour.peakKib / 1024.0, sixtyFour.drainedKib / 1024.0,
           ratio(sixtyFour.drainedKib, sixtyFour.idleKib));
}

// Events per second that `reader` (0 of `readers`) gets while a generator opens files in `dir`.
double oneClientRate(Readers* readers, const std::string& dir)
{
    readers->run();
    const long before = readers->count(0);
    const int64_t start = monotonicNanos();
    Generator generator;
    generator.start(dir, settings.loadSeconds);
    generator.finish();
    readers->drain(Millis(300), Millis(20000));
    // Reports still coming in after the generator ended count, over the longer time.
    const double seconds = std::max(settings.loadSeconds, static_cast<double>(readers->lastRead() - start) / 1e9);
    readers->halt();
    return (readers->count(0) - before) / seconds;
}

void manyPaths()
{
    const std::string dir = watched("notify");
    const std::string many = watched("many");
    mkdir(dir.c_str(), 0755);
    mkdir(many.c_str(), 0755);
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    Readers reader;
    if (!reader.connect(1, NOTIFIED_OPEN, dir) || !reader.probe(dir + "/x.probe")) {
        int status = 0;
        stopDaemon(&daemon, &status);
        return;
    }
    const double before = oneClientRate(&reader, dir);
    // 999 more registrations, each of a path of its own, from a second client.
    QuorinClient* other = quorinConnect(nullptr);
    const auto registering = BenchClock::now();
    int registered = 0;
    for (int i = 0; i < 999 && other != nullptr; ++i) {
        const std::string path = many + "/f" + std::to_string(i);
        makeFile(path);
        int32_t id = 0;
        registered += quorinRegisterEvent(other, EVENT_KIND_OPEN | EVENT_HAS_PATH, path.c_str(), &id) == 0 ? 1 : 0;
    }
    const double confirmSeconds = secondsSince(registering);
    // The last registration is in place once an open of its path reaches the other client.
    const std::string last = many + "/f998";
    bool live = false;
    for (int attempt = 0; attempt < 600 && !live && other != nullptr; ++attempt) {
        Actor actor = startOpen(last, O_RDONLY);
        int error = -1;
        finishActor(&actor, Millis(60000), &error);
        QuorinEvent event;
        live = quorinReadEvent(other, &event, 100) == 0;
    }
    const double liveSeconds = secondsSince(registering);
    // The stand-in reads no events while it works on registrations: each rate is measured once
    // it is idle again.
    const pid_t standIn = loadedStandInPid();
    waitUntilIdle(standIn, Millis(500), Millis(60000));
    const double with = oneClientRate(&reader, dir);
    // Again with a gated registration on another folder of the same filesystem.
    const std::string gate = watched("gate");
    mkdir(gate.c_str(), 0755);
    ClientChild gating;
    const bool gateLive = gating.start(GATED_OPEN, gate, ClientChild::ALLOW, ClientChild::PROBES_ONLY) &&
                          gating.heard("ready", Millis(10000)) &&
                          gating.awaitProbe(gate + "/x.probe", Millis(20000));
    waitUntilIdle(standIn, Millis(300), Millis(60000));
    const double withGated = oneClientRate(&reader, dir);
    quorinClose(&other);
    const double withdrawSeconds = waitUntilIdle(standIn, Millis(500), Millis(60000));
    reader.probe(dir + "/x.probe");
    const double oneGated = oneClientRate(&reader, dir);
    gating.kill();
    waitUntilIdle(standIn, Millis(300), Millis(60000));
    reader.probe(dir + "/x.probe");
    const double after = oneClientRate(&reader, dir);
    printf("events/s to one client, 1 registered path against 1,000 (%d more registered; confirmed in %.2f s, "
           "in place after %.2f s):\n",
           registered, confirmSeconds, live ? liveSeconds : -1.0);
    printf("  no gated registration on the filesystem: 1 path %10.0f events/s (before), %10.0f (after); 1,000 paths "
           "%10.0f events/s: %+.1f %%\n",
           before, after, with, (ratio(with, (before + after) / 2) - 1) * 100);
    printf("  a gated registration on another folder:  1 path %10.0f events/s; 1,000 paths %10.0f events/s: %+.1f %%; "
           "÷ without it %.2f%s\n",
           oneGated, withGated, (ratio(withGated, oneGated) - 1) * 100, ratio(oneGated, (before + after) / 2),
           gateLive ? "" : "  [the gating client did not come up]");
    printf("  withdrawing the 999 when their client left: the stand-in busy for %.2f s\n", withdrawSeconds);
    reader.close();
    int status = 0;
    stopDaemon(&daemon, &status);
}

void stopOrKill(ChildProcess* daemon, const char* what)
{
    int status = 0;
    double seconds = 0;
    if (!stopDaemon(daemon, &status, &seconds)) {
        printf("  (%s: quorind did not stop within %.0f s on SIGTERM; killed)\n", what, seconds);
    }
}

// A folder watched for notifications only (a library client in a thread reads its reports),
// opened + 4 KiB read + closed by a child process: alone, and beside an authorizing client of
// another folder on the same filesystem, in interleaved rounds with one daemon; on one CPU and on
// three.
void notificationFolderBesideGate()
{
    const std::string folder = watched("notified");
    const std::string gate = watched("gate");
    mkdir(folder.c_str(), 0755);
    mkdir(gate.c_str(), 0755);
    const std::string file = folder + "/file";
    std::ofstream(file) << std::string(4096, 'x');
    for (int cpus : {1, 3}) {
        pinSandbox(cpus);
        ChildProcess daemon;
        if (!startDaemon(&daemon)) {
            printf("  quorind did not start\n");
            pinSandbox(0);
            return;
        }
        Readers reader;
        if (!reader.connect(1, NOTIFIED_OPEN, folder) || !reader.probe(folder + "/x.probe")) {
            printf("  the notification client did not come up\n");
            stopOrKill(&daemon, "notification folder");
            pinSandbox(0);
            return;
        }
        reader.run();
        std::vector<double> alone;
        std::vector<double> beside;
        std::vector<double> ratios;
        bool gateLive = true;
        for (int round = 0; round < settings.rounds; ++round) {
            const double aloneMicros = childOpenReadMicros(file, settings.opensPerRound);
            ClientChild gating;
            gateLive = gating.start(GATED_OPEN, gate, ClientChild::ALLOW, ClientChild::PROBES_ONLY) &&
                       gating.heard("ready", Millis(10000)) &&
                       gating.awaitProbe(gate + "/x.probe", Millis(20000)) && gateLive;
            const double besideMicros = childOpenReadMicros(file, settings.opensPerRound);
            gating.kill();
            waitUntilIdle(loadedStandInPid(), Millis(150), Millis(5000));
            alone.push_back(aloneMicros);
            beside.push_back(besideMicros);
            ratios.push_back(ratio(besideMicros, aloneMicros));
        }
        const std::string where = cpus == 1 ? "one CPU" : "three CPUs";
        printf("a folder watched for notifications only, open + 4 KiB read + close by another process, %s (median of "
               "%d interleaved rounds of %d):\n",
               where.c_str(), settings.rounds, settings.opensPerRound);
        printf("  alone %8.2f us (%8.0f/s); beside an authorizing client of another folder %8.2f us (%8.0f/s): "
               "÷ alone %.2f%s\n",
               median(alone), 1e6 / median(alone), median(beside), 1e6 / median(beside), median(ratios),
               gateLive ? "" : "  [the gating client did not come up]");
        noteTarget("notification folder beside a gated one ÷ alone, " + where, median(ratios), "%.2f", "<= 1.30",
                   median(ratios) <= 1.3);
        reader.close();
        stopOrKill(&daemon, "notification folder");
    }
    pinSandbox(0);
}

// ---- 5: idle wake-ups

void printSwitches(const char* who, pid_t pid, const std::map<std::string, long>& first,
                   const std::map<std::string, long>& last, double seconds)
{
    for (const auto& [thread, count] : last) {
        const auto found = first.find(thread);
        if (found != first.end()) {
            const bool main = thread.compare(0, thread.find(' '), std::to_string(pid)) == 0;
            printf("  %-11s thread %-20s %-6s %6.1f context switches/s\n", who, thread.c_str(), main ? "(main)" : "",
                   (count - found->second) / seconds);
        }
    }
}

void idleWakeUps()
{
    const std::string dir = watched("idle");
    mkdir(dir.c_str(), 0755);
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    Readers reader;
    reader.connect(1, NOTIFIED_OPEN, dir);
    std::this_thread::sleep_for(Millis(1000));
    const pid_t standIn = loadedStandInPid();
    const auto daemonFirst = threadSwitches(daemon.pid);
    const auto standInFirst = threadSwitches(standIn);
    const double cpuFirst = processCpuSeconds(daemon.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
    const auto daemonLast = threadSwitches(daemon.pid);
    const auto standInLast = threadSwitches(standIn);
    const double cpu = processCpuSeconds(daemon.pid) - cpuFirst;
    printf("idle wake-ups over %.1f s (one client registered, nothing happening):\n", settings.idleSeconds);
    printSwitches("quorind", daemon.pid, daemonFirst, daemonLast, settings.idleSeconds);
    printSwitches("quorin-kext", standIn, standInFirst, standInLast, settings.idleSeconds);
    printf("  quorind CPU while idle: %.3f %%\n", cpu / settings.idleSeconds * 100);
    reader.close();
    int status = 0;
    stopDaemon(&daemon, &status);
}

// ---- 6: slow and hostile clients

// A connection that registers like a library client and then reads `bytes` every `pause`.
class TrickleReader {
public:
    bool start(const std::string& path, size_t bytes, Millis pause)
    {
        client_ = quorinConnect(nullptr);
        int32_t id = 0;
        if (client_ == nullptr || quorinRegisterEvent(client_, NOTIFIED_OPEN, path.c_str(), &id) != 0) {
            return false;
        }
        thread_ = std::thread([this, bytes, pause] {
            std::vector<char> space(bytes);
            while (!stop_) {
                if (recv(quorinSocket(client_), space.data(), bytes, MSG_DONTWAIT) == 0) {
                    break;
                }
                std::this_thread::sleep_for(pause);
            }
        });
        return true;
    }
    ~TrickleReader()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        quorinClose(&client_);
    }

private:
    QuorinClient* client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Seconds until a new client is connected and its registration confirmed; -1 when that failed
// or took more than `limit`. The client is a child process, so that a connect that finds the
// daemon's backlog full cannot hold this program.
double newClientSeconds(const std::string& path, Millis limit = Millis(12000))
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return -1;
    }
    const auto start = BenchClock::now();
    const pid_t child = fork();
    if (child == 0) {
        QuorinClient* client = quorinConnect(nullptr);
        int32_t id = 0;
        const bool confirmed = client != nullptr && quorinRegisterEvent(client, NOTIFIED_OPEN, path.c_str(), &id) == 0;
        const double seconds = confirmed ? secondsSince(start) : -1;
        ssize_t ignored = write(result[1], &seconds, sizeof seconds);
        (void)ignored;
        quorinClose(&client);
        _exit(0);
    }
    close(result[1]);
    double seconds = -1;
    pollfd wait{result[0], POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(limit.count())) <= 0 ||
        read(result[0], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) {
        seconds = -1;
    }
    close(result[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return seconds;
}

// A connection that sends nothing by itself; -1 when the daemon's backlog is full.
int connectRaw()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, CLIENT_SOCKET_PATH);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The bytes of a protocol message as a client sends it first.
std::string encodedProtocolMessage()
{
    static std::string bytes;
    bytes.clear();
    MessageSender* sender = createMessageSender(4096, defaultByteOrder(), [](const void* data, size_t length, MessageSender*) {
        bytes.append(static_cast<const char*>(data), length);
        return static_cast<int>(length);
    });
    const uint8_t version = PROTOCOL_VERSION;
    Message* message = createMessage(TYPE_BYTE, &version);
    setMessageFunction(message, FN_PROTOCOL);
    sendMessage(sender, message);
    releaseMessage(&message);
    releaseMessageSender(&sender);
    return bytes;
}

// Newlines in bytes [from, to) of a file.
long linesBetween(const std::string& path, long from, long to)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(from);
    std::vector<char> chunk(1 << 20);
    long lines = 0;
    for (long left = to - from; left > 0 && file;) {
        file.read(chunk.data(), std::min<long>(left, static_cast<long>(chunk.size())));
        const std::streamsize got = file.gcount();
        lines += std::count(chunk.begin(), chunk.begin() + got, '\n');
        left -= got;
    }
    return lines;
}

// Drops what the daemon logged from `bytes` on: a log storm on the sandbox's tmpfs is memory.
void forgetLogAfter(long bytes)
{
    if (truncate(BENCH_DAEMON_LOG, bytes) != 0) {
        perror("relay_figures: truncate");
    }
}


void trickleReader()
{
    const std::string dir = watched("notify");
    mkdir(dir.c_str(), 0755);
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    Readers good;
    if (good.connect(1, NOTIFIED_OPEN, dir) && good.probe(dir + "/x.probe")) {
        const double alone = oneClientRate(&good, dir);
        TrickleReader trickle;
        const bool started = trickle.start(dir, 256, Millis(200));
        // The first run fills the trickle reader's socket buffer; the second one counts.
        const double first = started ? oneClientRate(&good, dir) : 0;
        const double beside = started ? oneClientRate(&good, dir) : 0;
        (void)first;
        printf("good client beside a trickle reader (256 bytes every 200 ms):\n");
        printf("  alone %10.0f events/s; beside the trickle reader %10.0f events/s (÷ alone %.4f)\n", alone, beside,
               ratio(beside, alone));
        good.close();
    }
    stopOrKill(&daemon, "trickle reader");
}

void halfMessageClients()
{
    const std::string dir = watched("notify");
    mkdir(dir.c_str(), 0755);
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    const double before = newClientSeconds(dir);
    const std::string message = encodedProtocolMessage();
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) {
        const int fd = connectRaw();
        if (fd >= 0 && send(fd, message.data(), message.size() - 1, MSG_NOSIGNAL) > 0) {
            silent.push_back(fd);
        }
    }
    const double during = newClientSeconds(dir);
    for (int fd : silent) {
        close(fd);
    }
    printf("new client's confirmation with %zu silent half-message clients (%zu of %zu bytes sent):\n", silent.size(),
           message.size() - 1, message.size());
    printf("  without them %.3f s; with them %.3f s%s\n", before, during, during < 0 ? " (no confirmation)" : "");
    stopOrKill(&daemon, "half-message clients");
}

void writeFlood()
{
    const std::string dir = watched("flood");
    mkdir(dir.c_str(), 0755);
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    Readers slow;
    const int32_t writes = EVENT_KIND_WRITE | EVENT_HAS_PATH | EVENT_PATH_SCOPE;
    if (!slow.connect(1, writes, dir)) {
        stopOrKill(&daemon, "write flood");
        return;
    }
    std::this_thread::sleep_for(Millis(500));
    const long startKib = residentKib(daemon.pid);
    slow.run(Millis(2));
    Generator writer;
    const auto start = BenchClock::now();
    writer.start(dir, settings.floodSeconds, true);
    long peakKib = startKib;
    while (secondsSince(start) < settings.floodSeconds) {
        std::this_thread::sleep_for(Millis(250));
        peakKib = std::max(peakKib, residentKib(daemon.pid));
    }
    const long made = writer.finish();
    const long endKib = residentKib(daemon.pid);
    const long read = slow.total();
    const long logBefore = fileBytes(BENCH_DAEMON_LOG);
    const auto closing = BenchClock::now();
    slow.close();
    std::this_thread::sleep_for(Millis(2000));
    const double closeSeconds = secondsSince(closing);
    const long afterKib = residentKib(daemon.pid);
    const long logGrowth = fileBytes(BENCH_DAEMON_LOG) - logBefore;
    const long lines = countLines(BENCH_DAEMON_LOG, "couldn't find event", logBefore);
    printf("daemon RSS under a write flood (%.0f writes/s for %.1f s; the reader read %ld, one per 2 ms):\n",
           made / settings.floodSeconds, settings.floodSeconds, read);
    printf("  RSS %.1f MB before, %.1f MB at the end (peak %.1f MB, +%.1f MB/s); %.1f s after the reader left "
           "%.1f MB\n",
           startKib / 1024.0, endKib / 1024.0, peakKib / 1024.0, (peakKib - startKib) / 1024.0 / settings.floodSeconds,
           closeSeconds, afterKib / 1024.0);
    printf("  in those %.1f s: %ld \"couldn't find event\" lines, %.1f MB of log\n", closeSeconds, lines,
           logGrowth / 1048576.0);
    stopOrKill(&daemon, "write flood");
    forgetLogAfter(logBefore);
}

void descriptorLimit()
{
    const std::string dir = watched("notify");
    mkdir(dir.c_str(), 0755);
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    std::this_thread::sleep_for(Millis(300));
    const int used = openDescriptors(daemon.pid);
    const rlimit limit{static_cast<rlim_t>(used + 32), static_cast<rlim_t>(used + 32)};
    if (prlimit(daemon.pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
        printf("  prlimit: %s\n", strerror(errno));
        stopOrKill(&daemon, "descriptor limit");
        return;
    }
    // More connections than the daemon can take: the rest wait in its backlog, which lets only
    // a few wait at a time, so the connecting goes on as it accepts.
    std::vector<int> held;
    const auto connecting = BenchClock::now();
    while (held.size() < 40 && secondsSince(connecting) < 3) {
        const int fd = connectRaw();
        if (fd >= 0) {
            held.push_back(fd);
        } else {
            std::this_thread::sleep_for(Millis(5));
        }
    }
    const size_t heldCount = held.size();
    std::this_thread::sleep_for(Millis(300));
    const long bytesBefore = fileBytes(BENCH_DAEMON_LOG);
    const double cpuBefore = processCpuSeconds(daemon.pid);
    const auto start = BenchClock::now();
    std::this_thread::sleep_for(Millis(2000));
    const double seconds = secondsSince(start);
    const double cpu = processCpuSeconds(daemon.pid) - cpuBefore;
    const long bytesAfter = fileBytes(BENCH_DAEMON_LOG);
    const double newClient = newClientSeconds(dir, Millis(3000));
    // Stopped before the log is read: a spinning listener writes megabytes a second.
    for (int fd : held) {
        close(fd);
    }
    held.clear();
    stopOrKill(&daemon, "descriptor limit");
    const long bytes = bytesAfter - bytesBefore;
    const long lines = linesBetween(BENCH_DAEMON_LOG, bytesBefore, bytesAfter);
    printf("at the descriptor limit (RLIMIT_NOFILE %lu for quorind, %zu idle connections held):\n",
           static_cast<unsigned long>(limit.rlim_cur), heldCount);
    printf("  %10.0f log lines/s (%.1f MB/s), quorind CPU %.0f %%; a new client's confirmation: %s\n", lines / seconds,
           bytes / seconds / 1048576.0, cpu / seconds * 100,
           newClient < 0 ? "none within 3 s" : (std::to_string(newClient) + " s").c_str());
    forgetLogAfter(bytesBefore);
}

// Seconds one open of `file` took in a child process, measured by the child itself; -1 when it
// had not returned within `limit` (it is killed then).
double timedChildOpen(const std::string& file, Millis limit)
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        const int64_t start = monotonicNanos();
        close(open(file.c_str(), O_RDONLY));
        const double seconds = static_cast<double>(monotonicNanos() - start) / 1e9;
        ssize_t ignored = write(result[1], &seconds, sizeof seconds);
        (void)ignored;
        _exit(0);
    }
    close(result[1]);
    double seconds = -1;
    pollfd wait{result[0], POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(limit.count())) <= 0 ||
        read(result[0], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) {
        seconds = -1;
    }
    close(result[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return seconds;
}

std::string millisOrMore(double seconds, Millis limit)
{
    char text[64];
    if (seconds < 0) {
        snprintf(text, sizeof text, "more than %.0f s", limit.count() / 1000.0);
    } else {
        snprintf(text, sizeof text, "%.2f ms", seconds * 1000);
    }
    return text;
}

// The next gated open after one client registered `count` paths, and after that client left,
// beside the gated open with nobody leaving.
void openAfterRegistrations(int count, Millis limit)
{
    const std::string gate = watched("gate");
    const std::string many = watched("registered");
    mkdir(gate.c_str(), 0755);
    mkdir(many.c_str(), 0755);
    makeFile(gate + "/file");
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    ClientChild allow;
    if (!allow.start(GATED_OPEN, gate, ClientChild::ALLOW, ClientChild::PROBES_ONLY) ||
        !allow.heard("ready", Millis(10000)) ||
        !allow.awaitProbe(gate + "/x.probe", Millis(20000))) {
        printf("  the gating client did not come up\n");
        stopOrKill(&daemon, "registrations");
        return;
    }
    std::vector<double> befores;
    for (int i = 0; i < 5; ++i) {
        befores.push_back(timedChildOpen(gate + "/file", limit));
    }
    const double before = median(befores);
    QuorinClient* client = quorinConnect(nullptr);
    const auto start = BenchClock::now();
    int registered = 0;
    // A stand-in that stops reading its control makes every confirmation wait: bounded too.
    for (int i = 0; i < count && client != nullptr && BenchClock::now() - start < limit; ++i) {
        const std::string path = many + "/r" + std::to_string(i);
        makeFile(path);
        int32_t id = 0;
        registered += quorinRegisterEvent(client, EVENT_KIND_OPEN | EVENT_HAS_PATH, path.c_str(), &id) == 0 ? 1 : 0;
    }
    const double confirmed = secondsSince(start);
    const double after = timedChildOpen(gate + "/file", limit);
    quorinClose(&client);
    const double left = timedChildOpen(gate + "/file", limit);
    printf("gated open after a client with %d registered paths left (all confirmed in %.2f s):\n", registered,
           confirmed);
    printf("  with nobody leaving %s; right after the registrations %s; right after their client left %s\n",
           millisOrMore(before, limit).c_str(), millisOrMore(after, limit).c_str(), millisOrMore(left, limit).c_str());
    noteTarget("next gated open after a client with " + std::to_string(count) + " registrations left, ms",
               left < 0 ? limit.count() : left * 1000, "%.2f", "<= 5", left >= 0 && left <= 0.005);
    allow.kill();
    // Its withdrawals done, so that the next daemon's start does not wait for them.
    stopOrKill(&daemon, "registrations");
    std::error_code ignored;
    std::filesystem::remove_all(many, ignored);
}

// An unprivileged user's flood of opens of a file one `quorin-watch --auth deny` denies: how many
// went through (none may) and how long each waited, and whether the denying client stayed.
void deniedFlood()
{
    const std::string folder = watched("denied-flood");
    mkdir(folder.c_str(), 0755);
    chmod(folder.c_str(), 0755);
    const std::string secret = folder + "/secret";
    makeFile(secret);
    chmod(secret.c_str(), 0644);
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    ChildProcess watch = startProcess({"/bin/sh", "-c", "exec \"$0\" --auth deny \"$1\" >/dev/null", watchProgram(),
                                       secret},
                                      false, "/run/denied-flood.err");
    bool inForce = false;
    for (int attempt = 0; attempt < 50 && !inForce; ++attempt) {
        Actor actor = startOpen(secret, O_RDONLY);
        int error = -1;
        if (!finishActor(&actor, Millis(6000), &error)) {
            killActor(&actor);
            break;
        }
        inForce = error == EPERM;
        if (!inForce) {
            std::this_thread::sleep_for(Millis(100));
        }
    }
    if (!inForce) {
        printf("  the denying watch did not come up\n");
    } else {
        const int threads = 1000;
        const Millis length(settings.rounds < 7 ? 5000 : 10000);
        const long logBefore = fileBytes(BENCH_DAEMON_LOG);
        FloodFigures figures;
        const std::string problem = floodOpens(secret, threads, length, WATCH_ROOT, &figures);
        const bool watchRuns = waitpid(watch.pid, nullptr, WNOHANG) == 0;
        const long removals = countLines(BENCH_DAEMON_LOG, "removing it", logBefore);
        if (!problem.empty()) {
            printf("  the flood failed: %s\n", problem.c_str());
        } else {
            printf("denied file under a flood of opens (%d threads of uid 65534 for %.0f s, one denying client):\n",
                   threads, length.count() / 1000.0);
            printf("  %ld opens went through (none may), %ld denied, %ld failed otherwise; the client %s\n",
                   figures.opened, figures.refused, figures.failed,
                   watchRuns && removals == 0 ? "stayed" : "was removed");
            printf("  each open's wait: median %.1f ms, p99 %.1f ms, max %.1f ms\n", figures.medianUs / 1000.0,
                   figures.p99Us / 1000.0, figures.maxUs / 1000.0);
        }
    }
    stopWatch(&watch);
    stopOrKill(&daemon, "denied flood");
}

std::vector<int> registrationCounts;

// With --only, the one set of figures to run.
std::string onlyFigures;

// The leaving clients' counts: --registrations, else the default of the run.
void registrationsLeaving()
{
    std::vector<int> counts = registrationCounts;
    if (counts.empty()) {
        counts = settings.rounds < 7 ? std::vector<int>{1000, 10000} : std::vector<int>{1000, 10000, 50000};
    }
    for (int count : counts) {
        openAfterRegistrations(count, Millis(120000));
    }
}

int runFigures()
{
    printf("relay_figures: %d usable CPUs; %s\n", usableCpus(),
           settings.rounds < 7 ? "quick runs" : "full runs");
    const std::vector<std::pair<const char*, void (*)()>> figures = {
        {"unwatched", unwatchedOpens}, {"authorized", authorizedOpens}, {"beside", notificationFolderBesideGate},
        {"notifications", notifications}, {"paths", manyPaths}, {"idle", idleWakeUps},
        {"trickle", trickleReader}, {"half", halfMessageClients}, {"flood", writeFlood},
        {"limit", descriptorLimit}, {"denied-flood", deniedFlood}, {"leave", registrationsLeaving},
        {"namespace", namespaceFigures}, {"kill", killFigures}, {"realtime", realTimeFigures},
    };
    bool known = onlyFigures.empty();
    for (const auto& [name, figure] : figures) {
        if (onlyFigures.empty() || onlyFigures == name) {
            figure();
            known = true;
        }
    }
    if (!known) {
        fprintf(stderr, "relay_figures: nothing named %s\n", onlyFigures.c_str());
        return 2;
    }
    printTargets();
    if (onlyFigures.empty()) {
        printf("codec encode/decode ÷ msgpack-c: bench/codec_bench (its last two lines; scripts/bench runs it)\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            settings = Settings{3, 2000, 1.0, 2.0, 3.0};
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            onlyFigures = argv[++i];
        } else if (strcmp(argv[i], "--registrations") == 0 && i + 1 < argc) {
            // A list such as 3000,10000.
            for (char* at = argv[++i]; *at != '\0';) {
                char* end = nullptr;
                const long count = strtol(at, &end, 10);
                if (end == at || count < 1 || count > 1000000) {
                    fprintf(stderr, "relay_figures: bad count list: %s\n", argv[i]);
                    return 2;
                }
                registrationCounts.push_back(static_cast<int>(count));
                at = *end == ',' ? end + 1 : end;
            }
        } else {
            fprintf(stderr, "usage: relay_figures [--quick] [--only NAME] [--registrations N[,N...]]\n"
                            "  NAME: unwatched, authorized, beside, notifications, paths, idle, trickle, half, flood,\n"
                            "        limit, denied-flood, leave, namespace, kill\n");
            return 2;
        }
    }
    int exitStatus = 0;
    if (enterSandbox(&exitStatus)) {
        return exitStatus;
    }
    if (!sandboxProblem().empty()) {
        fprintf(stderr, "relay_figures: needs root with namespaces: %s\n", sandboxProblem().c_str());
        return 77;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Many connections and descriptors at once: the driver gets the hard limit.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    return runFigures();
}
