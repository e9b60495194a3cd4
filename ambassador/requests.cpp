// The client protocol as the daemon serves it: one request at a time, on the client listener's
// thread with registryLock held.

#include <algorithm>

#include "ambassador/client_process.h"
#include "ambassador/client_trust.h"
#include "ambassador/service.h"
#include "core/log.h"
#include "core/protocol.h"
#include "messages/array_list.h"

namespace ambassador {

namespace {

int32_t mergedFlags(const KernelRegistration* registration)
{
    int32_t merged = 0;
    for (const ClientEvent* event : registration->events) {
        merged |= event->flags;
    }
    return merged;
}

ClientEvent* findOwnEvent(Registries* registries, const ClientRecord* client, int32_t id)
{
    const auto found = registries->clientEvents.find(id);
    if (found == registries->clientEvents.end() || found->second->client != client) {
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

ClientVerdict handleRegisterClient(Ambassador* service, ClientRecord* client, Message* message)
    REQUIRES(service->registryLock)
{
    int32_t result = -1;
    if (client->protocol == PROTOCOL_VERSION) {
        const int type = getMessageType(message);
        if (type != TYPE_INT) {
            logLine(stderr, "[quorind] ERROR (%d): registering client failed due to bad data: %d\n", __LINE__, type);
        } else {
            // A registered pid exempts that process from every client's view, so only the
            // connection's own process may be named.
            result = registerClientProcess(service, client, intValue(message));
        }
    }
    // A refused client goes at once, so its answer cannot wait behind others.
    const int sent = result == 0 ? confirmRequest(service, client, result) : sendConfirmation(client, result);
    if (sent != 0) {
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
    const ArrayList* list = static_cast<ArrayList*>(getDataHolderData(message->holder));
    if (list == nullptr || list->kind != LIST_MIXED || list->count != 2) {
        return false;
    }
    const DataHolder* flags = mixedArrayHolder(list, 0);
    const DataHolder* path = mixedArrayHolder(list, 1);
    return flags != nullptr && flags->type == TYPE_INT && path != nullptr && path->type == TYPE_STRING &&
           path->value.stringValue != nullptr;
}

ClientVerdict handleRegisterEvent(Ambassador* service, ClientRecord* client, Message* message)
    REQUIRES(service->registryLock)
{
    if (client->protocol != PROTOCOL_VERSION) {
        return KEEP_CLIENT;
    }
    if (!isEventData(message)) {
        logLine(stderr, "[quorind] WARNING (%d): client sent bad event data\n", __LINE__);
        return REMOVE_CLIENT;
    }
    if (client->events.size() >= CLIENT_EVENTS_LIMIT) {
        logLine(stderr, "[quorind] ERROR (%d): client pid %d holds %zu registrations, the most one client may\n", __LINE__,
                client->peerPid, client->events.size());
        return confirmRequest(service, client, -1) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
    }
    Registries& registries = service->registries;
    ArrayList* list = static_cast<ArrayList*>(getDataHolderData(message->holder));
    const int32_t flags = *static_cast<int32_t*>(getFromMixedArray(list, 0));
    const std::string path = static_cast<const char*>(getFromMixedArray(list, 1));

    std::vector<KernelRegistration*>& registrations = lookupPath(&registries, path);
    KernelRegistration* registration = nullptr;
    if (!registrations.empty() && (flags & EVENT_HAS_AUTH_ID) == 0) {
        registration = registrations.front();
    }
    if (registration != nullptr) {
        for (const ClientEvent* existing : registration->events) {
            if (existing->client == client && existing->flags == flags) {
                return confirmRequest(service, client, RESULT_DUPLICATE) == 0 ? KEEP_CLIENT : REMOVE_CLIENT;
            }
        }
    }

    auto owned = std::make_unique<ClientEvent>();
    ClientEvent* event = owned.get();
    event->id = newId(&registries);
    event->flags = flags;
    event->path = path;
    event->client = client;

    if (registration == nullptr) {
        auto created = std::make_unique<KernelRegistration>();
        registration = created.get();
        registration->id = newId(&registries);
        registration->flags = flags;
        registration->path = path;
        registrations.push_back(registration);
        registries.kernelRegistrations[registration->id] = std::move(created);
        queueRegistration(service, FN_REGISTER_EVENT, registration, client, event->id);
    } else {
        const int32_t merged = registration->flags | flags;
        if (merged == registration->flags) {
            if (confirmRequest(service, client, event->id) != 0) {
                return REMOVE_CLIENT;  // Not linked yet: the event simply goes.
            }
        } else {
            registration->flags = merged;
            queueRegistration(service, FN_MODIFY_EVENT, registration, client, event->id);
        }
    }
    event->registration = registration;
    registration->events.push_back(event);
    registries.clientEvents[event->id] = event;
    client->events.push_back(std::move(owned));
    return KEEP_CLIENT;
}

ClientVerdict handleModifyEvent(Ambassador* service, ClientRecord* client, Message* message)
    REQUIRES(service->registryLock)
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
            ClientEvent* event = findOwnEvent(&service->registries, client, id);
            if (event == nullptr || event->registration == nullptr) {
                logLine(stderr, "[quorind] ERROR (%d): couldn't find event: %d\n", __LINE__, id);
                result = 1;
            } else {
                event->flags = elements[1];
                KernelRegistration* registration = event->registration;
                const int32_t merged = mergedFlags(registration);
                if (merged != registration->flags) {
                    registration->flags = merged;
                    queueRegistration(service, FN_MODIFY_EVENT, registration, client, 0);
                    return KEEP_CLIENT;
                }
            }
        }
    }
    const int sent = result == -1 ? sendConfirmation(client, result) : confirmRequest(service, client, result);
    if (sent != 0) {
        return REMOVE_CLIENT;
    }
    return result == -1 ? REMOVE_CLIENT : KEEP_CLIENT;
}

ClientVerdict handleDeregisterEvent(Ambassador* service, ClientRecord* client, Message* message)
    REQUIRES(service->registryLock)
{
    if (client->protocol != PROTOCOL_VERSION) {
        return KEEP_CLIENT;
    }
    if (getMessageType(message) != TYPE_INT) {
        logLine(stderr, "[quorind] ERROR (%d): can't deregister event, bad type\n", __LINE__);
        return REMOVE_CLIENT;
    }
    const int32_t id = intValue(message);
    ClientEvent* event = findOwnEvent(&service->registries, client, id);
    if (event == nullptr) {
        logLine(stderr, "[quorind] ERROR (%d): can't deregister non-existing event: %d\n", __LINE__, id);
        return REMOVE_CLIENT;
    }
    removeClientEvent(service, event);
    return KEEP_CLIENT;
}

ClientVerdict handleAnswer(Ambassador* service, ClientRecord* client, Message* message) REQUIRES(service->registryLock)
{
    if (getMessageType(message) != TYPE_INT) {
        logLine(stderr, "[quorind] ERROR (%d): auth not right type\n", __LINE__);
        return REMOVE_CLIENT;
    }
    const int32_t authId = intValue(message);
    auto& pending = client->pendingAuthIds;
    const auto found = std::find(pending.begin(), pending.end(), authId);
    if (found == pending.end()) {
        return KEEP_CLIENT;
    }
    pending.erase(found);
    // The first answer decides; one that comes after another client's has nothing left to say.
    const auto open = service->openAuthorizations.find(authId);
    if (open != service->openAuthorizations.end()) {
        service->openAuthorizations.erase(open);
        ++service->counters.answers[message->functionID - FN_AUTH_ALLOW];
        queueToKernel(service, static_cast<int8_t>(message->functionID), authId);
    }
    return KEEP_CLIENT;
}

}  // namespace

int sendConfirmation(ClientRecord* client, int32_t value)
{
    if (client->outbox->sendValue(FN_CONFIRMATION, TYPE_INT, &value) != 0) {
        logLine(stderr, "[quorind] ERROR (%d): couldn't send confirmation to client\n", __LINE__);
        return -1;
    }
    return 0;
}

int confirmRequest(Ambassador* service, ClientRecord* client, int32_t value)
{
    if (client->confirmationsInFlight == 0) {
        return sendConfirmation(client, value);
    }
    QueueItem item;
    item.code = ITEM_CONFIRMATION;
    item.requester = clientKey(client);
    item.confirmValue = value;
    ++client->confirmationsInFlight;
    push(service->links.toKernel, std::move(item));
    return 0;
}

// An untrusted peer may announce its protocol (which grants nothing); its first other request is
// answered -1 where it has an answer, and the peer goes with one line.
static ClientVerdict refuseUntrusted(ClientRecord* client, const Message* message)
{
    switch (message->functionID) {
    case FN_REGISTER_CLIENT:
    case FN_REGISTER_EVENT:
    case FN_MODIFY_EVENT:
        sendConfirmation(client, -1);
        break;
    default:
        break;
    }
    logUntrustedClient(client->peerPid, client->peerUid);
    return REFUSE_CLIENT;
}

ClientVerdict handleClientMessage(Ambassador* service, ClientRecord* client, Message* message)
{
    if (!client->trusted && message->functionID != FN_PROTOCOL) {
        return refuseUntrusted(client, message);
    }
    switch (message->functionID) {
    case FN_PROTOCOL:
        return handleProtocol(client, message);
    case FN_REGISTER_CLIENT:
        return handleRegisterClient(service, client, message);
    case FN_REGISTER_EVENT:
        return handleRegisterEvent(service, client, message);
    case FN_MODIFY_EVENT:
        return handleModifyEvent(service, client, message);
    case FN_DEREGISTER_EVENT:
        return handleDeregisterEvent(service, client, message);
    case FN_AUTH_ALLOW:
    case FN_AUTH_DENY:
    case FN_AUTH_DEFAULT:
        return handleAnswer(service, client, message);
    default:
        logLine(stderr, "[quorind] ERROR (%d): client sent bad function\n", __LINE__);
        return REMOVE_CLIENT;
    }
}

}  // namespace ambassador
