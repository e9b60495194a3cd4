#include "kext/taken_over_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/kcmp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kext/standin_log.h"

namespace {

// The group's flags as its fdinfo shows them, or -1 when `fd` is not a fanotify group.
long fanotifyFlagsOf(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[64] = {};
    if (readlink(link, target, sizeof target - 1) <= 0 || strcmp(target, "anon_inode:[fanotify]") != 0) {
        return -1;
    }
    snprintf(link, sizeof link, "/proc/self/fdinfo/%d", fd);
    FILE* info = fopen(link, "re");
    if (info == nullptr) {
        return -1;
    }
    long flags = -1;
    char line[256];
    while (flags < 0 && fgets(line, sizeof line, info) != nullptr) {
        unsigned long value = 0;
        if (sscanf(line, "fanotify flags:%lx", &value) == 1) {
            flags = static_cast<long>(value);
        }
    }
    fclose(info);
    return flags;
}

// The events the dead stand-in had read wait in the group under the descriptor numbers it was
// given, which are below its descriptor limit, and nothing else of them can be known: each number
// is denied once. No other reader has read this group, so nothing else is hit.
uint64_t denyWhatWasRead(int group)
{
    struct rlimit limit {};
    const rlim_t numbers = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    uint64_t denied = 0;
    for (rlim_t number = 0; number < numbers && number < (rlim_t{1} << 24); ++number) {
        const fanotify_response response{static_cast<int32_t>(number), FAN_DENY};
        denied += write(group, &response, sizeof response) == static_cast<ssize_t>(sizeof response);
    }
    return denied;
}

// Marks as fdinfo shows them, one line each ("fanotify ino:", "fanotify sdev:", "fanotify mnt_id:").
bool hasMarks(int fd)
{
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    FILE* info = fopen(name, "re");
    if (info == nullptr) {
        return true;
    }
    bool marked = false;
    char line[512];
    while (!marked && fgets(line, sizeof line, info) != nullptr) {
        marked = strncmp(line, "fanotify ino:", 13) == 0 || strncmp(line, "fanotify sdev:", 14) == 0 ||
                 strncmp(line, "fanotify mnt_id:", 16) == 0 || strncmp(line, "fanotify mntns:", 15) == 0;
    }
    fclose(info);
    return marked;
}

void unmark(int group)
{
    fanotify_mark(group, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    fanotify_mark(group, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
    fanotify_mark(group, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

}  // namespace

void takeOverGroups(TakenOverGroups* groups, std::vector<UniqueFd> descriptors,
                    std::chrono::steady_clock::time_point now)
{
    size_t taken = 0;
    for (UniqueFd& descriptor : descriptors) {
        const int fd = descriptor.get();
        const long flags = fanotifyFlagsOf(fd);
        if (flags < 0 || isSpentGroup(fd)) {
            descriptor.reset();
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        ++taken;
        if ((flags & (FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT)) == 0) {
            unmark(fd);
            groups->others.push_back(std::move(descriptor));
            continue;
        }
        groups->deniedUnknown += denyWhatWasRead(fd);
        groups->permission.push_back(std::move(descriptor));
    }
    if (taken == 0) {
        return;
    }
    groups->settling = !groups->permission.empty();
    groups->takenAt = now;
    groups->lastChangeAt = now;
    KEXT_WARNING("took over %zu fanotify group(s) of a stand-in that ended; %llu open(s) it had read were denied",
                 taken, static_cast<unsigned long long>(groups->deniedUnknown));
}

void dropRepeatedFiles(std::vector<UniqueFd>* descriptors)
{
    const pid_t self = getpid();
    std::vector<UniqueFd> kept;
    for (UniqueFd& fd : *descriptors) {
        bool repeated = false;
        for (const UniqueFd& earlier : kept) {
            if (syscall(SYS_kcmp, self, self, KCMP_FILE, earlier.get(), fd.get()) == 0) {
                repeated = true;
                break;
            }
        }
        if (!repeated) {
            kept.push_back(std::move(fd));
        }
    }
    descriptors->swap(kept);  // the repeated ones close with what is left behind
}

bool isSpentGroup(int fd)
{
    pollfd queued{fd, POLLIN, 0};
    return fanotifyFlagsOf(fd) >= 0 && poll(&queued, 1, 0) == 0 && !hasMarks(fd);
}

bool isTakenOverGroup(const TakenOverGroups* groups, int group)
{
    for (const UniqueFd& fd : groups->permission) {
        if (fd.get() == group) {
            return true;
        }
    }
    return false;
}

void unmarkTakenOverGroups(TakenOverGroups* groups, std::chrono::steady_clock::time_point now)
{
    for (const UniqueFd& fd : groups->permission) {
        unmark(fd.get());
    }
    groups->settling = false;
    groups->unmarkedAt = now;
}

void closeTakenOverGroups(TakenOverGroups* groups)
{
    for (std::vector<UniqueFd>* list : {&groups->permission, &groups->others}) {
        list->clear();
    }
}
