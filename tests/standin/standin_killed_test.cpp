// A stand-in killed at any instant never hangs in the kernel: whatever its openers wait for (an
// event of its filesystem mark, of a registered file's inode mark, under a name in a folder its
// ignore marks leave out), its death releases them and it is gone.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "standin_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 50;

class AKilledStandIn : public ConnectedStandIn {
protected:
    // The daemon never answers: every gated open waits until the stand-in dies.
    std::vector<std::string> standInArguments() override { return {"--deadline", "600000"}; }

    void SetUp() override
    {
        ConnectedStandIn::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::filesystem::create_directories(watched("tree"));
        std::filesystem::create_directories(watched("unwatched"));
        std::ofstream(guarded) << "secret\n";
        std::ofstream(treeFile) << "data\n";
        std::ofstream(plain) << "plain\n";
        ASSERT_EQ(link(guarded.c_str(), ignoredLink.c_str()), 0);
    }

    // Marks of every kind: a file (its inode in the file group, ignored by the main group), a
    // folder below which events come through the filesystem mark, and an unwatched folder that
    // gets an ignore mark once an open there has shown that nothing reaches it.
    void markEverything()
    {
        registerAndSettle(1, GATED_OPEN, guarded);
        registerAndSettle(2, GATED_OPEN | EVENT_PATH_SCOPE, watched("tree"));
        for (int i = 0; i < 2; ++i) {
            Actor actor = startOpen(plain, O_RDONLY);
            int error = -1;
            ASSERT_TRUE(finishActor(&actor, Millis(3000), &error));
        }
    }

    const std::string guarded = watched("guarded");
    const std::string treeFile = watched("tree/file");
    const std::string plain = watched("unwatched/plain");
    const std::string ignoredLink = watched("unwatched/link");
};

TEST_F(AKilledStandIn, AtAnyInstantLeavesNoProcessHanging)
{
    std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    int wedged = 0;
    int openersLeftWaiting = 0;
    int killsWhileAllWait = 0;
    for (int round = 0; round < ROUNDS && !HasFatalFailure(); ++round) {
        if (round > 0) {
            daemon.closeAll();
            sentinelId = 0;
            ASSERT_TRUE(standIn.start(standInArguments())) << readWholeFile(STANDIN_LOG);
            ASSERT_EQ(daemon.connectFully(), 0);
        }
        markEverything();
        std::vector<Actor> openers;
        for (const std::string& path : {guarded, ignoredLink, treeFile, guarded, ignoredLink, treeFile}) {
            openers.push_back(startOpen(path, O_RDONLY));
        }
        // Every other kill comes once all openers wait; the rest at any instant from before the
        // first opener's event to well after the last one's.
        if (round % 2 == 0) {
            ASSERT_TRUE(awaitBlockedInOpen(openers, Millis(5000))) << readWholeFile(STANDIN_LOG);
            ++killsWhileAllWait;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
        const pid_t pid = standIn.pid();
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        const bool gone = reapedWithin(pid, Millis(3000));
        if (!gone) {
            ++wedged;
            fprintf(stderr, "[test] round %d: the killed stand-in is still there in state %c\n", round,
                    processState(pid));
        }
        const auto deadline = Clock::now() + Millis(3000);
        for (Actor& opener : openers) {
            int error = -1;
            const auto left = std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
            if (!gone || !finishActor(&opener, left, &error)) {
                openersLeftWaiting += gone;
                // Killing the openers frees a stand-in that hangs.
                killActor(&opener);
            }
        }
        ASSERT_TRUE(reapedWithin(pid, Millis(5000)));
        standIn.child()->pid = -1;
    }
    EXPECT_EQ(wedged, 0) << "of " << ROUNDS << " kills, " << killsWhileAllWait << " of them while every opener waited";
    EXPECT_EQ(openersLeftWaiting, 0);
}

}  // namespace
