// The real-time reader's budget: a stand-in that reads at real-time priority and uses more than
// its share of a processor over a window reads at normal priority for a while, and on for as long
// as the flood goes on, so that a flood of file events cannot make it a processor's own; one that
// stays within its share keeps it.

#include <sched.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kext/standin_state.h"

namespace {

using Clock = StandInClock;

// Spends `span` of wall time on this process's processor, or sleeping.
void spend(std::chrono::milliseconds span, bool busy)
{
    const auto until = Clock::now() + span;
    if (!busy) {
        std::this_thread::sleep_until(until);
        return;
    }
    volatile unsigned long spin = 0;
    while (Clock::now() < until) {
        spin = spin + 1;
    }
}

struct BudgetCase {
    const char* what;
    bool busy;
    bool rests;
};

class TheRealTimeReader : public testing::TestWithParam<BudgetCase> {};

TEST_P(TheRealTimeReader, RestsOnlyPastItsShare)
{
    StandIn standIn;
    // As though the registrations wanted it and it ran at real-time priority; the test process
    // itself stays at normal priority (the rest only ever lowers it).
    standIn.priority.factsWanted = true;
    standIn.priority.prompt = true;
    budgetRealTime(&standIn, Clock::now());
    spend(REAL_TIME_WINDOW + std::chrono::milliseconds(20), GetParam().busy);
    const auto now = Clock::now();
    budgetRealTime(&standIn, now);
    EXPECT_EQ(standIn.priority.restUntil != Clock::time_point{}, GetParam().rests) << GetParam().what;
    EXPECT_EQ(standIn.priority.prompt, !GetParam().rests) << GetParam().what;
    EXPECT_EQ(standIn.priority.rests, GetParam().rests ? 1u : 0u) << GetParam().what;
    EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
}

// Spends `span` busy or asleep while the loop's turns look at the budget every few milliseconds.
void spendInTurns(StandIn* standIn, std::chrono::milliseconds span, bool busy)
{
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        spend(std::chrono::milliseconds(5), busy);
        budgetRealTime(standIn, Clock::now());
    }
}

// A flood that outlasts the rest keeps the reader at normal priority window after window; the
// first window within the share after it gives the real-time priority back.
TEST(TheRealTimeReaderAtRest, StaysThereWhileTheFloodGoesOnAndNoLonger)
{
    StandIn standIn;
    standIn.priority.factsWanted = true;
    standIn.priority.prompt = true;
    // Its return to real-time priority is refused, so that this test process stays at normal
    // priority; the rest's end shows all the same.
    standIn.priority.promptRefused = true;
    budgetRealTime(&standIn, Clock::now());
    spendInTurns(&standIn, REAL_TIME_WINDOW + std::chrono::milliseconds(20), true);
    ASSERT_NE(standIn.priority.restUntil, Clock::time_point{});
    spendInTurns(&standIn, REAL_TIME_REST + 2 * REAL_TIME_WINDOW, true);
    EXPECT_NE(standIn.priority.restUntil, Clock::time_point{}) << "back at real-time priority under the flood";
    EXPECT_EQ(standIn.priority.rests, 1u) << "one rest, prolonged";
    spendInTurns(&standIn, 2 * REAL_TIME_WINDOW, false);
    EXPECT_EQ(standIn.priority.restUntil, Clock::time_point{}) << "still resting after the flood";
    EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
}

INSTANTIATE_TEST_SUITE_P(Shares, TheRealTimeReader,
                         testing::Values(BudgetCase{"a whole processor", true, true},
                                         BudgetCase{"next to nothing", false, false}),
                         [](const testing::TestParamInfo<BudgetCase>& param) {
                             return std::string(param.param.rests ? "Rests" : "Keeps") + std::to_string(param.index);
                         });

}  // namespace
