/*
 * quorin-watch's command line and the decisions it implies: the flag word it registers, and how
 * it answers an authorization for a path. Pure functions; the watch loop calls them.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class AuthMode { None, Allow, Deny, Ask };
enum class OutputFormat { Json, Text };

struct WatchOptions {
    std::vector<std::string> paths;
    int32_t kinds = 0;
    bool subtree = false;
    bool process = true;
    bool details = false;
    bool execPath = true;
    AuthMode auth = AuthMode::None;
    std::vector<std::string> patterns;
    OutputFormat format = OutputFormat::Json;
    std::string socketPath;
    bool help = false;
};

// Parses argv. 0, or -1 with a message for the user in *error.
int parseWatchOptions(int argc, char** argv, WatchOptions* options, std::string* error);
void printWatchUsage(FILE* stream);

// The flag word registered for every path.
int32_t watchFlags(const WatchOptions& options);

enum class AuthDecision { Allow, Deny, Ask };
// How an authorization for `path` is answered: --auth allow allows; deny denies, or with
// patterns denies the paths that match one (fnmatch) and allows the rest; ask asks, or with
// patterns asks about the matching paths and allows the rest.
AuthDecision decideAuthorization(const WatchOptions& options, const std::string& path);

// "open,read" and the like for a flag word's kinds, and back. parseKindList gives -1 for an
// unknown name.
std::vector<std::string> kindNames(int32_t flags);
int32_t parseKindList(const std::string& list);
