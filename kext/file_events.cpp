// SPDX-License-Identifier: Apache-2.0
// File events: each fanotify read's facts first (process_facts.h), then every event matched
// against the registrations, reported to the daemon (with a pending authorization for a
// permission event) or released at once, and held back in order while there is no room.

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/protocol.h"
#include "kext/event_reports.h"
#include "kext/standin_log.h"
#include "kext/standin_state.h"

namespace {

using Clock = StandInClock;

// Bytes of fanotify events read at once. Every event in a read arrives with an open descriptor,
// so this also bounds the descriptors one read opens.
constexpr size_t EVENT_READ_SIZE = 8192;
// Reads per wake-up, so that a flood of events cannot starve the daemon's answers.
constexpr int EVENT_READS_PER_WAKE = 8;
// A report's encoded size beyond its path, for the room test of the outbox.
constexpr size_t REPORT_OVERHEAD = 96;
// The smallest event a read can bring, and so the most events one read can bring.
constexpr size_t EVENTS_PER_READ = EVENT_READ_SIZE / FAN_EVENT_METADATA_LEN;
// Events read but held back while there is no room to ask or report them. Past this the
// stand-in stops reading fanotify and the kernel keeps the rest waiting. Each holds a descriptor.
constexpr size_t HELD_EVENT_LIMIT = 4 * EVENTS_PER_READ;

void dropReport(StandIn* standIn, const char* reason)
{
    if (standIn->events.droppedReports++ % 1000 == 0) {
        KEXT_WARNING("dropped %llu report(s) so far: %s",
                     static_cast<unsigned long long>(standIn->events.droppedReports), reason);
    }
}

// The event's file (device, inode, type and mode, names) as the statx that placed it read it, or
// from fstat where that gave less. False when neither could.
bool statEventFile(const HeldEvent& event, struct stat* info)
{
    if (!event.file.fileKnown) {
        return fstat(event.fd, info) == 0;
    }
    *info = {};
    info->st_dev = event.file.device;
    info->st_ino = event.file.inode;
    info->st_mode = event.file.mode;
    info->st_nlink = event.file.links;
    return true;
}

// Answers a permission event at once (or just closes a notification's descriptor).
void releaseEvent(int group, int fd, bool permission)
{
    if (permission) {
        answerPermissionEvent(group, fd, true);
    } else {
        close(fd);
    }
}

// True when the event's reports can go out now: a permission event needs a free place in the
// pending table, and every report needs room in the outbox.
bool roomFor(StandIn* standIn, const HeldEvent& event, size_t reports)
{
    if (event.permission && authorizationTableFull(&standIn->authorizations)) {
        return false;
    }
    return sessionOutboxHasRoom(standIn->session.get(), reports * (event.path.size() + REPORT_OVERHEAD));
}

// Reports one event to every registration in standIn->events.matches (found for it just before).
void deliverEvent(StandIn* standIn, HeldEvent& event, int32_t wanted)
{
    DaemonSession* session = standIn->session.get();
    const std::vector<FoundRegistration>& matches = standIn->events.matches;
    if (!event.factsRead && (wanted & EVENT_HAS_PROCESS) != 0) {
        // A permission event: its process still waits.
        ActorFacts actor = readActorFacts(&standIn->processes, event.pid);
        event.uid = actor.uid;
        event.execPath = std::move(actor.execPath);
        event.factsRead = true;
    }
    EventFacts facts{};
    facts.path = std::move(event.path);
    facts.pid = event.pid;
    facts.uid = (wanted & EVENT_HAS_PROCESS) ? event.uid : -1;
    facts.execPath = std::move(event.execPath);
    struct stat file;
    if ((wanted & EVENT_HAS_DETAILS) != 0) {
        const bool known = statEventFile(event, &file);
        // The report carries each one's low 32 bits, as the daemon expects them.
        facts.device = known ? static_cast<int32_t>(static_cast<uint32_t>(file.st_dev)) : -1;
        facts.inode = known ? static_cast<int32_t>(static_cast<uint32_t>(file.st_ino)) : -1;
        facts.mode = known ? static_cast<int32_t>(file.st_mode) : -1;
    }

    int32_t authId = -1;
    if (event.permission) {
        // Its deadline counts from now, when it is asked, however long it was held back.
        authId = addPendingAuthorization(&standIn->authorizations, event.fd, event.pid, facts.path, Clock::now(),
                                         event.group);
    } else {
        close(event.fd);
    }
    int sent = 0;
    for (const FoundRegistration& match : matches) {
        if (match.byInode) {
            // Another name of a registered file: the report names the file as it was registered.
            EventFacts named = facts;
            named.path = match.registration->path;
            sent += sendEventReport(session->outboxSender, *match.registration, named, match.how.kinds,
                                    false, event.permission, authId) == 0;
        } else if (sendEventReport(session->outboxSender, *match.registration, facts, match.how.kinds,
                                   match.how.below, event.permission, authId) == 0) {
            ++sent;
        }
    }
    if (standIn->options.verbose) {
        KEXT_INFO("event 0x%llx by pid %d on %s: %d report(s), authorization %d",
                  static_cast<unsigned long long>(event.mask), event.pid, facts.path.c_str(), sent,
                  authId);
    }
    if (sent > 0 && event.permission) {
        // Asked once the reports have gone out, not while they wait in the outbox: what a daemon
        // that leaves never received, it could never answer.
        noteAskedInOutbox(session, authId);
    }
    if (sent == 0) {
        dropReport(standIn, "a report could not be encoded");
        if (event.permission) {
            decidePendingAuthorization(&standIn->authorizations, authId, true);
        }
    }
    standIn->events.sparePath = std::move(facts.path);
}

// The kinds an event stands for: those of its mask, and exec for an open by the ELF interpreter
// run as a command while a registration asks for authorizations of exec.
int32_t eventKindsOf(StandIn* standIn, const HeldEvent& event)
{
    int32_t kinds = eventKindsForMask(event.mask);
    if ((event.mask & FAN_OPEN_PERM) != 0 && standIn->registrations.execGated > 0 && runsTheLoader(event.pid)) {
        kinds |= EVENT_KIND_EXEC;
    }
    return kinds;
}

// The file mark on the event's inode, or null.
const FileMark* fileMarkOfEvent(StandIn* standIn, const HeldEvent& event)
{
    struct stat info;
    return statEventFile(event, &info) ? fileMarkOf(&standIn->fanotify, info.st_dev, info.st_ino) : nullptr;
}

// Adds the registrations on the file mark that take `kinds` to the matches, each under its own
// path, but those registered under the path the event was read with when `otherNamesOnly`. The
// union of their flags.
int32_t matchMarkedRegistrations(StandIn* standIn, const FileMark& mark, const HeldEvent& event, int32_t kinds,
                                 bool otherNamesOnly)
{
    int32_t wanted = 0;
    for (const int32_t id : mark.ids) {
        const KextRegistration* registration = findRegistration(&standIn->registrations, id);
        if (registration == nullptr || (otherNamesOnly && registration->matchPath == event.path)) {
            continue;
        }
        const RegistrationMatch how = matchRegistration(*registration, registration->matchPath, kinds, event.permission);
        if (how.kinds != 0) {
            standIn->events.matches.push_back(FoundRegistration{registration, how, true});
            wanted |= registration->flags;
        }
    }
    return wanted;
}

// The registrations an event of the file group reaches: those whose file is the event's inode,
// and, where the main group ignores this event on the inode, every registration its path reaches
// (the main group raised no event for it). Where the main group does not ignore it, the path's
// registrations are reported from there, and here only those of the file under other names.
int32_t matchFileEvent(StandIn* standIn, const HeldEvent& event)
{
    const FileMark* mark = fileMarkOfEvent(standIn, event);
    if (mark == nullptr) {
        return 0;
    }
    const int32_t kinds = eventKindsOf(standIn, event);
    // The kinds the main group left to this event alone.
    int32_t alone = eventKindsForMask(event.mask & mark->ignored);
    if ((alone & EVENT_KIND_OPEN) != 0) {
        alone |= kinds & EVENT_KIND_EXEC;
    }
    int32_t wanted = 0;
    if (alone != 0) {
        wanted = findMatchingRegistrations(standIn->registrations, event.path, alone, event.permission,
                                           &standIn->events.matches);
    }
    const size_t byPath = standIn->events.matches.size();
    wanted |= matchMarkedRegistrations(standIn, *mark, event, kinds, true);
    if (standIn->events.matches.size() > byPath) {
        std::sort(standIn->events.matches.begin(), standIn->events.matches.end(),
                  [](const FoundRegistration& a, const FoundRegistration& b) {
                      return a.registration->sequence < b.registration->sequence;
                  });
    }
    return wanted;
}

// An event of the main group under a registered file's own name: the file there is not the
// inode the registration's file mark is on, or that mark would have taken the event.
void followRegisteredFiles(StandIn* standIn, const HeldEvent& event)
{
    struct stat info {};
    bool known = false;
    for (const FoundRegistration& match : standIn->events.matches) {
        if (match.byInode || match.registration->matchPath != event.path) {
            continue;
        }
        if (!known && !statEventFile(event, &info)) {
            return;
        }
        known = true;
        KextRegistration* registration = findRegistration(&standIn->registrations, match.registration->id);
        if (registration != nullptr && S_ISREG(info.st_mode)) {
            followRegisteredFile(&standIn->fanotify, registration, info.st_dev, info.st_ino);
        }
    }
}

// Leaves out of standIn->events.matches the registrations whose withdrawal waits its turn: the daemon
// has withdrawn them already.
void dropWithdrawnMatches(StandIn* standIn, int32_t* wanted)
{
    std::vector<FoundRegistration>& matches = standIn->events.matches;
    matches.erase(std::remove_if(matches.begin(), matches.end(),
                                 [standIn](const FoundRegistration& match) {
                                     return registrationWithdrawn(standIn->changes, match.registration->id);
                                 }),
                  matches.end());
    *wanted = 0;
    for (const FoundRegistration& match : matches) {
        *wanted |= match.registration->flags;
    }
}

// The registrations whose file mark is on the event's inode, reported under their own path.
int32_t matchRegisteredInode(StandIn* standIn, const HeldEvent& event)
{
    const FileMark* mark = fileMarkOfEvent(standIn, event);
    return mark == nullptr ? 0 : matchMarkedRegistrations(standIn, *mark, event, eventKindsOf(standIn, event), false);
}

// A regular file with more than one name.
bool hasOtherNames(const HeldEvent& event)
{
    struct stat info;
    return statEventFile(event, &info) && S_ISREG(info.st_mode) && info.st_nlink > 1;
}

// An event of the main group whose file's place cannot be told: every registration with
// EVENT_PATH_SCOPE on its filesystem may hold it, so each that takes the event's kinds is asked
// (or told), with the path as read.
int32_t matchUnplacedEvent(StandIn* standIn, const HeldEvent& event)
{
    int32_t wanted = 0;
    if (standIn->registrations.scoped == 0) {
        return 0;
    }
    const int32_t kinds = eventKindsOf(standIn, event);
    for (const auto& [id, registration] : standIn->registrations.byId) {
        if ((registration.flags & EVENT_PATH_SCOPE) == 0 || !countsOnFilesystem(registration, event.file.device)) {
            continue;
        }
        RegistrationMatch how = matchRegistration(registration, registration.matchPath + "/", kinds, event.permission);
        if (how.kinds != 0) {
            standIn->events.matches.push_back(FoundRegistration{&registration, how});
            wanted |= registration.flags;
        }
    }
    std::sort(standIn->events.matches.begin(), standIn->events.matches.end(),
              [](const FoundRegistration& a, const FoundRegistration& b) {
                  return a.registration->sequence < b.registration->sequence;
              });
    return wanted;
}

// Finds the registrations an event reaches; an event that reaches none is released at once,
// and when no registration can reach its folder, the folder is ignored from then on. Returns
// false then, else true with the union of their flags in *wanted.
// An event of a taken-over group that is not the stand-in's own waits, while the daemon's
// registrations still come, for one that reaches it (taken_over_groups.h).
bool waitsForReplay(const StandIn* standIn, const HeldEvent& event)
{
    return event.permission && standIn->takenOver.settling && event.pid != standIn->ownPid &&
           isTakenOverGroup(&standIn->takenOver, event.group);
}

bool matchEvent(StandIn* standIn, const HeldEvent& event, int32_t* wanted)
{
    standIn->events.matches.clear();
    if (event.group == standIn->fanotify.fileGroup.get()) {
        *wanted = matchFileEvent(standIn, event);
    } else if (event.place == Place::Unknown) {
        *wanted = matchUnplacedEvent(standIn, event);
    } else if (event.place == Place::Elsewhere) {
        // Not below any folder registered on its filesystem: a registered file it may be is
        // the file group's.
        *wanted = 0;
    } else {
        *wanted = findMatchingRegistrations(standIn->registrations, event.path, eventKindsOf(standIn, event),
                                            event.permission, &standIn->events.matches);
        if ((event.mask & FAN_ONDIR) == 0 && event.group == standIn->fanotify.group.get()) {
            followRegisteredFiles(standIn, event);
        }
    }
    if (standIn->events.matches.empty() && event.permission && event.group == standIn->fanotify.group.get() &&
        (event.mask & FAN_ONDIR) == 0 && hasOtherNames(event)) {
        // A file of several names, opened by one that nothing gates: another of its names may be
        // gated. One registered by name that it took by a move (read now: the move came before
        // this open) is asked as that registered file; and since no name but the one opened can
        // be told, each gated subtree on its filesystem is asked, with the name opened (a link
        // made after the registration to a file below it).
        readMoveEvents(&standIn->fanotify, &standIn->registrations);
        *wanted = matchRegisteredInode(standIn, event);
        *wanted |= matchUnplacedEvent(standIn, event);
    }
    if (!standIn->changes.withdrawing.empty()) {
        dropWithdrawnMatches(standIn, wanted);
    }
    if (standIn->events.matches.empty() && waitsForReplay(standIn, event)) {
        standIn->events.waitingForReplay.push_back(event);
        return false;
    }
    if (standIn->events.matches.empty()) {
        // Only a place that the stand-in's own path names tells of a folder it can ignore.
        const bool placed = event.place == Place::AsRead || event.place == Place::Found;
        if (event.group == standIn->fanotify.group.get() && placed && ignorableOn(&standIn->fanotify, event.file.device)) {
            // An event on a folder itself tells of the folder; one on a file, of its folder.
            const std::string folder = (event.mask & FAN_ONDIR) ? event.path : parentFolder(event.path);
            if (folderIsUnwatched(standIn->registrations, folder)) {
                ignoreFolder(&standIn->fanotify, folder);
            }
        }
        releaseEvent(event.group, event.fd, event.permission);
        return false;
    }
    return true;
}

// Where the event's file lies: its path is made its place in the stand-in's namespace when the
// opener reached it through another mount (file_position.h).
void placeEvent(StandIn* standIn, HeldEvent* event)
{
    MountOf mount;
    if (mountOfDescriptor(event->fd, &mount) != 0) {
        event->place = Place::Unknown;
        return;
    }
    event->file = mount;
    const std::vector<MountView>* views = viewsOf(&standIn->fanotify, mount.device);
    event->place = views == nullptr ? Place::AsRead : placeEventFile(event->fd, mount, *views, &event->path);
}

void startHolding(StandIn* standIn)
{
    if (standIn->events.held.empty()) {
        KEXT_WARNING("holding file events back: %zu authorization(s) pending, %zu byte(s) of reports "
                     "unread by the daemon",
                     standIn->authorizations.pending.size(), sessionOutboxBytes(standIn->session.get()));
    }
}

void handleEvent(StandIn* standIn, int group, const fanotify_event_metadata& metadata, ReadEvent&& read,
                 Clock::time_point now)
{
    const int fd = metadata.fd;
    if (fd < 0) {
        return;
    }
    HeldEvent event{group, fd, metadata.pid, metadata.mask, isPermissionMask(metadata.mask), now, std::string(), -1,
                    std::string(), false, Place::AsRead, MountOf{}};
    DaemonSession* session = standIn->session.get();
    const bool delivering = session != nullptr && session->state == SessionState::Delivering && !session->reportsClosed;
    // The stand-in's own activity is neither gated nor reported, and nothing is reported before
    // the daemon has installed its listener; but what a taken-over group holds waits for it.
    if (event.pid == standIn->ownPid || (!delivering && !waitsForReplay(standIn, event))) {
        releaseEvent(event.group, fd, event.permission);
        return;
    }
    event.execPath = std::move(read.actor.execPath);
    event.uid = read.actor.uid;
    event.factsRead = read.actor.read || !event.permission;
    event.path = std::move(read.path);
    if (read.pathResult != 0) {
        if (read.pathError == ENAMETOOLONG) {
            dropReport(standIn, "a file's path is longer than PATH_MAX (4096 bytes), which no report can carry");
        }
        releaseEvent(event.group, fd, event.permission);
        return;
    }
    placeEvent(standIn, &event);
    if (!delivering) {
        standIn->events.waitingForReplay.push_back(std::move(event));
        return;
    }
    int32_t wanted = 0;
    if (!matchEvent(standIn, event, &wanted)) {
        standIn->events.sparePath.swap(event.path);
        return;
    }
    // Reported events keep their order: behind one that waits for room, every other waits too.
    if (!standIn->events.held.empty() || !roomFor(standIn, event, standIn->events.matches.size())) {
        startHolding(standIn);
        standIn->events.held.push_back(std::move(event));
        return;
    }
    deliverEvent(standIn, event, wanted);
}

}  // namespace

