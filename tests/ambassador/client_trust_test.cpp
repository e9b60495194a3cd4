// SPDX-License-Identifier: Apache-2.0
// Who may be a client: the client group setting file and the decision for a connected peer.

#include "ambassador/client_trust.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/peer_process.h"

namespace {

// The same number as the gid of quorin in kGroupsWithQuorin below. The decision cases only compare
// it with hand-filled credentials, so no group of that gid has to exist on the machine.
constexpr gid_t kTrusted = 4242;

// ---- The decision ----

struct DecisionCase {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    size_t groupRoom;  // how much of groups the credentials say was filled
    gid_t trusted;
    bool expected;
};

// googletest finds this overload by argument-dependent lookup and prints the row's name when a
// case fails, where it would otherwise dump the struct's bytes.
void PrintTo(const DecisionCase& row, std::ostream* out)
{
    *out << row.name;
}

class TrustDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(TrustDecision, IsRootOrTheClientGroup)
{
    const DecisionCase& row = GetParam();
    // The row is const, so the credentials point into a local copy, which has to live until
    // isTrustedPeer has returned.
    std::vector<gid_t> groups = row.groups;
    PeerCredentials credentials;
    credentials.pid = 77;
    credentials.uid = row.uid;
    credentials.gid = row.gid;
    credentials.groups = groups.empty() ? nullptr : groups.data();
    credentials.groupRoom = row.groupRoom;
    // The count comes from the list and the room from the row, so a row can make them disagree.
    // "GroupPastTheRoomIsNotLookedAt" has count 2 and room 1, "CountBelowRoomBoundsTheLook" has
    // count 1 and room 4; in both, only the first entry may be read.
    credentials.groupCount = groups.size();
    EXPECT_EQ(isTrustedPeer(credentials, row.trusted), row.expected);
}

// The lambda turns each row's name into the test's name, so names must be unique within the suite
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Peers, TrustDecision,
    ::testing::Values(
        DecisionCase{"RootWithoutGroup", 0, 0, {}, 0, kTrusted, true},
        DecisionCase{"RootWithoutClientGroup", 0, 0, {}, 0, NO_CLIENT_GROUP, true},
        DecisionCase{"PrimaryGroup", 1000, kTrusted, {}, 0, kTrusted, true},
        DecisionCase{"SupplementaryGroup", 1000, 1000, {27, kTrusted, 100}, 3, kTrusted, true},
        DecisionCase{"OtherGroups", 1000, 1000, {27, 100}, 2, kTrusted, false},
        DecisionCase{"NobodyAlone", 65534, 65534, {}, 0, kTrusted, false},
        DecisionCase{"RootGroupIsNoRootUser", 1000, 0, {0}, 1, kTrusted, false},
        // Without a client group nobody but root is trusted, even ids equal to the marker.
        DecisionCase{"NoClientGroupMatchesNoGid", 1000, NO_CLIENT_GROUP, {NO_CLIENT_GROUP}, 1,
                     NO_CLIENT_GROUP, false},
        // Entries past the filled room are not the peer's: never read them.
        DecisionCase{"GroupPastTheRoomIsNotLookedAt", 1000, 1000, {27, kTrusted}, 1, kTrusted, false},
        DecisionCase{"CountBelowRoomBoundsTheLook", 1000, 1000, {27}, 4, kTrusted, false}),
    [](const ::testing::TestParamInfo<DecisionCase>& row) { return std::string(row.param.name); });

// ---- The decision for a real connection ----

struct PeerCase {
    const char* name;
    PeerIdentity identity;
    gid_t trusted;
    bool expected;
};

void PrintTo(const PeerCase& row, std::ostream* out)
{
    *out << row.name;
}

// Builds 300 distinct gids: 30000 to 30298 from the loop, then `last`. Callers pass 4242 or 31000,
// both outside that run, so whether the trusted group is in the list depends on `last` alone.
std::vector<gid_t> manyGroupsEndingWith(gid_t last)
{
    std::vector<gid_t> groups;
    for (gid_t i = 0; i < 299; ++i) {
        groups.push_back(30000 + i);
    }
    groups.push_back(last);
    return groups;
}

class ConnectedPeerTrust : public ::testing::TestWithParam<PeerCase> {
protected:
    // A skip in SetUp keeps the test body from running, so without root these cases are reported
    // as skipped and not as failed.
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "taking another identity needs root";
        }
    }
};

