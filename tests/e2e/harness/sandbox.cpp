// SPDX-License-Identifier: Apache-2.0
#include "e2e/harness/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/protocol.h"
#include "support/private_mounts.h"

namespace e2e {

namespace {

// The two scripts below spell this path out literally, so a change of the directory has to be made
// in them as well.
const std::string kDir = Sandbox::directory();

// Both fakes wait for the barrier thread first: it runs the test's hooks (see sandbox.h). Each run
// waits on an acknowledgement FIFO of its own, held open before it asks, so that the answer can
// always be written while it waits, and a run the daemon ended before its answer came (no one
// has the FIFO open any more) leaves no answer behind for the next one.
const char* const kLoadScript =
    "#!/bin/sh\n"
    "if [ -p /run/quorind-sandbox/barrier.fifo ]; then\n"
    "  ack=/run/quorind-sandbox/ack.$$\n"
    "  mkfifo -m 0600 \"$ack\"\n"
    "  exec 3<>\"$ack\"\n"
    "  echo \"load $ack\" > /run/quorind-sandbox/barrier.fifo\n"
    "  read acknowledged <&3\n"
    "  exec 3<&-\n"
    "  rm -f \"$ack\"\n"
    "fi\n"
    "echo \"kextload $*\" >> /run/quorind-sandbox/record.log\n";

const char* const kUnloadScript =
    "#!/bin/sh\n"
    "if [ -p /run/quorind-sandbox/barrier.fifo ]; then\n"
    "  ack=/run/quorind-sandbox/ack.$$\n"
    "  mkfifo -m 0600 \"$ack\"\n"
    "  exec 3<>\"$ack\"\n"
    "  echo \"unload $ack\" > /run/quorind-sandbox/barrier.fifo\n"
    "  read acknowledged <&3\n"
    "  exec 3<&-\n"
    "  rm -f \"$ack\"\n"
    "fi\n"
    "echo \"kextunload $*\" >> /run/quorind-sandbox/record.log\n";

// Reads errno, so call it straight after the failed step, before another call can overwrite it.
std::string failure(const std::string& step)
{
    return step + ": " + strerror(errno);
}

int writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (file == -1) {
        return -1;
    }
    const ssize_t written = write(file, content.data(), content.size());
    close(file);
    // A short write counts as failure and is not resumed.
    if (written != static_cast<ssize_t>(content.size())) {
        return -1;
    }
    // The mode given to open is cut by the umask and ignored for an existing file; chmod makes it
    // exact, which the executable fakes depend on.
    return chmod(path.c_str(), mode);
}

// A writable overlay on `target` whose layers of writes lie in the sandbox directory.
std::string overlayInSandbox(const std::string& target, const std::string& name)
{
    return testsupport::mountOverlay(target, target, kDir + "/" + name + "-upper", kDir + "/" + name + "-work");
}

}  // namespace

Sandbox::~Sandbox()
{
    if (barrier.joinable()) {
        const uint64_t one = 1;
        (void)!write(stopFd, &one, sizeof one);
        barrier.join();
    }
    for (const int fd : {barrierFd, stopFd}) {
        if (fd != -1) {
            close(fd);
        }
    }
    // A later sandbox of the same process starts from the original view again: overlays cannot
    // be stacked on overlays without limit.
    for (auto target = mounted.rbegin(); target != mounted.rend(); ++target) {
        testsupport::unmount(*target);
    }
}

