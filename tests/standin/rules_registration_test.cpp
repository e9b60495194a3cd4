// SPDX-License-Identifier: Apache-2.0
// The stand-in's pure rules: which registration an event reaches, the fanotify masks, the
// handshake mask setting.

#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/protocol.h"
#include "kext/event_reports.h"
#include "kext/registrations.h"
#include "kext/standin_setup.h"

namespace {

KextRegistration registration(int32_t flags, const std::string& path)
{
    return KextRegistration{1, flags, path, path};
}

// One call of matchRegistration: flags and registered make the registration, the next three
// members describe the event, and the last two are the expected match.
struct MatchCase {
    const char* what;
    int32_t flags;
    const char* registered;
    const char* event;
    int32_t eventKinds;
    bool permission;
    // 0 means that the event does not reach the registration; expectedBelow is then not compared.
    int32_t expectedKinds;
    bool expectedBelow;
};

constexpr int32_t ALL = EVENT_KIND_MASK;
constexpr int32_t SCOPE = EVENT_PATH_SCOPE;
constexpr int32_t AUTH = EVENT_HAS_AUTH_ID;

// /wx/a begins with /w as text but lies outside it, so a match below needs a slash after the
// registered path. With AUTH an open arrives as a permission event, and the plain notification of
// the same open has to match nothing, or one open would be reported twice. A write has no
// permission form and so reaches a gated registration as a notification.
const MatchCase MATCH_CASES[] = {
    {"the path itself", ALL, "/w/a", "/w/a", EVENT_KIND_OPEN, false, EVENT_KIND_OPEN, false},
    {"a child without scope", ALL, "/w", "/w/a", EVENT_KIND_OPEN, false, 0, false},
    {"a child with scope", ALL | SCOPE, "/w", "/w/a", EVENT_KIND_OPEN, false, EVENT_KIND_OPEN, true},
    {"a grandchild with scope", ALL | SCOPE, "/w", "/w/a/b", EVENT_KIND_OPEN, false, EVENT_KIND_OPEN, true},
    {"the path itself with scope", ALL | SCOPE, "/w", "/w", EVENT_KIND_OPEN, false, EVENT_KIND_OPEN, false},
    {"a sibling sharing the prefix", ALL | SCOPE, "/w", "/wx/a", EVENT_KIND_OPEN, false, 0, false},
    {"everything below the root", ALL | SCOPE, "/", "/etc/x", EVENT_KIND_OPEN, false, EVENT_KIND_OPEN, true},
    {"kinds not asked for", EVENT_KIND_WRITE, "/w/a", "/w/a", EVENT_KIND_OPEN, false, 0, false},
    {"only the kinds asked for", EVENT_KIND_WRITE, "/w/a", "/w/a", EVENT_KIND_OPEN | EVENT_KIND_WRITE, false, EVENT_KIND_WRITE, false},
    {"a permission event for a gated registration", ALL | AUTH, "/w/a", "/w/a", EVENT_KIND_OPEN, true, EVENT_KIND_OPEN, false},
    {"a permission event for an ungated one", ALL, "/w/a", "/w/a", EVENT_KIND_OPEN, true, 0, false},
    {"a notification of open for a gated one", ALL | AUTH, "/w/a", "/w/a", EVENT_KIND_OPEN, false, 0, false},
    {"a write for a gated one", ALL | AUTH, "/w/a", "/w/a", EVENT_KIND_WRITE | EVENT_KIND_CLOSE_WRITE, false, EVENT_KIND_WRITE | EVENT_KIND_CLOSE_WRITE, false},
};

TEST(RegistrationMatching, FollowsPathScopeKindsAndAuthorization)
{
    for (const MatchCase& match : MATCH_CASES) {
        const RegistrationMatch got =
            matchRegistration(registration(match.flags, match.registered), match.event,
                              match.eventKinds, match.permission);
        EXPECT_EQ(got.kinds, match.expectedKinds) << match.what;
        if (got.kinds != 0) {
            EXPECT_EQ(got.below, match.expectedBelow) << match.what;
        }
    }
}

TEST(RegistrationMatching, ARelativePathMatchesNothing)
{
    // A relative path has an empty canonical form. With scope set, that must not be taken for a
    // prefix of every path.
    KextRegistration relative{1, ALL | SCOPE, "w", canonicalRegistrationPath("w")};
    EXPECT_EQ(matchRegistration(relative, "/w/a", EVENT_KIND_OPEN, false).kinds, 0);
}

TEST(FanotifyMasks, GatedKindsBecomePermissionEvents)
{
    EXPECT_EQ(fanotifyMaskForFlags(ALL), FAN_OPEN | FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_OPEN_EXEC);
    // fanotify has no permission form of FAN_MODIFY and FAN_CLOSE_WRITE, so AUTH changes the bits
    // for open, access and exec and leaves these two as they are.
    EXPECT_EQ(fanotifyMaskForFlags(ALL | AUTH),
              FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_OPEN_EXEC_PERM);
    // These flags say what a report should carry and not which events to watch, so by themselves
    // they mark nothing.
    EXPECT_EQ(fanotifyMaskForFlags(EVENT_HAS_PATH | EVENT_HAS_PROCESS), 0u);
    for (uint64_t mask : {uint64_t{FAN_OPEN_PERM}, uint64_t{FAN_ACCESS_PERM}, uint64_t{FAN_OPEN_EXEC_PERM}}) {
        EXPECT_TRUE(isPermissionMask(mask));
    }
    EXPECT_FALSE(isPermissionMask(FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE));
    EXPECT_EQ(eventKindsForMask(FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE),
              EVENT_KIND_OPEN | EVENT_KIND_WRITE | EVENT_KIND_CLOSE_WRITE);
    EXPECT_EQ(eventKindsForMask(FAN_OPEN_EXEC | FAN_OPEN), EVENT_KIND_EXEC | EVENT_KIND_OPEN);
    EXPECT_EQ(eventKindsForMask(FAN_CLOSE_NOWRITE), 0);
}

TEST(ReportFlags, CarryKindsPresenceAuthorizationAndScope)
{
    const int32_t asked = ALL | SCOPE | AUTH | EVENT_HAS_PATH | EVENT_HAS_DETAILS | EVENT_WANTS_EXEC_PATH;
    // The kinds come from the event, while the flags for path and details are copied from what was
    // asked. SCOPE and AUTH were asked for too, but they appear only when the last two arguments
    // say so, and EVENT_WANTS_EXEC_PATH is left out either way.
    EXPECT_EQ(reportFlags(asked, EVENT_KIND_OPEN, false, false), EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_DETAILS);
    EXPECT_EQ(reportFlags(asked, EVENT_KIND_OPEN, true, true),
              EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_DETAILS | SCOPE | AUTH);
}

TEST(RegistrationPaths, AreComparedInTheirResolvedForm)
{
    // No such folder exists, so the form is worked out from the text: the double slash, the "."
    // and the slash at the end are dropped.
    EXPECT_EQ(canonicalRegistrationPath("/no/such//dir/./x/"), "/no/such/dir/x");
    EXPECT_EQ(canonicalRegistrationPath("/"), "/");
    EXPECT_EQ(canonicalRegistrationPath("relative"), "");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // getcwd returns a path free of symbolic links, so resolving it again has to give the same
    // text.
    EXPECT_EQ(canonicalRegistrationPath(std::string(here) + "/."), here);
}

// Which folders the stand-in may leave out of the kernel's events: none that a registration,
// whatever its kinds, reaches itself or through an entry of it.
struct FolderCase {
    const char* what;
    int32_t flags;
    const char* registered;
    const char* folder;
    bool unwatched;
};

TEST(UnwatchedFolders, AreThoseNoRegistrationReachesOrHoldsAnEntryOf)
{
    // A folder is reached when it is the subtree's own folder, lies inside the subtree, or
    // directly holds the registered path. For /w/a that keeps /w, which has the entry a, but not
    // /, which holds only w. The kinds play no part, so a registration without any still keeps its
    // folder. A relative folder gets false, the answer that keeps its events.
    const FolderCase cases[] = {
        {"a sibling of a subtree", EVENT_KIND_OPEN | SCOPE, "/w/a", "/w/b", true},
        {"the subtree's own folder", EVENT_KIND_OPEN | SCOPE, "/w/a", "/w/a", false},
        {"a folder deep in a subtree", EVENT_KIND_OPEN | SCOPE, "/w/a", "/w/a/b/c", false},
        {"the folder that holds a subtree", EVENT_KIND_OPEN | SCOPE, "/w/a", "/w", false},
        {"a folder above that", EVENT_KIND_OPEN | SCOPE, "/w/a", "/", true},
        {"a folder below an exact path", EVENT_KIND_OPEN, "/w/a", "/w/a/b", true},
        {"the folder that holds an exact file", EVENT_KIND_OPEN | AUTH, "/w/a/file", "/w/a", false},
        {"a registration with no kinds still counts", 0, "/w/a/file", "/w/a", false},
        {"a name that only begins like the subtree", EVENT_KIND_OPEN | SCOPE, "/w/a", "/w/ab", true},
        {"everything under a subtree on /", EVENT_KIND_OPEN | SCOPE, "/", "/w", false},
        {"a relative folder", EVENT_KIND_OPEN, "/w/a", "w", false},
    };
    for (const FolderCase& check : cases) {
        RegistrationTable table;
        KextRegistration replaced{};
        bool replacedAny = false;
        addRegistration(&table, registration(check.flags, check.registered), &replaced, &replacedAny);
        EXPECT_EQ(folderIsUnwatched(table, check.folder), check.unwatched) << check.what;
        removeRegistration(&table, 1, &replaced);
        // The table is empty by now, so each absolute folder must have become unwatched. The
        // relative one still gets false and is let through by the second condition.
        EXPECT_TRUE(folderIsUnwatched(table, check.folder) || check.folder[0] != '/') << check.what << ", removed";
    }
}

TEST(UnwatchedFolders, FollowAChangeOfScope)
{
    RegistrationTable table;
    KextRegistration replaced{};
    bool replacedAny = false;
    addRegistration(&table, registration(EVENT_KIND_OPEN, "/w/a"), &replaced, &replacedAny);
    EXPECT_TRUE(folderIsUnwatched(table, "/w/a/b"));
    // The path stays the same and only the flags change, yet the answer for /w/a/b turns round.
    // Whatever the table keeps for this question has to follow a modification as well as an add or
    // a removal.
    modifyRegistration(&table, 1, EVENT_KIND_OPEN | SCOPE);
    EXPECT_FALSE(folderIsUnwatched(table, "/w/a/b"));
    EXPECT_EQ(parentFolder("/w/a"), "/w");
    EXPECT_EQ(parentFolder("/w"), "/");
    // The root is its own parent, so code that climbs with parentFolder has to stop at "/" by
    // itself.
    EXPECT_EQ(parentFolder("/"), "/");
}

// The table's counts of what its registrations want, through each kind of change, against a
// count of the registrations themselves.
TEST(RegistrationWants, AreCountedThroughAddsReplacementsModificationsAndRemovals)
{
    constexpr int32_t PROCESS = EVENT_HAS_PROCESS;
    constexpr int32_t PROGRAM = EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH;
    RegistrationTable table;
    const auto expectCounts = [&](const char* step) {
        size_t process = 0;
        size_t program = 0;
        size_t authorizing = 0;
        for (const auto& [id, one] : table.byId) {
            process += (one.flags & PROCESS) != 0 ? 1 : 0;
            // PROGRAM is two bits and both must be present. A test for nonzero would also count a
            // registration that asks for the process alone.
            program += (one.flags & PROGRAM) == PROGRAM ? 1 : 0;
            authorizing += (one.flags & AUTH) != 0 ? 1 : 0;
        }
        EXPECT_EQ(table.wantProcess, process) << step;
        EXPECT_EQ(table.wantProgram, program) << step;
        EXPECT_EQ(table.authorizing, authorizing) << step;
    };
    KextRegistration replaced{};
    bool replacedAny = false;
    const auto add = [&](int32_t id, int32_t flags) {
        addRegistration(&table, KextRegistration{id, EVENT_KIND_OPEN | flags, "/w/a", "/w/a"}, &replaced, &replacedAny);
    };
    add(1, PROCESS);
    add(2, PROGRAM | AUTH);
    add(3, 0);
    expectCounts("three added");
    // expectCounts compares the table with its own entries, so it would not notice an entry that
    // is missing. The literal number does: registrations 1 and 2 want the process, 3 does not.
    EXPECT_EQ(table.wantProcess, 2u);
    add(2, AUTH);  // replaced by its id
    expectCounts("one replaced");
    // Registration 2 was the only one with PROGRAM, so 0 shows that the flags it had before the
    // replacement came off the count.
    EXPECT_EQ(table.wantProgram, 0u);
    modifyRegistration(&table, 3, EVENT_KIND_OPEN | PROGRAM);
    modifyRegistration(&table, 1, EVENT_KIND_OPEN);
    expectCounts("two modified");
    EXPECT_EQ(modifyRegistration(&table, 99, PROCESS), nullptr);
    expectCounts("an unknown one modified");
    KextRegistration removed{};
    EXPECT_EQ(removeRegistration(&table, 3, &removed), 0);
    // The second removal finds nothing and must not take the flags off the counts again.
    EXPECT_EQ(removeRegistration(&table, 3, &removed), -1);
    expectCounts("one removed, twice");
    // Registration 1 was modified to want no process, 2 was replaced without it and 3 is gone.
    // What remains is 1 and 2, the latter with AUTH.
    EXPECT_EQ(table.wantProcess, 0u);
    EXPECT_EQ(table.authorizing, 1u);
    clearRegistrations(&table);
    expectCounts("cleared");
    EXPECT_EQ(table.authorizing, 0u);
}

struct MaskCase {
    const char* text;  // null: no file
    // 0 when a number was read or the file is missing, -1 when the text is refused; mask is then
    // not compared.
    int result;
    uint32_t mask;
};

TEST(HandshakeMaskSetting, TakesOneHexOrDecimalNumber)
{
    // A missing file is no error and gives the default. 4294967295 is the largest value of a
    // uint32_t, and 4294967296, one more, must be refused and not wrap to 0. Blanks around the
    // number are accepted, but anything else after it is not.
    const MaskCase cases[] = {
        {nullptr, 0, DEFAULT_HANDSHAKE_MASK},
        {"0x1234abcd\n", 0, 0x1234abcd},
        {"  0XFF  ", 0, 0xff},
        {"4294967295", 0, 0xffffffff},
        {"4294967296", -1, 0},
        {"0x", -1, 0},
        {"-1", -1, 0},
        {"12 34", -1, 0},
        {"0x12g", -1, 0},
        {"", -1, 0},
    };
    // Test processes share /tmp and may share a pid (each is pid 1 of its own namespace).
    char folder[] = "/tmp/quorin-mask-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/handshake_mask";
    for (const MaskCase& mask : cases) {
        // Starts each case without a file, so that a null text means a missing one whatever the
        // order of the cases.
        unlink(path.c_str());
        if (mask.text != nullptr) {
            FILE* file = fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            fputs(mask.text, file);
            fclose(file);
        }
        uint32_t got = 0;
        EXPECT_EQ(readHandshakeMask(path.c_str(), DEFAULT_HANDSHAKE_MASK, &got), mask.result)
            << (mask.text ? mask.text : "(none)");
        if (mask.result == 0) {
            EXPECT_EQ(got, mask.mask) << (mask.text ? mask.text : "(none)");
        }
    }
    // rmdir removes only an empty folder, so the file has to go first.
    unlink(path.c_str());
    rmdir(folder);
}

}  // namespace
