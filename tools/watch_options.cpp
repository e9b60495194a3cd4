// SPDX-License-Identifier: Apache-2.0
#include "tools/watch_options.h"

#include <fnmatch.h>
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/protocol.h"
#include "tools/watch_patterns.h"

namespace {

// Parses quorin-watch's command line into a WatchOptions and then answers the questions that
// depend on it. parseWatchOptions must run first: it fills the struct, rejects bad combinations
// and switches on the facts that the filters need. watchFlags then translates the result into
// protocol bits. For a single report, isEventWanted applies the path, scope, pid, uid and
// executable filters, while decideAuthorization uses the patterns to choose an answer. The table
// of kind names serves both directions, from typed names to bits and from bits to names.
struct KindName {
    const char* name;
    int32_t bit;
};

// The order of the rows is the order in which kindNames lists them, whatever order the user typed:
// -k write,open is shown as open, write. A new kind needs a row here before it can be chosen by
// name or printed.
constexpr KindName KIND_NAMES[] = {
    {"open", EVENT_KIND_OPEN},
    {"read", EVENT_KIND_READ},
    {"write", EVENT_KIND_WRITE},
    {"close_write", EVENT_KIND_CLOSE_WRITE},
    {"exec", EVENT_KIND_EXEC},
    {"create", EVENT_KIND_CREATE},
    {"delete", EVENT_KIND_DELETE},
    {"rename", EVENT_KIND_RENAME},
    {"attrib", EVENT_KIND_ATTRIB},
    {"close_nowrite", EVENT_KIND_CLOSE_NOWRITE},
};

// Splits at every comma and keeps empty parts: "open,,read" gives three parts and "" gives one
// empty part. Both list parsers reject an empty part as an unknown name, so a stray comma is an
// error and is not skipped.
std::vector<std::string> splitList(const std::string& list)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // The loop still runs when start equals the size, which yields the empty part after a trailing
    // comma. After the last part start is size + 1, and that ends it.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

int parseInfoList(const std::string& list, WatchOptions* options)
{
    // The list replaces the defaults and any earlier -i, it does not add to them. "none" therefore
    // has nothing to do below, and "none,process" means process. When a part is unknown, the flags
    // of the parts before it stay set.
    options->process = options->details = options->execPath = false;
    for (const std::string& part : splitList(list)) {
        if (part == "process") {
            options->process = true;
        } else if (part == "details") {
            options->details = true;
        } else if (part == "exec-path" || part == "exec") {
            options->execPath = true;
        } else if (part == "all") {
            options->process = options->details = options->execPath = true;
        } else if (part != "none") {
            return -1;
        }
    }
    return 0;
}

// A decimal number from 0 to INT32_MAX; -1 for anything else.
int32_t parseId(const std::string& text)
{
    // strtoull would accept leading blanks and a sign, and would turn "-1" into a huge number, so
    // only plain digits get that far.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like a bad number.
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    // 2147483647 is the largest number accepted; 2147483648 gives -1.
    return errno == 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
}

// A uid, or a user name from the user database; -1 when neither.
int32_t parseUser(const std::string& text)
{
    // Digits are tried as a uid first, so a user whose name is a valid number cannot be chosen by
    // name.
    const int32_t number = parseId(text);
    if (number >= 0) {
        return number;
    }
    passwd entry{};
    passwd* found = nullptr;
    char space[4096];
    // getpwnam_r returns 0 for an unknown name too and then leaves found null, so both are
    // checked. An entry that does not fit in the buffer counts as not found.
    if (getpwnam_r(text.c_str(), &entry, space, sizeof space, &found) == 0 && found != nullptr &&
        found->pw_uid <= static_cast<uid_t>(INT32_MAX)) {
        return static_cast<int32_t>(found->pw_uid);
    }
    return -1;
}

// Decides whether a value passes an "only" and an "except" list. An empty "only" list admits
// everything, and "except" wins over "only": with only {10, 20} and except {20}, 10 passes while
// 20 and 30 do not. The listed item is always the first argument of same, because sameExecutable
// reads that one as a pattern.
template <typename Value>
bool admits(const Filter<Value>& filter, const Value& value, bool (*same)(const Value&, const Value&))
{
    const auto matches = [&](const Value& wanted) { return same(wanted, value); };
    if (!filter.only.empty() && std::none_of(filter.only.begin(), filter.only.end(), matches)) {
        return false;
    }
    return std::none_of(filter.except.begin(), filter.except.end(), matches);
}

bool sameId(const int32_t& wanted, const int32_t& value)
{
    return wanted == value;
}

bool sameExecutable(const std::string& wanted, const std::string& value)
{
    return fnmatch(wanted.c_str(), value.c_str(), FNM_PATHNAME) == 0;
}

// The option getopt_long refused: a long one is the whole word it just passed (without "=value");
// a short one, which may sit inside a cluster such as -wz, is the letter optopt names.
std::string offendingOption(char** argv, int next)
{
    const std::string word = next > 0 ? argv[next - 1] : "";
    if (word.rfind("--", 0) == 0) {
        // Without an '=' find gives npos and the whole word is kept; "--bogus=3" becomes
        // "--bogus".
        return word.substr(0, word.find('='));
    }
    // Codes outside ASCII are not shown as a letter; the whole word is returned for them.
    if (optopt > 0 && optopt < 128) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return word;
}

bool isDirectlyBelow(const std::string& path, const std::string& watchedPath)
{
    // The watched path itself is in the scope of --children, not just its entries.
    if (path == watchedPath) {
        return true;
    }
    // For the root the prefix becomes empty, so that the slash expected after it is the path's
    // first character: /etc is an entry of /, /etc/passwd is not.
    const std::string top = watchedPath == "/" ? std::string() : watchedPath;
    // The length test comes first because it demands a name after the slash and keeps
    // path[top.size()] in range. With /srv watched, /srv/a passes, /srvx/a fails at the slash
    // test, and /srv/a/b fails because of its second slash.
    return path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/' &&
           path.find('/', top.size() + 1) == std::string::npos;
}

}  // namespace

