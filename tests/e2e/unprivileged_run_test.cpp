// SPDX-License-Identifier: Apache-2.0
// Runs of the daemon as "nobody" from a build tree that user cannot enter (as in a clone under a
// 0700 directory), and the reasons start() gives when the daemon cannot be run at all.

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "support/unprivileged.h"

namespace e2e {
namespace {

// The copies of the daemon that unprivileged runs left in the sandbox's directory.
std::vector<std::string> programCopies()
{
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(Sandbox::directory())) {
        if (entry.path().filename().string().rfind("program.", 0) == 0) {
            copies.push_back(entry.path().string());
        }
    }
    return copies;
}

// The build's directory of the daemon, covered (in the test's mount namespace only) by a 0700
// directory that holds the same binary: whatever runs as nobody cannot reach quorindBinary().
class HiddenBuildTree : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        buildDirectory = std::filesystem::path(quorindBinary()).parent_path().string();
        hidden = std::string(Sandbox::directory()) + "/hidden-build";
        const std::string binary = hidden + "/" + std::filesystem::path(quorindBinary()).filename().string();
        std::error_code error;
        ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0) << strerror(errno);
        ASSERT_EQ(chmod(hidden.c_str(), 0700), 0) << strerror(errno);
        ASSERT_TRUE(std::filesystem::copy_file(quorindBinary(), binary, error)) << error.message();
        ASSERT_EQ(chmod(binary.c_str(), 0755), 0) << strerror(errno);
        ASSERT_EQ(mount(hidden.c_str(), buildDirectory.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        covered = true;
    }

    void TearDown() override
    {
        if (covered) {
            umount2(buildDirectory.c_str(), MNT_DETACH);
        }
        DaemonTest::TearDown();
    }

    std::string buildDirectory;
    std::string hidden;
    bool covered = false;
};

struct UnprivilegedCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* standardOutput;
    const char* logLine;  // "" for none
};

void PrintTo(const UnprivilegedCase& row, std::ostream* out)
{
    *out << row.name;
}

class UnprivilegedRun : public HiddenBuildTree, public ::testing::WithParamInterface<UnprivilegedCase> {};

TEST_P(UnprivilegedRun, NeedsNoWayIntoTheBuildTree)
{
    const UnprivilegedCase& row = GetParam();
    const std::string blocked = testsupport::whyNotExecutable(quorindBinary(), testsupport::UNPRIVILEGED_ID);
    // The checkout itself may already keep nobody out further up; either way it is kept out.
    ASSERT_NE(blocked, "") << "the build's daemon must be out of reach for nobody here";
    {
        DaemonProcess run;
        DaemonOptions options;
        options.arguments = row.arguments;
        options.unprivileged = true;
        ASSERT_EQ(run.start(options), "");
        EXPECT_EQ(run.waitForExit(), row.status) << run.standardError();
        EXPECT_EQ(run.standardOutput(), row.standardOutput);
        if (*row.logLine == '\0') {
            EXPECT_EQ(run.standardError(), "");
        } else {
            EXPECT_NE(run.standardError().find(row.logLine), std::string::npos) << run.standardError();
        }
        EXPECT_EQ(programCopies().size(), 1u) << "the run's copy is there while it lasts";
    }
    EXPECT_EQ(programCopies(), std::vector<std::string>{}) << "the copy goes with the run";
}

INSTANTIATE_TEST_SUITE_P(
    StartTable, UnprivilegedRun,
    ::testing::Values(UnprivilegedCase{"Version", {"-v"}, 0, "1.0.9\n", ""},
                      UnprivilegedCase{"NotRoot", {}, 1, "", "): quorind must be run as root\n"}),
    [](const ::testing::TestParamInfo<UnprivilegedCase>& row) { return std::string(row.param.name); });

TEST_F(HiddenBuildTree, StartSaysWhyTheCopyCannotBeReached)
{
    // The copy's own directory is 0755, but the sandbox's directory above it is not.
    ASSERT_EQ(chmod(Sandbox::directory(), 0700), 0) << strerror(errno);
    DaemonOptions options;
    options.arguments = {"-v"};
    options.unprivileged = true;
    const std::string why = daemon.start(options);
    chmod(Sandbox::directory(), 0755);
    EXPECT_NE(why.find("making the daemon reachable for the unprivileged run: "), std::string::npos) << why;
    EXPECT_NE(why.find(std::string(Sandbox::directory()) + " is mode 0700, owned by 0:0; uid 65534 cannot search it"),
              std::string::npos)
        << why;
    EXPECT_FALSE(daemon.running());
    EXPECT_EQ(programCopies(), std::vector<std::string>{}) << "nothing is left of a copy that cannot be used";
}

struct MissingBinaryCase {
    const char* name;
    bool unprivileged;
    const char* before;  // what start() says before the binary's path
    const char* after;   // and after it
};

void PrintTo(const MissingBinaryCase& row, std::ostream* out)
{
    *out << row.name;
}

class MissingBinary : public HiddenBuildTree, public ::testing::WithParamInterface<MissingBinaryCase> {};

TEST_P(MissingBinary, StartSaysWhatFailedInsteadOfAnExitStatus)
{
    const MissingBinaryCase& row = GetParam();
    // Only the copy that covers the build's directory goes, never the build's binary itself.
    ASSERT_TRUE(covered);
    ASSERT_EQ(unlink(quorindBinary()), 0) << strerror(errno);
    DaemonOptions options;
    options.arguments = {"-v"};
    options.unprivileged = row.unprivileged;
    const std::string why = daemon.start(options);
    EXPECT_EQ(why.rfind(row.before + std::string(quorindBinary()) + row.after, 0), 0u) << why;
    EXPECT_FALSE(daemon.running());
    EXPECT_TRUE(sandbox.record().empty()) << recordText();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MissingBinary,
    ::testing::Values(MissingBinaryCase{"AsRoot", false, "exec ", ": No such file or directory"},
                      MissingBinaryCase{"AsNobody", true,
                                        "making the daemon reachable for the unprivileged run: copying ", " to "}),
    [](const ::testing::TestParamInfo<MissingBinaryCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
