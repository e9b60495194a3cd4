// SPDX-License-Identifier: Apache-2.0
/*
 * Child processes for the tests: programs with captured output, and "actors" that touch a file
 * in a child so that the stand-in sees another process than the test (a process waiting on a
 * permission event must not be the one that answers it). Every wait is bounded.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

using Millis = std::chrono::milliseconds;

struct ChildProcess {
    pid_t pid = -1;
    int output = -1;        // the child's stdout when captured, else -1
    std::string buffered;   // output read but not yet returned as lines
};

// Starts argv[0] with argv. stdout goes to a pipe when captureOutput, stderr to stderrPath
// (appended; "" keeps the test's stderr). extraFd, when >= 0, becomes the child's fd 3.
ChildProcess startProcess(const std::vector<std::string>& argv, bool captureOutput,
                          const std::string& stderrPath, int extraFd = -1);
// Waits for the child's exit; true with its wait status, false when it still runs after limit.
bool waitProcess(ChildProcess* child, Millis limit, int* status);
// Sends a signal; the child is reaped by waitProcess.
void signalProcess(const ChildProcess& child, int signal);
// Kills and reaps the child if it still runs.
void reapProcess(ChildProcess* child);
// The next line of the captured output (without its newline), waiting at most limit.
bool readLine(ChildProcess* child, Millis limit, std::string* line);

// A child that opens `path` with `flags` (and closes it at once), or writes `text` when given.
struct Actor {
    pid_t pid = -1;
    int result = -1;   // pipe: the child's errno (0 for success)
    int release = -1;  // for a lingering actor: it exits once this pipe is closed
    std::chrono::steady_clock::time_point started;
};
Actor startOpen(const std::string& path, int flags);
// With `linger`, the child stays alive after writing until finishActor, so that what is looked
// up by its pid (its uid, its executable) can still be found.
Actor startWrite(const std::string& path, const std::string& text, bool linger = false);
Actor startRead(const std::string& path);
// True once the actor finished within limit, with its errno and how long it took since start.
bool finishActor(Actor* actor, Millis limit, int* error, Millis* took = nullptr);
// Kills a blocked actor and reaps it.
void killActor(Actor* actor);
// The errno of one open of `path` (O_RDONLY) by an actor: 0 when it opened, -1 when it still
// waited after limit (the actor is killed then).
int openErrorOfActor(const std::string& path, Millis limit);
// True once every actor waits inside its open (so its event has been raised), within limit.
bool awaitBlockedInOpen(const std::vector<Actor>& actors, Millis limit);

// Reaps `pid` once it has ended (a test or bench that started the stand-in, or plays init for an
// orphaned one, is its parent); false when it is still there after `limit`.
bool reapedWithin(pid_t pid, Millis limit);
// The state letter of /proc/<pid>/stat ('R', 'S', 'D', 'Z', ...), or '?' when there is no such
// process.
char processState(pid_t pid);
