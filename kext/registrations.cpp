// SPDX-License-Identifier: Apache-2.0
#include "kext/registrations.h"

#include <sys/fanotify.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/protocol.h"

namespace {

// Turns registration flags into fanotify masks and event masks back into kinds, and keeps the
// table that decides which registrations an event reaches. Registrations live in byId, while
// byPath and parents index them by matchPath and a few counters summarise their flags. Adding,
// modifying and removing each update the entry together with whatever derives from it, because
// lookups trust the indexes and counters without rescanning byId. A lookup gathers candidates for
// the path and, when scoped registrations exist, for its ancestors, filters each through
// matchRegistration, then sorts by sequence.
constexpr uint64_t OPEN_BITS = FAN_OPEN | FAN_OPEN_PERM;
constexpr uint64_t READ_BITS = FAN_ACCESS | FAN_ACCESS_PERM;
constexpr uint64_t EXEC_BITS = FAN_OPEN_EXEC | FAN_OPEN_EXEC_PERM;
constexpr uint64_t PERMISSION_BITS = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;
// The kinds that have a permission variant in fanotify; write and close-write only ever arrive as
// notifications.
constexpr int32_t GATED_KINDS = EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_KIND_EXEC;

bool isBelow(const std::string& path, const std::string& top)
{
    if (top == "/") {
        return path.size() > 1 && path[0] == '/';
    }
    // The character after the prefix must be a slash, so with top "/a/b" the path "/a/b/c" is
    // below but "/a/bc" is not. The size test comes first and keeps path[top.size()] within the
    // string.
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
        // Empty parts come from repeated or trailing slashes, so "//a/./b/" becomes "/a/b". A ".."
        // is kept as it stands, since dropping it with its predecessor could name another file
        // when that predecessor is a symlink.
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
        // The dynamic loader run as a command opens the program it runs: that open is its exec.
        mask |= gated ? FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM : FAN_OPEN_EXEC;
    }
    return mask;
}

int32_t eventKindsForMask(uint64_t mask)
{
    int32_t kinds = 0;
    // Notification and permission bits give the same kind, so the caller has to pass on separately
    // whether the event was a permission event. FAN_OPEN_PERM yields only the open kind here, even
    // where a mask held it for the sake of exec.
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

bool gatesExec(int32_t flags)
{
    return (flags & EVENT_KIND_EXEC) != 0 && (flags & EVENT_HAS_AUTH_ID) != 0;
}

bool isLoaderPath(const std::string& path, const std::string& ownInterpreter)
{
    if (!ownInterpreter.empty() && path == ownInterpreter) {
        return true;
    }
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const char* prefix : {"ld-linux", "ld-musl-", "ld.so", "ld64.so"}) {
        // Only the start of the last component counts: "/lib64/ld-linux-x86-64.so.2" matches. A
        // name shorter than the prefix compares unequal.
        if (name.compare(0, strlen(prefix), prefix) == 0) {
            return true;
        }
    }
    return false;
}

bool isPermissionMask(uint64_t mask)
{
    return (mask & PERMISSION_BITS) != 0;
}

RegistrationMatch matchRegistration(const KextRegistration& registration, const std::string& path,
                                    int32_t eventKinds, bool permission)
{
    RegistrationMatch match{0, false};
    // An empty matchPath marks a registration without a comparable path; it stays reachable by id
    // but matches no event.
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
        // Example with flags for open and write: when gated, a permission event can reach only
        // open and a notification only write, so one open is not reported twice. When not gated,
        // permission events reach nothing and notifications reach both.
        reachable = gated ? (reachable & GATED_KINDS) : 0;
    } else if (gated) {
        reachable &= ~GATED_KINDS;
    }
    match.kinds = eventKinds & reachable;
    return match;
}

std::string canonicalRegistrationPath(const std::string& path)
{
    // A relative path gives an empty result, which the table stores by id but leaves out of its
    // path indexes.
    if (path.empty() || path[0] != '/') {
        return std::string();
    }
    // realpath resolves by lookups and readlink only, never by opening a file, so it cannot
    // raise a permission event on a marked filesystem.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    // realpath allocates the result with malloc when given a null buffer, hence the free deleter.
    // Any failure, not just a missing path, falls through to the lexical form.
    if (resolved) {
        return std::string(resolved.get());
    }
    return normalizeLexically(path);
}

