// SPDX-License-Identifier: Apache-2.0
// quorin-watch through the daemon and the stand-in: the JSON events of file activity, and the
// answers of --auth.

#include <fcntl.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "chain_fixture.h"
#include "support/unprivileged.h"

namespace {

using nlohmann::json;

// A child that creates, writes and reads `path` as user and group `uid`, then stays alive until
// released, so that the daemon can still look its executable up. It runs no program of its own:
// it is the test's process, already running, so the build tree's location does not matter.
struct LingeringActor {
    // Stays -1 when the fork failed or was never reached; releaseActor then has nothing to close
    // or reap.
    pid_t pid = -1;
    // Write end of a pipe that never carries a byte: closing it is the release, because the
    // child's read then returns end of file.
    int release = -1;
    int done = -1;
    std::string problem;  // "" once the actor did its work and lingers
};

// What the actor reports before it lingers: 0 and 0, or the step that failed with its errno.
struct ActorReport {
    // 1 for dropping privileges, 2 for writing and reading back; the parent sets 3 itself when no
    // whole report arrived.
    int step = 0;
    int error = 0;
};

// Forks the actor and blocks until its report comes, so the file activity is over when this
// returns. Even when `problem` is set the child may exist, so the caller has to pass the result to
// releaseActor in either case.
LingeringActor startLingeringActor(const std::string& path, uid_t uid)
{
    int release[2];
    int done[2];
    LingeringActor actor;
    if (pipe2(release, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) {
        actor.problem = std::string("pipe2: ") + strerror(errno);
        return actor;
    }
    actor.pid = fork();
    if (actor.pid == -1) {
        actor.problem = std::string("fork: ") + strerror(errno);
        // releaseActor returns early for pid -1, so the four descriptors have to be closed here.
        for (const int fd : {release[0], release[1], done[0], done[1]}) {
            close(fd);
        }
        return actor;
    }
    if (actor.pid == 0) {
        // The child has to give up its own copy of this write end: while it held one, its read of
        // release[0] could never see end of file.
        close(release[1]);
        close(done[0]);
        ActorReport report;
        const int dropError = testsupport::dropPrivileges(uid);
        if (dropError != 0) {
            report = {1, dropError};
        } else {
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before the next stream opens it. This line causes the open, write
            // and close_write, the ifstream below the read.
            std::ofstream(path) << "hello\n";
            std::string text;
            std::ifstream(path) >> text;
            if (text != "hello") {
                report = {2, errno};
            }
        }
        // The report is sent on failure too, so the parent can name the step; only an actor that
        // succeeded goes on to linger.
        ssize_t ignored = write(done[1], &report, sizeof report);
        char byte = 0;
        if (report.step == 0) {
            ignored = read(release[0], &byte, 1);
        }
        (void)ignored;
        // _exit rather than exit: the child is a copy of the test process and must not run its
        // exit handlers or flush its buffered output a second time.
        _exit(0);
    }
    close(release[0]);
    // Without this close the read below would block forever if the child died before reporting,
    // since the parent itself would still hold a write end.
    close(done[1]);
    actor.release = release[1];
    actor.done = done[0];
    ActorReport report;
    if (read(actor.done, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        report = {3, errno};
    }
    const std::string user = "uid " + std::to_string(uid);
    switch (report.step) {
    case 0:
        break;
    case 1:
        actor.problem = "the actor could not become " + user + ": " + strerror(report.error);
        break;
    case 2:
        // errno can be 0 here, when the read worked but gave another text than "hello".
        actor.problem = "the actor as " + user + " could not write and read back " + path + ": " +
                        (report.error != 0 ? strerror(report.error) : "it read back something else");
        break;
    default:
        actor.problem = "the actor ended without a word";
        break;
    }
    return actor;
}

// Ends the actor and reaps it. The close comes before waitpid because the child waits for that end
// of file; the other order would hang. Setting pid to -1 makes a second call do nothing.
void releaseActor(LingeringActor* actor)
{
    if (actor->pid <= 0) {
        return;
    }
    close(actor->release);
    close(actor->done);
    int status = 0;
    waitpid(actor->pid, &status, 0);
    actor->pid = -1;
}

std::string ownExecutable()
{
    // Also the actor's executable, since a forked child that never calls exec keeps the same
    // /proc/self/exe.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST_F(TheChain, WatchPrintsTheActivityInASubtreeAsJson)
{
    const std::string top = watched("tree");
    std::filesystem::create_directories(top + "/sub");
    // The actor has dropped to an unprivileged user by the time it creates its file here, so the
    // folder must be writable for everyone.
    std::filesystem::permissions(top + "/sub", std::filesystem::perms::all);
    watches.push_back(startWatch({"--subtree", "--info", "all", top}));
    ChildProcess* watch = &watches.back();
    // The activity must not start before the watch is registered, or its first events would be
    // missed; a reported probe shows that it is.
    ASSERT_TRUE(awaitProbe(watch, top + "/x.probe")) << readWholeFile("/run/watch.err");

    const std::string file = top + "/sub/file";
    const uid_t nobody = testsupport::UNPRIVILEGED_ID;
    LingeringActor actor = startLingeringActor(file, nobody);
    // FAIL returns from the test, so the actor has to be released first.
    if (!actor.problem.empty()) {
        releaseActor(&actor);
        FAIL() << actor.problem;
    }
    int32_t kinds = 0;
    std::string line;
    // One line may name several kinds, and the four may be spread over several lines, so they are
    // gathered as bits until all have been seen or no line about the file comes in time.
    while ((kinds & EVENT_KIND_MASK) != (EVENT_KIND_OPEN | EVENT_KIND_WRITE | EVENT_KIND_CLOSE_WRITE | EVENT_KIND_READ) &&
           awaitLine(watch, file, &line, Millis(5000))) {
        const json event = json::parse(line);
        EXPECT_EQ(event["v"], 1);
        // Only the length is compared, 27 characters: a date and time with six decimals and a
        // closing Z.
        EXPECT_EQ(event["time"].get<std::string>().size(), std::string("2026-03-05T09:07:03.004567Z").size());
        EXPECT_EQ(event["path"], file);
        EXPECT_EQ(event["watch"], top);
        EXPECT_EQ(event["pid"], actor.pid);
        EXPECT_EQ(event["uid"], nobody);
        EXPECT_EQ(event["exec_path"], ownExecutable());
        EXPECT_TRUE(event["id"].is_number_integer());
        EXPECT_TRUE(event["details"]["inode"].is_number_integer());
        // This watch was started without --auth, so its events carry no question to answer.
        EXPECT_FALSE(event.contains("auth_id"));
        for (const auto& name : event["kinds"]) {
            if (name == "open") kinds |= EVENT_KIND_OPEN;
            if (name == "read") kinds |= EVENT_KIND_READ;
            if (name == "write") kinds |= EVENT_KIND_WRITE;
            if (name == "close_write") kinds |= EVENT_KIND_CLOSE_WRITE;
        }
    }
    releaseActor(&actor);
    EXPECT_EQ(kinds, EVENT_KIND_OPEN | EVENT_KIND_WRITE | EVENT_KIND_CLOSE_WRITE | EVENT_KIND_READ);
}

// One row of the table below: the options given to the watch, the name of the file that is opened,
// and what the opener and the JSON line should show.
struct AuthCase {
    const char* name;
    std::vector<std::string> options;
    const char* file;
    // 0 when the open is to succeed, else the errno the opener should get.
    int expectedErrno;
    const char* answer;
};

// Lets GoogleTest print a row by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const AuthCase& auth) { return out << auth.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in testing::Test a second
// time beside the one TheChain already has.
class WatchAuthorization : public TheChain, public testing::WithParamInterface<AuthCase> {};

TEST_P(WatchAuthorization, AnswersOpensAsItsOptionsSay)
{
    const AuthCase& auth = GetParam();
    const std::string top = watched("guarded");
    std::filesystem::create_directories(top);
    // Written before the watch starts, so that creating the file is not itself gated and the first
    // line about it belongs to the opener below.
    std::ofstream(top + "/" + auth.file) << "data\n";
    std::vector<std::string> arguments = {"--subtree", "--kinds", "open"};
    arguments.insert(arguments.end(), auth.options.begin(), auth.options.end());
    arguments.push_back(top);
    watches.push_back(startWatch(arguments));
    ChildProcess* watch = &watches.back();
    ASSERT_TRUE(awaitProbe(watch, top + "/x.probe")) << readWholeFile("/run/watch.err");

    const std::string file = top + "/" + auth.file;
    Actor opener = startOpen(file, O_RDONLY);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(4000), &error));
    // The decision is checked from both sides: here what the opener felt, below what the watch
    // says it answered.
    EXPECT_EQ(error, auth.expectedErrno);
    std::string line;
    ASSERT_TRUE(awaitLine(watch, file, &line, Millis(3000)));
    const json event = json::parse(line);
    EXPECT_EQ(event["answer"], auth.answer);
    EXPECT_GT(event["auth_id"].get<int>(), 0);
    EXPECT_EQ(event["late"], false);
    EXPECT_GE(event["answer_ms"].get<double>(), 0);
}

// The patterns apply under "deny": "secret*" matches the bare name secret.txt, giving EPERM, while
// public.txt does not match and is answered "allow" with errno 0. The pattern starting with a
// slash is held against the whole path. The lambda turns each row's name into the test's suffix,
// so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Modes, WatchAuthorization,
    testing::Values(AuthCase{"AllowLetsThrough", {"--auth", "allow"}, "plain", 0, "allow"},
                    AuthCase{"DenyRefuses", {"--auth", "deny"}, "plain", EPERM, "deny"},
                    AuthCase{"DenyPatternRefusesAMatch", {"--auth", "deny", "--pattern", "secret*"}, "secret.txt", EPERM, "deny"},
                    AuthCase{"DenyPatternAllowsTheRest", {"--auth", "deny", "--pattern", "secret*"}, "public.txt", 0, "allow"},
                    AuthCase{"DenyWholePathPatternRefusesAMatch", {"--auth", "deny", "--pattern", "/**/guarded/*.txt"}, "secret.txt", EPERM, "deny"},
                    AuthCase{"DenyForOneUserRefusesIt", {"--auth", "deny", "--uid", "root"}, "plain", EPERM, "deny"}),
    [](const testing::TestParamInfo<AuthCase>& param) { return std::string(param.param.name); });

// Each read() of a gated file would wait for an answer of its own: --auth alone gates opens and
// execs, and reads only when --kinds names them.
TEST_F(TheChain, WatchGatesReadsOnlyWhenItsKindsNameThem)
{
    struct ReadCase {
        std::vector<std::string> options;
        bool readGated;
    };
    const std::string file = watched("gated.txt");
    std::ofstream(file) << "text\n";
    for (const ReadCase& row : {ReadCase{{"--auth", "allow"}, false},
                                ReadCase{{"--auth", "allow", "--kinds", "open,read"}, true}}) {
        std::vector<std::string> arguments = row.options;
        arguments.push_back(WATCH_ROOT);
        // Inserts before the last element, which keeps the path at the end: --auth allow PATH
        // becomes --auth allow --subtree PATH.
        arguments.insert(arguments.end() - 1, "--subtree");
        ChildProcess watch = startWatch(arguments);
        ASSERT_TRUE(awaitProbe(&watch, watched("r.probe"))) << readWholeFile("/run/watch.err");
        Actor reader = startRead(file);
        int error = -1;
        ASSERT_TRUE(finishActor(&reader, Millis(10000), &error));
        EXPECT_EQ(error, 0);
        int opens = 0;
        int reads = 0;
        std::string line;
        // Goes on until a second passes without a line about the file, so that a surplus line
        // would be counted as well.
        while (awaitLine(&watch, file, &line, Millis(1000))) {
            const json report = json::parse(line);
            EXPECT_TRUE(report.contains("auth_id")) << line;
            for (const auto& kind : report["kinds"]) {
                // The comparison adds 0 or 1, so a line naming both kinds counts for both.
                opens += kind == "open";
                reads += kind == "read";
            }
        }
        EXPECT_EQ(opens, 1);
        EXPECT_EQ(reads, row.readGated ? 1 : 0) << testing::PrintToString(row.options);
        // The next row starts a watch of its own on the same tree, so this one is ended and reaped
        // first.
        signalProcess(watch, SIGINT);
        int status = 0;
        EXPECT_TRUE(waitProcess(&watch, Millis(3000), &status));
    }
}

// A client whose connection has ended is removed without an error line, however much the daemon
// still had for it: the peer is gone, which is no fault.
TEST_F(TheChain, AClientThatIsGoneIsRemovedWithoutAnErrorLine)
{
    // Only what the daemon logs from here on is judged; earlier lines of the shared log do not
    // count.
    const size_t logStart = readWholeFile(DAEMON_LOG).size();
    ClientChild client;
    ASSERT_TRUE(client.start(EVENT_KIND_MASK | EVENT_HAS_PATH | EVENT_PATH_SCOPE, WATCH_ROOT, ClientChild::ALLOW));
    ASSERT_TRUE(client.heard("ready", Millis(5000)));
    const std::string file = watched("stream.txt");
    std::atomic<bool> writing{true};
    // Rewrites the file without pause, so that events are still on their way to the client at the
    // moment it is killed.
    std::thread writer([&] {
        while (writing) {
            std::ofstream(file) << "more\n";
        }
    });
    std::this_thread::sleep_for(Millis(300));
    client.kill();
    // The writer keeps going for a while after the kill, so the daemon has events for a connection
    // that is already closed.
    std::this_thread::sleep_for(Millis(500));
    writing = false;
    // The thread uses `file` and `writing` by reference, so it has to end before they go out of
    // scope.
    writer.join();
    const std::string log = readWholeFile(DAEMON_LOG).substr(logStart);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// A file whose path is longer than PATH_MAX cannot be reported (no report can carry its path);
// the stand-in says so in its log rather than dropping the event without a word.
TEST_F(TheChain, AnEventWhosePathIsTooLongIsNotDroppedSilently)
{
    watches.push_back(startWatch({"--subtree", WATCH_ROOT}));
    ASSERT_TRUE(awaitProbe(&watches.back(), watched("l.probe"))) << readWholeFile("/run/watch.err");
    const std::string name(200, 'd');
    int folder = open(WATCH_ROOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (int depth = 0; depth < 22; ++depth) {  // 22 * 201 bytes: past 4096
        // Each level is made relative to the folder above it, so the kernel is only handed a
        // 200-character name. The full path, 22 * 201 = 4422 bytes and more, would be refused with
        // ENAMETOOLONG.
        ASSERT_EQ(mkdirat(folder, name.c_str(), 0755), 0) << strerror(errno);
        const int inner = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        ASSERT_GE(inner, 0);
        folder = inner;
    }
    const int file = openat(folder, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0) << strerror(errno);
    close(file);
    close(folder);
    bool said = false;
    // The log line comes some time after the file was made, so it is looked for up to 50 times,
    // 100 ms apart.
    for (int attempt = 0; attempt < 50 && !said; ++attempt) {
        said = readWholeFile(STANDIN_LOG).find("a file's path is longer than PATH_MAX (4096 bytes), which no report "
                                               "can carry") != std::string::npos;
        std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_TRUE(said) << readWholeFile(STANDIN_LOG);
}

// --auth ask asks on the terminal (a pseudo-terminal here, the watch's controlling one) and says
// how to answer; "n" and Enter deny.
TEST_F(TheChain, WatchAsksOnTheTerminalAndSaysHowToAnswer)
{
    const std::string file = watched("asked.txt");
    std::ofstream(file) << "text\n";
    // O_NOCTTY keeps the terminal from becoming the test's own; grantpt and unlockpt must come
    // before the other side can be opened.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const std::string program = watchProgram();
    ChildProcess watch;
    // Forked by hand because the child has to take a terminal of its own between fork and exec.
    watch.pid = fork();
    if (watch.pid == 0) {
        // A new session has no controlling terminal, and the first terminal its leader opens
        // without O_NOCTTY becomes it, so setsid has to come before the open.
        setsid();
        const int tty = open(terminal.c_str(), O_RDWR);  // the session's controlling terminal now
        // Standard output is a pipe, which keeps the event lines apart from the questions on the
        // terminal.
        dup2(output[1], 1);
        const int errors = open("/run/watch.err", O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(errors, 2);
        // The session keeps its controlling terminal although this descriptor is closed.
        close(tty);
        execl(program.c_str(), program.c_str(), "--auth", "ask", "--pattern", "asked*", "--subtree", WATCH_ROOT,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    watch.output = output[0];
    watches.push_back(watch);
    // t.probe does not match "asked*", so the probe raises no question.
    ASSERT_TRUE(awaitProbe(&watches.back(), watched("t.probe"))) << readWholeFile("/run/watch.err");

    // What the terminal shows until `end` (at most 5 s).
    const auto question = [master](const std::string& end) {
        std::string shown;
        const auto deadline = std::chrono::steady_clock::now() + Millis(5000);
        while (shown.find(end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{master, POLLIN, 0};
            char chunk[512];
            const ssize_t got = poll(&ready, 1, 100) == 1 ? read(master, chunk, sizeof chunk) : 0;
            shown.append(chunk, got > 0 ? static_cast<size_t>(got) : 0);
        }
        return shown;
    };
    Actor actor = startOpen(file, O_RDONLY);
    // "): " ends the question and occurs nowhere earlier in it: the executable's bracket is
    // followed by a question mark.
    const std::string asked = question("): ");
    EXPECT_EQ(asked, "quorin-watch: allow open of " + file + " by pid " + std::to_string(actor.pid) + " (" +
                         ownExecutable() + ")? Type y or n, then Enter (within 5 s of the access, else it is allowed): ");
    ASSERT_EQ(write(master, "n\n", 2), 2);
    int error = -1;
    EXPECT_TRUE(finishActor(&actor, Millis(6000), &error));
    EXPECT_EQ(error, EPERM);

    // Ctrl-C during the next question: the watch ends, the daemon answers for it, and says nothing
    // about a client that has simply gone.
    const size_t logStart = readWholeFile(DAEMON_LOG).size();
    Actor second = startOpen(file, O_RDONLY);
    // Looks for a part only, since the terminal may first show what is left from the first answer,
    // such as its echo.
    EXPECT_NE(question("): ").find("Enter (within"), std::string::npos);
    signalProcess(watches.back(), SIGINT);
    int status = -1;
    EXPECT_TRUE(waitProcess(&watches.back(), Millis(3000), &status));
    watches.pop_back();
    // The limit of 6 s outlasts the 5 s that the question names.
    EXPECT_TRUE(finishActor(&second, Millis(6000), &error));
    EXPECT_EQ(error, 0) << "the default answer allows";
    std::this_thread::sleep_for(Millis(200));
    const std::string log = readWholeFile(DAEMON_LOG).substr(logStart);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    close(master);
}

TEST_F(TheChain, WatchSaysClearlyWhenAPathDoesNotExist)
{
    ChildProcess watch = startWatch({watched("missing")});
    int status = 0;
    ASSERT_TRUE(waitProcess(&watch, Millis(5000), &status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readWholeFile("/run/watch.err").find("missing: No such file or directory"), std::string::npos);
}

TEST_F(TheChain, WatchSaysClearlyWhenTheDaemonIsNotRunning)
{
    int status = 0;
    // The expected message contains "No such file or directory", so the socket has to be gone once
    // the daemon has stopped; one left behind would give "Connection refused".
    ASSERT_TRUE(stopDaemon(Millis(15000), &status));
    ChildProcess watch = startWatch({WATCH_ROOT});
    ASSERT_TRUE(waitProcess(&watch, Millis(5000), &status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readWholeFile("/run/watch.err")
                  .find("quorin-watch: quorind is not running (no daemon at " + std::string(CLIENT_SOCKET_PATH) +
                        ": No such file or directory); start it with \"systemctl start quorind\" (or scripts/run in "
                        "a source tree)\n"),
              std::string::npos)
        << readWholeFile("/run/watch.err");
}

// Before its watch loop runs, quorin-watch waits inside the client library: for the daemon's
// welcome, for each registration's confirmation. A stop signal ends it at once all the same.
TEST_F(TheChain, WatchEndsAtOnceOnAStopSignalWhileTheDaemonDoesNotAnswer)
{
    const std::string silent = "/run/silent.socket";
    for (int signal : {SIGTERM, SIGINT}) {
        // bind fails with EADDRINUSE if the name exists, and the second round finds the socket
        // file of the first.
        unlink(silent.c_str());
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, silent.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        ChildProcess watch = startWatch({"--socket", silent, WATCH_ROOT});
        // Accepted and never answered: the watch waits for its welcome.
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 5000), 1);
        const int connection = accept(listener, nullptr, nullptr);
        // Gives the watch time to get from its connect into the wait for an answer.
        std::this_thread::sleep_for(Millis(200));
        const auto sent = std::chrono::steady_clock::now();
        signalProcess(watch, signal);
        int status = -1;
        EXPECT_TRUE(waitProcess(&watch, Millis(1000), &status)) << "signal " << signal;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, Millis(1000));
        // A normal exit with status 0, not death by the signal, so the watch has to handle the
        // signal itself.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        reapProcess(&watch);
        // Closed only after the watch has ended: an earlier close would end its wait without any
        // signal.
        close(connection);
        close(listener);
    }
}

}  // namespace
