// SPDX-License-Identifier: Apache-2.0
// Reports of file activity: which events reach which registration, and what the reports carry.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <set>

#include "standin_fixture.h"

namespace {

class AConnectedStandIn : public ConnectedStandIn {
protected:
    // Reads reports until one for `id` holds every bit of `kinds`, or nothing comes for a while.
    bool awaitKinds(int32_t id, int32_t kinds, StandInReport* report)
    {
        // Kinds add up over several reports, since one action may be reported in pieces. Waiting
        // for WRITE, a first report with only OPEN leaves seen without the WRITE bit and reading
        // goes on. On success the caller holds the report that completed the set, which need not
        // carry the earlier kinds. Reports read on the way, also those for other ids, are gone.
        // The three seconds count anew for each report, so they don't limit the whole wait.
        int32_t seen = 0;
        while (nextReport(report, Millis(3000))) {
            if (report->function == FN_EVENT && report->id == id) {
                seen |= report->flags & EVENT_KIND_MASK;
                if ((seen & kinds) == kinds) {
                    return true;
                }
            }
        }
        return false;
    }

    static void makeFile(const std::string& path, const std::string& text = "content\n")
    {
        // The temporary stream is closed at the end of this statement, so the file is complete and
        // its events are over before a later registration.
        std::ofstream(path) << text;
    }
};

struct PresenceCase {
    const char* name;
    int32_t presence;
    int32_t elements;  // id, flags, then what the bits ask for
};

// Lets a failing test print the name of its case instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const PresenceCase& layout) { return out << layout.name; }

class ReportLayout : public AConnectedStandIn, public testing::WithParamInterface<PresenceCase> {};

TEST_P(ReportLayout, CarriesWhatThePresenceBitsAskFor)
{
    const PresenceCase& layout = GetParam();
    const std::string file = watched("layout");
    makeFile(file);
    registerAndSettle(5, EVENT_KIND_WRITE | layout.presence, file);

    // The writer lives until its report is in: the uid is read from the live process.
    Actor writer = startWrite(file, "new text\n", true);
    // Kept aside because finishActor gets the actor by pointer and the comparison comes after it.
    const pid_t writerPid = writer.pid;
    StandInReport report;
    ASSERT_TRUE(awaitKinds(5, EVENT_KIND_WRITE, &report));
    int error = -1;
    ASSERT_TRUE(finishActor(&writer, Millis(5000), &error));
    ASSERT_EQ(error, 0);

    EXPECT_EQ(report.elements, layout.elements);
    // The file itself is registered, without scope, so apart from the kinds nothing but the
    // requested presence bits may be set.
    EXPECT_EQ(report.flags & ~EVENT_KIND_MASK, layout.presence);
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    if (layout.presence & EVENT_HAS_PROCESS) {
        EXPECT_EQ(report.pid, writerPid);
        EXPECT_EQ(report.uid, static_cast<int32_t>(getuid()));
    }
    if (layout.presence & EVENT_HAS_DETAILS) {
        // A report element has 32 bits, while device and inode numbers can be wider. Going through
        // uint32_t keeps the low half, so inode 0x100000005 would be expected as 5.
        EXPECT_EQ(report.device, static_cast<int32_t>(static_cast<uint32_t>(info.st_dev)));
        EXPECT_EQ(report.inode, static_cast<int32_t>(static_cast<uint32_t>(info.st_ino)));
        EXPECT_EQ(report.mode, static_cast<int32_t>(info.st_mode));
    }
    if (layout.presence & EVENT_HAS_PATH) {
        EXPECT_EQ(report.path, file);
    }
}

// The counts follow from the bits: id and flags are in each report, process adds pid and uid,
// details add device, inode and mode, and path adds one. Everything is therefore 2 + 2 + 3 + 1 =
// 8.
INSTANTIATE_TEST_SUITE_P(
    PresenceBits, ReportLayout,
    testing::Values(PresenceCase{"Nothing", 0, 2},
                    PresenceCase{"PathOnly", EVENT_HAS_PATH, 3},
                    PresenceCase{"Process", EVENT_HAS_PROCESS, 4},
                    PresenceCase{"ProcessAndPath", EVENT_HAS_PROCESS | EVENT_HAS_PATH, 5},
                    PresenceCase{"Everything", EVENT_HAS_PROCESS | EVENT_HAS_DETAILS | EVENT_HAS_PATH, 8}),
    [](const testing::TestParamInfo<PresenceCase>& param) { return std::string(param.param.name); });

TEST_F(AConnectedStandIn, ReportsEachKindOfActivity)
{
    const std::string file = watched("kinds");
    const std::string program = watched("program");
    makeFile(file);
    // Without options copy_file throws if the target exists, so this relies on SetUp having
    // cleared the watch root.
    std::filesystem::copy_file("/bin/true", program);
    chmod(program.c_str(), 0755);
    registerAndSettle(7, EVENT_KIND_MASK | EVENT_HAS_PATH | EVENT_PATH_SCOPE, WATCH_ROOT);

    // Holding the action as a function delays it: building the table touches no file, and each
    // actor starts only when the loop reaches its row.
    struct KindCase {
        int32_t kind;
        std::function<Actor()> act;
    };
    const KindCase cases[] = {
        {EVENT_KIND_OPEN, [&] { return startOpen(file, O_RDONLY); }},
        {EVENT_KIND_READ, [&] { return startRead(file); }},
        {EVENT_KIND_WRITE, [&] { return startWrite(file, "written"); }},
        {EVENT_KIND_CLOSE_WRITE, [&] { return startWrite(file, "closed"); }},
    };
    for (const KindCase& kindCase : cases) {
        Actor actor = kindCase.act();
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(5000), &error));
        StandInReport report;
        EXPECT_TRUE(awaitKinds(7, kindCase.kind, &report)) << "kind " << kindCase.kind;
    }

    const pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), "program", static_cast<char*>(nullptr));
        // Reached only if the exec fails. _exit keeps the forked copy from running the test
        // program's exit handlers and flushing its buffers.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    StandInReport report;
    EXPECT_TRUE(awaitKinds(7, EVENT_KIND_EXEC, &report));
    // awaitKinds stopped at the report that brought the exec bit, so this path belongs to the exec
    // and not to an earlier open.
    EXPECT_EQ(report.path, program);
}

