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

namespace detail {
// The clock the stamp is read from; tests replace it to fix the date.
extern time_t (*logClock)(time_t*);
}  // namespace detail
