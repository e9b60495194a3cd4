// SPDX-License-Identifier: Apache-2.0
/*
 * The client service's state as one snapshot, and its two renderings in the same words: the
 * lines of the state dump (SIGUSR1, into the daemon's log) and the lines of the answer to
 * FN_STATUS (quorinctl status). takeServiceStatus runs with registryLock held; the rest is
 * stateless and runs on any thread.
 *
 * The answer to FN_STATUS: one FN_STATUS message of a string per line, then one FN_STATUS of an
 * int, the number of lines. Each line is a word (version, daemon, kernel, client, registration,
 * registrations, counters, bounds) and then fields NAME=VALUE separated by one space; a value
 * carries every byte outside '!' to '~' (and the backslash) as \xNN, so that no value holds a
 * space or ends a line.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ambassador/service.h"
#include "core/kernel_port.h"

namespace ambassador {

// The most registrations a snapshot names one by one, for quorinctl and for the state dump; the
// rest are counted.
inline constexpr size_t STATUS_REGISTRATIONS = 1000;
inline constexpr size_t DUMPED_REGISTRATIONS = 100;

struct ClientStatus {
    int32_t slot = 0;
    int32_t pid = 0;
    uid_t uid = 0;
    std::string program;  // the executable of its process; empty when it cannot be read
    bool registered = false;
    size_t registrations = 0;
    size_t owed = 0;  // authorizations it owes
    size_t waiting = 0;  // bytes its outbox holds
};

struct RegistrationStatus {
    int32_t id = 0;
    int32_t flags = 0;  // merged over its clients' registrations
    std::vector<int32_t> clientPids;
    std::string path;
};

struct ServiceStatus {
    int32_t daemonPid = 0;
    gid_t clientGroup = 0;  // NO_CLIENT_GROUP: root only
    bool kernelKnown = false;
    KernelPortState::View kernel;
    std::vector<ClientStatus> clients;  // trusted ones
    size_t untrustedNow = 0;
    int64_t untrustedEnded = 0;
    std::vector<RegistrationStatus> registrations;  // at most the bound, by id
    size_t registrationCount = 0;                   // with the kernel side, all of them
    size_t clientRegistrations = 0;                 // of every client together
    size_t openAuthorizations = 0;
    ServiceCounters counters;
    int64_t debtsPastBound = 0;
    int64_t debtsExpired = 0;
    int64_t debtsRemovedClients = 0;
    size_t outboxBytes = 0;
    int64_t outboxesRefused = 0;
    int64_t registrationsRefused = 0;
    size_t waitingDeliveries = 0;  // reports waiting in the daemon for clients past their debt bound
    int64_t waitingRefused = 0;
};

// `asking`: the client that asks for the state (quorinctl), left out of the clients; null for none.
ServiceStatus takeServiceStatus(Ambassador* service, size_t registrationsListed, const ClientRecord* asking = nullptr)
    REQUIRES(service->registryLock);

// The flag word in words, joined by ',': the kinds (open, read, write, close-write, exec, create,
// delete, rename, attrib, close-nowrite), then the options (new-path, exec-path, details, path,
// process, subtree, authorizations); bits of neither as one 0x number. "none" for 0.
std::string eventFlagWords(int32_t flags);
// A name as one line can carry it: bytes outside printable ASCII, and the backslash, as \xNN.
std::string printableName(const std::string& name);

// The lines of the state dump, each the text of one log line after its "[quorind] INFO: ", line end
// included.
std::vector<std::string> statusLogLines(const ServiceStatus& status);
// The lines of the answer to FN_STATUS, without line ends.
std::vector<std::string> statusWireLines(const ServiceStatus& status);

}  // namespace ambassador
