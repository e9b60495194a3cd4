// SPDX-License-Identifier: Apache-2.0
// The peer's ids and supplementary groups as the kernel recorded them at connect.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/peer_credentials.h"
#include "platform/peer_process.h"

namespace {

// Checks the pid, uid, gid and supplementary groups that getPeerCredentials reports for the other
// end of a socket. The caller lends a buffer through groups and groupRoom and reads groupCount
// afterwards. A socket pair covers this process's own identity, while PeerProcess supplies a
// connected child with a chosen one, which needs root, so those tests skip without it. Whole group
// lists are sorted before they are compared, so the order of the reported groups does not matter.
std::vector<gid_t> sorted(std::vector<gid_t> groups)
{
    std::sort(groups.begin(), groups.end());
    return groups;
}

// The first getgroups call, with size 0, only returns the count; the second fills the vector, and
// its result sets the final size.
std::vector<gid_t> ownGroups()
{
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
}

TEST(PeerCredentials, OfASocketPairAreOurOwn)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<gid_t> groups(PEER_GROUPS_USUAL + 64);
    PeerCredentials credentials;
    credentials.groups = groups.data();
    credentials.groupRoom = groups.size();
    EXPECT_EQ(getPeerCredentials(pair[0], &credentials), 0) << strerror(errno);
    EXPECT_EQ(credentials.pid, getpid());
    EXPECT_EQ(credentials.uid, geteuid());
    EXPECT_EQ(credentials.gid, getegid());
    // Cuts off the unused slots, which would otherwise count as extra groups with id 0.
    groups.resize(credentials.groupCount);
    EXPECT_EQ(sorted(groups), sorted(ownGroups()));
    close(pair[0]);
    close(pair[1]);
}

struct IdentityCase {
    const char* name;
    PeerIdentity identity;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const IdentityCase& row, std::ostream* out)
{
    *out << row.name;
}

// Gives distinct consecutive ids: a count of 300 yields 20000 to 20299.
std::vector<gid_t> manyGroups(size_t count)
{
    std::vector<gid_t> groups;
    for (size_t i = 0; i < count; ++i) {
        groups.push_back(static_cast<gid_t>(20000 + i));
    }
    return groups;
}

class PeerIdentities : public ::testing::TestWithParam<IdentityCase> {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so no child is forked that could not
        // take the identity.
        if (geteuid() != 0) {
            GTEST_SKIP() << "taking another identity needs root";
        }
    }
};

// The accepted end sees the identity the connecting child had, whatever this process's own.
TEST_P(PeerIdentities, AreThoseOfTheConnectingProcess)
{
    const PeerIdentity& identity = GetParam().identity;
    PeerProcess peer(identity);
    ASSERT_EQ(peer.failure, "");

    // One slot more than needed lets a surplus group show up as a wrong count rather than as
    // ERANGE. The filler is no group of any case, so a slot that was counted but not written fails
    // the comparison. For UserWithGroups the room is 4 and the count must be 3.
    std::vector<gid_t> groups(identity.groups.size() + 1, 0xFFFF'FFFEu);
    PeerCredentials credentials;
    credentials.groups = groups.data();
    credentials.groupRoom = groups.size();
    ASSERT_EQ(getPeerCredentials(peer.accepted(), &credentials), 0) << strerror(errno);
    EXPECT_EQ(credentials.pid, peer.pid());
    EXPECT_EQ(credentials.uid, identity.uid);
    EXPECT_EQ(credentials.gid, identity.gid);
    ASSERT_EQ(credentials.groupCount, identity.groups.size());
    groups.resize(credentials.groupCount);
    EXPECT_EQ(sorted(groups), sorted(identity.groups));
}

// The values in braces are uid, gid, groups and groups after connect. In GroupsWithoutTheirPrimary
// gid 4321 is missing from the list, so a result with the primary group added to the supplementary
// ones would fail.
INSTANTIATE_TEST_SUITE_P(
    Identities, PeerIdentities,
    ::testing::Values(IdentityCase{"NobodyWithoutGroups", {65534, 65534, {}, {}}},
                      IdentityCase{"UserWithGroups", {1234, 4321, {4321, 7, 5000}, {}}},
                      IdentityCase{"GroupsWithoutTheirPrimary", {1234, 4321, {5000, 5001}, {}}},
                      IdentityCase{"RootWithForeignGroups", {0, 0, {4242, 5000}, {}}},
                      IdentityCase{"ManyGroups", {1234, 4321, manyGroups(300), {}}}),
    [](const ::testing::TestParamInfo<IdentityCase>& row) { return std::string(row.param.name); });

// Groups dropped or taken after connect do not count: the decision is about who connected, and a
// look at the process now (/proc/<pid>/status) would see the later groups, or another process.
TEST(PeerCredentials, GroupsAreThoseAtConnectNotLater)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "taking another identity needs root";
    }
    // The child stays uid 0 so that it may call setgroups again after connecting. It reports ready
    // only after that call, and the constructor waits for the report, so the later groups are
    // already in force when the credentials are read. Reading them live would give two groups
    // instead of one.
    PeerProcess peer(PeerIdentity{0, 0, {4242}, std::vector<gid_t>{5000, 5001}});
    ASSERT_EQ(peer.failure, "");
    gid_t groups[4] = {};
    PeerCredentials credentials;
    credentials.groups = groups;
    credentials.groupRoom = 4;
    ASSERT_EQ(getPeerCredentials(peer.accepted(), &credentials), 0) << strerror(errno);
    ASSERT_EQ(credentials.groupCount, 1u);
    EXPECT_EQ(groups[0], 4242u);
}

