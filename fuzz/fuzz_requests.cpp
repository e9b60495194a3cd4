// SPDX-License-Identifier: Apache-2.0
// Feeds decoded messages into the client service's request handling for three in-memory clients,
// with the kernel talker, the client talker and event reports played in between as the input's
// first byte steers them; at a step the input picks the kernel channel is lost (its queue closes,
// what was queued fails) and later comes back with every registration replayed. After every step
// the registries' invariants must hold; no answer reaches a kernel session other than the one
// that asked; in the end every authorization asked of a session that lived on was answered
// exactly once, and no client is owed a confirmation.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <variant>

#include "ambassador/service.h"
#include "core/protocol.h"
#include "fuzz_stream.h"
#include "messages/messages.h"

namespace {

constexpr int CLIENTS = 3;
// The pid every in-memory client's connection belongs to; inputs may name it.
constexpr int32_t PEER_PID = 4242;
constexpr int32_t FIRST_AUTH_ID = 1000;

// Keeps nothing; fails while `failing` is set, so that failed sends remove clients too.
class CountingOutbox final : public ClientOutbox {
public:
    explicit CountingOutbox(const bool* failFlag) : failing(failFlag) {}
    int send(Message* message) override
    {
        volatile int16_t function = message->functionID;
        (void)function;
        return *failing ? -1 : 0;
    }

private:
    const bool* failing;
};

void check(bool holds, const char* what)
{
    if (!holds) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

struct Asked {
    uint32_t session;
    int answers;
};

struct Harness {
    Harness()
    {
        port.countAttempt();
        port.markUp();
    }

    ToKernelQueue toKernel;
    ToClientsQueue toClients;
    ClientPidSet clientPids;
    StopRequests stops;
    KernelPortState port;
    Ambassador service{AmbassadorLinks{&toKernel, &toClients, &clientPids, &stops, &port}};
    uint64_t clientKeys[CLIENTS] = {};
    bool failing = false;
    int32_t nextAuthId = FIRST_AUTH_ID;
    std::map<int32_t, Asked> answers;  // authorization id asked -> its session, answers seen
    // While the channel is down; it is lost once at most.
    bool lost = false;
    bool lostOnce = false;

    ClientRecord* client(int index) REQUIRES(service.registryLock)
    {
        ClientRecord* record = ambassador::clientOfKey(&service.registries, clientKeys[index]);
        if (record == nullptr) {
            record = ambassador::addClient(&service, UniqueFd(), std::make_unique<CountingOutbox>(&failing));
            record->peerPid = PEER_PID;
            clientKeys[index] = ambassador::clientKey(record);
        }
        return record;
    }

    // The kernel talker's part: requests it sent are reported sent, answers are counted. While
    // the channel is lost its sends fail.
    void playKernelTalker()
    {
        ToKernelItem item;
        while (toKernel.tryTake(&item)) {
            if (const auto* answer = std::get_if<AnswerItem>(&item)) {
                const auto asked = answers.find(answer->authId);
                check(asked != answers.end(), "answer for an authorization nobody asked");
                check(asked->second.session == port.session(), "answer reached another kernel session");
                check(++asked->second.answers == 1, "authorization answered twice");
            } else if (const OwedConfirmation* owed = owedBy(item)) {
                check(push(&toClients, ToClientsItem(KernelOutcome{*owed, !lost})), "the client queue refused");
            }
        }
    }

    // The channel is lost: the port goes down at once, then the owner closes the queue, fails
    // what is left in it and ends the kernel session.
    void loseChannel()
    {
        port.markDown("fuzz");
        lost = true;
        lostOnce = true;
        toKernel.close();
        ToKernelItem item;
        while (toKernel.tryTake(&item)) {
            if (const OwedConfirmation* owed = owedBy(item)) {
                check(push(&toClients, ToClientsItem(KernelOutcome{*owed, false})), "the client queue refused");
            }
        }
        endKernelSession(&service);
    }

    // The channel is back: a new session, every registration replayed.
    void bringChannelBack()
    {
        port.countAttempt();
        toKernel.reopen();
        lost = false;
        check(resumeKernelPort(&service) >= 0, "the port refused to come up");
        size_t replayed = 0;
        ToKernelItem item;
        while (toKernel.tryTake(&item)) {
            check(std::holds_alternative<RegisterItem>(item), "the replay sent something but registrations");
            ++replayed;
        }
        PLockGuard guard(service.registryLock);
        check(replayed == service.registries.kernelRegistrations.size(), "the replay missed a registration");
    }

    void playClientTalker()
    {
        ToClientsItem item;
        while (toClients.tryTake(&item)) {
            PLockGuard guard(service.registryLock);
            ambassador::handleClientItem(&service, item);
            check(ambassador::findRegistryFault(&service.registries).empty(), "registries after an item");
        }
    }

    // A report for a live registration (or, now and then, for one that is gone).
    void pushReport(uint32_t state)
    {
        if (lost) {
            return;  // no kernel side, no report
        }
        EventReport report;
        report.session = port.session();
        {
            PLockGuard guard(service.registryLock);
            const auto& registrations = service.registries.kernelRegistrations;
            if (!registrations.empty() && (state & 3U) != 0) {
                auto chosen = registrations.begin();
                std::advance(chosen, static_cast<long>((state >> 4) % registrations.size()));
                report.id = chosen->second->id;
                report.flags = chosen->second->flags;
                report.path = chosen->second->path;
            } else {
                report.id = static_cast<int32_t>(state >> 8);
                report.flags = static_cast<int32_t>(state);
            }
        }
        report.flags |= EVENT_HAS_PROCESS;
        report.pid = PEER_PID + 1;
        report.flags &= ~EVENT_WANTS_EXEC_PATH;  // no process lookups in the fuzzer
        if ((report.flags & EVENT_HAS_AUTH_ID) != 0) {
            report.authId = nextAuthId++;
            answers[report.authId] = Asked{report.session, 0};
        }
        check(push(&toClients, ToClientsItem(std::move(report))), "the client queue refused");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    uint32_t state = 0x9E3779B9U ^ data[0] ^ static_cast<uint32_t>(data[1]) << 8;
    fuzz::InputStream stream = fuzz::makeStream(data + 2, size - 2);
    MessageGetter* getter = createMessageGetter(fuzz::bufferSizeFor(stream), 0, fuzz::receiveInput);
    if (getter == nullptr) {
        return 0;
    }
    getter->context = reinterpret_cast<int64_t>(&stream);
    auto harness = std::make_unique<Harness>();
    int remaining = 0;
    while (!fuzz::exhausted(stream) || remaining > 0) {
        remaining = 0;
        Message* message = getMessage(getter, &remaining);
        state = fuzz::nextState(state);
        harness->failing = (state & 0xF00U) == 0;
        if (message != nullptr) {
            PLockGuard guard(harness->service.registryLock);
            ClientRecord* client = harness->client(static_cast<int>(state % CLIENTS));
            if ((message->header & MESSAGE_HAS_FUNCTION) != 0 &&
                ambassador::handleClientMessage(&harness->service, client, message) != ambassador::KEEP_CLIENT) {
                ambassador::removeClient(&harness->service, client);
            }
            releaseMessage(&message);
            check(ambassador::findRegistryFault(&harness->service.registries).empty(), "registries after a request");
        }
        harness->failing = false;
        if ((state & 0x30U) == 0) {
            harness->pushReport(fuzz::nextState(state));
        }
        if ((state & 0xC0U) != 0xC0U) {
            harness->playKernelTalker();
        }
        if ((state & 0x3000U) != 0) {
            harness->playClientTalker();
        }
        // The channel is lost at one step the input picks, and comes back a few steps later.
        if (!harness->lostOnce && (state & 0x1F0000U) == 0x50000U) {
            harness->loseChannel();
        } else if (harness->lost && (state & 0x70000U) == 0x10000U) {
            harness->bringChannelBack();
        }
    }
    releaseMessageGetter(&getter);

    // The end: what is queued is handled and no client is owed a confirmation any more; then
    // every client goes, and every authorization asked has exactly one answer.
    for (int round = 0; round < 3; ++round) {
        harness->playKernelTalker();
        harness->playClientTalker();
    }
    {
        PLockGuard guard(harness->service.registryLock);
        for (const auto& client : harness->service.registries.clientSlots) {
            check(client == nullptr || client->confirmations.empty(), "a confirmation owed for ever");
        }
    }
    {
        PLockGuard guard(harness->service.registryLock);
        for (const auto& client : harness->service.registries.clientSlots) {
            if (client != nullptr) {
                ambassador::removeClient(&harness->service, client.get());
            }
        }
        check(ambassador::findRegistryFault(&harness->service.registries).empty(), "registries after the removals");
        check(harness->service.registries.clientEvents.empty() && harness->service.registries.kernelRegistrations.empty(),
              "records outlive their clients");
    }
    for (int round = 0; round < 3; ++round) {
        harness->playKernelTalker();
        harness->playClientTalker();
    }
    harness->playKernelTalker();
    for (const auto& asked : harness->answers) {
        // A session that was lost took its unanswered authorizations with it.
        check(asked.second.answers == 1 || asked.second.session != harness->port.session() || harness->lost,
              "authorization left unanswered");
    }
    return 0;
}
