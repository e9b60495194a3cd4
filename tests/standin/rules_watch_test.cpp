// SPDX-License-Identifier: Apache-2.0
// quorin-watch's options, the flag word it registers, its patterns and filters, its authorization
// decisions and its lines.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/protocol.h"
#include "tools/watch_options.h"
#include "tools/watch_output.h"
#include "tools/watch_patterns.h"

namespace {

// Runs the rules of quorin-watch in process. Command lines go through parseWatchOptions into a
// WatchOptions, and that value then drives the registered flag word, the warnings, the
// authorization decision and the report filter. Patterns are also checked on their own, and events
// built by hand are formatted as JSON and as text and compared with exact output. This helper puts
// the program's name in front, as in a real argv, and passes the parser's result and message back;
// parsed() builds on it for command lines that must be accepted.
int parse(std::vector<std::string> words, WatchOptions* options, std::string* error)
{
    words.insert(words.begin(), "quorin-watch");
    std::vector<char*> argv;
    // By reference, since argv keeps pointers into these strings; a copy made for each turn would
    // leave them dangling. The insert above has to come first, because it can move the strings.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // A C argv ends in a null pointer that argc does not count, so the length passed below is that
    // of words and not of argv.
    argv.push_back(nullptr);
    return parseWatchOptions(static_cast<int>(words.size()), argv.data(), options, error);
}

// Parses a command line that must be valid. A refusal is recorded as a failure with the parser's
// message, but the options are returned all the same and the calling test goes on.
WatchOptions parsed(const std::vector<std::string>& words)
{
    WatchOptions options;
    std::string error;
    EXPECT_EQ(parse(words, &options, &error), 0) << error;
    return options;
}

TEST(WatchOptionsParsing, BuildsTheRegisteredFlagWord)
{
    // The defaults leave out details, the subtree and authorization, each of which takes an option
    // of its own.
    EXPECT_EQ(watchFlags(parsed({"/tmp"})),
              EVENT_KIND_MASK | EVENT_HAS_PATH | EVENT_HAS_NEW_PATH | EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH);

    // --info replaces the default facts and does not add to them, so process and executable are
    // gone from the word. The path stays whatever --info says, even with "none" below.
    WatchOptions options = parsed({"-s", "-k", "open,exec", "--info", "details", "--auth", "deny", "/a", "/b"});
    EXPECT_EQ(options.paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(watchFlags(options), EVENT_KIND_OPEN | EVENT_KIND_EXEC | EVENT_HAS_PATH | EVENT_HAS_DETAILS |
                                       EVENT_PATH_SCOPE | EVENT_HAS_AUTH_ID);

    // With --auth and no --kinds, opens and execs are authorized; reads (one authorization per
    // read() call) only when --kinds names them.
    EXPECT_EQ(watchFlags(parsed({"--auth", "allow", "--info", "none", "/a"})),
              EVENT_KIND_OPEN | EVENT_KIND_EXEC | EVENT_HAS_PATH | EVENT_HAS_AUTH_ID);
    EXPECT_EQ(watchFlags(parsed({"--auth", "allow", "--kinds", "open,read", "--info", "none", "/a"})),
              EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_HAS_PATH | EVENT_HAS_AUTH_ID);
    // --children registers the subtree; the reports below the children are left out by the client.
    EXPECT_NE(watchFlags(parsed({"--children", "/a"})) & EVENT_PATH_SCOPE, 0);

    // The daemon finds the executable by the pid, so asking for it asks for the process; the
    // filters ask for the facts they look at.
    EXPECT_NE(watchFlags(parsed({"--info", "exec-path", "/a"})) & EVENT_HAS_PROCESS, 0);
    EXPECT_NE(watchFlags(parsed({"--info", "none", "--uid", "0", "/a"})) & EVENT_HAS_PROCESS, 0);
    EXPECT_NE(watchFlags(parsed({"--info", "none", "--not-pid", "7", "/a"})) & EVENT_HAS_PROCESS, 0);
    EXPECT_NE(watchFlags(parsed({"--info", "none", "--exe", "/usr/bin/*", "/a"})) & EVENT_WANTS_EXEC_PATH, 0);

    // A uid may be given as a user's name: root becomes 0. Admitted and excluded ids are kept in
    // separate lists.
    options = parsed({"--uid", "root", "--not-uid", "65534", "--pid", "12", "--deadline", "2.5", "--stats", "/a"});
    EXPECT_EQ(options.uids.only, (std::vector<int32_t>{0}));
    EXPECT_EQ(options.uids.except, (std::vector<int32_t>{65534}));
    EXPECT_EQ(options.pids.only, (std::vector<int32_t>{12}));
    EXPECT_DOUBLE_EQ(options.deadlineSeconds, 2.5);
    EXPECT_TRUE(options.stats);
    EXPECT_DOUBLE_EQ(parsed({"/a"}).deadlineSeconds, DEFAULT_DEADLINE_SECONDS);
    // --version is accepted without a path, though a command line without one is otherwise
    // refused.
    EXPECT_TRUE(parsed({"--version"}).version);

    // The monitoring options, and patterns without --auth: they choose what is shown.
    options = parsed({"-o", "/run/out.json", "--timeout", "2.5", "--count", "10", "--pattern", "*.txt",
                      "--exclude", "*.swp", "--exclude", "/a/tmp/**", "/a"});
    EXPECT_EQ(options.outputFile, "/run/out.json");
    EXPECT_DOUBLE_EQ(options.timeoutSeconds, 2.5);
    EXPECT_EQ(options.count, 10);
    EXPECT_EQ(options.patterns, (std::vector<std::string>{"*.txt"}));
    EXPECT_EQ(options.excludes, (std::vector<std::string>{"*.swp", "/a/tmp/**"}));
    EXPECT_EQ(parsed({"--output=/run/x", "/a"}).outputFile, "/run/x");
    // 0 is what an absent --timeout or --count leaves. It cannot be confused with a value from the
    // user, since the parser refuses 0 for both.
    EXPECT_EQ(parsed({"/a"}).timeoutSeconds, 0);
    EXPECT_EQ(parsed({"/a"}).count, 0);
    EXPECT_EQ(parsed({"--auth", "allow", "--pattern", "*.txt", "/a"}).patterns, (std::vector<std::string>{"*.txt"}));
}

// A usage error is its own line and a pointer to --help, not the whole help.
TEST(WatchOptionsParsing, UsageErrorIsOneLineAndWhereToLookFurther)
{
    EXPECT_EQ(usageErrorText("unknown option --bogus"), "quorin-watch: unknown option --bogus\nTry quorin-watch --help\n");
}

TEST(WatchOptionsParsing, WarnsOfAProgramThatDoesNotExist)
{
    // Each case pairs the words with the warnings they must give. A warning is not an error:
    // parsed() still expects the command line to be accepted.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"--exe", "/no/such/program"},
         {"quorin-watch: warning: --exe /no/such/program: no such program, so no report can match it"}},
        {{"--not-exe", "/no/such/program"},
         {"quorin-watch: warning: --not-exe /no/such/program: no such program, so no report can match it"}},
        {{"--exe", "/bin/sh"}, {}},
        // A pattern is not a program: it may match programs that exist later.
        {{"--exe", "/no/such/*"}, {}},
        {{}, {}},
    };
    for (const auto& [words, expected] : cases) {
        std::vector<std::string> line = words;
        // A command line needs a path, and without it the parser would refuse the case before a
        // warning could be looked at.
        line.push_back("/a");
        // The last case has no words, so words[1], the program named, may be read only when there
        // are some.
        EXPECT_EQ(optionWarnings(parsed(line)), expected) << (words.empty() ? "" : words[1]);
    }
}