// A short room fails with the number needed, and the ids are still there for the caller's log.
TEST(PeerCredentials, ShortRoomTellsHowManyGroupsThereAre)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "taking another identity needs root";
    }
    PeerProcess peer(PeerIdentity{1234, 4321, {5000, 5001, 5002}, {}});
    ASSERT_EQ(peer.failure, "");
    struct Room {
        bool buffer;
        size_t entries;
    };
    // Three ways to be short of three groups: no buffer, a buffer declared empty, and room for
    // two. The same connection serves all of them, so a failed call must leave the peer's
    // credentials readable.
    for (const Room room : {Room{false, 0}, Room{true, 0}, Room{true, 2}}) {
        gid_t groups[3] = {};
        PeerCredentials credentials;
        credentials.groups = room.buffer ? groups : nullptr;
        credentials.groupRoom = room.entries;
        // Cleared on each pass so that ERANGE cannot be left over from the one before.
        errno = 0;
        EXPECT_EQ(getPeerCredentials(peer.accepted(), &credentials), -1) << room.entries;
        EXPECT_EQ(errno, ERANGE);
        EXPECT_EQ(credentials.groupCount, 3u);
        EXPECT_EQ(credentials.pid, peer.pid());
        EXPECT_EQ(credentials.uid, 1234u);
    }
}

TEST(PeerCredentials, NoGroupsNeedNoRoom)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "taking another identity needs root";
    }
    PeerProcess peer(PeerIdentity{65534, 65534, {}, {}});
    ASSERT_EQ(peer.failure, "");
    PeerCredentials credentials;
    // A stale count that the call has to overwrite with 0.
    credentials.groupCount = 99;
    EXPECT_EQ(getPeerCredentials(peer.accepted(), &credentials), 0) << strerror(errno);
    EXPECT_EQ(credentials.groupCount, 0u);
}

TEST(PeerCredentials, FailWithErrnoWithoutAPeer)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    PeerCredentials credentials;
    EXPECT_EQ(getPeerCredentials(pipeEnds[0], &credentials), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(pipeEnds[0]);
    close(pipeEnds[1]);

    // A socket that never connected has no recorded peer to trust.
    const int lone = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(lone, -1);
    gid_t groups[4];
    // With room offered, the failure below cannot be put down to a short buffer. Only the return
    // value is checked, not which errno comes with it.
    credentials.groups = groups;
    credentials.groupRoom = 4;
    EXPECT_EQ(getPeerCredentials(lone, &credentials), -1);
    close(lone);
}

}  // namespace
