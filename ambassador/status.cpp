// SPDX-License-Identifier: Apache-2.0
// The client service's state as one snapshot, rendered for the log (the state dump) and for
// quorinctl (the answer to FN_STATUS), in the same words.

#include "ambassador/status.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "ambassador/client_debts.h"
#include "ambassador/client_trust.h"
#include "ambassador/total_bounds.h"
#include "client/quorin_protocol.h"
#include "core/protocol.h"
#include "platform/process_path.h"

namespace ambassador {

namespace {

// Copies the service's live state into a plain ServiceStatus value, then renders that value as
// text. takeServiceStatus is the step that walks the shared records and needs registryLock;
// statusLogLines and statusWireLines work from its copy, so they can run after the lock is
// released. The log form is prose with line ends, the wire form NAME=VALUE fields without them.
// Both take flag words from eventFlagWords and pids from pidList, but paths and program names pass
// through printableName for the log and the stricter fieldValue for the wire.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up `arguments`, so the writing pass needs its own copy, taken before
    // the first vsnprintf runs.
    va_list again;
    va_copy(again, arguments);
    // With a null buffer of size 0 nothing is written; the result is the length the text needs,
    // without its terminator.
    const int length = vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    // vsnprintf returns a negative number on failure. It must not reach the cast, which would turn
    // it into a huge size; the text is then empty.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is for the terminator, which lands on the one the string already keeps behind
    // its last character.
    vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// A value of a status line: no space, no line end, no backslash but its own escapes.
std::string fieldValue(const std::string& value)
{
    std::string text;
    // Unsigned, so that a byte from 0x80 up stays positive: 0xc3 is written as \xc3, where a
    // negative char would widen to ffffffc3.
    for (const unsigned char c : value) {
        // The space is excluded too, unlike in printableName, because spaces separate the fields
        // of a wire line: "/tmp/a b" becomes "/tmp/a\x20b".
        if (c > 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            // An escape is four characters and a terminator, so eight bytes hold it.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    // An empty value is written as "-", so that NAME= is not followed by nothing.
    return text.empty() ? std::string("-") : text;
}

std::string pidList(const std::vector<int32_t>& pids)
{
    std::string text;
    for (const int32_t pid : pids) {
        // Pids 12 and 40 give "12,40". An empty list gives an empty text; statusWireLines puts "-"
        // in its place itself.
        text += (text.empty() ? "" : ",") + std::to_string(pid);
    }
    return text;
}

long long ll(int64_t value)
{
    // int64_t is long on some platforms and long long on others, while %lld takes long long only;
    // the format attribute on formatted has the compiler check this.
    return static_cast<long long>(value);
}

}  // namespace

std::string eventFlagWords(int32_t flags)
{
    struct Named {
        int32_t bit;
        const char* word;
    };
    // The order of this table is the order of the words in the output, whatever the values of the
    // bits.
    static constexpr Named NAMES[] = {
        {EVENT_KIND_OPEN, "open"},         {EVENT_KIND_READ, "read"},       {EVENT_KIND_WRITE, "write"},
        {EVENT_KIND_CLOSE_WRITE, "close-write"}, {EVENT_KIND_EXEC, "exec"}, {EVENT_KIND_CREATE, "create"},
        {EVENT_KIND_DELETE, "delete"},     {EVENT_KIND_RENAME, "rename"},   {EVENT_KIND_ATTRIB, "attrib"},
        {EVENT_KIND_CLOSE_NOWRITE, "close-nowrite"}, {EVENT_HAS_NEW_PATH, "new-path"}, {EVENT_WANTS_EXEC_PATH, "exec-path"},
        {EVENT_HAS_DETAILS, "details"},    {EVENT_HAS_PATH, "path"},        {EVENT_HAS_PROCESS, "process"},
        {EVENT_PATH_SCOPE, "subtree"},     {EVENT_HAS_AUTH_ID, "authorizations"},
    };
    std::string words;
    // Unsigned, so that clearing bits and printing the rest as hex work the same when the top bit
    // is set.
    auto rest = static_cast<uint32_t>(flags);
    for (const Named& named : NAMES) {
        if ((rest & static_cast<uint32_t>(named.bit)) != 0) {
            words += (words.empty() ? "" : ",") + std::string(named.word);
            // Each named bit is cleared once its word is written, so what remains after the loop
            // is exactly the bits without a name.
            rest &= ~static_cast<uint32_t>(named.bit);
        }
    }
    // Unnamed bits are shown together rather than dropped: open, exec and one unnamed bit give
    // "open,exec," and then that bit as a hex number.
    if (rest != 0) {
        words += (words.empty() ? "" : ",") + formatted("0x%x", static_cast<unsigned>(rest));
    }
    return words.empty() ? std::string("none") : words;
}

std::string printableName(const std::string& name)
{
    std::string text;
    for (const unsigned char c : name) {
        // Spaces stay, since log lines are read as prose. A line end in a path becomes \x0a, so
        // one name cannot spread over two log lines, and a backslash becomes \x5c, so it cannot be
        // mistaken for an escape.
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

ServiceStatus takeServiceStatus(Ambassador* service, size_t registrationsListed, const ClientRecord* asking)
{
    ServiceStatus status;
    status.daemonPid = static_cast<int32_t>(getpid());
    status.clientGroup = service->clientGroup;
    // Without a port kernelKnown stays false, and statusWireLines then writes a fixed kernel line
    // instead of reading `kernel`.
    if (service->links.port != nullptr) {
        status.kernelKnown = true;
        status.kernel = service->links.port->view();
    }
    for (const auto& client : service->registries.clientSlots) {
        // Slots may be empty. The asking client is skipped before the trust check, so it appears
        // neither in the list nor in untrustedNow.
        if (client == nullptr || client.get() == asking) {
            continue;
        }
        // Untrusted connections are counted, not listed: there may be many, and they hold nothing.
        if (!client->trusted) {
            ++status.untrustedNow;
            continue;
        }
        ClientStatus shown;
        shown.slot = client->slot;
        shown.pid = client->peerPid;
        shown.uid = client->peerUid;
        char program[PATH_MAX];
        // 0 means the path was read. Otherwise program stays empty, which the log shows as
        // "(unknown)" and the wire as "-".
        if (readExecutablePath(client->peerPid, program, sizeof program) == 0) {
            shown.program = program;
        }
        shown.registered = client->registered;
        shown.registrations = client->events.size();
        shown.owed = owedAuthorizations(service, client.get());
        // The outbox on the next line is used without a null check, so a trusted client in a slot
        // must have one.
        shown.waiting = client->outbox->waiting();
        status.clients.push_back(std::move(shown));
    }
    status.untrustedEnded = service->untrustedPeers.ended;
    // These point to live registrations, valid only under the lock; what is needed from them is
    // copied into the snapshot below.
    const std::vector<const KernelRegistration*> registrations = registrationsById(&service->registries);
    // Taken before the list is cut, so both renderings can tell the full number from the number
    // listed.
    status.registrationCount = registrations.size();
    for (const KernelRegistration* registration : registrations) {
        // Checked before adding, so a bound of 0 lists none. With 250 registrations and a bound of
        // 100, the first 100 by id are copied.
        if (status.registrations.size() == registrationsListed) {
            break;
        }
        RegistrationStatus shown;
        shown.id = registration->id;
        shown.flags = registration->flags;
        shown.path = registration->path;
        for (const ClientEvent* event : registration->events) {
            // Several events of one registration can belong to the same process, so a pid is added
            // only the first time it is met; events without a client are skipped.
            if (event->client != nullptr &&
                std::find(shown.clientPids.begin(), shown.clientPids.end(), event->client->peerPid) ==
                    shown.clientPids.end()) {
                shown.clientPids.push_back(event->client->peerPid);
            }
        }
        status.registrations.push_back(std::move(shown));
    }
    // Counts the clients' own registrations. One kernel registration can serve several of them, so
    // this can differ from registrationCount.
    status.clientRegistrations = service->registries.clientEvents.size();
    status.openAuthorizations = service->openAuthorizations.size();
    status.counters = service->counters;
    status.debtsPastBound = service->debts.pastBound;
    status.debtsExpired = service->debts.expired;
    status.debtsRemovedClients = service->debts.removedClients;
    status.outboxBytes = service->totals.outboxBytes;
    status.outboxesRefused = service->totals.outboxes.refused;
    status.registrationsRefused = service->totals.registrations.refused;
    status.waitingDeliveries = service->totals.waitingDeliveries;
    status.waitingRefused = service->totals.waiting.refused;
    return status;
}

std::vector<std::string> statusLogLines(const ServiceStatus& status)
{
    std::vector<std::string> lines;
    // This total includes untrusted connections: 3 trusted and 2 untrusted clients read as "5
    // clients", though only 3 client lines follow.
    lines.push_back(formatted("state: %zu clients, %zu registrations, %zu authorizations pending\n",
                              status.clients.size() + status.untrustedNow, status.registrationCount,
                              status.openAuthorizations));
    for (const ClientStatus& client : status.clients) {
        // The strings made inside this call live until the whole statement ends, so their c_str()
        // pointers are still valid while formatted reads them.
        lines.push_back(formatted(
            "client %d: pid %d uid %u program %s%s, %zu registrations, %zu authorizations owed, %zu "
            "bytes waiting\n",
            client.slot, client.pid, static_cast<unsigned>(client.uid),
            client.program.empty() ? "(unknown)" : printableName(client.program).c_str(),
            client.registered ? ", registered" : "", client.registrations, client.owed, client.waiting));
    }
    lines.push_back(formatted("%zu untrusted connections, %lld refused or ended since the start\n",
                              status.untrustedNow, ll(status.untrustedEnded)));
    for (const RegistrationStatus& registration : status.registrations) {
        lines.push_back(formatted("registration %d: %s, clients %s, path %s\n", registration.id,
                                  eventFlagWords(registration.flags).c_str(), pidList(registration.clientPids).c_str(),
                                  printableName(registration.path).c_str()));
    }
    // The comparison also keeps the unsigned subtraction from being printed as "0 more" when
    // nothing was cut.
    if (status.registrationCount > status.registrations.size()) {
        lines.push_back(formatted("and %zu registrations more\n",
                                  status.registrationCount - status.registrations.size()));
    }
    const ServiceCounters& counters = status.counters;
    // answers is indexed by verdict: 0 allow, 1 deny, 2 default. `defaulted` is separate and
    // counts what was answered by default without a client's answer.
    lines.push_back(formatted(
        "counters: %lld reports relayed, %lld authorizations asked, answered by clients %lld allow "
        "%lld deny %lld default, %lld answered by default; %lld clients ended their connection, %lld clients removed "
        "by the daemon\n",
        ll(counters.reportsRelayed), ll(counters.authorizationsAsked), ll(counters.answers[0]),
        ll(counters.answers[1]), ll(counters.answers[2]), ll(counters.defaulted), ll(counters.endedClients),
        ll(counters.removedClients)));
    lines.push_back(formatted("debts: %lld authorizations waited past a client's bound of %zu, %lld "
                              "ended at their deadline, %lld clients removed for letting %d pass it\n",
                              ll(status.debtsPastBound), CLIENT_DEBT_LIMIT, ll(status.debtsExpired),
                              ll(status.debtsRemovedClients), CLIENT_MISSED_DEADLINES_LIMIT));
    lines.push_back(formatted("totals: %zu bytes waiting for clients (at most %zu), %zu registrations "
                              "(at most %zu, %zu for one client); %lld clients removed past the bytes bound, %lld "
                              "registrations refused past theirs; %zu reports waiting for their clients (at most %zu), "
                              "%lld not let wait past that\n",
                              status.outboxBytes, OUTBOX_TOTAL_LIMIT, status.clientRegistrations,
                              REGISTRATIONS_TOTAL_LIMIT, CLIENT_EVENTS_LIMIT, ll(status.outboxesRefused),
                              ll(status.registrationsRefused), status.waitingDeliveries, WAITING_TOTAL_LIMIT,
                              ll(status.waitingRefused)));
    return lines;
}

std::vector<std::string> statusWireLines(const ServiceStatus& status)
{
    std::vector<std::string> lines;
    lines.push_back(formatted("version number=%s protocol=%d", QUORIND_VERSION, PROTOCOL_VERSION));
    // NO_CLIENT_GROUP is a marker and not a group id, so it is written as "-".
    lines.push_back(formatted("daemon pid=%d socket=%s group=%s", status.daemonPid,
                              fieldValue(CLIENT_SOCKET_PATH).c_str(),
                              status.clientGroup == NO_CLIENT_GROUP
                                  ? "-"
                                  : std::to_string(static_cast<unsigned long>(status.clientGroup)).c_str()));
    if (status.kernelKnown) {
        const KernelPortState::View& kernel = status.kernel;
        // 0 while the kernel side is up or when no start of the outage is recorded. Otherwise the
        // time elapsed: down since 5000 and now 8500 gives 3500.
        const int64_t downFor = kernel.up || kernel.downSinceMs == 0 ? 0 : nowMs() - kernel.downSinceMs;
        // upSinceUnixMs is in milliseconds and `since` in whole seconds, so 90500 is written as
        // 90.
        lines.push_back(formatted("kernel state=%s since=%lld down-for-ms=%lld why=%s attempts=%d losses=%lld "
                                  "replays=%lld replayed=%d",
                                  kernel.up ? "up" : "down", ll(kernel.upSinceUnixMs / 1000), ll(downFor),
                                  fieldValue(kernel.why).c_str(), kernel.attempts, ll(kernel.losses),
                                  ll(kernel.returns), kernel.lastReplayed));
    } else {
        // Carries the same fields in the same order as the line above, so a reader needs no
        // special case when there is no port.
        lines.push_back("kernel state=up since=0 down-for-ms=0 why=- attempts=0 losses=0 replays=0 replayed=0");
    }
    for (const ClientStatus& client : status.clients) {
        lines.push_back(formatted("client slot=%d pid=%d uid=%u program=%s registered=%s registrations=%zu owed=%zu "
                                  "waiting=%zu",
                                  client.slot, client.pid, static_cast<unsigned>(client.uid),
                                  fieldValue(client.program).c_str(), client.registered ? "yes" : "no",
                                  client.registrations, client.owed, client.waiting));
    }
    for (const RegistrationStatus& registration : status.registrations) {
        // The pid list does not pass through fieldValue, so its empty case is handled here;
        // eventFlagWords already gives "none" for no flags.
        lines.push_back(formatted("registration id=%d flags=%s clients=%s path=%s", registration.id,
                                  eventFlagWords(registration.flags).c_str(),
                                  registration.clientPids.empty() ? "-" : pidList(registration.clientPids).c_str(),
                                  fieldValue(registration.path).c_str()));
    }
    // `total` above `listed` is how the reader learns that the list was cut; the wire form has no
    // "more" line.
    lines.push_back(formatted("registrations total=%zu listed=%zu of-clients=%zu pending-authorizations=%zu",
                              status.registrationCount, status.registrations.size(), status.clientRegistrations,
                              status.openAuthorizations));
    const ServiceCounters& counters = status.counters;
    // Values are matched to names by position alone, so a new field must be added at the same
    // place in the format and in the arguments.
    lines.push_back(formatted(
        "counters reports-relayed=%lld authorizations-asked=%lld allowed=%lld denied=%lld defaulted-by-clients=%lld "
        "defaulted-by-daemon=%lld clients-ended=%lld clients-removed=%lld untrusted-now=%zu untrusted-ended=%lld "
        "past-debt-bound=%lld debts-expired=%lld removed-for-debts=%lld removed-past-bytes=%lld "
        "registrations-refused=%lld waiting-refused=%lld",
        ll(counters.reportsRelayed), ll(counters.authorizationsAsked), ll(counters.answers[0]),
        ll(counters.answers[1]), ll(counters.answers[2]), ll(counters.defaulted), ll(counters.endedClients),
        ll(counters.removedClients), status.untrustedNow, ll(status.untrustedEnded), ll(status.debtsPastBound),
        ll(status.debtsExpired), ll(status.debtsRemovedClients), ll(status.outboxesRefused),
        ll(status.registrationsRefused), ll(status.waitingRefused)));
    // Puts current use beside the limits, so that a reader need not know the daemon's constants.
    lines.push_back(formatted("bounds waiting-bytes=%zu waiting-bytes-limit=%zu client-waiting-limit=%zu "
                              "registrations-limit=%zu client-registrations-limit=%zu client-owed-limit=%zu "
                              "waiting-reports=%zu waiting-reports-limit=%zu untrusted-limit=%d "
                              "untrusted-per-user-limit=%d",
                              status.outboxBytes, OUTBOX_TOTAL_LIMIT, OUTBOX_LIMIT, REGISTRATIONS_TOTAL_LIMIT,
                              CLIENT_EVENTS_LIMIT, CLIENT_DEBT_LIMIT, status.waitingDeliveries, WAITING_TOTAL_LIMIT,
                              UNTRUSTED_TOTAL_LIMIT, UNTRUSTED_PER_UID_LIMIT));
    return lines;
}

}  // namespace ambassador
