// SPDX-License-Identifier: Apache-2.0
/*
 * The daemon's log line: a 15-character local time stamp, a blank, then the caller's format.
 * Stateless and safe from every thread; each line reaches the stream in one formatted write.
 * Callers pass stderr and a format that starts "[quorind] ERROR (%d): " or "[quorind] WARNING (%d): "
 * with __LINE__ as the first argument.
 *
 * When the stream is the journal (systemd's JOURNAL_STREAM names its device and inode), each line
 * begins with its syslog priority, "<3>" for ERROR, "<4>" for WARNING and "<6>" for any other, so
 * that the journal files it by level; the rest of the line stays the same.
 */
#pragma once

#include <cstdio>
#include <ctime>

void logLine(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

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
