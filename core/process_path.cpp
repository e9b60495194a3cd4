#include "core/process_path.h"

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
        logLine(stderr, "[quorind] ERROR (%d): couldn't sysctl KERN_PROCARGS2\n", __LINE__);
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
