// The kernel talker: drains the to-kernel queue and sends each item to the kernel extension on
// the send socket.

#include <atomic>
#include <string>

#include "ambassador/registries.h"
#include "core/log.h"
#include "core/protocol.h"
#include "kextcomm/kext_channel.h"
#include "kextcomm/kext_comm.h"
#include "messages/array_list.h"
#include "messages/data_holder.h"

namespace kextcomm {

namespace {

constexpr long kQueueWaitSeconds = 1;

std::atomic<bool> talkerBusy{false};

// Sends a message whose value is `list` with the function id; the message keeps its own
// reference to the list, the caller's is released here. 0 or -1.
int sendList(ArrayList* list, int function)
{
    if (list == nullptr) {
        return -1;
    }
    Message* message = createMessage(TYPE_ARRAYLIST, list);
    releaseArrayList(&list);
    if (message == nullptr) {
        return -1;
    }
    setMessageFunction(message, function);
    const int result = sendMessage(kextSender, message);
    releaseMessage(&message);
    return result;
}

int sendInt(int32_t value, int function)
{
    Message* message = createMessage(TYPE_INT, &value);
    if (message == nullptr) {
        return -1;
    }
    setMessageFunction(message, function);
    const int result = sendMessage(kextSender, message);
    releaseMessage(&message);
    return result;
}

// Items 6 and 7. The registration belongs to the registries, and the client listener changes
// it under registryLock; the talker copies what it sends under the lock and sends without it,
// so that a slow kernel extension never holds up the client service.
void sendRegistration(KernelRegistration* registration, int function)
{
    registryLock.lock();
    int32_t id = registration->id;
    int32_t flags = registration->flags;
    const std::string path = registration->path;
    registryLock.unlock();

    ArrayList* list = createMixedArrayList(function == FN_REGISTER_EVENT ? 3 : 2);
    bool built = list != nullptr && addToMixedArrayList(list, TYPE_INT, &id) == 0 &&
                 addToMixedArrayList(list, TYPE_INT, &flags) == 0;
    if (built && function == FN_REGISTER_EVENT) {
        built = addToMixedArrayList(list, TYPE_STRING, path.c_str()) == 0;
    }
    if (!built && list != nullptr) {
        releaseArrayList(&list);
    }
    const bool sent = sendList(list, function) == 0;

    registryLock.lock();
    if (!sent) {
        if (function == FN_REGISTER_EVENT) {
            logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't register event!\n", __LINE__);
        } else {
            logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't modify event!\n", __LINE__);
        }
        registration->confirmValue = -1;
    }
    if (registration->requestingClient != nullptr) {
        // The item's hold on the registration passes on to the confirmation item.
        push(toClientsQueue, QueueItem{ITEM_CONFIRMATION, reinterpret_cast<uint64_t>(registration)});
    } else {
        dropRegistration(registration);
    }
    registryLock.unlock();
}

}  // namespace

void handleTalkerItem(const QueueItem& item)
{
    // An integer payload goes out as its low 32 bits.
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(item.payload));
    switch (item.code) {
    case FN_REGISTER_EVENT:
    case FN_MODIFY_EVENT:
        sendRegistration(reinterpret_cast<KernelRegistration*>(item.payload), item.code);
        break;
    case FN_DEREGISTER_EVENT:
        if (sendInt(number, FN_DEREGISTER_EVENT) != 0) {
            logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't deregister event!\n", __LINE__);
        }
        break;
    case FN_AUTH_ALLOW:
    case FN_AUTH_DENY:
    case FN_AUTH_DEFAULT:
        if (sendInt(number, item.code) != 0) {
            logLine(stderr, "[quorind] ERROR (%d): KEXTComm: couldn't authorize!\n", __LINE__);
        }
        break;
    default:
        logLine(stderr, "[quorind] ERROR (%d): Ambassador: unknown event: %d\n", __LINE__,
                static_cast<int>(item.code));
        break;
    }
}

}  // namespace kextcomm

bool isKextTalkerBusy()
{
    return kextcomm::talkerBusy;
}

namespace kextcomm {

void kextTalker()
{
    kextTalkerRunning = true;
    while (kextCommRunning) {
        if (!waitNotEmpty(toKernelQueue, kQueueWaitSeconds)) {
            continue;
        }
        // Busy before the pop: whoever then finds the queue empty also finds the item in flight.
        talkerBusy = true;
        handleTalkerItem(pop(toKernelQueue));
        talkerBusy = false;
    }
    kextTalkerRunning = false;
    leaveKEXTChannel();
}

}  // namespace kextcomm
