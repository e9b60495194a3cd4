// SPDX-License-Identifier: Apache-2.0
// The stand-in's settings file, /etc/quorind/kext.conf, as kextload reads it: good settings become
// the stand-in's options, a bad one fails the start with one line naming the file, the line, the
// setting and what it accepts, and no stand-in runs.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol.h"
#include "core/setting_file.h"
#include "processes.h"
#include "sandbox.h"
#include "tools/kext_tools.h"

namespace {

struct SettingsCase {
    const char* name;
    const char* content;  // of /etc/quorind/kext.conf; null: no file; "/" : a directory there
    int status;           // of kextload
    std::vector<std::string> present;  // in the stand-in's command line (status 0), or the line said
    std::vector<std::string> absent;   // not in the stand-in's command line
};

void PrintTo(const SettingsCase& row, std::ostream* out)
{
    *out << row.name;
}

const char* const FILE_LINE = "kextload: /etc/quorind/kext.conf line ";

const SettingsCase CASES[] = {
    {"NoFile", nullptr, 0, {"--log-file", STANDIN_LOG}, {"--deadline", "--max-pending", "--audit", "--verbose"}},
    {"EveryKnownSetting", "deadline = 250\nmax-pending 64\naudit = yes\nverbose = off\n", 0,
     {"--deadline", "250", "--max-pending", "64", "--audit"}, {"--verbose"}},
    {"CommentsBlanksAndSpaces", "# the stand-in\n\n   verbose=1  \r\n\t# more\n", 0, {"--verbose"},
     {"--deadline", "--audit"}},
    {"RangeEnds", "deadline = 10\nmax-pending = 1048576\n", 0, {"10", "1048576"}, {}},
    {"DeadlineBelowItsRange", "deadline = 5\n", 1,
     {std::string(FILE_LINE) + "1: deadline \"5\" is not a number of milliseconds from 10 to 600000\n"}, {}},
    {"DeadlineAboveItsRange", "# slow\ndeadline = 600001\n", 1,
     {std::string(FILE_LINE) + "2: deadline \"600001\" is not a number of milliseconds from 10 to 600000\n"}, {}},
    {"DeadlineWithAUnit", "deadline = 5s\n", 1, {"deadline \"5s\" is not a number of milliseconds"}, {}},
    {"PendingZero", "max-pending = 0\n", 1,
     {std::string(FILE_LINE) + "1: max-pending \"0\" is not a count from 1 to 1048576\n"}, {}},
    {"SwitchWithoutAcceptedForm", "audit = maybe\n", 1,
     {std::string(FILE_LINE) + "1: audit \"maybe\" is none of yes, no, true, false, on, off, 1, 0\n"}, {}},
    {"SwitchWithoutValue", "verbose\n", 1, {"verbose \"\" is none of yes, no"}, {}},
    {"UnknownSetting", "deadline = 100\ncolour = blue\n", 1,
     {std::string(FILE_LINE) +
      "2: unknown setting \"colour\" (the settings are deadline, max-pending, audit and verbose)\n"},
     {}},
    {"ControlCharacter", "deadline = 1\x01" "00\n", 1, {"1: holds a control character"}, {}},
    {"ADirectory", "/", 1, {"kextload: /etc/quorind/kext.conf: cannot be read: Is a directory\n"}, {}},
};

// The arguments of a running process, each with its NUL.
std::vector<std::string> commandLine(pid_t pid)
{
    const std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\0', start);
        arguments.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return arguments;
}

int runTool(const std::string& program)
{
    ChildProcess child = startProcess({program, "/System/Library/Extensions/Quorin.kext"}, false, "/run/kext-conf.err");
    int status = -1;
    if (!waitProcess(&child, Millis(10000), &status)) {
        reapProcess(&child);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test's own /etc: an overlay on the real one, without /etc/quorind.
class EtcOverlay : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        ASSERT_EQ(overlayEtc(), "");
        overlaid = true;
        std::error_code ignored;
        std::filesystem::remove_all("/etc/quorind", ignored);
        unlink("/run/kext-conf.err");
    }

    void TearDown() override
    {
        if (overlaid) {
            releaseEtc();
        }
    }

    bool overlaid = false;
};

class TheStandInsSettings : public EtcOverlay, public testing::WithParamInterface<SettingsCase> {
protected:
    void TearDown() override
    {
        if (sandboxProblem().empty()) {
            runTool(kextunloadProgram());
        }
        EtcOverlay::TearDown();
    }
};

TEST_P(TheStandInsSettings, BecomeItsOptionsOrFailTheStartInOneLine)
{
    const SettingsCase& row = GetParam();
    if (row.content != nullptr) {
        ASSERT_TRUE(std::filesystem::create_directories("/etc/quorind"));
        if (std::string(row.content) == "/") {
            ASSERT_EQ(mkdir(KEXT_SETTINGS_FILE, 0755), 0);
        } else {
            std::ofstream(KEXT_SETTINGS_FILE) << row.content;
        }
    }
    ASSERT_EQ(runTool(kextloadProgram()), row.status) << readWholeFile("/run/kext-conf.err");
    const std::string said = readWholeFile("/run/kext-conf.err");
    if (row.status != 0) {
        for (const std::string& text : row.present) {
            EXPECT_NE(said.find(text), std::string::npos) << said;
        }
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
        EXPECT_EQ(runningStandInPid(), -1) << "no stand-in after a bad setting";
        return;
    }
    const pid_t pid = runningStandInPid();
    ASSERT_GT(pid, 0) << said;
    const std::vector<std::string> arguments = commandLine(pid);
    std::string shown;
    for (const std::string& argument : arguments) {
        shown += argument + " ";
    }
    for (const std::string& text : row.present) {
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), text), arguments.end()) << shown;
    }
    for (const std::string& text : row.absent) {
        EXPECT_EQ(std::find(arguments.begin(), arguments.end(), text), arguments.end()) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(EachFile, TheStandInsSettings, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<SettingsCase>& row) { return std::string(row.param.name); });

