// SPDX-License-Identifier: Apache-2.0
/*
 * The daemon's registrations as the stand-in keeps them, and the pure rules that connect them to
 * fanotify: which fanotify mask a registration needs, which kinds an event carries, and which
 * registrations an event reaches. The table finds the registrations of a path by hashing the
 * path and each of its parents, so an event costs the same with ten thousand registrations as
 * with one. Owned by the stand-in's main loop; no lock, no system call except in
 * canonicalRegistrationPath.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct KextRegistration {
    int32_t id;
    int32_t flags;
    // The path as the daemon sent it, and the form events are compared with.
    std::string path;
    std::string matchPath;
    // Kept by the table: the order of arrival, which is the order of an event's reports.
    uint64_t sequence = 0;
    // Kept by the marks (filesystem_marks.h): the filesystem this registration's bits are
    // counted on, and those bits; markMask is 0 while it counts on none.
    dev_t markDevice = 0;
    uint64_t markMask = 0;
    // The mount its path is reached through (a view of that filesystem, file_position.h), and
    // of markMask the bits no ignore mark may keep away (a moved folder could bring its files
    // within reach of this registration).
    uint64_t markView = 0;
    uint64_t markUnignorable = 0;
    // Other filesystems mounted at its path or, with EVENT_PATH_SCOPE, below it: the same bits
    // are counted on each, through the view of that mount.
    struct CoveredMark {
        dev_t device = 0;
        uint64_t view = 0;
        std::string mountPoint;
    };
    std::vector<CoveredMark> covered{};
    // The file's own mark, when the path named an existing file that is not a directory: its
    // inode, and the bits counted on it; fileMask is 0 while there is none.
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    uint64_t fileMask = 0;
};

// The fanotify event bits (FAN_*) a registration with these flags needs on its filesystem.
// Open, read and execute become permission events when the flags hold EVENT_HAS_AUTH_ID.
uint64_t fanotifyMaskForFlags(int32_t flags);
// The event kind bits (EVENT_KIND_*) that a fanotify event mask stands for.
int32_t eventKindsForMask(uint64_t mask);
// True when the mask is a permission event that waits for an answer.
bool isPermissionMask(uint64_t mask);
// True for flags that ask for authorizations of exec. Such a registration's mask also holds
// FAN_OPEN_PERM: the ELF interpreter run as a command (ld-linux... PROGRAM) opens the program it
// runs, and that open counts as the program's exec.
bool gatesExec(int32_t flags);
// True when an executable path names an ELF interpreter: the stand-in's own (`ownInterpreter`,
// resolved; may be empty) or a file named as the dynamic loaders of Linux are (ld-linux*,
// ld-musl-*, ld.so*, ld64.so*).
bool isLoaderPath(const std::string& path, const std::string& ownInterpreter);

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

// Looks paths up by view, so that an event's parents are looked up without a copy of each.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};
template <typename Value>
using PathMap = std::unordered_map<std::string, Value, PathHash, std::equal_to<>>;

struct RegistrationTable {
    std::unordered_map<int32_t, KextRegistration> byId;
    // matchPath to the ids registered on it.
    PathMap<std::vector<int32_t>> byPath;
    // The parent folder of each registered path, with the number of registrations directly in it.
    PathMap<size_t> parents;
    // Registrations with EVENT_PATH_SCOPE; while there are none, an event's parents are not
    // looked up.
    size_t scoped = 0;
    // Registrations that ask for authorizations of exec (gatesExec).
    size_t execGated = 0;
    // Registrations that want the acting process (EVENT_HAS_PROCESS), that also want its program
    // (EVENT_WANTS_EXEC_PATH), and that ask for authorizations: what the stand-in reads for each
    // event follows them without a look at every registration.
    size_t wantProcess = 0;
    size_t wantProgram = 0;
    size_t authorizing = 0;
    uint64_t nextSequence = 0;
    // Ids the stand-in refused to put in place: the daemon withdraws them without a word.
    std::unordered_set<int32_t> refused;
};

// Table operations. add stores a new registration and returns it; a registration with the same
// id is replaced and handed back in *replaced (replacedAny true) so that its marks can be
// dropped. find gives null for an unknown id; remove gives -1 for one, else moves the removed
// registration to *removed.
KextRegistration* addRegistration(RegistrationTable* table, KextRegistration registration,
                                  KextRegistration* replaced, bool* replacedAny);
KextRegistration* findRegistration(RegistrationTable* table, int32_t id);
// Replaces the flags of a registration; null for an unknown id.
KextRegistration* modifyRegistration(RegistrationTable* table, int32_t id, int32_t flags);
int removeRegistration(RegistrationTable* table, int32_t id, KextRegistration* removed);
void clearRegistrations(RegistrationTable* table);

struct FoundRegistration {
    const KextRegistration* registration;
    RegistrationMatch how;
    // Reached through the file's own mark under another name: reported with the registered path.
    bool byInode = false;
};
// Appends the registrations that an event on `path` reaches, in their order of arrival, to
// *found (which the caller keeps between events to save its allocation); returns the union of
// their flags.
int32_t findMatchingRegistrations(const RegistrationTable& table, const std::string& path,
                                  int32_t eventKinds, bool permission,
                                  std::vector<FoundRegistration>* found);

// True when no registration, whatever its kinds, can reach the folder `folder` (an absolute
// path in the comparable form) or anything directly in it: none is registered on the folder or
// on an entry of it, and none with EVENT_PATH_SCOPE on a folder above it. Such a folder may be
// left out of the kernel's events until the next registration.
bool folderIsUnwatched(const RegistrationTable& table, const std::string& folder);
// The folder that holds `path` ("/" for "/" itself).
std::string parentFolder(const std::string& path);