TEST_F(AConnectedStandIn, MarksReportsBelowASubtreeWithTheScopeBit)
{
    const std::string top = watched("tree");
    std::filesystem::create_directories(top + "/sub");
    makeFile(top + "/sub/deep");
    registerAndSettle(8, EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_PATH_SCOPE, top);

    Actor below = startOpen(top + "/sub/deep", O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&below, Millis(5000), &error));
    StandInReport report;
    ASSERT_TRUE(awaitKinds(8, EVENT_KIND_OPEN, &report));
    EXPECT_EQ(report.path, top + "/sub/deep");
    // In a registration this bit asks for the whole subtree; in a report it says that the path
    // lies below the registered top. Opening tree/sub/deep sets it, opening tree itself, as done
    // next, does not.
    EXPECT_NE(report.flags & EVENT_PATH_SCOPE, 0);

    Actor itself = startOpen(top, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(finishActor(&itself, Millis(5000), &error));
    ASSERT_TRUE(awaitKinds(8, EVENT_KIND_OPEN, &report));
    EXPECT_EQ(report.path, top);
    EXPECT_EQ(report.flags & EVENT_PATH_SCOPE, 0);
}

TEST_F(AConnectedStandIn, WithoutScopeReportsOnlyThePathItself)
{
    const std::string top = watched("only");
    std::filesystem::create_directories(top);
    makeFile(top + "/child");
    // Its name begins with the registered path, so a match by plain string prefix would wrongly
    // report it.
    makeFile(watched("only-sibling"));
    registerAndSettle(9, EVENT_KIND_OPEN | EVENT_HAS_PATH, top);

    // The paths that must stay silent are opened first and the registered one last. If the first
    // report is about the registered path, the earlier opens raised none ahead of it.
    for (const std::string& other : {top + "/child", watched("only-sibling")}) {
        Actor actor = startOpen(other, O_RDONLY);
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(5000), &error));
    }
    Actor itself = startOpen(top, O_RDONLY | O_DIRECTORY);
    int error = -1;
    ASSERT_TRUE(finishActor(&itself, Millis(5000), &error));

    StandInReport report;
    ASSERT_TRUE(nextReport(&report, Millis(3000)));
    EXPECT_EQ(report.id, 9);
    EXPECT_EQ(report.path, top);
    // A second report for the same open would show up here.
    EXPECT_TRUE(staysQuiet(Millis(300)));
}

TEST_F(AConnectedStandIn, FollowsModificationsAndDeregistrations)
{
    const std::string file = watched("changing");
    makeFile(file);
    registerAndSettle(10, EVENT_KIND_WRITE | EVENT_HAS_PATH, file);

    ASSERT_EQ(daemon.modifyEvent(10, EVENT_KIND_OPEN | EVENT_HAS_PATH), 0);
    // A modification has no reply, so without this the writer could still run under the old flags.
    settle();
    Actor writer = startWrite(file, "x");
    int error = -1;
    ASSERT_TRUE(finishActor(&writer, Millis(5000), &error));
    StandInReport report;
    // The writer has to open the file before writing, so one actor shows both that OPEN is now
    // reported and that WRITE is not.
    ASSERT_TRUE(awaitKinds(10, EVENT_KIND_OPEN, &report));
    EXPECT_EQ(report.flags & EVENT_KIND_WRITE, 0) << "write was modified away";

    ASSERT_EQ(daemon.deregisterEvent(10), 0);
    // Settling still works after the deregistration because the sentinel has a registration of its
    // own.
    settle();
    Actor opener = startOpen(file, O_RDONLY);
    ASSERT_TRUE(finishActor(&opener, Millis(5000), &error));
    EXPECT_TRUE(staysQuiet(Millis(500)));
}

