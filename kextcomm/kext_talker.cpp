// The kernel talker: drains the to-kernel queue and sends each item to the kernel extension on
// the send connection. Every item carries what it sends, so the talker touches no state of the
// client service; a confirmation owed for a registration goes on to the client talker once the
// registration has gone out (or failed to).
//
// The items the talker finds queued together are encoded one after the other and handed to the
// connection in one write: the messages and their order are the same, only fewer system calls
// carry them.

#include <vector>

#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_channel.h"
#include "messages/array_list.h"
#include "messages/data_holder.h"

namespace kextcomm {

namespace {

// The most items one write carries.
constexpr int TALKER_BATCH_LIMIT = 256;

// What became of one item of a batch, for the lines and confirmations after the write.
struct Outcome {
    int8_t code;
    bool encoded;
    uint64_t requester;
    int32_t confirmValue;
};

// Items 6 and 7: 0 when the registration was encoded, -1 otherwise.
int encodeRegistration(MessageSender* sender, const QueueItem& item)
{
    const bool registers = item.code == FN_REGISTER_EVENT;
    ArrayList* list = createMixedArrayList(registers ? 3 : 2);
    bool built = list != nullptr && addToMixedArrayList(list, TYPE_INT, &item.id) == 0 &&
                 addToMixedArrayList(list, TYPE_INT, &item.flags) == 0;
    if (built && registers) {
        built = addToMixedArrayList(list, TYPE_STRING, item.path.c_str()) == 0;
    }
    const int result = built ? sendFunctionValue(sender, item.code, TYPE_ARRAYLIST, list) : -1;
    if (list != nullptr) {
        releaseArrayList(&list);
    }
    return result;
}

void passConfirmation(KEXTComm* channel, uint64_t requester, int32_t value)
{
    QueueItem confirmation;
    confirmation.code = ITEM_CONFIRMATION;
    confirmation.requester = requester;
    confirmation.confirmValue = value;
    push(channel->links.toClients, std::move(confirmation));
}

// Encodes one item into the batch; what is to be said or confirmed about it goes to `outcomes`.
void encodeItem(KEXTComm* channel, const QueueItem& item, std::vector<Outcome>* outcomes)
{
    MessageSender* sender = channel->batchSender.get();
    Outcome outcome{item.code, true, item.requester, item.confirmValue};
    switch (item.code) {
    case FN_REGISTER_EVENT:
    case FN_MODIFY_EVENT:
        outcome.encoded = encodeRegistration(sender, item) == 0;
        break;
    case FN_DEREGISTER_EVENT:
    case FN_AUTH_ALLOW:
    case FN_AUTH_DENY:
    case FN_AUTH_DEFAULT:
        outcome.encoded = sendFunctionValue(sender, item.code, TYPE_INT, &item.id) == 0;
        break;
    case ITEM_CONFIRMATION:
        // A confirmation that had to wait behind this client's registrations still in the
        // queue: it goes on behind them, and sends nothing itself.
        break;
    default:
        logLine(stderr, "[quorind] ERROR (%d): Ambassador: unknown event: %d\n", __LINE__,
                static_cast<int>(item.code));
        return;
    }
    outcomes->push_back(outcome);
}

// Writes the batch, then says what failed and passes the confirmations on, in the items' order.
void finishBatch(KEXTComm* channel, const std::vector<Outcome>& outcomes)
{
    bool written = true;
    std::vector<uint8_t>& bytes = channel->outgoing;
    size_t done = 0;
    while (done < bytes.size()) {
        const int sent = kextSend(bytes.data() + done, bytes.size() - done, channel->sender.get());
        if (sent < 0) {
            written = false;
            break;
        }
        done += static_cast<size_t>(sent);
    }
    bytes.clear();
    for (const Outcome& outcome : outcomes) {
        const bool sent = written && outcome.encoded;
        int32_t confirmValue = outcome.confirmValue;
        switch (outcome.code) {
        case FN_REGISTER_EVENT:
        case FN_MODIFY_EVENT:
            if (!sent) {
                if (outcome.code == FN_REGISTER_EVENT) {
                    logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't register event!\n", __LINE__);
                } else {
                    logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't modify event!\n", __LINE__);
                }
                confirmValue = -1;
            }
            break;
        case FN_DEREGISTER_EVENT:
            if (!sent) {
                logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't deregister event!\n", __LINE__);
            }
            break;
        case FN_AUTH_ALLOW:
        case FN_AUTH_DENY:
        case FN_AUTH_DEFAULT:
            if (!sent) {
                logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't authorize!\n", __LINE__);
            }
            break;
        default:
            break;
        }
        if (outcome.requester != 0) {
            passConfirmation(channel, outcome.requester, confirmValue);
        }
    }
}

}  // namespace

void handleTalkerItem(KEXTComm* channel, const QueueItem& item)
{
    std::vector<Outcome> outcomes;
    encodeItem(channel, item, &outcomes);
    finishBatch(channel, outcomes);
}

void runKernelTalker(KEXTComm* channel)
{
    std::vector<Outcome> outcomes;
    QueueItem item;
    while (channel->links.toKernel->take(&item)) {
        outcomes.clear();
        int taken = 0;
        do {
            encodeItem(channel, item, &outcomes);
        } while (++taken < TALKER_BATCH_LIMIT && channel->links.toKernel->takeNext(&item));
        finishBatch(channel, outcomes);
    }
}

}  // namespace kextcomm
