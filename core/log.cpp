// SPDX-License-Identifier: Apache-2.0
#include "core/log.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// strftime's "%b %e %T" is 15 characters in the C locale; the rest is headroom.
constexpr size_t STAMP_ROOM = 50;
// "<3>" and its like: the syslog priority that the journal reads off the start of a line.
constexpr size_t PRIORITY_ROOM = 4;

// True when `stream` is the journal's stream connection that systemd named in JOURNAL_STREAM
// ("device:inode"); a stream redirected elsewhere by the service's own command line is not.
bool writesToJournal(FILE* stream)
{
    const char* named = getenv("JOURNAL_STREAM");
    if (named == nullptr || *named == '\0') {
        return false;
    }
    uintmax_t device = 0;
    uintmax_t inode = 0;
    if (sscanf(named, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) {
        return false;
    }
    const int fd = fileno(stream);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        return false;
    }
    return static_cast<uintmax_t>(info.st_dev) == device && static_cast<uintmax_t>(info.st_ino) == inode;
}

// The syslog priority that the journal files a line of `level` under.
const char* priorityOf(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "<3>";
    case LogLevel::Warning:
        return "<4>";
    case LogLevel::Info:
        break;
    }
    return "<6>";
}

const char* wordOf(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Info:
        break;
    }
    return "INFO";
}

// The level of a line written as it was given, read off its level word.
LogLevel levelOf(const char* format)
{
    if (strncmp(format, "[quorind] ERROR", 15) == 0) {
        return LogLevel::Error;
    }
    if (strncmp(format, "[quorind] WARNING", 17) == 0) {
        return LogLevel::Warning;
    }
    return LogLevel::Info;
}

// The lines a DeferredLogLines of this thread keeps; null while none lives.
thread_local std::vector<std::pair<FILE*, std::string>>* keptLines = nullptr;

}  // namespace

namespace detail {
time_t (*logClock)(time_t*) = time;
}  // namespace detail

namespace {

// Writes `head` (text without a '%') and then `format` with its arguments, as one line after
// the stamp, the priority leading it when the stream is the journal.
void writeLine(FILE* stream, const char* priority, const char* head, const char* format, va_list arguments)
{
    const size_t room = strlen(head) + strlen(format) + STAMP_ROOM + PRIORITY_ROOM;
    char* line = static_cast<char*>(malloc(room));
    if (line == nullptr) {
        return;  // Dropped: the line is never written through a missing buffer.
    }

    time_t now = detail::logClock(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[STAMP_ROOM];
    if (strftime(stamp, sizeof stamp, "%b %e %T", &local) == 0) {
        stamp[0] = '\0';
    }

    // The stamp, the priority and the head become part of the format; they hold no '%', so they
    // print as literal text, and the caller's arguments are only ever substituted, never
    // interpreted.
    snprintf(line, room, "%s%s %s%s", writesToJournal(stream) ? priority : "", stamp, head, format);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (keptLines != nullptr) {
        va_list again;
        va_copy(again, arguments);
        const int length = vsnprintf(nullptr, 0, line, arguments);
        std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
        vsnprintf(text.data(), text.size() + 1, line, again);
        va_end(again);
        keptLines->emplace_back(stream, std::move(text));
    } else {
        vfprintf(stream, line, arguments);
    }
#pragma GCC diagnostic pop
    free(line);
}

}  // namespace

void logLevelLine(FILE* stream, LogLevel level, int line, const char* format, ...)
{
    // "[quorind] WARNING (-2147483648): " is 34 characters.
    char head[48];
    snprintf(head, sizeof head, "[quorind] %s (%d): ", wordOf(level), line);
    va_list arguments;
    va_start(arguments, format);
    writeLine(stream, priorityOf(level), head, format, arguments);
    va_end(arguments);
}

void logStateLine(FILE* stream, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    writeLine(stream, priorityOf(LogLevel::Info), "[quorind] INFO: ", format, arguments);
    va_end(arguments);
}

void logLine(FILE* stream, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    writeLine(stream, priorityOf(levelOf(format)), "", format, arguments);
    va_end(arguments);
}

DeferredLogLines::DeferredLogLines() : outermost(keptLines == nullptr)
{
    if (outermost) {
        keptLines = new (std::nothrow) std::vector<std::pair<FILE*, std::string>>();
    }
}

DeferredLogLines::~DeferredLogLines()
{
    if (!outermost || keptLines == nullptr) {
        return;
    }
    std::vector<std::pair<FILE*, std::string>>* lines = keptLines;
    keptLines = nullptr;
    for (const auto& [stream, text] : *lines) {
        fputs(text.c_str(), stream);
    }
    delete lines;
}
