// SPDX-License-Identifier: Apache-2.0
// Permission events: the daemon's answers, the first answer deciding, the deadline, and what
// happens to waiting processes when the daemon goes away or the table is full.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "standin_fixture.h"

namespace {

class AGatingStandIn : public ConnectedStandIn {
protected:
    void SetUp() override
    {
        ConnectedStandIn::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        file = watched("guarded");
        std::ofstream(file) << "secret\n";
    }

    // Starts an open of the guarded file and reads its report.
    Actor openAndAwaitReport(StandInReport* report)
    {
        Actor actor = startOpen(file, O_RDONLY);
        EXPECT_TRUE(nextReport(report, Millis(5000)));
        return actor;
    }

    std::string file;
};

struct AnswerCase {
    int16_t answer;
    int expectedErrno;
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& answer) { return out << "answer " << answer.answer; }

class AnAnswer : public AGatingStandIn, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnAnswer, DecidesTheWaitingOpen)
{
    registerAndSettle(20, GATED_OPEN, file);
    StandInReport report;
    Actor actor = openAndAwaitReport(&report);
    EXPECT_EQ(report.id, 20);
    EXPECT_NE(report.flags & EVENT_HAS_AUTH_ID, 0);
    EXPECT_GT(report.authId, 0);
    EXPECT_EQ(report.pid, actor.pid);
    EXPECT_EQ(report.path, file);

    int error = -1;
    EXPECT_FALSE(finishActor(&actor, Millis(200), &error)) << "the open must wait for the answer";
    ASSERT_EQ(daemon.answer(GetParam().answer, report.authId), 0);
    ASSERT_TRUE(finishActor(&actor, Millis(3000), &error));
    EXPECT_EQ(error, GetParam().expectedErrno);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnAnswer,
                         testing::Values(AnswerCase{FN_AUTH_ALLOW, 0}, AnswerCase{FN_AUTH_DENY, EPERM},
                                         AnswerCase{FN_AUTH_DEFAULT, 0}),
                         [](const testing::TestParamInfo<AnswerCase>& param) {
                             return std::to_string(param.param.answer);
                         });

struct OrderCase {
    int16_t first;
    int16_t second;
    int expectedErrno;
};

std::ostream& operator<<(std::ostream& out, const OrderCase& order) { return out << order.first << " then " << order.second; }

class TwoAnswers : public AGatingStandIn, public testing::WithParamInterface<OrderCase> {};

TEST_P(TwoAnswers, TheFirstDecides)
{
    // Two gated registrations of one path: one event, two reports, one authorization id.
    registerAndSettle(21, GATED_OPEN, file);
    registerAndSettle(22, GATED_OPEN, file);
    StandInReport first;
    StandInReport second;
    Actor actor = openAndAwaitReport(&first);
    ASSERT_TRUE(nextReport(&second, Millis(3000)));
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.authId, second.authId);

    ASSERT_EQ(daemon.answer(GetParam().first, first.authId), 0);
    ASSERT_EQ(daemon.answer(GetParam().second, second.authId), 0);
    int error = -1;
    ASSERT_TRUE(finishActor(&actor, Millis(3000), &error));
    EXPECT_EQ(error, GetParam().expectedErrno);
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoAnswers,
                         testing::Values(OrderCase{FN_AUTH_DENY, FN_AUTH_ALLOW, EPERM},
                                         OrderCase{FN_AUTH_ALLOW, FN_AUTH_DENY, 0}),
                         [](const testing::TestParamInfo<OrderCase>& param) {
                             return std::to_string(param.param.first) + "Then" +
                                    std::to_string(param.param.second);
                         });

