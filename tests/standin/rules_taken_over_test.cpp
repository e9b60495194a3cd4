// Groups passed along more than one way (the daemon's copy of a dead stand-in's set and the set of
// each stand-in that took it over since) are taken over once: each copy of the same open file
// but the first is closed, and distinct files stay, in their order.

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "kext/taken_over_groups.h"

namespace {

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(PassedGroups, AreKeptOnceEachInTheOrderTheyCame)
{
    int first[2];
    int second[2];
    ASSERT_EQ(pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(second, O_CLOEXEC), 0);
    close(first[1]);
    close(second[1]);
    const int firstAgain = dup(first[0]);
    const int secondAgain = dup(second[0]);
    const int firstOnceMore = dup(firstAgain);
    std::vector<UniqueFd> passed;
    for (const int fd : {first[0], second[0], firstAgain, secondAgain, firstOnceMore}) {
        passed.emplace_back(fd);
    }
    dropRepeatedFiles(&passed);
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[0].get(), first[0]);
    EXPECT_EQ(passed[1].get(), second[0]);
    for (const int copy : {firstAgain, secondAgain, firstOnceMore}) {
        EXPECT_FALSE(isOpen(copy)) << copy << " was left open";
    }
    for (const UniqueFd& kept : passed) {
        EXPECT_TRUE(isOpen(kept.get()));
    }
}

}  // namespace
