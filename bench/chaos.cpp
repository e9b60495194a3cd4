// SPDX-License-Identifier: Apache-2.0
// chaos: authorizing clients killed and restarted at random while several processes open files
// that those clients gate, then a stop of the daemon while the openers still run. In the tests'
// sandbox (root only); exits 77 when it cannot make one.
//
// Each client has a folder of its own (so that every authorization goes to one client) and a
// policy: clients 0, 2, ... allow every open, clients 1, 3, ... deny every open. Checks:
//  - every open returned, and before the stand-in's 5 s deadline;
//  - no decision contradicts the only live client: an open that began after its folder's client
//    was up (its probe answered) and ended before that client was killed got that client's
//    answer (EPERM from a denying client, success from an allowing one);
//  - with a stand-in that offers --audit: every authorization it asked was answered exactly once
//    (none twice, none unanswered, none allowed at the deadline). Without that option the check
//    is skipped and says so.
//  - the daemon stops on SIGTERM with status 0, the stand-in with status 0.
// Prints opens, kills, latencies, contradictions and the answer counts; exit status 0 when every
// check held, 1 otherwise.
//
//   chaos [--seconds N] [--clients N] [--openers N] [--seed N]

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol.h"
#include "harness.h"
#include "processes.h"
#include "sandbox.h"
#include "standin_process.h"

