// SPDX-License-Identifier: Apache-2.0
// quorin-kext: the kernel-extension stand-in's command line.

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/protocol.h"
#include "core/setting_file.h"
#include "kext/authorizations.h"
#include "kext/standin.h"
#include "platform/kernel_control.h"

namespace {

// Goes to the stream the caller picks: standard output for --help, which succeeds, and standard
// error for a command line that is refused.
void printUsage(FILE* stream)
{
    // The arguments after the text fill its placeholders strictly in order, so an edit to the text
    // must keep both in step. The deadline's count is cast because its integer type depends on the
    // duration's, while %lld needs a long long.
    fprintf(stream,
            "usage: quorin-kext [--pid-file PATH] [--ready-fd FD] [--max-pending N] [--deadline MS]\n"
            "                   [--audit] [--verbose] [--log-file PATH] [EXTENSION]\n"
            "Serves the kernel control \"%s\" on fanotify until SIGTERM, at the socket file\n"
            "%s/%s%s, which only root may reach; SIGHUP reopens the log.\n"
            "  --pid-file PATH   write the process id to PATH once the control listens\n"
            "  --ready-fd FD     write one byte to FD once the control listens, then close it\n"
            "  --max-pending N   at most N permission events wait for answers (default %zu,\n"
            "                    from %ld to %ld);\n"
            "                    further ones wait unread until answers or deadlines free room\n"
            "  --deadline MS     a permission event that the daemon has not answered within MS\n"
            "                    milliseconds of being asked is allowed and logged (default %lld,\n"
            "                    from %ld to %ld): while an authorizing client is stopped or\n"
            "                    hung, every open it watches waits this long\n"
            "  --audit           count the answers to each authorization asked and log at exit:\n"
            "                    \"audit: asked N, answered once A, answered more than once D,\n"
            "                    unanswered U, allowed at deadline T\"; an answer after the\n"
            "                    deadline still counts for its id, which then is in T as well\n"
            "  --verbose         log every registration and report\n"
            "  --log-file PATH   the file standard error is opened on (by kextload): SIGHUP opens\n"
            "                    it again by this name, after a rotation\n",
            KEXT_CONTROL_NAME, CONTROL_DIRECTORY, KEXT_CONTROL_NAME, CONTROL_SOCKET_SUFFIX, DEFAULT_PENDING_CAPACITY,
            KEXT_PENDING_MIN, KEXT_PENDING_MAX,
            static_cast<long long>(AUTHORIZATION_DEADLINE.count()), KEXT_DEADLINE_MIN_MS, KEXT_DEADLINE_MAX_MS);
}

// The bounds go to the parser with the text, so main's casts only ever see a number it has
// accepted.
bool parseCount(const char* text, long low, long high, long* value)
{
    return parseSettingNumber(text, strlen(text), low, high, value);
}

// The value of an option, or its line: what is wrong and what it accepts.
bool optionValue(const char* name, const char* text, long low, long high, const char* unit, long* value)
{
    if (parseCount(text, low, high, value)) {
        return true;
    }
    // With the text "x" refused for --ready-fd, this reads "quorin-kext: bad descriptor: x (a
    // descriptor from 0 to 1048576)". The caller then exits with 1 and leaves `value` unused.
    fprintf(stderr, "quorin-kext: bad %s: %s (%s from %ld to %ld)\n", name, text, unit, low, high);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    StandInOptions options;
    options.controlName = KEXT_CONTROL_NAME;
    options.maskFile = HANDSHAKE_MASK_FILE;

    // The letters are what getopt_long returns for the switch below, not short options: only "h"
    // is in its short list, so -p is refused while --pid-file works. The row of zeros ends the
    // table.
    static const option longOptions[] = {
        {"pid-file", required_argument, nullptr, 'p'},
        {"ready-fd", required_argument, nullptr, 'r'},
        {"max-pending", required_argument, nullptr, 'm'},
        {"deadline", required_argument, nullptr, 'd'},
        {"audit", no_argument, nullptr, 'a'},
        {"verbose", no_argument, nullptr, 'v'},
        {"log-file", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int choice = 0;
    // Shared by the numeric options: each case copies it out before the next option is parsed.
    long value = 0;
    while ((choice = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1) {
        switch (choice) {
        case 'p':
            options.pidFile = optarg;
            break;
        case 'r':
            // Only the number's range is checked here, not that the descriptor is open. The upper
            // bound, 1048576, fits an int, so the cast below loses nothing.
            if (!optionValue("descriptor", optarg, 0, 1 << 20, "a descriptor", &value)) {
                return 1;
            }
            options.readyFd = static_cast<int>(value);
            break;
        case 'm':
            if (!optionValue("count", optarg, KEXT_PENDING_MIN, KEXT_PENDING_MAX, "a count", &value)) {
                return 1;
            }
            options.maxPending = static_cast<size_t>(value);
            break;
        case 'd':
            if (!optionValue("deadline", optarg, KEXT_DEADLINE_MIN_MS, KEXT_DEADLINE_MAX_MS, "milliseconds", &value)) {
                return 1;
            }
            options.deadline = std::chrono::milliseconds(value);
            break;
        case 'a':
            options.audit = true;
            break;
        case 'v':
            options.verbose = true;
            break;
        case 'l':
            options.logFile = optarg;
            break;
        case 'h':
            printUsage(stdout);
            return 0;
        // An unknown option or a missing argument: getopt_long has already printed what was wrong,
        // and the usage follows it.
        default:
            printUsage(stderr);
            return 1;
        }
    }
    // The extension's path names what the daemon loads; on Linux the stand-in is that extension.
    if (argc - optind > 1) {
        // getopt_long moves operands behind the options, so optind is the first of them. "--audit
        // A" leaves 3 - 2 = 1, which is accepted and not read; "--audit A B" leaves 2 and is
        // refused.
        printUsage(stderr);
        return 1;
    }
    return runStandIn(options);
}
