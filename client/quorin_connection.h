// SPDX-License-Identifier: Apache-2.0
/*
 * The client library's C++ side, over the C functions of quorin_client.h: QuorinEvent, a report
 * with std::string fields and no length limit, the quorinReadEvent that fills it, and
 * quorin::Connection.
 *
 * quorin::Connection: one connection to quorind, owned. It closes on destruction (the daemon
 * then answers what the connection still owed), moves but does not copy, and offers the client
 * library's calls as members with the same results: 0, or -1 with errno set. Events are read one
 * at a time with read(), or handed to a callback by run(). Used by one thread at a time; no
 * member throws.
 *
 *     quorin::Connection daemon;
 *     if (daemon.connect() != 0) { perror("quorind"); return 1; }
 *     int32_t id = 0;
 *     daemon.registerEvent(EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_PATH_SCOPE, "/srv/data", &id);
 *     daemon.run([&](const QuorinEvent& event) {
 *         printf("%s\n", event.path.c_str());
 *         return true;  // false ends run()
 *     });
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "quorin_client.h"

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
    std::string newPath;   // EVENT_HAS_NEW_PATH: a rename's new name, "" for the other kinds
    std::string execPath;  // EVENT_WANTS_EXEC_PATH: "" when the daemon could not find it
};

// The next report, waiting at most timeoutMs (-1: without limit); as quorinReadReport, without
// its limit on the paths' length.
QUORIN_CLIENT_API int quorinReadEvent(QuorinClient* client, QuorinEvent* event, int timeoutMs);

namespace quorin {

class QUORIN_CLIENT_API Connection {
public:
    Connection() = default;
    // Takes over a client that quorinConnect returned (null gives an unconnected object).
    explicit Connection(QuorinClient* client) noexcept : client_(client) {}
    ~Connection() { close(); }
    Connection(Connection&& other) noexcept : client_(other.release()) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the daemon at socketPath (the daemon's own socket when null), closing any
    // connection held before. errno as quorinConnect.
    int connect(const char* socketPath = nullptr);
    // Closes the connection; the object can connect again.
    void close() noexcept;
    bool connected() const noexcept { return client_ != nullptr; }
    // The socket, for poll(); -1 when not connected.
    int socket() const noexcept { return quorinSocket(client_); }
    // True when read() would return at once.
    bool hasBufferedEvents() const noexcept { return quorinHasBufferedEvents(client_); }

    int registerEvent(int32_t flags, const std::string& path, int32_t* eventId);
    int modifyEvent(int32_t eventId, int32_t flags);
    int deregisterEvent(int32_t eventId);
    // The next report, waiting at most timeoutMs (-1: without limit). errno as quorinReadEvent.
    int read(QuorinEvent* event, int timeoutMs = -1);
    // FN_AUTH_ALLOW, FN_AUTH_DENY or FN_AUTH_DEFAULT for an event's authId.
    int answer(int32_t authId, int answer);

    // Hands each report to onEvent, in order, until onEvent returns false (0), or the daemon
    // closes the connection (-1, ECONNRESET), or no report came within timeoutMs of the last
    // one (-1, ETIMEDOUT; -1 waits without limit), or the daemon dropped reports for this
    // connection (-1, EOVERFLOW: quorinDroppedReports(get()) tells how many; run() may be called
    // again). A report that does not match its flags is skipped. onEvent may answer, register and deregister through this connection.
    int run(const std::function<bool(const QuorinEvent&)>& onEvent, int timeoutMs = -1);

    // The library's handle, still owned by this object; release() gives up the ownership.
    QuorinClient* get() const noexcept { return client_; }
    QuorinClient* release() noexcept;

private:
    QuorinClient* client_ = nullptr;
};

}  // namespace quorin
