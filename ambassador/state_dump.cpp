// The client service's part of the state dump (SIGUSR1): one block of lines with its clients,
// registrations, pending authorizations and counters, taken under registryLock at one moment.

#include <cstdio>
#include <string>

#include "ambassador/service.h"
#include "core/log.h"

namespace ambassador {

namespace {

// The most registrations the dump names one by one; the rest are counted.
constexpr size_t DUMPED_REGISTRATIONS = 100;

// A path as a log line can carry it: bytes that are not printable ASCII (and the backslash) as
// \xNN, so that no name can forge a line or drive a terminal.
std::string printable(const std::string& path)
{
    std::string text;
    for (const unsigned char c : path) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

}  // namespace

}  // namespace ambassador

using namespace ambassador;

void logAmbassadorState(Ambassador* service)
{
    PLockGuard guard(service->registryLock);
    size_t clients = 0;
    for (const auto& client : service->registries.clientSlots) {
        clients += client != nullptr ? 1 : 0;
    }
    logLine(stderr, "[quorind] INFO (%d): state: %zu clients, %zu registrations, %zu authorizations pending\n",
            __LINE__, clients, service->registries.kernelRegistrations.size(), service->openAuthorizations.size());
    for (const auto& client : service->registries.clientSlots) {
        if (client == nullptr) {
            continue;
        }
        logLine(stderr,
                "[quorind] INFO (%d): client %d: pid %d uid %u%s%s, %zu events, %zu authorizations owed, %zu bytes waiting\n",
                __LINE__, client->slot, client->peerPid, static_cast<unsigned>(client->peerUid),
                client->registered ? ", registered" : "", client->trusted ? "" : ", not trusted", client->events.size(),
                client->pendingAuthIds.size(), client->outbox->waiting());
    }
    size_t named = 0;
    for (const auto& entry : service->registries.kernelRegistrations) {
        if (named++ == DUMPED_REGISTRATIONS) {
            break;
        }
        const KernelRegistration* registration = entry.second.get();
        logLine(stderr, "[quorind] INFO (%d): registration %d: flags 0x%x, %zu events, path %s\n", __LINE__,
                registration->id, static_cast<unsigned>(registration->flags), registration->events.size(),
                printable(registration->path).c_str());
    }
    if (service->registries.kernelRegistrations.size() > DUMPED_REGISTRATIONS) {
        logLine(stderr, "[quorind] INFO (%d): and %zu registrations more\n", __LINE__,
                service->registries.kernelRegistrations.size() - DUMPED_REGISTRATIONS);
    }
    const ServiceCounters counters = service->counters;
    logLine(stderr,
            "[quorind] INFO (%d): counters: %lld reports relayed, %lld authorizations asked, answered by clients "
            "%lld allow %lld deny %lld default, %lld answered by default, %lld clients removed\n",
            __LINE__, static_cast<long long>(counters.reportsRelayed), static_cast<long long>(counters.authorizationsAsked),
            static_cast<long long>(counters.answers[0]), static_cast<long long>(counters.answers[1]),
            static_cast<long long>(counters.answers[2]), static_cast<long long>(counters.defaulted),
            static_cast<long long>(counters.removedClients));
}
