// Where a file lies decides what watches it, through the whole chain: registrations the stand-in
// cannot put in place are confirmed -1, and opens through other mounts, names and loaders are
// judged by the file they reach.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "client/quorin_connection.h"
#include "kext/file_position.h"
#include "support/unprivileged.h"

namespace {

// Registers each path in one connection, in order, from a child process, and gives what each
// registration was confirmed with: its id, or -1 with the errno.
std::vector<std::string> registerInTurn(const std::vector<std::string>& paths)
{
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        QuorinClient* client = quorinConnect(nullptr);
        std::string said;
        for (const std::string& path : paths) {
            int32_t id = 0;
            if (client == nullptr) {
                said += "noclient\n";
            } else if (quorinRegisterEvent(client, GATED, path.c_str(), &id) == 0) {
                said += "id\n";
            } else {
                said += std::string("-1 ") + strerror(errno) + "\n";
            }
        }
        ssize_t ignored = write(channel[1], said.data(), said.size());
        (void)ignored;
        _exit(0);
    }
    close(channel[1]);
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

using APlaceThatCannotBeWatched = TheChain;

// Each refusal is told to its client in the order of its requests, between registrations that
// are in force.
TEST_F(APlaceThatCannotBeWatched, IsConfirmedMinusOneInItsTurn)
{
    const std::string good = watched("good");
    std::filesystem::create_directories(good);
    const std::vector<std::string> said =
        registerInTurn({"relative/path", good, "/proc/self", "/proc", good + "/inner", "./x", "/proc/self/fd"});
    const std::vector<std::string> expected = {"-1", "id", "-1", "-1", "id", "-1", "-1"};
    ASSERT_EQ(said.size(), expected.size()) << readWholeFile(DAEMON_LOG) << readWholeFile(STANDIN_LOG);
    for (size_t at = 0; at < said.size(); ++at) {
        EXPECT_EQ(said[at].substr(0, expected[at].size()), expected[at]) << "registration " << at << ": " << said[at];
    }
    EXPECT_NE(readWholeFile(DAEMON_LOG).find("could not put registration"), std::string::npos);
}

// A refused registration leaves nothing behind: a watch that is in force after it still gets
// its events, and the refused one is withdrawn without a word.
TEST_F(APlaceThatCannotBeWatched, LeavesTheOthersWorking)
{
    const std::string top = watched("kept");
    std::filesystem::create_directories(top);
    std::ofstream(top + "/x.probe") << "";
    ASSERT_EQ(registerInTurn({"/proc/self"}).front().substr(0, 2), "-1");
    ClientChild client;
    ASSERT_TRUE(client.start(GATED, top, ClientChild::ALLOW));
    ASSERT_TRUE(client.heard("ready", Millis(5000)));
    EXPECT_TRUE(awaitClientProbe(&client, top));
    EXPECT_EQ(readWholeFile(STANDIN_LOG).find("deregistered unknown"), std::string::npos) << readWholeFile(STANDIN_LOG);
}

// Runs `body` in a child process (which may drop privileges, enter namespaces of its own and so
// on) and gives the errno it returned, or -1 when it did not end within limit (it is killed).
int inChild(const std::function<int()>& body, Millis limit = Millis(8000))
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        const int error = body();
        ssize_t ignored = write(result[1], &error, sizeof error);
        (void)ignored;
        _exit(0);
    }
    close(result[1]);
    pollfd wait{result[0], POLLIN, 0};
    int error = -1;
    if (poll(&wait, 1, static_cast<int>(limit.count())) != 1 ||
        read(result[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
        kill(pid, SIGKILL);
        error = -1;
    }
    close(result[0]);
    waitpid(pid, nullptr, 0);
    return error;
}

// The errno of opening `path` for reading (0 when it opened).
int openError(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

bool writeText(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// The step that failed could not make a user namespace in this process.
constexpr int NO_USER_NAMESPACE = 1 << 20;

// As the unprivileged user, in a user and mount namespace of its own (as `unshare -Urm` makes):
// 0, or the errno of the step that failed.
int enterOwnNamespaces()
{
    const uid_t uid = testsupport::UNPRIVILEGED_ID;
    if (const int error = testsupport::dropPrivileges(uid); error != 0) {
        return error;
    }
    // A process that changed its ids is not dumpable, and its /proc files stay root's.
    prctl(PR_SET_DUMPABLE, 1);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        // EINVAL: the child has a thread besides itself (a sanitizer's), which no user
        // namespace may be made from.
        return errno == EINVAL ? NO_USER_NAMESPACE : errno;
    }
    if (!writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/uid_map", "0 65534 1\n") ||
        !writeText("/proc/self/gid_map", "0 65534 1\n")) {
        return errno != 0 ? errno : EIO;
    }
    return 0;
}

// One way of reaching the watched folder's file, run by a child: what it opens is the file below
// the watched folder, whatever path it uses.
struct ReachCase {
    const char* name;
    // Made by the test before the open (root, the test's namespace); may be empty.
    std::function<void(const std::string& top, const std::string& spare)> prepare;
    // The child's open: the errno it got, or the errno of a step before it as a negative number.
    std::function<int(const std::string& top, const std::string& spare)> reach;
    // The name under the watched folder the report must carry; a file of several names is
    // reported by the name it was opened by (a path below the spare folder, then).
    const char* reported;
    bool reportedInSpare = false;
};

void PrintTo(const ReachCase& row, std::ostream* out)
{
    *out << row.name;
}

class AFileBelowADenyingSubtree : public TheChain, public testing::WithParamInterface<ReachCase> {
protected:
    void SetUp() override
    {
        TheChain::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const std::string& folder : {top, spare}) {
            std::filesystem::create_directories(folder);
            chmod(folder.c_str(), 0777);
        }
        std::ofstream(top + "/secret") << "secret\n";
        chmod((top + "/secret").c_str(), 0644);
        watches.push_back(startWatch({"--subtree", "--kinds", "open", "--auth", "deny", top}));
        ASSERT_TRUE(awaitProbe(&watches.back(), top + "/x.probe")) << readWholeFile("/run/watch.err");
    }

    void TearDown() override
    {
        for (const std::string& mounted : {spare + "/view", top}) {
            umount2(mounted.c_str(), MNT_DETACH);
        }
        TheChain::TearDown();
    }

    const std::string top = watched("top");
    const std::string spare = watched("spare");
};

TEST_P(AFileBelowADenyingSubtree, IsDeniedAndReportedUnderTheWatchedPath)
{
    const ReachCase& row = GetParam();
    if (row.prepare) {
        row.prepare(top, spare);
        if (HasFatalFailure()) {
            return;
        }
    }
    const int error = inChild([&row, this] { return row.reach(top, spare); });
    if (error == -NO_USER_NAMESPACE) {
        GTEST_SKIP() << "no user namespace can be made from a process with a sanitizer's thread";
    }
    ASSERT_GE(error, 0) << "a step before the open failed: " << strerror(-error);
    EXPECT_EQ(error, EACCES == error ? EACCES : EPERM) << strerror(error);
    std::string line;
    const std::string reported = (row.reportedInSpare ? spare : top) + "/" + row.reported;
    EXPECT_TRUE(awaitLine(&watches.back(), "\"" + reported + "\"", &line, Millis(3000)))
        << "no report under the watched path";
}

// Folders made outside the watched one, each of whose files was opened once (so that the
// stand-in has seen them unwatched), then moved in and their files opened at once: each open is
// asked, none passes.
TEST_F(AFileBelowADenyingSubtree, AsksEveryOpenInAFolderMovedInAtOnce)
{
    constexpr int FOLDERS = 100;
    for (int i = 0; i < FOLDERS; ++i) {
        const std::string folder = spare + "/d" + std::to_string(i);
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/file") << "data\n";
    }
    ASSERT_EQ(inChild([this] {
                  for (int i = 0; i < FOLDERS; ++i) {
                      if (const int error = openError(spare + "/d" + std::to_string(i) + "/file"); error != 0) {
                          return error;
                      }
                  }
                  return 0;
              }),
              0);
    const int opened = inChild(
        [this] {
            int passed = 0;
            for (int i = 0; i < FOLDERS; ++i) {
                const std::string name = "/d" + std::to_string(i);
                if (rename((spare + name).c_str(), (top + name).c_str()) != 0) {
                    return -errno;
                }
                passed += openError(top + name + "/file") == 0 ? 1 : 0;
            }
            return passed;
        },
        Millis(60000));
    EXPECT_EQ(opened, 0) << "opened right after their folder's move";
}

// The exit status of running `arguments` in a child (127 when it could not be started, -1 when
// it did not end in time).
int runStatus(const std::vector<std::string>& arguments)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int waited = 0; waited < 800; ++waited) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A program denied for exec runs neither by itself nor through the ELF interpreter run as a
// command; reading it stays allowed.
TEST_F(TheChain, DeniesAProgramsExecThroughTheLoaderToo)
{
    const std::string folder = watched("programs");
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/true";
    std::filesystem::copy_file("/bin/true", program);
    chmod(program.c_str(), 0755);
    const std::string loader = ownInterpreter();
    if (loader.empty()) {
        GTEST_SKIP() << "the test program has no ELF interpreter";
    }
    ASSERT_EQ(runStatus({program}), 0) << "runs before it is denied";
    watches.push_back(startWatch({"--kinds", "exec", "--auth", "deny", program}));
    // The probe: its own exec, until the denial shows.
    bool denied = false;
    for (int attempt = 0; attempt < 100 && !denied; ++attempt) {
        denied = runStatus({program}) != 0;
        if (!denied) {
            usleep(20000);
        }
    }
    ASSERT_TRUE(denied) << readWholeFile("/run/watch.err");
    EXPECT_NE(runStatus({loader, program}), 0) << "ran through " << loader;
    std::string line;
    EXPECT_TRUE(awaitLine(&watches.back(), "\"" + program + "\"", &line, Millis(3000)));
    EXPECT_EQ(inChild([&program] { return openError(program); }), 0) << "reading it is no exec";
}

