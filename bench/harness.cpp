// SPDX-License-Identifier: Apache-2.0
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <thread>
#include <vector>

#include "client/quorin_connection.h"
#include "core/protocol.h"
#include "sandbox.h"
#include "tools/kext_tools.h"

namespace {

std::vector<pid_t> numberedEntries(const std::string& folder)
{
    std::vector<pid_t> numbers;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return numbers;
    }
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long number = strtol(entry->d_name, &end, 10);
        // The whole name must be a number: "12" is taken, while "self", "." and ".." are not.
        if (end != entry->d_name && *end == '\0') {
            numbers.push_back(static_cast<pid_t>(number));
        }
    }
    closedir(dir);
    return numbers;
}

// The affinity before any pinning. It must not be read again later, as pinSandbox narrows the mask
// of this process too.
cpu_set_t startingCpus;
// This initializer runs before main and after the mask above it, in the order of declaration.
const bool startingCpusRead = [] {
    CPU_ZERO(&startingCpus);
    return sched_getaffinity(0, sizeof startingCpus, &startingCpus) == 0;
}();

}  // namespace

double secondsSince(BenchClock::time_point start)
{
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

int64_t monotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication, so that the product is computed in 64 bits.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool startDaemon(ChildProcess* daemon)
{
    *daemon = startProcess({daemonProgram()}, false, BENCH_DAEMON_LOG);
    // 200 tries 50 ms apart make the 10 s. The socket's path is checked first, and a connection is
    // tried only once it exists.
    for (int attempt = 0; attempt < 200; ++attempt) {
        struct stat info;
        if (stat(CLIENT_SOCKET_PATH, &info) == 0 && daemonAnswers()) {
            return true;
        }
        std::this_thread::sleep_for(Millis(50));
    }
    reapProcess(daemon);
    return false;
}

bool stopDaemon(ChildProcess* daemon, int* status, double* seconds)
{
    const auto start = BenchClock::now();
    signalProcess(*daemon, SIGTERM);
    const bool ended = waitProcess(daemon, Millis(15000), status);
    if (seconds != nullptr) {
        *seconds = secondsSince(start);
    }
    if (!ended) {
        reapProcess(daemon);
    }
    // The daemon unloads the stand-in on its way out; one that was killed leaves it running.
    for (int attempt = 0; attempt < 100 && standInRunning(); ++attempt) {
        std::this_thread::sleep_for(Millis(50));
    }
    if (standInRunning()) {
        kill(loadedStandInPid(), SIGKILL);
        std::this_thread::sleep_for(Millis(100));
    }
    return ended;
}

pid_t loadedStandInPid()
{
    return runningStandInPid();
}

bool standInRunning()
{
    // The sandbox's first process inherits the stand-in when kextload's child leaves it, and
    // must reap it: a zombie still has its pid and its name.
    const pid_t pid = runningStandInPid();
    // waitpid returns the pid only when it has just reaped it. It gives 0 for a child that still
    // runs and -1 for a process that is not a child, and both count as running.
    return pid > 0 && waitpid(pid, nullptr, WNOHANG) != pid;
}

double processCpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) {
        return -1;
    }
    // The command name may hold spaces; the fields after it are counted from its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // The first field after the name is the state, the third of the line, hence the start at 3.
    // With 150 user and 50 system ticks at 100 ticks per second the result is 2.0 s.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            user = std::stoull(field);
        } else if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Samples the CPU time about every 50 ms and restarts the quiet period whenever it changed. With
// quiet at 150 ms and the last change seen at 400 ms, it returns 0.4 after about 550 ms. A process
// that is gone reads as a constant -1 and so counts as quiet.
double waitUntilIdle(pid_t pid, Millis quiet, Millis limit)
{
    const auto start = BenchClock::now();
    double cpu = processCpuSeconds(pid);
    auto quietSince = BenchClock::now();
    while (BenchClock::now() - start < limit && BenchClock::now() - quietSince < quiet) {
        std::this_thread::sleep_for(Millis(50));
        const double now = processCpuSeconds(pid);
        if (now != cpu) {
            cpu = now;
            quietSince = BenchClock::now();
        }
    }
    // Checked again because the loop also ends at the limit; the seconds run to the last change
    // seen, without the quiet period.
    return BenchClock::now() - quietSince >= quiet ? std::chrono::duration<double>(quietSince - start).count() : -1;
}