TEST(WatchOptionsParsing, RefusesWhatMakesNoSense)
{
    // All but the first name a path, so that the refusal comes from the option and not from a
    // missing path. "nan" has a case of its own because it reads as a number and fails each
    // comparison: a check that refuses values of 0 or less would let it through. "5s" and "1m"
    // begin with a number, so the parser has to look at what follows it.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--kinds", "open,sniff", "/a"},
        {"--auth", "maybe", "/a"},
        {"--format", "xml", "/a"},
        {"--info", "everything", "/a"},
        {"--bogus", "/a"},
        {"/a", "--kinds"},
        // Writes and closes are reported after the fact: --auth can answer nothing for them.
        {"--kinds", "write,close_write", "--auth", "deny", "/a"},
        {"--kinds", "open,write", "--auth", "allow", "/a"},
        {"--kinds", "all", "--auth", "ask", "/a"},
        {"--subtree", "--children", "/a"},
        {"--pid", "x", "/a"},
        {"--pid", "0", "/a"},
        {"--not-pid", "-3", "/a"},
        {"--uid", "no-such-user-of-quorin", "/a"},
        {"--exe", "cat", "/a"},
        {"--deadline", "0", "/a"},
        {"--deadline", "5s", "/a"},
        {"--deadline", "nan", "/a"},
        {"--timeout", "0", "/a"},
        {"--timeout", "1m", "/a"},
        {"--count", "0", "/a"},
        {"--count", "many", "/a"},
        {"--journal", "-o", "/run/out", "/a"},
        {"/a", "-o"},
    };
    for (const auto& words : bad) {
        WatchOptions options;
        std::string error;
        std::string shown;
        for (const std::string& word : words) {
            shown += word + " ";
        }
        EXPECT_EQ(parse(words, &options, &error), -1) << shown;
        // The message is what tells the user why, so a refusal without one counts as a failure
        // too.
        EXPECT_FALSE(error.empty()) << shown;
    }
    WatchOptions options;
    std::string error;
    ASSERT_EQ(parse({"--kinds", "write,close_write", "--auth", "deny", "/a"}, &options, &error), -1);
    EXPECT_EQ(error, "--auth answers open, read and exec; write and close_write cannot be authorized");
}

