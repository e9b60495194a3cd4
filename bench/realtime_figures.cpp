// SPDX-License-Identifier: Apache-2.0
// The real-time reader under a flood (relay_figures --only realtime): three processes of an
// unprivileged user open files in a folder that `quorin-watch --info process` watches, which
// makes the stand-in read at real-time priority within its budget; a normal process that spins
// on the stand-in's processor gets what the stand-in leaves. Beside it in the same run: the same
// flood under `quorin-watch --info none` (the stand-in at normal priority), and the spinner
// alone.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "open_flood.h"
#include "processes.h"
#include "sandbox.h"

namespace {

constexpr int FLOODERS = 3;

// The process's policy without SCHED_RESET_ON_FORK, which the stand-in sets with SCHED_FIFO.
int policyOf(pid_t pid)
{
    return sched_getscheduler(pid) & ~SCHED_RESET_ON_FORK;
}

// Pins every thread of `pid` to `cpu`.
void pinProcess(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof set, &set);
    }
}

// A child that spins on `cpu` at normal priority until it is killed.
pid_t startSpinner(int cpu)
{
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        volatile unsigned long spin = 0;
        for (;;) {
            spin = spin + 1;
        }
    }
    return pid;
}

void endChild(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

struct Shares {
    double spinner = -1;  // of the processor, 0..1
    double standIn = -1;
    bool realTime = false;  // the stand-in read at real-time priority when the flood began
    double realTimeTime = 0;  // the share of the flood's time it read at real-time priority
};

// The spinner's and the stand-in's shares of the stand-in's processor while FLOODERS processes
// open files in `folder` (each its own) for `length`; without a flood when `flood` is false.
Shares measure(const std::string& folder, pid_t standIn, int cpu, const std::vector<int>& others, bool flood,
               Millis length)
{
    Shares shares;
    shares.realTime = policyOf(standIn) == SCHED_FIFO;
    pinProcess(standIn, cpu);
    const pid_t spinner = startSpinner(cpu);
    // The flooders start from this thread's affinity: the other processors.
    cpu_set_t elsewhere;
    CPU_ZERO(&elsewhere);
    for (int other : others) {
        CPU_SET(other, &elsewhere);
    }
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    sched_setaffinity(0, sizeof elsewhere, &elsewhere);
    std::vector<std::thread> flooders;
    if (flood) {
        for (int index = 0; index < FLOODERS; ++index) {
            flooders.emplace_back([&folder, index, length] {
                FloodFigures figures;
                (void)floodOpens(folder + "/f" + std::to_string(index), 1, length + Millis(1000), WATCH_ROOT,
                                 &figures);
            });
        }
    }
    std::this_thread::sleep_for(Millis(700));  // the floods are under way
    const double spinnerBefore = processCpuSeconds(spinner);
    const double standInBefore = processCpuSeconds(standIn);
    const auto start = BenchClock::now();
    // How much of the time the stand-in was at real-time priority, sampled.
    long samples = 0;
    long realTime = 0;
    while (BenchClock::now() - start < length) {
        std::this_thread::sleep_for(Millis(5));
        ++samples;
        realTime += policyOf(standIn) == SCHED_FIFO ? 1 : 0;
    }
    shares.realTimeTime = samples > 0 ? static_cast<double>(realTime) / static_cast<double>(samples) : 0;
    const double spent = secondsSince(start);
    shares.spinner = (processCpuSeconds(spinner) - spinnerBefore) / spent;
    shares.standIn = (processCpuSeconds(standIn) - standInBefore) / spent;
    for (std::thread& flooder : flooders) {
        flooder.join();
    }
    sched_setaffinity(0, sizeof mine, &mine);
    endChild(spinner);
    return shares;
}

bool awaitPolicy(pid_t pid, int policy, Millis limit)
{
    const auto deadline = BenchClock::now() + limit;
    while (BenchClock::now() < deadline) {
        if (policyOf(pid) == policy) {
            return true;
        }
        std::this_thread::sleep_for(Millis(20));
    }
    return false;
}

}  // namespace

void realTimeFigures()
{
    const std::string folder = watched("realtime");
    mkdir(folder.c_str(), 0755);
    chmod(folder.c_str(), 0755);
    for (int index = 0; index < FLOODERS; ++index) {
        const std::string file = folder + "/f" + std::to_string(index);
        makeFile(file);
        chmod(file.c_str(), 0644);
    }
    const std::vector<int> cpus = idlestCpus(std::min(usableCpus(), FLOODERS + 2));
    if (cpus.size() < 2) {
        printf("the real-time reader: needs two processors\n");
        return;
    }
    const int cpu = cpus.front();
    const std::vector<int> others(cpus.begin() + 1, cpus.end());
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        return;
    }
    const Millis length(settings.rounds < 7 ? 3000 : 6000);
    const pid_t standIn = loadedStandInPid();
    const Shares alone = measure(folder, standIn, cpu, others, false, length);

    struct Row {
        const char* info;
        Shares shares;
    };
    std::vector<Row> rows = {{"process", {}}, {"none", {}}};
    for (Row& row : rows) {
        ChildProcess watch =
            startProcess({"/bin/sh", "-c", "exec \"$0\" --kinds open --info \"$1\" \"$2\" >/dev/null", watchProgram(),
                          row.info, folder},
                         false, "/run/realtime-watch.err");
        if (std::string(row.info) == "process") {
            if (!awaitPolicy(standIn, SCHED_FIFO, Millis(5000))) {
                printf("  the stand-in did not read at real-time priority (no CAP_SYS_NICE?)\n");
            }
        } else {
            std::this_thread::sleep_for(Millis(1500));  // the watch's registration is in place
        }
        row.shares = measure(folder, standIn, cpu, others, true, length);
        stopWatch(&watch);
        std::this_thread::sleep_for(Millis(300));
    }

    int status = 0;
    stopDaemon(&daemon, &status);

    printf("the real-time reader under a flood (%d processes of uid 65534 opening files for %.1f s, the stand-in and "
           "a spinning normal process on CPU %d):\n",
           FLOODERS, length.count() / 1000.0, cpu);
    printf("  no flood:                 spinner %5.1f %%, stand-in %5.1f %%\n", alone.spinner * 100,
           alone.standIn * 100);
    for (const Row& row : rows) {
        printf("  --info %-8s %s spinner %5.1f %%, stand-in %5.1f %%, at real-time priority %5.1f %% of the time\n",
               row.info, row.shares.realTime ? "(SCHED_FIFO)" : "(normal)    ", row.shares.spinner * 100,
               row.shares.standIn * 100, row.shares.realTimeTime * 100);
    }
    printf("  spinner beside the real-time reader ÷ beside the normal one: %.2f\n",
           ratio(rows[0].shares.spinner, rows[1].shares.spinner));
}
