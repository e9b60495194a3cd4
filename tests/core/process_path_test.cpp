#include "core/process_path.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Whether `line` is " [quorind] <level> (<line number>): " followed by `message`.
bool isLogLine(const std::string& line, const std::string& level, const std::string& message)
{
    const std::string head = " [quorind] " + level + " (";
    if (line.compare(0, head.size(), head) != 0) {
        return false;
    }
    size_t at = head.size();
    const size_t digits = at;
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) {
        ++at;
    }
    return at > digits && line.substr(at) == "): " + message;
}

std::string ownExecutable()
{
    char path[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    EXPECT_GT(length, 0);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

// Releasing frees the buffer 4 bytes before the path; under ASan any other address fails here.
TEST(ProcessPath, OfThisProcessIsItsExecutableAndReleasesCleanly)
{
    testing::internal::CaptureStderr();
    char* path = getProcessPath(getpid());
    const std::string logged = testing::internal::GetCapturedStderr();

    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), ownExecutable());
    EXPECT_EQ(logged, "");
    releaseProcessPath(path);
}

// Short-lived processes are routine: a pid that is gone is a warning that names what was read.
TEST(ProcessPath, OfAPidThatDoesNotExistIsNoneWithOneWarning)
{
    testing::internal::CaptureStderr();
    char* path = getProcessPath(INT32_MAX);
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(path, nullptr);
    // A 15-character time stamp, then the line.
    ASSERT_GT(logged.size(), 15u) << logged;
    EXPECT_TRUE(isLogLine(logged.substr(15), "WARNING",
                          "couldn't read /proc/" + std::to_string(INT32_MAX) + "/exe: the process has exited\n"))
        << logged;
}

// Any other failure is an error with its reason: an unprivileged process may not follow the
// executable link of root's processes.
TEST(ProcessPath, ThatMayNotBeReadIsAnErrorWithItsReason)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    const pid_t owner = getpid();
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(output[0]);
        if (dup2(output[1], 2) < 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        char* path = getProcessPath(owner);
        _exit(path == nullptr ? 0 : 1);
    }
    close(output[1]);
    std::string logged;
    char chunk[512];
    ssize_t got = 0;
    while ((got = read(output[0], chunk, sizeof chunk)) > 0) {
        logged.append(chunk, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << logged;
    ASSERT_GT(logged.size(), 15u) << logged;
    EXPECT_TRUE(isLogLine(logged.substr(15), "ERROR",
                          "couldn't read /proc/" + std::to_string(owner) + "/exe: Permission denied\n"))
        << logged;
}

TEST(ProcessPath, ReleasingNoneDoesNothing)
{
    releaseProcessPath(nullptr);
}

// The daemon looks paths up from the client talker while other threads run; nothing is shared.
TEST(ProcessPath, MayBeLookedUpFromSeveralThreadsAtOnce)
{
    const std::string expected = ownExecutable();
    std::vector<std::thread> threads;
    std::vector<int> matches(4, 0);
    for (size_t t = 0; t < matches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                char* path = getProcessPath(getpid());
                matches[t] += path != nullptr && expected == path;
                releaseProcessPath(path);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int count : matches) {
        EXPECT_EQ(count, 100);
    }
}

}  // namespace
