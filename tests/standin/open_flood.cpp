// SPDX-License-Identifier: Apache-2.0
#include "open_flood.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "support/unprivileged.h"

// Runs the flood program as an unprivileged child and turns the one line it prints into figures.
// The program is first copied to where that user can reach it, then executed with its stdout on a
// pipe, which is read until end of file or a deadline. The child is reaped before its status and
// text are judged, and each failure comes back as a message.
std::string floodOpens(const std::string& file, int threads, Millis length, const std::string& base,
                       FloodFigures* figures)
{
    testsupport::ReachableProgram program;
    const std::string problem = program.make(QUORIN_TEST_OPEN_FLOOD, base);
    if (!problem.empty()) {
        return problem;
    }
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        return std::string("pipe: ") + strerror(errno);
    }
    const std::string threadCount = std::to_string(threads);
    const std::string lengthMs = std::to_string(length.count());
    const pid_t child = fork();
    if (child == -1) {
        close(output[0]);
        close(output[1]);
        return std::string("fork: ") + strerror(errno);
    }
    if (child == 0) {
        // The copy on stdout stays open across exec, while both pipe ends close by themselves.
        dup2(output[1], STDOUT_FILENO);
        if (testsupport::dropPrivileges(testsupport::UNPRIVILEGED_ID) != 0) {
            _exit(126);
        }
        execl(program.path().c_str(), "open_flood", file.c_str(), threadCount.c_str(), lengthMs.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    // The openers end after `length`; an open waits at most for a deadline of the kernel side.
    const auto until = std::chrono::steady_clock::now() + length + Millis(30000);
    std::string text;
    char chunk[256];
    while (true) {
        // Worked out anew on each pass, so output that trickles in cannot stretch the total: a
        // length of 2000 ms gives 32 s in all.
        const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()).count();
        pollfd readable{output[0], POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        const ssize_t got = read(output[0], chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    pid_t ended = 0;
    // Up to 500 checks 10 ms apart give the child about 5 s to exit after its output ended.
    for (int wait = 0; wait < 500 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++wait) {
        usleep(10000);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return "the flood did not end in time";
    }
    // The message carries the raw wait status, not the exit code: an exit with 2 shows as 512.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the flood program failed (status " + std::to_string(status) + "): " + text;
    }
    // The text must yield all six numbers. With fewer, the figures read before the mismatch are
    // already stored, so use `figures` only when "" is returned.
    if (sscanf(text.c_str(), "opened %ld refused %ld failed %ld waits_us %ld %ld %ld", &figures->opened,
               &figures->refused, &figures->failed, &figures->medianUs, &figures->p99Us, &figures->maxUs) != 6) {
        return "unreadable figures: " + text;
    }
    return "";
}
