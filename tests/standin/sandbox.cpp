// SPDX-License-Identifier: Apache-2.0
#include "sandbox.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/protocol.h"
#include "support/private_mounts.h"

namespace {

std::string problem = "not set up";

// Takes the first failed step's reason; true when there was none.
bool step(const std::string& failure)
{
    problem = failure;
    return failure.empty();
}

}  // namespace

bool enterSandbox(int* exitStatus)
{
    if (!step(testsupport::enterPrivateMounts(CLONE_NEWNET | CLONE_NEWPID))) {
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
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        problem = std::string("proc: ") + strerror(errno);
        return false;
    }
    if (!step(testsupport::mountTmpfs("/run", "mode=0755"))) {
        return false;
    }
    if (mkdir(WATCH_ROOT, 0755) != 0) {
        problem = std::string("mkdir watch root: ") + strerror(errno);
        return false;
    }
    if (!step(testsupport::mountTmpfs(WATCH_ROOT, "mode=0777")) ||
        !step(testsupport::mountOverlay("/usr/sbin", std::string(QUORIN_TEST_SBIN_DIR) + ":/usr/sbin"))) {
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

std::string overlayEtc()
{
    std::error_code ignored;
    std::filesystem::remove_all("/run/etc-upper", ignored);
    std::filesystem::remove_all("/run/etc-work", ignored);
    return testsupport::mountOverlay("/etc", "/etc", "/run/etc-upper", "/run/etc-work");
}

void releaseEtc()
{
    testsupport::unmount("/etc");
}

bool daemonAnswers()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, CLIENT_SOCKET_PATH);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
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