long residentKib(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        // stol skips the blanks and stops before the unit, so "VmRSS:  5120 kB" gives 5120. A
        // zombie has no such line and gives -1.
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::map<std::string, long> threadSwitches(pid_t pid)
{
    std::map<std::string, long> switches;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (pid_t tid : numberedEntries(tasks)) {
        std::ifstream status(tasks + "/" + std::to_string(tid) + "/status");
        std::string line;
        std::string name;
        long count = 0;
        while (std::getline(status, line)) {
            if (line.compare(0, 5, "Name:") == 0) {
                name = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.find("ctxt_switches:") != std::string::npos) {
                // Both the voluntary and the nonvoluntary line contain the searched text, so the
                // two are added up.
                count += std::stol(line.substr(line.find(':') + 1));
            }
        }
        // The tid in the key keeps threads with the same name apart.
        switches[std::to_string(tid) + " " + name] = count;
    }
    return switches;
}

// Sums over the threads that exist at the moment of the call. A thread that has ended takes its
// share with it, so the difference of two snapshots holds only for threads that lived through
// both.
ProcessCounters processCounters(pid_t pid)
{
    ProcessCounters counters;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (pid_t tid : numberedEntries(tasks)) {
        const std::string task = tasks + "/" + std::to_string(tid);
        // stat: utime and stime are the 14th and 15th fields; the name in parentheses may
        // hold spaces, so counting starts after its closing parenthesis.
        const std::string stat = readWholeFile(task + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(stat.substr(close + 2));
            std::string field;
            long utime = 0;
            long stime = 0;
            for (int index = 3; fields >> field; ++index) {
                if (index == 14) {
                    utime = std::stol(field);
                } else if (index == 15) {
                    stime = std::stol(field);
                    break;
                }
            }
            counters.cpuSeconds += static_cast<double>(utime + stime) / ticks;
        }
        std::istringstream status(readWholeFile(task + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            // Compared from the start of the line: "nonvoluntary_ctxt_switches:" contains this
            // text as well and would match a plain search.
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
                counters.voluntarySwitches += std::stol(line.substr(24));
            } else if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) {
                counters.involuntarySwitches += std::stol(line.substr(27));
            }
        }
        std::istringstream io(readWholeFile(task + "/io"));
        std::string key;
        long value = 0;
        // The file consists of pairs of a key with its colon and a number, so reading them in twos
        // stays in step.
        while (io >> key >> value) {
            if (key == "syscr:" || key == "syscw:") {
                counters.readWriteCalls += value;
            }
        }
    }
    return counters;
}

void setThreadsPolicy(pid_t pid, int policy, uint64_t sliceNanos)
{
    // The priority stays 0, which the non-real-time policies require.
    const sched_param parameters{};
    // struct sched_attr of sched_setattr(2), version 1 (48 bytes); glibc 2.36 has no wrapper.
    struct {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime;
        uint64_t deadline;
        uint64_t period;
    } attributes{48, static_cast<uint32_t>(policy), 0, 0, 0, sliceNanos, 0, 0};
    for (pid_t tid : numberedEntries("/proc/" + std::to_string(pid) + "/task")) {
        // Without a slice, or when the kernel refuses the call, the policy alone is set the older
        // way. The policy belongs to a thread, hence the loop over the tids.
        if (sliceNanos == 0 || syscall(SYS_sched_setattr, tid, &attributes, 0) != 0) {
            sched_setscheduler(tid, policy, &parameters);
        }
    }
}

std::vector<pid_t> childProcesses(pid_t pid)
{
    std::vector<pid_t> children;
    for (pid_t candidate : numberedEntries("/proc")) {
        std::istringstream status(readWholeFile("/proc/" + std::to_string(candidate) + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 5, "PPid:") == 0) {
                // Only direct children match; grandchildren name another parent.
                if (std::stol(line.substr(5)) == pid) {
                    children.push_back(candidate);
                }
                break;
            }
        }
    }
    return children;
}

