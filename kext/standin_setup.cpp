// SPDX-License-Identifier: Apache-2.0
#include "kext/standin_setup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

void raiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // Going up to the hard limit needs no privilege; on failure the old limit stays.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void ignoreStraySignals()
{
    for (const int signal : {SIGPIPE, SIGUSR1, SIGUSR2}) {
        ::signal(signal, SIG_IGN);
    }
}

int blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaddset(&stopSignals, signal);
    }
    if (hangsOnUsr2()) {
        sigaddset(&stopSignals, SIGUSR2);
    }
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool hangsOnUsr2()
{
    static const bool hangs = getenv("QUORIN_KEXT_HANG_ON_USR2") != nullptr;
    return hangs;
}

void hangForEver()
{
    sigset_t none;
    sigfillset(&none);
    sigprocmask(SIG_BLOCK, &none, nullptr);
    for (;;) {
        pause();
    }
}

int writePidFile(const std::string& path, int32_t pid)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    char text[32];
    const int length = snprintf(text, sizeof text, "%d\n", pid);
    const bool written = write(fd, text, static_cast<size_t>(length)) == length;
    close(fd);
    return written ? 0 : -1;
}

// Removes the pid file when it still names this process (a later stand-in may have replaced it).
void removePidFile(const std::string& path, int32_t pid)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char text[32] = {};
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length > 0 && atoi(text) == pid) {
        unlink(path.c_str());
    }
}

int readHandshakeMask(const char* path, uint32_t fallback, uint32_t* mask)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *mask = fallback;
            return 0;
        }
        return -1;
    }
    char text[128] = {};
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    // A read that fills all 127 bytes may have left more in the file, so it is refused.
    if (length < 0 || length == static_cast<ssize_t>(sizeof text - 1)) {
        return -1;
    }
    const char* start = text;
    while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r') {
        ++start;
    }
    const bool hex = start[0] == '0' && (start[1] == 'x' || start[1] == 'X');
    const char* digits = hex ? start + 2 : start;
    // strtoull itself would skip white space and accept a sign, turning -1 into a huge value, so a
    // digit must come first.
    if (*digits < '0' || *digits > '9') {
        if (!hex || !((*digits >= 'a' && *digits <= 'f') || (*digits >= 'A' && *digits <= 'F'))) {
            return -1;
        }
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || value > UINT32_MAX) {
        return -1;
    }
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') {
        ++end;
    }
    // With "12 34", parsing stops after 12, the space is skipped and the 3 gives -1.
    if (*end != '\0') {
        return -1;
    }
    *mask = static_cast<uint32_t>(value);
    return 0;
}

