#include "core/log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// strftime's "%b %e %T" is 15 characters in the C locale; the rest is headroom.
constexpr size_t kStampRoom = 50;

}  // namespace

namespace detail {
time_t (*logClock)(time_t*) = time;
}  // namespace detail

void logLine(FILE* stream, const char* format, ...)
{
    const size_t formatLength = strlen(format);
    char* line = static_cast<char*>(malloc(formatLength + kStampRoom));
    if (line == nullptr) {
        return;  // Dropped: the line is never written through a missing buffer.
    }

    time_t now = detail::logClock(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[kStampRoom];
    if (strftime(stamp, sizeof stamp, "%b %e %T", &local) == 0) {
        stamp[0] = '\0';
    }

    // The stamp becomes part of the format; it holds no '%', so it prints as literal text, and
    // the caller's arguments are only ever substituted, never interpreted.
    snprintf(line, formatLength + kStampRoom, "%s %s", stamp, format);

    va_list arguments;
    va_start(arguments, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(stream, line, arguments);
#pragma GCC diagnostic pop
    va_end(arguments);
    free(line);
}