TEST_F(AGatingStandIn, AllowsWhatNobodyAnswersAtTheDeadline)
{
    registerAndSettle(23, GATED_OPEN, file);
    StandInReport report;
    Actor actor = openAndAwaitReport(&report);
    int error = -1;
    Millis took{0};
    ASSERT_TRUE(finishActor(&actor, Millis(12000), &error, &took));
    EXPECT_EQ(error, 0);
    EXPECT_GE(took.count(), 4500);
    EXPECT_TRUE(logShows("got no answer within 5000 ms; allowed"));

    // A late answer for a decided id changes nothing and harms nothing.
    EXPECT_EQ(daemon.answer(FN_AUTH_DENY, report.authId), 0);
    Actor again = startOpen(file, O_RDONLY);
    ASSERT_TRUE(nextReport(&report, Millis(5000)));
    ASSERT_EQ(daemon.answer(FN_AUTH_ALLOW, report.authId), 0);
    ASSERT_TRUE(finishActor(&again, Millis(3000), &error));
    EXPECT_EQ(error, 0);
}

TEST_F(AGatingStandIn, AllowsEverythingPendingWhenTheDaemonDisconnects)
{
    registerAndSettle(24, GATED_OPEN, file);
    StandInReport report;
    Actor actor = openAndAwaitReport(&report);
    daemon.closeAll();
    int error = -1;
    Millis took{0};
    ASSERT_TRUE(finishActor(&actor, Millis(4000), &error, &took)) << readWholeFile(STANDIN_LOG);
    EXPECT_EQ(error, 0);
    EXPECT_LT(took.count(), 4000) << "released by the disconnect, not by the deadline";

    // Its registrations went with it: nothing waits any more.
    Actor later = startOpen(file, O_RDONLY);
    ASSERT_TRUE(finishActor(&later, Millis(2000), &error)) << readWholeFile(STANDIN_LOG);
    EXPECT_EQ(error, 0);
}

TEST_F(AGatingStandIn, ReportsWriteAndCloseOfAGatedRegistrationWithoutWaiting)
{
    registerAndSettle(25, EVENT_KIND_WRITE | EVENT_KIND_CLOSE_WRITE | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, file);
    Actor writer = startWrite(file, "changed\n");
    int error = -1;
    ASSERT_TRUE(finishActor(&writer, Millis(3000), &error));
    EXPECT_EQ(error, 0);
    StandInReport report;
    ASSERT_TRUE(nextReport(&report, Millis(3000)));
    EXPECT_NE(report.flags & (EVENT_KIND_WRITE | EVENT_KIND_CLOSE_WRITE), 0);
    EXPECT_EQ(report.flags & EVENT_HAS_AUTH_ID, 0);
}

