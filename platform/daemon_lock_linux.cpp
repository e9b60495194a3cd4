// SPDX-License-Identifier: Apache-2.0
#include "platform/daemon_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

// The pid in the file, when a process of that pid exists; 0 otherwise.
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
    const int32_t pid = parsePid(text, static_cast<size_t>(got));
    if (pid <= 0 || pid == getpid()) {
        return 0;
    }
    // EPERM: it exists and belongs to someone else, which is still a true name for the holder.
    return kill(pid, 0) == 0 || errno == EPERM ? pid : 0;
}

// Mode bits through which someone other than the owner could write the directory.
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
// Mode bits through which someone other than the owner could open the file.
constexpr mode_t OTHERS_ANY = S_IRWXG | S_IRWXO;

// 0 for a directory only its owner, this process's user, can change; else the errno to refuse it with.
int directoryRefusal(const struct stat& status)
{
    const bool trusted =
        S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & OTHERS_WRITE) == 0;
    return trusted ? 0 : EPERM;
}

// 0 for a file only its owner, this process's user, can open, under this one name; else the
// errno to refuse it with.
int fileRefusal(const struct stat& status)
{
    const bool trusted = S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                         (status.st_mode & OTHERS_ANY) == 0 && status.st_nlink == 1;
    if (trusted) {
        return 0;
    }
    return S_ISDIR(status.st_mode) ? EISDIR : EPERM;
}

// Closes a descriptor, keeping errno.
void closeKeepingErrno(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
}

// `fd` when what it names passes `refusal`; otherwise closes it and gives -1 with errno set.
int keepUnlessRefused(int fd, int (*refusal)(const struct stat&))
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    const int error = refusal(status);
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The directory, opened without following a link; made mode 0700 when missing (*made set).
int openDirectory(const std::string& directory, bool* made)
{
    *made = false;
    if (mkdir(directory.c_str(), 0700) == 0) {
        *made = true;
    } else if (errno != EEXIST) {
        return -1;
    }
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        // A symbolic link in the directory's place is someone else's way in.
        if (errno == ELOOP || errno == ENOTDIR) {
            errno = EPERM;
        }
        return -1;
    }
    return keepUnlessRefused(fd, directoryRefusal);
}

// Opens the file in `directory`, creating it mode 0600 when missing (*created set), and checks
// that no one else could have opened it.
int openFile(int directory, const char* name, bool* created)
{
    *created = false;
    int fd = openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd != -1) {
        *created = true;
    } else if (errno == EEXIST) {
        fd = openat(directory, name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }
    if (fd == -1) {
        if (errno == ELOOP) {
            errno = EPERM;
        }
        return -1;
    }
    return keepUnlessRefused(fd, fileRefusal);
}

// Whether `fd` is still the file that `name` names: a taker that gave up may have removed it.
bool stillAtPath(int directory, const char* name, int fd)
{
    struct stat ofDescriptor {};
    struct stat ofPath {};
    return fstat(fd, &ofDescriptor) == 0 && fstatat(directory, name, &ofPath, AT_SYMLINK_NOFOLLOW) == 0 &&
           ofDescriptor.st_dev == ofPath.st_dev && ofDescriptor.st_ino == ofPath.st_ino;
}

int writePid(int fd)
{
    char text[16];
    const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0) {
        return -1;
    }
    ssize_t count;
    do {
        count = pwrite(fd, text, static_cast<size_t>(length), 0);
    } while (count == -1 && errno == EINTR);
    if (count == length) {
        return 0;
    }
    if (count >= 0) {
        errno = ENOSPC;  // a short write to a fresh file: the file system is full
    }
    return -1;
}

// One attempt: 0 (held), -1 (errno), or 1 when the locked file had gone from the path.
int attempt(const std::string& directoryPath, const char* name, int* lock, int32_t* holder)
{
    bool madeDirectory = false;
    const int directory = openDirectory(directoryPath, &madeDirectory);
    if (directory == -1) {
        return -1;
    }
    // Gives up what this attempt made, so that a failure leaves nothing behind.
    const auto leave = [&](int file, bool created) {
        const int error = errno;
        if (created) {
            unlinkat(directory, name, 0);
        }
        if (file != -1) {
            close(file);
        }
        if (madeDirectory) {
            rmdir(directoryPath.c_str());
        }
        close(directory);
        errno = error;
        return -1;
    };

    bool created = false;
    const int file = openFile(directory, name, &created);
    if (file == -1) {
        return leave(-1, false);
    }
    int locked;
    do {
        locked = flock(file, LOCK_EX | LOCK_NB);
    } while (locked == -1 && errno == EINTR);
    if (locked == -1) {
        if (errno == EWOULDBLOCK) {
            // A holder that has just taken the lock writes its pid a moment later: look a few
            // times, 10 ms apart, before reporting that it named none.
            for (int look = 0; look < 10 && *holder == 0; ++look) {
                *holder = readHolderPid(file);
                if (*holder == 0) {
                    const timespec pause{0, 10'000'000};
                    nanosleep(&pause, nullptr);
                }
            }
            errno = EWOULDBLOCK;
        }
        return leave(file, false);
    }
    if (!stillAtPath(directory, name, file)) {
        close(file);
        close(directory);
        return 1;
    }
    if (writePid(file) != 0) {
        // The lock is held, so removing the file wrongs no one: a taker that opened it meanwhile
        // finds it gone once it locks, and starts again.
        unlinkat(directory, name, 0);
        return leave(file, false);
    }
    close(directory);
    *lock = file;
    return 0;
}

}  // namespace

int takeDaemonLock(const char* path, int* lock, int32_t* holder)
{
    *holder = 0;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') {
        errno = EINVAL;
        return -1;
    }
    const std::string directory = slash == path ? std::string("/") : std::string(path, slash);
    // Each restart follows a holder that gave its file up; a handful is more than any start sees.
    for (int round = 0; round < 8; ++round) {
        const int result = attempt(directory, slash + 1, lock, holder);
        if (result <= 0) {
            return result;
        }
    }
    errno = EBUSY;
    return -1;
}

void releaseDaemonLock(const char* path, int lock)
{
    struct stat held {};
    struct stat named {};
    if (fstat(lock, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
        unlink(path);
    }
    close(lock);
}
