// SPDX-License-Identifier: Apache-2.0
// The kernel talker: drains the to-kernel queue and sends each item to the kernel extension on
// the send connection. Every item carries what it sends, so the talker touches no state of the
// client service; of an item that a client's confirmation waits for it says only whether its
// message went out (a KernelOutcome to the client talker), and the client service confirms. To a
// kernel side that answers registrations (FN_REGISTRATION_RESULT), a registration or modification
// that went out is left awaiting that answer, which the kernel listener passes on instead.
//
// The items the talker finds queued together are encoded one after the other and handed to the
// connection in one write: the messages and their order are the same, only fewer system calls
// carry them. Each item's message ends at a known offset of the batch, so a write that fails part
// way reports exactly the items whose bytes all went out as sent, and the rest as failed.
// A failed write means the send connection is broken: the channel is reported lost, and from
// then on nothing more is written; every later item fails until the owner closes the queue.

#include <cstring>
#include <deque>
#include <vector>

#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_channel.h"
#include "messages/message_bytes.h"
#include "wire/kernel_forms.h"

namespace kextcomm {

namespace {

// The most items one write carries.
constexpr int TALKER_BATCH_LIMIT = 256;

// What became of one item of a batch, for the lines and outcomes after the write.
struct Outcome {
    int16_t function;
    bool encoded;
    size_t end;  // where its message ends in the batch's bytes
    OwedConfirmation owed;
    bool registers = false;  // a registration or modification, which a confirming kernel side answers
    int32_t id = 0;
};

// Encodes the form's message onto the end of the batch. 0, or -1 when it could not be built or
// encoded.
int appendForm(KEXTComm* channel, const MessagePtr& message)
{
    return message != nullptr ? appendMessage(channel->batchSender.get(), message.get(), &channel->outgoing) : -1;
}

// Encodes one item into the batch; what is to be said about it goes to `outcomes`.
void encodeItem(KEXTComm* channel, const ToKernelItem& item, std::vector<Outcome>* outcomes)
{
    const size_t begin = channel->outgoing.size();
    Outcome outcome{0, false, 0, {}, false, 0};
    if (const auto* registration = std::get_if<RegisterItem>(&item)) {
        outcome.function = FN_REGISTER_EVENT;
        outcome.owed = registration->owed;
        outcome.registers = true;
        outcome.id = registration->id;
        outcome.encoded = appendForm(channel, encodeKernelNewRegistration(KernelNewRegistration{
                                                  registration->id, registration->flags, registration->path})) == 0;
    } else if (const auto* modification = std::get_if<ModifyItem>(&item)) {
        outcome.function = FN_MODIFY_EVENT;
        outcome.owed = modification->owed;
        outcome.registers = true;
        outcome.id = modification->id;
        const KernelModification form{modification->id, modification->flags};
        outcome.encoded = appendForm(channel, encodeKernelModification(form)) == 0;
    } else if (const auto* withdrawal = std::get_if<DeregisterItem>(&item)) {
        outcome.function = FN_DEREGISTER_EVENT;
        outcome.encoded = appendForm(channel, encodeKernelWithdrawal(KernelWithdrawal{withdrawal->id})) == 0;
    } else {
        const auto& answer = std::get<AnswerItem>(item);
        outcome.function = answer.function;
        outcome.encoded = appendForm(channel, encodeKernelAnswer(KernelAnswer{answer.function, answer.authId})) == 0;
    }
    if (!outcome.encoded) {
        // Whatever a failed encoding appended is no message: it must not reach the connection.
        channel->outgoing.resize(begin);
    }
    outcome.end = channel->outgoing.size();
    outcomes->push_back(outcome);
}

void logFailure(int16_t function)
{
    switch (function) {
    case FN_REGISTER_EVENT:
        QUORIND_ERROR("KEXTComm: couldn't register event!\n");
        break;
    case FN_MODIFY_EVENT:
        QUORIND_ERROR("KEXTComm: couldn't modify event!\n");
        break;
    case FN_DEREGISTER_EVENT:
        QUORIND_ERROR("KEXTComm: couldn't deregister event!\n");
        break;
    default:
        QUORIND_ERROR("KEXTComm: couldn't authorize!\n");
        break;
    }
}

// Writes the batch (unless the connection broke before), then says what failed and passes the
// outcomes on, in the items' order. `broken` is the talker's own: set once a write failed.
void finishBatch(KEXTComm* channel, const std::vector<Outcome>& outcomes, bool* broken)
{
    MessageBytes& bytes = channel->outgoing;
    size_t done = 0;
    const bool wasBroken = *broken;
    // A confirming kernel side may answer before the write returns: what it will answer is
    // awaited before it is written, and what did not go out is taken back after.
    size_t awaitedInBatch = 0;
    if (channel->kernelConfirms && !wasBroken) {
        MutexGuard guard(channel->awaitingLock);
        for (const Outcome& outcome : outcomes) {
            if (outcome.registers && outcome.encoded) {
                channel->awaiting.push_back(KEXTComm::AwaitedResult{outcome.id, outcome.owed});
                ++awaitedInBatch;
            }
        }
    }
    while (!*broken && done < bytes.size()) {
        MessageSender* sender = channel->sender.get();
        const int sent = sender->send(bytes.data() + done, bytes.size() - done, sender);
        if (sent < 0) {
            *broken = true;
            if (!channel->stopping) {
                reportChannelLost(channel, std::string("send connection broken: ") + strerror(errno));
            }
            break;
        }
        done += static_cast<size_t>(sent);
    }
    bytes.clear();
    if (awaitedInBatch > 0) {
        size_t unsent = 0;
        for (const Outcome& outcome : outcomes) {
            unsent += outcome.registers && outcome.encoded && outcome.end > done ? 1 : 0;
        }
        // The unsent ones are the batch's last, and nothing answers them.
        MutexGuard guard(channel->awaitingLock);
        for (; unsent > 0 && !channel->awaiting.empty(); --unsent) {
            channel->awaiting.pop_back();
        }
    }
    for (const Outcome& outcome : outcomes) {
        const bool sent = outcome.encoded && outcome.end <= done;
        if (!sent && !wasBroken) {
            logFailure(outcome.function);
        }
        if (sent && outcome.registers && awaitedInBatch > 0) {
            continue;  // confirmed by the kernel side's answer (kext_listener.cpp)
        }
        if (outcome.owed.client != 0) {
            // A client service that has ended confirms nothing any more.
            (void)push(channel->links.toClients, ToClientsItem(KernelOutcome{outcome.owed, sent}));
        }
    }
}

}  // namespace

void handleTalkerItem(KEXTComm* channel, const ToKernelItem& item, bool* broken)
{
    std::vector<Outcome> outcomes;
    encodeItem(channel, item, &outcomes);
    finishBatch(channel, outcomes, broken);
}

void runKernelTalker(KEXTComm* channel)
{
    std::vector<Outcome> outcomes;
    bool broken = false;
    ToKernelItem item;
    while (channel->links.toKernel->take(&item)) {
        outcomes.clear();
        int taken = 0;
        do {
            encodeItem(channel, item, &outcomes);
        } while (++taken < TALKER_BATCH_LIMIT && channel->links.toKernel->takeNext(&item));
        finishBatch(channel, outcomes, &broken);
    }
}

}  // namespace kextcomm
