// SPDX-License-Identifier: Apache-2.0
// A log stream that blocks never holds registryLock: the client talker's lines go out once its
// batch has released the lock, so another thread (the listener, confirming a client) takes the
// lock at once while the talker still waits on its write.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ambassador_support.h"

namespace ambassador_test {
namespace {

class ABlockedLogStream : public AmbassadorTest {};

TEST_F(ABlockedLogStream, NeverKeepsTheLockFromOthers)
{
    // stderr becomes a pipe that nobody reads, filled to the brim.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    ASSERT_NE(savedStderr, -1);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    char filler[4096] = {};
    while (write(ends[1], filler, sizeof filler) > 0) {
    }
    ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
    ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);

    // A report of a registration that does not exist: the talker warns about it (and answers it by
    // default), and its write blocks.
    std::thread talker([this] { runClientTalker(&service); });
    EventReport report;
    report.id = 4242;
    report.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;
    report.authId = 77;
    ASSERT_TRUE(toClients.push(ToClientsItem(std::move(report))));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::atomic<bool> locked{false};
    std::thread other([this, &locked] {
        PLockGuard guard(service.registryLock);
        locked = true;
    });
    for (int i = 0; i < 200 && !locked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool tookTheLock = locked;

    // Unblock everything, whatever happened: drain the pipe, give stderr back, end the talker.
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining) {
            while (read(ends[0], filler, sizeof filler) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    other.join();
    toClients.close();
    talker.join();
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    draining = false;
    drain.join();
    close(ends[0]);
    close(ends[1]);

    EXPECT_TRUE(tookTheLock) << "the talker held registryLock while its log write blocked";
    EXPECT_EQ(takeKernelItems(&toKernel), "53:77") << "the report was not handled";
}

}  // namespace
}  // namespace ambassador_test
