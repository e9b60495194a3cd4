// SPDX-License-Identifier: Apache-2.0
#include "kext/authorizations.h"

#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kext/standin_log.h"

namespace {

// Skips the deadlines of authorizations that were decided before they came due.
void dropDecidedFront(AuthorizationTable* table)
{
    // Deciding an authorization leaves its entry in `deadlines`, so an entry whose id is no longer
    // pending is stale. Only the front is cleaned; stale entries behind a waiting one stay until
    // they reach it.
    while (!table->deadlines.empty() && table->pending.count(table->deadlines.front().second) == 0) {
        table->deadlines.pop_front();
    }
}

}  // namespace

int answerPermissionEvent(int group, int eventFd, bool allow)
{
    struct fanotify_response response{};
    response.fd = eventFd;
    response.response = allow ? FAN_ALLOW : FAN_DENY;
    ssize_t written = 0;
    do {
        written = write(group, &response, sizeof response);
    } while (written < 0 && errno == EINTR);
    // The descriptor is closed whether or not the write succeeded, so the caller must not use it
    // again. close may change errno, and decidePendingAuthorization logs the errno of the write.
    const int error = errno;
    close(eventFd);
    errno = error;
    return written == static_cast<ssize_t>(sizeof response) ? 0 : -1;
}

bool authorizationTableFull(const AuthorizationTable* table)
{
    return table->pending.size() >= table->capacity;
}

int32_t addPendingAuthorization(AuthorizationTable* table, int eventFd, int32_t pid,
                                const std::string& path, AuthClock::time_point askedAt, int group)
{
    if (authorizationTableFull(table)) {
        return -1;
    }
    // Ids are positive (-1 means "none" in a report) and are not reused while one is pending.
    int32_t id = table->lastId;
    // After INT32_MAX the ids go on from 1. The loop finds a free id because the check above keeps
    // the pending ones below the capacity, by default 16384.
    do {
        id = id == INT32_MAX ? 1 : id + 1;
    } while (table->pending.count(id) != 0);
    table->lastId = id;

    const AuthClock::time_point deadline = askedAt + table->deadline;
    table->pending.emplace(id, PendingAuthorization{eventFd, pid, path, deadline, group >= 0 ? group : table->group});
    table->deadlines.emplace_back(deadline, id);
    return id;
}

int decidePendingAuthorization(AuthorizationTable* table, int32_t authId, bool allow)
{
    auto found = table->pending.find(authId);
    if (found == table->pending.end()) {
        return -1;
    }
    if (answerPermissionEvent(found->second.group, found->second.eventFd, allow) != 0) {
        KEXT_WARNING("answering authorization %d failed: %s", authId, strerror(errno));
    }
    // The entry goes even when the write failed, since its descriptor is closed by now. A second
    // answer for the id then finds nothing and gets -1.
    table->pending.erase(found);
    dropDecidedFront(table);
    return 0;
}

void expirePendingAuthorizations(AuthorizationTable* table, AuthClock::time_point now)
{
    dropDecidedFront(table);
    while (!table->deadlines.empty() && table->deadlines.front().first <= now) {
        const int32_t id = table->deadlines.front().second;
        table->deadlines.pop_front();
        // The lookup cannot miss: dropDecidedFront ran before the loop and runs again after each
        // erase, so the front entry names a pending id. Without those calls `found` could be the
        // end iterator.
        auto found = table->pending.find(id);
        // Answer first, log afterwards: the waiting process must not wait on the log.
        answerPermissionEvent(found->second.group, found->second.eventFd, true);
        ++table->allowedAtDeadline;
        auditAllowedAtDeadline(&table->audit, id);
        KEXT_WARNING("authorization %d (pid %d, %s) got no answer within %lld ms; allowed", id,
                     found->second.pid, found->second.path.c_str(),
                     static_cast<long long>(table->deadline.count()));
        // Erased last, because the warning above still reads the pid and the path from the entry.
        table->pending.erase(found);
        dropDecidedFront(table);
    }
}

void allowAllPendingAuthorizations(AuthorizationTable* table, const char* reason)
{
    // Taken before the table is cleared, for the log line. These events count neither in
    // allowedAtDeadline nor in the audit's deadline figure.
    const size_t count = table->pending.size();
    for (auto& [id, waiting] : table->pending) {
        answerPermissionEvent(waiting.group, waiting.eventFd, true);
    }
    table->pending.clear();
    table->deadlines.clear();
    if (count > 0) {
        KEXT_WARNING("allowed %zu pending authorization(s): %s", count, reason);
    }
}

bool nextAuthorizationDeadline(AuthorizationTable* table, AuthClock::time_point* deadline)
{
    // Without this the caller could be given the deadline of an authorization that is already
    // decided. When false is returned, *deadline is left as it was.
    dropDecidedFront(table);
    if (table->deadlines.empty()) {
        return false;
    }
    *deadline = table->deadlines.front().first;
    return true;
}
