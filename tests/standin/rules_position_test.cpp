// The pure rules of where a file lies: the mount table and the mounts at or below a path, the
// ELF interpreter run as a command, and the exec gate's open.

#include <sys/fanotify.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol.h"
#include "kext/file_position.h"
#include "kext/registrations.h"

namespace {

// Feeds mount text, paths and flag words written out by hand to the position rules and compares
// the results with literal values, so no real mount or mark is involved. Mount text goes through
// parseMountTable, and the entries it yields go on to mountsAtOrBelow, which picks those at a path
// or under it. The other tests check how a path is recognised as a loader, and how exec
// registrations turn into fanotify masks and into the table's execGated count.
TEST(MountTable, ParsesMountPointsAndDevicesAndUndoesEscapes)
{
    // Two of the five lines are malformed: one lacks the fields, the other has a mount id that is
    // not a number. Both are skipped without ending the parse, so the line after them still
    // becomes table[2].
    const std::string text =
        "22 1 0:21 / /run rw,nosuid - tmpfs tmpfs rw\n"
        "35 22 0:33 /inner /run/watch\\040dir rw - tmpfs t rw\n"
        "not a line\n"
        "x 1 0:1 / /bad rw - tmpfs t rw\n"
        "40 22 8:1 / /run/tab\\011and\\134back rw - ext4 /dev/sda1 rw\n";
    const std::vector<MountEntry> table = parseMountTable(text);
    // An ASSERT, because the checks below index up to table[2] and would read past the end of a
    // shorter vector.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].mountId, 22u);
    EXPECT_EQ(table[0].device, makedev(0, 21));
    EXPECT_EQ(table[0].mountPoint, "/run");
    // The kernel writes a space in a mount point as octal 040 so that fields can be split on
    // spaces. The escape has to be undone after the split, or the path would end at "/run/watch".
    EXPECT_EQ(table[1].mountPoint, "/run/watch dir");
    EXPECT_EQ(table[2].device, makedev(8, 1));
    // Octal 011 is a tab and octal 134 is the backslash itself.
    EXPECT_EQ(table[2].mountPoint, "/run/tab\tand\\back");
}

struct MountsCase {
    const char* what;
    const char* path;
    bool below;
    std::vector<std::string> found;
};

class MountsAtOrBelow : public testing::TestWithParam<MountsCase> {};

TEST_P(MountsAtOrBelow, AreThoseAtThePathOrUnderItsFolder)
{
    // /srv/data2 begins with the nine characters of /srv/data without lying under it, so a plain
    // prefix comparison would take in mount 5. The match has to end at a slash.
    const std::vector<MountEntry> table = parseMountTable(
        "1 0 0:1 / / rw - x x rw\n"
        "2 1 0:2 / /srv rw - x x rw\n"
        "3 2 0:3 / /srv/data rw - x x rw\n"
        "4 3 0:4 / /srv/data/deep/er rw - x x rw\n"
        "5 2 0:5 / /srv/data2 rw - x x rw\n");
    std::vector<std::string> found;
    for (const MountEntry* entry : mountsAtOrBelow(table, GetParam().path, GetParam().below)) {
        found.push_back(entry->mountPoint);
    }
    EXPECT_EQ(found, GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MountsAtOrBelow,
    testing::Values(MountsCase{"AtThePathAlone", "/srv/data", false, {"/srv/data"}},
                    MountsCase{"BelowTooButNotANameThatOnlyStartsTheSame", "/srv/data", true,
                               {"/srv/data", "/srv/data/deep/er"}},
                    MountsCase{"NoneAtAFile", "/srv/data/file", false, {}},
                    MountsCase{"EverythingBelowTheRoot", "/", true,
                               {"/", "/srv", "/srv/data", "/srv/data/deep/er", "/srv/data2"}}),
    [](const testing::TestParamInfo<MountsCase>& row) { return std::string(row.param.what); });

struct LoaderCase {
    const char* path;
    bool loader;
};

TEST(TheLoader, IsKnownByItsNameOrAsTheStandInsOwnInterpreter)
{
    // The near misses set the limits of the name rule: ld and ldd begin with "ld", and
    // libld-linux.so merely contains a loader's name.
    const std::vector<LoaderCase> cases = {
        {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", true},
        {"/lib/ld-linux-aarch64.so.1", true},
        {"/lib/ld-musl-x86_64.so.1", true},
        {"/lib/ld.so", true},
        {"/lib64/ld64.so.2", true},
        {"/opt/odd/loader", true},  // the stand-in's own, by its resolved path
        {"/usr/bin/ld", false},
        {"/usr/bin/ldd", false},
        {"/usr/bin/old-linux", false},
        {"/usr/lib/x86_64-linux-gnu/libld-linux.so", false},
    };
    for (const LoaderCase& row : cases) {
        EXPECT_EQ(isLoaderPath(row.path, "/opt/odd/loader"), row.loader) << row.path;
    }
    // The name "loader" does not count by itself; the match above came from the second argument.
    EXPECT_FALSE(isLoaderPath("/opt/odd/loader", ""));
}

TEST(AnExecGate, AlsoMarksOpensForTheLoaderThatOpensItsProgram)
{
    constexpr int32_t EXEC = EVENT_KIND_EXEC | EVENT_HAS_PATH;
    // A loader run as a command opens its program with an ordinary open, which FAN_OPEN_EXEC_PERM
    // does not report, so the gate needs FAN_OPEN_PERM as well.
    EXPECT_EQ(fanotifyMaskForFlags(EXEC | EVENT_HAS_AUTH_ID), uint64_t{FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM});
    EXPECT_EQ(fanotifyMaskForFlags(EXEC), uint64_t{FAN_OPEN_EXEC});
    EXPECT_TRUE(gatesExec(EXEC | EVENT_HAS_AUTH_ID));
    EXPECT_FALSE(gatesExec(EXEC));
    EXPECT_FALSE(gatesExec(EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID));
}

TEST(AnExecGate, IsCountedByTheTableThroughEveryChange)
{
    RegistrationTable table;
    KextRegistration replaced{};
    bool replacedAny = false;
    constexpr int32_t GATED = EVENT_KIND_EXEC | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH;
    addRegistration(&table, KextRegistration{1, GATED, "/a", "/a"}, &replaced, &replacedAny);
    addRegistration(&table, KextRegistration{2, EVENT_KIND_OPEN | EVENT_HAS_PATH, "/b", "/b"}, &replaced, &replacedAny);
    EXPECT_EQ(table.execGated, 1u);
    modifyRegistration(&table, 2, GATED);
    EXPECT_EQ(table.execGated, 2u);
    // Id 1 is taken, so this add replaces its registration. The old gated flags must come off the
    // count, which leaves registration 2 alone in it.
    addRegistration(&table, KextRegistration{1, EVENT_KIND_OPEN | EVENT_HAS_PATH, "/a", "/a"}, &replaced, &replacedAny);
    EXPECT_TRUE(replacedAny);
    EXPECT_EQ(table.execGated, 1u);
    KextRegistration removed{};
    EXPECT_EQ(removeRegistration(&table, 2, &removed), 0);
    EXPECT_EQ(table.execGated, 0u);
    addRegistration(&table, KextRegistration{3, GATED, "/c", "/c"}, &replaced, &replacedAny);
    clearRegistrations(&table);
    EXPECT_EQ(table.execGated, 0u);
}

}  // namespace
