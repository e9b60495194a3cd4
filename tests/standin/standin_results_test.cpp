// The stand-in's answer to each registration and modification: in force, or refused with
// nothing of it left behind, in the order the daemon sent them.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "messages/array_list.h"
#include "standin_fixture.h"

namespace {

constexpr int32_t GATED_OPEN = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PROCESS | EVENT_HAS_PATH | EVENT_PATH_SCOPE;

using RegistrationAnswers = ConnectedStandIn;

TEST_F(RegistrationAnswers, AreAnnouncedInTheHandshake)
{
    EXPECT_EQ(daemon.features() & KEXT_FEATURE_REGISTRATION_RESULTS, KEXT_FEATURE_REGISTRATION_RESULTS);
}

// The heartbeat is announced with the registration answers, and an idle stand-in sends it at
// least every period: over a quiet second the daemon hears several.
TEST_F(RegistrationAnswers, ComeWithAHeartbeatThatAnIdleStandInKeeps)
{
    EXPECT_EQ(daemon.features() & KEXT_FEATURE_HEARTBEAT, KEXT_FEATURE_HEARTBEAT);
    const int before = daemon.heartbeats();
    EXPECT_TRUE(daemon.staysQuiet(Millis(1000)));
    EXPECT_GE(daemon.heartbeats() - before, 2) << readWholeFile(STANDIN_LOG);
}

TEST_F(RegistrationAnswers, ComeForEveryChangeInTheOrderSent)
{
    const std::string top = watched("top");
    std::filesystem::create_directories(top);
    ASSERT_EQ(daemon.registerEvent(1, GATED_OPEN, top), 0);
    ASSERT_EQ(daemon.registerEvent(2, GATED_OPEN, "relative/path"), 0);
    ASSERT_EQ(daemon.registerEvent(3, GATED_OPEN, "/proc/self"), 0);
    ASSERT_EQ(daemon.modifyEvent(1, GATED_OPEN | EVENT_KIND_READ), 0);
    ASSERT_EQ(daemon.modifyEvent(3, GATED_OPEN), 0);   // refused before: unknown now
    ASSERT_EQ(daemon.modifyEvent(77, GATED_OPEN), 0);  // never registered
    ASSERT_EQ(daemon.sendIntMessage(FN_REGISTER_EVENT, 5), 0);  // malformed
    ASSERT_EQ(daemon.registerEvent(4, EVENT_KIND_OPEN | EVENT_HAS_PATH, top + "/not-yet"), 0);
    ASSERT_TRUE(daemon.awaitResults(8, Millis(5000))) << readWholeFile(STANDIN_LOG);
    const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 0},  {2, -1},  {3, -1}, {1, 0},
                                                               {3, -1}, {77, -1}, {-1, -1}, {4, 0}};
    EXPECT_EQ(daemon.results(), expected);
    // Their withdrawals go without a word; an unknown one is still said.
    ASSERT_EQ(daemon.deregisterEvent(2), 0);
    ASSERT_EQ(daemon.deregisterEvent(3), 0);
    ASSERT_EQ(daemon.deregisterEvent(88), 0);
    EXPECT_TRUE(logShows("deregistered unknown registration 88"));
    const std::string log = readWholeFile(STANDIN_LOG);
    EXPECT_EQ(log.find("deregistered unknown registration 2"), std::string::npos);
    EXPECT_EQ(log.find("deregistered unknown registration 3"), std::string::npos);
}

// A refused registration leaves nothing of itself: its id registered again where it can be
// watched is in force like any other, and its withdrawal then is a withdrawal like any other.
TEST_F(RegistrationAnswers, RefusedIdCanBeRegisteredAgain)
{
    const std::string top = watched("top");
    std::filesystem::create_directories(top);
    std::ofstream(top + "/file") << "data\n";
    ASSERT_EQ(daemon.registerEvent(3, GATED_OPEN, "/proc/self"), 0);
    ASSERT_EQ(daemon.registerEvent(3, GATED_OPEN & ~EVENT_HAS_AUTH_ID, top), 0);
    ASSERT_TRUE(daemon.awaitResults(2, Millis(5000)));
    EXPECT_EQ(daemon.results(), (std::vector<std::pair<int32_t, int32_t>>{{3, -1}, {3, 0}}));
    settle();
    Actor actor = startOpen(top + "/file", O_RDONLY);
    StandInReport report;
    ASSERT_TRUE(nextReport(&report, Millis(5000)));
    EXPECT_EQ(report.id, 3);
    int error = -1;
    ASSERT_TRUE(finishActor(&actor, Millis(3000), &error));
    ASSERT_EQ(daemon.deregisterEvent(3), 0);
    ASSERT_EQ(daemon.deregisterEvent(3), 0);
    EXPECT_TRUE(logShows("deregistered unknown registration 3"));
}

}  // namespace
