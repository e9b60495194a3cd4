// A stand-in killed at random instants while processes open a denied file in a loop: the daemon
// keeps the killed stand-in's fanotify groups and the next stand-in takes them over, so their
// marks go on gating and what waits in them is answered. No process is left hanging, the file is
// denied again after every kill, and no open of it goes through.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "tools/kext_tools.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int KILLS = 50;
constexpr int OPENERS = 4;

// A child that opens `path` in a loop and counts the opens that went through; it reports the
// count on its pipe when the test reads from it (one byte asks), and ends when the pipe closes.
struct Looper {
    pid_t pid = -1;
    int ask = -1;     // the test writes a byte to ask for the count
    int answer = -1;  // the count comes back here
};

Looper startLooper(const std::string& path)
{
    int ask[2];
    int answer[2];
    if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ask[1]);
        close(answer[0]);
        fcntl(ask[0], F_SETFL, O_NONBLOCK);
        long through = 0;
        while (true) {
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd >= 0) {
                ++through;
                close(fd);
            }
            char byte = 0;
            const ssize_t got = read(ask[0], &byte, 1);
            if (got == 0) {
                _exit(0);
            }
            if (got == 1 && write(answer[1], &through, sizeof through) != static_cast<ssize_t>(sizeof through)) {
                _exit(1);
            }
        }
    }
    close(ask[0]);
    close(answer[1]);
    return Looper{pid, ask[1], answer[0]};
}

// The looper's count so far; -1 when it did not answer within the limit.
long countOf(const Looper& looper, Millis limit)
{
    const char byte = 'c';
    if (write(looper.ask, &byte, 1) != 1) {
        return -1;
    }
    pollfd wait{looper.answer, POLLIN, 0};
    long through = -1;
    if (poll(&wait, 1, static_cast<int>(limit.count())) != 1 ||
        read(looper.answer, &through, sizeof through) != static_cast<ssize_t>(sizeof through)) {
        return -1;
    }
    return through;
}

// The guarded folder's file is the denied one.
class KilledStandIns : public TheChainWithAGuardedFolder {
protected:
    // The sum of the loopers' counts; -1 when one did not answer.
    long through(const std::vector<Looper>& loopers)
    {
        long sum = 0;
        for (const Looper& looper : loopers) {
            const long count = countOf(looper, Millis(5000));
            if (count < 0) {
                return -1;
            }
            sum += count;
        }
        return sum;
    }

    // The denier says a line for each event it answers; a thread reads them all along, so that
    // it never waits for room in its pipe.
    void startDraining()
    {
        draining = true;
        drainer = std::thread([this] {
            while (draining) {
                denier.heard("", Millis(20));
            }
        });
    }
    void TearDown() override
    {
        draining = false;
        if (drainer.joinable()) {
            drainer.join();
        }
        TheChainWithAGuardedFolder::TearDown();
    }

    // True once a new stand-in (not `killed`) runs and an open of the denied file is refused.
    bool deniedAgain(pid_t killed, Millis limit)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const pid_t now = runningStandInPid();
            if (now > 0 && now != killed) {
                Actor opener = startOpen(file, O_RDONLY);
                int error = -1;
                if (finishActor(&opener, Millis(3000), &error) && error == EPERM) {
                    return true;
                }
                killActor(&opener);
            }
            std::this_thread::sleep_for(Millis(10));
        }
        return false;
    }

    ClientChild denier;
    std::atomic<bool> draining{false};
    std::thread drainer;
};

