// SPDX-License-Identifier: Apache-2.0
// open_flood FILE THREADS MS: THREADS threads open FILE read-only (and close it) again and again
// for MS milliseconds, then one line on stdout:
//   opened N refused R failed F waits_us MEDIAN P99 MAX
// R counts EPERM and EACCES, F any other error; the waits are each open's own, in microseconds.
// Exit status 0, or 2 on a usage error, 1 when the threads could not start. Run by open_flood.h.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Opener {
    const char* file = nullptr;
    const std::atomic<bool>* go = nullptr;
    const std::atomic<bool>* stop = nullptr;
    long opened = 0;
    long refused = 0;
    long failed = 0;
    std::vector<uint32_t> waitsUs;
};

void* openAgain(void* argument)
{
    Opener* opener = static_cast<Opener*>(argument);
    while (!opener->go->load(std::memory_order_acquire)) {
        sched_yield();
    }
    while (!opener->stop->load(std::memory_order_relaxed)) {
        const Clock::time_point start = Clock::now();
        const int fd = open(opener->file, O_RDONLY | O_CLOEXEC);
        const int error = errno;
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        opener->waitsUs.push_back(static_cast<uint32_t>(std::min<long long>(waited, UINT32_MAX)));
        if (fd >= 0) {
            ++opener->opened;
            close(fd);
        } else if (error == EPERM || error == EACCES) {
            ++opener->refused;
        } else {
            ++opener->failed;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: open_flood FILE THREADS MS\n");
        return 2;
    }
    const int threads = atoi(argv[2]);
    const long lengthMs = atol(argv[3]);
    if (threads < 1 || threads > 100000 || lengthMs < 1) {
        fprintf(stderr, "open_flood: bad THREADS or MS\n");
        return 2;
    }
    // One descriptor per thread at a time, and a few more.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<Opener> openers(static_cast<size_t>(threads));
    std::vector<pthread_t> started;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    for (Opener& opener : openers) {
        opener.file = argv[1];
        opener.go = &go;
        opener.stop = &stop;
        opener.waitsUs.reserve(4096);
        pthread_t thread;
        if (pthread_create(&thread, &attributes, openAgain, &opener) != 0) {
            break;
        }
        started.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    go.store(true, std::memory_order_release);
    if (started.size() == openers.size()) {
        usleep(static_cast<useconds_t>(lengthMs * 1000));
    }
    stop.store(true);
    for (const pthread_t thread : started) {
        pthread_join(thread, nullptr);
    }
    if (started.size() != openers.size()) {
        fprintf(stderr, "open_flood: only %zu of %d threads started\n", started.size(), threads);
        return 1;
    }
    long opened = 0;
    long refused = 0;
    long failed = 0;
    std::vector<uint32_t> waits;
    for (const Opener& opener : openers) {
        opened += opener.opened;
        refused += opener.refused;
        failed += opener.failed;
        waits.insert(waits.end(), opener.waitsUs.begin(), opener.waitsUs.end());
    }
    std::sort(waits.begin(), waits.end());
    const auto at = [&waits](double share) -> unsigned long {
        if (waits.empty()) {
            return 0;
        }
        return waits[std::min(waits.size() - 1, static_cast<size_t>(share * static_cast<double>(waits.size())))];
    };
    printf("opened %ld refused %ld failed %ld waits_us %lu %lu %lu\n", opened, refused, failed, at(0.5), at(0.99),
           waits.empty() ? 0UL : static_cast<unsigned long>(waits.back()));
    return 0;
}