TEST_F(AGatingStandIn, DeniesReadsAndExecutionsLikeOpens)
{
    const std::string program = watched("program");
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    chmod(program.c_str(), 0755);
    registerAndSettle(26, EVENT_KIND_EXEC | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, program);
    registerAndSettle(27, EVENT_KIND_READ | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, file);

    Actor reader = startRead(file);
    StandInReport report;
    ASSERT_TRUE(nextReport(&report, Millis(5000)));
    EXPECT_EQ(report.id, 27);
    EXPECT_EQ(report.flags & EVENT_KIND_MASK, EVENT_KIND_READ);
    ASSERT_EQ(daemon.answer(FN_AUTH_DENY, report.authId), 0);
    int error = -1;
    ASSERT_TRUE(finishActor(&reader, Millis(3000), &error));
    EXPECT_EQ(error, EPERM);

    Actor runner = startOpen(program, O_RDONLY);  // a plain open is no execution
    ASSERT_TRUE(finishActor(&runner, Millis(3000), &error));
    EXPECT_EQ(error, 0);
    const pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), "program", static_cast<char*>(nullptr));
        _exit(errno == EPERM ? 42 : 43);
    }
    ASSERT_TRUE(nextReport(&report, Millis(5000)));
    EXPECT_EQ(report.id, 26);
    EXPECT_EQ(report.flags & EVENT_KIND_MASK, EVENT_KIND_EXEC);
    ASSERT_EQ(daemon.answer(FN_AUTH_DENY, report.authId), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

// A gated open's process waits for the answer, so the stand-in reads its facts only for a
// registration that wants them, even while others (the settle sentinel's) want them in general.
// Each open comes in a fanotify read of its own; its process's facts cost two reads of
// /proc/<pid>/status more (each actor is a new process).
struct FactsCase {
    const char* name;
    int32_t process;  // EVENT_HAS_PROCESS or 0
};

class AGatedOpensFacts : public AGatingStandIn, public testing::WithParamInterface<FactsCase> {};

TEST_P(AGatedOpensFacts, AreReadOnlyWhenItsRegistrationWantsThem)
{
    const bool wanted = GetParam().process != 0;
    registerAndSettle(28, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH | GetParam().process, file);
    const long before = readCallsOf(standIn.pid());
    if (before < 0) {
        GTEST_SKIP() << "no /proc/<pid>/io here (task I/O accounting)";
    }
    constexpr int OPENS = 20;
    for (int i = 0; i < OPENS; ++i) {
        StandInReport report;
        Actor actor = openAndAwaitReport(&report);
        ASSERT_EQ(report.id, 28);
        EXPECT_EQ(report.pid, wanted ? actor.pid : -1);
        EXPECT_EQ(report.uid, wanted ? static_cast<int32_t>(getuid()) : -1);
        ASSERT_EQ(daemon.answer(FN_AUTH_ALLOW, report.authId), 0);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(3000), &error));
        EXPECT_EQ(error, 0);
    }
    const long reads = readCallsOf(standIn.pid()) - before;
    if (wanted) {
        EXPECT_GE(reads, OPENS * 2);
    } else {
        EXPECT_LT(reads, OPENS + OPENS / 2) << "facts read for a registration that does not want them";
    }
}

INSTANTIATE_TEST_SUITE_P(Registrations, AGatedOpensFacts,
                         testing::Values(FactsCase{"WithTheProcess", EVENT_HAS_PROCESS}, FactsCase{"WithoutIt", 0}),
                         [](const testing::TestParamInfo<FactsCase>& param) { return std::string(param.param.name); });

class AStandInWithAShortDeadline : public AGatingStandIn {
protected:
    std::vector<std::string> standInArguments() override { return {"--deadline", "300"}; }
};

TEST_F(AStandInWithAShortDeadline, AllowsWhatNobodyAnswersAtItsOwnDeadline)
{
    registerAndSettle(29, GATED_OPEN, file);
    StandInReport report;
    Actor actor = openAndAwaitReport(&report);
    int error = -1;
    Millis took{0};
    ASSERT_TRUE(finishActor(&actor, Millis(4000), &error, &took)) << "released well before the default deadline";
    EXPECT_EQ(error, 0);
    EXPECT_GE(took.count(), 250);
    EXPECT_TRUE(logShows("got no answer within 300 ms; allowed"));
}

class AnAuditingStandIn : public AGatingStandIn {
protected:
    // Long enough for the last open to be still pending when the stand-in is stopped.
    std::vector<std::string> standInArguments() override { return {"--audit", "--deadline", "1500"}; }

    // An open whose report is answered with `answers` in turn (none: left to the deadline); the
    // open's errno once it returned.
    int openAnswering(const std::vector<int16_t>& answers, int32_t* authId)
    {
        StandInReport report;
        Actor actor = openAndAwaitReport(&report);
        *authId = report.authId;
        for (const int16_t answer : answers) {
            EXPECT_EQ(daemon.answer(answer, report.authId), 0);
        }
        int error = -1;
        EXPECT_TRUE(finishActor(&actor, Millis(4000), &error));
        return error;
    }
};

