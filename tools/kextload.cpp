// SPDX-License-Identifier: Apache-2.0
// kextload EXTENSION: starts the kernel-extension stand-in detached from the caller and returns
// once its control is listening, or after a short limit. Does nothing when it already runs. The
// stand-in's options come from /etc/quorind/kext.conf; a bad setting fails the start with one line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/protocol.h"
#include "core/setting_file.h"
#include "tools/kext_tools.h"

namespace {

constexpr int READY_LIMIT_MS = 3000;
// The descriptor on which the stand-in reports that it listens.
constexpr int READY_FD = 3;

// In the grandchild: the stand-in's own session, standard streams and descriptors, then exec.
// The stand-in's command line: the pid file, the ready descriptor, the log file to reopen on SIGHUP
// (none for "-") and the settings of kext.conf, then the extension.
std::vector<std::string> standInArguments(const KextSettings& settings, const std::string& logFile,
                                          const char* extension)
{
    std::vector<std::string> arguments = {"quorin-kext", "--pid-file", kextPidFile(), "--ready-fd",
                                          std::to_string(READY_FD)};
    if (logFile != "-") {
        arguments.insert(arguments.end(), {"--log-file", logFile});
    }
    if (settings.deadlineMs > 0) {
        arguments.insert(arguments.end(), {"--deadline", std::to_string(settings.deadlineMs)});
    }
    if (settings.maxPending > 0) {
        arguments.insert(arguments.end(), {"--max-pending", std::to_string(settings.maxPending)});
    }
    if (settings.audit) {
        arguments.push_back("--audit");
    }
    if (settings.verbose) {
        arguments.push_back("--verbose");
    }
    arguments.push_back(extension);
    return arguments;
}

[[noreturn]] void becomeStandIn(const std::string& program, const std::vector<std::string>& arguments,
                                int readyWrite)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
        ::signal(signal, SIG_DFL);
    }
    umask(022);
    if (chdir("/") != 0) {
        _exit(127);
    }
    const int input = open("/dev/null", O_RDONLY);
    // "-" keeps the caller's standard error (the main job shows the stand-in's lines with the
    // daemon's); reopening it by name would give it an offset of its own in a file.
    const std::string logFile = kextLogFile();
    int log = logFile == "-" ? dup(2) : open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (log < 0) {
        log = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (input < 0 || log < 0 || dup2(input, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 ||
        dup2(readyWrite, READY_FD) < 0) {
        _exit(127);
    }
    close_range(READY_FD + 1, ~0U, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    dprintf(2, "kextload: cannot run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs("usage: kextload EXTENSION\nStarts the kernel-extension stand-in quorin-kext for EXTENSION and returns once it listens.\n", stdout);
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        printf("kextload %s\n", QUORIND_VERSION);
        return 0;
    }
    // An extension's path never starts with '-': an unknown option is no path to load.
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: kextload EXTENSION\n");
        return 1;
    }
    // Standard streams that the caller closed would be taken by the descriptors below.
    int spare = open("/dev/null", O_RDWR);
    while (spare >= 0 && spare <= 2) {
        spare = open("/dev/null", O_RDWR);
    }
    if (spare >= 0) {
        close(spare);
    }
    // A stand-in counts as loaded only while it can act: a stopped or stuck one serves nobody and
    // keeps its control from any other, and a dead one (a zombie its parent never reaped) is
    // replaced.
    const pid_t recorded = recordedStandInPid();
    if (recorded > 0) {
        ProcessState state;
        const ProcessRunState run = settledRunState(recorded, &state);
        if (run == PROCESS_STOPPED || run == PROCESS_STUCK) {
            fprintf(stderr, "kextload: kernel side stuck: %s\n", describeStandIn(recorded, state).c_str());
            return 1;
        }
        if (run == PROCESS_RUNNING) {
            fprintf(stderr, "kextload: %s is loaded already\n", argv[1]);
            return 0;
        }
        fprintf(stderr, "kextload: kernel side dead: %s; starting a new one\n", describeStandIn(recorded, state).c_str());
    }
    if (isControlListening()) {
        fprintf(stderr, "kextload: %s is loaded already\n", argv[1]);
        return 0;
    }
    const std::string program = findStandInProgram();
    if (program.empty()) {
        fprintf(stderr, "kextload: cannot find %s, neither beside kextload nor as %s; install it (or run the build's "
                "kextload, which finds the build's %s beside itself)\n",
                STANDIN_PROGRAM_NAME, installedStandInProgram(), STANDIN_PROGRAM_NAME);
        return 1;
    }
    KextSettings settings;
    std::string problem;
    if (loadKextSettings(KEXT_SETTINGS_FILE, &settings, &problem) != 0) {
        fprintf(stderr, "kextload: %s\n", problem.c_str());
        return 1;
    }
    const std::vector<std::string> arguments = standInArguments(settings, kextLogFile(), argv[1]);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        fprintf(stderr, "kextload: pipe: %s\n", strerror(errno));
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "kextload: fork: %s\n", strerror(errno));
        return 1;
    }
    if (child == 0) {
        // Two forks and a new session: the stand-in has no controlling terminal, is no child of
        // the caller, and outlives it.
        close(ready[0]);
        if (setsid() < 0) {
            _exit(127);
        }
        const pid_t standIn = fork();
        if (standIn == 0) {
            becomeStandIn(program, arguments, ready[1]);
        }
        _exit(standIn < 0 ? 127 : 0);
    }
    close(ready[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    // The stand-in writes "1" once it listens, or "!" and why it cannot run; either way it closes
    // its end then, and an end without a byte is a stand-in that died first.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READY_LIMIT_MS);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = said.empty();
            break;
        }
        pollfd wait{ready[0], POLLIN, 0};
        const int polled = poll(&wait, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled == 0) {
            timedOut = said.empty();
            break;
        }
        char chunk[256];
        const ssize_t got = polled > 0 ? read(ready[0], chunk, sizeof chunk) : -1;
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || said.size() > 1024) {
            break;
        }
        said.append(chunk, static_cast<size_t>(got));
        if (said == "1") {
            break;
        }
    }
    close(ready[0]);
    if (said == "1") {
        return 0;
    }
    if (timedOut) {
        fprintf(stderr, "kextload: %s does not listen after %d ms; see %s\n", STANDIN_PROGRAM_NAME,
                READY_LIMIT_MS, kextLogFile().c_str());
    } else if (said.size() > 1 && said[0] == '!') {
        // The stand-in's own reason, on one line, where the caller sees it (the daemon's log).
        std::string reason = said.substr(1);
        for (char& c : reason) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        fprintf(stderr, "kextload: %s did not start: %s; see %s\n", STANDIN_PROGRAM_NAME, reason.c_str(),
                kextLogFile().c_str());
    } else {
        fprintf(stderr, "kextload: %s did not start; see %s\n", STANDIN_PROGRAM_NAME,
                kextLogFile().c_str());
    }
    return 1;
}