TEST_P(ConnectedPeerTrust, IsDecidedByTheIdentityAtConnect)
{
    const PeerCase& row = GetParam();
    PeerProcess peer(row.identity);
    // A peer that could not take its identity ends the case here and shows its reason, before its
    // connection is used.
    ASSERT_EQ(peer.failure, "");
    PeerCredentials taken;
    // Starts as the opposite of the expected answer, so a check that returns 0 without writing its
    // verdict fails the case: "Nobody" expects false and starts with true.
    bool trusted = !row.expected;
    ASSERT_EQ(checkPeerTrust(peer.accepted(), row.trusted, &taken, &trusted), 0) << strerror(errno);
    EXPECT_EQ(trusted, row.expected);
    EXPECT_EQ(taken.pid, peer.pid());
    EXPECT_EQ(taken.uid, row.identity.uid);
    EXPECT_EQ(taken.gid, row.identity.gid);
    // The number of groups is still reported although the list itself is not handed out: 300 for
    // the two rows with many groups.
    EXPECT_EQ(taken.groupCount, row.identity.groups.size());
    EXPECT_EQ(taken.groups, nullptr) << "no pointer into a buffer that is gone";
}

// Repeats the main decisions with credentials taken from a live connection. The two rows with many
// groups belong together: one must find the trusted gid among 300, the other must search as many
// and still refuse.
INSTANTIATE_TEST_SUITE_P(
    Peers, ConnectedPeerTrust,
    ::testing::Values(
        PeerCase{"Root", {0, 0, {}, {}}, kTrusted, true},
        PeerCase{"RootWithoutClientGroup", {0, 0, {}, {}}, NO_CLIENT_GROUP, true},
        PeerCase{"Nobody", {65534, 65534, {}, {}}, kTrusted, false},
        PeerCase{"MemberByPrimaryGroup", {1234, kTrusted, {}, {}}, kTrusted, true},
        PeerCase{"MemberBySupplementaryGroup", {1234, 1234, {27, kTrusted}, {}}, kTrusted, true},
        PeerCase{"MemberWithoutClientGroup", {1234, 1234, {kTrusted}, {}}, NO_CLIENT_GROUP, false},
        // More groups than the usual room: the check must look at all of them.
        PeerCase{"MemberByItsThreeHundredthGroup", {1234, 1234, manyGroupsEndingWith(kTrusted), {}},
                 kTrusted, true},
        PeerCase{"ManyGroupsNoneTrusted", {1234, 1234, manyGroupsEndingWith(31000), {}}, kTrusted, false}),
    [](const ::testing::TestParamInfo<PeerCase>& row) { return std::string(row.param.name); });

