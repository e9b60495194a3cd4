// SPDX-License-Identifier: Apache-2.0
/*
 * The stand-in's log line on standard error: a 15-character local time stamp, "[quorin-kext] ",
 * the level, a colon and the message. Stateless and safe from every thread. Call
 * prepareStandInLog once at start, before any fanotify mark exists: the first time stamp would
 * otherwise open the time zone file, and an open on a marked filesystem from the thread that
 * answers permission events would wait on itself.
 */
#pragma once

void prepareStandInLog();
void standInLog(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define KEXT_ERROR(...) standInLog("ERROR", __VA_ARGS__)
#define KEXT_WARNING(...) standInLog("WARNING", __VA_ARGS__)
#define KEXT_INFO(...) standInLog("INFO", __VA_ARGS__)