// Attaches strace, runs the body, and interrupts strace so that it detaches and writes its table.
// The body runs even when the attach messages did not come within the 2 s of the loop. The pids
// must not be empty when the table is to be kept, since the first one names the copy.
long tracedSystemCalls(const std::vector<pid_t>& pids, const std::function<void()>& body)
{
    const std::string summary = "/run/strace.summary";
    std::vector<std::string> arguments = {"/usr/bin/strace", "-c", "-f", "-o", summary};
    for (pid_t pid : pids) {
        arguments.push_back("-p");
        arguments.push_back(std::to_string(pid));
    }
    ChildProcess tracer = startProcess(arguments, false, "/run/strace.err");
    // strace says "Process N attached" for each thread once it traces it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (countLines("/run/strace.err", "attached") >= static_cast<long>(pids.size())) {
            break;
        }
        std::this_thread::sleep_for(Millis(20));
    }
    // A little more time for threads whose attach message has not been written yet.
    std::this_thread::sleep_for(Millis(100));
    body();
    signalProcess(tracer, SIGINT);
    int status = 0;
    if (!waitProcess(&tracer, Millis(10000), &status)) {
        reapProcess(&tracer);
        return -1;
    }
    if (const char* keep = getenv("QUORIN_BENCH_STRACE_KEEP")) {
        std::ofstream(std::string(keep) + "." + std::to_string(pids.front())) << readWholeFile(summary);
    }
    // The last line: "100.00 <seconds> <usecs/call> <calls> [<errors>] total".
    std::istringstream lines(readWholeFile(summary));
    std::string line;
    long calls = -1;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word) {
            words.push_back(word);
        }
        // The errors column may be missing, but the calls are the fourth word either way: "100.00
        // 0.012 4 3000 12 total" and the same line without the 12 both give 3000.
        if (words.size() >= 5 && words.back() == "total") {
            calls = std::stol(words[3]);
        }
    }
    return calls;
}

int openDescriptors(pid_t pid)
{
    // For the calling process itself the count includes the descriptor that reads the folder.
    return static_cast<int>(numberedEntries("/proc/" + std::to_string(pid) + "/fd").size());
}

long fileBytes(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

long countLines(const std::string& path, const std::string& needle, long from)
{
    std::ifstream file(path);
    // With an offset inside a line, the rest of that line is searched as the first one. A missing
    // file gives 0.
    file.seekg(from);
    std::string line;
    long count = 0;
    while (std::getline(file, line)) {
        if (line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

int usableCpus()
{
    // Counts the mask from program start, so the number stays the same while the sandbox is pinned
    // to fewer CPUs.
    return CPU_COUNT(&startingCpus);
}

namespace {

// Idle ticks of each CPU so far, from /proc/stat.
std::map<int, long long> idleTicks()
{
    std::map<int, long long> idle;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        // Drops the "cpu " line with the totals, whose fourth character is a blank, and the lines
        // that are not about CPUs.
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        std::istringstream fields(line.substr(3));
        int cpu = 0;
        long long user = 0, nice = 0, system = 0, idleTime = 0;
        // With "cpu" cut off, the line starts with the CPU's number; idle is the fourth counter
        // after it.
        fields >> cpu >> user >> nice >> system >> idleTime;
        idle[cpu] = idleTime;
    }
    return idle;
}

}  // namespace

std::vector<int> idlestCpus(int count)
{
    const auto first = idleTicks();
    std::this_thread::sleep_for(Millis(300));
    const auto last = idleTicks();
    std::vector<std::pair<long long, int>> ranked;
    for (const auto& [cpu, ticks] : last) {
        const auto before = first.find(cpu);
        // Tests the mask from program start, so CPUs outside the present pinning can be chosen
        // too. A CPU that was missing from the first sample has no difference to rank.
        if (CPU_ISSET(cpu, &startingCpus) && before != first.end()) {
            // Negated so that the ascending sort puts the idlest first: 30 idle ticks become -30
            // and come before -5. On a tie the lower CPU number wins.
            ranked.emplace_back(-(ticks - before->second), cpu);
        }
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<int> chosen;
    // Gives fewer CPUs than asked for when fewer are usable.
    for (size_t at = 0; at < ranked.size() && static_cast<int>(at) < count; ++at) {
        chosen.push_back(ranked[at].second);
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

std::vector<int> pinSandbox(int cpus)
{
    cpu_set_t chosen;
    std::vector<int> taken;
    if (cpus == 0) {
        // Here the returned list stays empty, although all the starting CPUs are given back.
        chosen = startingCpus;
    } else {
        CPU_ZERO(&chosen);
        taken = idlestCpus(cpus);
        for (int cpu : taken) {
            CPU_SET(cpu, &chosen);
        }
    }
    for (pid_t pid : numberedEntries("/proc")) {
        for (pid_t tid : numberedEntries("/proc/" + std::to_string(pid) + "/task")) {
            // Affinity belongs to a single thread, so the threads are set one by one, those of
            // this process among them. The call simply fails for a thread that ended after the
            // listing.
            sched_setaffinity(tid, sizeof chosen, &chosen);
        }
    }
    return taken;
}
