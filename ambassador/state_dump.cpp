// SPDX-License-Identifier: Apache-2.0
// The client service's part of the state dump (SIGUSR1): one block of lines with its clients,
// registrations, pending authorizations and counters, taken under registryLock at one moment and
// written once the lock is released.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ambassador/client_debts.h"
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

// Formats one line of the snapshot.
void addLine(std::vector<std::string>* lines, const char* format, ...) __attribute__((format(printf, 2, 3)));
void addLine(std::vector<std::string>* lines, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    lines->push_back(std::move(text));
}

}  // namespace

}  // namespace ambassador

using namespace ambassador;

void logAmbassadorState(Ambassador* service)
{
    // The snapshot is taken under the lock as text; it is written after the lock is released, so
    // a slow log stream holds up no client.
    std::vector<std::string> lines;
    {
        PLockGuard guard(service->registryLock);
        size_t clients = 0;
        size_t untrusted = 0;
        for (const auto& client : service->registries.clientSlots) {
            clients += client != nullptr ? 1 : 0;
            untrusted += client != nullptr && !client->trusted ? 1 : 0;
        }
        addLine(&lines, "[quorind] INFO (%d): state: %zu clients, %zu registrations, %zu authorizations pending\n",
                __LINE__, clients, service->registries.kernelRegistrations.size(), service->openAuthorizations.size());
        for (const auto& client : service->registries.clientSlots) {
            // Untrusted connections are counted, not listed: there may be many, and they hold nothing.
            if (client == nullptr || !client->trusted) {
                continue;
            }
            addLine(&lines,
                    "[quorind] INFO (%d): client %d: pid %d uid %u%s, %zu events, %zu authorizations owed, %zu bytes waiting\n",
                    __LINE__, client->slot, client->peerPid, static_cast<unsigned>(client->peerUid),
                    client->registered ? ", registered" : "", client->events.size(),
                    owedAuthorizations(service, client.get()), client->outbox->waiting());
        }
        addLine(&lines, "[quorind] INFO (%d): %zu untrusted connections, %lld refused or ended since the start\n", __LINE__,
                untrusted, static_cast<long long>(service->untrustedPeers.ended));
        size_t named = 0;
        for (const auto& entry : service->registries.kernelRegistrations) {
            if (named++ == DUMPED_REGISTRATIONS) {
                break;
            }
            const KernelRegistration* registration = entry.second.get();
            addLine(&lines, "[quorind] INFO (%d): registration %d: flags 0x%x, %zu events, path %s\n", __LINE__,
                    registration->id, static_cast<unsigned>(registration->flags), registration->events.size(),
                    printable(registration->path).c_str());
        }
        if (service->registries.kernelRegistrations.size() > DUMPED_REGISTRATIONS) {
            addLine(&lines, "[quorind] INFO (%d): and %zu registrations more\n", __LINE__,
                    service->registries.kernelRegistrations.size() - DUMPED_REGISTRATIONS);
        }
        const ServiceCounters counters = service->counters;
        addLine(&lines,
                "[quorind] INFO (%d): counters: %lld reports relayed, %lld authorizations asked, answered by clients "
                "%lld allow %lld deny %lld default, %lld answered by default, %lld clients removed\n",
                __LINE__, static_cast<long long>(counters.reportsRelayed),
                static_cast<long long>(counters.authorizationsAsked), static_cast<long long>(counters.answers[0]),
                static_cast<long long>(counters.answers[1]), static_cast<long long>(counters.answers[2]),
                static_cast<long long>(counters.defaulted), static_cast<long long>(counters.removedClients));
        addLine(&lines,
                "[quorind] INFO (%d): debts: %lld authorizations waited past a client's bound, %lld ended at their "
                "deadline, %lld clients removed for letting them pass it\n",
                __LINE__, static_cast<long long>(service->debts.pastBound),
                static_cast<long long>(service->debts.expired), static_cast<long long>(service->debts.removedClients));
        addLine(&lines,
                "[quorind] INFO (%d): totals: %zu bytes waiting for clients (at most %zu), %zu registrations (at most "
                "%zu); %lld clients removed past the bytes bound, %lld registrations refused past theirs; %zu reports "
                "waiting for their clients (at most %zu), %lld not let wait past that\n",
                __LINE__, service->totals.outboxBytes, OUTBOX_TOTAL_LIMIT, service->registries.clientEvents.size(),
                REGISTRATIONS_TOTAL_LIMIT, static_cast<long long>(service->totals.outboxes.refused),
                static_cast<long long>(service->totals.registrations.refused), service->totals.waitingDeliveries,
                WAITING_TOTAL_LIMIT, static_cast<long long>(service->totals.waiting.refused));
    }
    for (const std::string& line : lines) {
        logLine(stderr, "%s", line.c_str());
    }
}
