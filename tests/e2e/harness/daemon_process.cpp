// SPDX-License-Identifier: Apache-2.0
#include "e2e/harness/daemon_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness/sandbox.h"

namespace e2e {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A file that cannot be opened reads as an empty string, so asking for output before the first
// start gives "". While the daemon runs, the result is what it has written so far.
std::string readWhole(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What the child sends back through its report pipe when it cannot run the daemon. The pipe is
// closed by a successful exec, so the parent reads either nothing or one of these.
enum ChildStep : int { STEP_STANDARD_FILES = 1, STEP_DROP, STEP_WORKING_DIRECTORY, STEP_EXEC };

// Crosses the pipe as raw bytes, which works because both ends are the same program. It is far
// smaller than PIPE_BUF, so it arrives in one piece.
struct ChildReport {
    int step;
    int error;
};

[[noreturn]] void reportAndExit(int report, ChildStep step, int status)
{
    // errno is copied first, because the write may change it.
    const ChildReport failed{step, errno};
    (void)!write(report, &failed, sizeof failed);
    // _exit skips exit handlers and leaves unwritten stdio buffers alone; both are copies from the
    // test process and would otherwise take effect twice.
    _exit(status);
}

// Between fork and exec of a test process that may have threads: async-signal-safe calls only.
[[noreturn]] void execDaemon(char* const* argv, int output, int error, bool unprivileged, int report)
{
    // An exec resets caught signals but keeps ignored ones and the blocked mask, so both are
    // cleared here, or the daemon would inherit the test's settings. The calls for SIGKILL and
    // SIGSTOP fail, which does no harm.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        sigaction(number, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    const int input = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the standard descriptors, so they survive the exec while
    // the log files' original descriptors close. The parent opened those files, so the
    // unprivileged user needs no right to open them.
    if (input == -1 || dup2(input, STDIN_FILENO) == -1 || dup2(output, STDOUT_FILENO) == -1 ||
        dup2(error, STDERR_FILENO) == -1) {
        reportAndExit(report, STEP_STANDARD_FILES, 126);
    }
    if (unprivileged) {
        const int dropError = testsupport::dropPrivileges(testsupport::UNPRIVILEGED_ID);
        if (dropError != 0) {
            // dropPrivileges returns its error, whereas reportAndExit takes it from errno.
            errno = dropError;
            reportAndExit(report, STEP_DROP, 126);
        }
        // The test's working directory is in the build tree, which this user may not reach.
        if (chdir("/") != 0) {
            reportAndExit(report, STEP_WORKING_DIRECTORY, 126);
        }
    }
    execv(argv[0], argv);
    // Reached only if execv failed. On success the pipe's write end closes by itself and the
    // parent reads end of file.
    reportAndExit(report, STEP_EXEC, 127);
}

std::string describe(const ChildReport& report, const std::string& program, bool unprivileged)
{
    const std::string as = unprivileged ? " as uid " + std::to_string(testsupport::UNPRIVILEGED_ID) : "";
    std::string what;
    switch (report.step) {
    case STEP_STANDARD_FILES:
        what = "setting up the daemon's standard input and output";
        break;
    case STEP_DROP:
        what = "changing to uid and gid " + std::to_string(testsupport::UNPRIVILEGED_ID);
        break;
    case STEP_WORKING_DIRECTORY:
        what = "chdir /" + as;
        break;
    default:
        what = "exec " + program + as;
        break;
    }
    std::string text = what + ": " + strerror(report.error);
    if (report.step == STEP_EXEC && unprivileged) {
        // "Permission denied" from exec doesn't say which part of the path refused, so the reason
        // is looked up for the uid the child ran as.
        const std::string why = testsupport::whyNotExecutable(program, testsupport::UNPRIVILEGED_ID);
        if (!why.empty()) {
            text += " (" + why + ")";
        }
    }
    return text;
}

}  // namespace

const char* quorindBinary()
{
    return QUORIND_BINARY_PATH;
}

DaemonProcess::~DaemonProcess()
{
    if (running()) {
        // SIGKILL cannot be caught or ignored, so the blocking wait after it ends, and it leaves
        // no zombie behind.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
}

// Returns an empty string once the daemon's program is running, otherwise the reason it is not. It
// doesn't wait for the daemon to become ready; callers do that themselves.
std::string DaemonProcess::start(const DaemonOptions& options)
{
    program.remove();
    std::string binary = quorindBinary();
    if (options.unprivileged) {
        const std::string problem = program.make(binary, Sandbox::directory());
        if (!problem.empty()) {
            return "making the daemon reachable for the unprivileged run: " + problem;
        }
        binary = program.path();
    }

    std::error_code error;
    // The error is not looked at here: if the directory is missing, opening the files below fails
    // and reports it.
    std::filesystem::create_directories(options.outputDirectory, error);
    outputPath = options.outputDirectory + "/stdout.log";
    errorPath = options.outputDirectory + "/stderr.log";
    // Truncated, so that the counts and searches of a new run don't find lines of the one before.
    const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errorFile = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output == -1 || errorFile == -1) {
        return std::string("opening the daemon's output files: ") + strerror(errno);
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const std::string why = std::string("pipe2: ") + strerror(errno);
        close(output);
        close(errorFile);
        return why;
    }

    std::vector<std::string> words;
    words.push_back(binary);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings, so words must be complete first: growing it would move
    // them. All of it is built before the fork, as the child may not allocate.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    child = fork();
    if (child == 0) {
        execDaemon(argv.data(), output, errorFile, options.unprivileged, report[1]);
    }
    // Saved before the closes, which may overwrite errno.
    const int forkError = errno;
    close(output);
    close(errorFile);
    // The parent's copy of the write end has to go, or the read below would never see end of file
    // after a successful exec.
    close(report[1]);
    if (child == -1) {
        close(report[0]);
        return std::string("fork: ") + strerror(forkError);
    }
    ChildReport failed{};
    ssize_t got = 0;
    do {
        got = read(report[0], &failed, sizeof failed);
    } while (got == -1 && errno == EINTR);
    close(report[0]);
    ended = false;
    if (got == static_cast<ssize_t>(sizeof failed)) {
        // A child that reported has exited or is about to, so it is reaped at once and the object
        // counts as ended.
        waitpid(child, &status, 0);
        ended = true;
        return describe(failed, binary, options.unprivileged);
    }
    return "";
}

int DaemonProcess::signal(int number) const
{
    return running() ? kill(child, number) : -1;
}

// Gives the exit status, 128 plus the number for death by a signal (9 becomes 137), or -1 if
// nothing was started or the limit passed. Once the child is reaped, further calls return the same
// answer from the stored status.
int DaemonProcess::waitForExit(std::chrono::milliseconds limit)
{
    // For waitpid, 0 and -1 mean a group of children or any child, so such a pid must not reach
    // it.
    if (child <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended) {
        const pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited == child) {
            ended = true;
            break;
        }
        if (waited == -1 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A daemon that outlives the limit is killed and reaped here, so a hung one cannot
            // disturb later tests; a later call then returns 137.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ended = true;
            return -1;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string DaemonProcess::standardOutput() const
{
    return readWhole(outputPath);
}

std::string DaemonProcess::standardError() const
{
    return readWhole(errorPath);
}

// Counts matches that don't overlap, since the search goes on behind each hit. The text must not
// be empty: the position would not advance and the loop would not end.
int DaemonProcess::countInError(const std::string& text) const
{
    const std::string all = standardError();
    int count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

// The count covers the whole log since start. To wait for a new line, take countInError first and
// ask for one more.
bool DaemonProcess::waitForError(const std::string& text, int count, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (countInError(text) < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// Reads the signals pending for the process as a whole, where kill puts them; those pending for a
// single thread are on another line of the file. The mask is hexadecimal with signal n at bit n -
// 1, so SIGTERM, 15, is 0x4000.
bool DaemonProcess::signalPending(int number) const
{
    std::ifstream table("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(table, line)) {
        if (line.rfind("ShdPnd:", 0) == 0) {
            const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
            return (pending & (1ULL << (number - 1))) != 0;
        }
    }
    return false;
}

int DaemonProcess::threadCount() const
{
    if (!running()) {
        return -1;
    }
    const std::string path = "/proc/" + std::to_string(child) + "/task";
    DIR* tasks = opendir(path.c_str());
    if (tasks == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        // Each thread has one directory here, named by its id; only "." and ".." start with a dot.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

// Gives the test its own descriptor for the socket the daemon bound to the path: path to inode,
// inode to the daemon's descriptor number, and that number to a duplicate. It refers to the same
// open socket, which therefore stays open even after the daemon closes its own. The caller has to
// close it; -1 means that a step failed.
int DaemonProcess::duplicateBoundSocket(const std::string& path) const
{
    if (!running()) {
        return -1;
    }
    // The socket's inode, from the table of the test's (and the daemon's) network namespace.
    std::ifstream table("/proc/thread-self/net/unix");
    std::string line;
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refCount, protocol, flags, type, state, node, bound;
        // A socket without a name has no eighth field, so the last read fails and the row is
        // passed over.
        if (fields >> num >> refCount >> protocol >> flags >> type >> state >> node >> bound && bound == path) {
            inode = node;
            break;
        }
    }
    if (inode.empty()) {
        return -1;
    }
    const std::string wanted = "socket:[" + inode + "]";
    const std::string descriptors = "/proc/" + std::to_string(child) + "/fd";
    DIR* directory = opendir(descriptors.c_str());
    if (directory == nullptr) {
        return -1;
    }
    int number = -1;
    while (const dirent* entry = readdir(directory)) {
        char target[128];
        const std::string link = descriptors + "/" + entry->d_name;
        // readlink adds no terminator, so the length bounds the string. On "." and ".." it fails,
        // as they are not links.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == wanted) {
            number = atoi(entry->d_name);
            break;
        }
    }
    closedir(directory);
    if (number == -1) {
        return -1;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd == -1) {
        return -1;
    }
    const int duplicate = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, number, 0));
    close(pidfd);
    return duplicate;
}

}  // namespace e2e