std::string Sandbox::enter()
{
    std::string problem = testsupport::enterPrivateMounts(CLONE_NEWNET);
    if (problem.empty()) {
        problem = testsupport::mountTmpfs("/run", "mode=0755", MS_NOSUID | MS_NODEV);
    }
    if (!problem.empty()) {
        return problem;
    }
    mounted.push_back("/run");
    // Explicitly 0755 whatever the umask: unprivileged runs of the daemon execute from in here.
    if (mkdir(kDir.c_str(), 0755) != 0 || chmod(kDir.c_str(), 0755) != 0) {
        return failure("mkdir " + kDir);
    }
    const std::string sbinUpper = kDir + "/sbin-upper";
    if (mkdir(sbinUpper.c_str(), 0755) != 0 || writeFile(sbinUpper + "/kextload", kLoadScript, 0755) != 0 ||
        writeFile(sbinUpper + "/kextunload", kUnloadScript, 0755) != 0) {
        return failure("writing the fake kextload and kextunload");
    }
    for (const auto& [target, name] : {std::pair<std::string, std::string>{"/usr/sbin", "sbin"}, {"/etc", "etc"}}) {
        problem = overlayInSandbox(target, name);
        if (!problem.empty()) {
            return problem;
        }
        mounted.push_back(target);
    }
    std::error_code ignored;
    std::filesystem::remove_all("/etc/quorind", ignored);
    if (writeFile(recordPath(), "", 0644) != 0) {
        return failure("creating the record log");
    }

    const std::string barrierPath = kDir + "/barrier.fifo";
    if (mkfifo(barrierPath.c_str(), 0600) != 0) {
        return failure("mkfifo");
    }
    // Held open for reading and writing here: a script's open of the barrier never blocks, and a
    // read of it waits for a request rather than seeing an end of file.
    barrierFd = open(barrierPath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    stopFd = eventfd(0, EFD_CLOEXEC);
    if (barrierFd == -1 || stopFd == -1) {
        return failure("opening the barrier");
    }
    barrier = std::thread([this] { runBarrier(); });
    return "";
}

std::string Sandbox::recordPath() const
{
    return kDir + "/record.log";
}

std::vector<std::string> Sandbox::record() const
{
    std::vector<std::string> lines;
    std::ifstream file(recordPath());
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    return lines;
}

void Sandbox::appendRecord(const std::string& line) const
{
    const int file = open(recordPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file == -1) {
        return;
    }
    const std::string whole = line + "\n";
    (void)!write(file, whole.data(), whole.size());
    close(file);
}

int Sandbox::findRecord(const std::string& prefix, int from) const
{
    const std::vector<std::string> lines = record();
    // A negative from counts as 0. The result indexes the whole record and from is inclusive, so a
    // search for the next match starts at the result plus one.
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < lines.size(); ++i) {
        // With position 0, rfind can match only at the start of the line, which makes it a prefix
        // test.
        if (lines[i].rfind(prefix, 0) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Sandbox::countRecord(const std::string& prefix) const
{
    int count = 0;
    for (const std::string& line : record()) {
        if (line.rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    return count;
}

int Sandbox::writeHandshakeMaskFile(const std::string& content) const
{
    if (mkdir("/etc/quorind", 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    return writeFile(HANDSHAKE_MASK_FILE, content, 0644);
}

int Sandbox::blockClientSocketPath() const
{
    // Fails if the path is already taken, so block it before the daemon binds its socket.
    if (mkdir(CLIENT_SOCKET_PATH, 0755) != 0) {
        return -1;
    }
    // The file keeps the directory non-empty, so neither unlink nor rmdir can clear the path.
    return writeFile(std::string(CLIENT_SOCKET_PATH) + "/keep", "", 0644);
}

bool Sandbox::clientSocketExists()
{
    struct stat status {};
    // Whatever sits at the path counts, including the directory made by blockClientSocketPath.
    return lstat(CLIENT_SOCKET_PATH, &status) == 0;
}

int Sandbox::replaceLoadScript(const std::string& script) const
{
    return writeFile("/usr/sbin/kextload", script, 0755);
}

void Sandbox::setUnloadHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(hookLock);
    // Applies from the next request on; a hook already copied by the thread still runs. An empty
    // function removes the hook.
    unloadHook = std::move(hook);
}

void Sandbox::setLoadHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(hookLock);
    loadHook = std::move(hook);
}

void Sandbox::runBarrier()
{
    pollfd watched[2] = {{barrierFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    std::string requests;
    for (;;) {
        if (poll(watched, 2, -1) == -1) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        char chunk[64];
        const ssize_t got = read(barrierFd, chunk, sizeof chunk);
        if (got <= 0) {
            continue;
        }
        requests.append(chunk, static_cast<size_t>(got));
        for (size_t end = requests.find('\n'); end != std::string::npos; end = requests.find('\n')) {
            const std::string line = requests.substr(0, end);
            requests.erase(0, end + 1);
            const size_t blank = line.find(' ');
            const std::string request = line.substr(0, blank);
            const std::string answerPath = blank == std::string::npos ? "" : line.substr(blank + 1);
            // A copy runs outside the lock, so that a hook may set hooks itself (a fake kernel
            // extension that a load hook starts hooks the unload).
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> guard(hookLock);
                hook = request == "load" ? loadHook : unloadHook;
            }
            if (hook) {
                hook();
            }
            // A run that is gone (the daemon ended it) has no reader on its FIFO: nothing to answer.
            const int answer = answerPath.empty() ? -1 : open(answerPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (answer != -1) {
                (void)!write(answer, "ok\n", 3);
                close(answer);
            }
        }
    }
}

}  // namespace e2e
