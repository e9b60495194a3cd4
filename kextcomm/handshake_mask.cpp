// SPDX-License-Identifier: Apache-2.0
// The handshake mask setting: a key shared with the kernel extension, so its value is never
// written to the log, whatever happens.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/protocol.h"
#include "core/setting_file.h"
#include "kextcomm/kext_comm.h"

namespace {

// One number and surrounding white space fit easily; a longer file is no setting of ours.
constexpr size_t SETTING_ROOM = 128;


int digitValue(char c, unsigned base)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (base == 16 && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (base == 16 && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Exactly one unsigned 32-bit number, "0x"/"0X" then hex digits or decimal digits alone, with
// white space around it and nothing else. No sign, no other base.
bool parseMask(const char* text, size_t length, uint32_t* mask)
{
    size_t start = 0;
    size_t end = 0;
    trimSetting(text, length, &start, &end);
    unsigned base = 10;
    if (end - start > 2 && text[start] == '0' && (text[start + 1] == 'x' || text[start + 1] == 'X')) {
        base = 16;
        start += 2;
    }
    if (start == end) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = start; i < end; ++i) {
        const int digit = digitValue(text[i], base);
        if (digit < 0) {
            return false;
        }
        value = value * base + static_cast<unsigned>(digit);
        if (value > UINT32_MAX) {
            return false;
        }
    }
    *mask = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

int loadHandshakeMask(const char* path, uint32_t* mask)
{
    char text[SETTING_ROOM];
    size_t length = 0;
    const int read = readSettingFile(path, text, sizeof text, &length);
    if (read == 1) {
        *mask = DEFAULT_HANDSHAKE_MASK;
        return 0;
    }
    if (read == -1) {
        QUORIND_ERROR("couldn't read handshake mask setting %s: %s\n", path, strerror(errno));
        return -1;
    }
    uint32_t value = 0;
    if (length == sizeof text || !parseMask(text, length, &value)) {
        QUORIND_ERROR("handshake mask setting %s is not one number (hex with 0x, or decimal)\n", path);
        return -1;
    }
    *mask = value;
    return 0;
}
