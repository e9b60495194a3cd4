// SPDX-License-Identifier: Apache-2.0
#include "platform/kernel_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Abstract names are shared by every process of the network namespace: each name carries the
// test's pid and a counter so that parallel runs never meet.
std::string uniqueName(const char* tag)
{
    static std::atomic<int> counter{0};
    return "quorind-test." + std::to_string(getpid()) + "." + std::to_string(counter++) + "." + tag;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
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

// A UNIX stream socket bound to the abstract address "\0" name (no terminator counted); listening
// unless told otherwise. -1 inside on failure.
Descriptor bindAbstract(const std::string& name, bool listening = true)
{
    Descriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == -1 ||
        (listening && listen(fd.get(), 5) == -1)) {
        ADD_FAILURE() << "binding @" << name << ": " << strerror(errno);
        return Descriptor();
    }
    return fd;
}

uint32_t inodeOf(int fd)
{
    struct stat status{};
    EXPECT_EQ(fstat(fd, &status), 0);
    return static_cast<uint32_t>(status.st_ino);
}

// Accepts one connection, waiting at most 5 s so that a missing connect fails instead of hanging.
Descriptor acceptWithin(int listener)
{
    pollfd ready{listener, POLLIN, 0};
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
        ADD_FAILURE() << "connecting to @" << name << ": " << strerror(errno);
        return Descriptor();
    }
    return fd;
}

TEST(ControlSocket, IsACloseOnExecUnixStreamSocket)
{
    Descriptor fd(createControlSocket());
    ASSERT_NE(fd.get(), -1) << strerror(errno);
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
    length = sizeof type;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(domain, AF_UNIX);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(ControlLookup, FindsAListeningControlAndGivesItsInodeAsId)
{
    const std::string name = uniqueName("found");
    Descriptor listener = bindAbstract(name);
    ASSERT_NE(listener.get(), -1);
    Descriptor fd(createControlSocket());

    ControlAddress address{};
    ASSERT_EQ(lookupControl(fd.get(), name.c_str(), &address), 0) << strerror(errno);
    EXPECT_EQ(address.controlId, inodeOf(listener.get()));
    EXPECT_EQ(address.unit, 0u);
    EXPECT_EQ(std::string(address.name), name);
}

TEST(ControlLookup, TakesANameOfTheFullNinetySixBytes)
{
    std::string name = uniqueName("");
    name.resize(CONTROL_NAME_SIZE, 'x');
    Descriptor listener = bindAbstract(name);
    ASSERT_NE(listener.get(), -1);

    Descriptor client = connectByName(name);
    ASSERT_NE(client.get(), -1);
    EXPECT_NE(acceptWithin(listener.get()).get(), -1);
}

// Every socket here carries an abstract address close to the wanted one, but none is a control
// listening at exactly that name.
struct MissingCase {
    const char* label;
    void (*arrange)(const std::string& wanted, Descriptor* keep, Descriptor* keepToo);
};

const MissingCase missingCases[] = {
    {"NobodyListens", [](const std::string&, Descriptor*, Descriptor*) {}},
    {"BoundButNotListening",
     [](const std::string& wanted, Descriptor* keep, Descriptor*) {
         *keep = bindAbstract(wanted, false);
     }},
    {"OnlyALongerNameListens",
     [](const std::string& wanted, Descriptor* keep, Descriptor*) {
         *keep = bindAbstract(wanted + "-longer");
     }},
    {"OnlyAShorterNameListens",
     [](const std::string& wanted, Descriptor* keep, Descriptor*) {
         *keep = bindAbstract(wanted.substr(0, wanted.size() - 1));
     }},
    // An accepted connection carries its listener's address; once the listener is gone it must
    // not be taken for the control.
    {"OnlyAnAcceptedConnectionOfAClosedListenerIsLeft",
     [](const std::string& wanted, Descriptor* keep, Descriptor* keepToo) {
         Descriptor listener = bindAbstract(wanted);
         *keepToo = connectByName(wanted);
         *keep = acceptWithin(listener.get());
     }},
};

class ControlLookupMissing : public testing::TestWithParam<MissingCase> {};

TEST_P(ControlLookupMissing, FailsWithENOENT)
{
    const std::string wanted = uniqueName("missing");
    Descriptor keep;
    Descriptor keepToo;
    GetParam().arrange(wanted, &keep, &keepToo);
    ASSERT_FALSE(HasFailure());
    Descriptor fd(createControlSocket());

    ControlAddress address{};
    errno = 0;
    EXPECT_EQ(lookupControl(fd.get(), wanted.c_str(), &address), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(strerror(errno), "No such file or directory");
}

std::string caseLabel(const testing::TestParamInfo<MissingCase>& param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlLookupMissing, testing::ValuesIn(missingCases), caseLabel);

TEST(ControlConnect, ReachesTheListenerAndKeepsTheOrderOfTwoConnections)
{
    const std::string name = uniqueName("order");
    Descriptor listener = bindAbstract(name);
    ASSERT_NE(listener.get(), -1);

    Descriptor first = connectByName(name);
    Descriptor second = connectByName(name);
    ASSERT_NE(first.get(), -1);
    ASSERT_NE(second.get(), -1);
    // Each connection says who it is only after both exist, so the order seen is the accept order.
    ASSERT_EQ(send(second.get(), "2", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(send(first.get(), "1", 1, MSG_NOSIGNAL), 1);

    for (char expected : {'1', '2'}) {
        Descriptor accepted = acceptWithin(listener.get());
        ASSERT_NE(accepted.get(), -1);
        char got = 0;
        ASSERT_EQ(recv(accepted.get(), &got, 1, 0), 1);
        EXPECT_EQ(got, expected);
    }
}

TEST(ControlConnect, IsRefusedWhenTheControlIsGone)
{
    const std::string name = uniqueName("gone");
    Descriptor listener = bindAbstract(name);
    ASSERT_NE(listener.get(), -1);
    Descriptor fd(createControlSocket());
    ControlAddress address{};
    ASSERT_EQ(lookupControl(fd.get(), name.c_str(), &address), 0);
    listener.reset();

    EXPECT_EQ(connectControl(fd.get(), &address), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The control is looked up in the network namespace of the calling thread, not the process's.
TEST(ControlLookup, SeesOnlyTheCallingThreadsNetworkNamespace)
{
    const std::string outside = uniqueName("outside");
    Descriptor outsideListener = bindAbstract(outside);
    ASSERT_NE(outsideListener.get(), -1);

    int unshareError = 0;
    int outsideResult = 0;
    int outsideErrno = 0;
    int insideResult = -1;
    std::thread probe([&] {
        if (unshare(CLONE_NEWNET) == -1) {
            unshareError = errno;
            return;
        }
        ControlAddress address{};
        outsideResult = lookupControl(-1, outside.c_str(), &address);
        outsideErrno = errno;
        const std::string inside = uniqueName("inside");
        Descriptor insideListener = bindAbstract(inside);
        insideResult = lookupControl(-1, inside.c_str(), &address);
    });
    probe.join();
    if (unshareError != 0) {
        GTEST_SKIP() << "cannot enter a new network namespace: " << strerror(unshareError);
    }
    EXPECT_EQ(outsideResult, -1);
    EXPECT_EQ(outsideErrno, ENOENT);
    EXPECT_EQ(insideResult, 0);
}

}  // namespace