namespace {

void unindexPath(RegistrationTable* table, const KextRegistration& registration)
{
    if (!registration.matchPath.empty()) {
        auto parent = table->parents.find(parentFolder(registration.matchPath));
        // Mirrors the increment in addRegistration. The entry goes at zero because
        // folderIsUnwatched tests only whether the key is present, not its count.
        if (parent != table->parents.end() && --parent->second == 0) {
            table->parents.erase(parent);
        }
    }
    auto found = table->byPath.find(registration.matchPath);
    if (found == table->byPath.end()) {
        return;
    }
    std::vector<int32_t>& ids = found->second;
    ids.erase(std::remove(ids.begin(), ids.end(), registration.id), ids.end());
    if (ids.empty()) {
        table->byPath.erase(found);
    }
}

void addMatches(const RegistrationTable& table, std::string_view key, const std::string& path,
                int32_t eventKinds, bool permission, std::vector<FoundRegistration>* found,
                int32_t* wanted)
{
    auto ids = table.byPath.find(key);
    if (ids == table.byPath.end()) {
        return;
    }
    for (const int32_t id : ids->second) {
        // at() throws for an unknown id, so byPath must never hold an id that byId lacks; adding
        // and removing keep the two in step.
        const KextRegistration& registration = table.byId.at(id);
        // The key only finds candidates; the full path is matched here, so a registration on an
        // ancestor without EVENT_PATH_SCOPE drops out.
        const RegistrationMatch how = matchRegistration(registration, path, eventKinds, permission);
        if (how.kinds != 0) {
            found->push_back(FoundRegistration{&registration, how});
            *wanted |= registration.flags;
        }
    }
}

// Counts a registration's flags in (+1) or out (-1) of the table's counts of what they want.
void countWants(RegistrationTable* table, int32_t flags, int delta)
{
    const bool process = (flags & EVENT_HAS_PROCESS) != 0;
    // A delta of -1 becomes the largest size_t, and adding that wraps around to subtract one. This
    // holds as long as the flags counted out are exactly those counted in earlier.
    table->wantProcess += process ? static_cast<size_t>(delta) : 0;
    table->wantProgram += process && (flags & EVENT_WANTS_EXEC_PATH) != 0 ? static_cast<size_t>(delta) : 0;
    table->authorizing += (flags & EVENT_HAS_AUTH_ID) != 0 ? static_cast<size_t>(delta) : 0;
}

}  // namespace

KextRegistration* addRegistration(RegistrationTable* table, KextRegistration registration,
                                  KextRegistration* replaced, bool* replacedAny)
{
    *replacedAny = false;
    // The number is consumed even when a replacement then takes over the older one; gaps are
    // harmless because only the order is compared.
    registration.sequence = table->nextSequence++;
    // A new entry counts on no filesystem yet; the mark fields of a replaced one leave through
    // *replaced.
    registration.markMask = 0;
    auto existing = table->byId.find(registration.id);
    if (existing != table->byId.end()) {
        // A replacement keeps the place of the registration it replaces.
        registration.sequence = existing->second.sequence;
        // Removal takes the old entry out of the indexes and counters before the new one is
        // counted in, since its path and flags may differ.
        removeRegistration(table, registration.id, replaced);
        *replacedAny = true;
    }
    if (registration.flags & EVENT_PATH_SCOPE) {
        ++table->scoped;
    }
    table->execGated += gatesExec(registration.flags) ? 1 : 0;
    countWants(table, registration.flags, 1);
    if (!registration.matchPath.empty()) {
        table->byPath[registration.matchPath].push_back(registration.id);
        ++table->parents[parentFolder(registration.matchPath)];
    }
    const int32_t id = registration.id;
    // The pointer survives later insertions, as unordered_map does not move its elements on
    // rehash, but it dangles once this id is removed or replaced or the table is cleared.
    return &table->byId.emplace(id, std::move(registration)).first->second;
}

KextRegistration* findRegistration(RegistrationTable* table, int32_t id)
{
    auto found = table->byId.find(id);
    return found == table->byId.end() ? nullptr : &found->second;
}

