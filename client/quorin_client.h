// SPDX-License-Identifier: Apache-2.0
/*
 * libquorin-client: a client of quorind over the project's codec, callable from C and C++. It
 * connects to the daemon's socket, negotiates the protocol and registers the calling process,
 * then registers, modifies and deregisters events, reads event reports and answers
 * authorizations. One QuorinClient is used by one thread at a time; it owns its socket and codec
 * objects. Functions return 0, or -1 with errno set; they log nothing.
 *
 * Who may be a client: processes running as root, and members of the daemon's client group (the
 * group named in /etc/quorind/client_group; without that file, the group "quorin" when it
 * exists). The daemon judges the identity the process had when it connected. Anyone may connect;
 * an untrusted process has its registration answered -1 and is disconnected, so quorinConnect
 * fails with EACCES. To admit a non-root tool: `groupadd quorin; usermod -aG quorin USER`, then
 * start the tool from a new login of USER.
 *
 * To be asked for authorizations a registration sets EVENT_HAS_AUTH_ID beside one of the
 * authorizable kinds (EVENT_KINDS_AUTHORIZABLE); every report that carries an authId >= 0 must
 * then be answered with quorinAnswer. EVENT_PATH_SCOPE watches everything below a folder; to
 * watch only a folder's direct children, register the folder with EVENT_PATH_SCOPE and keep the
 * reports whose path's parent is the folder (answering the others FN_AUTH_DEFAULT).
 *
 * A request that the daemon confirms waits for its confirmation; event reports that arrive
 * meanwhile are kept and handed out by quorinReadReport in their order.
 *
 * Plain C11 (and any C++): the header stands alone beside quorin_protocol.h. quorin_connection.h
 * adds, for C++, the report with std::string fields and a small owning class over these functions.
 * The manual page is quorin_client(3).
 */
#ifndef QUORIN_CLIENT_H
#define QUORIN_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "quorin_protocol.h"

/* The library's interface; everything else in the shared library stays private to it. */
#if defined(QUORIN_CLIENT_BUILDING_SHARED)
#define QUORIN_CLIENT_API __attribute__((visibility("default")))
#else
#define QUORIN_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorinClient QuorinClient;

/* The room of a report's path and executable path, the final NUL included. */
#define QUORIN_PATH_MAX 4096

/* One event report, laid out by `flags`: the fields whose presence bit is clear hold -1 or "". */
typedef struct QuorinReport {
    int32_t id;                      /* the id quorinRegisterEvent gave */
    int32_t flags;                   /* kinds (EVENT_KIND_*) and the registration's presence bits */
    int32_t authId;                  /* EVENT_HAS_AUTH_ID: answer it with quorinAnswer; -1: none */
    int32_t pid;                     /* EVENT_HAS_PROCESS */
    int32_t uid;                     /* EVENT_HAS_PROCESS: the real uid of the acting process */
    int32_t device;                  /* EVENT_HAS_DETAILS */
    int32_t inode;                   /* EVENT_HAS_DETAILS: low 32 bits */
    int32_t mode;                    /* EVENT_HAS_DETAILS */
    char path[QUORIN_PATH_MAX];      /* EVENT_HAS_PATH */
    char execPath[QUORIN_PATH_MAX];  /* EVENT_WANTS_EXEC_PATH: "" when the daemon could not find it */
    /* EVENT_HAS_NEW_PATH: a rename's new name, "" for the other kinds. Written only when the
     * report's flags hold that bit, so that a program built before the field existed, which never
     * asks for it, keeps working with the smaller report it allocates. */
    char newPath[QUORIN_PATH_MAX];
} QuorinReport;

/* Connects to the daemon at `socketPath` (CLIENT_SOCKET_PATH when null), sends the protocol
 * version and registers the calling process. The client, or null with errno (ENOENT or
 * ECONNREFUSED when the daemon is not running, EACCES when it refused the registration,
 * ETIMEDOUT when it did not answer). */
QUORIN_CLIENT_API QuorinClient* quorinConnect(const char* socketPath);
/* Closes the connection and sets *client to null; the daemon answers what the client still
 * owed. Accepts null. */
QUORIN_CLIENT_API void quorinClose(QuorinClient** client);
/* The connected socket, for poll(); readable when quorinReadReport may have something. */
QUORIN_CLIENT_API int quorinSocket(const QuorinClient* client);
/* True when reports are already buffered, so that quorinReadReport returns without waiting. */
QUORIN_CLIENT_API bool quorinHasBufferedEvents(const QuorinClient* client);

/* Registers `flags` for `path`; *eventId receives the new event's id. errno: EEXIST for the same
 * registration made twice, EIO when the daemon could not pass it on. */
QUORIN_CLIENT_API int quorinRegisterEvent(QuorinClient* client, int32_t flags, const char* path, int32_t* eventId);
/* Replaces an event's flags. errno: ENOENT for an unknown id, EIO when the daemon refused it. */
QUORIN_CLIENT_API int quorinModifyEvent(QuorinClient* client, int32_t eventId, int32_t flags);
/* Withdraws an event. errno: ENOENT for an id this connection did not register or has withdrawn
 * already (nothing is sent, and the connection stays usable: the daemon, which confirms no
 * withdrawal, would drop a connection that names such an id). */
QUORIN_CLIENT_API int quorinDeregisterEvent(QuorinClient* client, int32_t eventId);

/* The next report, waiting at most timeoutMs (-1: without limit). errno: ETIMEDOUT when nothing
 * came, ECONNRESET when the daemon closed the connection, EPROTO for a report that does not
 * match its flags (it is skipped), ENAMETOOLONG for one whose path or executable path does not
 * fit QUORIN_PATH_MAX (it is skipped, and an authorization it carried is answered
 * FN_AUTH_DEFAULT), EOVERFLOW when the daemon dropped reports for this client because it read
 * them too slowly (quorinDroppedReports tells how many; the reports after them follow); after
 * any of these the connection stays usable. */
QUORIN_CLIENT_API int quorinReadReport(QuorinClient* client, QuorinReport* report, int timeoutMs);
/* After quorinReadReport failed with EOVERFLOW: how many reports the daemon dropped at that
 * point. A client that asks for no authorizations is never disconnected for reading slowly; past
 * the daemon's bound its reports are dropped, and it learns how many once it has caught up. */
QUORIN_CLIENT_API int64_t quorinDroppedReports(const QuorinClient* client);
/* Answers an authorization: FN_AUTH_ALLOW (51), FN_AUTH_DENY (52) or FN_AUTH_DEFAULT (53).
 * errno: EINVAL for another answer. */
QUORIN_CLIENT_API int quorinAnswer(QuorinClient* client, int32_t authId, int answer);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_CLIENT_H */
