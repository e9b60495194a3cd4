// SPDX-License-Identifier: Apache-2.0
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A hangup also counts as readable, so the caller's read then sees the end of file. A signal
// restarts the wait with the full limit.
bool waitReadable(int fd, Millis limit)
{
    pollfd wait{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&wait, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Forks a child that runs `work` and sends its int back through the result pipe. With `linger` the
// child then blocks on a second pipe until the parent closes its end. When a pipe cannot be made
// the actor keeps pid -1, which finishActor and killActor both check.
Actor startActor(const std::function<int()>& work, bool linger = false)
{
    int result[2];
    int release[2] = {-1, -1};
    Actor actor;
    if (pipe2(result, O_CLOEXEC) != 0 || (linger && pipe2(release, O_CLOEXEC) != 0)) {
        return actor;
    }
    // Taken before the fork, so the time finishActor reports includes making the child.
    actor.started = Clock::now();
    actor.pid = fork();
    if (actor.pid == 0) {
        // The actor keeps none of the test's descriptors: a copy of a scripted daemon's socket
        // would keep that connection open after the test closes it.
        // Moved out of the way first, so that neither lands on the other's new number.
        const int resultFd = fcntl(result[1], F_DUPFD, 10);
        const int releaseFd = linger ? fcntl(release[0], F_DUPFD, 10) : -1;
        dup2(resultFd, 3);
        if (linger) {
            dup2(releaseFd, 4);
        }
        // This also closes the child's own copy of the release pipe's write end. If that stayed
        // open, the read below would never see the end of file that lets a lingering actor go.
        close_range(linger ? 5 : 4, ~0U, 0);
        const int error = work();
        ssize_t ignored = write(3, &error, sizeof error);
        char byte = 0;
        if (linger) {
            ignored = read(4, &byte, 1);
        }
        (void)ignored;
        _exit(0);
    }
    // Once the parent's write end is gone, an actor that dies without a result shows as end of
    // file rather than as a wait.
    close(result[1]);
    actor.result = result[0];
    if (linger) {
        close(release[0]);
        actor.release = release[1];
    }
    return actor;
}

}  // namespace

// argv[0] is taken as a path, with no search through PATH. A program that cannot be executed shows
// up as exit status 127, not as a failed start; a failed pipe or fork leaves pid at -1.
ChildProcess startProcess(const std::vector<std::string>& argv, bool captureOutput,
                          const std::string& stderrPath, int extraFd)
{
    ChildProcess child;
    int output[2] = {-1, -1};
    if (captureOutput && pipe2(output, O_CLOEXEC) != 0) {
        return child;
    }
    // Built before the fork, so the child allocates nothing for it; the pointers refer to the
    // strings in `argv`.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        if (captureOutput) {
            dup2(output[1], 1);
        }
        if (!stderrPath.empty()) {
            const int log = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                dup2(log, 2);
            }
        }
        if (extraFd >= 0) {
            dup2(extraFd, 3);
        }
        // Comes after the dup2 calls: the standard streams and, when given, fd 3 are kept, and
        // everything above is closed so that the program inherits none of the test's descriptors.
        close_range(extraFd >= 0 ? 4 : 3, ~0U, 0);
        const int input = open("/dev/null", O_RDONLY);
        // If stdin was closed, open itself returns 0 and the descriptor is already in place;
        // closing it would undo that.
        if (input > 0) {
            dup2(input, 0);
            close(input);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    if (captureOutput) {
        close(output[1]);
        child.output = output[0];
    }
    return child;
}

// Checks every 10 ms, and at least once even with a zero limit. On success it closes the output
// pipe, so lines still unread in the pipe are lost: read them first. After a false the child is
// unchanged and can be waited for again.
bool waitProcess(ChildProcess* child, Millis limit, int* status)
{
    if (child->pid <= 0) {
        return false;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    while (true) {
        const pid_t done = waitpid(child->pid, status, WNOHANG);
        if (done == child->pid) {
            child->pid = -1;
            if (child->output >= 0) {
                close(child->output);
                child->output = -1;
            }
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Millis(10));
    }
}

void signalProcess(const ChildProcess& child, int signal)
{
    // With pid -1, kill would signal every process the test may signal.
    if (child.pid > 0) {
        kill(child.pid, signal);
    }
}

void reapProcess(ChildProcess* child)
{
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        int status = 0;
        waitpid(child->pid, &status, 0);
        child->pid = -1;
    }
    if (child->output >= 0) {
        close(child->output);
        child->output = -1;
    }
}