// The refused option is the one the user typed, also inside a cluster of short options.
TEST(WatchOptionsParsing, NamesTheOptionItRefuses)
{
    // In "-wz" the first letter is already unknown. In "-sz" the s is accepted and z is refused,
    // and in "-sk" the k is known but has no value after it. For "--bogus=3" the message names the
    // option without the value.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-wz", "/a"}, "unknown option -w"},
        {{"-sz", "/a"}, "unknown option -z"},
        {{"-s", "-x", "/a"}, "unknown option -x"},
        {{"--bogus", "/a"}, "unknown option --bogus"},
        {{"--bogus=3", "/a"}, "unknown option --bogus"},
        {{"/a", "-k"}, "option -k needs a value"},
        // A value out of its range is told the range.
        {{"--deadline", "0", "/a"}, "--deadline takes a number of seconds, more than 0 and at most 86400, not \"0\""},
        {{"/a", "--kinds"}, "option --kinds needs a value"},
        {{"-sk"}, "option -k needs a value"},
    };
    for (const auto& [words, expected] : cases) {
        WatchOptions options;
        std::string error;
        EXPECT_EQ(parse(words, &options, &error), -1) << expected;
        EXPECT_EQ(error, expected);
    }
}

// One pattern tried on one path, with the expected answer.
struct PatternCase {
    const char* pattern;
    const char* path;
    bool matches;
};

TEST(WatchPatterns, MatchTheFileNameWithoutASlashAndTheWholePathWithOne)
{
    const std::vector<PatternCase> cases = {
        // No '/': the file name, as find -name.
        {"secret*", "/srv/data/secret.txt", true},
        {"secret*", "/srv/data/sub/secret", true},
        {"secret*", "/srv/secret.d/notes", false},
        {"*.key", "/a/b/c.key", true},
        {"*", "/srv/.hidden", true},
        {"[ab]?.txt", "/x/b1.txt", true},
        // With '/': the whole path, '*' stays within one component.
        {"/srv/data/*", "/srv/data/secret.txt", true},
        {"/srv/data/*", "/srv/data/sub/secret.txt", false},
        {"/srv/*/secret*", "/srv/data/secret.txt", true},
        {"*/secret*", "/srv/data/secret.txt", false},
        {"/srv/data", "/srv/data", true},
        // '**' is any number of components, none included.
        {"/srv/**/*.key", "/srv/a.key", true},
        {"/srv/**/*.key", "/srv/a/b/c.key", true},
        {"/srv/**/*.key", "/srvx/a.key", false},
        {"/srv/**", "/srv/a/b", true},
        {"/srv/**", "/srv", true},
        {"**/secret*", "/srv/data/secret.txt", true},
        {"/srv/**/**/x", "/srv/x", true},
        {"/srv/**/sub/*", "/srv/a/sub/b/c", false},
    };
    for (const PatternCase& row : cases) {
        EXPECT_EQ(matchesPattern(row.pattern, row.path), row.matches) << row.pattern << " on " << row.path;
    }
}

struct ReachCase {
    const char* pattern;
    const char* watched;
    // True when the paths under watched are reported as well, false when watched is the only one.
    bool below;
    // False means that no path reported for this watch could match the pattern.
    bool canMatch;
};

