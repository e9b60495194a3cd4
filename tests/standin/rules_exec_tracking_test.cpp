// SPDX-License-Identifier: Apache-2.0
// What the stand-in learns from exec events about the program a process runs.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kext/exec_tracking.h"

namespace {

class ExecEvents : public testing::Test {
protected:
    void SetUp() override { tracker.marked = true; }  // as if the exec marks were in place

    // An exec event of this process for `path`, as fanotify hands it over: with an open file.
    void exec(const std::string& path, int32_t uid = 0)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        noteExecEvent(&tracker, getpid(), std::filesystem::canonical(path).string(), fd, uid);
        close(fd);
    }

    std::string program()
    {
        int32_t uid = -1;
        return trackedProgram(&tracker, getpid(), &uid);
    }

    ExecTracker tracker;
};

// The kernel opens a dynamically linked program's interpreter (ld.so) right after the program:
// that second exec event does not replace the program.
TEST_F(ExecEvents, NameTheProgramAndNotItsInterpreter)
{
    const std::string cat = std::filesystem::canonical("/bin/cat").string();
    exec("/bin/cat");
    EXPECT_EQ(program(), cat);
    exec("/lib64/ld-linux-x86-64.so.2");
    EXPECT_EQ(program(), cat);
    // The interpreter run as a program of its own, by a later exec, is the program then.
    exec("/lib64/ld-linux-x86-64.so.2");
    EXPECT_EQ(program(), std::filesystem::canonical("/lib64/ld-linux-x86-64.so.2").string());
}

// Each exec event tells the program its exec runs, without a look at /proc/<pid>/exe (which
// names the program before the exec, or waits until the exec is through): the program's own
// file, and for its interpreter's event the program again, whether that event comes in the same
// read or in the next one.
TEST_F(ExecEvents, TellTheProgramTheirExecRuns)
{
    const std::string cat = std::filesystem::canonical("/bin/cat").string();
    const std::string interpreter = std::filesystem::canonical("/lib64/ld-linux-x86-64.so.2").string();
    const auto note = [this](const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        const std::string program = noteExecEvent(&tracker, getpid(), path, fd, 0);
        close(fd);
        return program;
    };
    beginExecRead(&tracker);
    EXPECT_EQ(note(cat), cat);
    EXPECT_EQ(note(interpreter), cat) << "in the same read";
    beginExecRead(&tracker);
    EXPECT_EQ(note(cat), cat);
    beginExecRead(&tracker);
    EXPECT_EQ(note(interpreter), cat) << "in the next read";
    EXPECT_EQ(program(), cat);
    tracker.marked = false;
    EXPECT_EQ(note(cat), "") << "without the marks";
}

// A script's exec event comes first, then its interpreter's (and that one's ld.so): the process
// runs the interpreter, as /proc/<pid>/exe would say.
TEST_F(ExecEvents, NameAScriptsInterpreter)
{
    char script[] = "/tmp/quorin-exec-script-XXXXXX";
    const int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    close(fd);
    exec(script);
    EXPECT_EQ(program(), std::filesystem::canonical(script).string());
    exec("/bin/sh");
    exec("/lib64/ld-linux-x86-64.so.2");
    EXPECT_EQ(program(), std::filesystem::canonical("/bin/sh").string());
    unlink(script);
}

// Without the marks nothing is recorded; a process never seen has no program.
TEST_F(ExecEvents, KnowNothingWithoutTheirMarks)
{
    tracker.marked = false;
    exec("/bin/cat");
    EXPECT_EQ(program(), "");
    int32_t uid = -1;
    EXPECT_EQ(trackedProgram(&tracker, 999999, &uid), "");
    EXPECT_EQ(uid, -1);
}

}  // namespace
