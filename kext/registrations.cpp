#include "kext/registrations.h"

#include <sys/fanotify.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "core/protocol.h"

namespace {

constexpr uint64_t OPEN_BITS = FAN_OPEN | FAN_OPEN_PERM;
constexpr uint64_t READ_BITS = FAN_ACCESS | FAN_ACCESS_PERM;
constexpr uint64_t EXEC_BITS = FAN_OPEN_EXEC | FAN_OPEN_EXEC_PERM;
constexpr uint64_t PERMISSION_BITS = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;
constexpr int32_t GATED_KINDS = EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_KIND_EXEC;

bool isBelow(const std::string& path, const std::string& top)
{
    if (top == "/") {
        return path.size() > 1 && path[0] == '/';
    }
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
           path[top.size()] == '/';
}

std::string normalizeLexically(const std::string& path)
{
    std::string out;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

uint64_t fanotifyMaskForFlags(int32_t flags)
{
    const bool gated = (flags & EVENT_HAS_AUTH_ID) != 0;
    uint64_t mask = 0;
    if (flags & EVENT_KIND_OPEN) {
        mask |= gated ? FAN_OPEN_PERM : FAN_OPEN;
    }
    if (flags & EVENT_KIND_READ) {
        mask |= gated ? FAN_ACCESS_PERM : FAN_ACCESS;
    }
    if (flags & EVENT_KIND_WRITE) {
        mask |= FAN_MODIFY;
    }
    if (flags & EVENT_KIND_CLOSE_WRITE) {
        mask |= FAN_CLOSE_WRITE;
    }
    if (flags & EVENT_KIND_EXEC) {
        mask |= gated ? FAN_OPEN_EXEC_PERM : FAN_OPEN_EXEC;
    }
    return mask;
}

int32_t eventKindsForMask(uint64_t mask)
{
    int32_t kinds = 0;
    if (mask & OPEN_BITS) {
        kinds |= EVENT_KIND_OPEN;
    }
    if (mask & READ_BITS) {
        kinds |= EVENT_KIND_READ;
    }
    if (mask & FAN_MODIFY) {
        kinds |= EVENT_KIND_WRITE;
    }
    if (mask & FAN_CLOSE_WRITE) {
        kinds |= EVENT_KIND_CLOSE_WRITE;
    }
    if (mask & EXEC_BITS) {
        kinds |= EVENT_KIND_EXEC;
    }
    return kinds;
}

bool isPermissionMask(uint64_t mask)
{
    return (mask & PERMISSION_BITS) != 0;
}

RegistrationMatch matchRegistration(const KextRegistration& registration, const std::string& path,
                                    int32_t eventKinds, bool permission)
{
    RegistrationMatch match{0, false};
    if (registration.matchPath.empty()) {
        return match;
    }
    if (path != registration.matchPath) {
        if ((registration.flags & EVENT_PATH_SCOPE) == 0 || !isBelow(path, registration.matchPath)) {
            return match;
        }
        match.below = true;
    }
    const bool gated = (registration.flags & EVENT_HAS_AUTH_ID) != 0;
    int32_t reachable = registration.flags & EVENT_KIND_MASK;
    if (permission) {
        reachable = gated ? (reachable & GATED_KINDS) : 0;
    } else if (gated) {
        reachable &= ~GATED_KINDS;
    }
    match.kinds = eventKinds & reachable;
    return match;
}

std::string canonicalRegistrationPath(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        return std::string();
    }
    // realpath resolves by lookups and readlink only, never by opening a file, so it cannot
    // raise a permission event on a marked filesystem.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (resolved) {
        return std::string(resolved.get());
    }
    return normalizeLexically(path);
}

void addRegistration(std::vector<KextRegistration>* table, KextRegistration registration)
{
    for (KextRegistration& existing : *table) {
        if (existing.id == registration.id) {
            existing = std::move(registration);
            return;
        }
    }
    table->push_back(std::move(registration));
}

int modifyRegistration(std::vector<KextRegistration>* table, int32_t id, int32_t flags)
{
    for (KextRegistration& existing : *table) {
        if (existing.id == id) {
            existing.flags = flags;
            return 0;
        }
    }
    return -1;
}

int removeRegistration(std::vector<KextRegistration>* table, int32_t id)
{
    for (auto it = table->begin(); it != table->end(); ++it) {
        if (it->id == id) {
            table->erase(it);
            return 0;
        }
    }
    return -1;
}
