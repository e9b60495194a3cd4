// SPDX-License-Identifier: Apache-2.0
#include "kext/standin_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

void prepareStandInLog()
{
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
}

void standInLog(const char* level, const char* format, ...)
{
    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // strftime leaves the buffer unspecified when it returns 0, so the stamp becomes an empty
    // string.
    if (strftime(stamp, sizeof stamp, "%b %e %T", &local) == 0) {
        stamp[0] = '\0';
    }

    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    // One fprintf per line, so that lines of different threads never interleave.
    fprintf(stderr, "%s [quorin-kext] %s: %s\n", stamp, level, message);
}

StandInLogReopener::StandInLogReopener(std::string path) : path_(std::move(path))
{
    if (path_.empty()) {
        return;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        KEXT_WARNING("cannot start the thread that reopens the log: %s; SIGHUP will not reopen it", error.what());
    }
}

StandInLogReopener::~StandInLogReopener()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void StandInLogReopener::request()
{
    if (path_.empty()) {
        KEXT_INFO("SIGHUP: no log file to reopen (the log is the standard error the stand-in was started with)");
        return;
    }
    if (!thread_.joinable()) {
        KEXT_WARNING("SIGHUP: the log %s cannot be reopened", path_.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        wanted_ = true;
    }
    wake_.notify_one();
}

void StandInLogReopener::run()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return wanted_ || stopping_; });
        if (stopping_) {
            return;
        }
        wanted_ = false;
        guard.unlock();
        // The same way kextload opened it. dup2 replaces each stream's descriptor at once: a
        // line being written from another thread lands whole in the old file or in the new one.
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0640);
        if (file < 0) {
            KEXT_ERROR("cannot reopen the log %s: %s; it goes on in the file it was", path_.c_str(), strerror(errno));
        } else {
            fflush(stderr);
            fflush(stdout);
            const bool moved = dup2(file, STDOUT_FILENO) >= 0 && dup2(file, STDERR_FILENO) >= 0;
            const int error = errno;
            close(file);
            if (moved) {
                KEXT_INFO("log reopened: %s", path_.c_str());
            } else {
                KEXT_ERROR("cannot reopen the log %s: %s", path_.c_str(), strerror(error));
            }
        }
        guard.lock();
    }
}