// A pipe end is a valid descriptor but no socket, so the expected error is ENOTSOCK and not EBADF.
TEST(ConnectedPeerTrustErrors, ADescriptorWithoutAPeerFailsWithErrno)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    PeerCredentials taken;
    bool trusted = true;
    EXPECT_EQ(checkPeerTrust(pipeEnds[0], kTrusted, &taken, &trusted), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST(UntrustedClientLine, NamesPidAndUid)
{
    testing::internal::CaptureStderr();
    logUntrustedClient(4711, 65534);
    const std::string line = testing::internal::GetCapturedStderr();
    // Only the start of the prefix and the whole tail are compared; what the log puts between the
    // parentheses is left open.
    EXPECT_NE(line.find("[quorind] ERROR ("), std::string::npos) << line;
    const std::string tail = "): client pid 4711 uid 65534 is not trusted. removing it!\n";
    // Has to stop the test when the line is too short: the unsigned subtraction below would wrap
    // round and substr would throw.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

// ---- The setting file ----

// The group database of the test: loadClientGroup runs in a child that sees it as /etc/group
// (a bind mount in a mount namespace of its own), so that each case fixes which groups exist.
const char* const kGroupsWithoutQuorin =
    "root:x:0:\n"
    "staff:x:50:\n"
    "domain users:x:7000:\n"
    "nogroup:x:65534:\n";
const std::string kGroupsWithQuorin = std::string(kGroupsWithoutQuorin) + "quorin:x:4242:\n";

enum class Setting { missing, file, directory, unreadable };

struct SettingCase {
    const char* name;
    bool quorinExists;
    Setting setting;
    std::string content;
    int result;
    gid_t group;       // when result is 0
    const char* line;  // the log line after "): ", when result is -1; %s stands for the path
};

void PrintTo(const SettingCase& row, std::ostream* out)
{
    *out << row.name;
}

// The defaults describe a child that never reported. A result of -2 matches no row, since the rows
// expect 0 or -1.
struct LoadOutcome {
    bool ran = false;
    int result = -2;
    gid_t group = 0;
    std::string log;
};

class ClientGroupSetting : public ::testing::TestWithParam<SettingCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a group database of the test's own needs a mount namespace (root)";
        }
        char pattern[] = "/tmp/quorind-trust-XXXXXX";
        // mkdtemp writes the final name over the X's, which is why the pattern is a writable array
        // and not a pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        ASSERT_EQ(chmod(directory.c_str(), 0755), 0);  // an unprivileged child must reach the file
        path = directory + "/client_group";
        groupFile = directory + "/group";
        logFile = directory + "/log";
    }

    void TearDown() override
    {
        // Any of these may be missing, so results are ignored. The setting path may also be a
        // directory, which unlink refuses and the rmdir below removes; the enclosing directory
        // goes last because it must be empty by then.
        for (const std::string& file : {path, groupFile, logFile}) {
            unlink(file.c_str());
        }
        rmdir(path.c_str());
        rmdir(directory.c_str());
    }

    // Binary mode and the string's own length put every byte in the file unchanged, a NUL
    // included. The stream closes on return, so the content is complete before load forks.
    static void writeFile(const std::string& file, const std::string& content)
    {
        std::ofstream out(file, std::ios::binary);
        out << content;
    }

    // Runs loadClientGroup in a forked child, because the replaced /etc/group and the dropped
    // identity must not reach the test process. The result and the group come back through a pipe,
    // the child's stderr through logFile.
    LoadOutcome load(const std::string& groups, bool unprivileged) const
    {
        writeFile(groupFile, groups);
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            return {};
        }
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            // Opened before the identity changes: user 65534 could not create a file in this
            // directory, which root owns with mode 0755.
            const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // The order matters. A new mount namespace inherits the propagation of its mounts, so
            // they are made private before the bind mount; on a shared root the replaced
            // /etc/group would otherwise spread to the whole machine.
            if (log == -1 || unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
                dup2(log, STDERR_FILENO) == -1) {
                // _exit skips the exit handlers and stdio buffers copied from the test process.
                // The parent does not look at the status: it sees the pipe close without a report,
                // and `ran` stays false.
                _exit(2);
            }
            // The user id goes last, because a process that has given up root may no longer change
            // its gids or clear its supplementary groups.
            if (unprivileged && (setresgid(65534, 65534, 65534) != 0 || setgroups(0, nullptr) != 0 ||
                                 setresuid(65534, 65534, 65534) != 0)) {
                _exit(3);
            }
            int outcome[2] = {-2, 0};
            // A marker that no row expects as a group; the test looks for it to see that a refused
            // setting wrote nothing.
            gid_t group = 0xDEAD;
            outcome[0] = loadClientGroup(path.c_str(), &group);
            outcome[1] = static_cast<int>(group);
            _exit(write(report[1], outcome, sizeof outcome) == sizeof outcome ? 0 : 4);
        }
        // With the parent's copy of the write end closed, a child that dies early ends the pipe at
        // once and poll returns, where it would otherwise wait out its 10 seconds.
        close(report[1]);
        LoadOutcome outcome;
        int values[2];
        pollfd done{report[0], POLLIN, 0};
        // Only a complete report counts. Both ints are written in one call, small enough for a
        // pipe to pass on undivided, so one read gets them together.
        if (child != -1 && poll(&done, 1, 10000) == 1 && read(report[0], values, sizeof values) == sizeof values) {
            outcome.ran = true;
            outcome.result = values[0];
            outcome.group = static_cast<gid_t>(values[1]);
        }
        close(report[0]);
        // After a failed fork child is -1, and waitpid(-1) would wait for any child of the test
        // process.
        if (child > 0) {
            waitpid(child, nullptr, 0);
        }
        std::ifstream in(logFile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        outcome.log = text.str();
        return outcome;
    }

    std::string directory;
    std::string path;
    std::string groupFile;
    std::string logFile;
};

