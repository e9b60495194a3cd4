// SPDX-License-Identifier: Apache-2.0
// What quorin-watch says to a user whom the daemon turns away.

#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tools/watch_messages.h"

namespace {

TEST(WatchMessages, ARefusalNamesTheRuleAndTheCommandThatAdmits)
{
    // Compared as a whole, since the second line holds a command to be copied: the user and group
    // must land in the right places in it.
    EXPECT_EQ(refusalText("alice", "quorin"),
              "quorin-watch: quorind admits only root and members of its client group quorin (named in "
              "/etc/quorind/client_group, quorin when that file is absent); alice is neither\n"
              "quorin-watch: to admit alice, run as root: groupadd -f quorin && usermod -aG quorin alice "
              "(it counts from alice's next login; restart quorind if the group is new)\n");
}

// A member of the group was refused: the daemon started before the group existed (or was named),
// so adding the group again would change nothing; a restart does.
TEST(WatchMessages, AMemberRefusedIsToldThatQuorindStartedBeforeTheGroupAndToRestartIt)
{
    EXPECT_EQ(refusalText("alice", "quorin", true),
              "quorin-watch: quorind admits only root and members of its client group quorin (named in "
              "/etc/quorind/client_group, quorin when that file is absent); alice is a member of quorin, so "
              "quorind started before quorin existed or was named, and admits only root until it starts again\n"
              "quorin-watch: to admit the members of quorin, run as root: systemctl restart quorind\n");
}

TEST(WatchMessages, MembershipIsThisProcesssGroups)
{
    const struct group* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(processInGroup(own->gr_name));
    EXPECT_FALSE(processInGroup("no-such-group-of-quorin-tests"));
}

TEST(WatchMessages, TheClientGroupIsTheFirstWordOfItsSettingOrTheDefault)
{
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char folder[] = "/tmp/quorin-watch-messages-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/client_group";
    EXPECT_EQ(clientGroupName(file.c_str()), "quorin") << "no file";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // clientGroupName reads it.
    std::ofstream(file) << "";
    EXPECT_EQ(clientGroupName(file.c_str()), "quorin") << "an empty file";
    std::ofstream(file) << "  auditors\n";
    EXPECT_EQ(clientGroupName(file.c_str()), "auditors");
    // rmdir removes only an empty folder, so the file goes first.
    unlink(file.c_str());
    rmdir(folder);
}

}  // namespace
