// SPDX-License-Identifier: Apache-2.0
// Registrations in bulk: many of them neither starve permission events nor cost later events
// anything, and the filesystem mark follows exactly what the registrations still need.

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "standin_fixture.h"

namespace {

constexpr int32_t NOTIFIED_OPEN = EVENT_KIND_OPEN | EVENT_HAS_PROCESS | EVENT_HAS_PATH;

class ALoadedStandIn : public ConnectedStandIn {
protected:
    // Quiet: ten thousand registration lines would only slow the log down.
    std::vector<std::string> standInArguments() override { return {}; }

    // The mask of the stand-in's mark on the filesystem of `path`, as the kernel shows it in
    // the fanotify descriptor's fdinfo; 0 when there is no such mark. The group that reports
    // folders' moves (by directory file handles) marks the same filesystem and is skipped.
    uint64_t kernelMarkMask(const std::string& path)
    {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            ADD_FAILURE() << "cannot stat " << path;
            return 0;
        }
        // fdinfo shows the kernel's own device number: major above bit 20, minor below.
        const unsigned long device = (static_cast<unsigned long>(major(info.st_dev)) << 20) | minor(info.st_dev);
        char wanted[64];
        snprintf(wanted, sizeof wanted, "fanotify sdev:%lx ", device);
        const std::string folder = "/proc/" + std::to_string(standIn.pid()) + "/fdinfo";
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream text(entry.path());
            std::string line;
            while (std::getline(text, line)) {
                unsigned long groupFlags = 0;
                if (sscanf(line.c_str(), "fanotify flags:%lx ", &groupFlags) == 1 &&
                    (groupFlags & FAN_REPORT_DIR_FID) != 0) {
                    break;
                }
                if (line.rfind(wanted, 0) != 0) {
                    continue;
                }
                const size_t mask = line.find(" mask:");
                return mask == std::string::npos ? 0 : std::stoull(line.substr(mask + 6), nullptr, 16);
            }
        }
        return 0;
    }

    // Answers the gated open's report with `answer` and returns the open's errno, all within the
    // test's waits.
    int gatedOpen(const std::string& path, int16_t answer)
    {
        Actor actor = startOpen(path, O_RDONLY);
        StandInReport report;
        while (nextReport(&report, Millis(10000))) {
            if (report.authId > 0 && report.pid == actor.pid) {
                EXPECT_EQ(daemon.answer(answer, report.authId), 0);
                break;
            }
        }
        int error = -1;
        if (!finishActor(&actor, Millis(10000), &error)) {
            killActor(&actor);
            ADD_FAILURE() << "the open did not return; the stand-in's log:\n" << readWholeFile(STANDIN_LOG);
        }
        return error;
    }
};

TEST_F(ALoadedStandIn, ServesAGatedOpenRightAfterTenThousandRegistrations)
{
    const std::string gated = watched("gated");
    std::ofstream(gated) << "x\n";
    const std::string many = watched("many");
    ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
    registerAndSettle(1, GATED_OPEN, gated);
    constexpr int COUNT = 10000;
    constexpr int32_t FIRST_ID = 20000;  // clear of the sentinel's id
    for (int i = 0; i < COUNT; ++i) {
        // Every tenth exists; the rest are watched where they would appear.
        const std::string path = many + "/file" + std::to_string(i);
        if (i % 10 == 0) {
            std::ofstream(path) << "x\n";
        }
        ASSERT_EQ(daemon.registerEvent(FIRST_ID + i, NOTIFIED_OPEN, path), 0);
    }
    // Sent without waiting: the open comes while the registrations are still being handled.
    EXPECT_EQ(gatedOpen(gated, FN_AUTH_DENY), EPERM);

    settle();
    Actor opener = startOpen(many + "/file9990", O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(5000), &error));
    StandInReport report;
    ASSERT_TRUE(nextReport(&report, Millis(5000)));
    EXPECT_EQ(report.id, FIRST_ID + 9990);
    EXPECT_EQ(report.path, many + "/file9990");

    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(daemon.deregisterEvent(FIRST_ID + i), 0);
    }
    EXPECT_EQ(gatedOpen(gated, FN_AUTH_ALLOW), 0);
    settle();
    opener = startOpen(many + "/file9990", O_RDONLY);
    ASSERT_TRUE(finishActor(&opener, Millis(5000), &error));
    EXPECT_TRUE(staysQuiet(Millis(300)));
    EXPECT_EQ(kernelMarkMask(gated), FAN_OPEN_PERM | FAN_ONDIR) << "only the gated registration's bits are left";
}

struct MarkStep {
    const char* what;
    enum { Register, Modify, Deregister } action;
    int32_t id;
    int32_t flags;
    uint64_t expectedMask;  // on the watched filesystem afterwards
};

TEST_F(ALoadedStandIn, KeepsTheFilesystemMarkToWhatTheRegistrationsStillNeed)
{
    const std::string first = watched("first");
    const std::string second = watched("second");
    std::ofstream(first) << "x\n";
    const MarkStep steps[] = {
        {"an open notification", MarkStep::Register, 1, NOTIFIED_OPEN, FAN_OPEN | FAN_ONDIR},
        {"a write notification beside it", MarkStep::Register, 2, EVENT_KIND_WRITE | EVENT_HAS_PATH,
         FAN_OPEN | FAN_MODIFY | FAN_ONDIR},
        {"a second open notification", MarkStep::Register, 3, NOTIFIED_OPEN, FAN_OPEN | FAN_MODIFY | FAN_ONDIR},
        {"one of two open notifications gone", MarkStep::Deregister, 1, 0, FAN_OPEN | FAN_MODIFY | FAN_ONDIR},
        {"the other gone", MarkStep::Deregister, 3, 0, FAN_MODIFY | FAN_ONDIR},
        {"the write becomes a gated open", MarkStep::Modify, 2, GATED_OPEN, FAN_OPEN_PERM | FAN_ONDIR},
        {"a registration replaced under its id", MarkStep::Register, 2, EVENT_KIND_CLOSE_WRITE | EVENT_HAS_PATH,
         FAN_CLOSE_WRITE | FAN_ONDIR},
        {"modified to nothing", MarkStep::Modify, 2, EVENT_HAS_PATH, 0},
        {"back to something", MarkStep::Modify, 2, EVENT_KIND_WRITE, FAN_MODIFY | FAN_ONDIR},
        {"the last one gone", MarkStep::Deregister, 2, 0, 0},
    };
    for (const MarkStep& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string& path = step.id == 2 ? second : first;
        switch (step.action) {
        case MarkStep::Register:
            ASSERT_EQ(daemon.registerEvent(step.id, step.flags, path), 0);
            break;
        case MarkStep::Modify:
            ASSERT_EQ(daemon.modifyEvent(step.id, step.flags), 0);
            break;
        case MarkStep::Deregister:
            ASSERT_EQ(daemon.deregisterEvent(step.id), 0);
            break;
        }
        settle();
        EXPECT_EQ(kernelMarkMask(first), step.expectedMask);
    }
    EXPECT_EQ(readWholeFile(STANDIN_LOG).find("cannot"), std::string::npos) << readWholeFile(STANDIN_LOG);
}

}  // namespace