void serveHeldEvents(StandIn* standIn, Clock::time_point now)
{
    if (standIn->events.held.empty()) {
        return;
    }
    while (!standIn->events.held.empty()) {
        HeldEvent& event = standIn->events.held.front();
        if (event.readAt + standIn->authorizations.deadline <= now && (!event.permission || !standIn->session)) {
            if (event.permission) {
                answerPermissionEvent(event.group, event.fd, true);
                ++standIn->authorizations.allowedAtDeadline;
                // The path last: a long one is cut off by the log, the rest must not be.
                KEXT_WARNING("no room to ask within %lld ms; allowed pid %d on %s",
                             static_cast<long long>(standIn->authorizations.deadline.count()), event.pid,
                             event.path.c_str());
            } else {
                close(event.fd);
                dropReport(standIn, "the daemon does not read its reports");
            }
            standIn->events.held.pop_front();
            continue;
        }
        int32_t wanted = 0;
        if (!standIn->session) {
            break;
        }
        if (!matchEvent(standIn, event, &wanted)) {
            standIn->events.held.pop_front();
            continue;
        }
        if (!roomFor(standIn, event, standIn->events.matches.size())) {
            break;
        }
        deliverEvent(standIn, event, wanted);
        standIn->events.held.pop_front();
    }
    if (standIn->events.held.empty()) {
        KEXT_INFO("no file events held back any more");
    }
}

