// SPDX-License-Identifier: Apache-2.0
#include "tools/kext_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/protocol.h"
#include "platform/kernel_control.h"

#ifndef QUORIN_INSTALLED_STANDIN
#define QUORIN_INSTALLED_STANDIN "/usr/sbin/quorin-kext"
#endif

namespace {

std::string environmentOr(const char* name, const char* fallback)
{
    const char* value = getenv(name);
    // A variable that is set but empty counts as unset.
    return value != nullptr && *value != '\0' ? value : fallback;
}

bool isExecutable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

std::string readSmallFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    char text[256];
    // Takes at most 255 bytes from one read. Failure and an empty file look alike to the caller,
    // as an empty string.
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

}  // namespace

std::string kextPidFile()
{
    return environmentOr("QUORIN_KEXT_PIDFILE", DEFAULT_KEXT_PID_FILE);
}

std::string kextLogFile()
{
    return environmentOr("QUORIN_KEXT_LOG", DEFAULT_KEXT_LOG_FILE);
}

const char* installedStandInProgram()
{
    return QUORIN_INSTALLED_STANDIN;
}

std::string findStandInProgram()
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string beside(self, static_cast<size_t>(length));
        // Keeps the directory with its slash: "/opt/b/kextload" becomes "/opt/b/", then
        // "/opt/b/quorin-kext".
        beside.resize(beside.find_last_of('/') + 1);
        beside += STANDIN_PROGRAM_NAME;
        if (isExecutable(beside)) {
            return beside;
        }
    }
    return isExecutable(QUORIN_INSTALLED_STANDIN) ? QUORIN_INSTALLED_STANDIN : std::string();
}

bool isControlListening()
{
    ControlAddress address{};
    return lookupControl(-1, KEXT_CONTROL_NAME, &address) == 0;
}

pid_t recordedStandInPid()
{
    const std::string text = readSmallFile(kextPidFile());
    char* end = nullptr;
    const long pid = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || pid <= 0 || pid > INT_MAX) {
        return -1;
    }
    // A stale pid file may name a process that reused the pid; only root's stand-in counts.
    std::string name = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    ProcessState state;
    if (name != STANDIN_PROGRAM_NAME || readProcessState(static_cast<int32_t>(pid), &state) != 0 || state.uid != 0) {
        return -1;
    }
    return static_cast<pid_t>(pid);
}

pid_t runningStandInPid()
{
    const pid_t pid = recordedStandInPid();
    ProcessState state;
    if (pid <= 0 || readProcessState(pid, &state) != 0 || state.run == PROCESS_DEAD) {
        return -1;
    }
    return pid;
}

ProcessRunState settledRunState(pid_t pid, ProcessState* state)
{
    constexpr int LOOKS = 10;
    const timespec pause{0, 50'000'000};
    for (int look = 0; look < LOOKS; ++look) {
        if (readProcessState(pid, state) != 0) {
            *state = ProcessState{};
            return PROCESS_DEAD;
        }
        if (state->run == PROCESS_RUNNING || state->run == PROCESS_DEAD) {
            return state->run;
        }
        if (look + 1 < LOOKS) {
            nanosleep(&pause, nullptr);
        }
    }
    return state->run;
}

std::string describeStandIn(pid_t pid, const ProcessState& state)
{
    return std::string(STANDIN_PROGRAM_NAME) + " (pid " + std::to_string(pid) + ") in state " + state.code;
}
