// SPDX-License-Identifier: Apache-2.0
// A registered file through the stand-in alone: the daemon is asked once for each open of it,
// under its own name or another one (hard links, also in a folder that the stand-in leaves out
// of the kernel's events), and the report names the file as it was registered.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "standin_fixture.h"

namespace {

class ARegisteredFileWithLinks : public ConnectedStandIn {
protected:
    void SetUp() override
    {
        ConnectedStandIn::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::filesystem::create_directories(watched("other"));
        std::ofstream(file) << "secret\n";
        std::ofstream(watched("other/plain")) << "plain\n";
        for (const std::string& link : {sameFolderLink, otherFolderLink}) {
            ASSERT_EQ(::link(file.c_str(), link.c_str()), 0) << link;
        }
    }

    const std::string file = watched("guarded");
    const std::string sameFolderLink = watched("same-folder-link");
    const std::string otherFolderLink = watched("other/link");
};

TEST_F(ARegisteredFileWithLinks, IsAskedForOnceUnderEachName)
{
    registerAndSettle(20, GATED_OPEN, file);
    // The other folder's first event leaves it out of the kernel's events from then on.
    for (int i = 0; i < 2; ++i) {
        Actor plain = startOpen(watched("other/plain"), O_RDONLY);
        int error = -1;
        ASSERT_TRUE(finishActor(&plain, Millis(3000), &error));
        EXPECT_EQ(error, 0);
    }
    EXPECT_TRUE(staysQuiet(Millis(200)));

    for (const std::string& name : {file, sameFolderLink, otherFolderLink}) {
        Actor actor = startOpen(name, O_RDONLY);
        StandInReport report;
        ASSERT_TRUE(nextReport(&report, Millis(5000))) << name;
        EXPECT_EQ(report.id, 20) << name;
        EXPECT_EQ(report.path, file) << name;
        EXPECT_EQ(report.pid, actor.pid) << name;
        ASSERT_GT(report.authId, 0) << name;
        int error = -1;
        EXPECT_FALSE(finishActor(&actor, Millis(200), &error)) << name << ": the open must wait for the answer";
        ASSERT_EQ(daemon.answer(FN_AUTH_DENY, report.authId), 0);
        ASSERT_TRUE(finishActor(&actor, Millis(3000), &error)) << name;
        EXPECT_EQ(error, EPERM) << name;
        EXPECT_TRUE(staysQuiet(Millis(300))) << name << ": asked more than once";
    }
}

TEST_F(ARegisteredFileWithLinks, RaisesOneEventAnOpenNotOneInEachGroup)
{
    // Each open that waits for its answer comes in a fanotify read of its own, and the acting
    // process's facts cost two more reads of /proc/<pid>/status (the settle sentinel wants them,
    // and each actor is a new process): three reads an open. An event raised in both groups adds
    // a fanotify read, and facts read twice more, to every open.
    registerAndSettle(20, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, file);
    const long before = readCallsOf(standIn.pid());
    if (before < 0) {
        GTEST_SKIP() << "no /proc/<pid>/io here (task I/O accounting)";
    }
    constexpr int OPENS = 20;
    for (int i = 0; i < OPENS; ++i) {
        Actor actor = startOpen(file, O_RDONLY);
        StandInReport report;
        ASSERT_TRUE(nextReport(&report, Millis(5000)));
        ASSERT_EQ(daemon.answer(FN_AUTH_ALLOW, report.authId), 0);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(3000), &error));
        EXPECT_EQ(error, 0);
    }
    EXPECT_LT(readCallsOf(standIn.pid()) - before, OPENS * 3 + OPENS / 2) << "an open raises an event in both groups";
}

TEST_F(ARegisteredFileWithLinks, ReachesASubtreeAboveItTooInTheSameEvent)
{
    // The main group leaves the file's permission events to the file group, which must then
    // find the subtree's registration by the path as well.
    registerAndSettle(30, EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH | EVENT_PATH_SCOPE, WATCH_ROOT);
    registerAndSettle(20, GATED_OPEN, file);
    Actor actor = startOpen(file, O_RDONLY);
    StandInReport first;
    StandInReport second;
    ASSERT_TRUE(nextReport(&first, Millis(5000)));
    ASSERT_TRUE(nextReport(&second, Millis(5000)));
    // In the order of registration, one authorization for both.
    EXPECT_EQ(first.id, 30);
    EXPECT_EQ(second.id, 20);
    EXPECT_EQ(first.authId, second.authId);
    ASSERT_EQ(daemon.answer(FN_AUTH_DENY, first.authId), 0);
    int error = -1;
    ASSERT_TRUE(finishActor(&actor, Millis(3000), &error));
    EXPECT_EQ(error, EPERM);
    EXPECT_TRUE(staysQuiet(Millis(300)));
}

TEST_F(ARegisteredFileWithLinks, IsReportedWithoutWaitingUnderAnotherNameOnceItsRegistrationAsksNoMore)
{
    registerAndSettle(20, GATED_OPEN, file);
    ASSERT_EQ(daemon.modifyEvent(20, EVENT_KIND_OPEN | EVENT_HAS_PATH), 0);
    settle();
    for (const std::string& name : {otherFolderLink, file}) {
        Actor actor = startOpen(name, O_RDONLY);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(3000), &error)) << name;
        EXPECT_EQ(error, 0) << name;
        StandInReport report;
        ASSERT_TRUE(nextReport(&report, Millis(3000))) << name;
        EXPECT_EQ(report.id, 20) << name;
        EXPECT_EQ(report.path, file) << name;
        EXPECT_EQ(report.flags & EVENT_HAS_AUTH_ID, 0) << name;
        EXPECT_TRUE(staysQuiet(Millis(300))) << name << ": reported more than once";
    }
}

TEST_F(ARegisteredFileWithLinks, IsNoLongerAskedForUnderAnyNameOnceDeregistered)
{
    registerAndSettle(20, GATED_OPEN, file);
    ASSERT_EQ(daemon.deregisterEvent(20), 0);
    settle();
    for (const std::string& name : {file, otherFolderLink}) {
        Actor actor = startOpen(name, O_RDONLY);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(3000), &error)) << name;
        EXPECT_EQ(error, 0) << name;
    }
    EXPECT_TRUE(staysQuiet(Millis(300)));
}

}  // namespace