TEST(WatchPatterns, KnowWhenTheyCannotMatchAnythingWatched)
{
    const std::vector<ReachCase> cases = {
        {"secret*", "/srv/data", true, true},
        {"secret*", "/srv/data/secret.txt", false, true},
        {"secret*", "/srv/data/notes.txt", false, false},
        {"*/secret*", "/srv/data", true, false},  // relative with '/': never a whole path
        {"/srv/data/*", "/srv/data", true, true},
        {"/srv/data/*", "/srv/data", false, false},
        {"/srv/other/*", "/srv/data", true, false},
        {"/srv/*/x", "/srv", true, true},
        {"/srv/**/x", "/srv/data/deep", true, true},
        {"/*.key", "/", true, true},
        {"/srv/data/*.key", "/srv", true, true},
    };
    for (const ReachCase& row : cases) {
        EXPECT_EQ(patternCanMatchBelow(row.pattern, row.watched, row.below), row.canMatch)
            << row.pattern << " below " << row.watched << (row.below ? " (subtree)" : "");
    }
}

TEST(WatchDecisions, FollowModeAndPatterns)
{
    // Without a pattern the mode decides for the path whatever its name.
    WatchOptions options = parsed({"--auth", "deny", "/a"});
    EXPECT_EQ(decideAuthorization(options, "/a/x"), AuthDecision::Deny);
    // Patterns narrow the mode: a path that matches one of them gets the mode's decision, and
    // another is allowed. The two differ in kind, so secret.txt is caught by its name and
    // /a/b/c.key by its whole path.
    options = parsed({"--auth", "deny", "--pattern", "secret*", "--pattern", "/a/**/*.key", "/a"});
    EXPECT_EQ(decideAuthorization(options, "/a/secret.txt"), AuthDecision::Deny);
    EXPECT_EQ(decideAuthorization(options, "/a/b/c.key"), AuthDecision::Deny);
    EXPECT_EQ(decideAuthorization(options, "/a/public.txt"), AuthDecision::Allow);
    options = parsed({"--auth", "ask", "--pattern", "*.key", "/a"});
    EXPECT_EQ(decideAuthorization(options, "/a/c.key"), AuthDecision::Ask);
    EXPECT_EQ(decideAuthorization(options, "/a/c.txt"), AuthDecision::Allow);
    options = parsed({"--auth", "allow", "/a"});
    EXPECT_EQ(decideAuthorization(options, "/a/secret"), AuthDecision::Allow);
}

// An open with the facts that the filters look at. A uid of -1 and an empty execPath stand for
// facts that could not be found; the flags still say that they were asked for.
QuorinEvent eventOf(int32_t pid, int32_t uid, const std::string& execPath, const std::string& path = "/w/f")
{
    QuorinEvent event;
    event.flags = EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH;
    event.pid = pid;
    event.uid = uid;
    event.execPath = execPath;
    event.path = path;
    return event;
}

struct FilterCase {
    const char* name;
    // Given without a path; the loop adds /w, the watched path that is also handed to the filter.
    std::vector<std::string> options;
    QuorinEvent event;
    bool wanted;
};