namespace {

// An open that takes this long or longer counts as late, and after the stop the openers get this
// time plus 2 s before one counts as hung.
constexpr int64_t AUTHORIZATION_DEADLINE_NS = 5'000'000'000;
// The setup creates files f0 to f7 in a folder and the openers build the same names in the same
// order, so dividing a file's position by this number gives its folder.
constexpr int FILES_PER_FOLDER = 8;
// 4,194,304 records. With padding a record usually takes 24 bytes, so an opener's mapping is about
// 96 MiB of address space, whose pages take memory as records are written.
constexpr size_t RECORDS_PER_OPENER = 4 << 20;

struct Options {
    double seconds = 50;
    int clients = 4;
    // May not exceed the 64 entries of Shared::openers; the option parser enforces that.
    int openers = 6;
    // 0 means that the seed is taken from the clock.
    unsigned seed = 0;
};

// One open as an opener saw it, in CLOCK_MONOTONIC nanoseconds.
struct OpenRecord {
    int64_t start;
    int64_t end;
    // Index into the slots, by which the judgement finds the client that gated the open.
    int16_t folder;
    // The errno of the failed open, or 0 when it succeeded.
    int16_t error;
};

// Shared with the openers (anonymous shared memory made before they fork).
struct OpenerState {
    std::atomic<int64_t> openSince;  // start of the open in progress, 0 when none
    // Number of finished records. The opener is its only writer and raises it after the record is
    // in place.
    std::atomic<size_t> recorded;
    std::atomic<long> unrecorded;    // opens past the record space
    // Polled by the parent, which can then give up after a time limit instead of blocking in
    // waitpid on an opener that hangs.
    std::atomic<bool> done;
};
// No constructor runs for this: it relies on the anonymous mapping being filled with zeros, which
// gives the starting state (not stopped, nothing recorded, no open in progress).
struct Shared {
    std::atomic<bool> stop;
    OpenerState openers[64];
};

// A stretch of time in which one client was known to answer for its folder, on the same clock as
// the open records so that the two can be compared.
struct LiveSpan {
    int64_t from;
    int64_t until;
};

struct Slot {
    ClientChild::Policy policy;
    std::string folder;
    std::unique_ptr<ClientChild> client;
    int64_t liveSince = 0;  // 0 while down
    // When to try the next start; 0 when none is planned. A slot whose very first start failed
    // keeps 0 here, so the kill loop never starts it again.
    int64_t restartAt = 0;
    std::vector<LiveSpan> spans;
};

std::string folderOf(int index)
{
    return std::string(WATCH_ROOT) + "/client" + std::to_string(index);
}

// Body of a forked opener: opens random files one after another until the stop flag is set, and
// leaves its results in the shared mappings, since nothing else of its memory reaches the parent.
[[noreturn]] void runOpener(Shared* shared, int index, OpenRecord* records, int folders, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::string> files;
    for (int folder = 0; folder < folders; ++folder) {
        for (int file = 0; file < FILES_PER_FOLDER; ++file) {
            files.push_back(folderOf(folder) + "/f" + std::to_string(file));
        }
    }
    OpenerState& state = shared->openers[index];
    while (!shared->stop.load(std::memory_order_relaxed)) {
        const size_t pick = random() % files.size();
        OpenRecord record{};
        // The files were listed folder by folder, so pick 19 means folder 19 / 8 = 2 and file f3.
        record.folder = static_cast<int16_t>(pick / FILES_PER_FOLDER);
        // Taken before the open, while the end is taken after it, so the recorded interval
        // encloses the whole open. The judgement needs that to be sure that the client was up
        // throughout.
        record.start = monotonicNanos();
        state.openSince = record.start;
        const int fd = open(files[pick].c_str(), O_RDONLY);
        // errno is read before anything else can change it.
        record.error = static_cast<int16_t>(fd < 0 ? errno : 0);
        if (fd >= 0) {
            close(fd);
        }
        record.end = monotonicNanos();
        state.openSince = 0;
        const size_t at = state.recorded.load(std::memory_order_relaxed);
        if (at < RECORDS_PER_OPENER) {
            records[at] = record;
            // The release order makes the record visible before the count that covers it, so a
            // reader that sees the new count also sees the whole record.
            state.recorded.store(at + 1, std::memory_order_release);
        } else {
            ++state.unrecorded;
        }
    }
    state.done = true;
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written a second time.
    _exit(0);
}

// Starts the slot's client and waits until it has said it is ready and a probe in its folder was
// answered. On failure the client is dropped and liveSince stays 0, so the slot counts as down.
bool bringUp(Slot* slot)
{
    slot->client = std::make_unique<ClientChild>();
    const int32_t flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH | EVENT_PATH_SCOPE;
    if (!slot->client->start(flags, slot->folder, slot->policy, ClientChild::PROBES_ONLY) ||
        !slot->client->heard("ready", Millis(10000)) || !slot->client->awaitProbe(slot->folder + "/x.probe", Millis(10000))) {
        slot->client.reset();
        return false;
    }
    // Set after the probe's answer, not at the start of the process: opens made while the client
    // was still coming up must not be held against its policy.
    slot->liveSince = monotonicNanos();
    return true;
}

// Closes the live span at the given time and then kills the client. The caller takes the time
// before the call, so an open that ends during or after the kill falls outside the span and is not
// judged.
void bringDown(Slot* slot, int64_t at)
{
    if (slot->liveSince > 0) {
        slot->spans.push_back(LiveSpan{slot->liveSince, at});
    }
    slot->liveSince = 0;
    slot->client.reset();  // SIGKILL and reap
}

bool standInOffersAudit()
{
    ChildProcess help = startProcess({standInProgram(), "--help"}, true, "/dev/null");
    std::string text;
    std::string line;
    while (readLine(&help, Millis(2000), &line)) {
        text += line + "\n";
    }
    int status = 0;
    if (!waitProcess(&help, Millis(2000), &status)) {
        reapProcess(&help);
    }
    return text.find("--audit") != std::string::npos;
}

struct Audit {
    // Tells a log without an audit line apart from one whose counts are all zero.
    bool found = false;
    long asked = 0, once = 0, more = 0, unanswered = 0, atDeadline = 0;
};

Audit readAudit(const std::string& log)
{
    Audit audit;
    const char* const start = "audit: asked ";
    // The last audit line counts: one run of the stand-in is this program's.
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        Audit line;
        // The line counts only if all five numbers were read, so one that was cut short leaves the
        // earlier result as it was. Filling a separate object keeps partial values out of the
        // result.
        if (sscanf(log.c_str() + at,
                   "audit: asked %ld, answered once %ld, answered more than once %ld, unanswered %ld, "
                   "allowed at deadline %ld",
                   &line.asked, &line.once, &line.more, &line.unanswered, &line.atDeadline) == 5) {
            line.found = true;
            audit = line;
        }
    }
    return audit;
}

