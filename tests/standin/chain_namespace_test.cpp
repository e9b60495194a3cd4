// The changes of names and attributes through the stand-in, the daemon and quorin-watch: a
// workload of everyday commands gives one report per change, with its kinds, its names (both for
// a rename, of a file or a folder, into, within and out of the watch) and the program that made
// it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_fixture.h"

namespace {

using nlohmann::json;

// What one report says, as compared here: its kinds, path, new path and the program's name.
struct Change {
    std::string kinds;
    std::string path;     // relative to WATCH_ROOT
    std::string newPath;  // "" without one
    std::string program;  // the executable's file name
};

std::string relative(const std::string& path)
{
    const std::string root = std::string(WATCH_ROOT) + "/";
    return path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
}

Change changeOf(const json& line)
{
    Change change;
    for (const auto& kind : line["kinds"]) {
        change.kinds += (change.kinds.empty() ? "" : ",") + kind.get<std::string>();
    }
    change.path = relative(line.value("path", ""));
    change.newPath = line.contains("new_path") ? relative(line["new_path"].get<std::string>()) : "";
    if (line.contains("exec_path") && line["exec_path"].is_string()) {
        const std::string exe = line["exec_path"];
        change.program = exe.substr(exe.find_last_of('/') + 1);
    }
    return change;
}

std::string describe(const Change& change)
{
    return change.kinds + " " + change.path + (change.newPath.empty() ? "" : " -> " + change.newPath) + " by " +
           (change.program.empty() ? "?" : change.program);
}

// Runs the shell script in WATCH_ROOT in a child; true when it ended with 0.
bool runScript(const std::string& script)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(WATCH_ROOT) != 0) {
            _exit(127);
        }
        execl("/bin/sh", "sh", "-ec", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The watch's reports until one of `last` (a path relative to WATCH_ROOT) shows, within limit.
std::vector<Change> changesUntil(ChildProcess* watch, const std::string& last, Millis limit)
{
    std::vector<Change> changes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline &&
           readLine(watch, std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()), &line)) {
        const json parsed = json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("kinds")) {
            continue;
        }
        const Change change = changeOf(parsed);
        if (change.path.find(".probe") != std::string::npos) {
            continue;
        }
        changes.push_back(change);
        if (change.path == last) {
            break;
        }
    }
    return changes;
}

// Creates and removes `probe` (relative to WATCH_ROOT) until a line of the watch mentions it:
// its registration is in force. The probe's lines are read and left out.
bool awaitNamespaceProbe(ChildProcess* watch, const std::string& probe)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (!runScript("touch " + probe + "; rm " + probe)) {
            return false;
        }
        std::string line;
        bool seen = false;
        while (readLine(watch, Millis(seen ? 100 : 200), &line)) {
            seen = seen || line.find(probe) != std::string::npos;
        }
        if (seen) {
            return true;
        }
    }
    return false;
}

std::string listed(const std::vector<Change>& changes)
{
    std::string text;
    for (const Change& change : changes) {
        text += "  " + describe(change) + "\n";
    }
    return text;
}

TEST_F(TheChain, EveryChangeOfNamesIsOneReportWithItsNamesAndItsProgram)
{
    ChildProcess watch =
        startWatch({"--subtree", "--kinds", "create,delete,rename,attrib", "--info", "process,exec-path", WATCH_ROOT});
    ASSERT_TRUE(awaitNamespaceProbe(&watch, "x.probe"));
    ASSERT_TRUE(runScript("mkdir newdir; echo one > newdir/a.txt; mv newdir/a.txt newdir/b.txt; "
                          "chmod 600 newdir/b.txt; ln -s b.txt newdir/link; cat newdir/link >/dev/null; "
                          "printf '#!/bin/sh\\ntrue\\n' > newdir/run.sh; chmod +x newdir/run.sh; ./newdir/run.sh; "
                          "rm newdir/b.txt newdir/link newdir/run.sh; rmdir newdir; mkdir end"));
    const std::vector<Change> changes = changesUntil(&watch, "end", Millis(10000));
    // The shell's redirections create with the shell's own program.
    const std::vector<Change> expected = {
        {"create", "newdir", "", "mkdir"},
        {"create", "newdir/a.txt", "", "dash"},
        {"rename", "newdir/a.txt", "newdir/b.txt", "mv"},
        {"attrib", "newdir/b.txt", "", "chmod"},
        {"create", "newdir/link", "", "ln"},
        {"create", "newdir/run.sh", "", "dash"},
        {"attrib", "newdir/run.sh", "", "chmod"},
        {"delete", "newdir/b.txt", "", "rm"},
        {"delete", "newdir/link", "", "rm"},
        {"delete", "newdir/run.sh", "", "rm"},
        {"delete", "newdir", "", "rmdir"},
        {"create", "end", "", "mkdir"},
    };
    ASSERT_EQ(changes.size(), expected.size()) << listed(changes);
    for (size_t index = 0; index < expected.size(); ++index) {
        // /bin/sh is dash on Debian; elsewhere it may be another shell.
        const bool shell = expected[index].program == "dash";
        EXPECT_EQ(changes[index].kinds, expected[index].kinds) << index << "\n" << listed(changes);
        EXPECT_EQ(changes[index].path, expected[index].path) << index << "\n" << listed(changes);
        EXPECT_EQ(changes[index].newPath, expected[index].newPath) << index << "\n" << listed(changes);
        if (!shell) {
            EXPECT_EQ(changes[index].program, expected[index].program) << index << "\n" << listed(changes);
        }
    }
}

