// SPDX-License-Identifier: Apache-2.0
// Feeds decoded messages into the kernel listener's handling of one message. Each message may put
// at most one item into the queues: a report for the clients, or the default answer for a report
// of the daemon or a client; the budget never goes below zero, and a stop request or a spent
// budget ends the reading as the listener would.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <cstdio>
#include <cstdlib>

#include "core/protocol.h"
#include "fuzz_stream.h"
#include "kextcomm/kext_channel.h"
#include "messages/messages.h"

namespace {

void check(bool holds, const char* what)
{
    if (!holds) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputStream stream = fuzz::makeStream(data, size);
    MessageGetter* getter = createMessageGetter(fuzz::bufferSizeFor(stream), 0, fuzz::receiveInput);
    if (getter == nullptr) {
        return 0;
    }
    getter->context = reinterpret_cast<int64_t>(&stream);
    ToKernelQueue toKernel;
    ToClientsQueue toClients;
    ClientPidSet clientPids;
    clientPids.add(7);
    StopRequests stops;
    KEXTComm channel(KEXTLinks{&toKernel, &toClients, &clientPids, &stops});
    channel.ownPid = 1;

    int remaining = 0;
    while (!fuzz::exhausted(stream) || remaining > 0) {
        remaining = 0;
        Message* message = getMessage(getter, &remaining);
        kextcomm::ListenerStep step = kextcomm::ListenerStep::CONTINUE;
        if (message == nullptr) {
            step = kextcomm::countCorruptMessage(&channel);
        } else {
            step = kextcomm::handleKernelMessage(&channel, message);
            releaseMessage(&message);
        }
        check(channel.corruptBudget >= 0, "budget below zero");
        check(itemCount(&toKernel) + itemCount(&toClients) <= 1, "more than one item for one message");
        ToKernelItem answer;
        if (toKernel.tryTake(&answer)) {
            const auto* given = std::get_if<AnswerItem>(&answer);
            check(given != nullptr && given->function == FN_AUTH_DEFAULT,
                  "the listener queued something but a default answer");
        }
        ToClientsItem item;
        if (toClients.tryTake(&item)) {
            check(std::holds_alternative<EventReport>(item), "the listener queued something but a report");
            const EventReport& report = std::get<EventReport>(item);
            check((report.flags & EVENT_HAS_AUTH_ID) != 0 || report.authId == -1, "an authorization id without its bit");
            check((report.flags & EVENT_HAS_PATH) != 0 || report.path.empty(), "a path without its bit");
            check((report.flags & EVENT_HAS_PROCESS) == 0 || (report.pid != 1 && report.pid != 7),
                  "a report of the daemon or a client reached the clients");
        }
        if (step == kextcomm::ListenerStep::LEAVE) {
            break;
        }
    }
    releaseMessageGetter(&getter);
    return 0;
}
