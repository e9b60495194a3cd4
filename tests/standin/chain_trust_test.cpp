// SPDX-License-Identifier: Apache-2.0
// Who may be a client, through the whole chain: an unprivileged watcher is refused clearly and
// changes nothing for root; a member of the client group is served; an unprivileged process that
// registers its own pid stays visible to the root client that decides its opens; and a second
// daemon leaves the running one and its stand-in alone.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include "chain_fixture.h"
#include "messages/messages.h"
#include "platform/daemon_lock.h"
#include "support/unprivileged.h"
#include "tools/kext_tools.h"

namespace {

constexpr uid_t NOBODY = testsupport::UNPRIVILEGED_ID;
constexpr const char* WATCH_ERRORS = "/run/watch.err";

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Runs `work` in a child of the test process as user and group nobody with the supplementary
// `groups`; the numbers it returns, or {} when it did not finish within `limit` (then it is
// killed). A failed drop of privileges gives {-1000 - errno}.
std::vector<int> runAsNobody(const std::vector<gid_t>& groups, const std::function<std::vector<int>()>& work,
                             Millis limit = Millis(10000))
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        const int out = fcntl(result[1], F_DUPFD, 10);
        dup2(out, 3);
        close_range(4, ~0U, 0);
        std::vector<int> numbers;
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            numbers = {-1000 - errno};
        } else {
            numbers = work();
        }
        ssize_t ignored = write(3, numbers.data(), numbers.size() * sizeof(int));
        (void)ignored;
        _exit(0);
    }
    close(result[1]);
    std::vector<int> numbers;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        pollfd ready{result[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            kill(child, SIGKILL);
            numbers.clear();
            break;
        }
        int number = 0;
        const ssize_t got = read(result[0], &number, sizeof number);
        if (got != static_cast<ssize_t>(sizeof number)) {
            break;
        }
        numbers.push_back(number);
    }
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return numbers;
}

// The library's answer to a connect: 0 when it was served, else its errno.
std::vector<int> libraryConnect()
{
    QuorinClient* client = quorinConnect(nullptr);
    const int error = client == nullptr ? errno : 0;
    if (client != nullptr) {
        quorinClose(&client);
    }
    return {error};
}

// A raw client of the daemon's socket, speaking the codec with blocking sends and reads bounded
// at 3 s.
class RawClient {
public:
    RawClient()
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, CLIENT_SOCKET_PATH);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
        sender = createMessageSender(4096, static_cast<int>(defaultByteOrder()), sendAll);
        getter = createMessageGetter(4096, static_cast<int>(defaultByteOrder()), receiveBounded);
        sender->context = fd;
        getter->context = fd;
    }
    ~RawClient()
    {
        if (fd != -1) {
            close(fd);
        }
        releaseMessageSender(&sender);
        releaseMessageGetter(&getter);
    }

    bool connected() const { return fd != -1; }

    int send(int function, int type, const void* value)
    {
        Message* message = createMessage(type, value);
        setMessageFunction(message, function);
        const int sent = sendMessage(sender, message);
        releaseMessage(&message);
        return sent;
    }

    // The value of the next confirmation; -1000 when none came (the connection ended or 3 s
    // passed).
    int32_t confirmation()
    {
        Message* message = getMessage(getter, nullptr);
        if (message == nullptr) {
            return -1000;
        }
        int32_t value = -1000;
        if (message->functionID == FN_CONFIRMATION && getMessageType(message) == TYPE_INT) {
            value = *static_cast<int32_t*>(getDataHolderData(message->holder));
        }
        releaseMessage(&message);
        return value;
    }

private:
    static int sendAll(const void* data, size_t length, MessageSender* sender)
    {
        const ssize_t sent = ::send(static_cast<int>(sender->context), data, length, MSG_NOSIGNAL);
        return sent < 0 ? -1 : static_cast<int>(sent);
    }
    static int receiveBounded(void* space, size_t room, MessageGetter* getter)
    {
        const int socket = static_cast<int>(getter->context);
        pollfd ready{socket, POLLIN, 0};
        if (poll(&ready, 1, 3000) != 1) {
            return -1;
        }
        const ssize_t got = recv(socket, space, room, 0);
        return got <= 0 ? -1 : static_cast<int>(got);
    }

    int fd = -1;
    MessageSender* sender = nullptr;
    MessageGetter* getter = nullptr;
};

class TrustedClients : public TheChainWithAGuardedFolder {
protected:
    void SetUp() override
    {
        TheChainWithAGuardedFolder::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::ofstream(top + "/secret.txt") << "secret\n";
        for (const char* name : {"file", "secret.txt", "x.probe"}) {
            std::filesystem::permissions(top + "/" + name, std::filesystem::perms::all);
        }
    }