// A file put in place of a registered one by a move is the registered file: a link to it made
// before the move and opened right after it (before its registered name ever is) is denied.
TEST_F(TheChain, DeniesAFileMovedToARegisteredNameByItsOtherNameAtOnce)
{
    const std::string folder = watched("named");
    const std::string outside = watched("outside");
    for (const std::string& dir : {folder, outside}) {
        std::filesystem::create_directories(dir);
    }
    const std::string target = folder + "/target";
    std::ofstream(target) << "first\n";
    watches.push_back(startWatch({"--kinds", "open", "--auth", "deny", target}));
    ASSERT_TRUE(awaitProbe(&watches.back(), target)) << readWholeFile("/run/watch.err");
    constexpr int ROUNDS = 20;
    const int opened = inChild([&] {
        int passed = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            const std::string fresh = outside + "/fresh" + std::to_string(round);
            const std::string link = outside + "/link" + std::to_string(round);
            const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || close(fd) != 0 || ::link(fresh.c_str(), link.c_str()) != 0 ||
                rename(fresh.c_str(), target.c_str()) != 0) {
                return -(errno == 0 ? EIO : errno);
            }
            passed += openError(link) == 0 ? 1 : 0;
        }
        return passed;
    });
    EXPECT_EQ(opened, 0) << "opened by another name right after the move";
    std::string line;
    EXPECT_TRUE(awaitLine(&watches.back(), "\"" + target + "\"", &line, Millis(3000)));
}

