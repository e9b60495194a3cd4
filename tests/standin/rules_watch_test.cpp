// quorin-watch's options, the flag word it registers, its authorization decisions and its lines.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/protocol.h"
#include "tools/watch_options.h"
#include "tools/watch_output.h"

namespace {

int parse(std::vector<std::string> words, WatchOptions* options, std::string* error)
{
    words.insert(words.begin(), "quorin-watch");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return parseWatchOptions(static_cast<int>(words.size()), argv.data(), options, error);
}

TEST(WatchOptionsParsing, BuildsTheRegisteredFlagWord)
{
    WatchOptions options;
    std::string error;
    ASSERT_EQ(parse({"/tmp"}, &options, &error), 0) << error;
    EXPECT_EQ(watchFlags(options),
              EVENT_KIND_MASK | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH);

    ASSERT_EQ(parse({"-s", "-k", "open,close", "--info", "details", "--auth", "deny", "/a", "/b"}, &options, &error), 0);
    EXPECT_EQ(options.paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(watchFlags(options), EVENT_KIND_OPEN | EVENT_KIND_CLOSE_WRITE | EVENT_HAS_PATH |
                                       EVENT_HAS_DETAILS | EVENT_PATH_SCOPE | EVENT_HAS_AUTH_ID);

    // The daemon finds the executable by the pid, so asking for it asks for the process.
    ASSERT_EQ(parse({"--info", "exec-path", "/a"}, &options, &error), 0);
    EXPECT_NE(watchFlags(options) & EVENT_HAS_PROCESS, 0);
}

TEST(WatchOptionsParsing, RefusesWhatMakesNoSense)
{
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--kinds", "open,sniff", "/a"},
        {"--auth", "maybe", "/a"},
        {"--pattern", "*.txt", "/a"},
        {"--auth", "allow", "--pattern", "*.txt", "/a"},
        {"--format", "xml", "/a"},
        {"--info", "everything", "/a"},
        {"--bogus", "/a"},
        {"/a", "--kinds"},
    };
    for (const auto& words : bad) {
        WatchOptions options;
        std::string error;
        EXPECT_EQ(parse(words, &options, &error), -1) << (words.empty() ? "(nothing)" : words[0]);
        EXPECT_FALSE(error.empty());
    }
}

TEST(WatchDecisions, FollowModeAndPatterns)
{
    WatchOptions options;
    std::string error;
    ASSERT_EQ(parse({"--auth", "deny", "/a"}, &options, &error), 0);
    EXPECT_EQ(decideAuthorization(options, "/a/x"), AuthDecision::Deny);
    ASSERT_EQ(parse({"--auth", "deny", "--pattern", "*/secret*", "--pattern", "*.key", "/a"}, &options, &error), 0);
    EXPECT_EQ(decideAuthorization(options, "/a/secret.txt"), AuthDecision::Deny);
    EXPECT_EQ(decideAuthorization(options, "/a/b/c.key"), AuthDecision::Deny);
    EXPECT_EQ(decideAuthorization(options, "/a/public.txt"), AuthDecision::Allow);
    ASSERT_EQ(parse({"--auth", "ask", "--pattern", "*.key", "/a"}, &options, &error), 0);
    EXPECT_EQ(decideAuthorization(options, "/a/c.key"), AuthDecision::Ask);
    EXPECT_EQ(decideAuthorization(options, "/a/c.txt"), AuthDecision::Allow);
    ASSERT_EQ(parse({"--auth", "allow", "/a"}, &options, &error), 0);
    EXPECT_EQ(decideAuthorization(options, "/a/secret"), AuthDecision::Allow);
}

TEST(WatchOutput, IsOneJsonObjectWithOnlyThePresentFields)
{
    QuorinEvent event;
    event.id = 3;
    event.flags = EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_HAS_PATH | EVENT_HAS_AUTH_ID;
    event.path = "/w/a \"quoted\"\n\xff";
    event.authId = 9;
    const std::string line = formatEventJson(event, "/w", "deny");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["id"], 3);
    EXPECT_EQ(parsed["kinds"], (std::vector<std::string>{"open", "read"}));
    EXPECT_EQ(parsed["auth_id"], 9);
    EXPECT_EQ(parsed["decision"], "deny");
    EXPECT_EQ(parsed["path"].get<std::string>().substr(0, 14), "/w/a \"quoted\"\n");
    EXPECT_FALSE(parsed.contains("pid"));
    EXPECT_FALSE(parsed.contains("details"));

    event.flags = EVENT_KIND_WRITE | EVENT_HAS_PROCESS | EVENT_HAS_DETAILS | EVENT_WANTS_EXEC_PATH;
    event.pid = 12;
    event.uid = 1000;
    event.mode = 0100644;
    event.execPath = "/usr/bin/cat";
    const nlohmann::json second = nlohmann::json::parse(formatEventJson(event, "/w", ""));
    EXPECT_EQ(second["pid"], 12);
    EXPECT_EQ(second["uid"], 1000);
    EXPECT_EQ(second["exec_path"], "/usr/bin/cat");
    EXPECT_EQ(second["details"]["mode"], 0100644);
    EXPECT_FALSE(second.contains("path"));
    EXPECT_FALSE(second.contains("decision"));
    EXPECT_EQ(formatEventText(event, "/w", ""), "write /w pid=12 uid=1000 exe=/usr/bin/cat dev=-1 ino=4294967295 mode=100644");
}

}  // namespace