TEST_F(AConnectedStandIn, SendsOneReportPerMatchingRegistration)
{
    const std::string top = watched("shared");
    std::filesystem::create_directories(top);
    makeFile(top + "/file");
    registerAndSettle(11, EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_PATH_SCOPE, top);
    registerAndSettle(12, EVENT_KIND_OPEN | EVENT_HAS_PATH, top + "/file");

    Actor opener = startOpen(top + "/file", O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(5000), &error));
    // A set leaves the order of the two reports open. The loop ends at two different ids, or after
    // three seconds without a report.
    std::set<int32_t> ids;
    StandInReport report;
    while (ids.size() < 2 && nextReport(&report, Millis(3000))) {
        ids.insert(report.id);
        // Below the subtree's top, but the very path of the second registration.
        EXPECT_EQ((report.flags & EVENT_PATH_SCOPE) != 0, report.id == 11);
    }
    EXPECT_EQ(ids, (std::set<int32_t>{11, 12}));
}

// Replaces SetUp and TearDown without calling the inherited ones, so the inherited standIn is
// never started here. registerAndSettle works unchanged, because it talks only to the daemon,
// which is connected to this other process.
class AStandInLoggingIntoTheWatchedFolder : public AConnectedStandIn {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        clearWatchRoot();
        // The stand-in's own log lines are file activity in the watched folder.
        ASSERT_TRUE(standInInWatchedFolder.start());
        ASSERT_EQ(daemon.connectFully(), 0);
    }

    void TearDown() override
    {
        daemon.closeAll();
        int status = 0;
        EXPECT_TRUE(standInInWatchedFolder.stop(Millis(6000), &status));
    }

    class LoggingStandIn {
    public:
        bool start()
        {
            // The write end goes to the child, which is told to expect it as descriptor 3 and to
            // report there when it is ready.
            int ready[2];
            if (pipe2(ready, O_CLOEXEC) != 0) {
                return false;
            }
            child_ = startProcess({standInProgram(), "--ready-fd", "3"}, false,
                                  std::string(WATCH_ROOT) + "/standin.log", ready[1]);
            // The parent must give up its copy of the write end: if the child dies before it is
            // ready, the read below then sees end of file and start returns false, instead of
            // blocking for good.
            close(ready[1]);
            char byte = 0;
            const bool up = read(ready[0], &byte, 1) == 1;
            close(ready[0]);
            return up;
        }
        bool stop(Millis limit, int* status)
        {
            signalProcess(child_, SIGTERM);
            return waitProcess(&child_, limit, status);
        }
        // Runs after TearDown and so also covers a child that stop could not end in time.
        ~LoggingStandIn() { reapProcess(&child_); }
        pid_t pid() const { return child_.pid; }

    private:
        ChildProcess child_;
    };
    LoggingStandIn standInInWatchedFolder;
};

TEST_F(AStandInLoggingIntoTheWatchedFolder, NeverReportsItsOwnActivity)
{
    // The process bit is needed because the test tells reports apart by pid.
    registerAndSettle(13, EVENT_KIND_MASK | EVENT_HAS_PROCESS | EVENT_HAS_PATH | EVENT_PATH_SCOPE,
                      WATCH_ROOT);
    // A refused connection makes the stand-in write a log line.
    ScriptedDaemon intruder;
    ASSERT_EQ(intruder.connectSend(), 0);
    EXPECT_TRUE(intruder.sendClosedWithin(Millis(3000)));
    Actor writer = startWrite(watched("by-someone-else"), "x");
    const pid_t writerPid = writer.pid;
    int error = -1;
    ASSERT_TRUE(finishActor(&writer, Millis(5000), &error));

    bool sawWriter = false;
    StandInReport report;
    // Reads on until a whole second passes without a report, since an unwanted one may come after
    // the writer's.
    while (nextReport(&report, Millis(1000))) {
        EXPECT_NE(report.pid, standInInWatchedFolder.pid()) << report.path;
        sawWriter = sawWriter || report.pid == writerPid;
    }
    EXPECT_TRUE(sawWriter);
    EXPECT_NE(readWholeFile(watched("standin.log")).find("refused a connection"), std::string::npos);
}

}  // namespace