// On a filesystem that gives no file handles (ramfs), a file reached through a bind mount has
// no place the stand-in can tell: it is asked by the gated subtree of its filesystem, with the
// path it was opened by, rather than let through.
TEST_F(TheChain, AsksAnOpenWhosePlaceCannotBeTold)
{
    const std::string ram = watched("ram");
    std::filesystem::create_directories(ram);
    ASSERT_EQ(mount("ram", ram.c_str(), "ramfs", 0, "mode=0777"), 0) << strerror(errno);
    const std::string top = ram + "/top";
    const std::string view = watched("view");
    std::filesystem::create_directories(top);
    std::filesystem::create_directories(view);
    std::ofstream(top + "/secret") << "secret\n";
    watches.push_back(startWatch({"--subtree", "--kinds", "open", "--auth", "deny", top}));
    const bool up = awaitProbe(&watches.back(), top + "/x.probe");
    ASSERT_EQ(mount(top.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    EXPECT_TRUE(up) << readWholeFile("/run/watch.err");
    EXPECT_EQ(inChild([&view] { return openError(view + "/secret"); }), EPERM);
    std::string line;
    EXPECT_TRUE(awaitLine(&watches.back(), "\"" + view + "/secret\"", &line, Millis(3000)));
    umount2(view.c_str(), MNT_DETACH);
    umount2(ram.c_str(), MNT_DETACH);
}

// A filesystem mounted below a watched folder is watched, and is not kept from being unmounted:
// the stand-in holds no descriptor of it.
TEST_F(AFileBelowADenyingSubtree, WatchesAFilesystemMountedBelowItWithoutPinningIt)
{
    const std::string below = top + "/below";
    std::filesystem::create_directories(below);
    ASSERT_EQ(mount("below", below.c_str(), "tmpfs", 0, "mode=0777"), 0) << strerror(errno);
    std::ofstream(below + "/file") << "data\n";
    int error = 0;
    for (int attempt = 0; attempt < 100 && error == 0; ++attempt) {
        error = inChild([&below] { return openError(below + "/file"); });
        if (error == 0) {
            usleep(20000);
        }
    }
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(umount(below.c_str()), 0) << strerror(errno);
}

int negative(int error)
{
    return error == 0 ? -EIO : -error;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AFileBelowADenyingSubtree,
    testing::Values(
        ReachCase{"PlainOpen", {}, [](const std::string& top, const std::string&) { return openError(top + "/secret"); },
                  "secret"},
        ReachCase{"RootsBindMount",
                  [](const std::string& top, const std::string& spare) {
                      std::filesystem::create_directories(spare + "/view");
                      ASSERT_EQ(mount(top.c_str(), (spare + "/view").c_str(), nullptr, MS_BIND, nullptr), 0)
                          << strerror(errno);
                  },
                  [](const std::string&, const std::string& spare) { return openError(spare + "/view/secret"); },
                  "secret"},
        ReachCase{"UnprivilegedBindMountInItsOwnNamespace",
                  [](const std::string&, const std::string& spare) {
                      std::filesystem::create_directories(spare + "/view");
                  },
                  [](const std::string& top, const std::string& spare) {
                      if (const int error = enterOwnNamespaces(); error != 0) {
                          return negative(error);
                      }
                      if (mount(top.c_str(), (spare + "/view").c_str(), nullptr, MS_BIND, nullptr) != 0) {
                          return negative(errno);
                      }
                      return openError(spare + "/view/secret");
                  },
                  "secret"},
        ReachCase{"UnprivilegedOverlayOverTheWatchedFolder",
                  [](const std::string&, const std::string& spare) {
                      std::filesystem::create_directories(spare + "/view");
                      std::filesystem::create_directories(spare + "/layers");
                  },
                  [](const std::string& top, const std::string& spare) {
                      if (const int error = enterOwnNamespaces(); error != 0) {
                          return negative(error);
                      }
                      const std::string layers = spare + "/layers";
                      if (mount("layers", layers.c_str(), "tmpfs", 0, nullptr) != 0 ||
                          mkdir((layers + "/upper").c_str(), 0755) != 0 || mkdir((layers + "/work").c_str(), 0755) != 0) {
                          return negative(errno);
                      }
                      const std::string options =
                          "lowerdir=" + top + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
                      if (mount("overlay", (spare + "/view").c_str(), "overlay", 0, options.c_str()) != 0) {
                          return negative(errno);
                      }
                      return openError(spare + "/view/secret");
                  },
                  "secret"},
        ReachCase{"HardLinkMadeAfterTheRegistration",
                  [](const std::string& top, const std::string& spare) {
                      ASSERT_EQ(link((top + "/secret").c_str(), (spare + "/link").c_str()), 0) << strerror(errno);
                  },
                  [](const std::string&, const std::string& spare) { return openError(spare + "/link"); },
                  "link", true},
        ReachCase{"TmpfsMountedOverTheWatchedFolderLater",
                  [](const std::string& top, const std::string&) {
                      ASSERT_EQ(mount("later", top.c_str(), "tmpfs", 0, "mode=0777"), 0) << strerror(errno);
                      std::ofstream(top + "/fresh") << "fresh\n";
                  },
                  [](const std::string& top, const std::string&) {
                      // The stand-in learns of the mount from the mount table, a moment after it.
                      int error = 0;
                      for (int attempt = 0; attempt < 100; ++attempt) {
                          error = openError(top + "/fresh");
                          if (error != 0) {
                              break;
                          }
                          usleep(20000);
                      }
                      return error;
                  },
                  "fresh"}),
    [](const testing::TestParamInfo<ReachCase>& row) { return std::string(row.param.name); });

}  // namespace
