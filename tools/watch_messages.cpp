// SPDX-License-Identifier: Apache-2.0
#include "tools/watch_messages.h"

#include <fstream>

std::string clientGroupName(const char* file)
{
    std::ifstream setting(file);
    std::string name;
    if (!(setting >> name) || name.empty()) {
        return WATCH_DEFAULT_CLIENT_GROUP;
    }
    return name;
}

std::string refusalText(const std::string& user, const std::string& group)
{
    return "quorin-watch: quorind admits only root and members of its client group " + group + " (named in " +
           WATCH_CLIENT_GROUP_FILE + ", " + WATCH_DEFAULT_CLIENT_GROUP + " when that file is absent); " + user +
           " is neither\n"
           "quorin-watch: to admit " + user + ", run as root: groupadd -f " + group + " && usermod -aG " + group +
           " " + user + " (it counts from " + user + "'s next login; restart quorind if the group is new)\n";
}
