// SPDX-License-Identifier: Apache-2.0
// Registration changes behind a long withdrawal: the daemon's answers decide at once, the changes
// keep their order among themselves, and an event that comes while a withdrawal waits its turn is
// judged by the registrations as the daemon has them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "standin_fixture.h"

namespace {

constexpr int32_t NOTIFIED_OPEN = EVENT_KIND_OPEN | EVENT_HAS_PROCESS | EVENT_HAS_PATH;
constexpr int32_t NOTIFIED_WRITE = EVENT_KIND_WRITE | EVENT_HAS_PATH;
// Registrations of files of their own: withdrawing each takes a mark off its inode, so that
// withdrawing them all takes a while.
constexpr int FILLERS = 20000;
constexpr int32_t FIRST_FILLER_ID = 100000;

void makeEmptyFile(const std::string& path)
{
    ASSERT_EQ(close(open(path.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
}

class AStandInWithManyRegistrations : public ConnectedStandIn {
protected:
    void SetUp() override
    {
        ConnectedStandIn::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const std::string folder = watched("fillers");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        for (int i = 0; i < FILLERS; ++i) {
            const std::string path = folder + "/" + std::to_string(i);
            ASSERT_EQ(close(open(path.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
            ASSERT_EQ(daemon.registerEvent(FIRST_FILLER_ID + i, NOTIFIED_OPEN, path), 0);
        }
        gate = watched("gate");
        probe = watched("probe");
        for (const std::string& file : {gate, probe}) {
            std::ofstream(file) << "x\n";
        }
    }

    void withdrawFillers()
    {
        for (int i = 0; i < FILLERS; ++i) {
            ASSERT_EQ(daemon.deregisterEvent(FIRST_FILLER_ID + i), 0);
        }
    }

    // The ids of the reports of one open of `path` by an actor, until `last` came or nothing more.
    std::vector<int32_t> reportedIds(const std::string& path, int32_t last)
    {
        Actor actor = startOpen(path, O_RDONLY);
        std::vector<int32_t> ids;
        StandInReport report;
        while (nextReport(&report, Millis(400))) {
            if (report.pid != actor.pid) {
                continue;
            }
            ids.push_back(report.id);
            if (report.id == last) {
                break;
            }
        }
        int error = -1;
        EXPECT_TRUE(finishActor(&actor, Millis(5000), &error));
        return ids;
    }

    bool logHas(const std::string& text)
    {
        const std::string log = readWholeFile(STANDIN_LOG);
        const size_t start = log.rfind("serving the control");
        return log.find(text, start == std::string::npos ? 0 : start) != std::string::npos;
    }

    std::string gate;
    std::string probe;
};

TEST_F(AStandInWithManyRegistrations, AppliesAnAnswerSentBehindALongWithdrawalBeforeWorkingThroughIt)
{
    registerAndSettle(1, GATED_OPEN, gate);
    StandInReport report;
    Actor actor = startOpen(gate, O_RDONLY);
    ASSERT_TRUE(nextReport(&report, Millis(5000)));
    ASSERT_EQ(report.id, 1);
    withdrawFillers();
    // Applied only once every withdrawal before it has been.
    const std::string late = watched("late");
    makeEmptyFile(late);
    ASSERT_EQ(daemon.registerEvent(2, NOTIFIED_OPEN, late), 0);
    ASSERT_EQ(daemon.answer(FN_AUTH_DENY, report.authId), 0);

    int error = -1;
    ASSERT_TRUE(finishActor(&actor, Millis(10000), &error));
    EXPECT_EQ(error, EPERM) << "the deny decides, not the deadline";
    EXPECT_FALSE(logHas("registration 2: ")) << "the answer waited for the withdrawals before it";

    settle();
    EXPECT_TRUE(logHas("registration 2: "));
    EXPECT_EQ(reportedIds(late, 2), std::vector<int32_t>{2});
    EXPECT_TRUE(reportedIds(watched("fillers/0"), -1).empty()) << "withdrawn";
    EXPECT_TRUE(reportedIds(watched("fillers/" + std::to_string(FILLERS - 1)), -1).empty()) << "withdrawn";
}

TEST_F(AStandInWithManyRegistrations, JudgesAnEventByTheRegistrationsLeftWhileAWithdrawalWaitsItsTurn)
{
    ASSERT_EQ(daemon.registerEvent(3, GATED_OPEN, probe), 0);
    ASSERT_EQ(daemon.registerEvent(10, GATED_OPEN, gate), 0);  // withdrawn below
    registerAndSettle(11, GATED_OPEN, gate);  // stays

    // The answer to the probe's open comes behind the withdrawals: once the probe's open is
    // decided, the stand-in has read them all, and works through them.
    StandInReport report;
    Actor first = startOpen(probe, O_RDONLY);
    ASSERT_TRUE(nextReport(&report, Millis(5000)));
    ASSERT_EQ(report.id, 3);
    withdrawFillers();
    ASSERT_EQ(daemon.deregisterEvent(10), 0);
    ASSERT_EQ(daemon.answer(FN_AUTH_ALLOW, report.authId), 0);
    int error = -1;
    ASSERT_TRUE(finishActor(&first, Millis(10000), &error));
    ASSERT_EQ(error, 0);

    Actor second = startOpen(gate, O_RDONLY);
    std::vector<int32_t> ids;
    int32_t keptAuthId = -1;
    while (keptAuthId < 0 && nextReport(&report, Millis(5000))) {
        ids.push_back(report.id);
        if (report.id == 11) {
            keptAuthId = report.authId;
        }
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 10), 0) << "the withdrawn registration reaches no event";
    ASSERT_GT(keptAuthId, 0) << "the registration that stays still gates";
    ASSERT_EQ(daemon.answer(FN_AUTH_DENY, keptAuthId), 0);
    ASSERT_TRUE(finishActor(&second, Millis(5000), &error));
    EXPECT_EQ(error, EPERM);

    settle();
    Actor third = startOpen(gate, O_RDONLY);
    ASSERT_TRUE(nextReport(&report, Millis(5000)));
    EXPECT_EQ(report.id, 11);
    ASSERT_EQ(daemon.answer(FN_AUTH_ALLOW, report.authId), 0);
    ASSERT_TRUE(finishActor(&third, Millis(5000), &error));
    EXPECT_TRUE(staysQuiet(Millis(300)));
}

// One file's registration changes, sent together behind the withdrawal of the fillers, and the
// registrations an open of the file reaches once they have all been applied.
struct ChangeSequence {
    const char* name;
    std::vector<std::string> changes;  // "register ID FLAGS", "modify ID FLAGS", "withdraw ID"
    std::vector<int32_t> reached;
};

std::ostream& operator<<(std::ostream& out, const ChangeSequence& sequence) { return out << sequence.name; }

int32_t flagsNamed(const std::string& name)
{
    return name == "open" ? NOTIFIED_OPEN : NOTIFIED_WRITE;
}

const std::vector<ChangeSequence> SEQUENCES = {
    {"registered_then_withdrawn", {"register 20 open", "withdraw 20"}, {}},
    {"withdrawn_then_registered_again", {"register 21 open", "withdraw 21", "register 21 open"}, {21}},
    {"modified_away_and_back", {"register 22 open", "modify 22 write", "modify 22 open"}, {22}},
    {"modified_away", {"register 23 open", "modify 23 open", "modify 23 write"}, {}},
    {"replaced_by_its_id", {"register 24 write", "register 24 open"}, {24}},
    {"one_of_two_withdrawn", {"register 25 open", "register 26 open", "withdraw 25"}, {26}},
};

TEST_F(AStandInWithManyRegistrations, AppliesRegistrationChangesInTheOrderTheyCame)
{
    settle();
    withdrawFillers();
    std::vector<std::string> files;
    for (const ChangeSequence& sequence : SEQUENCES) {
        files.push_back(watched(sequence.name));
        makeEmptyFile(files.back());
        for (const std::string& change : sequence.changes) {
            const size_t space = change.find(' ');
            const size_t second = change.find(' ', space + 1);
            const std::string verb = change.substr(0, space);
            const int32_t id = std::stoi(change.substr(space + 1, second - space - 1));
            const std::string flags = second == std::string::npos ? "" : change.substr(second + 1);
            if (verb == "register") {
                ASSERT_EQ(daemon.registerEvent(id, flagsNamed(flags), files.back()), 0);
            } else if (verb == "modify") {
                ASSERT_EQ(daemon.modifyEvent(id, flagsNamed(flags)), 0);
            } else {
                ASSERT_EQ(daemon.deregisterEvent(id), 0);
            }
        }
    }
    settle();
    for (size_t i = 0; i < SEQUENCES.size(); ++i) {
        const ChangeSequence& sequence = SEQUENCES[i];
        std::vector<int32_t> ids = reportedIds(files[i], -1);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, sequence.reached) << sequence;
    }
    EXPECT_FALSE(logHas("unknown registration")) << readWholeFile(STANDIN_LOG);
}

}  // namespace
