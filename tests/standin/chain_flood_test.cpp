// SPDX-License-Identifier: Apache-2.0
// A flood of opens through the whole chain: an unprivileged user's 1,000 threads open a file that
// one client denies, for longer than the stand-in's deadline. Not one open goes through, the
// denying client stays (its other denied file is denied throughout), and every open waits a
// bounded time. The figures are printed for the notes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "open_flood.h"

namespace {

constexpr int FLOOD_THREADS = 1000;
// Longer than the stand-in's deadline of 5 s: an open left to it would go through.
constexpr Millis FLOOD_LENGTH{6000};
constexpr int OTHER_OPENS = 20;

class AFlood : public TheChain {
protected:
    void SetUp() override
    {
        TheChain::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        folder = watched("flood");
        std::filesystem::create_directories(folder);
        chmod(folder.c_str(), 0755);
        secret = folder + "/secret";
        other = folder + "/other";
        for (const std::string& file : {secret, other}) {
            std::ofstream(file) << "secret\n";
            chmod(file.c_str(), 0644);
        }
    }

    // Opens `file` in an actor until it is denied: the registration is in force.
    static bool deniedNow(const std::string& file)
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            Actor actor = startOpen(file, O_RDONLY);
            int error = -1;
            if (!finishActor(&actor, Millis(6000), &error)) {
                killActor(&actor);
                return false;
            }
            if (error == EPERM) {
                return true;
            }
            usleep(100000);
        }
        return false;
    }

    std::string folder;
    std::string secret;
    std::string other;
};

TEST_F(AFlood, OfAnUnprivilegedUsersOpensOpensNoDeniedFileAndKeepsTheDenyingClient)
{
    // quorin-watch as the user runs it; its reports go nowhere, so it never waits on us.
    watches.push_back(startProcess({"/bin/sh", "-c", "exec \"$0\" --auth deny \"$1\" \"$2\" >/dev/null",
                                    watchProgram(), secret, other},
                                   false, "/run/watch.err"));
    const pid_t watch = watches.back().pid;
    ASSERT_TRUE(deniedNow(secret)) << readWholeFile("/run/watch.err") << readWholeFile(DAEMON_LOG);
    ASSERT_TRUE(deniedNow(other));

    // While the flood runs, the client's other file is opened now and then.
    auto flood = std::async(std::launch::async, [&] {
        FloodFigures figures;
        const std::string problem = floodOpens(secret, FLOOD_THREADS, FLOOD_LENGTH, WATCH_ROOT, &figures);
        return std::make_pair(problem, figures);
    });
    int otherDenied = 0;
    for (int i = 0; i < OTHER_OPENS; ++i) {
        usleep(static_cast<useconds_t>(FLOOD_LENGTH.count() * 1000 / OTHER_OPENS / 2));
        Actor actor = startOpen(other, O_RDONLY);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(15000), &error));
        otherDenied += error == EPERM ? 1 : 0;
    }
    const auto [problem, figures] = flood.get();
    ASSERT_EQ(problem, "");
    printf("[figure] %d unprivileged threads for %lld ms: %ld opens of the denied file went through, %ld denied, "
           "%ld failed otherwise; waits median %ld us, p99 %ld us, max %ld us; the other denied file denied %d of %d\n",
           FLOOD_THREADS, static_cast<long long>(FLOOD_LENGTH.count()), figures.opened, figures.refused,
           figures.failed, figures.medianUs, figures.p99Us, figures.maxUs, otherDenied, OTHER_OPENS);
    const std::string log = readWholeFile(DAEMON_LOG);
    EXPECT_EQ(figures.opened, 0) << log.substr(0, 3000);
    EXPECT_EQ(figures.failed, 0);
    EXPECT_GT(figures.refused, FLOOD_THREADS);
    EXPECT_EQ(otherDenied, OTHER_OPENS);
    // The client is kept: it still runs, nothing removed it, and it still denies.
    EXPECT_EQ(waitpid(watch, nullptr, WNOHANG), 0) << "quorin-watch ended: " << readWholeFile("/run/watch.err");
    EXPECT_EQ(log.find("removing it"), std::string::npos) << log.substr(0, 3000);
    EXPECT_TRUE(deniedNow(secret));
    // No open was left to the stand-in's deadline (it would have gone through): the waits are the
    // client's own pace, printed above; bench/relay_figures measures them.
}

}  // namespace