TEST(WatchFilters, KeepOnlyTheReportsTheyAdmit)
{
    // An exclusion wins over an admission. An unknown uid or executable fails the admitting filter
    // and the excluding one alike, because neither can be shown to hold; --unknown-matches makes
    // it pass both. That option changes nothing for a known fact, so uid 0 is still refused by
    // --not-uid 0. An unknown executable matters only when an executable filter is given. With
    // --children the watched folder and its direct entries pass, but not /w/d/f, nor /wx, which
    // merely begins with the same letters.
    const std::vector<FilterCase> cases = {
        {"no filter", {}, eventOf(5, 0, "/usr/bin/cat"), true},
        {"pid admitted", {"--pid", "5", "--pid", "6"}, eventOf(6, 0, "/usr/bin/cat"), true},
        {"pid not admitted", {"--pid", "5"}, eventOf(6, 0, "/usr/bin/cat"), false},
        {"pid excluded", {"--not-pid", "6"}, eventOf(6, 0, "/usr/bin/cat"), false},
        {"uid admitted", {"--uid", "1000"}, eventOf(6, 1000, "/usr/bin/cat"), true},
        {"uid excluded over admitted", {"--uid", "1000", "--not-uid", "1000"}, eventOf(6, 1000, ""), false},
        {"unknown uid is never admitted", {"--uid", "1000"}, eventOf(6, -1, ""), false},
        {"unknown uid does not pass --not-uid", {"--not-uid", "0"}, eventOf(6, -1, ""), false},
        {"unknown uid passes --uid when unknown matches", {"--uid", "1000", "--unknown-matches"}, eventOf(6, -1, ""), true},
        {"unknown uid passes --not-uid when unknown matches", {"--not-uid", "0", "--unknown-matches"}, eventOf(6, -1, ""), true},
        {"known uid is judged alone when unknown matches", {"--not-uid", "0", "--unknown-matches"}, eventOf(6, 0, ""), false},
        {"exe by path", {"--exe", "/usr/bin/cat"}, eventOf(6, 0, "/usr/bin/cat"), true},
        {"exe by pattern", {"--exe", "/usr/bin/*"}, eventOf(6, 0, "/usr/bin/cat"), true},
        {"exe pattern stays in its folder", {"--exe", "/usr/*"}, eventOf(6, 0, "/usr/bin/cat"), false},
        {"exe excluded", {"--not-exe", "/usr/bin/cat"}, eventOf(6, 0, "/usr/bin/cat"), false},
        {"unknown exe is never admitted", {"--exe", "/usr/bin/cat"}, eventOf(6, 0, ""), false},
        {"unknown exe does not pass --not-exe", {"--not-exe", "/usr/bin/cat"}, eventOf(6, 0, ""), false},
        {"unknown exe passes --exe when unknown matches", {"--exe", "/usr/bin/cat", "--unknown-matches"}, eventOf(6, 0, ""), true},
        {"unknown exe passes --not-exe when unknown matches", {"--not-exe", "/usr/bin/cat", "--unknown-matches"}, eventOf(6, 0, ""), true},
        {"an unknown exe is no matter without exe filters", {"--not-uid", "5"}, eventOf(6, 0, ""), true},
        {"children: the folder", {"--children"}, eventOf(6, 0, "", "/w"), true},
        {"children: an entry in it", {"--children"}, eventOf(6, 0, "", "/w/f"), true},
        {"children: deeper", {"--children"}, eventOf(6, 0, "", "/w/d/f"), false},
        {"children: a sibling with the prefix", {"--children"}, eventOf(6, 0, "", "/wx"), false},
        // Without --auth deny or ask a pattern chooses the reports shown; --exclude leaves reports
        // out in every mode.
        {"pattern shows a match", {"--pattern", "*.txt"}, eventOf(6, 0, "", "/w/a.txt"), true},
        {"pattern leaves out the rest", {"--pattern", "*.txt"}, eventOf(6, 0, "", "/w/a.log"), false},
        {"any pattern may match", {"--pattern", "*.txt", "--pattern", "/w/**/*.log"}, eventOf(6, 0, "", "/w/d/a.log"), true},
        {"pattern with --auth allow chooses too", {"--auth", "allow", "--pattern", "*.txt"}, eventOf(6, 0, "", "/w/a.log"), false},
        {"pattern with --auth deny decides answers, shows all", {"--auth", "deny", "--pattern", "*.txt"}, eventOf(6, 0, "", "/w/a.log"), true},
        {"exclude leaves out a match", {"--exclude", "*.swp"}, eventOf(6, 0, "", "/w/.a.swp"), false},
        {"exclude keeps the rest", {"--exclude", "*.swp"}, eventOf(6, 0, "", "/w/a.txt"), true},
        {"exclude wins over pattern", {"--pattern", "*", "--exclude", "/w/tmp/**"}, eventOf(6, 0, "", "/w/tmp/a"), false},
        {"exclude with --auth deny", {"--auth", "deny", "--exclude", "*.swp"}, eventOf(6, 0, "", "/w/.a.swp"), false},
    };
    for (const FilterCase& row : cases) {
        std::vector<std::string> words = row.options;
        words.push_back("/w");
        const WatchOptions options = parsed(words);
        EXPECT_EQ(isEventWanted(options, row.event, "/w"), row.wanted) << row.name;
    }
    // The root needs its own check because it already ends in a slash. A rule that looked for the
    // watched path followed by "/" would look for "//" here and miss /etc.
    EXPECT_TRUE(isEventWanted(parsed({"--children", "/"}), eventOf(6, 0, "", "/etc"), "/"));
    EXPECT_FALSE(isEventWanted(parsed({"--children", "/"}), eventOf(6, 0, "", "/etc/passwd"), "/"));
}

