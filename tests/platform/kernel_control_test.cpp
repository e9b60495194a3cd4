// SPDX-License-Identifier: Apache-2.0
#include "platform/kernel_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ambassador/private_run.h"
#include "platform/peer_credentials.h"

namespace {

// Each test runs in a process of its own with a private /run, so names need not differ between
// runs; a counter keeps the controls of one test apart.
std::string uniqueName(const char* tag)
{
    static std::atomic<int> counter{0};
    return "quorind-test." + std::to_string(counter++) + "." + tag;
}

// Sole owner of a file descriptor, with -1 for none. It can be moved but not copied, since two
// owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        // Without this test a self-move would close the very descriptor it is meant to keep.
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    int get() const { return fd_; }
    void reset()
    {
        if (fd_ != -1) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

std::string socketPath(const std::string& name)
{
    return std::string(CONTROL_DIRECTORY) + "/" + name + CONTROL_SOCKET_SUFFIX;
}

std::string lockPath(const std::string& name)
{
    return std::string(CONTROL_DIRECTORY) + "/" + name + CONTROL_LOCK_SUFFIX;
}

// A control served by hand as the header describes it, independent of the stand-in's code: the
// 0700 directory, the lock file held with an open file description lock, the socket file.
struct ServedControl {
    Descriptor lock;
    Descriptor listener;
};

// Binds a socket file at `path`; a path too long for a socket address is bound from inside the
// directory (the test is single-threaded here).
bool bindSocketFile(int fd, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string bound = path;
    const bool fromInside = bound.size() + 1 > sizeof address.sun_path;
    if (fromInside) {
        bound = path.substr(strlen(CONTROL_DIRECTORY) + 1);
        if (chdir(CONTROL_DIRECTORY) != 0) {
            return false;
        }
    }
    memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    const mode_t before = umask(0177);
    const int result = bind(fd, reinterpret_cast<sockaddr*>(&address),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bound.size() + 1));
    umask(before);
    if (fromInside && chdir("/") != 0) {
        return false;
    }
    return result == 0;
}

Descriptor holdLock(const std::string& name)
{
    mkdir(CONTROL_DIRECTORY, 0700);
    Descriptor lock(open(lockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (lock.get() == -1 || fcntl(lock.get(), F_OFD_SETLK, &whole) != 0) {
        ADD_FAILURE() << "locking " << lockPath(name) << ": " << strerror(errno);
        return Descriptor();
    }
    return lock;
}

// Serves `name`; with `listening` false the socket is only bound; with `locked` false nobody
// holds the lock (as after a server died).
ServedControl serve(const std::string& name, bool listening = true, bool locked = true)
{
    ServedControl served;
    mkdir(CONTROL_DIRECTORY, 0700);
    if (locked) {
        served.lock = holdLock(name);
    } else {
        Descriptor(open(lockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    }
    unlink(socketPath(name).c_str());
    served.listener = Descriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!bindSocketFile(served.listener.get(), socketPath(name)) ||
        (listening && listen(served.listener.get(), 5) != 0)) {
        ADD_FAILURE() << "serving " << socketPath(name) << ": " << strerror(errno);
    }
    return served;
}

uint32_t inodeOfPath(const std::string& path)
{
    struct stat status{};
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    return static_cast<uint32_t>(status.st_ino);
}

// Accepts one connection, waiting at most 5 s so that a missing connect fails instead of hanging.
Descriptor acceptWithin(int listener)
{
    pollfd ready{listener, POLLIN, 0};
    // poll returns 0 on a timeout and -1 on an error; both count as no connection.
    if (poll(&ready, 1, 5000) != 1) {
        ADD_FAILURE() << "no connection to accept";
        return Descriptor();
    }
    return Descriptor(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// One connected control socket, through the daemon's own steps.
Descriptor connectByName(const std::string& name)
{
    Descriptor fd(createControlSocket());
    ControlAddress address{};
    if (fd.get() == -1 || lookupControl(fd.get(), name.c_str(), &address) != 0 ||
        connectControl(fd.get(), &address) != 0) {
        ADD_FAILURE() << "connecting to " << name << ": " << strerror(errno);
        return Descriptor();
    }
    return fd;
}

// A test finds no control directory, whatever an earlier test of the same process left (the
// private /run is made once per process).
void startAfresh()
{
    std::error_code ignored;
    for (const char* path : {CONTROL_DIRECTORY, "/run/elsewhere", "/run/real.socket"}) {
        std::filesystem::remove_all(path, ignored);
    }
}

class AControl : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string& problem = ambassador_test::enterPrivateRun();
        if (!problem.empty()) {
            GTEST_SKIP() << problem;
        }
        startAfresh();
    }
};

TEST(ControlSocket, IsACloseOnExecUnixStreamSocket)
{
    Descriptor fd(createControlSocket());
    ASSERT_NE(fd.get(), -1) << strerror(errno);
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
    // getsockopt writes the size it used back into length, so it is set again before the second
    // call.
    length = sizeof type;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(domain, AF_UNIX);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

using ControlLookup = AControl;

TEST_F(ControlLookup, FindsAServedControlAndGivesItsSocketFilesInodeAsId)
{
    const std::string name = uniqueName("found");
    ServedControl served = serve(name);
    ASSERT_FALSE(HasFailure());
    Descriptor fd(createControlSocket());

    ControlAddress address{};
    ASSERT_EQ(lookupControl(fd.get(), name.c_str(), &address), 0) << strerror(errno);
    EXPECT_EQ(address.controlId, inodeOfPath(socketPath(name)));
    EXPECT_EQ(address.unit, 0u);
    EXPECT_EQ(std::string(address.name), name);
}

// A socket address holds at most 107 bytes of path, less than the directory and the longest
// name together: the connect must not go through the path itself.
TEST_F(ControlLookup, TakesANameOfTheFullNinetySixBytes)
{
    std::string name = uniqueName("");
    name.resize(CONTROL_NAME_SIZE, 'x');
    ServedControl served = serve(name);
    ASSERT_FALSE(HasFailure());

    Descriptor client = connectByName(name);
    ASSERT_NE(client.get(), -1);
    EXPECT_NE(acceptWithin(served.listener.get()).get(), -1);
}

// A control that nobody serves at exactly that name.
struct MissingCase {
    const char* label;
    void (*arrange)(const std::string& wanted, ServedControl* keep);
};

const MissingCase missingCases[] = {
    {"NoDirectoryYet", [](const std::string&, ServedControl*) {}},
    {"DirectoryButNothingInIt", [](const std::string&, ServedControl*) { mkdir(CONTROL_DIRECTORY, 0700); }},
    // What a server that was killed leaves: its files, and no one holding the lock.
    {"FilesOfAServerThatDied",
     [](const std::string& wanted, ServedControl* keep) { *keep = serve(wanted, true, false); }},
    {"LockHeldButNoSocketFile",
     [](const std::string& wanted, ServedControl* keep) { keep->lock = holdLock(wanted); }},
    {"OnlyALongerNameIsServed",
     [](const std::string& wanted, ServedControl* keep) { *keep = serve(wanted + "-longer"); }},
    {"OnlyAShorterNameIsServed",
     [](const std::string& wanted, ServedControl* keep) { *keep = serve(wanted.substr(0, wanted.size() - 1)); }},
};

class ControlLookupMissing : public testing::TestWithParam<MissingCase> {
protected:
    void SetUp() override
    {
        const std::string& problem = ambassador_test::enterPrivateRun();
        if (!problem.empty()) {
            GTEST_SKIP() << problem;
        }
        startAfresh();
    }
};

TEST_P(ControlLookupMissing, FailsWithENOENT)
{
    const std::string wanted = uniqueName("missing");
    ServedControl keep;
    GetParam().arrange(wanted, &keep);
    ASSERT_FALSE(HasFailure());
    Descriptor fd(createControlSocket());

    ControlAddress address{};
    errno = 0;
    EXPECT_EQ(lookupControl(fd.get(), wanted.c_str(), &address), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(strerror(errno), "No such file or directory");
}

template <typename Case>
std::string caseLabel(const testing::TestParamInfo<Case>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlLookupMissing, testing::ValuesIn(missingCases), caseLabel<MissingCase>);

// A control whose files someone other than root could have put there or could change: whoever
// listens there is not trusted, even though the files are all in place.
struct RefusedCase {
    const char* label;
    void (*arrange)(const std::string& wanted);
};

const RefusedCase refusedCases[] = {
    {"DirectoryOthersMayWrite", [](const std::string&) { chmod(CONTROL_DIRECTORY, 0777); }},
    {"DirectoryOfAnotherUser", [](const std::string&) { (void)!chown(CONTROL_DIRECTORY, 65534, 65534); }},
    {"DirectoryIsALink",
     [](const std::string&) {
         (void)!rename(CONTROL_DIRECTORY, "/run/elsewhere");
         (void)!symlink("/run/elsewhere", CONTROL_DIRECTORY);
     }},
    {"SocketFileOfAnotherUser",
     [](const std::string& wanted) { (void)!chown(socketPath(wanted).c_str(), 65534, 65534); }},
    {"SocketFileOthersMayWrite", [](const std::string& wanted) { chmod(socketPath(wanted).c_str(), 0666); }},
    {"SocketFileIsALink",
     [](const std::string& wanted) {
         (void)!rename(socketPath(wanted).c_str(), "/run/real.socket");
         (void)!symlink("/run/real.socket", socketPath(wanted).c_str());
     }},
    {"LockFileOfAnotherUser",
     [](const std::string& wanted) { (void)!chown(lockPath(wanted).c_str(), 65534, 65534); }},
};

class ControlLookupRefused : public testing::TestWithParam<RefusedCase> {
protected:
    void SetUp() override
    {
        const std::string& problem = ambassador_test::enterPrivateRun();
        if (!problem.empty()) {
            GTEST_SKIP() << problem;
        }
        startAfresh();
    }
};

TEST_P(ControlLookupRefused, FailsWithEPERMAndNeitherFindsNorConnects)
{
    const std::string wanted = uniqueName("refused");
    ServedControl served = serve(wanted);
    ASSERT_FALSE(HasFailure());
    Descriptor fd(createControlSocket());
    ControlAddress address{};
    ASSERT_EQ(lookupControl(fd.get(), wanted.c_str(), &address), 0) << strerror(errno);
    GetParam().arrange(wanted);

    ControlAddress refused{};
    errno = 0;
    EXPECT_EQ(lookupControl(fd.get(), wanted.c_str(), &refused), -1);
    EXPECT_EQ(errno, EPERM);
    // An address found before the change does not lead there either.
    errno = 0;
    EXPECT_EQ(connectControl(fd.get(), &address), -1);
    EXPECT_EQ(errno, EPERM);
    pollfd waiting{served.listener.get(), POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "no connection reached the listener";
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlLookupRefused, testing::ValuesIn(refusedCases), caseLabel<RefusedCase>);

using ControlConnect = AControl;

TEST_F(ControlConnect, ReachesTheListenerAndKeepsTheOrderOfTwoConnections)
{
    const std::string name = uniqueName("order");
    ServedControl served = serve(name);
    ASSERT_FALSE(HasFailure());

    Descriptor first = connectByName(name);
    Descriptor second = connectByName(name);
    ASSERT_NE(first.get(), -1);
    ASSERT_NE(second.get(), -1);
    // Each connection says who it is only after both exist, so the order seen is the accept order.
    ASSERT_EQ(send(second.get(), "2", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(send(first.get(), "1", 1, MSG_NOSIGNAL), 1);

    for (char expected : {'1', '2'}) {
        Descriptor accepted = acceptWithin(served.listener.get());
        ASSERT_NE(accepted.get(), -1);
        char got = 0;
        ASSERT_EQ(recv(accepted.get(), &got, 1, 0), 1);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(ControlConnect, IsRefusedWhenTheControlIsGone)
{
    const std::string name = uniqueName("gone");
    ServedControl served = serve(name);
    ASSERT_FALSE(HasFailure());
    Descriptor fd(createControlSocket());
    ControlAddress address{};
    ASSERT_EQ(lookupControl(fd.get(), name.c_str(), &address), 0);
    served.listener.reset();

    EXPECT_EQ(connectControl(fd.get(), &address), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The files are root's, but the process that listens is not: a listener's credentials are taken
// when it calls listen, so a child binds as root, becomes user 65534 and only then listens.
TEST_F(ControlConnect, IsRefusedWhenTheListenerIsNotRoot)
{
    const std::string name = uniqueName("not-root");
    ServedControl served = serve(name, false);
    ASSERT_FALSE(HasFailure());
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(ready[0]);
        const bool listening = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                               listen(served.listener.get(), 5) == 0;
        (void)!write(ready[1], listening ? "1" : "0", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char listening = 0;
    const bool childListens = read(ready[0], &listening, 1) == 1 && listening == '1';
    close(ready[0]);
    served.listener.reset();

    Descriptor fd(createControlSocket());
    ControlAddress address{};
    const int found = lookupControl(fd.get(), name.c_str(), &address);
    errno = 0;
    const int connected = found == 0 ? connectControl(fd.get(), &address) : 0;
    const int error = errno;
    PeerCredentials peer;
    const int who = getPeerCredentials(fd.get(), &peer);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    ASSERT_TRUE(childListens);
    ASSERT_EQ(found, 0) << strerror(error);
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(error, EPERM);
    ASSERT_EQ(who, 0) << "the caller can still say whom it refused";
    EXPECT_EQ(peer.pid, child);
    EXPECT_EQ(peer.uid, 65534u);
}

// The control lives in the file system: a network namespace of its own does not hide it from a
// thread (only a /run of its own would).
TEST_F(ControlLookup, IsFoundWhateverTheCallingThreadsNetworkNamespace)
{
    const std::string name = uniqueName("any-network");
    ServedControl served = serve(name);
    ASSERT_FALSE(HasFailure());

    int unshareError = 0;
    int result = -1;
    std::thread probe([&] {
        if (unshare(CLONE_NEWNET) == -1) {
            unshareError = errno;
            return;
        }
        ControlAddress address{};
        result = lookupControl(-1, name.c_str(), &address);
    });
    probe.join();
    if (unshareError != 0) {
        GTEST_SKIP() << "cannot enter a new network namespace: " << strerror(unshareError);
    }
    EXPECT_EQ(result, 0);
}

}  // namespace
