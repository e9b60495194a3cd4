#include "core/process_path.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Whether `line` is " [quorind] ERROR (<line number>): " followed by `message`.
bool isErrorLine(const std::string& line, const std::string& message)
{
    const std::string head = " [quorind] ERROR (";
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

TEST(ProcessPath, OfAPidThatDoesNotExistIsNoneWithOneLogLine)
{
    testing::internal::CaptureStderr();
    char* path = getProcessPath(INT32_MAX);
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(path, nullptr);
    // A 15-character time stamp, then the line.
    ASSERT_GT(logged.size(), 15u) << logged;
    EXPECT_TRUE(isErrorLine(logged.substr(15), "couldn't sysctl KERN_PROCARGS2\n")) << logged;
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