TEST_F(AnAuditingStandIn, CountsTheAnswersOfEveryIdItAskedAndLogsThemAtExit)
{
    registerAndSettle(32, GATED_OPEN, file);
    int32_t id = 0;
    EXPECT_EQ(openAnswering({FN_AUTH_ALLOW}, &id), 0);                // answered once
    EXPECT_EQ(openAnswering({FN_AUTH_DENY, FN_AUTH_ALLOW}, &id), EPERM);  // more than once
    EXPECT_EQ(openAnswering({}, &id), 0);                             // at the deadline,
    EXPECT_EQ(daemon.answer(FN_AUTH_DENY, id), 0);                    // then answered late
    EXPECT_EQ(openAnswering({}, &id), 0);                             // at the deadline only
    EXPECT_EQ(daemon.answer(FN_AUTH_ALLOW, 77777), 0);                // never asked: not counted
    // One left pending: the disconnect at the stop allows it, unanswered.
    StandInReport report;
    Actor pending = openAndAwaitReport(&report);

    signalProcess(*standIn.child(), SIGTERM);
    StandInReport stop;
    while (daemon.readReport(&stop, Millis(3000)) && stop.function != FN_KERNEL_STOP) {
    }
    EXPECT_EQ(stop.function, FN_KERNEL_STOP);
    daemon.closeAll();
    int status = -1;
    ASSERT_TRUE(waitProcess(standIn.child(), Millis(5000), &status));
    int error = -1;
    ASSERT_TRUE(finishActor(&pending, Millis(3000), &error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(logShows("audit: asked 5, answered once 2, answered more than once 1, unanswered 2, "
                         "allowed at deadline 2"))
        << readWholeFile(STANDIN_LOG);
    EXPECT_TRUE(logShows("2 permission event(s) were allowed at their deadline"));
}

class AStandInWithATinyTable : public AGatingStandIn {
protected:
    std::vector<std::string> standInArguments() override { return {"--max-pending", "1"}; }
};

TEST_F(AStandInWithATinyTable, HoldsFurtherEventsBackUntilAnAnswerFreesRoom)
{
    registerAndSettle(28, GATED_OPEN, file);
    StandInReport report;
    Actor waiting = openAndAwaitReport(&report);
    Actor overflow = startOpen(file, O_RDONLY);
    int error = -1;
    EXPECT_FALSE(finishActor(&overflow, Millis(500), &error)) << "a full table must not let an open through unasked";
    EXPECT_TRUE(staysQuiet(Millis(100)));
    EXPECT_TRUE(logShows("holding file events back"));

    ASSERT_EQ(daemon.answer(FN_AUTH_DENY, report.authId), 0);
    ASSERT_TRUE(finishActor(&waiting, Millis(3000), &error));
    EXPECT_EQ(error, EPERM);
    // The freed place goes to the held event, which is asked like any other.
    StandInReport held;
    ASSERT_TRUE(nextReport(&held, Millis(3000)));
    EXPECT_EQ(held.pid, overflow.pid);
    EXPECT_NE(held.authId, report.authId);
    ASSERT_EQ(daemon.answer(FN_AUTH_DENY, held.authId), 0);
    ASSERT_TRUE(finishActor(&overflow, Millis(3000), &error));
    EXPECT_EQ(error, EPERM);
    EXPECT_TRUE(logShows("no file events held back any more"));
}

// The held opens leave the table at their deadlines, a third of the built-in one here: the rule
// is the same at any deadline, and AllowsWhatNobodyAnswersAtTheDeadline runs the built-in one.
class AStandInWithASmallTable : public AGatingStandIn {
protected:
    std::vector<std::string> standInArguments() override { return {"--max-pending", "8", "--deadline", "1500"}; }
};

TEST_F(AStandInWithASmallTable, KeepsOneRegistrationsDenyWhileAnotherHoldsManyOpensUnanswered)
{
    // Registration 30 stands for a client that never answers, 31 for one that denies.
    const std::string secret = watched("secret");
    std::ofstream(secret) << "secret\n";
    registerAndSettle(30, GATED_OPEN, file);
    registerAndSettle(31, GATED_OPEN, secret);
    std::vector<Actor> holders;
    for (int i = 0; i < 20; ++i) {
        holders.push_back(startOpen(file, O_RDONLY));
    }
    // The denied opens come well after every held one has been raised: their deadlines come
    // later, and the held ones' deadlines free the table for them first.
    ASSERT_TRUE(awaitBlockedInOpen(holders, Millis(10000)));
    std::this_thread::sleep_for(Millis(1000));
    std::vector<Actor> denied;
    for (int i = 0; i < 3; ++i) {
        denied.push_back(startOpen(secret, O_RDONLY));
    }
    int answered = 0;
    StandInReport report;
    const auto deadline = std::chrono::steady_clock::now() + Millis(15000);
    while (answered < 3 && std::chrono::steady_clock::now() < deadline) {
        // Quiet spells are expected: the denied opens are asked only once the table has room.
        if (nextReport(&report, Millis(500)) && report.id == 31) {
            EXPECT_EQ(daemon.answer(FN_AUTH_DENY, report.authId), 0);
            ++answered;
        }
    }
    EXPECT_EQ(answered, 3);
    for (Actor& actor : denied) {
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(10000), &error)) << readWholeFile(STANDIN_LOG);
        EXPECT_EQ(error, EPERM);
    }
    for (Actor& actor : holders) {
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(10000), &error));
        EXPECT_EQ(error, 0) << "nobody answered: allowed at the deadline";
    }
    EXPECT_TRUE(logShows("got no answer within 1500 ms; allowed"));
}