std::vector<std::string> kindNames(int32_t flags)
{
    std::vector<std::string> names;
    for (const KindName& kind : KIND_NAMES) {
        if (flags & kind.bit) {
            names.emplace_back(kind.name);
        }
    }
    return names;
}

// Joins the names for an error message, as in "write and delete"; the result is empty when no
// known bit is set.
std::string joinedKindNames(int32_t flags)
{
    std::string joined;
    for (const std::string& name : kindNames(flags)) {
        joined += joined.empty() ? name : " and " + name;
    }
    return joined;
}

// Returns the combined bits, or -1 as soon as one part is unknown. Repeated names do no harm
// because the bits are ORed.
int32_t parseKindList(const std::string& list)
{
    int32_t kinds = 0;
    for (const std::string& part : splitList(list)) {
        int32_t bit = 0;
        for (const KindName& kind : KIND_NAMES) {
            if (part == kind.name) {
                bit = kind.bit;
            }
        }
        // "close" is a second spelling of close_write. It is not in the table, so it can be typed
        // but kindNames prints the longer name.
        if (part == "close") {
            bit = EVENT_KIND_CLOSE_WRITE;
        } else if (part == "all") {
            bit = EVENT_KIND_MASK;
        }
        if (bit == 0) {
            return -1;
        }
        kinds |= bit;
    }
    return kinds;
}