KextRegistration* modifyRegistration(RegistrationTable* table, int32_t id, int32_t flags)
{
    KextRegistration* registration = findRegistration(table, id);
    if (registration == nullptr) {
        return nullptr;
    }
    // Old flags are counted out and new ones in before the field is overwritten. The path indexes
    // need no change because matchPath stays, and the mark fields are left untouched.
    table->scoped -= (registration->flags & EVENT_PATH_SCOPE) ? 1 : 0;
    table->scoped += (flags & EVENT_PATH_SCOPE) ? 1 : 0;
    table->execGated -= gatesExec(registration->flags) ? 1 : 0;
    table->execGated += gatesExec(flags) ? 1 : 0;
    countWants(table, registration->flags, -1);
    countWants(table, flags, 1);
    registration->flags = flags;
    return registration;
}

int removeRegistration(RegistrationTable* table, int32_t id, KextRegistration* removed)
{
    auto found = table->byId.find(id);
    if (found == table->byId.end()) {
        return -1;
    }
    // Must run before the entry is moved out, as it needs the matchPath and id; the counters below
    // likewise read the flags first.
    unindexPath(table, found->second);
    if (found->second.flags & EVENT_PATH_SCOPE) {
        --table->scoped;
    }
    table->execGated -= gatesExec(found->second.flags) ? 1 : 0;
    countWants(table, found->second.flags, -1);
    *removed = std::move(found->second);
    table->byId.erase(found);
    return 0;
}

void clearRegistrations(RegistrationTable* table)
{
    // nextSequence is not reset, so numbers keep rising across a clear. Pointers handed out
    // earlier become invalid.
    table->byId.clear();
    table->byPath.clear();
    table->parents.clear();
    table->refused.clear();
    table->scoped = 0;
    table->execGated = 0;
    table->wantProcess = 0;
    table->wantProgram = 0;
    table->authorizing = 0;
}

int32_t findMatchingRegistrations(const RegistrationTable& table, const std::string& path,
                                  int32_t eventKinds, bool permission,
                                  std::vector<FoundRegistration>* found)
{
    // Entries already in *found stay in front and are not sorted again.
    const size_t first = found->size();
    int32_t wanted = 0;
    addMatches(table, path, path, eventKinds, permission, found, &wanted);
    if (table.scoped > 0) {
        // Every parent of the path, up to "/": only their scoped registrations reach it.
        std::string_view parent = path;
        while (parent.size() > 1) {
            const size_t slash = parent.find_last_of('/');
            if (slash == std::string_view::npos) {
                break;
            }
            // For "/a/b/c" the keys are "/a/b", "/a" and "/"; a slash at position 0 keeps one
            // character, so the root is looked up and then ends the loop.
            parent = parent.substr(0, slash == 0 ? 1 : slash);
            addMatches(table, parent, path, eventKinds, permission, found, &wanted);
        }
    }
    // Sorting is needed even for a single path: a replaced id is appended at the end of its byPath
    // list but keeps its old sequence.
    if (found->size() - first > 1) {
        std::sort(found->begin() + static_cast<std::ptrdiff_t>(first), found->end(),
                  [](const FoundRegistration& a, const FoundRegistration& b) {
                      return a.registration->sequence < b.registration->sequence;
                  });
    }
    return wanted;
}

std::string parentFolder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

bool folderIsUnwatched(const RegistrationTable& table, const std::string& folder)
{
    // An empty or relative folder counts as watched, the cautious answer. With "/etc/hosts"
    // registered, parents holds "/etc", so that folder is watched although byPath has no entry for
    // it.
    if (folder.empty() || folder[0] != '/' || table.byPath.count(folder) != 0 ||
        table.parents.count(folder) != 0) {
        return false;
    }
    if (table.scoped == 0) {
        return true;
    }
    std::string_view above = folder;
    while (above.size() > 1) {
        const size_t slash = above.find_last_of('/');
        above = above.substr(0, slash == 0 ? 1 : slash);
        auto ids = table.byPath.find(above);
        if (ids == table.byPath.end()) {
            // Going on is enough to climb, since above was already shortened before the lookup.
            continue;
        }
        for (const int32_t id : ids->second) {
            // Only scope matters here, not the event kinds, so the answer stays true when flags
            // change without touching EVENT_PATH_SCOPE.
            if (table.byId.at(id).flags & EVENT_PATH_SCOPE) {
                return false;
            }
        }
    }
    return true;
}
