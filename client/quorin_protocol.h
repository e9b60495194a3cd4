// SPDX-License-Identifier: Apache-2.0
/*
 * The constants a client of quorind needs: the function ids of the messages on the client socket,
 * the event flag word of registrations and reports, the client protocol's version and results,
 * and the socket's path. The daemon uses the same values; the ids and flags that only the daemon
 * and the kernel extension exchange live in the daemon's own constants header.
 *
 * Plain C (C99 and later, and any C++): each constant is a macro of a fixed-width type, usable in
 * `case` labels and constant expressions in both languages. Stands alone.
 */
#ifndef QUORIN_PROTOCOL_H
#define QUORIN_PROTOCOL_H

#include <stdint.h>

/* Function ids of messages on the client socket (the kernel channel uses the same ids). */
#define FN_PROTOCOL ((int16_t)2)
#define FN_REGISTER_CLIENT ((int16_t)4)
#define FN_REGISTER_EVENT ((int16_t)6)
#define FN_MODIFY_EVENT ((int16_t)7)
#define FN_EVENT ((int16_t)8)
#define FN_DEREGISTER_EVENT ((int16_t)9)
#define FN_CONFIRMATION ((int16_t)10)
/* The daemon's state, for quorinctl: no value; answered by FN_STATUS strings, one a line, then
 * an FN_STATUS int, their number (-1 alone for a client that may not ask). */
#define FN_STATUS ((int16_t)20)
/* From the daemon to a client that reads its reports more slowly than they come and asks for no
 * authorizations: an int, how many reports the daemon dropped for it since its last such message.
 * It comes once the client has caught up, before the next report it receives. A client that asks
 * for authorizations is not kept waiting for: it is disconnected instead. */
#define FN_REPORTS_DROPPED ((int16_t)21)
/* The answers to an authorization (quorinAnswer). */
#define FN_AUTH_ALLOW ((int16_t)51)
#define FN_AUTH_DENY ((int16_t)52)
#define FN_AUTH_DEFAULT ((int16_t)53)

/* The event flag word of registrations and reports: the kinds... */
#define EVENT_KIND_MASK ((int32_t)0x3ff)
#define EVENT_KIND_OPEN ((int32_t)0x01)
#define EVENT_KIND_READ ((int32_t)0x02)
#define EVENT_KIND_WRITE ((int32_t)0x04)
#define EVENT_KIND_CLOSE_WRITE ((int32_t)0x08)
#define EVENT_KIND_EXEC ((int32_t)0x10)
/* The changes of names and attributes, for files and folders alike: an entry made (a file
 * created, a folder made, a link or symbolic link made), an entry removed, an entry renamed (one
 * report with the old name as its path and the new one as its new path, EVENT_HAS_NEW_PATH), the
 * attributes changed (mode, owner, times, extended attributes), and a file closed that was not
 * written. A rename reaches a registration by either name. */
#define EVENT_KIND_CREATE ((int32_t)0x20)
#define EVENT_KIND_DELETE ((int32_t)0x40)
#define EVENT_KIND_RENAME ((int32_t)0x80)
#define EVENT_KIND_ATTRIB ((int32_t)0x100)
#define EVENT_KIND_CLOSE_NOWRITE ((int32_t)0x200)
#define EVENT_KINDS_NAMESPACE                                                                      \
    (EVENT_KIND_CREATE | EVENT_KIND_DELETE | EVENT_KIND_RENAME | EVENT_KIND_ATTRIB |               \
     EVENT_KIND_CLOSE_NOWRITE)
/* The kinds for which the kernel extension asks for an authorization: the others are reported
 * after they happened. */
#define EVENT_KINDS_AUTHORIZABLE (EVENT_KIND_OPEN | EVENT_KIND_READ | EVENT_KIND_EXEC)
/* ...and the presence and option bits. A report carries the fields whose bit its registration
 * set. EVENT_HAS_AUTH_ID is the one that makes the daemon ask this client: without it a client
 * receives reports of the authorizable kinds but is never asked to answer. EVENT_PATH_SCOPE widens a registration
 * from the path itself to everything below it (the path names a folder). */
/* A report's list: id, flags, then each field whose bit is set, in this order: authId; pid, uid
 * (EVENT_HAS_PROCESS); device, inode, mode (EVENT_HAS_DETAILS); path; new path
 * (EVENT_HAS_NEW_PATH: a rename's new name, "" for the other kinds); executable path. */
#define EVENT_HAS_NEW_PATH ((int32_t)0x01000000)
#define EVENT_WANTS_EXEC_PATH ((int32_t)0x02000000)
#define EVENT_HAS_DETAILS ((int32_t)0x04000000)
#define EVENT_HAS_PATH ((int32_t)0x08000000)
#define EVENT_HAS_PROCESS ((int32_t)0x10000000)
#define EVENT_PATH_SCOPE ((int32_t)0x20000000)
#define EVENT_HAS_AUTH_ID ((int32_t)0x40000000)
/* The presence and option bits that a client's flag word carries into its reports. */
#define EVENT_CLIENT_BITS ((int32_t)0x7f000000)

/* Client protocol. */
#define PROTOCOL_VERSION ((uint8_t)1)
#define RESULT_DUPLICATE ((int32_t)-37)

#define CLIENT_SOCKET_PATH "/var/run/com.halvane.quorind.socket"

#endif /* QUORIN_PROTOCOL_H */
