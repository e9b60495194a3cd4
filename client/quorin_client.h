/*
 * libquorin-client: a client of quorind over the project's codec. It connects to the daemon's
 * socket, negotiates the protocol and registers the calling process, then registers, modifies
 * and deregisters events, reads event reports and answers authorizations. One QuorinClient is
 * used by one thread at a time; it owns its socket and codec objects. Functions return 0, or -1
 * with errno set; they log nothing.
 *
 * Who may be a client: processes running as root, and members of the daemon's client group (the
 * group named in /etc/quorind/client_group; without that file, the group "quorin" when it
 * exists). The daemon judges the identity the process had when it connected. Anyone may connect;
 * an untrusted process has its registration answered -1 and is disconnected, so quorinConnect
 * fails with EACCES. To admit a non-root tool: `groupadd quorin; usermod -aG quorin USER`, then
 * start the tool from a new login of USER.
 *
 * A request that the daemon confirms waits for its confirmation; event reports that arrive
 * meanwhile are kept and handed out by quorinReadEvent in their order.
 *
 * The header stands alone (it needs only quorin_protocol.h beside it); quorin_connection.h adds
 * a small owning C++ class over these functions.
 */
#pragma once

#include <cstdint>
#include <string>

#include "quorin_protocol.h"

// The library's interface; everything else in the shared library stays private to it.
#if defined(QUORIN_CLIENT_BUILDING_SHARED)
#define QUORIN_CLIENT_API __attribute__((visibility("default")))
#else
#define QUORIN_CLIENT_API
#endif

struct QuorinClient;

// One event report, laid out by `flags`: the fields whose presence bit is clear keep -1 or "".
struct QuorinEvent {
    int32_t id = 0;        // the id quorinRegisterEvent gave
    int32_t flags = 0;     // kinds (EVENT_KIND_*) and the registration's presence bits
    int32_t authId = -1;   // EVENT_HAS_AUTH_ID: answer it with quorinAnswer
    int32_t pid = -1;      // EVENT_HAS_PROCESS
    int32_t uid = -1;      // EVENT_HAS_PROCESS: the real uid of the acting process
    int32_t device = -1;   // EVENT_HAS_DETAILS
    int32_t inode = -1;    // EVENT_HAS_DETAILS: low 32 bits
    int32_t mode = -1;     // EVENT_HAS_DETAILS
    std::string path;      // EVENT_HAS_PATH
    std::string execPath;  // EVENT_WANTS_EXEC_PATH: "" when the daemon could not find it
};

// Connects to the daemon at `socketPath` (CLIENT_SOCKET_PATH when null), sends the protocol
// version and registers the calling process. The client, or null with errno (ENOENT or
// ECONNREFUSED when the daemon is not running, EACCES when it refused the registration,
// ETIMEDOUT when it did not answer).
QUORIN_CLIENT_API QuorinClient* quorinConnect(const char* socketPath);
// Closes the connection; the daemon answers what the client still owed. Accepts null.
QUORIN_CLIENT_API void quorinClose(QuorinClient** client);
// The connected socket, for poll(); readable when quorinReadEvent may have something.
QUORIN_CLIENT_API int quorinSocket(const QuorinClient* client);
// True when reports are already buffered, so that quorinReadEvent returns without waiting.
QUORIN_CLIENT_API bool quorinHasBufferedEvents(const QuorinClient* client);

// Registers `flags` for `path`; *eventId receives the new event's id. errno: EEXIST for the same
// registration made twice, EIO when the daemon could not pass it on.
QUORIN_CLIENT_API int quorinRegisterEvent(QuorinClient* client, int32_t flags, const char* path, int32_t* eventId);
// Replaces an event's flags. errno: ENOENT for an unknown id, EIO when the daemon refused it.
QUORIN_CLIENT_API int quorinModifyEvent(QuorinClient* client, int32_t eventId, int32_t flags);
// Withdraws an event. The daemon does not answer; an unknown id makes it drop the connection.
QUORIN_CLIENT_API int quorinDeregisterEvent(QuorinClient* client, int32_t eventId);

// The next report, waiting at most timeoutMs (-1: without limit). errno: ETIMEDOUT when nothing
// came, ECONNRESET when the daemon closed the connection, EPROTO for a report that does not
// match its flags (it is skipped; the connection stays usable).
QUORIN_CLIENT_API int quorinReadEvent(QuorinClient* client, QuorinEvent* event, int timeoutMs);
// Answers an authorization: FN_AUTH_ALLOW (51), FN_AUTH_DENY (52) or FN_AUTH_DEFAULT (53).
QUORIN_CLIENT_API int quorinAnswer(QuorinClient* client, int32_t authId, int answer);
