// SPDX-License-Identifier: Apache-2.0
// quorin-watch's path patterns. A pattern without '/' is matched against the file name alone,
// as find -name does ("secret*" matches /srv/data/secret.txt). A pattern with '/' is matched
// against the whole path, one component at a time, as fnmatch with FNM_PATHNAME does ('*', '?'
// and [...] never cross a '/'), and a component that is exactly "**" matches any number of
// components, none included: "/srv/**/*.key" matches /srv/a.key and /srv/a/b/c.key. Pure
// functions.
#pragma once

#include <string>

bool matchesPattern(const std::string& pattern, const std::string& path);

// Whether `pattern` can match any path that a watch of `watchedPath` reports: the path itself,
// and with `below` every path under it. False means the pattern is certainly useless there.
bool patternCanMatchBelow(const std::string& pattern, const std::string& watchedPath, bool below);
