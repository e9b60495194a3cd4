#include "core/process_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/process_path.h"

namespace {

// The path sits where the process-arguments record keeps it, after its 32-bit argument count, so
// that releaseProcessPath finds the buffer 4 bytes before the path on every platform.
constexpr size_t PATH_OFFSET = sizeof(int32_t);
// The longest path the kernel gives for an executable fits in PATH_MAX plus its terminator.
constexpr size_t PATH_ROOM = PATH_MAX + 1;

// One line naming what failed. On Linux the path is read from /proc/<pid>/exe; a process that has
// already exited has none, which is routine for short-lived processes, so that is a warning.
void logLookupFailure(int32_t pid, int error)
{
#if defined(__APPLE__)
    (void)pid;
    (void)error;
    logLine(stderr, "[quorind] ERROR (%d): couldn't sysctl KERN_PROCARGS2\n", __LINE__);
#else
    if (error == ENOENT || error == ESRCH) {
        logLine(stderr, "[quorind] WARNING (%d): couldn't read /proc/%d/exe: the process has exited\n", __LINE__,
                static_cast<int>(pid));
        return;
    }
    char text[128];
    const char* reason = strerror_r(error, text, sizeof text);
    logLine(stderr, "[quorind] ERROR (%d): couldn't read /proc/%d/exe: %s\n", __LINE__, static_cast<int>(pid),
            reason);
#endif
}

}  // namespace

char* getProcessPath(int32_t pid)
{
    char* buffer = static_cast<char*>(malloc(PATH_OFFSET + PATH_ROOM));
    if (buffer == nullptr) {
        return nullptr;
    }
    // The argument count is not looked up here; the bytes are only kept defined.
    memset(buffer, 0, PATH_OFFSET);
    if (readExecutablePath(pid, buffer + PATH_OFFSET, PATH_ROOM) == -1) {
        logLookupFailure(pid, errno);
        free(buffer);
        return nullptr;
    }
    return buffer + PATH_OFFSET;
}

void releaseProcessPath(char* path)
{
    if (path != nullptr) {
        free(path - PATH_OFFSET);
    }
}