    // quorin-watch as nobody with `groups` (setpriv's list; "" clears them), from a copy nobody can
    // execute.
    ChildProcess startWatchAsNobody(const std::string& groups, const std::vector<std::string>& arguments)
    {
        const std::string why = watchCopy.make(watchProgram(), "/run", NOBODY, {watchLibrary()});
        EXPECT_EQ(why, "");
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid", std::to_string(NOBODY), "--regid",
                                         std::to_string(NOBODY)};
        if (groups.empty()) {
            argv.push_back("--clear-groups");
        } else {
            argv.insert(argv.end(), {"--groups", groups});
        }
        argv.push_back(watchCopy.path());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return startProcess(argv, true, WATCH_ERRORS);
    }

    // What this test's daemon logged.
    std::string daemonLog() const { return readWholeFile(DAEMON_LOG); }

    testsupport::ReachableProgram watchCopy;
};

TEST_F(TrustedClients, AnUnprivilegedWatcherIsRefusedClearlyAndRootsOpensAreUnaffected)
{
    ChildProcess watch = startWatchAsNobody("", {"--subtree", "--kinds", "open", "--auth", "deny", top});
    int status = -1;
    ASSERT_TRUE(waitProcess(&watch, Millis(5000), &status)) << "the unprivileged watch was served\n"
                                                            << daemonLog();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The refusal names the rule and the command that admits the user.
    const std::string said = readWholeFile(WATCH_ERRORS);
    EXPECT_NE(said.find("quorin-watch: quorind admits only root and members of its client group "), std::string::npos)
        << said;
    EXPECT_NE(said.find(" (named in /etc/quorind/client_group, quorin when that file is absent); nobody is neither\n"
                        "quorin-watch: to admit nobody, run as root: groupadd -f "),
              std::string::npos)
        << said;
    // (The daemon names the pid as its own pid namespace numbers it, not as the test sees it.)
    const std::string log = daemonLog();
    EXPECT_NE(log.find("): client pid "), std::string::npos) << log;
    EXPECT_NE(log.find(" uid " + std::to_string(NOBODY) + " is not trusted. removing it!\n"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "is not trusted"), 1u) << log;

    // The library says why, as its header promises.
    EXPECT_EQ(runAsNobody({}, libraryConnect), std::vector<int>{EACCES});

    for (const char* name : {"secret.txt", "file"}) {
        Actor opener = startOpen(top + "/" + name, O_RDONLY);
        int error = -1;
        Millis took{0};
        ASSERT_TRUE(finishActor(&opener, Millis(4000), &error, &took)) << name;
        EXPECT_EQ(error, 0) << name;
        EXPECT_LT(took.count(), 3000) << name << ": waited on an authorization nobody should have asked";
    }
    EXPECT_TRUE(daemon.pid > 0 && kill(daemon.pid, 0) == 0);
}

// An unprivileged process that names its own pid (which the peer check alone lets through) is
// refused, and while its connection is still open its opens are decided by the root client like
// anyone's: it has not made itself invisible.
TEST_F(TrustedClients, AnUnprivilegedProcessThatRegistersItsOwnPidIsRefusedAndStaysVisible)
{
    ClientChild denier;
    ASSERT_TRUE(startGuard(&denier, ClientChild::DENY));

    const std::vector<int> seen = runAsNobody({}, [this]() -> std::vector<int> {
        RawClient raw;
        if (!raw.connected()) {
            return {-2000 - errno};
        }
        const int8_t version = 1;
        const int32_t pid = getpid();
        if (raw.send(FN_PROTOCOL, TYPE_BYTE, &version) != 0 || raw.send(FN_REGISTER_CLIENT, TYPE_INT, &pid) != 0) {
            return {-3000};
        }
        const int32_t answer = raw.confirmation();
        // The connection stays open on this side while the process opens the file.
        const int opened = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int error = opened == -1 ? errno : 0;
        if (opened != -1) {
            close(opened);
        }
        return {answer, error};
    });
    ASSERT_EQ(seen.size(), 2u) << testing::PrintToString(seen) << "\n" << daemonLog();
    EXPECT_EQ(seen[0], -1) << "the registration of an untrusted process was not refused";
    EXPECT_EQ(seen[1], EPERM) << "the open of the untrusted process was not decided by the root client";
    EXPECT_TRUE(denier.heard("event", Millis(2000))) << "the root client was not asked";
    EXPECT_NE(daemonLog().find(" uid " + std::to_string(NOBODY) + " is not trusted. removing it!\n"), std::string::npos)
        << daemonLog();
}