// The second member counts nanoseconds: 4567000 of them are 4567 microseconds, which the output
// writes as .004567.
const timespec RECEIVED = {1772701623, 4567000};  // 2026-03-05 09:07:03.004567 UTC

TEST(WatchOutput, IsOneVersionedJsonObjectWithTheTimeAndOnlyThePresentFields)
{
    QuorinEvent event;
    event.id = 3;
    event.flags = EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_HAS_PATH | EVENT_HAS_AUTH_ID;
    event.path = "/w/a \"quoted\"\n";
    event.authId = 9;
    const WatchAnswer answer{FN_AUTH_DENY, 1.23456, false};
    const std::string line = formatEventJson(event, "/w", &answer, RECEIVED);
    // One report has to be one line, so the line feed in the path must come out escaped. Parsing
    // the object gives it back.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // Checked on the text, because the parsed object sorts its keys and no longer shows the order
    // in which the fields were written.
    EXPECT_EQ(line.rfind("{\"v\":1,\"time\":\"2026-03-05T09:07:03.004567Z\",\"id\":3,", 0), 0u) << line;
    const nlohmann::json parsedLine = nlohmann::json::parse(line);
    EXPECT_EQ(parsedLine["kinds"], (std::vector<std::string>{"open", "read"}));
    EXPECT_EQ(parsedLine["path"], "/w/a \"quoted\"\n");
    EXPECT_FALSE(parsedLine.contains("path_base64"));
    EXPECT_EQ(parsedLine["auth_id"], 9);
    EXPECT_EQ(parsedLine["answer"], "deny");
    // 1.23456 is rounded to three decimals and not cut off, which would give 1.234.
    EXPECT_DOUBLE_EQ(parsedLine["answer_ms"].get<double>(), 1.235);
    EXPECT_EQ(parsedLine["late"], false);
    EXPECT_FALSE(parsedLine.contains("decision"));
    EXPECT_FALSE(parsedLine.contains("pid"));
    EXPECT_FALSE(parsedLine.contains("details"));

    // Asked for, but unknown: null. Not carrying an authorization: no answer fields at all.
    event.flags = EVENT_KIND_WRITE | EVENT_HAS_PROCESS | EVENT_HAS_DETAILS | EVENT_WANTS_EXEC_PATH | EVENT_HAS_AUTH_ID;
    // EVENT_HAS_AUTH_ID says that authorizations were asked for, not that this report is waiting
    // for one. An authId of -1 marks a report without one, so the flag is not enough for
    // carriesAuthorization.
    event.authId = -1;
    event.pid = 12;
    event.uid = -1;
    // With all three at -1 the details count as unknown, and the inode is written as null.
    event.device = event.inode = event.mode = -1;
    event.execPath = "";
    EXPECT_FALSE(carriesAuthorization(event));
    const nlohmann::json second = nlohmann::json::parse(formatEventJson(event, "/w", nullptr, RECEIVED));
    EXPECT_EQ(second["pid"], 12);
    EXPECT_TRUE(second["uid"].is_null());
    EXPECT_TRUE(second["exec_path"].is_null());
    EXPECT_TRUE(second["details"]["inode"].is_null());
    EXPECT_FALSE(second.contains("path"));
    EXPECT_FALSE(second.contains("auth_id"));
    EXPECT_FALSE(second.contains("answer"));

    // Device and inode are the low 32 bits, never negative.
    event.device = -2;
    // The device is known this time, so the same -1 is a value: the low 32 bits are all set, which
    // is 4294967295 unsigned. The device of -2 is one less, 4294967294.
    event.inode = -1;
    event.mode = 0100644;
    const nlohmann::json third = nlohmann::json::parse(formatEventJson(event, "/w", nullptr, RECEIVED));
    EXPECT_EQ(third["details"]["inode"], 4294967295u);
    EXPECT_EQ(third["details"]["device"], 4294967294u);
    EXPECT_EQ(third["details"]["mode"], 0100644);
}

