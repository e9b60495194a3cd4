// SPDX-License-Identifier: Apache-2.0
#include "kext/standin_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

void prepareStandInLog()
{
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
}

void standInLog(const char* level, const char* format, ...)
{
    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(stamp, sizeof stamp, "%b %e %T", &local) == 0) {
        stamp[0] = '\0';
    }

    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    // One fprintf per line, so that lines of different threads never interleave.
    fprintf(stderr, "%s [quorin-kext] %s: %s\n", stamp, level, message);
}
