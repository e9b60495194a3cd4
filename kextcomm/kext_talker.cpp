// The kernel talker: drains the to-kernel queue and sends each item to the kernel extension on
// the send connection. Every item carries what it sends, so the talker touches no state of the
// client service; a confirmation owed for a registration goes on to the client talker.

#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_channel.h"
#include "messages/array_list.h"
#include "messages/data_holder.h"

namespace kextcomm {

namespace {

// Items 6 and 7: 0 when the registration went out, -1 otherwise.
int sendRegistration(KEXTComm* channel, const QueueItem& item)
{
    const bool registers = item.code == FN_REGISTER_EVENT;
    ArrayList* list = createMixedArrayList(registers ? 3 : 2);
    bool built = list != nullptr && addToMixedArrayList(list, TYPE_INT, &item.id) == 0 &&
                 addToMixedArrayList(list, TYPE_INT, &item.flags) == 0;
    if (built && registers) {
        built = addToMixedArrayList(list, TYPE_STRING, item.path.c_str()) == 0;
    }
    const int result = built ? sendFunctionValue(channel->sender.get(), item.code, TYPE_ARRAYLIST, list) : -1;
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

}  // namespace

void handleTalkerItem(KEXTComm* channel, const QueueItem& item)
{
    switch (item.code) {
    case FN_REGISTER_EVENT:
    case FN_MODIFY_EVENT: {
        int32_t confirmValue = item.confirmValue;
        if (sendRegistration(channel, item) != 0) {
            if (item.code == FN_REGISTER_EVENT) {
                logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't register event!\n", __LINE__);
            } else {
                logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't modify event!\n", __LINE__);
            }
            confirmValue = -1;
        }
        if (item.requester != 0) {
            passConfirmation(channel, item.requester, confirmValue);
        }
        break;
    }
    case FN_DEREGISTER_EVENT:
        if (sendFunctionValue(channel->sender.get(), FN_DEREGISTER_EVENT, TYPE_INT, &item.id) != 0) {
            logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't deregister event!\n", __LINE__);
        }
        break;
    case FN_AUTH_ALLOW:
    case FN_AUTH_DENY:
    case FN_AUTH_DEFAULT:
        if (sendFunctionValue(channel->sender.get(), item.code, TYPE_INT, &item.id) != 0) {
            logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't authorize!\n", __LINE__);
        }
        break;
    case ITEM_CONFIRMATION:
        // A confirmation that had to wait behind this client's registrations still in the queue.
        passConfirmation(channel, item.requester, item.confirmValue);
        break;
    default:
        logLine(stderr, "[quorind] ERROR (%d): Ambassador: unknown event: %d\n", __LINE__,
                static_cast<int>(item.code));
        break;
    }
}

void runKernelTalker(KEXTComm* channel)
{
    QueueItem item;
    while (channel->links.toKernel->take(&item)) {
        handleTalkerItem(channel, item);
    }
}

}  // namespace kextcomm