void printWatchUsage(FILE* stream)
{
    // The whole text is a printf format with one conversion, filled by CLIENT_SOCKET_PATH. A
    // literal percent sign added to it has to be doubled.
    fprintf(stream,
            "usage: quorin-watch [OPTIONS] PATH...\n"
            "Prints the file activity on each PATH that quorind reports, one JSON object a line.\n"
            "Without --subtree or --children a PATH is watched itself: for a directory that is the\n"
            "directory (listing it, for one), not the files in it.\n"
            "  -k, --kinds LIST     open,read,write,close_write,exec, the changes of names and\n"
            "                       attributes create,delete,rename,attrib,close_nowrite, or all\n"
            "                       (default: all; with --auth: open,exec; read, the third kind\n"
            "                       that can be authorized, only when named: one authorization\n"
            "                       per read())\n"
            "  -s, --subtree        each PATH and everything below it\n"
            "  -c, --children       each PATH and the entries directly in it\n"
            "  -i, --info LIST      process,details,exec-path, all or none (default: process,exec-path)\n"
            "  -a, --auth MODE      answer authorizations of open, read and exec: allow, deny or ask\n"
            "  -p, --pattern GLOB   only reports of matching paths (repeatable); with --auth\n"
            "                       deny: deny only matching paths, allow and show the rest; with\n"
            "                       --auth ask: ask only about matching paths. Without '/' GLOB\n"
            "                       matches the file name; with '/' the whole path, '*' within\n"
            "                       one component, '**' across components\n"
            "      --exclude GLOB   no reports of matching paths, their authorizations allowed\n"
            "                       (repeatable; as --pattern)\n"
            "      --pid PID        only reports of this process (repeatable)\n"
            "      --not-pid PID    no reports of this process (repeatable)\n"
            "      --uid USER       only reports of processes with this real uid or user name\n"
            "      --not-uid USER   no reports of processes with this uid (repeatable)\n"
            "      --exe GLOB       only reports of processes running this executable (a path or\n"
            "                       a pattern over the whole path; repeatable)\n"
            "      --not-exe GLOB   no reports of processes running this executable (repeatable)\n"
            "                       Reports that the filters leave out are not printed; their\n"
            "                       authorizations are allowed. A report whose uid or program\n"
            "                       is unknown (the process had exited) passes neither --uid\n"
            "                       nor --not-uid, neither --exe nor --not-exe, unless:\n"
            "      --unknown-matches  lets reports with an unknown uid or program pass those filters\n"
            "      --deadline SECS  the kernel extension's answer deadline, shown when asking and\n"
            "                       used to flag late answers (default: 5)\n"
            "  -f, --format FORMAT  json (default) or text\n"
            "  -o, --output FILE    append the lines to FILE instead; SIGHUP reopens it (logrotate)\n"
            "      --journal        each report as a journal entry with QUORIN_* fields instead\n"
            "      --timeout SECS   end after SECS seconds\n"
            "      --count N        end after N reports shown\n"
            "      --stats          on exit, print the count of reports per kind to stderr\n"
            "      --socket PATH    the daemon's socket (default %s)\n"
            "  -V, --version        print the version\n"
            "  -h, --help           this text\n"
            "Exit status: 0 after a stop signal, a closed output, --timeout or --count, 1 on a\n"
            "failure, 2 on a usage error.\n",
            CLIENT_SOCKET_PATH);
}

