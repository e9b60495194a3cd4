// SPDX-License-Identifier: Apache-2.0
// quorinReadReport: the C form of a report, copied out of the C++ one into fixed buffers.

#include <cerrno>
#include <cstring>
#include <string>

#include "client/quorin_client.h"
#include "client/quorin_connection.h"

namespace {

// The size must stay below QUORIN_PATH_MAX to leave a byte for the terminator, so QUORIN_PATH_MAX
// - 1 is the longest that fits. An embedded NUL would make a C reader see a shorter path.
bool fits(const std::string& text)
{
    return text.size() < QUORIN_PATH_MAX && text.find('\0') == std::string::npos;
}

}  // namespace

int quorinReadReport(QuorinClient* client, QuorinReport* report, int timeoutMs)
{
    if (client == nullptr || report == nullptr) {
        errno = EINVAL;
        return -1;
    }
    QuorinEvent event;
    if (quorinReadEvent(client, &event, timeoutMs) != 0) {
        return -1;
    }
    if (!fits(event.path) || !fits(event.execPath) || !fits(event.newPath)) {
        if ((event.flags & EVENT_HAS_AUTH_ID) != 0 && event.authId >= 0) {
            quorinAnswer(client, event.authId, FN_AUTH_DEFAULT);
        }
        errno = ENAMETOOLONG;
        return -1;
    }
    report->id = event.id;
    report->flags = event.flags;
    report->authId = event.authId;
    report->pid = event.pid;
    report->uid = event.uid;
    report->device = event.device;
    report->inode = event.inode;
    report->mode = event.mode;
    memcpy(report->path, event.path.c_str(), event.path.size() + 1);
    memcpy(report->execPath, event.execPath.c_str(), event.execPath.size() + 1);
    if ((event.flags & EVENT_HAS_NEW_PATH) != 0) {
        memcpy(report->newPath, event.newPath.c_str(), event.newPath.size() + 1);
    }
    return 0;
}
