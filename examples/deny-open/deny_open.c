// SPDX-License-Identifier: Apache-2.0
/* deny-open-c FOLDER [NAME]: the C form of deny-open. Denies every open of a file called NAME
 * (default "secret.txt") below FOLDER, allows every other, and prints one line per decision.
 * Ctrl-C ends it.
 *
 * Build against the installed library with CMake (find_package(QuorinClient)) or pkg-config:
 *     cc -std=c11 deny_open.c $(pkg-config --cflags --libs quorin-client) -o deny-open-c
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <quorin/quorin_client.h>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: deny-open-c FOLDER [NAME]\n");
        return 2;
    }
    const char* folder = argv[1];
    const char* name = argc == 3 ? argv[2] : "secret.txt";

    QuorinClient* daemon = quorinConnect(NULL);
    if (daemon == NULL) {
        fprintf(stderr, "deny-open-c: cannot reach quorind: %s\n", strerror(errno));
        return 1;
    }
    /* EVENT_HAS_AUTH_ID asks the daemon to let this client decide; EVENT_PATH_SCOPE covers
     * everything below the folder. */
    const int32_t flags = EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_PROCESS | EVENT_PATH_SCOPE | EVENT_HAS_AUTH_ID;
    int32_t id = 0;
    if (quorinRegisterEvent(daemon, flags, folder, &id) != 0) {
        fprintf(stderr, "deny-open-c: cannot watch %s: %s\n", folder, strerror(errno));
        quorinClose(&daemon);
        return 1;
    }
    static QuorinReport report; /* two paths of QUORIN_PATH_MAX: not for the stack */
    while (1) {
        if (quorinReadReport(daemon, &report, -1) != 0) {
            if (errno == EPROTO || errno == ENAMETOOLONG) {
                continue; /* skipped; the connection is still fine */
            }
            fprintf(stderr, "deny-open-c: %s\n", strerror(errno));
            quorinClose(&daemon);
            return 1;
        }
        if ((report.flags & EVENT_HAS_AUTH_ID) == 0 || report.authId < 0) {
            continue;
        }
        const char* slash = strrchr(report.path, '/');
        const int deny = strcmp(slash != NULL ? slash + 1 : report.path, name) == 0;
        quorinAnswer(daemon, report.authId, deny ? FN_AUTH_DENY : FN_AUTH_ALLOW);
        printf("%s %s (pid %d)\n", deny ? "denied" : "allowed", report.path, (int)report.pid);
        fflush(stdout);
    }
}
