/*
 * The daemon's log line: a 15-character local time stamp, a blank, then the caller's format.
 * Stateless and safe from every thread; each line reaches the stream in one formatted write.
 * Callers pass stderr and a format that starts "[quorind] ERROR (%d): " or "[quorind] WARNING (%d): "
 * with __LINE__ as the first argument.
 */
#pragma once

#include <cstdio>
#include <ctime>

void logLine(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace detail {
// The clock the stamp is read from; tests replace it to fix the date.
extern time_t (*logClock)(time_t*);
}  // namespace detail