// The same as the first start's daemon: a second one exits 1 with its line and touches nothing:
// the first keeps its stand-in, its socket and its lock file, and goes on reporting.
TEST_F(TrustedClients, ASecondDaemonExitsWithItsLineWhileTheFirstKeepsServing)
{
    const pid_t standIn = runningStandInPid();
    ASSERT_GT(standIn, 0);
    const std::string lockBefore = readWholeFile(DAEMON_LOCK_FILE);
    ChildProcess second = startProcess({daemonProgram()}, false, "/run/second.log");
    int status = -1;
    ASSERT_TRUE(waitProcess(&second, Millis(10000), &status)) << readWholeFile("/run/second.log");
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string secondLog = readWholeFile("/run/second.log");
    EXPECT_NE(secondLog.find("[quorind] ERROR ("), std::string::npos) << secondLog;
    EXPECT_NE(secondLog.find("): quorind is already running (pid " + std::to_string(daemon.pid) + ")\n"),
              std::string::npos)
        << secondLog;
    EXPECT_EQ(occurrences(secondLog, "[quorind]"), 1u) << "one line, nothing else\n" << secondLog;

    EXPECT_EQ(runningStandInPid(), standIn) << readWholeFile(STANDIN_LOG);
    EXPECT_TRUE(isControlListening());
    EXPECT_TRUE(socketExists());
    EXPECT_EQ(readWholeFile(DAEMON_LOCK_FILE), lockBefore);
    EXPECT_NE(lockBefore.find(std::to_string(daemon.pid)), std::string::npos) << lockBefore;
    EXPECT_TRUE(kill(daemon.pid, 0) == 0) << daemonLog();

    // A watched open is still reported afterwards.
    watches.push_back(startWatch({"--subtree", "--kinds", "open", top}));
    ChildProcess* watch = &watches.back();
    ASSERT_TRUE(awaitProbe(watch, top + "/x.probe")) << readWholeFile(WATCH_ERRORS) << daemonLog();
    Actor opener = startOpen(file, O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(4000), &error));
    std::string line;
    EXPECT_TRUE(awaitLine(watch, file, &line, Millis(3000)));
}

// The client group, made in the test's own mount namespace before the daemon starts: an overlay
// on /etc whose group file has the group added, and, where the case says, the setting naming it.
struct GroupCase {
    const char* name;
    const char* group;    // the group added to /etc/group
    const char* setting;  // the content of /etc/quorind/client_group; null for no file
};

std::ostream& operator<<(std::ostream& out, const GroupCase& row) { return out << row.name; }

constexpr gid_t CLIENT_GID = 48213;

class ClientGroupMembers : public TrustedClients, public testing::WithParamInterface<GroupCase> {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        const GroupCase& row = GetParam();
        ASSERT_EQ(overlayEtc(), "");
        overlaid = true;
        ASSERT_EQ(getgrnam(row.group), nullptr) << row.group << " exists outside the test";
        ASSERT_EQ(getgrgid(CLIENT_GID), nullptr) << CLIENT_GID << " exists outside the test";
        std::ofstream(std::string("/etc/group"), std::ios::app) << row.group << ":x:" << CLIENT_GID << ":\n";
        std::error_code ignored;
        std::filesystem::remove_all("/etc/quorind", ignored);
        if (row.setting != nullptr) {
            std::filesystem::create_directories("/etc/quorind");
            std::ofstream("/etc/quorind/client_group") << row.setting;
        }
        TrustedClients::SetUp();
    }

    void TearDown() override
    {
        TrustedClients::TearDown();
        if (overlaid) {
            releaseEtc();
        }
    }

    bool overlaid = false;
};

TEST_P(ClientGroupMembers, AreServedAndTheRestAreStillRefused)
{
    const std::string member = std::to_string(CLIENT_GID);
    EXPECT_EQ(runAsNobody({CLIENT_GID}, libraryConnect), std::vector<int>{0}) << daemonLog();
    EXPECT_EQ(runAsNobody({}, libraryConnect), std::vector<int>{EACCES}) << daemonLog();

    watches.push_back(startWatchAsNobody(member, {"--subtree", "--kinds", "open", top}));
    ChildProcess* watch = &watches.back();
    ASSERT_TRUE(awaitProbe(watch, top + "/x.probe")) << readWholeFile(WATCH_ERRORS) << daemonLog();
    Actor opener = startOpen(file, O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(4000), &error));
    EXPECT_EQ(error, 0);
    std::string line;
    EXPECT_TRUE(awaitLine(watch, file, &line, Millis(3000))) << daemonLog();
    EXPECT_EQ(occurrences(daemonLog(), "is not trusted"), 1u) << daemonLog();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ClientGroupMembers,
    testing::Values(GroupCase{"DefaultGroupWithoutTheSetting", "quorin", nullptr},
                    GroupCase{"GroupNamedByTheSetting", "qwatchers", "qwatchers\n"}),
    [](const testing::TestParamInfo<GroupCase>& param) { return std::string(param.param.name); });

}  // namespace
