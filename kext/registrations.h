/*
 * The daemon's registrations as the stand-in keeps them, and the pure rules that connect them to
 * fanotify: which fanotify mask a registration needs, which kinds an event carries, and which
 * registrations an event reaches. Owned by the stand-in's main loop; no lock, no system call
 * except in canonicalRegistrationPath.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KextRegistration {
    int32_t id;
    int32_t flags;
    // The path as the daemon sent it, and the form events are compared with.
    std::string path;
    std::string matchPath;
};

// The fanotify event bits (FAN_*) a registration with these flags needs on its filesystem.
// Open, read and execute become permission events when the flags hold EVENT_HAS_AUTH_ID.
uint64_t fanotifyMaskForFlags(int32_t flags);
// The event kind bits (EVENT_KIND_*) that a fanotify event mask stands for.
int32_t eventKindsForMask(uint64_t mask);
// True when the mask is a permission event that waits for an answer.
bool isPermissionMask(uint64_t mask);

// How one event reaches one registration. `kinds` is 0 when it does not reach it.
struct RegistrationMatch {
    int32_t kinds;
    bool below;  // the event's path lies below the registered path (EVENT_PATH_SCOPE)
};

// The path and everything below it with EVENT_PATH_SCOPE, only the path itself without. A
// permission event reaches registrations that asked for authorization; a notification of open,
// read or execute reaches only those that did not (the others get the permission event), while
// write and close reach both.
RegistrationMatch matchRegistration(const KextRegistration& registration, const std::string& path,
                                    int32_t eventKinds, bool permission);

// The comparable form of a registered path: the resolved path when it exists, otherwise the
// path with repeated and trailing slashes and "." components removed. Empty when the path is
// not absolute.
std::string canonicalRegistrationPath(const std::string& path);

// Table operations. add replaces a registration with the same id; modify and remove give -1 when
// the id is unknown.
void addRegistration(std::vector<KextRegistration>* table, KextRegistration registration);
int modifyRegistration(std::vector<KextRegistration>* table, int32_t id, int32_t flags);
int removeRegistration(std::vector<KextRegistration>* table, int32_t id);
