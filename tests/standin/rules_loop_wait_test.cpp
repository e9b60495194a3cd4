// The loop's wait: what it finds is told per named slot; a slot's interest follows what the loop
// asks for at each turn; a connection of a new session on the number of a closed one is waited on
// (its registration went with the closed one's file); and the taken-over groups, polled beside
// the slots, are found in the same wait as they.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "kext/loop_wait.h"

namespace {

// A pipe whose read end is readable once `fill` has written a byte.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read.reset(ends[0]);
            write.reset(ends[1]);
        }
    }
    void fill() { ASSERT_EQ(::write(write.get(), "x", 1), 1); }
};

TEST(TheLoopWait, TellsEachSlotWhatWasFoundThereAndNothingForTheRest)
{
    LoopWait wait;
    Pipe signals;
    Pipe group;
    Pipe daemon;
    group.fill();
    wait.watch(LoopSlot::Signals, signals.read.get(), POLLIN);
    wait.watch(LoopSlot::MainGroup, group.read.get(), POLLIN);
    wait.watch(LoopSlot::DaemonSend, daemon.read.get(), POLLIN, 1);
    ASSERT_EQ(wait.wait(1000), 1);
    EXPECT_TRUE(wait.ready(LoopSlot::MainGroup) & POLLIN);
    EXPECT_EQ(wait.ready(LoopSlot::Signals), 0);
    EXPECT_EQ(wait.ready(LoopSlot::DaemonSend), 0);
    EXPECT_EQ(wait.ready(LoopSlot::FileGroup), 0) << "an empty slot";

    // A slot left readable is found again at the next wait (level-triggered, as poll is).
    ASSERT_EQ(wait.wait(1000), 1);
    EXPECT_TRUE(wait.ready(LoopSlot::MainGroup) & POLLIN);
}

TEST(TheLoopWait, FollowsASlotsInterestAndItsEmptying)
{
    LoopWait wait;
    Pipe group;
    group.fill();
    // Held events at their bound: the group is left unread though it is readable.
    wait.watch(LoopSlot::MainGroup, group.read.get(), 0);
    EXPECT_EQ(wait.wait(50), 0);
    EXPECT_EQ(wait.ready(LoopSlot::MainGroup), 0);
    wait.watch(LoopSlot::MainGroup, group.read.get(), POLLIN);
    ASSERT_EQ(wait.wait(1000), 1);
    EXPECT_TRUE(wait.ready(LoopSlot::MainGroup) & POLLIN);
    // Emptied: the descriptor, still open and readable, is waited on no more.
    wait.watch(LoopSlot::MainGroup, -1, POLLIN);
    EXPECT_EQ(wait.wait(50), 0);
    EXPECT_EQ(wait.ready(LoopSlot::MainGroup), 0);
}

TEST(TheLoopWait, WaitsOnANewSessionsConnectionOnTheNumberOfAClosedOne)
{
    LoopWait wait;
    auto first = std::make_unique<Pipe>();
    const int number = first->read.get();
    wait.watch(LoopSlot::DaemonSend, number, POLLIN, 0);
    EXPECT_EQ(wait.wait(20), 0);
    // The session ends with its connection; the next one's comes on the same number.
    first.reset();
    Pipe second;
    if (second.read.get() != number) {
        ASSERT_EQ(dup3(second.read.get(), number, O_CLOEXEC), number);
        second.read.reset(number);
    }
    second.fill();
    wait.watch(LoopSlot::DaemonSend, number, POLLIN, 1);
    ASSERT_EQ(wait.wait(1000), 1) << "the new session's connection must be waited on";
    EXPECT_TRUE(wait.ready(LoopSlot::DaemonSend) & POLLIN);
}

TEST(TheLoopWait, FindsTakenOverGroupsBesideTheSlotsInOneWait)
{
    LoopWait wait;
    Pipe group;
    Pipe takenQuiet;
    Pipe takenReady;
    group.fill();
    takenReady.fill();
    wait.watch(LoopSlot::MainGroup, group.read.get(), POLLIN);
    wait.clearTakenOver();
    ASSERT_TRUE(wait.watchTakenOver(takenQuiet.read.get(), POLLIN));
    ASSERT_TRUE(wait.watchTakenOver(takenReady.read.get(), POLLIN));
    ASSERT_EQ(wait.wait(1000), 2);
    EXPECT_TRUE(wait.ready(LoopSlot::MainGroup) & POLLIN);
    std::vector<int> found;
    wait.forEachReadyTakenOver([&](int fd) { found.push_back(fd); });
    EXPECT_EQ(found, std::vector<int>{takenReady.read.get()});

    // Past the limit a group is refused, and the wait goes on with those it has.
    wait.clearTakenOver();
    for (int count = 0; count < TAKEN_OVER_POLL_LIMIT; ++count) {
        ASSERT_TRUE(wait.watchTakenOver(takenQuiet.read.get(), POLLIN));
    }
    EXPECT_FALSE(wait.watchTakenOver(takenReady.read.get(), POLLIN));
    ASSERT_EQ(wait.wait(1000), 1);
    found.clear();
    wait.forEachReadyTakenOver([&](int fd) { found.push_back(fd); });
    EXPECT_TRUE(found.empty());
}

}  // namespace
