// SPDX-License-Identifier: Apache-2.0
// quorinctl status against the running chain: what it says is what runs (the version, the
// daemon, the kernel side, the clients with what they owe, the registrations with their flags in
// words, the counters and bounds), as text and as JSON; exit 0 while the daemon runs, 3 once it
// does not, and a refusal for a user the daemon does not trust.

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_fixture.h"
#include "core/protocol.h"
#include "support/own_executable.h"
#include "support/unprivileged.h"

namespace {

// Runs the command-line tools as child processes against the daemon the fixture started, and
// compares exit status, standard output and standard error with what the test knows itself, such
// as the daemon's and the client's pids. The tool runs go through runTool, which hands the three
// back in a ToolRun. Standard error passes through the one file named here, so runs must follow
// one another and not overlap. A test first brings about the state it asks for (a held open, a
// late group, a stopped daemon) and then runs the tool; the start-up test reads just the daemon's
// log.
constexpr const char* QUORINCTL_ERRORS = "/run/quorinctl.err";

// What a finished run left behind. A status of -1 means the tool did not exit by itself in time,
// so a hang or a death by signal can't pass for one of the exit codes the tests expect.
struct ToolRun {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs quorinctl with `arguments`, or the program that `prefix` names (with its own arguments first).
ToolRun runTool(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> argv = prefix;
    // A prefix replaces quorinctl entirely, so it must end with the program to run: {setpriv, ...,
    // copy} with {"status"} becomes "setpriv ... copy status".
    if (prefix.empty()) {
        argv.push_back(quorinctlProgram());
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Removes the text of the run before, which would otherwise be read as this run's if the new
    // file could not be made.
    unlink(QUORINCTL_ERRORS);
    ChildProcess child = startProcess(argv, true, QUORINCTL_ERRORS);
    ToolRun run;
    std::string line;
    // Output is read to its end before the wait, so a tool with much to say does not block on a
    // full pipe while the test waits for its exit. Each line gets its newline back, which lets
    // expectations include line ends.
    while (readLine(&child, Millis(5000), &line)) {
        run.output += line + "\n";
    }
    int status = -1;
    if (waitProcess(&child, Millis(5000), &status) && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    } else {
        reapProcess(&child);
    }
    run.errors = readWholeFile(QUORINCTL_ERRORS);
    return run;
}

class QuorinctlStatus : public TheChain {};

// The journal says what started, in one line.
TEST_F(QuorinctlStatus, TheStartSaysInOneLineWhatRunsAndWhoMayConnect)
{
    // The expected line says that there is no group quorin, so a machine that has one would fail
    // further down for a reason hard to see.
    ASSERT_EQ(getgrnam("quorin"), nullptr) << "a group quorin exists outside the test";
    const std::string line = std::string("): quorind ") + QUORIND_VERSION +
                             " started: socket /var/run/com.halvane.quorind.socket; clients: root only (no client "
                             "group: /etc/quorind/client_group is absent and there is no group quorin); kernel side: "
                             "connected, handshake done\n";
    // The socket is there before the line is written: the line may still be on its way.
    std::string log = readWholeFile(DAEMON_LOG);
    // Looks again up to 100 times, 50 ms apart, so about five seconds pass before the line counts
    // as missing.
    for (int tries = 0; tries < 100 && log.find(line) == std::string::npos; ++tries) {
        std::this_thread::sleep_for(Millis(50));
        log = readWholeFile(DAEMON_LOG);
    }
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last place found are the same only when the line occurs once. Both are
    // npos when it is absent, so the check above is needed too.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "once";
}

// The group is made after the daemon started (as a package's postinst would while an older daemon
// runs): its member is refused, and both the daemon's line and quorin-watch say to restart quorind.
TEST_F(QuorinctlStatus, AMemberOfAGroupMadeAfterTheStartIsToldToRestartQuorind)
{
    ASSERT_EQ(getgrnam("quorin"), nullptr) << "a group quorin exists outside the test";
    // Must come before the group file is appended to; releaseEtc follows only after the tool has
    // run, because the new group has to be there while the refusal is worked out.
    ASSERT_EQ(overlayEtc(), "");
    constexpr gid_t LATE_GID = 48217;
    std::ofstream(std::string("/etc/group"), std::ios::app) << "quorin:x:" << LATE_GID << ":nobody\n";

    testsupport::ReachableProgram copy;
    ASSERT_EQ(copy.make(watchProgram(), "/run", testsupport::UNPRIVILEGED_ID, {watchLibrary()}), "");
    const std::string nobody = std::to_string(testsupport::UNPRIVILEGED_ID);
    // The program run here is the quorin-watch copy that ends the prefix, not quorinctl. setpriv
    // gives the process the number 48217 as a supplementary group, and the line added to the group
    // file gives that number the name quorin.
    const ToolRun run = runTool({"--kinds", "open", watched("")},
                                     {"/usr/bin/setpriv", "--reuid", nobody, "--regid", nobody, "--groups",
                                      std::to_string(LATE_GID), copy.path()});
    releaseEtc();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(" is a member of quorin, so quorind started before quorin existed or was named, and "
                              "admits only root until it starts again\n"
                              "quorin-watch: to admit the members of quorin, run as root: systemctl restart quorind\n"),
              std::string::npos)
        << run.errors;
    const std::string log = readWholeFile(DAEMON_LOG);
    EXPECT_NE(log.find(" is not trusted (group quorin was made after quorind started, which admits only root until it "
                       "starts again: restart quorind to admit its members). removing it!\n"),
              std::string::npos)
        << log;
}

TEST_F(QuorinctlStatus, ShowsTheRunningGateAsTextAndAsJson)
{
    const std::string folder = watched("gated");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(folder + "/held") << "x";
    std::ofstream(folder + "/x.probe") << "";
    ClientChild client;
    // Shown by quorinctl as the words open, authorizations, path and subtree, in that order of the
    // constants; the output has its own fixed order, checked below.
    const int32_t flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH | EVENT_PATH_SCOPE;
    ASSERT_TRUE(client.start(flags, folder, ClientChild::HOLD));
    ASSERT_TRUE(client.heard("ready", Millis(5000))) << readWholeFile(DAEMON_LOG);
    // Shows that the registration is in force before the real open starts; an earlier open could
    // pass without being asked, and nothing would be owed.
    ASSERT_TRUE(awaitClientProbe(&client, folder)) << readWholeFile(DAEMON_LOG);
    // One authorization the client holds: it owes it while quorinctl looks.
    Actor held = startOpen(folder + "/held", O_RDONLY);
    std::string line;
    // The event must have reached the client before quorinctl looks, or the count of one owed
    // authorization would depend on timing.
    ASSERT_TRUE(client.heard("event ", Millis(5000), &line));

    const ToolRun json = runTool({"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.errors;
    const nlohmann::json state = nlohmann::json::parse(json.output);
    EXPECT_EQ(state["running"], true);
    EXPECT_EQ(state["version"], QUORIND_VERSION);
    EXPECT_EQ(state["protocol"], 1);
    EXPECT_EQ(state["daemon"]["pid"], daemon.pid);
    EXPECT_EQ(state["daemon"]["socket"], CLIENT_SOCKET_PATH);
    EXPECT_TRUE(state["daemon"].contains("client_group"));
    EXPECT_EQ(state["kernel"]["up"], true);
    // Taken after quorinctl ran, so a correct start time can't be later than it, even when both
    // fall in the same second.
    const long long now = static_cast<long long>(time(nullptr));
    const long long since = state["kernel"]["since"].get<long long>();
    EXPECT_LE(since, now);
    EXPECT_GE(since, now - 120) << "up since this test's daemon started";
    EXPECT_EQ(state["kernel"]["losses"], 0);
    EXPECT_EQ(state["kernel"]["replays"], 0);

    // Exactly one: the connection quorinctl asks through must not be listed as a client.
    ASSERT_EQ(state["clients"].size(), 1u) << state.dump(2);
    const nlohmann::json& shown = state["clients"][0];
    EXPECT_EQ(shown["pid"], client.pid());
    EXPECT_EQ(shown["uid"], 0);
    EXPECT_EQ(shown["user"], "root");
    EXPECT_EQ(shown["program"], ownExecutable()) << "the client child runs the test's own program";
    EXPECT_EQ(shown["registered"], true);
    EXPECT_EQ(shown["registrations"], 1);
    EXPECT_EQ(shown["owed"], 1);

    ASSERT_EQ(state["registrations"].size(), 1u) << state.dump(2);
    const nlohmann::json& registration = state["registrations"][0];
    EXPECT_EQ(registration["flags"], nlohmann::json({"open", "path", "subtree", "authorizations"}));
    EXPECT_EQ(registration["clients"], nlohmann::json({client.pid()}));
    EXPECT_EQ(registration["path"], folder);
    EXPECT_EQ(state["registration_counts"]["total"], 1);
    EXPECT_EQ(state["registration_counts"]["pending_authorizations"], 1);
    // A lower bound, since the probe may take more than one open before it succeeds.
    EXPECT_GE(state["counters"]["authorizations_asked"].get<long long>(), 2) << "the probe and the held open";
    EXPECT_EQ(state["counters"]["clients_removed"], 0);
    // The limits are written out here as numbers, so a change to the daemon's bounds has to be
    // made here as well.
    EXPECT_EQ(state["bounds"]["client_owed_limit"], 256);
    EXPECT_EQ(state["bounds"]["registrations_limit"], 200000);

    // The open is still held, so the text must show the same single owed and pending authorization
    // as the JSON did.
    const ToolRun text = runTool({"status"});
    ASSERT_EQ(text.status, 0) << text.errors;
    // Pieces that end in a newline pin the end of their line; the others stop before, or start
    // after, values that differ between runs, such as times.
    for (const std::string& expected :
         {std::string("quorind ") + QUORIND_VERSION + ": running (client protocol 1)\n",
          "  pid:        " + std::to_string(daemon.pid) + "\n", std::string("  kernel:     up since "),
          std::string("lost 0 times, back 0 times"), std::string("clients: 1\n"),
          "  pid " + std::to_string(client.pid()) + " " + ownExecutable() +
              " uid 0 (root): registered, 1 registrations, 1 authorizations owed, ",
          std::string("registrations: 1 with the kernel side (1 of clients), 1 authorizations pending\n"),
          ": open,path,subtree,authorizations; clients " + std::to_string(client.pid()) + "; " + folder + "\n"}) {
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
    }

    // With its client gone the held open must come to an end. Only that it ends within eight
    // seconds is checked, not whether it was allowed.
    client.kill();
    int error = -1;
    EXPECT_TRUE(finishActor(&held, Millis(8000), &error));
}

TEST_F(QuorinctlStatus, ExitsThreeOnceTheDaemonIsNotRunning)
{
    int status = -1;
    ASSERT_TRUE(stopDaemon(Millis(15000), &status));
    const ToolRun text = runTool({"status"});
    EXPECT_EQ(text.status, 3);
    // In text mode the failure goes to standard error alone; with --json it is an object on
    // standard output, so a caller can parse the answer in both cases.
    EXPECT_EQ(text.output, "");
    EXPECT_NE(text.errors.find("quorinctl: quorind is not running"), std::string::npos) << text.errors;
    const ToolRun json = runTool({"status", "--json"});
    EXPECT_EQ(json.status, 3);
    const nlohmann::json state = nlohmann::json::parse(json.output);
    EXPECT_EQ(state["running"], false);
    EXPECT_NE(state["error"].get<std::string>().find("not running"), std::string::npos);
}

TEST_F(QuorinctlStatus, TellsAnUntrustedUserThatTheDaemonRefusedAndShowsNothing)
{
    testsupport::ReachableProgram copy;
    ASSERT_EQ(copy.make(quorinctlProgram(), "/run"), "");
    const std::string nobody = std::to_string(testsupport::UNPRIVILEGED_ID);
    // Clearing the groups matters: supplementary groups inherited from the test's own process
    // would stay with the new user and could affect whether it is admitted.
    const ToolRun run = runTool({"status"}, {"/usr/bin/setpriv", "--reuid", nobody, "--regid", nobody,
                                              "--clear-groups", copy.path()});
    // A refusal gives 1 and not 3, which keeps it apart from a daemon that is not running.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.errors.find("quorinctl: quorind refused: only root and members of its client group"),
              std::string::npos)
        << run.errors;
    // The daemon still serves root.
    EXPECT_EQ(runTool({"status"}).status, 0);
}

}  // namespace
