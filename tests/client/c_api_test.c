// SPDX-License-Identifier: Apache-2.0
/* The client library's public header as a C11 program sees it: it compiles with -std=c11
 * -pedantic, its constants are constant expressions of the right values and types, and the
 * functions link with C names against the shared library. Run: a daemon-less socket path makes
 * quorinConnect fail with ENOENT, null arguments fail with EINVAL, and a report's fields fit. */
#include <quorin/quorin_client.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

_Static_assert(FN_EVENT == 8 && FN_CONFIRMATION == 10 && FN_REPORTS_DROPPED == 21, "function ids");
_Static_assert(FN_AUTH_ALLOW == 51 && FN_AUTH_DENY == 52 && FN_AUTH_DEFAULT == 53, "answers");
_Static_assert(EVENT_HAS_AUTH_ID == 0x40000000 && EVENT_PATH_SCOPE == 0x20000000, "flag bits");
_Static_assert(EVENT_KINDS_AUTHORIZABLE == (EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_KIND_EXEC), "kinds");
_Static_assert(sizeof(FN_EVENT) == sizeof(int16_t) && sizeof(EVENT_HAS_PATH) == sizeof(int32_t), "types");
_Static_assert(sizeof(((QuorinReport*)0)->path) == QUORIN_PATH_MAX, "path room");

static int failures = 0;

static void expect(int condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "c_api_test: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    /* A switch on the answers compiles: the constants are integer constant expressions. */
    int answer = FN_AUTH_DENY;
    switch (answer) {
    case FN_AUTH_ALLOW:
    case FN_AUTH_DEFAULT:
        expect(0, "switch on FN_AUTH_DENY took another case");
        break;
    case FN_AUTH_DENY:
        break;
    default:
        expect(0, "switch on FN_AUTH_DENY took no case");
    }

    errno = 0;
    QuorinClient* client = quorinConnect("/nonexistent/quorind.socket");
    expect(client == NULL && errno == ENOENT, "quorinConnect to a missing socket is not ENOENT");
    quorinClose(&client);
    quorinClose(NULL);
    expect(quorinSocket(NULL) == -1, "quorinSocket(NULL) is not -1");
    expect(!quorinHasBufferedEvents(NULL), "quorinHasBufferedEvents(NULL) is true");

    QuorinReport report;
    memset(&report, 0, sizeof report);
    errno = 0;
    expect(quorinReadReport(NULL, &report, 0) == -1 && errno == EINVAL, "quorinReadReport(NULL) is not EINVAL");
    expect(quorinAnswer(NULL, 1, 7) == -1 && errno == EINVAL, "quorinAnswer with a bad answer is not EINVAL");
    expect(quorinDroppedReports(NULL) == 0, "quorinDroppedReports(NULL) is not 0");

    if (failures == 0) {
        printf("c_api_test: the C interface is fine\n");
    }
    return failures == 0 ? 0 : 1;
}
