// Where a file lies decides what watches it, through the whole chain: registrations the stand-in
// cannot put in place are confirmed -1, and opens through other mounts, names and loaders are
// judged by the file they reach.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "client/quorin_connection.h"

namespace {

constexpr int32_t GATED = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_PATH_SCOPE;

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
    ASSERT_TRUE(client.start(GATED, top, "allow"));
    ASSERT_TRUE(client.heard("ready", Millis(5000)));
    EXPECT_TRUE(awaitClientProbe(&client, top));
    EXPECT_EQ(readWholeFile(STANDIN_LOG).find("deregistered unknown"), std::string::npos) << readWholeFile(STANDIN_LOG);
}

}  // namespace
