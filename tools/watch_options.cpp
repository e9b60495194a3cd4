#include "tools/watch_options.h"

#include <fnmatch.h>
#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "core/protocol.h"

namespace {

struct KindName {
    const char* name;
    int32_t bit;
};

constexpr KindName KIND_NAMES[] = {
    {"open", EVENT_KIND_OPEN},
    {"read", EVENT_KIND_READ},
    {"write", EVENT_KIND_WRITE},
    {"close_write", EVENT_KIND_CLOSE_WRITE},
    {"exec", EVENT_KIND_EXEC},
};

std::vector<std::string> splitList(const std::string& list)
{
    std::vector<std::string> parts;
    size_t start = 0;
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
    fprintf(stream,
            "usage: quorin-watch [OPTIONS] PATH...\n"
            "Prints the file activity on each PATH that quorind reports, one JSON object a line.\n"
            "  -k, --kinds LIST     open,read,write,close_write,exec or all (default: all)\n"
            "  -s, --subtree        each PATH and everything below it (default: the PATH only)\n"
            "  -i, --info LIST      process,details,exec-path, all or none (default: process,exec-path)\n"
            "  -a, --auth MODE      answer authorizations of open, read and exec: allow, deny or ask\n"
            "  -p, --pattern GLOB   with --auth deny: deny only matching paths, allow the rest;\n"
            "                       with --auth ask: ask only about matching paths (repeatable)\n"
            "  -f, --format FORMAT  json (default) or text\n"
            "      --socket PATH    the daemon's socket (default %s)\n"
            "  -h, --help           this text\n",
            CLIENT_SOCKET_PATH);
}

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
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    *options = WatchOptions();
    options->socketPath = CLIENT_SOCKET_PATH;
    options->kinds = EVENT_KIND_MASK;
    optind = 0;  // getopt_long may be run more than once in a process (tests)
    opterr = 0;
    int choice = 0;
    while ((choice = getopt_long(argc, argv, ":k:si:a:p:f:h", longOptions, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (choice) {
        case 'k':
            options->kinds = parseKindList(value);
            if (options->kinds <= 0) {
                *error = "unknown kind in \"" + value + "\" (open, read, write, close_write, exec, all)";
                return -1;
            }
            break;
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
            *error = std::string("option ") + argv[optind - 1] + " needs a value";
            return -1;
        default:
            *error = std::string("unknown option ") + argv[optind - 1];
            return -1;
        }
    }
    for (int index = optind; index < argc; ++index) {
        options->paths.emplace_back(argv[index]);
    }
    if (options->paths.empty()) {
        *error = "no PATH to watch";
        return -1;
    }
    if (!options->patterns.empty() && options->auth != AuthMode::Deny && options->auth != AuthMode::Ask) {
        *error = "--pattern needs --auth deny or --auth ask";
        return -1;
    }
    // The daemon finds the executable path by the acting process's pid.
    if (options->execPath) {
        options->process = true;
    }
    return 0;
}

int32_t watchFlags(const WatchOptions& options)
{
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
    if (options.subtree) {
        flags |= EVENT_PATH_SCOPE;
    }
    if (options.auth != AuthMode::None) {
        flags |= EVENT_HAS_AUTH_ID;
    }
    return flags;
}

AuthDecision decideAuthorization(const WatchOptions& options, const std::string& path)
{
    bool matched = options.patterns.empty();
    for (const std::string& pattern : options.patterns) {
        if (fnmatch(pattern.c_str(), path.c_str(), 0) == 0) {
            matched = true;
            break;
        }
    }
    switch (options.auth) {
    case AuthMode::Deny:
        return matched ? AuthDecision::Deny : AuthDecision::Allow;
    case AuthMode::Ask:
        return matched ? AuthDecision::Ask : AuthDecision::Allow;
    default:
        return AuthDecision::Allow;
    }
}
