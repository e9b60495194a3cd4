// SPDX-License-Identifier: Apache-2.0
/*
 * The daemon's log line: a 15-character local time stamp, a blank, then the line. Stateless and
 * safe from every thread; each line reaches the stream in one formatted write.
 *
 * The daemon logs through the macros below, one per level, named after the line's prefix as the
 * stand-in's KEXT_ERROR and its like are (syslog.h's LOG_WARNING and LOG_INFO stay free). Each
 * writes "[quorind] ", the level word, " (", the caller's __LINE__, "): " and then the caller's
 * format, whose arguments the compiler checks as printf's:
 *     QUORIND_ERROR("couldn't lock %s: %s\n", DAEMON_LOCK_FILE, strerror(errno));
 *     -> "Mar  5 09:07:03 [quorind] ERROR (352): couldn't lock /var/run/quorind/quorind.pid: Permission denied"
 * QUORIND_STATE writes a line of the state dump: "[quorind] INFO: " and the format, with no line
 * number. A helper that logs on behalf of its caller passes the caller's line to logLevelLine.
 *
 * When the stream is the journal (systemd's JOURNAL_STREAM names its device and inode), each line
 * begins with its syslog priority, "<3>" for ERROR, "<4>" for WARNING and "<6>" for any other, so
 * that the journal files it by level; the rest of the line stays the same. The macros hand the
 * level to the writer; only logLine, which writes a format as it is given, reads the level word
 * off the start of its format.
 */
#pragma once

#include <cstdio>
#include <ctime>

enum class LogLevel { Error, Warning, Info };

// "[quorind] ERROR (`line`): ", "[quorind] WARNING (`line`): " or "[quorind] INFO (`line`): ",
// then `format`; the journal priority is the level's.
void logLevelLine(FILE* stream, LogLevel level, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// "[quorind] INFO: " then `format`: a line of the state dump, at the info priority.
void logStateLine(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// `format` as it is given; its journal priority is read off a leading "[quorind] ERROR" or
// "[quorind] WARNING", info otherwise.
void logLine(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define QUORIND_ERROR(...) logLevelLine(stderr, LogLevel::Error, __LINE__, __VA_ARGS__)
#define QUORIND_WARNING(...) logLevelLine(stderr, LogLevel::Warning, __LINE__, __VA_ARGS__)
#define QUORIND_INFO(...) logLevelLine(stderr, LogLevel::Info, __LINE__, __VA_ARGS__)
#define QUORIND_STATE(...) logStateLine(stderr, __VA_ARGS__)

// While one lives on a thread, that thread's lines are kept (with their time stamps) and written
// in order when it ends; nested ones leave it to the outermost. A thread that holds a lock other
// threads wait for thus never writes to a stream that may block (a journal stream that is full):
// declare it just before the lock's guard, so that it ends after the guard has released the lock.
class DeferredLogLines {
public:
    DeferredLogLines();
    ~DeferredLogLines();
    DeferredLogLines(const DeferredLogLines&) = delete;
    DeferredLogLines& operator=(const DeferredLogLines&) = delete;

private:
    bool outermost;
};

namespace detail {
// The clock the stamp is read from; tests replace it to fix the date.
extern time_t (*logClock)(time_t*);
}  // namespace detail
