// SPDX-License-Identifier: Apache-2.0
/*
 * The small setting files in /etc/quorind (the handshake mask, the client group, the stand-in's
 * kext.conf): read whole, at most `room` bytes, once at start, before the kernel extension is
 * loaded. Stateless; keeps errno and logs nothing: the caller, which knows which setting it
 * reads, says what went wrong.
 */
#pragma once

#include <cstddef>
#include <string>

// 0 with the file's first bytes in text[0 .. *length) (*length == room means the file may hold
// more); 1 when the file does not exist; -1 with errno when it exists but cannot be opened or
// read. Only a regular file is a setting: the file is opened without blocking, and anything else
// fails (errno EISDIR for a directory, EINVAL for a FIFO, socket or device).
int readSettingFile(const char* path, char* text, size_t room, size_t* length);

// The setting between the blanks (space, tab, CR, LF) at both ends of text[0 .. length): it
// starts at *start and ends before *end (equal when all is blank).
void trimSetting(const char* text, size_t length, size_t* start, size_t* end);

// The stand-in's own settings (quorin-kext's options, which kextload passes on). The ranges are
// the command line's too.
inline constexpr const char* KEXT_SETTINGS_FILE = "/etc/quorind/kext.conf";
inline constexpr long KEXT_DEADLINE_MIN_MS = 10;
inline constexpr long KEXT_DEADLINE_MAX_MS = 600000;
inline constexpr long KEXT_PENDING_MIN = 1;
inline constexpr long KEXT_PENDING_MAX = 1 << 20;

struct KextSettings {
    long deadlineMs = 0;  // 0: the stand-in's default
    long maxPending = 0;  // 0: the stand-in's default
    bool audit = false;
    bool verbose = false;
};

// A whole number from `low` to `high` in text[0 .. length) (decimal, nothing else); true with
// *value set.
bool parseSettingNumber(const char* text, size_t length, long low, long high, long* value);

// Reads the stand-in's settings at `path`: lines "NAME = VALUE" (or "NAME VALUE"), blank lines
// and lines starting with '#' ignored. The names: deadline (milliseconds, KEXT_DEADLINE_MIN_MS to
// KEXT_DEADLINE_MAX_MS), max-pending (KEXT_PENDING_MIN to KEXT_PENDING_MAX), audit and verbose
// (yes, no, true, false, on, off, 1 or 0). 0 with *settings set (all defaults for a missing file),
// or -1 with *problem one line naming the file, the line, the setting and what it accepts; *settings
// untouched then. Logs nothing.
int loadKextSettings(const char* path, KextSettings* settings, std::string* problem);
