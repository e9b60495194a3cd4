// SPDX-License-Identifier: Apache-2.0
#include "sandbox.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string problem = "not set up";

bool step(int result, const char* what)
{
    if (result != 0) {
        problem = std::string(what) + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool enterSandbox(int* exitStatus)
{
    if (geteuid() != 0) {
        problem = "not root";
        return false;
    }
    if (!step(unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID), "unshare")) {
        return false;
    }
    // The tests run in the first process of the new pid namespace. When it ends, however it
    // ends, the kernel kills every process left in the namespace: no stand-in or daemon that a
    // test started outlives the test, even when the test is killed.
    const pid_t tests = fork();
    if (tests < 0) {
        problem = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (tests > 0) {
        int status = 0;
        while (waitpid(tests, &status, 0) < 0 && errno == EINTR) {
        }
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // This process can start no thread any more (its children's pid namespace is not its
        // own), and LeakSanitizer's exit check needs one: leave without the exit handlers.
        fflush(nullptr);
        _exit(*exitStatus);
    }
    // The parent lies outside the new namespace, so getppid() says 0 here whether it lives or
    // not; the death signal alone ties the tests to it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!step(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private") ||
        !step(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "proc") ||
        !step(mount("quorin-test-run", "/run", "tmpfs", 0, "mode=0755"), "tmpfs on /run") ||
        !step(mkdir(WATCH_ROOT, 0755), "mkdir watch root") ||
        !step(mount("quorin-test-watch", WATCH_ROOT, "tmpfs", 0, "mode=0777"), "tmpfs on watch root")) {
        return false;
    }
    const std::string options = std::string("lowerdir=") + QUORIN_TEST_SBIN_DIR + ":/usr/sbin";
    if (!step(mount("overlay", "/usr/sbin", "overlay", MS_RDONLY, options.c_str()), "overlay on /usr/sbin")) {
        return false;
    }
    setenv("QUORIN_KEXT_LOG", STANDIN_LOG, 1);
    unsetenv("QUORIN_KEXT_PIDFILE");
    problem.clear();
    return false;
}

const std::string& sandboxProblem()
{
    return problem;
}

std::string standInProgram()
{
    return std::string(QUORIN_TEST_SBIN_DIR) + "/quorin-kext";
}

std::string kextloadProgram()
{
    return "/sbin/kextload";
}

std::string kextunloadProgram()
{
    return "/sbin/kextunload";
}

std::string watchProgram()
{
    return QUORIN_TEST_WATCH;
}

std::string watchLibrary()
{
    return QUORIN_TEST_CLIENT_LIBRARY;
}

std::string quorinctlProgram()
{
    return QUORIN_TEST_QUORINCTL;
}

std::string daemonProgram()
{
    return QUORIN_TEST_DAEMON;
}

void clearWatchRoot()
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(WATCH_ROOT, ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

long readCallsOf(pid_t pid)
{
    std::istringstream io(readWholeFile("/proc/" + std::to_string(pid) + "/io"));
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") {
            return value;
        }
    }
    return -1;
}