TEST_P(ClientGroupSetting, GivesTheTrustedGroupOrFailsWithOneLine)
{
    const SettingCase& row = GetParam();
    switch (row.setting) {
    case Setting::missing:
        break;
    case Setting::file:
        writeFile(path, row.content);
        break;
    case Setting::directory:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    case Setting::unreadable:
        writeFile(path, row.content);
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        break;
    }
    // Mode 0 does not stop root from reading, so the unreadable case also needs the child to give
    // up root.
    const LoadOutcome outcome =
        load(row.quorinExists ? kGroupsWithQuorin : kGroupsWithoutQuorin, row.setting == Setting::unreadable);
    ASSERT_TRUE(outcome.ran) << "the child did not report; its log: " << outcome.log;
    ASSERT_EQ(outcome.result, row.result) << outcome.log;
    if (row.result == 0) {
        EXPECT_EQ(outcome.group, row.group);
        EXPECT_EQ(outcome.log, "");
        return;
    }
    EXPECT_EQ(outcome.group, 0xDEADu) << "a refused setting leaves the group alone";
    std::string expected = row.line;
    const size_t mark = expected.find("%s");
    if (mark != std::string::npos) {
        // The directory's name differs on every run, so a row can only mark where the path
        // belongs.
        expected.replace(mark, 2, path);
    }
    EXPECT_NE(outcome.log.find("[quorind] ERROR ("), std::string::npos) << outcome.log;
    // One newline in the whole log, together with the exact tail below, means that the refusal is
    // the only line written.
    EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), '\n'), 1) << "one line: " << outcome.log;
    const std::string tail = "): " + expected + "\n";
    ASSERT_GE(outcome.log.size(), tail.size()) << outcome.log;
    EXPECT_EQ(outcome.log.substr(outcome.log.size() - tail.size()), tail);
}

const char* const kNotOneName = "client group setting %s is not one group name";

// The expected gids come from the two group texts above: staff is 50, and root is 0, which is a
// real answer and not "none". The group in rows with result -1 is never compared. "NulInside"
// passes the length 6 because a string built from the bare literal would end at "sta".
INSTANTIATE_TEST_SUITE_P(
    Settings, ClientGroupSetting,
    ::testing::Values(
        SettingCase{"MissingFileTrustsQuorin", true, Setting::missing, "", 0, 4242, ""},
        SettingCase{"MissingFileWithoutQuorinTrustsOnlyRoot", false, Setting::missing, "", 0, NO_CLIENT_GROUP, ""},
        SettingCase{"GroupName", true, Setting::file, "staff", 0, 50, ""},
        SettingCase{"GroupNameWithNewline", false, Setting::file, "staff\n", 0, 50, ""},
        SettingCase{"BlanksAround", false, Setting::file, " \t staff \r\n\n", 0, 50, ""},
        SettingCase{"RootGroup", false, Setting::file, "root\n", 0, 0, ""},
        SettingCase{"NameWithASpace", false, Setting::file, "domain users\n", 0, 7000, ""},
        SettingCase{"QuorinNamedExplicitly", true, Setting::file, "quorin\n", 0, 4242, ""},
        // Naming the default group that does not exist is a mistake to show, not a quiet "only root".
        SettingCase{"QuorinNamedButAbsent", false, Setting::file, "quorin\n", -1, 0,
                    "client group setting %s names unknown group quorin"},
        SettingCase{"UnknownGroup", true, Setting::file, "wheel\n", -1, 0,
                    "client group setting %s names unknown group wheel"},
        // The file holds a name; a number is looked up as a name (and no group is called "50").
        SettingCase{"NumericGidIsNoName", false, Setting::file, "50\n", -1, 0,
                    "client group setting %s names unknown group 50"},
        SettingCase{"Empty", true, Setting::file, "", -1, 0, kNotOneName},
        SettingCase{"OnlyBlanks", true, Setting::file, " \n\t\n", -1, 0, kNotOneName},
        SettingCase{"TwoLines", false, Setting::file, "staff\nroot\n", -1, 0, kNotOneName},
        SettingCase{"TabInside", false, Setting::file, "staff\troot", -1, 0, kNotOneName},
        SettingCase{"NulInside", false, Setting::file, std::string("sta\0ff", 6), -1, 0, kNotOneName},
        SettingCase{"TooLong", false, Setting::file, std::string(600, 's'), -1, 0, kNotOneName},
        SettingCase{"DirectoryInItsPlace", true, Setting::directory, "", -1, 0,
                    "couldn't read client group setting %s: Is a directory"},
        // Root reads any file; the child reading it as nobody is refused like a daemon would be
        // by a file it may not read. Neither falls back to the default.
        SettingCase{"UnreadableFile", true, Setting::unreadable, "staff\n", -1, 0,
                    "couldn't read client group setting %s: Permission denied"}),
    [](const ::testing::TestParamInfo<SettingCase>& row) { return std::string(row.param.name); });

}  // namespace