TEST(WatchOutput, KeepsTheExactBytesOfANameThatIsNotUtf8)
{
    QuorinEvent event;
    event.flags = EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_WANTS_EXEC_PATH;
    event.path = std::string("/w/caf\xe9\xff", 8);
    event.execPath = "/usr/bin/caf\xc3\xa9";  // valid: no second form
    event.pid = 1;
    event.uid = 0;
    const nlohmann::json line = nlohmann::json::parse(formatEventJson(event, "/w", nullptr, RECEIVED));
    // Each of the two bad bytes becomes one U+FFFD, which is ef bf bd in UTF-8. Different names
    // can therefore look the same in "path", and path_base64 keeps the eight original bytes that
    // tell them apart.
    EXPECT_EQ(line["path"], "/w/caf\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(line["path_base64"], "L3cvY2Fm6f8=");
    EXPECT_EQ(line["exec_path"], "/usr/bin/caf\xc3\xa9");
    // The second form is added for each field by itself, so a bad path does not bring one for the
    // executable or the watched path.
    EXPECT_FALSE(line.contains("exec_path_base64"));
    EXPECT_FALSE(line.contains("watch_base64"));
}

TEST(WatchOutput, TellsValidUtf8FromTheRest)
{
    // Well-formed lead and continuation bytes are not enough. c0 af would decode to 2f, the slash,
    // in two bytes where one is due; ed a0 80 to D800, the first surrogate; f4 90 80 80 to 110000,
    // one past the last code point. The string with a NUL is given its length, because a plain
    // literal would end at the NUL.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc3", false},                  // cut short
        {"\xc0\xaf", false},              // overlong '/'
        {"\xed\xa0\x80", false},          // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", false},      // beyond U+10FFFF
        {std::string("a\0b", 3), true},   // NUL is a control, not bad UTF-8
    };
    for (const auto& [text, valid] : cases) {
        // PrintToString shows unprintable bytes as escapes, so that a failure on one of these
        // strings can be read.
        EXPECT_EQ(isValidUtf8(text), valid) << testing::PrintToString(text);
    }
}

TEST(WatchOutput, EscapesEverythingThatCouldDriveATerminalInText)
{
    // Backslashes are doubled so that an escape written here cannot be confused with the same
    // characters in a name. Valid UTF-8 such as c3 a9 stays as it is, but c2 9b is valid too and
    // is still escaped, because U+009B can start a terminal's control sequence just as ESC [ does.
    // Its literal is split before "31m" because a hex escape in C++ takes in all the hex digits
    // that follow it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/w/plain name", "/w/plain name"},
        {"/w/caf\xc3\xa9", "/w/caf\xc3\xa9"},
        {"/w/a\nfake line", "/w/a\\nfake line"},
        {"/w/\x1b[2J", "/w/\\x1b[2J"},
        {"/w/tab\there\r", "/w/tab\\there\\r"},
        {"/w/back\\slash", "/w/back\\\\slash"},
        {"/w/del\x7f", "/w/del\\x7f"},
        {"/w/csi\xc2\x9b" "31m", "/w/csi\\xc2\\x9b31m"},  // C1 control in UTF-8
        {"/w/bad\xff\xfe", "/w/bad\\xff\\xfe"},
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(escapeForText(name), shown) << testing::PrintToString(name);
    }

    QuorinEvent event;
    event.flags = EVENT_KIND_WRITE | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_HAS_DETAILS | EVENT_WANTS_EXEC_PATH;
    // This name tries to pass for a second report. With the line feed shown as a backslash and an
    // n, the forged part stays inside the first report's line.
    event.path = "/w/x\n2026-03-05T09:07:04.000000Z open /w/forged";
    event.pid = 12;
    event.uid = 1000;
    event.device = 2049;
    event.inode = -1;
    // An octal literal. The text line prints the mode in octal, as 100644, while the JSON object
    // holds the plain number, 33188.
    event.mode = 0100644;
    event.execPath = "/usr/bin/cat";
    EXPECT_EQ(formatEventText(event, "/w", nullptr, RECEIVED),
              "2026-03-05T09:07:03.004567Z write /w/x\\n2026-03-05T09:07:04.000000Z open /w/forged pid=12 uid=1000 "
              "exe=/usr/bin/cat dev=2049 ino=4294967295 mode=100644");

    // The path, the executable and the details are still in the event, but their flags are gone.
    // The line therefore falls back on the watched path, /w, and leaves the others out; the uid of
    // -1 becomes "?", since the process was asked for.
    event.flags = EVENT_KIND_OPEN | EVENT_HAS_PROCESS | EVENT_HAS_AUTH_ID;
    event.uid = -1;
    event.authId = 4;
    const WatchAnswer late{FN_AUTH_DENY, 6001.5, true};
    EXPECT_EQ(formatEventText(event, "/w", &late, RECEIVED),
              "2026-03-05T09:07:03.004567Z open /w pid=12 uid=? auth=4 answer=deny in 6001.500 ms (late: did not count)");
}