TEST_F(KilledStandIns, HangNothingAndKeepTheDenyThroughEachKill)
{
    ASSERT_TRUE(denier.start(GATED, top, ClientChild::DENY));
    ASSERT_TRUE(denier.heard("ready", Millis(5000)));
    ASSERT_TRUE(deniedAgain(0, Millis(10000))) << readWholeFile(DAEMON_LOG);
    startDraining();

    std::vector<Looper> loopers;
    for (int i = 0; i < OPENERS; ++i) {
        loopers.push_back(startLooper(file));
        ASSERT_GT(loopers.back().pid, 0);
    }
    std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    int hung = 0;
    long worst = 0;
    long total = 0;
    for (int kill = 0; kill < KILLS && !HasFatalFailure(); ++kill) {
        const long before = through(loopers);
        ASSERT_GE(before, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        const pid_t standIn = runningStandInPid();
        ASSERT_GT(standIn, 0);
        ASSERT_EQ(::kill(standIn, SIGKILL), 0);
        if (!reapedWithin(standIn, Millis(3000))) {
            ++hung;
            fprintf(stderr, "[test] kill %d: the stand-in is still there in state %c\n", kill, processState(standIn));
            break;
        }
        ASSERT_TRUE(deniedAgain(standIn, Millis(10000)))
            << "kill " << kill << ", the denier " << (::kill(denier.pid(), 0) == 0 ? "runs" : "is gone") << " in state "
            << processState(denier.pid()) << "\n" << readWholeFile(DAEMON_LOG) << readWholeFile(STANDIN_LOG);
        const long after = through(loopers);
        ASSERT_GE(after, 0) << "a looper hangs";
        if (after - before > 0) {
            fprintf(stderr, "[test] kill %d let %ld through\n", kill, after - before);
        }
        worst = std::max(worst, after - before);
        total += after - before;
    }
    fprintf(stderr, "[test] %d kills: %ld opens of the denied file went through, at most %ld in one\n", KILLS, total,
            worst);
    RecordProperty("deniedOpensThrough", static_cast<int>(total));
    for (Looper& looper : loopers) {
        close(looper.ask);
        close(looper.answer);
    }
    // Each ends after its open under way, which the denier answers meanwhile.
    const auto deadline = Clock::now() + Millis(10000);
    for (Looper& looper : loopers) {
        while (!reapedWithin(looper.pid, Millis(10)) && Clock::now() < deadline) {
        }
        if (!reapedWithin(looper.pid, Millis(0))) {
            ++hung;
            fprintf(stderr, "[test] looper %d is still there in state %c\n", looper.pid, processState(looper.pid));
            ::kill(looper.pid, SIGKILL);
            reapedWithin(looper.pid, Millis(5000));
        }
    }
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(total, 0) << "at most " << worst << " in one kill\n" << readWholeFile(STANDIN_LOG);
}

// The ways a stand-in stops serving while it lives: stopped by a signal, or hung in a wait it
// could leave (the stand-in's test hook: SIGUSR2 with QUORIN_KEXT_HANG_ON_USR2 set), where its
// run state looks as any idle stand-in's and only its silence tells.
struct Silence {
    const char* name;
    int signal;
    const char* line;  // what the daemon says of it
};

void PrintTo(const Silence& silence, std::ostream* out)
{
    *out << silence.name;
}

const Silence SILENCES[] = {
    {"Stopped", SIGSTOP, ") in state T for "},
    {"HungInAWait", SIGUSR2, ") in state S sent no heartbeat for "},
};

class SilentStandIns : public KilledStandIns, public testing::WithParamInterface<Silence> {
protected:
    void SetUp() override
    {
        // The daemon starts the stand-ins, which inherit the hook from it.
        setenv("QUORIN_KEXT_HANG_ON_USR2", "1", 1);
        KilledStandIns::SetUp();
    }
    void TearDown() override
    {
        KilledStandIns::TearDown();
        unsetenv("QUORIN_KEXT_HANG_ON_USR2");
    }
};

// A stand-in that stops serving is noticed and ended by the daemon, and the next one answers what
// waited: the denied file is denied, a file nobody watches on the same filesystem opens, both
// within 3 s of the stop.
TEST_P(SilentStandIns, AreReplacedAndTheirOpensAnswered)
{
    const Silence& silence = GetParam();
    ASSERT_TRUE(denier.start(GATED, top, ClientChild::DENY));
    ASSERT_TRUE(denier.heard("ready", Millis(5000)));
    ASSERT_TRUE(deniedAgain(0, Millis(10000))) << readWholeFile(DAEMON_LOG);
    startDraining();
    std::ofstream(watched("plain")) << "plain\n";

    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    ASSERT_EQ(::kill(standIn, silence.signal), 0);
    const auto stoppedAt = Clock::now();
    Actor gated = startOpen(file, O_RDONLY);
    Actor plain = startOpen(watched("plain"), O_RDONLY);
    int gatedError = -1;
    int plainError = -1;
    const bool gatedDone = finishActor(&gated, Millis(3000), &gatedError);
    const auto left = std::max(Millis(0), Millis(3000) - std::chrono::duration_cast<Millis>(Clock::now() - stoppedAt));
    const bool plainDone = finishActor(&plain, left, &plainError);
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - stoppedAt);
    fprintf(stderr, "[test] %s: from the stop to both opens answered: %lld ms\n", silence.name,
            static_cast<long long>(took.count()));
    if (!gatedDone) {
        killActor(&gated);
    }
    if (!plainDone) {
        killActor(&plain);
    }
    if (silence.signal == SIGSTOP) {
        ::kill(standIn, SIGCONT);
    }
    const bool ended = reapedWithin(standIn, Millis(5000));
    if (!ended) {
        ::kill(standIn, SIGKILL);
        reapedWithin(standIn, Millis(5000));
    }
    EXPECT_TRUE(ended);
    ASSERT_TRUE(gatedDone) << readWholeFile(DAEMON_LOG) << readWholeFile(STANDIN_LOG);
    ASSERT_TRUE(plainDone) << readWholeFile(DAEMON_LOG);
    EXPECT_EQ(gatedError, EPERM);
    EXPECT_EQ(plainError, 0);
    EXPECT_TRUE(deniedAgain(standIn, Millis(5000)));
    const std::string log = readWholeFile(DAEMON_LOG);
    EXPECT_NE(log.find(silence.line), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Chain, SilentStandIns, testing::ValuesIn(SILENCES),
                         [](const testing::TestParamInfo<Silence>& param) { return std::string(param.param.name); });

}  // namespace
