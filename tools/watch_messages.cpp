// SPDX-License-Identifier: Apache-2.0
#include "tools/watch_messages.h"

#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <vector>

// Finds out which group the daemon admits, whether this process belongs to it, and what to tell a
// user who was refused. The group name comes from the first word of the setting file, or from the
// default when that file is missing or blank. The name and the membership result are then the
// inputs of refusalText, which only builds text.
std::string clientGroupName(const char* file)
{
    std::ifstream setting(file);
    std::string name;
    if (!(setting >> name) || name.empty()) {
        return WATCH_DEFAULT_CLIENT_GROUP;
    }
    return name;
}

bool processInGroup(const std::string& group)
{
    const struct group* entry = getgrnam(group.c_str());
    if (entry == nullptr) {
        return false;
    }
    // getgrnam returns static storage that a later lookup may overwrite, so the id is copied out.
    const gid_t wanted = entry->gr_gid;
    if (getegid() == wanted) {
        return true;
    }
    // A size of 0 asks only for the number of supplementary groups.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    // A failure gives -1, which skips the loop below.
    const int got = count > 0 ? getgroups(count, groups.data()) : 0;
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == wanted) {
            return true;
        }
    }
    return false;
}

std::string refusalText(const std::string& user, const std::string& group, bool member)
{
    const std::string rule = "quorin-watch: quorind admits only root and members of its client group " + group +
                             " (named in " + WATCH_CLIENT_GROUP_FILE + ", " + WATCH_DEFAULT_CLIENT_GROUP +
                             " when that file is absent); ";
    if (member) {
        return rule + user + " is a member of " + group + ", so quorind started before " + group +
               " existed or was named, and admits only root until it starts again\n"
               "quorin-watch: to admit the members of " + group + ", run as root: systemctl restart quorind\n";
    }
    return rule + user + " is neither\n"
           "quorin-watch: to admit " + user + ", run as root: groupadd -f " + group + " && usermod -aG " + group +
           " " + user + " (it counts from " + user + "'s next login; restart quorind if the group is new)\n";
}