// The changes of names and attributes by name, a rename with both names in every form, and the
// line that says how many reports the daemon dropped.
TEST(WatchOutput, NamesTheChangesOfNamesAndARenamesNewPath)
{
    // These five words together make up EVENT_KINDS_NAMESPACE, so close_nowrite belongs to that
    // group although it changes no name.
    EXPECT_EQ(parseKindList("create,delete,rename,attrib,close_nowrite"), EVENT_KINDS_NAMESPACE);
    EXPECT_EQ(kindNames(EVENT_KIND_RENAME | EVENT_KIND_ATTRIB), (std::vector<std::string>{"rename", "attrib"}));
    EXPECT_EQ(parseKindList("all"), EVENT_KIND_MASK);
    EXPECT_NE(watchFlags(parsed({"--kinds", "rename", "/w"})) & EVENT_HAS_NEW_PATH, 0);
    // Of these kinds a rename is the one with a second path, so create and delete do not ask for
    // it.
    EXPECT_EQ(watchFlags(parsed({"--kinds", "create,delete", "/w"})) & EVENT_HAS_NEW_PATH, 0);

    QuorinEvent event;
    event.id = 4;
    event.flags = EVENT_KIND_RENAME | EVENT_HAS_PATH | EVENT_HAS_NEW_PATH;
    event.path = "/w/a.txt";
    event.newPath = "/w/b\n.txt";
    const nlohmann::json line = nlohmann::json::parse(formatEventJson(event, "/w", nullptr, RECEIVED));
    EXPECT_EQ(line["kinds"], (std::vector<std::string>{"rename"}));
    EXPECT_EQ(line["path"], "/w/a.txt");
    EXPECT_EQ(line["new_path"], "/w/b\n.txt");
    // The new name is escaped like the old one, so its line feed cannot end the line either.
    EXPECT_EQ(formatEventText(event, "/w", nullptr, RECEIVED),
              "2026-03-05T09:07:03.004567Z rename /w/a.txt -> /w/b\\n.txt");
    // Another kind of the same registration carries no new path.
    event.flags = EVENT_KIND_CREATE | EVENT_HAS_PATH | EVENT_HAS_NEW_PATH;
    // The flag says what the registration asked for, and a create has nothing to put there. The
    // field is left out and not written as null, as an unknown uid is, and the text has no arrow.
    event.newPath.clear();
    EXPECT_FALSE(nlohmann::json::parse(formatEventJson(event, "/w", nullptr, RECEIVED)).contains("new_path"));
    EXPECT_EQ(formatEventText(event, "/w", nullptr, RECEIVED), "2026-03-05T09:07:03.004567Z create /w/a.txt");

    // This line has neither id nor kinds; a reader tells it from a report by its "dropped" field.
    EXPECT_EQ(formatDroppedJson(425, RECEIVED), "{\"v\":1,\"time\":\"2026-03-05T09:07:03.004567Z\",\"dropped\":425}");
    EXPECT_EQ(formatDroppedText(425, RECEIVED),
              "2026-03-05T09:07:03.004567Z dropped 425 reports (quorin-watch read too slowly)");
}

TEST(WatchStatistics, CountEachKindOfEveryShownReport)
{
    WatchStats stats;
    QuorinEvent event;
    // One report with two kinds adds one to open and one to read, but one to the total. With the
    // two answered opens below that makes 3 opens, 1 read and 3 reports, although the kinds add up
    // to 4.
    event.flags = EVENT_KIND_OPEN | EVENT_KIND_READ;
    stats.count(event, nullptr);
    event.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;
    const WatchAnswer deny{FN_AUTH_DENY, 1, false};
    // A late answer is counted under "late" and also under what it said, here allow. Two answers
    // were given, so the line says 2 and not 3.
    const WatchAnswer late{FN_AUTH_ALLOW, 9000, true};
    stats.count(event, &deny);
    stats.count(event, &late);
    // The five kinds from open to exec are listed even at 0, while the kinds for changes of names,
    // none of which occurred, do not appear.
    EXPECT_EQ(formatStats(stats),
              "quorin-watch: reports by kind\n"
              "           3  open\n"
              "           1  read\n"
              "           0  write\n"
              "           0  close_write\n"
              "           0  exec\n"
              "           3  total reports\n"
              "           2  answered: 1 allow, 1 deny, 0 default, 1 late\n");
}

}  // namespace
