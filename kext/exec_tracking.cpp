#include "kext/exec_tracking.h"

#include <elf.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/protocol.h"
#include "platform/process_path.h"

namespace {

// Where programs live: the filesystems of these folders are marked (once each, however many of
// them share one).
constexpr const char* PROGRAM_FOLDERS[] = {"/", "/usr"};
// Ids no daemon gives (they are never looked up in the registration table).
constexpr int32_t ANCHOR_ID = -2;

enum class FileKind { OTHER, ELF_WITH_INTERPRETER, ELF_WITHOUT_INTERPRETER };

// Reads the ELF header and program headers of a 64-bit ELF file (the stand-in's own kind).
FileKind kindOfFile(int fd)
{
    Elf64_Ehdr header;
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256) {
        return FileKind::OTHER;
    }
    for (int index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr program;
        const off_t at = static_cast<off_t>(header.e_phoff + static_cast<uint64_t>(index) * sizeof program);
        if (pread(fd, &program, sizeof program, at) != static_cast<ssize_t>(sizeof program)) {
            return FileKind::OTHER;
        }
        if (program.p_type == PT_INTERP) {
            return FileKind::ELF_WITH_INTERPRETER;
        }
    }
    return FileKind::ELF_WITHOUT_INTERPRETER;
}

}  // namespace

bool isExecMask(uint64_t mask)
{
    return (mask & (FAN_OPEN_EXEC | FAN_OPEN_EXEC_PERM)) != 0;
}

void syncExecTracking(ExecTracker* tracker, FanotifyMarks* marks, bool wanted)
{
    if (wanted == tracker->marked) {
        return;
    }
    if (!wanted) {
        for (KextRegistration& anchor : tracker->anchors) {
            dropRegistrationMark(marks, &anchor);
        }
        tracker->anchors.clear();
        tracker->byPid.clear();
        tracker->marked = false;
        marks->execEverywhere = false;
        return;
    }
    // Folders ignored so far keep exec events away too; from now on no ignore mark does.
    marks->execEverywhere = true;
    removeIgnoreMarks(marks);
    for (const char* folder : PROGRAM_FOLDERS) {
        tracker->anchors.push_back(KextRegistration{ANCHOR_ID, EVENT_KIND_EXEC, folder, folder});
    }
    for (KextRegistration& anchor : tracker->anchors) {
        addRegistrationMark(marks, &anchor);
    }
    tracker->marked = true;
}

void beginExecRead(ExecTracker* tracker)
{
    tracker->inRead.clear();
    tracker->clockRead = false;
}

const PidClock& clockOfRead(ExecTracker* tracker, bool freshForks)
{
    if (!tracker->clockRead || (freshForks && !tracker->clockFresh)) {
        tracker->readClock = samplePidClock(&tracker->clockSources, freshForks);
        tracker->clockRead = true;
        tracker->clockFresh = freshForks;
    }
    return tracker->readClock;
}

void noteExecEvent(ExecTracker* tracker, int32_t pid, const std::string& path, int eventFd, int32_t uid)
{
    if (!tracker->marked) {
        return;
    }
    const FileKind kind = kindOfFile(eventFd);
    ExecInRead& inRead = tracker->inRead[pid];
    if (!(kind == FileKind::ELF_WITHOUT_INTERPRETER && inRead.hadInterpreter)) {
        inRead.path = path;
        inRead.uid = uid;
    }
    inRead.hadInterpreter = kind == FileKind::ELF_WITH_INTERPRETER;
    // The clock before the look at the process: the record holds from that sample on.
    const PidClock& clock = clockOfRead(tracker, false);
    ProcessIdentity identity;
    if (readProcessIdentity(pid, &identity) != 0) {
        return;
    }
    auto known = tracker->byPid.find(pid);
    const bool same = known != tracker->byPid.end() && known->second.startTime == identity.startTime;
    if (same && kind == FileKind::ELF_WITHOUT_INTERPRETER && known->second.hadInterpreter) {
        // The interpreter of the program just recorded (ld.so), opened by the same exec.
        known->second.hadInterpreter = false;
        known->second.seen = clock;
        return;
    }
    if (!same && tracker->byPid.size() >= tracker->limit) {
        tracker->byPid.clear();
    }
    TrackedProgram& program = tracker->byPid[pid];
    program.startTime = identity.startTime;
    program.path = path;
    program.uid = uid;
    program.hadInterpreter = kind == FileKind::ELF_WITH_INTERPRETER;
    program.seen = clock;
}

std::string trackedProgram(ExecTracker* tracker, int32_t pid, int32_t* uid)
{
    const auto known = tracker->byPid.find(pid);
    // For a process not yet reaped, the clock before the look at it.
    const PidClock* clock = known != tracker->byPid.end() ? &clockOfRead(tracker, false) : nullptr;
    ProcessIdentity identity;
    if (readProcessIdentity(pid, &identity) == 0) {
        // Not yet reaped: the record is this process's while the start time is the same.
        if (known == tracker->byPid.end()) {
            return std::string();
        }
        if (known->second.startTime != identity.startTime) {
            tracker->byPid.erase(known);  // a new process holds the pid
            return std::string();
        }
        known->second.seen = *clock;
        if (*uid >= 0) {
            known->second.uid = *uid;
        }
        return known->second.path;
    }
    const auto seen = tracker->inRead.find(pid);
    if (seen != tracker->inRead.end()) {
        if (*uid < 0) {
            *uid = seen->second.uid;
        }
        return seen->second.path;
    }
    if (known == tracker->byPid.end()) {
        return std::string();
    }
    if (!pidNotReusedSince(pid, known->second.seen, clockOfRead(tracker, true))) {
        tracker->byPid.erase(known);  // from now on it may be another process's
        return std::string();
    }
    if (*uid < 0) {
        *uid = known->second.uid;
    }
    return known->second.path;
}

void stopExecTracking(ExecTracker* tracker, FanotifyMarks* marks)
{
    syncExecTracking(tracker, marks, false);
    closePidClock(&tracker->clockSources);
}