// Serves lines from `buffered` before it looks at the pipe or the limit, since one read may bring
// several. After a chunk "a\nb\nc" it returns "a", then "b", then waits for the rest of "c". A
// last line without a newline is not returned and stays in `buffered`.
bool readLine(ChildProcess* child, Millis limit, std::string* line)
{
    const Clock::time_point deadline = Clock::now() + limit;
    while (true) {
        const size_t newline = child->buffered.find('\n');
        if (newline != std::string::npos) {
            *line = child->buffered.substr(0, newline);
            child->buffered.erase(0, newline + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (child->output < 0 || left.count() <= 0 || !waitReadable(child->output, left)) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = read(child->output, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        child->buffered.append(chunk, static_cast<size_t>(got));
    }
}

// The mode 0644 matters only when `flags` creates the file.
Actor startOpen(const std::string& path, int flags)
{
    return startActor([path, flags] {
        const int fd = open(path.c_str(), flags, 0644);
        if (fd < 0) {
            return errno;
        }
        close(fd);
        return 0;
    });
}

Actor startWrite(const std::string& path, const std::string& text, bool linger)
{
    return startActor([path, text] {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            return errno;
        }
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int error = written ? 0 : errno;
        close(fd);
        return error;
    }, linger);
}

// One read of at most 256 bytes; an empty file is a success too, since only a negative count is an
// error.
Actor startRead(const std::string& path)
{
    return startActor([path] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            return errno;
        }
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        const int error = got >= 0 ? 0 : errno;
        close(fd);
        return error;
    });
}

// False has two meanings. On a timeout the actor is untouched, so the caller can wait again or
// call killActor. When the actor ended without sending its int, it is reaped and `error` is -1.
bool finishActor(Actor* actor, Millis limit, int* error, Millis* took)
{
    if (actor->pid <= 0 || !waitReadable(actor->result, limit)) {
        return false;
    }
    int value = -1;
    const bool got = read(actor->result, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    if (took != nullptr) {
        *took = std::chrono::duration_cast<Millis>(Clock::now() - actor->started);
    }
    close(actor->result);
    // Must come before waitpid: a lingering actor exits only when this pipe closes, and the wait
    // would otherwise never return.
    if (actor->release >= 0) {
        close(actor->release);
        actor->release = -1;
    }
    int status = 0;
    waitpid(actor->pid, &status, 0);
    actor->pid = -1;
    *error = got ? value : -1;
    return got;
}

void killActor(Actor* actor)
{
    // Does nothing for an actor that finishActor has already reaped, as its pid is -1 by then.
    if (actor->pid > 0) {
        kill(actor->pid, SIGKILL);
        int status = 0;
        waitpid(actor->pid, &status, 0);
        actor->pid = -1;
        close(actor->result);
        if (actor->release >= 0) {
            close(actor->release);
        }
    }
}

int openErrorOfActor(const std::string& path, Millis limit)
{
    Actor actor = startOpen(path, O_RDONLY);
    int error = -1;
    // Also reached when the actor ended without a result, which gives -1 as well.
    if (!finishActor(&actor, limit, &error)) {
        killActor(&actor);
        return -1;
    }
    return error;
}

// The actors are checked one after another against one shared deadline, so the limit covers the
// whole list.
bool awaitBlockedInOpen(const std::vector<Actor>& actors, Millis limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    for (const Actor& actor : actors) {
        // /proc/<pid>/syscall starts with the number of the system call the process waits in.
        const std::string name = "/proc/" + std::to_string(actor.pid) + "/syscall";
        while (true) {
            std::ifstream text(name);
            long number = -1;
            text >> number;
            // Relies on the C library making open() through openat. For a process that is running,
            // the file holds a word instead of a number, so the loop looks again.
            if (number == SYS_openat) {
                break;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(Millis(5));
        }
    }
    return true;
}

// Polls each millisecond. ECHILD counts as gone, so a pid reaped earlier, or one that was never a
// child of this process, gives true.
bool reapedWithin(pid_t pid, Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Millis(1));
    }
}

char processState(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain ")" or spaces, so the last ")"
    // is the one to trust. In "7 (a) b) S" it is at index 7 and the state at 9; the first one, at
    // 4, would give 'b'.
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}
