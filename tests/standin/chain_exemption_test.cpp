// SPDX-License-Identifier: Apache-2.0
// Exempt processes through the whole chain: a registered client's own process is exempt from
// every client's view for as long as it runs, and no longer; a client in a pid namespace of its
// own registers as itself.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chain_fixture.h"

namespace {

// The errno of an open of `path` (0 when it opened).
int openError(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = fd == -1 ? errno : 0;
    if (fd != -1) {
        close(fd);
    }
    return error;
}

// Reads the numbers a child writes to `fd`, each within `limit`; fewer when it stops or ends.
std::vector<int> readNumbers(int fd, size_t count, Millis limit)
{
    std::vector<int> numbers;
    while (numbers.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        int number = 0;
        if (poll(&ready, 1, static_cast<int>(limit.count())) != 1 || read(fd, &number, sizeof number) != sizeof number) {
            break;
        }
        numbers.push_back(number);
    }
    return numbers;
}

class ExemptProcesses : public TheChainWithAGuardedFolder {
protected:
    void SetUp() override
    {
        TheChainWithAGuardedFolder::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(startGuard(&denier, ClientChild::DENY));
    }

    void TearDown() override
    {
        for (const int gate : gates) {
            close(gate);
        }
        for (const pid_t child : children) {
            waitpid(child, nullptr, 0);
        }
        TheChainWithAGuardedFolder::TearDown();
    }

    ClientChild denier;
    std::vector<int> gates;
    std::vector<pid_t> children;
};

// A client registers its own process, hands its connection to a child and ends. Its pid is then
// given to a new process (ns_last_pid places it), which is no client of anybody's: the root
// client's denial must reach it.
TEST_F(ExemptProcesses, AnExemptionEndsWithItsProcessAndNeverPassesToTheNextOneOfThatPid)
{
    int report[2];
    int release[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    gates.push_back(release[1]);
    const pid_t exempt = fork();
    ASSERT_NE(exempt, -1);
    if (exempt == 0) {
        close(release[1]);
        QuorinClient* client = quorinConnect(nullptr);
        int numbers[2] = {client == nullptr ? errno : 0, openError(file)};
        (void)!write(report[1], numbers, sizeof numbers);
        // The connection lives on in the child; this process, the registered one, ends.
        if (fork() == 0) {
            char ignored;
            (void)!read(release[0], &ignored, 1);
            _exit(0);
        }
        _exit(0);
    }
    close(release[0]);
    const std::vector<int> first = readNumbers(report[0], 2, Millis(5000));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[0], 0) << "the client did not register: " << strerror(first[0]) << "\n" << readWholeFile(DAEMON_LOG);
    EXPECT_EQ(first[1], 0) << "the registered process itself was not exempt";
    ASSERT_EQ(waitpid(exempt, nullptr, 0), exempt);

    // The next process gets the ended one's pid.
    bool placed = false;
    for (int attempt = 0; attempt < 20 && !placed; ++attempt) {
        std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
        lastPid << exempt - 1;
        lastPid.close();
        if (!lastPid) {
            GTEST_SKIP() << "cannot place the next pid: /proc/sys/kernel/ns_last_pid";
        }
        const pid_t next = fork();
        ASSERT_NE(next, -1);
        if (next == 0) {
            int numbers[2] = {getpid() == exempt ? 1 : 0, getpid() == exempt ? openError(file) : -1};
            (void)!write(report[1], numbers, sizeof numbers);
            _exit(0);
        }
        const std::vector<int> seen = readNumbers(report[0], 2, Millis(6000));
        waitpid(next, nullptr, 0);
        ASSERT_EQ(seen.size(), 2u);
        if (seen[0] == 1) {
            placed = true;
            EXPECT_EQ(seen[1], EPERM) << "pid " << exempt << " was still exempt after its process ended";
            EXPECT_TRUE(denier.heard("event", Millis(2000))) << "the root client was not asked";
        }
    }
    close(report[0]);
    close(report[1]);
    if (!placed) {
        GTEST_SKIP() << "another process took pid " << exempt << " each time";
    }
}

// A client in a pid namespace of its own names its own number (1 here): it registers as the
// process the daemon sees, and that process is exempt.
TEST_F(ExemptProcesses, AClientInAChildPidNamespaceRegistersAsItselfAndIsExempt)
{
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t outer = fork();
    ASSERT_NE(outer, -1);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) {
            const int numbers[3] = {-2, errno, 0};
            (void)!write(report[1], numbers, sizeof numbers);
            _exit(0);
        }
        const pid_t inner = fork();
        if (inner == 0) {
            QuorinClient* client = quorinConnect(nullptr);
            const int numbers[3] = {getpid(), client == nullptr ? errno : 0,
                                    client == nullptr ? -1 : openError(file)};
            (void)!write(report[1], numbers, sizeof numbers);
            if (client != nullptr) {
                quorinClose(&client);
            }
            _exit(0);
        }
        waitpid(inner, nullptr, 0);
        _exit(0);
    }
    close(report[1]);
    const std::vector<int> seen = readNumbers(report[0], 3, Millis(8000));
    close(report[0]);
    waitpid(outer, nullptr, 0);
    ASSERT_EQ(seen.size(), 3u);
    if (seen[0] == -2) {
        GTEST_SKIP() << "no pid namespace for the client: " << strerror(seen[1]);
    }
    EXPECT_EQ(seen[0], 1) << "the client was not the first process of its namespace";
    ASSERT_EQ(seen[1], 0) << "its registration was refused: " << strerror(seen[1]) << "\n" << readWholeFile(DAEMON_LOG);
    EXPECT_EQ(seen[2], 0) << "the registered client's own open was not exempt";
    EXPECT_FALSE(denier.heard("event", Millis(300))) << "the root client was asked about an exempt process";
}

}  // namespace
