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
    std::vector<std::string> patterns;
    Filter<int32_t> pids;
    Filter<int32_t> uids;
    Filter<std::string> exes;  // fnmatch patterns with FNM_PATHNAME; a plain path matches itself
    bool unknownMatches = false;  // an unknown uid or program passes the uid and exe filters
    OutputFormat format = OutputFormat::Json;
    bool journal = false;  // each report to the journal instead of standard output
    std::string socketPath;
    bool stats = false;
    bool help = false;
    bool version = false;
};

// Parses argv. 0, or -1 with a message for the user in *error.
int parseWatchOptions(int argc, char** argv, WatchOptions* options, std::string* error);
void printWatchUsage(FILE* stream);

// The flag word registered for every path.
int32_t watchFlags(const WatchOptions& options);

// Whether a report is shown (and answered as the options say) at all: its process passes the
// --pid, --uid and --exe filters (an unknown uid or program passes no such filter, neither the
// filter nor its "not-" pair, unless --unknown-matches), and with --children its path is the
// watched path or directly below it. A report that is not shown but asks for an authorization is
// allowed.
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