// The order of the phases matters: files before the daemon, shared memory before the forks,
// clients before the openers, and judgement after all of them have ended.
int runChaos(const Options& options)
{
    // The seed is printed so that a run's random choices can be drawn again with --seed; the
    // timing between the processes still varies.
    const unsigned seed = options.seed != 0 ? options.seed : static_cast<unsigned>(monotonicNanos());
    std::mt19937 random(seed);
    printf("chaos: %.0f s, %d authorizing clients, %d openers, seed %u\n", options.seconds, options.clients,
           options.openers, seed);

    std::vector<Slot> slots(static_cast<size_t>(options.clients));
    for (int index = 0; index < options.clients; ++index) {
        Slot& slot = slots[static_cast<size_t>(index)];
        slot.policy = index % 2 == 0 ? ClientChild::ALLOW : ClientChild::DENY;
        slot.folder = folderOf(index);
        mkdir(slot.folder.c_str(), 0755);
        for (int file = 0; file < FILES_PER_FOLDER; ++file) {
            // The openers open without O_CREAT, so the files must exist beforehand: a missing one
            // would give ENOENT, which contradicts either policy. Creating them before the daemon
            // starts also keeps these opens from being gated.
            close(open((slot.folder + "/f" + std::to_string(file)).c_str(), O_WRONLY | O_CREAT, 0644));
        }
    }

    // The stand-in is started here, so that it can be asked to count its answers; the daemon's
    // kextload finds it loaded.
    const bool audited = standInOffersAudit();
    StandInProcess standIn;
    if (!standIn.start(audited ? std::vector<std::string>{"--audit"} : std::vector<std::string>{})) {
        printf("FAILED: the stand-in did not start\n%s", readWholeFile(STANDIN_LOG).c_str());
        return 1;
    }
    ChildProcess daemon;
    if (!startDaemon(&daemon)) {
        printf("FAILED: quorind did not start\n%s", readWholeFile(BENCH_DAEMON_LOG).c_str());
        return 1;
    }

    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::vector<OpenRecord*> records;
    for (int index = 0; index < options.openers; ++index) {
        records.push_back(static_cast<OpenRecord*>(mmap(nullptr, RECORDS_PER_OPENER * sizeof(OpenRecord),
                                                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)));
        // The shared mapping is checked here too, before its first use; the loop runs at least
        // once because the options require one opener.
        if (shared == MAP_FAILED || records.back() == MAP_FAILED) {
            printf("FAILED: mmap: %s\n", strerror(errno));
            return 1;
        }
    }

    long restartFailures = 0;
    for (Slot& slot : slots) {
        if (!bringUp(&slot)) {
            ++restartFailures;
        }
    }
    std::vector<pid_t> openers;
    for (int index = 0; index < options.openers; ++index) {
        // Drawn in the parent, so that the openers get different sequences that all follow from
        // the one printed seed.
        const unsigned openerSeed = static_cast<unsigned>(random());
        const pid_t pid = fork();
        if (pid == 0) {
            runOpener(shared, index, records[static_cast<size_t>(index)], options.clients, openerSeed);
        }
        openers.push_back(pid);
    }

    // Kills and restarts until the time is up.
    long kills = 0;
    long restarts = 0;
    const int64_t begin = monotonicNanos();
    const int64_t end = begin + static_cast<int64_t>(options.seconds * 1e9);
    int64_t nextKill = begin + 200'000'000;
    while (monotonicNanos() < end) {
        const int64_t now = monotonicNanos();
        for (Slot& slot : slots) {
            // Brings back clients whose pause is over. bringUp waits for the client, so no kill
            // happens meanwhile.
            if (slot.liveSince == 0 && slot.restartAt != 0 && now >= slot.restartAt) {
                slot.restartAt = 0;
                ++restarts;
                if (!bringUp(&slot)) {
                    ++restartFailures;
                    // Tries again after 100 ms, but the failure stays counted and one is enough to
                    // fail the run.
                    slot.restartAt = monotonicNanos() + 100'000'000;
                }
            }
        }
        if (now >= nextKill) {
            Slot& victim = slots[random() % slots.size()];
            // The random choice may hit a client that is already down; then nothing is killed and
            // the next kill time is drawn as usual.
            if (victim.liveSince != 0) {
                bringDown(&victim, monotonicNanos());
                ++kills;
                // The client stays down for 0 to 299 ms, so opens also meet folders that have no
                // client.
                victim.restartAt = monotonicNanos() + static_cast<int64_t>(random() % 300) * 1'000'000;
            }
            // 100 to 699 ms until the next attempt: a draw of 1234 gives 1234 % 600 = 34, so 134
            // ms.
            nextKill = monotonicNanos() + static_cast<int64_t>(100 + random() % 600) * 1'000'000;
        }
        std::this_thread::sleep_for(Millis(5));
    }

    // The stop: SIGTERM to the daemon while the openers still open and the clients still answer.
    const int64_t stopping = monotonicNanos();
    // The spans are closed before the SIGTERM: once the daemon is stopping, an open may end
    // without its client's answer, so opens that end later are not judged. The clients themselves
    // keep running.
    for (Slot& slot : slots) {
        if (slot.liveSince != 0) {
            slot.spans.push_back(LiveSpan{slot.liveSince, stopping});
            slot.liveSince = 0;
        }
    }
    int daemonStatus = 0;
    double stopSeconds = 0;
    const bool daemonStopped = stopDaemon(&daemon, &daemonStatus, &stopSeconds);
    // The openers go on for another half second, so that opens made after the daemon's end are
    // measured too.
    std::this_thread::sleep_for(Millis(500));
    shared->stop = true;
    // Every opener finishes the open it is in; none may wait past the deadline.
    const int64_t openersLimit = monotonicNanos() + AUTHORIZATION_DEADLINE_NS + 2'000'000'000;
    long hung = 0;
    for (size_t index = 0; index < openers.size(); ++index) {
        while (!shared->openers[index].done && monotonicNanos() < openersLimit) {
            std::this_thread::sleep_for(Millis(10));
        }
        if (!shared->openers[index].done) {
            ++hung;
            printf("  opener %zu still in an open begun %.3f s before\n", index,
                   (monotonicNanos() - shared->openers[index].openSince) / 1e9);
            // Without the kill, the waitpid below could block for good on a hung opener.
            kill(openers[index], SIGKILL);
        }
        waitpid(openers[index], nullptr, 0);
    }
    // The clients go after the openers have ended, so that they could still answer during the
    // daemon's stop.
    for (Slot& slot : slots) {
        slot.client.reset();
    }
    int standInStatus = -1;
    const bool standInStopped = standIn.stop(Millis(8000), &standInStatus);

    // Judgement.
    std::vector<int64_t> latencies;
    std::vector<int64_t> judgedLatencies;
    long opens = 0;
    long unrecorded = 0;
    long judged = 0;
    long contradictions = 0;
    long late = 0;
    long denied = 0;
    for (size_t index = 0; index < openers.size(); ++index) {
        // The openers have been reaped by now, so the counts and records no longer change. An open
        // that hung left no record and shows up in the hung count alone.
        const size_t count = shared->openers[index].recorded.load();
        unrecorded += shared->openers[index].unrecorded.load();
        for (size_t at = 0; at < count; ++at) {
            const OpenRecord& record = records[index][at];
            ++opens;
            denied += record.error == EPERM ? 1 : 0;
            const int64_t took = record.end - record.start;
            latencies.push_back(took);
            late += took >= AUTHORIZATION_DEADLINE_NS ? 1 : 0;
            const Slot& slot = slots[static_cast<size_t>(record.folder)];
            // The open must lie wholly inside one span. For a client live from 1000 to 5000, an
            // open from 1200 to 4900 is judged, while one from 4900 to 5100 is not, as the kill
            // may have decided it.
            const bool live = std::any_of(slot.spans.begin(), slot.spans.end(), [&](const LiveSpan& span) {
                return record.start >= span.from && record.end <= span.until;
            });
            if (!live) {
                continue;
            }
            ++judged;
            judgedLatencies.push_back(took);
            const int expected = slot.policy == ClientChild::DENY ? EPERM : 0;
            if (record.error != expected) {
                // Prints the first five in detail; the rest are just counted.
                if (contradictions < 5) {
                    printf("  contradiction: folder %d (%s) gave errno %d at %.3f s\n", record.folder,
                           slot.policy == ClientChild::DENY ? "deny" : "allow", record.error,
                           (record.start - begin) / 1e9);
                }
                ++contradictions;
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(judgedLatencies.begin(), judgedLatencies.end());
    // Takes the element at size times share, rounded down and capped at the last one, and turns
    // nanoseconds into milliseconds. With 10 values, share 0.5 picks index 5, the sixth smallest.
    // An empty list gives 0.
    const auto percentile = [](const std::vector<int64_t>& sorted, double share) {
        return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(sorted.size() * share))] / 1e6;
    };

    printf("  opens %ld (%ld denied), of them judged against the only live client: %ld; unrecorded %ld\n", opens,
           denied, judged, unrecorded);
    printf("  kills %ld, restarts %ld, failed starts %ld\n", kills, restarts, restartFailures);
    printf("  latency of every open:  p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(latencies, 0.5),
           percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back() / 1e6);
    printf("  latency of judged opens (gated by a live client): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
           percentile(judgedLatencies, 0.5), percentile(judgedLatencies, 0.99),
           judgedLatencies.empty() ? 0.0 : judgedLatencies.back() / 1e6);
    printf("  contradictions %ld; opens at or past the %.0f s deadline %ld; opens that never returned %ld\n",
           contradictions, AUTHORIZATION_DEADLINE_NS / 1e9, late, hung);
    // A negative status is the number of the signal that ended the daemon: -9 stands for SIGKILL.
    printf("  daemon stop on SIGTERM: %s in %.2f s, status %d\n", daemonStopped ? "ended" : "did NOT end", stopSeconds,
           WIFEXITED(daemonStatus) ? WEXITSTATUS(daemonStatus) : -WTERMSIG(daemonStatus));
    bool answersHeld = true;
    if (!audited) {
        printf("  answers per authorization: not counted (this stand-in has no --audit); check skipped\n");
    } else {
        const Audit audit = readAudit(readWholeFile(STANDIN_LOG));
        if (!audit.found) {
            printf("  answers per authorization: the stand-in logged no audit line\n");
            answersHeld = false;
        } else {
            printf("  answers per authorization: asked %ld, answered once %ld, more than once %ld, unanswered %ld, "
                   "allowed at deadline %ld\n",
                   audit.asked, audit.once, audit.more, audit.unanswered, audit.atDeadline);
            // With no audit option this stays true, so a skipped check does not fail the run; a
            // missing audit line does.
            answersHeld = audit.once == audit.asked && audit.more == 0 && audit.unanswered == 0 && audit.atDeadline == 0;
        }
    }
    const bool standInClean = standInStopped && WIFEXITED(standInStatus) && WEXITSTATUS(standInStatus) == 0;
    if (!standInClean) {
        printf("  the stand-in did not stop cleanly on SIGTERM (status %d)\n", standInStatus);
    }
    // At least one open must have been judged, since zero contradictions among zero judged opens
    // would prove nothing.
    const bool held = contradictions == 0 && late == 0 && hung == 0 && daemonStopped && WIFEXITED(daemonStatus) &&
                      WEXITSTATUS(daemonStatus) == 0 && standInClean && answersHeld && restartFailures == 0 &&
                      judged > 0;
    // A sanitizer report in either log fails the run even when the checks above held, and the
    // whole log is printed.
    for (const char* log : {BENCH_DAEMON_LOG, STANDIN_LOG}) {
        if (readWholeFile(log).find("Sanitizer") != std::string::npos) {
            printf("  a sanitizer reported in %s\n", log);
            printf("%s", readWholeFile(log).c_str());
            return 1;
        }
    }
    printf("chaos: %s\n", held ? "every check held" : "FAILED");
    return held ? 0 : 1;
}

// Accepts text that is a number from start to end and within the bounds, both included; otherwise
// the value is left untouched. Fractions pass, and the callers that need an integer cut them off:
// "2.7" clients become 2.
bool parseNumber(const char* text, double low, double high, double* value)
{
    char* end = nullptr;
    const double parsed = strtod(text, &end);
    if (end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    // Every option takes a value.
    for (int i = 1; i < argc; i += 2) {
        double value = 0;
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--seconds") == 0 && hasValue && parseNumber(argv[i + 1], 1, 3600, &value)) {
            options.seconds = value;
        } else if (strcmp(argv[i], "--clients") == 0 && hasValue && parseNumber(argv[i + 1], 1, 32, &value)) {
            options.clients = static_cast<int>(value);
        } else if (strcmp(argv[i], "--openers") == 0 && hasValue && parseNumber(argv[i + 1], 1, 64, &value)) {
            options.openers = static_cast<int>(value);
        } else if (strcmp(argv[i], "--seed") == 0 && hasValue && parseNumber(argv[i + 1], 1, 4294967295.0, &value)) {
            options.seed = static_cast<unsigned>(value);
        } else {
            fprintf(stderr, "usage: chaos [--seconds N] [--clients N] [--openers N] [--seed N]\n");
            return 2;
        }
    }
    int exitStatus = 0;
    // When this returns true, the process has nothing left to do but pass on the status it was
    // given.
    if (enterSandbox(&exitStatus)) {
        return exitStatus;
    }
    if (!sandboxProblem().empty()) {
        printf("chaos: skipped, needs root with namespaces: %s\n", sandboxProblem().c_str());
        return 77;
    }
    // Line buffering, also when stdout is a pipe or a file, shows progress during a long run and
    // leaves no finished line in the buffer when the openers are forked.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return runChaos(options);
}