bool mayReadTakenOver(const StandIn* standIn)
{
    return standIn->events.waitingForReplay.size() + EVENTS_PER_READ <= HELD_EVENT_LIMIT;
}

void serveTakenOverEvents(StandIn* standIn, Clock::time_point now)
{
    TakenOverGroups& groups = standIn->takenOver;
    if (!groups.settling) {
        if (groups.unmarkedAt == Clock::time_point{} || now < groups.unmarkedAt + TAKEN_OVER_CLOSE_AFTER) {
            return;
        }
        // Not while an event of theirs waits for its answer; looked at again a second later.
        bool answered = true;
        for (const HeldEvent& event : standIn->events.held) {
            answered = answered && !isTakenOverGroup(&groups, event.group);
        }
        for (const auto& [id, pending] : standIn->authorizations.pending) {
            answered = answered && !isTakenOverGroup(&groups, pending.group);
        }
        if (!answered) {
            groups.unmarkedAt += std::chrono::seconds(1);
            return;
        }
        closeTakenOverGroups(&groups);
        groups.unmarkedAt = Clock::time_point{};
        return;
    }
    const bool changed = standIn->changes.generation != groups.changesSeen;
    if (changed) {
        groups.changesSeen = standIn->changes.generation;
        groups.lastChangeAt = now;
    }
    DaemonSession* session = standIn->session.get();
    const bool delivering = session != nullptr && session->state == SessionState::Delivering && !session->reportsClosed;
    if (delivering && (changed || !groups.matchedSinceDelivering)) {
        groups.matchedSinceDelivering = true;
        // Each is matched once more; one that reaches nothing yet goes back to the end.
        for (size_t left = standIn->events.waitingForReplay.size(); left > 0; --left) {
            HeldEvent event = std::move(standIn->events.waitingForReplay.front());
            standIn->events.waitingForReplay.pop_front();
            int32_t wanted = 0;
            if (!matchEvent(standIn, event, &wanted)) {
                continue;
            }
            if (!standIn->events.held.empty() || !roomFor(standIn, event, standIn->events.matches.size())) {
                startHolding(standIn);
                standIn->events.held.push_back(std::move(event));
                continue;
            }
            deliverEvent(standIn, event, wanted);
        }
    }
    const bool quiet = delivering && now >= groups.lastChangeAt + TAKEOVER_QUIET && standIn->changes.waiting.empty();
    if (quiet || now >= groups.takenAt + TAKEOVER_LIMIT) {
        releaseTakenOverEvents(standIn);
    }
}

