// SPDX-License-Identifier: Apache-2.0
#include "kext/exec_tracking.h"

#include <elf.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

#include "core/protocol.h"
#include "core/unique_fd.h"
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

// PID_FS_MAGIC (newer than this system's headers): pidfds are inodes of pidfs, one per process.
constexpr decltype(statfs::f_type) PIDFS_MAGIC = 0x50494446;

// Whether this kernel's pidfds are pidfs inodes, whose numbers do not repeat while the machine runs.
bool pidfdsHaveOwnInodes()
{
    static const bool own = [] {
        const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
        struct statfs info;
        return pidfd && fstatfs(pidfd.get(), &info) == 0 && info.f_type == PIDFS_MAGIC;
    }();
    return own;
}

// The process that holds `pid` now: its pidfs inode, which does not repeat while the machine runs,
// and where pidfds are anonymous inodes (all share one) its start time, read through one pidfd so
// that both are of the same process. The start time counts clock ticks, so two processes that
// start within one tick at the same pid share it. With pidfs the inode alone tells processes
// apart, and /proc/<pid>/stat is not read: it waits while the process is in the middle of an exec,
// which is when its exec events are read. -1 when no process holds the pid.
int readHolder(int32_t pid, uint64_t* startTime, uint64_t* inode)
{
    *startTime = 0;
    *inode = 0;
    const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd && errno == ESRCH) {
        return -1;
    }
    struct stat info;
    if (pidfd && pidfdsHaveOwnInodes()) {
        const bool held = fstat(pidfd.get(), &info) == 0;
        *inode = held ? info.st_ino : 0;
        return held ? 0 : -1;
    }
    ProcessIdentity identity;
    bool held = readProcessIdentity(pid, &identity) == 0;
    *startTime = identity.startTime;
    if (pidfd) {
        // Not reaped yet after the look: the start time read was this pidfd's process's.
        held = held && syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
        if (held && fstat(pidfd.get(), &info) == 0) {
            *inode = info.st_ino;
        }
    }
    return held ? 0 : -1;
}

bool sameProcess(const TrackedProgram& program, uint64_t startTime, uint64_t inode)
{
    return program.startTime == startTime && program.inode == inode;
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

std::string noteExecEvent(ExecTracker* tracker, int32_t pid, const std::string& path, int eventFd, int32_t uid)
{
    if (!tracker->marked) {
        return std::string();
    }
    const FileKind kind = kindOfFile(eventFd);
    auto known = tracker->byPid.find(pid);
    // The ELF interpreter (ld.so) that the kernel opens right after a dynamically linked program,
    // in the same exec, is not the program. The program's exec event came just before it: in this
    // read, or in an earlier one and then the record says so.
    const auto inThisRead = tracker->inRead.find(pid);
    if (kind == FileKind::ELF_WITHOUT_INTERPRETER && inThisRead != tracker->inRead.end() &&
        inThisRead->second.hadInterpreter) {
        ExecInRead& program = inThisRead->second;
        program.hadInterpreter = false;
        if (program.uid < 0) {
            program.uid = uid;
        }
        if (known != tracker->byPid.end() && known->second.hadInterpreter && known->second.path == program.path) {
            known->second.hadInterpreter = false;
        }
        return program.path;
    }
    // The clock before the look at the process: the record holds from that sample on.
    const PidClock& clock = clockOfRead(tracker, false);
    uint64_t startTime = 0;
    uint64_t inode = 0;
    const bool held = readHolder(pid, &startTime, &inode) == 0;
    const bool same = held && known != tracker->byPid.end() && sameProcess(known->second, startTime, inode);
    if (kind == FileKind::ELF_WITHOUT_INTERPRETER && known != tracker->byPid.end() && known->second.hadInterpreter) {
        if (same) {
            known->second.hadInterpreter = false;
            known->second.seen = clock;
            ExecInRead& program = tracker->inRead[pid];
            program.path = known->second.path;
            program.uid = uid >= 0 ? uid : known->second.uid;
            return program.path;
        }
        if (!held) {
            // Reaped already: whether this is the recorded program's interpreter, and so the
            // record its program, is the pid clock's to say (lookUpProgram).
            return std::string();
        }
    }
    ExecInRead& program = tracker->inRead[pid];
    program.path = path;
    program.uid = uid;
    program.hadInterpreter = kind == FileKind::ELF_WITH_INTERPRETER;
    if (!held) {
        return program.path;
    }
    if (!same && tracker->byPid.size() >= tracker->limit) {
        tracker->byPid.clear();
    }
    TrackedProgram& record = tracker->byPid[pid];
    record.startTime = startTime;
    record.inode = inode;
    record.path = path;
    if (uid >= 0 || !same) {
        record.uid = uid;  // an exec keeps the real uid: one read before stays good
    }
    record.hadInterpreter = program.hadInterpreter;
    record.seen = clock;
    return program.path;
}

std::string lookUpProgram(ExecTracker* tracker, int32_t pid, int32_t* uid, PendingRecord* pending)
{
    pending->found = false;
    const auto known = tracker->byPid.find(pid);
    // For a process not yet reaped, the clock before the look at it.
    const PidClock* clock = known != tracker->byPid.end() ? &clockOfRead(tracker, false) : nullptr;
    uint64_t startTime = 0;
    uint64_t inode = 0;
    if (readHolder(pid, &startTime, &inode) == 0) {
        // Not yet reaped: the record is this process's while it is the same process.
        if (known == tracker->byPid.end()) {
            return std::string();
        }
        if (!sameProcess(known->second, startTime, inode)) {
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
    if (known != tracker->byPid.end()) {
        pending->found = true;
        pending->pid = pid;
        pending->record = known->second;
    }
    return std::string();
}

std::string judgeRecord(ExecTracker* tracker, const PendingRecord& pending, int32_t* uid)
{
    if (!pending.found) {
        return std::string();
    }
    if (!pidNotReusedSince(pending.pid, pending.record.seen, clockOfRead(tracker, true))) {
        // From now on the pid may be another process's: the record goes unless a newer one took
        // its place meanwhile.
        const auto known = tracker->byPid.find(pending.pid);
        if (known != tracker->byPid.end() &&
            sameProcess(known->second, pending.record.startTime, pending.record.inode)) {
            tracker->byPid.erase(known);
        }
        return std::string();
    }
    if (*uid < 0) {
        *uid = pending.record.uid;
    }
    return pending.record.path;
}

std::string trackedProgram(ExecTracker* tracker, int32_t pid, int32_t* uid)
{
    PendingRecord pending;
    const std::string path = lookUpProgram(tracker, pid, uid, &pending);
    return pending.found ? judgeRecord(tracker, pending, uid) : path;
}

void stopExecTracking(ExecTracker* tracker, FanotifyMarks* marks)
{
    syncExecTracking(tracker, marks, false);
    closePidClock(&tracker->clockSources);
}
