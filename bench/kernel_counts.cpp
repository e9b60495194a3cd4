// SPDX-License-Identifier: Apache-2.0
#include "kernel_counts.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "processes.h"
#include "sandbox.h"

namespace {

constexpr const char* CONTROL = "/run/perf.control";
constexpr const char* ACK = "/run/perf.ack";
constexpr const char* PERF = "/usr/bin/perf";

bool haveTracepoints()
{
    if (access("/sys/kernel/tracing/events/sched", F_OK) == 0) {
        return true;
    }
    mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr);
    return access("/sys/kernel/tracing/events/sched", F_OK) == 0;
}

// The process and its threads.
std::vector<pid_t> threadsOf(pid_t pid)
{
    std::vector<pid_t> threads = {pid};
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) {
        return threads;
    }
    while (const dirent* entry = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(atol(entry->d_name));
        if (tid > 0 && tid != pid) {
            threads.push_back(tid);
        }
    }
    closedir(dir);
    return threads;
}

std::string joined(const std::vector<pid_t>& numbers)
{
    std::string list;
    for (pid_t number : numbers) {
        list += (list.empty() ? "" : ",") + std::to_string(number);
    }
    return list;
}

// perf started with its events off, switched on and off through its control fifo. Both fifo
// ends are opened read-write here, so that no open waits for perf and a perf that died leaves
// the waits below to their limit.
class ControlledPerf {
public:
    bool start(std::vector<std::string> arguments)
    {
        unlink(CONTROL);
        unlink(ACK);
        if (access(PERF, X_OK) != 0 || !haveTracepoints() || mkfifo(CONTROL, 0600) != 0 || mkfifo(ACK, 0600) != 0) {
            return false;
        }
        control_ = open(CONTROL, O_RDWR | O_CLOEXEC);
        ack_ = open(ACK, O_RDWR | O_CLOEXEC);
        if (control_ < 0 || ack_ < 0) {
            return false;
        }
        arguments.insert(arguments.begin() + 2, {"-D", "-1", "--control", std::string("fifo:") + CONTROL + "," + ACK});
        perf_ = startProcess(arguments, false, "/run/perf.err");
        return perf_.pid > 0;
    }
    // Sends "enable" or "disable"; true once perf acknowledged it.
    bool command(const char* word)
    {
        const std::string line = std::string(word) + "\n";
        if (write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        pollfd wait{ack_, POLLIN, 0};
        char reply[16] = {};
        return poll(&wait, 1, 10000) > 0 && read(ack_, reply, sizeof reply - 1) > 0 &&
               std::string(reply).rfind("ack", 0) == 0;
    }
    // Ends perf (it writes its output then); true when it ended by itself within the limit.
    bool finish()
    {
        signalProcess(perf_, SIGINT);
        int status = 0;
        const bool ended = waitProcess(&perf_, Millis(30000), &status);
        if (!ended) {
            reapProcess(&perf_);
        }
        return ended;
    }
    ~ControlledPerf()
    {
        reapProcess(&perf_);
        for (int fd : {control_, ack_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        unlink(CONTROL);
        unlink(ACK);
    }

private:
    ChildProcess perf_;
    int control_ = -1;
    int ack_ = -1;
};

// Runs body between "enable" and "disable"; false when perf did not take either.
bool countAround(ControlledPerf* perf, const std::function<void()>& body)
{
    if (!perf->command("enable")) {
        return false;
    }
    body();
    const bool off = perf->command("disable");
    return perf->finish() && off;
}

// The value after `key` (e.g. "pid=") in a perf script line; -1 when it has none.
long fieldAfter(const std::string& line, const std::string& key)
{
    size_t at = line.find(" " + key);
    if (at == std::string::npos) {
        return -1;
    }
    return strtol(line.c_str() + at + 1 + key.size(), nullptr, 10);
}

}  // namespace

std::vector<ThreadEvents> countThreadEvents(const std::vector<pid_t>& pids, const std::function<void()>& body)
{
    const std::string output = "/run/perf.stat";
    ControlledPerf perf;
    if (!perf.start({PERF, "stat", "-x", ",", "--per-thread", "-e", "raw_syscalls:sys_enter,sched:sched_switch", "-o",
                     output, "-p", joined(pids)}) ||
        !countAround(&perf, body)) {
        body();
        return {};
    }
    // A thread of which process: read after the work, while every process still runs.
    std::map<pid_t, size_t> owner;
    for (size_t i = 0; i < pids.size(); ++i) {
        for (pid_t tid : threadsOf(pids[i])) {
            owner[tid] = i;
        }
    }
    // Lines "<comm>-<tid>,<count>,,<event>,...".
    std::vector<ThreadEvents> sums(pids.size());
    std::istringstream lines(readWholeFile(output));
    std::string line;
    bool any = false;
    for (const char* event : {",raw_syscalls:sys_enter,", ",sched:sched_switch,"}) {
        lines.clear();
        lines.seekg(0);
        while (std::getline(lines, line)) {
            const size_t at = line.find(event);
            if (at == std::string::npos || at == 0) {
                continue;
            }
            const std::string head = line.substr(0, at - (line[at - 1] == ',' ? 1 : 0));
            const size_t comma = head.rfind(',');
            const size_t dash = head.rfind('-', comma);
            if (comma == std::string::npos || dash == std::string::npos) {
                continue;
            }
            const auto thread = owner.find(static_cast<pid_t>(atol(head.c_str() + dash + 1)));
            if (thread == owner.end()) {
                continue;
            }
            const long count = atol(head.c_str() + comma + 1);  // "<not counted>" reads as 0
            ThreadEvents& sum = sums[thread->second];
            (event[1] == 'r' ? sum.systemCalls : sum.switches) += count;
            any = true;
        }
    }
    if (!any) {
        return {};
    }
    return sums;
}

WakeUps countWakeUps(const std::vector<pid_t>& pids, const std::vector<int>& cpus, const std::function<void()>& body)
{
    WakeUps wakeUps;
    const std::string data = "/run/perf.wakes";
    ControlledPerf perf;
    if (!perf.start({PERF, "record", "-q", "-m", "4096", "-e", "sched:sched_waking,sched:sched_wakeup,sched:sched_switch",
                     "-C", joined(std::vector<pid_t>(cpus.begin(), cpus.end())), "-o", data}) ||
        !countAround(&perf, body)) {
        body();
        return wakeUps;
    }
    std::map<pid_t, size_t> chosen;  // thread -> index of its process in pids
    for (size_t i = 0; i < pids.size(); ++i) {
        for (pid_t tid : threadsOf(pids[i])) {
            chosen[tid] = i;
        }
    }
    const std::string script = "/run/perf.script";
    ChildProcess reader = startProcess({"/bin/sh", "-c", std::string(PERF) + " script -i " + data +
                                                             " -F tid,cpu,event,trace > " + script + " 2>/dev/null"},
                                       false, "/run/perf.err");
    int status = 0;
    if (!waitProcess(&reader, Millis(60000), &status) || status != 0) {
        reapProcess(&reader);
        return wakeUps;
    }
    // Lines "<tid> [<cpu>] sched:<event>: <fields>"; the tid is the namespace's number (0 for a
    // thread outside it), the fields' pids the machine's.
    std::map<long, size_t> machineChosen;  // machine pid -> index of its process in pids
    std::map<long, long> wakerCpu;  // machine pid -> CPU its last sched_waking ran on
    std::istringstream lines(readWholeFile(script));
    std::string line;
    std::vector<std::string> wakes;
    while (std::getline(lines, line)) {
        const long tid = strtol(line.c_str(), nullptr, 10);
        if (line.find("sched:sched_switch:") != std::string::npos) {
            const auto thread = tid > 0 ? chosen.find(static_cast<pid_t>(tid)) : chosen.end();
            if (thread != chosen.end()) {
                machineChosen[fieldAfter(line, "prev_pid=")] = thread->second;
            }
        } else {
            wakes.push_back(line);
        }
    }
    wakeUps.crossCpuOf.assign(pids.size(), 0);
    for (const std::string& wake : wakes) {
        const long pid = fieldAfter(wake, "pid=");
        const auto woken = machineChosen.find(pid);
        if (woken == machineChosen.end()) {
            continue;
        }
        const size_t open = wake.find('[');
        const long cpu = open == std::string::npos ? -1 : strtol(wake.c_str() + open + 1, nullptr, 10);
        if (wake.find("sched:sched_waking:") != std::string::npos) {
            wakerCpu[pid] = cpu;
            continue;
        }
        const auto waker = wakerCpu.find(pid);
        if (waker == wakerCpu.end()) {
            continue;
        }
        ++wakeUps.wakeUps;
        if (waker->second != fieldAfter(wake, "target_cpu=")) {
            ++wakeUps.crossCpu;
            ++wakeUps.crossCpuOf[woken->second];
        }
        wakerCpu.erase(waker);
    }
    wakeUps.counted = true;
    return wakeUps;
}
