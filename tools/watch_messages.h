// SPDX-License-Identifier: Apache-2.0
/*
 * What quorin-watch tells a user whom the daemon turned away, and what it needs for that: the
 * name of the daemon's client group. Pure but for the read of the group's setting file.
 */
#pragma once

#include <string>

// The file that names the daemon's client group, and the group when it is absent.
inline constexpr const char* WATCH_CLIENT_GROUP_FILE = "/etc/quorind/client_group";
inline constexpr const char* WATCH_DEFAULT_CLIENT_GROUP = "quorin";

// The group that `file` names (its first word), or the default when it cannot be read or is empty.
std::string clientGroupName(const char* file = WATCH_CLIENT_GROUP_FILE);
// Whether this process is in `group` (its effective group or one of its supplementary groups).
bool processInGroup(const std::string& group);
// The refusal: the rule (root, or a member of `group`, named in the setting file) and the command
// that admits `user`; for a `member` of the group (so the daemon started before the group existed
// or was named, and admits root only until it starts again), that and the restart instead. Two
// lines, each ending in a newline.
std::string refusalText(const std::string& user, const std::string& group, bool member = false);
