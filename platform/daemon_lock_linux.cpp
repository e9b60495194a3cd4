#include "platform/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// The pid in the holder's file: decimal digits, then white space or nothing. 0 for anything else.
int32_t parsePid(const char* text, size_t length)
{
    int64_t value = 0;
    size_t i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) {
            return 0;
        }
    }
    if (i == 0) {
        return 0;
    }
    for (; i < length; ++i) {
        if (text[i] != '\n' && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            return 0;
        }
    }
    return static_cast<int32_t>(value);
}

int32_t readHolderPid(int file)
{
    char text[32];
    ssize_t got;
    do {
        got = pread(file, text, sizeof text, 0);
    } while (got == -1 && errno == EINTR);
    if (got <= 0 || static_cast<size_t>(got) == sizeof text) {
        return 0;
    }
    return parsePid(text, static_cast<size_t>(got));
}

}  // namespace

int takeDaemonLock(const char* path, int* lock, int32_t* holder)
{
    *holder = 0;
    const int file = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (file == -1) {
        return -1;
    }
    int locked;
    do {
        locked = flock(file, LOCK_EX | LOCK_NB);
    } while (locked == -1 && errno == EINTR);
    if (locked == -1) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            // A holder that has just taken the lock writes its pid a moment later: look a few
            // times, 10 ms apart, before reporting that it named none.
            for (int attempt = 0; attempt < 10 && *holder == 0; ++attempt) {
                *holder = readHolderPid(file);
                if (*holder == 0) {
                    const timespec pause{0, 10'000'000};
                    nanosleep(&pause, nullptr);
                }
            }
        }
        close(file);
        errno = error;
        return -1;
    }

    char text[16];
    const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    bool written = false;
    if (ftruncate(file, 0) == 0) {
        ssize_t count;
        do {
            count = pwrite(file, text, static_cast<size_t>(length), 0);
        } while (count == -1 && errno == EINTR);
        written = count == length;
        if (count >= 0 && !written) {
            errno = EIO;  // a short write to a fresh file: the file system is full or failing
        }
    }
    if (!written) {
        const int error = errno;
        close(file);
        errno = error;
        return -1;
    }
    *lock = file;
    return 0;
}
