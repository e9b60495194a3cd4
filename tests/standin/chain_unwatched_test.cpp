// SPDX-License-Identifier: Apache-2.0
// What the stand-in keeps out of the kernel's events and what it must not: a folder nobody
// watches on a watched filesystem stops raising events after its first one, a registration
// added beneath it later is honoured, so is the subtree it is moved into, and a registered file
// is reached under every name.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "tools/kext_tools.h"

namespace {

// Read system calls the stand-in has made so far (/proc/<pid>/io syscr), or -1. Every file
// event it handles costs at least one read of its fanotify group, and an idle stand-in reads
// nothing: the difference over some opens bounds the events those opens brought it.
long standInReads()
{
    const pid_t pid = runningStandInPid();
    return pid < 0 ? -1 : readCallsOf(pid);
}

// Opens (and closes) `path` `count` times; the errno of the last open, or 0.
int openTimes(const std::string& path, int count)
{
    int error = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            close(fd);
        }
    }
    return error;
}

// Opens `path` `count` times, a pause after each: a notification is read by the stand-in before
// the next comes, so each one the stand-in gets costs it a read of its own. The errno of the
// last open, or 0.
int openSpaced(const std::string& path, int count)
{
    int error = 0;
    for (int i = 0; i < count; ++i) {
        error = openTimes(path, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return error;
}

// Opens in an actor (this process's own opens go the same way; an actor cannot hang the test).
int openedWith(const std::string& path)
{
    return openErrorOfActor(path, Millis(6000));
}

// A subtree watch for notifications: folders outside it get ignore marks. (One that asks for
// authorizations leaves no permission event of its filesystem ignored anywhere: a folder moved
// into it must be asked at once; see chain_position_test.cpp.)
class ASubtreeWatch : public TheChain {
protected:
    void SetUp() override
    {
        TheChain::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const std::string& folder : {guarded, elsewhere, elsewhere + "/sub"}) {
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/file") << "data\n";
        }
        // Without the executable path: following programs would bring the stand-in every exec on
        // the root filesystem, whoever makes it, and the counts below are of this folder's events.
        watches.push_back(
            startWatch({"--subtree", "--kinds", "open", "--info", "process", guarded}));
        ASSERT_TRUE(awaitProbe(&watches.back(), guarded + "/x.probe")) << readWholeFile("/run/watch.err");
    }

    const std::string guarded = watched("guarded");
    const std::string elsewhere = watched("elsewhere");
};

constexpr int OPENS = 40;
// Reads the stand-in may make meanwhile for other work (the daemon's messages, a late probe):
// far fewer than the spaced opens would cost if they reached it.
constexpr long STRAY_READS = 5;

TEST_F(ASubtreeWatch, BringsTheStandInNoEventFromAnUnwatchedFolderAfterItsFirst)
{
    // The counter sees events: the watched folder's opens each come to the stand-in.
    long before = standInReads();
    if (before < 0) {
        GTEST_SKIP() << "no /proc/<pid>/io here (task I/O accounting)";
    }
    ASSERT_EQ(openSpaced(guarded + "/file", OPENS), 0);
    EXPECT_GE(standInReads() - before, OPENS / 2);

    ASSERT_EQ(openTimes(elsewhere + "/file", 1), 0);
    before = standInReads();
    ASSERT_EQ(openSpaced(elsewhere + "/file", OPENS), 0);
    // The folder itself (listing it) is left out as well.
    for (int i = 0; i < OPENS; ++i) {
        close(open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(standInReads() - before, STRAY_READS) << "the unwatched folder's opens still reach the stand-in";

    // The watched folder is unaffected.
    std::string line;
    ASSERT_EQ(openedWith(guarded + "/file"), 0);
    EXPECT_TRUE(awaitLine(&watches.back(), guarded + "/file", &line, Millis(3000)));
}

TEST_F(ASubtreeWatch, HonoursARegistrationAddedLaterBeneathAnIgnoredFolder)
{
    ASSERT_EQ(openTimes(elsewhere + "/file", 1), 0);
    ASSERT_EQ(openTimes(elsewhere + "/sub/file", 1), 0);
    long before = standInReads();
    ASSERT_EQ(openSpaced(elsewhere + "/sub/file", OPENS), 0);
    ASSERT_LT(standInReads() - before, STRAY_READS) << "the folder was not left out to begin with";

    watches.push_back(startWatch({"--subtree", "--kinds", "open", "--auth", "deny", elsewhere + "/sub"}));
    ASSERT_TRUE(awaitProbe(&watches.back(), elsewhere + "/sub/x.probe")) << readWholeFile("/run/watch.err");
    EXPECT_EQ(openedWith(elsewhere + "/sub/file"), EPERM);
    // Its parent holds a watched folder now and comes to the stand-in again; nothing watches
    // its own file.
    EXPECT_EQ(openedWith(elsewhere + "/file"), 0);
}

TEST_F(ASubtreeWatch, SeesAnIgnoredFolderOnceItIsMovedIntoTheWatchedSubtree)
{
    ASSERT_EQ(openTimes(elsewhere + "/sub/file", 1), 0);
    long before = standInReads();
    ASSERT_EQ(openSpaced(elsewhere + "/sub/file", OPENS), 0);
    ASSERT_LT(standInReads() - before, STRAY_READS) << "the folder was not left out to begin with";

    const std::string moved = guarded + "/moved";
    ASSERT_EQ(rename((elsewhere + "/sub").c_str(), moved.c_str()), 0);
    // The stand-in learns of the move from a notification of its own, a moment after it.
    bool seen = false;
    std::string line;
    for (int attempt = 0; attempt < 25 && !seen; ++attempt) {
        ASSERT_EQ(openedWith(moved + "/file"), 0);
        seen = awaitLine(&watches.back(), moved + "/file", &line, Millis(200));
    }
    EXPECT_TRUE(seen) << "opens in the moved folder do not reach the watch";
}

// Folders whose names differ in length by one byte, all moved while the stand-in is held: their
// move notifications come in one read, each name padded to 4 bytes only, so most of them start
// off the 8-byte alignment of the first.
TEST_F(ASubtreeWatch, SeesEveryFolderOfABatchOfMovesWhateverTheLengthsOfTheirNames)
{
    std::vector<std::string> names;
    for (size_t length = 1; length <= 8; ++length) {
        const std::string name(length, static_cast<char>('a' + length - 1));
        std::filesystem::create_directories(elsewhere + "/" + name);
        std::ofstream(elsewhere + "/" + name + "/file") << "data\n";
        ASSERT_EQ(openTimes(elsewhere + "/" + name + "/file", 1), 0);
        names.push_back(name);
    }
    // Held while the folders move, the stand-in finds all their notifications in one read.
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    ASSERT_EQ(kill(standIn, SIGSTOP), 0);
    for (const std::string& name : names) {
        EXPECT_EQ(rename((elsewhere + "/" + name).c_str(), (guarded + "/" + name).c_str()), 0) << name;
    }
    ASSERT_EQ(kill(standIn, SIGCONT), 0);
    for (const std::string& name : names) {
        const std::string file = guarded + "/" + name + "/file";
        bool seen = false;
        std::string line;
        for (int attempt = 0; attempt < 25 && !seen; ++attempt) {
            ASSERT_EQ(openedWith(file), 0);
            seen = awaitLine(&watches.back(), file, &line, Millis(200));
        }
        EXPECT_TRUE(seen) << "opens in the moved folder " << name << " do not reach the watch";
    }
}

TEST_F(TheChain, DeniesARegisteredFileUnderEveryNameOfIt)
{
    const std::string folder = watched("guarded");
    const std::string other = watched("other");
    for (const std::string& dir : {folder, other}) {
        std::filesystem::create_directories(dir);
    }
    const std::string secret = folder + "/secret.txt";
    std::ofstream(secret) << "secret\n";
    std::ofstream(other + "/public.txt") << "public\n";
    const std::vector<std::string> links = {folder + "/same-folder-link", other + "/other-folder-link"};
    for (const std::string& link : links) {
        ASSERT_EQ(::link(secret.c_str(), link.c_str()), 0) << link;
    }
    watches.push_back(startWatch({"--kinds", "open", "--auth", "deny", secret}));
    ASSERT_TRUE(awaitProbe(&watches.back(), secret)) << readWholeFile("/run/watch.err");

    // The other folder's first event shows it unwatched by path: it is left out from then on,
    // and its link must still come to the stand-in.
    EXPECT_EQ(openedWith(other + "/public.txt"), 0);
    EXPECT_EQ(openedWith(other + "/public.txt"), 0);
    EXPECT_EQ(openedWith(secret), EPERM);
    for (const std::string& link : links) {
        EXPECT_EQ(openedWith(link), EPERM) << link;
        std::string line;
        EXPECT_TRUE(awaitLine(&watches.back(), secret, &line, Millis(3000))) << link;
    }
    EXPECT_EQ(openedWith(other + "/public.txt"), 0);
}

// A file registered before it exists: its creation under the registered name is the first open
// the stand-in sees of it, and from then on its other names are denied too; the same for a file
// that takes the registered name later.
TEST_F(TheChain, DeniesAFileRegisteredBeforeItExistedUnderEveryNameOfIt)
{
    const std::string folder = watched("guarded");
    const std::string other = watched("other");
    for (const std::string& dir : {folder, other}) {
        std::filesystem::create_directories(dir);
    }
    const std::string secret = folder + "/secret.txt";
    // A library client (quorin-watch takes only paths that exist) that denies every open.
    ClientChild denier;
    ASSERT_TRUE(denier.start(EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH, secret, ClientChild::DENY));
    ASSERT_TRUE(denier.heard("ready", Millis(5000)));
    // Denied as it is made (the kernel makes the file before it asks): the registration holds.
    bool denied = false;
    for (int attempt = 0; attempt < 50 && !denied; ++attempt) {
        const int fd = open(secret.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        denied = fd < 0 && errno == EPERM;
        if (fd >= 0) {
            close(fd);
            unlink(secret.c_str());
            std::this_thread::sleep_for(Millis(100));
        }
    }
    ASSERT_TRUE(denied) << readWholeFile(DAEMON_LOG);
    const std::vector<std::string> links = {folder + "/same-folder-link", other + "/other-folder-link"};
    for (const std::string& link : links) {
        ASSERT_EQ(::link(secret.c_str(), link.c_str()), 0) << link;
    }
    EXPECT_EQ(openedWith(secret), EPERM);
    for (const std::string& link : links) {
        EXPECT_EQ(openedWith(link), EPERM) << link;
    }

    // Another file put in its place: once opened under the registered name, it is the one denied
    // under its other names.
    const std::string replacement = other + "/replacement.txt";
    const std::string replacementLink = other + "/replacement-link";
    std::ofstream(replacement) << "new secret\n";
    ASSERT_EQ(::link(replacement.c_str(), replacementLink.c_str()), 0);
    ASSERT_EQ(rename(replacement.c_str(), secret.c_str()), 0);
    EXPECT_EQ(openedWith(secret), EPERM);
    EXPECT_EQ(openedWith(replacementLink), EPERM);
}

}  // namespace
