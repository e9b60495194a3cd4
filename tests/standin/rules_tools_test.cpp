// SPDX-License-Identifier: Apache-2.0
// The command lines of quorin-watch, kextload and kextunload as a user meets them: --help and
// --version answer without touching anything, and a usage error says so with its exit status.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol.h"
#include "processes.h"
#include "sandbox.h"
#include "tools/kext_tools.h"

namespace {

// Runs the real tool programs as child processes and checks what a shell user would get: exit
// status, standard output and standard error. runTool collects all three into a ToolRun, reading
// standard output through a pipe and standard error through this file. The table names each tool
// by a short word, which programOf turns into the program to start. As the error file is one fixed
// path, runs have to follow one another.
constexpr const char* ERROR_FILE = "/run/tool.err";

// exitStatus stays -1 if the tool does not end in time or is killed by a signal, so such a run
// cannot pass for an expected 0, 1 or 2.
struct ToolRun {
    int exitStatus = -1;
    std::string output;  // stdout
    std::string errors;  // stderr
};

ToolRun runTool(const std::vector<std::string>& argv)
{
    // Removes what an earlier run left, so that old messages are not taken for those of this tool.
    unlink(ERROR_FILE);
    ChildProcess child = startProcess(argv, true, ERROR_FILE);
    ToolRun run;
    std::string line;
    while (readLine(&child, Millis(3000), &line)) {
        // The newline is added back to each line, which the version check relies on when it looks
        // for the version followed by a newline.
        run.output += line + "\n";
    }
    int status = 0;
    if (waitProcess(&child, Millis(3000), &status) && WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    }
    reapProcess(&child);
    run.errors = readWholeFile(ERROR_FILE);
    return run;
}

struct ToolCase {
    const char* name;
    std::vector<std::string> argv;  // argv[0] "watch", "kextload" or "kextunload"
    int exitStatus;
    const char* outputStart;
    const char* errorsStart;
};

std::string programOf(const std::string& name)
{
    if (name == "watch") {
        return watchProgram();
    }
    // Any name other than "watch" and "kextload" ends up as kextunload, so a new tool needs its
    // own branch here.
    return name == "kextload" ? kextloadProgram() : kextunloadProgram();
}

TEST(TheToolsCommandLines, AnswerHelpAndVersionAndRefuseNonsense)
{
    const std::string version = QUORIND_VERSION;
    const std::vector<ToolCase> cases = {
        {"watch version", {"watch", "--version"}, 0, "quorin-watch ", ""},
        {"watch help", {"watch", "--help"}, 0, "usage: quorin-watch", ""},
        {"watch write auth", {"watch", "--kinds", "write,close_write", "--auth", "deny", "/run"}, 2, "",
         "quorin-watch: --auth answers open, read and exec; write and close_write cannot be authorized\n"},
        {"watch no path", {"watch"}, 2, "", "quorin-watch: no PATH to watch\n"},
        {"watch unknown option", {"watch", "--bogus", "/run"}, 2, "",
         "quorin-watch: unknown option --bogus\nTry quorin-watch --help\n"},
        {"kextload help", {"kextload", "--help"}, 0, "usage: kextload EXTENSION", ""},
        {"kextload version", {"kextload", "--version"}, 0, "kextload ", ""},
        {"kextload unknown option", {"kextload", "--bogus"}, 1, "", "usage: kextload EXTENSION"},
        {"kextunload help", {"kextunload", "--help"}, 0, "usage: kextunload EXTENSION", ""},
        {"kextunload version", {"kextunload", "-V"}, 0, "kextunload ", ""},
    };
    for (const ToolCase& row : cases) {
        std::vector<std::string> argv = row.argv;
        argv[0] = programOf(argv[0]);
        const ToolRun run = runTool(argv);
        EXPECT_EQ(run.exitStatus, row.exitStatus) << row.name << ": " << run.errors;
        EXPECT_EQ(run.output.rfind(row.outputStart, 0), 0u) << row.name << ": " << run.output;
        EXPECT_EQ(run.errors.rfind(row.errorsStart, 0), 0u) << row.name << ": " << run.errors;
        // A usage error of quorin-watch is its line and where to look further, not the help.
        if (row.argv[0] == "watch" && row.exitStatus == 2) {
            EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 2) << row.name << ": " << run.errors;
            EXPECT_NE(run.errors.find("\nTry quorin-watch --help\n"), std::string::npos) << row.name;
        }
        if (std::string(row.name).find("version") != std::string::npos) {
            EXPECT_NE(run.output.find(version + "\n"), std::string::npos) << row.name;
        }
        // Nothing of the above may start the stand-in: --help is no extension's path.
        EXPECT_LE(runningStandInPid(), 0) << row.name;
    }
}

}  // namespace