class AStandInWhoseDaemonReadsNothing : public AGatingStandIn {
protected:
    std::vector<std::string> standInArguments() override { return {"--deadline", "500"}; }
};

// While the daemon is connected, an event is never allowed without being asked: the gated open
// waits behind the full outbox well past its deadline, and goes only when the daemon does.
TEST_F(AStandInWhoseDaemonReadsNothing, HoldsAGatedOpenBackAndNeverAllowsItUnaskedWhileConnected)
{
    // Reports of about 2.8 kB each, more than the outbox and the socket take together.
    std::string deep = WATCH_ROOT;
    for (int level = 0; level < 11; ++level) {
        deep += "/" + std::string(250, static_cast<char>('a' + level));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    constexpr int FILES = 4000;
    for (int i = 0; i < FILES; ++i) {
        ASSERT_EQ(close(open((deep + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    }
    // Its report is at least as long as any of theirs, so it cannot slip into the last room left.
    const std::string guarded = deep + "/g99999";
    std::ofstream(guarded) << "secret\n";
    registerAndSettle(33, GATED_OPEN, guarded);
    registerAndSettle(34, EVENT_KIND_OPEN | EVENT_PATH_SCOPE | EVENT_HAS_PATH, deep);
    // The test's own opens are notifications: they never wait, and nobody reads their reports.
    for (int i = 0; i < FILES; ++i) {
        ASSERT_EQ(close(open((deep + "/f" + std::to_string(i)).c_str(), O_RDONLY)), 0);
    }
    ASSERT_TRUE(logShows("holding file events back", Millis(10000))) << readWholeFile(STANDIN_LOG);

    Actor gated = startOpen(guarded, O_RDONLY);
    int error = -1;
    Millis took{0};
    EXPECT_FALSE(finishActor(&gated, Millis(1500), &error, &took)) << "allowed at its deadline without being asked";
    // The daemon goes: what was held back is released.
    daemon.closeAll();
    ASSERT_TRUE(finishActor(&gated, Millis(5000), &error, &took)) << readWholeFile(STANDIN_LOG);
    EXPECT_EQ(error, 0);
    const std::string log = readWholeFile(STANDIN_LOG);
    const size_t start = log.rfind("serving the control");
    EXPECT_EQ(log.find("no room to ask", start), std::string::npos) << log.substr(start);
    EXPECT_EQ(log.find("got no answer", start), std::string::npos) << "it was never asked";
}

}  // namespace
