// SPDX-License-Identifier: Apache-2.0
// One client's backlog through the whole chain: a client that reads its reports but answers none
// is asked about thousands of opens, beside a client that denies one file. The denied file
// is denied every time, and an open that nobody watches, on the same file system, returns at
// once. The figures (how many of the denied opens were denied, how long the unwatched open took)
// are printed for the notes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chain_fixture.h"

namespace {

constexpr int BACKLOG = 3200;
constexpr int DENIED_OPENS = 20;
// What one client may owe at a time.
constexpr int HOARDER_BOUND = 256;

// Where the hoarding client watches: only its own folder, or the whole tree with the denied
// file in it (then both clients are asked about the denied file).
struct HoardCase {
    const char* name;
    bool watchesTheDeniedFile;
};

class ABacklog : public TheChain, public ::testing::WithParamInterface<HoardCase> {
protected:
    void SetUp() override
    {
        TheChain::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        top = WATCH_ROOT;  // built in place: g++ 12 misreads a concatenated temporary when sanitized
        top += "/tree";
        plain = WATCH_ROOT;
        plain += "/plain";
        hoard = top + "/hoard";
        guarded = top + "/guarded";
        std::filesystem::create_directories(hoard);
        std::filesystem::create_directories(guarded);
        for (int i = 0; i < BACKLOG; ++i) {
            std::ofstream(hoard + "/f" + std::to_string(i)) << "x";
        }
        std::ofstream(hoard + "/x.probe") << "";
        std::ofstream(guarded + "/secret") << "secret\n";
        std::ofstream(guarded + "/x.probe") << "";
        std::ofstream(plain) << "plain\n";
    }

    void TearDown() override
    {
        if (openers > 0) {
            kill(-openers, SIGKILL);
            waitpid(openers, nullptr, 0);
        }
        TheChain::TearDown();
    }


    std::string top;
    std::string plain;
    std::string hoard;
    std::string guarded;
    pid_t openers = -1;
};

TEST_P(ABacklog, NeverDecidesAnotherClientsFileNorHoldsAnUnwatchedOpen)
{
    ClientChild hoarder;
    ClientChild denier;
    // The hoarder answers nothing.
    ASSERT_TRUE(hoarder.start(GATED, GetParam().watchesTheDeniedFile ? top : hoard, ClientChild::HOLD));
    ASSERT_TRUE(hoarder.heard("ready", Millis(5000)));
    ASSERT_TRUE(denier.start(GATED, guarded, ClientChild::DENY));
    ASSERT_TRUE(denier.heard("ready", Millis(5000)));
    ASSERT_TRUE(awaitClientProbe(&hoarder, hoard));
    ASSERT_TRUE(awaitClientProbe(&denier, guarded));
    while (hoarder.heard("probe", Millis(100))) {
    }

    // The backlog: one opener per file, in a process group of their own; a byte on `started`
    // once every opener runs. The openers are subshells of a small shell, each opening its file
    // by a redirection: a fork of this (sanitized, large) test process costs tens of
    // milliseconds on a small machine, too slow to build the backlog before its first deadlines.
    int started[2];
    ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
    const std::string script = "i=0; while [ $i -lt " + std::to_string(BACKLOG) + " ]; do ( : < \"$0/f$i\" ) & " +
                               "i=$((i + 1)); done; printf s >&3; exec 3>&-; wait";
    openers = fork();
    ASSERT_NE(openers, -1);
    if (openers == 0) {
        setpgid(0, 0);
        close(started[0]);
        dup2(started[1], 3);
        execl("/bin/sh", "sh", "-c", script.c_str(), hoard.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(started[1]);
    setpgid(openers, openers);
    pollfd allStarted{started[0], POLLIN, 0};
    EXPECT_EQ(poll(&allStarted, 1, 60000), 1) << "the openers did not all start";
    close(started[0]);
    // Until the hoarder owes all it may (256 authorizations): the rest of the backlog waits for it
    // in the daemon, and it is asked nothing more until it answers.
    int asked = 0;
    while (asked < HOARDER_BOUND && hoarder.heard("event", Millis(5000))) {
        ++asked;
    }
    EXPECT_GE(asked, HOARDER_BOUND) << "the backlog never built up";

    const auto unwatchedStart = std::chrono::steady_clock::now();
    Actor unwatched = startOpen(plain, O_RDONLY);
    std::vector<Actor> denied;
    for (int i = 0; i < DENIED_OPENS; ++i) {
        denied.push_back(startOpen(guarded + "/secret", O_RDONLY));
    }
    int unwatchedError = -1;
    Millis unwatchedTook{0};
    ASSERT_TRUE(finishActor(&unwatched, Millis(10000), &unwatchedError, &unwatchedTook));
    (void)unwatchedStart;
    int deniedCount = 0;
    for (Actor& actor : denied) {
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(15000), &error)) << readWholeFile(DAEMON_LOG);
        deniedCount += error == EPERM ? 1 : 0;
    }
    printf("[figure] %s, backlog of %d: %d of %d opens of the denied file denied; unwatched open %lld ms\n", GetParam().name, asked,
           deniedCount, DENIED_OPENS, static_cast<long long>(unwatchedTook.count()));
    EXPECT_EQ(unwatchedError, 0);
    // Generous: it waits on nobody, so it never comes near a deadline.
    EXPECT_LT(unwatchedTook.count(), 2000) << "an unwatched open was held behind the backlog";
    EXPECT_EQ(deniedCount, DENIED_OPENS) << "another client's backlog let the denied file open\n"
                                         << readWholeFile(STANDIN_LOG).substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(Watches, ABacklog,
                         ::testing::Values(HoardCase{"own_folder", false}, HoardCase{"whole_tree", true}),
                         [](const ::testing::TestParamInfo<HoardCase>& row) { return std::string(row.param.name); });

}  // namespace
