#include "tools/watch_output.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/protocol.h"
#include "tools/watch_options.h"

namespace {

std::string joinNames(const std::vector<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names) {
        joined += joined.empty() ? "" : ",";
        joined += name;
    }
    return joined.empty() ? "none" : joined;
}

}  // namespace

std::string formatEventJson(const QuorinEvent& event, const std::string& watchedPath,
                            const std::string& decision)
{
    nlohmann::ordered_json line;
    line["id"] = event.id;
    line["kinds"] = kindNames(event.flags);
    line["watch"] = watchedPath;
    if (event.flags & EVENT_HAS_PATH) {
        line["path"] = event.path;
    }
    if (event.flags & EVENT_HAS_PROCESS) {
        line["pid"] = event.pid;
        line["uid"] = event.uid;
    }
    if (event.flags & EVENT_WANTS_EXEC_PATH) {
        line["exec_path"] = event.execPath;
    }
    if (event.flags & EVENT_HAS_DETAILS) {
        line["details"] = {{"device", event.device}, {"inode", event.inode}, {"mode", event.mode}};
    }
    if (event.flags & EVENT_HAS_AUTH_ID) {
        line["auth_id"] = event.authId;
        line["decision"] = decision;
    }
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string formatEventText(const QuorinEvent& event, const std::string& watchedPath,
                            const std::string& decision)
{
    std::string line = joinNames(kindNames(event.flags));
    line += ' ';
    line += (event.flags & EVENT_HAS_PATH) ? event.path : watchedPath;
    char buffer[160];
    if (event.flags & EVENT_HAS_PROCESS) {
        snprintf(buffer, sizeof buffer, " pid=%d uid=%d", event.pid, event.uid);
        line += buffer;
    }
    if (event.flags & EVENT_WANTS_EXEC_PATH) {
        line += " exe=" + (event.execPath.empty() ? std::string("?") : event.execPath);
    }
    if (event.flags & EVENT_HAS_DETAILS) {
        snprintf(buffer, sizeof buffer, " dev=%d ino=%u mode=%o", event.device,
                 static_cast<unsigned>(event.inode), static_cast<unsigned>(event.mode));
        line += buffer;
    }
    if (event.flags & EVENT_HAS_AUTH_ID) {
        snprintf(buffer, sizeof buffer, " auth=%d", event.authId);
        line += buffer;
        line += " -> " + decision;
    }
    return line;
}
