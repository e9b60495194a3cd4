// SPDX-License-Identifier: Apache-2.0
/*
 * The daemon's small setting files (the handshake mask, the client group): read whole, at most
 * `room` bytes, once at start, before the kernel extension is loaded. Stateless; keeps errno and logs nothing: the caller, which knows
 * which setting it reads, says what went wrong.
 */
#pragma once

#include <cstddef>

// 0 with the file's first bytes in text[0 .. *length) (*length == room means the file may hold
// more); 1 when the file does not exist; -1 with errno when it exists but cannot be opened or
// read. Only a regular file is a setting: the file is opened without blocking, and anything else
// fails (errno EISDIR for a directory, EINVAL for a FIFO, socket or device).
int readSettingFile(const char* path, char* text, size_t room, size_t* length);

// The setting between the blanks (space, tab, CR, LF) at both ends of text[0 .. length): it
// starts at *start and ends before *end (equal when all is blank).
void trimSetting(const char* text, size_t length, size_t* start, size_t* end);
