// The client protocol as the daemon serves it: one request at a time, on the client listener's
// thread with registryLock held.

#include <algorithm>

#include "ambassador/service.h"
#include "core/log.h"
#include "core/protocol.h"
#include "messages/array_list.h"

namespace {

int32_t mergedFlags(const KernelRegistration* registration)
{
    int32_t merged = 0;
    for (const ClientEvent* event : registration->events) {
        merged |= event->flags;
    }
    return merged;
}

ClientEvent* findOwnEvent(ClientRecord* client, int32_t id)
{
    const auto found = clientEvents.find(id);
    if (found == clientEvents.end() || found->second->client != client) {
        return nullptr;
    }
    return found->second;
}

int32_t intValue(Message* message)
{
    return *static_cast<int32_t*>(getDataHolderData(message->holder));
}

ClientVerdict handleProtocol(ClientRecord* client, Message* message)
{
    if (getMessageType(message) != TYPE_BYTE) {
        logLine(stderr, "[quorind] ERROR (%d): bad type for protocol\n", __LINE__);
        return REMOVE_CLIENT;
    }
    client->protocol = static_cast<uint8_t>(*static_cast<int8_t*>(getDataHolderData(message->holder)));
    if (client->protocol == PROTOCOL_VERSION) {
        return KEEP_CLIENT;
    }
    logLine(stderr, "[quorind] ERROR (%d): unsupported protocol (%d). Perhaps you need to update Quorin?\n",
            __LINE__, client->protocol);
    return REMOVE_CLIENT;
}

ClientVerdict handleRegisterClient(ClientRecord* client, Message* message)
{
    int32_t result = -1;
    if (client->protocol == PROTOCOL_VERSION) {
        const int type = getMessageType(message);
        if (type != TYPE_INT) {
            logLine(stderr, "[quorind] ERROR (%d): registering client failed due to bad data: %d\n", __LINE__, type);
        } else {
            client->pid = intValue(message);
            // A registered pid exempts that process from every client's view, so only the
            // connection's own process may be named.
            if (client->pid > 0 && client->pid != client->peerPid) {
                logLine(stderr, "[quorind] ERROR (%d): client claimed pid %d but its connection belongs to pid %d\n",
                        __LINE__, client->pid, client->peerPid);
            } else if (client->pid > 0) {
                registeredPids[client->pid] = client;
                client->registered = true;
                result = 0;
            }
        }
    }
    if (sendConfirmation(client, result) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't send registration response to client\n", __LINE__);
        return REMOVE_CLIENT;
    }
    return result == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
}

bool isEventData(Message* message)
{
    if (getMessageType(message) != TYPE_ARRAYLIST) {
        return false;
    }
    ArrayList* list = static_cast<ArrayList*>(getDataHolderData(message->holder));
    if (list == nullptr || list->kind != LIST_MIXED || list->count != 2) {
        return false;
    }
    const DataHolder* flags = mixedArrayHolder(list, 0);
    const DataHolder* path = mixedArrayHolder(list, 1);
    return flags != nullptr && flags->type == TYPE_INT && path != nullptr && path->type == TYPE_STRING &&
           path->value.stringValue != nullptr;
}

ClientVerdict handleRegisterEvent(ClientRecord* client, Message* message)
{
    if (client->protocol != PROTOCOL_VERSION) {
        return KEEP_CLIENT;
    }
    if (!isEventData(message)) {
        logLine(stderr, "[quorind] WARNING (%d): client sent bad event data\n", __LINE__);
        return REMOVE_CLIENT;
    }
    ArrayList* list = static_cast<ArrayList*>(getDataHolderData(message->holder));
    const int32_t flags = *static_cast<int32_t*>(getFromMixedArray(list, 0));
    const std::string path = static_cast<const char*>(getFromMixedArray(list, 1));

    std::vector<KernelRegistration*>& registrations = lookupPath(path);
    KernelRegistration* candidate = nullptr;
    if (!registrations.empty() && (flags & EVENT_HAS_AUTH_ID) == 0) {
        candidate = registrations.front();
    }
    if (candidate != nullptr) {
        for (const ClientEvent* existing : candidate->events) {
            if (existing->client == client && existing->flags == flags) {
                return sendConfirmation(client, RESULT_DUPLICATE) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
            }
        }
    }

    auto* event = new ClientEvent;
    event->id = newId();
    event->flags = flags;
    event->path = path;
    event->client = client;
    client->events.push_back(event);
    clientEvents[event->id] = event;

    KernelRegistration* registration = candidate;
    if (registration == nullptr) {
        registration = new KernelRegistration;
        registration->id = newId();
        registration->flags = flags;
        registration->path = path;
        registrations.push_back(registration);
        kernelRegistrations[registration->id] = registration;
        registration->requestingClient = client;
        registration->confirmValue = event->id;
        queueRegistration(FN_REGISTER_EVENT, registration);
    } else {
        const int32_t merged = registration->flags | flags;
        if (merged == registration->flags) {
            if (sendConfirmation(client, event->id) != 0) {
                // Not linked yet: the client's removal discards the event on its own.
                return REMOVE_CLIENT;
            }
        } else {
            registration->flags = merged;
            registration->requestingClient = client;
            registration->confirmValue = event->id;
            queueRegistration(FN_MODIFY_EVENT, registration);
        }
    }
    event->registration = registration;
    registration->events.push_back(event);
    return KEEP_CLIENT;
}

ClientVerdict handleModifyEvent(ClientRecord* client, Message* message)
{
    int32_t result = 0;
    if (client->protocol == PROTOCOL_VERSION) {
        ArrayList* list = nullptr;
        if (getMessageType(message) != TYPE_ARRAYLIST ||
            (list = static_cast<ArrayList*>(getDataHolderData(message->holder))) == nullptr) {
            logLine(stderr, "[quorind] ERROR (%d): bad message for modifying\n", __LINE__);
            result = -1;
        } else if (list->kind == LIST_MIXED || list->type != TYPE_INT) {
            logLine(stderr, "[quorind] ERROR (%d): bad type for modifying\n", __LINE__);
            result = -1;
        } else if (list->count != 2) {
            logLine(stderr, "[quorind] ERROR (%d): wrong size for modifying\n", __LINE__);
            result = -1;
        } else {
            const int32_t* elements = static_cast<const int32_t*>(list->storage);
            const int32_t id = elements[0];
            ClientEvent* event = findOwnEvent(client, id);
            if (event == nullptr || event->registration == nullptr) {
                logLine(stderr, "[quorind] ERROR (%d): couldn't find event: %d\n", __LINE__, id);
                result = 1;
            } else {
                event->flags = elements[1];
                KernelRegistration* registration = event->registration;
                const int32_t merged = mergedFlags(registration);
                if (merged != registration->flags) {
                    registration->flags = merged;
                    registration->requestingClient = client;
                    registration->confirmValue = 0;
                    queueRegistration(FN_MODIFY_EVENT, registration);
                    return KEEP_CLIENT;
                }
            }
        }
    }
    if (sendConfirmation(client, result) != 0) {
        return REMOVE_CLIENT;
    }
    return result == -1 ? REMOVE_CLIENT : KEEP_CLIENT;
}

ClientVerdict handleDeregisterEvent(ClientRecord* client, Message* message)
{
    if (client->protocol != PROTOCOL_VERSION) {
        return KEEP_CLIENT;
    }
    if (getMessageType(message) != TYPE_INT) {
        logLine(stderr, "[quorind] ERROR (%d): can't deregister event, bad type\n", __LINE__);
        return REMOVE_CLIENT;
    }
    const int32_t id = intValue(message);
    ClientEvent* event = findOwnEvent(client, id);
    if (event == nullptr) {
        logLine(stderr, "[quorind] ERROR (%d): can't deregister non-existing event: %d\n", __LINE__, id);
        return REMOVE_CLIENT;
    }
    auto& events = client->events;
    events.erase(std::find(events.begin(), events.end(), event));
    removeClientEvent(event);
    return KEEP_CLIENT;
}

ClientVerdict handleAnswer(ClientRecord* client, Message* message)
{
    if (getMessageType(message) != TYPE_INT) {
        logLine(stderr, "[quorind] ERROR (%d): auth not right type\n", __LINE__);
        return REMOVE_CLIENT;
    }
    const int32_t authId = intValue(message);
    auto& pending = client->pendingAuthIds;
    const auto found = std::find(pending.begin(), pending.end(), authId);
    if (found != pending.end()) {
        pending.erase(found);
        queueToKernel(static_cast<int8_t>(message->functionID), authId);
    }
    return KEEP_CLIENT;
}

}  // namespace

int sendConfirmation(ClientRecord* client, int32_t value)
{
    Message* message = createMessage(TYPE_INT, &value);
    int result = -1;
    if (message != nullptr) {
        setMessageFunction(message, FN_CONFIRMATION);
        result = sendToClient(client, message);
        releaseMessage(&message);
    }
    if (result != 0) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't send confirmation to client\n", __LINE__);
        return -1;
    }
    return 0;
}

ClientVerdict handleClientMessage(ClientRecord* client, Message* message)
{
    switch (message->functionID) {
    case FN_PROTOCOL:
        return handleProtocol(client, message);
    case FN_REGISTER_CLIENT:
        return handleRegisterClient(client, message);
    case FN_REGISTER_EVENT:
        return handleRegisterEvent(client, message);
    case FN_MODIFY_EVENT:
        return handleModifyEvent(client, message);
    case FN_DEREGISTER_EVENT:
        return handleDeregisterEvent(client, message);
    case FN_AUTH_ALLOW:
    case FN_AUTH_DENY:
    case FN_AUTH_DEFAULT:
        return handleAnswer(client, message);
    default:
        logLine(stderr, "[quorind] ERROR (%d): client sent bad function\n", __LINE__);
        return REMOVE_CLIENT;
    }
}
