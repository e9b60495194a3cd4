// SPDX-License-Identifier: Apache-2.0
/*
 * quorin-watch's command line and the decisions it implies: the flag word it registers, which
 * reports it shows, and how it answers an authorization. Pure functions; the watch loop calls them.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/quorin_connection.h"

enum class AuthMode { None, Allow, Deny, Ask };
enum class OutputFormat { Json, Text };

// The stand-in allows an authorization that nobody answered within 5 seconds of the event.
inline constexpr double DEFAULT_DEADLINE_SECONDS = 5.0;

// Values that a report's process must have (`only`) or must not have (`except`); an empty `only`
// admits every value.
template <typename Value>
struct Filter {
    std::vector<Value> only;
    std::vector<Value> except;
    bool empty() const { return only.empty() && except.empty(); }
};

struct WatchOptions {
    std::vector<std::string> paths;
    int32_t kinds = 0;
    bool kindsGiven = false;
    bool subtree = false;
    bool children = false;
    bool process = true;
    bool details = false;
    bool execPath = true;
    AuthMode auth = AuthMode::None;
    double deadlineSeconds = DEFAULT_DEADLINE_SECONDS;
    // Without --auth deny or ask: the paths shown. With them: the paths denied or asked about.
    std::vector<std::string> patterns;
    // Paths never shown (and their authorizations allowed), in every mode.
    std::vector<std::string> excludes;
    Filter<int32_t> pids;
    Filter<int32_t> uids;
    Filter<std::string> exes;  // fnmatch patterns with FNM_PATHNAME; a plain path matches itself
    bool unknownMatches = false;  // an unknown uid or program passes the uid and exe filters
    OutputFormat format = OutputFormat::Json;
    bool journal = false;  // each report to the journal instead of standard output
    std::string outputFile;  // -o: appended to instead of standard output; reopened on SIGHUP
    double timeoutSeconds = 0;  // --timeout: end after this long (0: never)
    long long count = 0;        // --count: end after this many reports shown (0: never)
    std::string socketPath;
    bool stats = false;
    bool help = false;
    bool version = false;
};

// Parses argv. 0, or -1 with a message for the user in *error.
int parseWatchOptions(int argc, char** argv, WatchOptions* options, std::string* error);
void printWatchUsage(FILE* stream);
// What a usage error prints: its line and where to learn more, two lines.
std::string usageErrorText(const std::string& error);
// The warnings the options deserve before the watch begins: an --exe or --not-exe that names a
// program that does not exist (a plain path, no pattern), which no report can match. One line each.
std::vector<std::string> optionWarnings(const WatchOptions& options);

// The flag word registered for every path.
int32_t watchFlags(const WatchOptions& options);

// Whether a report is shown (and answered as the options say) at all: its process passes the
// --pid, --uid and --exe filters (an unknown uid or program passes no such filter, neither the
// filter nor its "not-" pair, unless --unknown-matches), with --children its path (or a rename's
// new path) is the watched path or directly below it, no --exclude matches it and, without
// --auth deny or ask, a --pattern does when there are any. A rename matches by either of its
// names. A report that is not shown but asks for an authorization is allowed.
bool isEventWanted(const WatchOptions& options, const QuorinEvent& event, const std::string& watchedPath);

enum class AuthDecision { Allow, Deny, Ask };
// How an authorization for `path` is answered: --auth allow allows; deny denies, or with
// patterns denies the paths that match one (watch_patterns.h) and allows the rest; ask asks, or
// with patterns asks about the matching paths and allows the rest.
AuthDecision decideAuthorization(const WatchOptions& options, const std::string& path);

// "open,read" and the like for a flag word's kinds, and back. parseKindList gives -1 for an
// unknown name.
std::vector<std::string> kindNames(int32_t flags);
int32_t parseKindList(const std::string& list);
// "write and close_write" and the like, for messages.
std::string joinedKindNames(int32_t flags);