// quorinctl check-config reads every file of /etc/quorind as its reader would: the daemon's two
// with the daemon's own functions, kext.conf as kextload does. One bad file is enough for status 1.
struct CheckCase {
    const char* name;
    const char* mask;         // /etc/quorind/handshake_mask; null: none
    const char* clientGroup;  // /etc/quorind/client_group; null: none
    const char* kextConf;     // /etc/quorind/kext.conf; null: none
    bool addQuorinGroup;      // a group "quorin" in /etc/group
    int status;
    std::vector<std::string> said;  // in stdout and stderr together
};

void PrintTo(const CheckCase& row, std::ostream* out)
{
    *out << row.name;
}

const CheckCase CHECKS[] = {
    {"NothingSet", nullptr, nullptr, nullptr, false, 0,
     {"/etc/quorind/handshake_mask: absent: the built-in key\n",
      "/etc/quorind/client_group: absent, and there is no group quorin: only root may be a client",
      "/etc/quorind/kext.conf: absent, the defaults: deadline 5000 (default) ms, max-pending 16384 (default), "
      "audit no, verbose no\n"}},
    {"TheDefaultGroupExists", nullptr, nullptr, nullptr, true, 0,
     {"/etc/quorind/client_group: absent, the default group: root and members of group quorin (gid 48215) may be "
      "clients\n"}},
    {"EverythingSetWell", "0x1234abcd\n", "qctl-test\n", "deadline = 2000\naudit = yes\n", false, 0,
     {"/etc/quorind/handshake_mask: one number, as it must be (its value is not shown)\n",
      "/etc/quorind/client_group: names a group: root and members of group qctl-test (gid 48216) may be clients\n",
      "/etc/quorind/kext.conf: fine: deadline 2000 ms, max-pending 16384 (default), audit yes, verbose no\n"}},
    {"ABadMask", "0x12 34\n", nullptr, nullptr, false, 1,
     {"handshake mask setting /etc/quorind/handshake_mask is not one number (hex with 0x, or decimal)",
      "/etc/quorind/handshake_mask: cannot be used (the line above); quorind would not start\n",
      "quorinctl: 1 setting file(s) in /etc/quorind cannot be used\n"}},
    {"AnUnknownGroup", nullptr, "no-such-group\n", nullptr, false, 1,
     {"client group setting /etc/quorind/client_group names unknown group no-such-group",
      "/etc/quorind/client_group: cannot be used"}},
    {"TwoGroupNames", nullptr, "qctl-test\nstaff\n", nullptr, false, 1,
     {"client group setting /etc/quorind/client_group is not one group name"}},
    {"ABadStandInSetting", nullptr, nullptr, "max-pending = lots\n", false, 1,
     {"/etc/quorind/kext.conf line 1: max-pending \"lots\" is not a count from 1 to 1048576\n",
      "/etc/quorind/kext.conf: cannot be used; kextload would not start the stand-in\n"}},
    {"ThreeBadFiles", "x", "\n", "colour = blue\n", false, 1,
     {"quorinctl: 3 setting file(s) in /etc/quorind cannot be used\n"}},
};

class QuorinctlCheckConfig : public EtcOverlay, public testing::WithParamInterface<CheckCase> {};

TEST_P(QuorinctlCheckConfig, SaysWhatIsWrongAndExitsOneForIt)
{
    const CheckCase& check = GetParam();
    std::ofstream(std::string("/etc/group"), std::ios::app) << "qctl-test:x:48216:\n";
    if (check.addQuorinGroup) {
        std::ofstream(std::string("/etc/group"), std::ios::app) << "quorin:x:48215:\n";
    }
    ASSERT_EQ(getgrnam("quorin") != nullptr, check.addQuorinGroup) << "a group quorin exists outside the test";
    std::filesystem::create_directories("/etc/quorind");
    const std::pair<const char*, const char*> files[] = {{HANDSHAKE_MASK_FILE, check.mask},
                                                         {"/etc/quorind/client_group", check.clientGroup},
                                                         {KEXT_SETTINGS_FILE, check.kextConf}};
    for (const auto& [path, content] : files) {
        if (content != nullptr) {
            std::ofstream(path) << content;
        }
    }
    ChildProcess child = startProcess({quorinctlProgram(), "check-config"}, true, "/run/kext-conf.err");
    std::string said;
    std::string line;
    while (readLine(&child, Millis(5000), &line)) {
        said += line + "\n";
    }
    int status = -1;
    ASSERT_TRUE(waitProcess(&child, Millis(5000), &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), check.status) << said;
    said += readWholeFile("/run/kext-conf.err");
    for (const std::string& text : check.said) {
        EXPECT_NE(said.find(text), std::string::npos) << text << "\n---\n" << said;
    }
    // The key is never shown.
    if (check.mask != nullptr) {
        EXPECT_EQ(said.find("1234abcd"), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(EachSetting, QuorinctlCheckConfig, testing::ValuesIn(CHECKS),
                         [](const testing::TestParamInfo<CheckCase>& row) { return std::string(row.param.name); });

}  // namespace
