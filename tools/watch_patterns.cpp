// SPDX-License-Identifier: Apache-2.0
#include "tools/watch_patterns.h"

#include <fnmatch.h>

#include <vector>

namespace {

std::vector<std::string> components(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool matchesComponent(const std::string& pattern, const std::string& name)
{
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Whether pattern components [p...] match path components [n...]. With `prefixOnly`, running out
// of path first counts as a match: the rest of the pattern may still match deeper paths.
bool matchFrom(const std::vector<std::string>& pattern, size_t p, const std::vector<std::string>& path, size_t n,
               bool prefixOnly)
{
    while (true) {
        if (n == path.size() && prefixOnly) {
            return true;
        }
        if (p == pattern.size()) {
            return n == path.size();
        }
        if (pattern[p] == "**") {
            // Zero components, or one more and "**" again. Consecutive "**" are one.
            while (p + 1 < pattern.size() && pattern[p + 1] == "**") {
                ++p;
            }
            if (matchFrom(pattern, p + 1, path, n, prefixOnly)) {
                return true;
            }
            if (n == path.size()) {
                return false;
            }
            ++n;
            continue;
        }
        if (n == path.size() || !matchesComponent(pattern[p], path[n])) {
            return false;
        }
        ++p;
        ++n;
    }
}

std::string fileName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool matchesPattern(const std::string& pattern, const std::string& path)
{
    if (pattern.find('/') == std::string::npos) {
        return matchesComponent(pattern, fileName(path));
    }
    return matchFrom(components(pattern), 0, components(path), 0, false);
}

bool patternCanMatchBelow(const std::string& pattern, const std::string& watchedPath, bool below)
{
    if (matchesPattern(pattern, watchedPath)) {
        return true;
    }
    if (!below) {
        return false;
    }
    if (pattern.find('/') == std::string::npos) {
        return true;  // some file below may carry the name
    }
    // The watched path must be matched by a leading part of the pattern, with at least one
    // pattern component (or a "**") left over for what lies below it.
    const std::vector<std::string> patternParts = components(pattern);
    std::vector<std::string> watchedParts = components(watchedPath);
    if (watchedParts.size() > 1 && watchedParts.back().empty()) {
        watchedParts.pop_back();  // "/" itself, or a trailing slash
    }
    return matchFrom(patternParts, 0, watchedParts, 0, true);
}