void releaseTakenOverEvents(StandIn* standIn)
{
    if (!standIn->takenOver.settling) {
        return;
    }
    unmarkTakenOverGroups(&standIn->takenOver, Clock::now());
    standIn->fanotify.othersGate = false;
    const size_t released = standIn->events.waitingForReplay.size();
    for (HeldEvent& event : standIn->events.waitingForReplay) {
        releaseEvent(event.group, event.fd, event.permission);
    }
    standIn->events.waitingForReplay.clear();
    KEXT_INFO("the taken-over groups gate no more; %zu open(s) that reached no registration were let through",
              released);
}

void releaseHeldEvents(StandIn* standIn)
{
    for (HeldEvent& event : standIn->events.held) {
        releaseEvent(event.group, event.fd, event.permission);
    }
    standIn->events.held.clear();
}

bool mayReadFanotify(const StandIn* standIn)
{
    return standIn->events.held.size() + EVENTS_PER_READ <= HELD_EVENT_LIMIT;
}

void readFanotifyEvents(StandIn* standIn, int group, Clock::time_point now)
{
    alignas(fanotify_event_metadata) char buffer[EVENT_READ_SIZE];
    for (int round = 0; round < EVENT_READS_PER_WAKE && mayReadFanotify(standIn); ++round) {
        const ssize_t length = read(group, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                KEXT_ERROR("reading fanotify events failed: %s", strerror(errno));
            }
            return;
        }
        // Who did it, for every event of the read, before any is handled (what the registrations
        // want is followed by the loop as they change: followRegistrationWants).
        const bool factsWanted = standIn->priority.factsWanted;
        readEventsFacts(buffer, length, standIn->session ? standIn->ownPid : -1, factsWanted, &standIn->processes,
                        &standIn->programs, &standIn->events.readEvents);
        size_t index = 0;
        ssize_t left = length;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left), ++index) {
            if (event->vers != FANOTIFY_METADATA_VERSION) {
                // Neither this event nor the rest of the read can be answered: the stand-in ends,
                // and closing its groups lets through every open that waits in them.
                KEXT_ERROR("fanotify metadata version %d is not supported; stopping", event->vers);
                standIn->stop.failed = true;
                standIn->stop.done = true;
                return;
            }
            if (event->mask & FAN_Q_OVERFLOW) {
                KEXT_WARNING("the fanotify queue overflowed: notifications were lost");
                continue;
            }
            handleEvent(standIn, group, *event, std::move(standIn->events.readEvents[index]), now);
        }
        // A read that left room for another event emptied the queue: the next would find nothing.
        if (static_cast<size_t>(length) + FAN_EVENT_METADATA_LEN <= sizeof buffer) {
            return;
        }
    }
}
