// SPDX-License-Identifier: Apache-2.0
#include "core/setting_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"

int readSettingFile(const char* path, char* text, size_t room, size_t* length)
{
    // Without blocking: a FIFO (or a device) in a setting's place must not hold the start up.
    const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        // An absent file gives 1, apart from the -1 of other failures.
        return errno == ENOENT ? 1 : -1;
    }
    struct stat status {};
    if (fstat(file.get(), &status) == -1) {
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    *length = 0;
    // A read may come back short, so this repeats until end of file or a full buffer; *length ==
    // room can mean bytes were left unread.
    while (*length < room) {
        const ssize_t got = read(file.get(), text + *length, room - *length);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        *length += static_cast<size_t>(got);
    }
    return 0;
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void trimSetting(const char* text, size_t length, size_t* start, size_t* end)
{
    *start = 0;
    while (*start < length && isBlank(text[*start])) {
        ++*start;
    }
    *end = length;
    // Stopping at *start gives blank text an empty range; " ab\n" gives start 1, end 3.
    while (*end > *start && isBlank(text[*end - 1])) {
        --*end;
    }
}

bool parseSettingNumber(const char* text, size_t length, long low, long high, long* value)
{
    if (length == 0 || length > 18) {
        return false;
    }
    long parsed = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        parsed = parsed * 10 + (text[i] - '0');
    }
    if (parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

namespace {

// kext.conf is a handful of short lines.
constexpr size_t KEXT_SETTINGS_ROOM = 16384;

bool parseSwitch(const std::string& text, bool* value)
{
    for (const char* on : {"yes", "true", "on", "1"}) {
        if (text == on) {
            *value = true;
            return true;
        }
    }
    for (const char* off : {"no", "false", "off", "0"}) {
        if (text == off) {
            *value = false;
            return true;
        }
    }
    return false;
}

std::string trimmed(const std::string& text)
{
    size_t start = 0;
    size_t end = 0;
    trimSetting(text.data(), text.size(), &start, &end);
    return text.substr(start, end - start);
}

// The setting on one line (without its end), or a description of what is wrong with it.
bool applyKextSetting(const std::string& line, KextSettings* settings, std::string* problem)
{
    const size_t split = line.find_first_of("= \t");
    const std::string name = line.substr(0, split);
    std::string value = split == std::string::npos ? std::string() : trimmed(line.substr(split));
    if (!value.empty() && value[0] == '=') {
        value = trimmed(value.substr(1));
    }
    if (name == "deadline") {
        if (!parseSettingNumber(value.data(), value.size(), KEXT_DEADLINE_MIN_MS, KEXT_DEADLINE_MAX_MS,
                                &settings->deadlineMs)) {
            *problem = "deadline \"" + value + "\" is not a number of milliseconds from " +
                       std::to_string(KEXT_DEADLINE_MIN_MS) + " to " + std::to_string(KEXT_DEADLINE_MAX_MS);
            return false;
        }
    } else if (name == "max-pending") {
        if (!parseSettingNumber(value.data(), value.size(), KEXT_PENDING_MIN, KEXT_PENDING_MAX,
                                &settings->maxPending)) {
            *problem = "max-pending \"" + value + "\" is not a count from " + std::to_string(KEXT_PENDING_MIN) +
                       " to " + std::to_string(KEXT_PENDING_MAX);
            return false;
        }
    } else if (name == "audit" || name == "verbose") {
        if (!parseSwitch(value, name == "audit" ? &settings->audit : &settings->verbose)) {
            *problem = name + " \"" + value + "\" is none of yes, no, true, false, on, off, 1, 0";
            return false;
        }
    } else {
        *problem = "unknown setting \"" + name + "\" (the settings are deadline, max-pending, audit and verbose)";
        return false;
    }
    return true;
}

}  // namespace

int loadKextSettings(const char* path, KextSettings* settings, std::string* problem)
{
    std::string text(KEXT_SETTINGS_ROOM, '\0');
    size_t length = 0;
    const int read = readSettingFile(path, text.data(), text.size(), &length);
    if (read == 1) {
        *settings = KextSettings{};
        return 0;
    }
    if (read == -1) {
        *problem = std::string(path) + ": cannot be read: " + strerror(errno);
        return -1;
    }
    if (length == text.size()) {
        *problem = std::string(path) + ": longer than " + std::to_string(KEXT_SETTINGS_ROOM) + " bytes";
        return -1;
    }
    text.resize(length);
    KextSettings fromFile;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        for (const unsigned char byte : line) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
                *problem = std::string(path) + " line " + std::to_string(number) + ": holds a control character";
                return -1;
            }
        }
        std::string what;
        if (!applyKextSetting(line, &fromFile, &what)) {
            *problem = std::string(path) + " line " + std::to_string(number) + ": " + what;
            return -1;
        }
    }
    *settings = fromFile;
    return 0;
}