// Returns 0, or -1 with a message in *error; on success *error is left alone. --help and --version
// return 0 at once, before the checks on paths and combinations, so a caller has to look at help
// and version before it uses the rest of the struct.
int parseWatchOptions(int argc, char** argv, WatchOptions* options, std::string* error)
{
    static const option longOptions[] = {
        {"kinds", required_argument, nullptr, 'k'},
        {"subtree", no_argument, nullptr, 's'},
        {"info", required_argument, nullptr, 'i'},
        {"auth", required_argument, nullptr, 'a'},
        {"pattern", required_argument, nullptr, 'p'},
        {"format", required_argument, nullptr, 'f'},
        {"socket", required_argument, nullptr, 'S'},
        {"children", no_argument, nullptr, 'c'},
        {"pid", required_argument, nullptr, 'P'},
        {"not-pid", required_argument, nullptr, 'Q'},
        {"uid", required_argument, nullptr, 'U'},
        {"not-uid", required_argument, nullptr, 'W'},
        {"exe", required_argument, nullptr, 'E'},
        {"not-exe", required_argument, nullptr, 'F'},
        {"deadline", required_argument, nullptr, 'D'},
        {"stats", no_argument, nullptr, 'T'},
        {"unknown-matches", no_argument, nullptr, 'N'},
        {"journal", no_argument, nullptr, 'J'},
        {"exclude", required_argument, nullptr, 'X'},
        {"output", required_argument, nullptr, 'o'},
        {"timeout", required_argument, nullptr, 'M'},
        {"count", required_argument, nullptr, 'K'},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    *options = WatchOptions();
    options->socketPath = CLIENT_SOCKET_PATH;
    // Every kind is the starting value; kindsGiven records whether the user chose, which --auth
    // needs to know further down.
    options->kinds = EVENT_KIND_MASK;
    // With glibc, 0 instead of 1 also resets the scanner's hidden position inside a cluster of
    // short options.
    optind = 0;  // getopt_long may be run more than once in a process (tests)
    // Keeps getopt_long from printing its own messages; the caller gets them through *error.
    opterr = 0;
    int choice = 0;
    // The leading colon makes a missing value come back as ':' instead of '?', so the two errors
    // get different texts. Most capital codes in the table are absent from the short list, so -P,
    // for one, is an unknown option while --pid works.
    while ((choice = getopt_long(argc, argv, ":k:sci:a:p:f:o:hV", longOptions, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (choice) {
        case 'k':
            options->kinds = parseKindList(value);
            // Catches the -1 of an unknown name, including the empty part left by a stray comma.
            if (options->kinds <= 0) {
                *error = "unknown kind in \"" + value +
                         "\" (open, read, write, close_write, exec, create, delete, rename, attrib, close_nowrite, all)";
                return -1;
            }
            options->kindsGiven = true;
            break;
        case 'c':
            options->children = true;
            break;
        case 'P':
        case 'Q': {
            const int32_t pid = parseId(value);
            // Rejects 0 as well as the -1 that parseId gives for text that is no number.
            if (pid <= 0) {
                *error = "--pid and --not-pid take a process id, not \"" + value + "\"";
                return -1;
            }
            (choice == 'P' ? options->pids.only : options->pids.except).push_back(pid);
            break;
        }
        case 'U':
        case 'W': {
            const int32_t uid = parseUser(value);
            // Unlike a pid, 0 is valid here, since it is root's uid.
            if (uid < 0) {
                *error = "--uid and --not-uid take a uid or a user name, not \"" + value + "\"";
                return -1;
            }
            (choice == 'U' ? options->uids.only : options->uids.except).push_back(uid);
            break;
        }
        case 'E':
        case 'F':
            // The pattern is compared with the whole executable path, so one that does not start
            // at the root is refused early.
            if (value.empty() || value[0] != '/') {
                *error = "--exe and --not-exe take an absolute path or pattern, not \"" + value + "\"";
                return -1;
            }
            (choice == 'E' ? options->exes.only : options->exes.except).push_back(value);
            break;
        case 'D': {
            char* end = nullptr;
            const double seconds = strtod(value.c_str(), &end);
            // An empty text is tested on its own because strtod then stops at the terminator, as
            // it does after a full number. "5s" fails because the scan stops at the s, and "inf"
            // and "nan", which strtod accepts, fail the finite test.
            if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
                *error = "--deadline takes a number of seconds, more than 0 and at most 86400, not \"" + value + "\"";
                return -1;
            }
            options->deadlineSeconds = seconds;
            break;
        }
        case 'T':
            options->stats = true;
            break;
        case 'X':
            options->excludes.push_back(value);
            break;
        case 'o':
            if (value.empty()) {
                *error = "-o takes a file name";
                return -1;
            }
            options->outputFile = value;
            break;
        case 'M': {
            char* end = nullptr;
            const double seconds = strtod(value.c_str(), &end);
            // The same checks as for --deadline, with a far higher upper limit.
            if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
                *error = "--timeout takes a number of seconds, not \"" + value + "\"";
                return -1;
            }
            options->timeoutSeconds = seconds;
            break;
        }
        case 'K': {
            const int32_t count = parseId(value);
            if (count <= 0) {
                *error = "--count takes a number of reports, not \"" + value + "\"";
                return -1;
            }
            options->count = count;
            break;
        }
        case 'N':
            options->unknownMatches = true;
            break;
        case 'J':
            options->journal = true;
            break;
        case 'V':
            options->version = true;
            return 0;
        case 's':
            options->subtree = true;
            break;
        case 'i':
            if (parseInfoList(value, options) != 0) {
                *error = "unknown info in \"" + value + "\" (process, details, exec-path, all, none)";
                return -1;
            }
            break;
        case 'a':
            if (value == "allow") {
                options->auth = AuthMode::Allow;
            } else if (value == "deny") {
                options->auth = AuthMode::Deny;
            } else if (value == "ask") {
                options->auth = AuthMode::Ask;
            } else {
                *error = "--auth takes allow, deny or ask, not \"" + value + "\"";
                return -1;
            }
            break;
        case 'p':
            options->patterns.push_back(value);
            break;
        case 'f':
            if (value == "json") {
                options->format = OutputFormat::Json;
            } else if (value == "text") {
                options->format = OutputFormat::Text;
            } else {
                *error = "--format takes json or text, not \"" + value + "\"";
                return -1;
            }
            break;
        case 'S':
            options->socketPath = value;
            break;
        case 'h':
            options->help = true;
            return 0;
        case ':':
            *error = "option " + offendingOption(argv, optind) + " needs a value";
            return -1;
        default:
            *error = "unknown option " + offendingOption(argv, optind);
            return -1;
        }
    }
    // GNU getopt_long normally moves the options ahead of the other words, so a PATH may also be
    // typed before an option.
    for (int index = optind; index < argc; ++index) {
        options->paths.emplace_back(argv[index]);
    }
    if (options->paths.empty()) {
        *error = "no PATH to watch";
        return -1;
    }
    // Combinations are checked after the loop, so the order of the options on the command line
    // makes no difference.
    if (options->journal && !options->outputFile.empty()) {
        *error = "--journal and -o exclude each other";
        return -1;
    }
    if (options->subtree && options->children) {
        *error = "--subtree and --children exclude each other";
        return -1;
    }
    if (options->auth != AuthMode::None) {
        // Writes and closes are reported after they happened: nothing can be answered for them.
        // Reads are gated only when asked: each read() call waits for its own answer.
        if (!options->kindsGiven) {
            // Replaces the default of all kinds, most of which cannot be answered; read is left
            // out unless the user names it.
            options->kinds = EVENT_KIND_OPEN | EVENT_KIND_EXEC;
        } else if ((options->kinds & ~EVENT_KINDS_AUTHORIZABLE) != 0) {
            *error = "--auth answers open, read and exec; " +
                     joinedKindNames(options->kinds & ~EVENT_KINDS_AUTHORIZABLE) + " cannot be authorized";
            return -1;
        }
    }
    // The filters need the facts they look at; the daemon finds the executable path by the pid.
    if (!options->exes.empty()) {
        // This has to come before the next test: a filter on executables turns on execPath, which
        // in turn turns on process. Both override a narrower --info, so --info none with --exe
        // still asks for the two facts.
        options->execPath = true;
    }
    if (options->execPath || !options->pids.empty() || !options->uids.empty()) {
        options->process = true;
    }
    return 0;
}

int32_t watchFlags(const WatchOptions& options)
{
    // The path is requested whatever --info says, because patterns, excludes and the --children
    // test all look at it.
    int32_t flags = (options.kinds & EVENT_KIND_MASK) | EVENT_HAS_PATH;
    if (options.process) {
        flags |= EVENT_HAS_PROCESS;
    }
    if (options.details) {
        flags |= EVENT_HAS_DETAILS;
    }
    if (options.execPath) {
        flags |= EVENT_WANTS_EXEC_PATH;
    }
    // Both options set the same scope bit. The limit to direct entries for --children is applied
    // later, in isEventWanted.
    if (options.subtree || options.children) {
        flags |= EVENT_PATH_SCOPE;
    }
    // A second name is requested only if renames are among the chosen kinds.
    if (options.kinds & EVENT_KIND_RENAME) {
        flags |= EVENT_HAS_NEW_PATH;
    }
    if (options.auth != AuthMode::None) {
        flags |= EVENT_HAS_AUTH_ID;
    }
    return flags;
}

// Chooses the answer from the patterns alone; excludes and the process filters are the business of
// isEventWanted. With --auth deny and the pattern *.key, a path ending in x.key is denied and
// notes.txt is allowed.
AuthDecision decideAuthorization(const WatchOptions& options, const std::string& path)
{
    // No pattern at all counts as a match, so a plain --auth deny denies every path and a plain
    // --auth ask asks about every path.
    bool matched = options.patterns.empty();
    for (const std::string& pattern : options.patterns) {
        if (matchesPattern(pattern, path)) {
            matched = true;
            break;
        }
    }
    switch (options.auth) {
    case AuthMode::Deny:
        return matched ? AuthDecision::Deny : AuthDecision::Allow;
    case AuthMode::Ask:
        return matched ? AuthDecision::Ask : AuthDecision::Allow;
    // Covers Allow, and None, where patterns have no say in the answer.
    default:
        return AuthDecision::Allow;
    }
}

std::string usageErrorText(const std::string& error)
{
    return "quorin-watch: " + error + "\nTry quorin-watch --help\n";
}

// Collects hints about executables that do not seem to exist. They are returned as text and do not
// make the options invalid.
std::vector<std::string> optionWarnings(const WatchOptions& options)
{
    std::vector<std::string> warnings;
    const auto check = [&warnings](const std::vector<std::string>& programs, const char* option) {
        for (const std::string& program : programs) {
            // Text with a wildcard is a pattern, not a file name, so stat could not tell whether
            // anything matches it.
            if (program.find_first_of("*?[") != std::string::npos) {
                continue;
            }
            struct stat info;
            if (stat(program.c_str(), &info) != 0) {
                warnings.push_back("quorin-watch: warning: " + std::string(option) + " " + program +
                                   ": no such program, so no report can match it");
            }
        }
    };
    check(options.exes.only, "--exe");
    check(options.exes.except, "--not-exe");
    return warnings;
}

// Applies the filters one after another, and the first that fails rejects the report. Options of
// different kinds must therefore all hold, while within one "only" list a single match is enough.
bool isEventWanted(const WatchOptions& options, const QuorinEvent& event, const std::string& watchedPath)
{
    // A report without a path skips the exclude and pattern tests, so these cannot reject it.
    if (event.flags & EVENT_HAS_PATH) {
        // A rename matches by either of its names.
        const auto matchesAny = [&event](const std::vector<std::string>& patterns) {
            return std::any_of(patterns.begin(), patterns.end(), [&event](const std::string& pattern) {
                // The empty check keeps a pattern as broad as * from being tried on a new name
                // that is not there.
                return matchesPattern(pattern, event.path) ||
                       (!event.newPath.empty() && matchesPattern(pattern, event.newPath));
            });
        };
        // Excludes are tested first, so they win over a --pattern that matches the same path.
        if (matchesAny(options.excludes)) {
            return false;
        }
        // With deny and ask the patterns select the answer, so a report that matches none of them
        // must still get through and be shown. With allow, or without --auth, they filter the
        // reports.
        const bool patternsDecideAnswers = options.auth == AuthMode::Deny || options.auth == AuthMode::Ask;
        if (!patternsDecideAnswers && !options.patterns.empty() && !matchesAny(options.patterns)) {
            return false;
        }
    }
    // A rename is kept when either name is directly below: with /srv watched, moving /srv/a/b to
    // /srv/b passes by its new name, though the old one lies too deep.
    if (options.children && (event.flags & EVENT_HAS_PATH) && !isDirectlyBelow(event.path, watchedPath) &&
        (event.newPath.empty() || !isDirectlyBelow(event.newPath, watchedPath))) {
        return false;
    }
    // The parser accepts only positive pids, so a negative pid equals no listed one: it fails
    // --pid and passes --not-pid.
    if (!admits(options.pids, event.pid, sameId)) {
        return false;
    }
    // An unknown fact matches neither the filter nor its "not-" pair: nobody can say whether the
    // process was root or ran /usr/bin/cat. --unknown-matches lets such reports through instead.
    if (!options.uids.empty() && !(event.uid >= 0 ? admits(options.uids, event.uid, sameId) : options.unknownMatches)) {
        return false;
    }
    // The same scheme for programs, with an empty path as the unknown value.
    if (!options.exes.empty() &&
        !(!event.execPath.empty() ? admits(options.exes, event.execPath, sameExecutable) : options.unknownMatches)) {
        return false;
    }
    return true;
}