TEST_F(TheChain, RenamesIntoOutOfAndWithinAWatchedFolderAreReportedWithBothNames)
{
    ASSERT_EQ(mkdir(watched("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(watched("sub/d1").c_str(), 0755), 0);
    ChildProcess watch = startWatch({"--subtree", "--kinds", "create,rename", "--info", "none", watched("sub")});
    ASSERT_TRUE(awaitNamespaceProbe(&watch, "sub/x.probe"));
    ASSERT_TRUE(runScript("touch outside.txt; mv outside.txt sub/in.txt; mv sub/in.txt out.txt; "
                          "mv sub/d1 sub/d2; touch sub/d2/inner; mv out.txt elsewhere.txt; touch sub/end"));
    const std::vector<Change> changes = changesUntil(&watch, "sub/end", Millis(10000));
    const std::vector<Change> expected = {
        {"rename", "outside.txt", "sub/in.txt", ""},
        {"rename", "sub/in.txt", "out.txt", ""},
        {"rename", "sub/d1", "sub/d2", ""},
        // A folder renamed is watched under its new name at once.
        {"create", "sub/d2/inner", "", ""},
        {"create", "sub/end", "", ""},
    };
    ASSERT_EQ(changes.size(), expected.size()) << listed(changes);
    for (size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(describe(changes[index]), describe(expected[index])) << index << "\n" << listed(changes);
    }
}

// A file read and closed, a folder listed: each a close without writing, with its program; a file
// written is not one.
TEST_F(TheChain, ClosesWithoutWritingOfFilesAndFoldersAreReported)
{
    ASSERT_TRUE(runScript("mkdir listed; echo text > read.txt"));
    ChildProcess watch = startWatch({"--subtree", "--kinds", "close_nowrite,create", "--info", "process,exec-path", WATCH_ROOT});
    ASSERT_TRUE(awaitNamespaceProbe(&watch, "x.probe"));
    ASSERT_TRUE(runScript("cat read.txt >/dev/null; ls listed >/dev/null; echo more >> read.txt; mkdir end"));
    std::vector<Change> changes = changesUntil(&watch, "end", Millis(10000));
    // The shell itself may read what it runs; only the changes of the files here count.
    std::vector<Change> here;
    for (const Change& change : changes) {
        if (change.path == "read.txt" || change.path == "listed" || change.path == "end") {
            here.push_back(change);
        }
    }
    const std::vector<Change> expected = {
        {"close_nowrite", "read.txt", "", "cat"},
        {"close_nowrite", "listed", "", "ls"},
        {"create", "end", "", "mkdir"},
    };
    ASSERT_EQ(here.size(), expected.size()) << listed(changes);
    for (size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(describe(here[index]), describe(expected[index])) << index << "\n" << listed(changes);
    }
}

// A registration of a path itself, not its folder: the changes of that name only, also when it
// comes to be by a rename, and a folder's direct children with --children.
TEST_F(TheChain, ARegisteredPathAndAFoldersChildrenGetTheirOwnChanges)
{
    ASSERT_EQ(mkdir(watched("kids").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(watched("kids/deep").c_str(), 0755), 0);
    // The path must exist for quorin-watch to resolve it; the registration follows the name.
    ASSERT_TRUE(runScript("touch target"));
    ChildProcess itself = startWatch({"--kinds", "create,delete,rename,attrib", "--info", "none", watched("target")});
    ChildProcess children =
        startWatch({"--children", "--kinds", "create,delete,rename,attrib", "--info", "none", watched("kids")});
    ASSERT_TRUE(awaitNamespaceProbe(&children, "kids/x.probe"));
    // The path itself has no probe of its own: its registration is in force once a change of it
    // shows, made until it does.
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
        ASSERT_TRUE(runScript("chmod 644 target"));
        std::string line;
        seen = readLine(&itself, Millis(200), &line);
        while (readLine(&itself, Millis(100), &line)) {
        }
    }
    ASSERT_TRUE(seen);
    ASSERT_TRUE(runScript("touch other; mv other target; chmod 600 target; touch target2; mv target target3; "
                          ": > kids/a; : > kids/deep/b; mv kids/a kids/deep/a; rm kids/deep/b; "
                          "mkdir kids/end; mkdir end"));
    // Until nothing more comes: the changes of other names must not show.
    std::vector<Change> all;
    for (int round = 0; round < 4; ++round) {
        const std::vector<Change> more = changesUntil(&itself, "target3", Millis(800));
        all.insert(all.end(), more.begin(), more.end());
    }
    const std::vector<Change> expectedOwn = {
        {"rename", "other", "target", ""},
        {"attrib", "target", "", ""},
        {"rename", "target", "target3", ""},
    };
    ASSERT_EQ(all.size(), expectedOwn.size()) << listed(all);
    for (size_t index = 0; index < expectedOwn.size(); ++index) {
        EXPECT_EQ(describe(all[index]), describe(expectedOwn[index])) << index << "\n" << listed(all);
    }
    const std::vector<Change> kids = changesUntil(&children, "kids/end", Millis(5000));
    const std::vector<Change> expectedKids = {
        {"create", "kids/a", "", ""},
        {"rename", "kids/a", "kids/deep/a", ""},
        {"create", "kids/end", "", ""},
    };
    ASSERT_EQ(kids.size(), expectedKids.size()) << listed(kids);
    for (size_t index = 0; index < expectedKids.size(); ++index) {
        EXPECT_EQ(describe(kids[index]), describe(expectedKids[index])) << index << "\n" << listed(kids);
    }
}

}  // namespace
