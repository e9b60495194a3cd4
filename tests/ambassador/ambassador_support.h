/*
 * Support for the client service's in-process tests: a fixture that gives the service two fresh
 * queues and empty registries, clients whose connection is one end of a socket pair (the test
 * holds the other end as the client application), builders of request messages, and canonical
 * texts of the registries and the queued items so that a case compares whole states at once.
 * Everything here runs on the test's thread and takes registryLock where the service would.
 */
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ambassador/ambassador.h"
#include "ambassador/registries.h"
#include "ambassador/service.h"
#include "core/event_queue.h"
#include "core/protocol.h"
#include "messages/messages.h"

namespace ambassador_test {

// Stands for the test process's own pid, which is the peer pid of both ends of a socket pair.
inline constexpr int32_t SELF = -1000;

inline int32_t resolvePid(int32_t pid)
{
    return pid == SELF ? static_cast<int32_t>(getpid()) : pid;
}

// The application's end of a client connection, speaking the codec over its descriptor.
struct Peer {
    int fd = -1;
    MessageSender* sender = nullptr;
    MessageGetter* getter = nullptr;
};

inline int peerSend(const void* data, size_t length, MessageSender* sender)
{
    const ssize_t sent = send(static_cast<int>(sender->context), data, length, MSG_NOSIGNAL);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

// Waits at most 2 s for bytes, so that a test cannot hang on an answer that never comes.
inline int peerReceive(void* space, size_t room, MessageGetter* getter)
{
    const int fd = static_cast<int>(getter->context);
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) {
        return -1;
    }
    const ssize_t received = recv(fd, space, room, 0);
    return received <= 0 ? -1 : static_cast<int>(received);
}

inline Peer makePeer(int fd)
{
    Peer peer;
    peer.fd = fd;
    peer.sender = createMessageSender(4096, static_cast<int>(defaultByteOrder()), peerSend);
    peer.getter = createMessageGetter(4096, static_cast<int>(defaultByteOrder()), peerReceive);
    peer.sender->context = fd;
    peer.getter->context = fd;
    return peer;
}

inline void closePeer(Peer& peer)
{
    if (peer.fd != -1) {
        close(peer.fd);
    }
    releaseMessageSender(&peer.sender);
    releaseMessageGetter(&peer.getter);
    peer.fd = -1;
}

// True when bytes wait on the peer's socket right now (or the socket is at its end).
inline bool peerHasBytes(const Peer& peer, int timeoutMs = 0)
{
    pollfd ready{peer.fd, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1;
}

// Every confirmation that has arrived, in order; another message ends the test with a failure.
inline std::vector<int32_t> takeConfirmations(Peer& peer)
{
    std::vector<int32_t> values;
    int remaining = 0;
    while (remaining > 0 || peerHasBytes(peer)) {
        Message* message = getMessage(peer.getter, &remaining);
        if (message == nullptr) {
            break;  // The connection ended.
        }
        EXPECT_EQ(message->functionID, FN_CONFIRMATION);
        EXPECT_EQ(getMessageType(message), TYPE_INT);
        if (message->functionID == FN_CONFIRMATION && getMessageType(message) == TYPE_INT) {
            values.push_back(*static_cast<int32_t*>(getDataHolderData(message->holder)));
        }
        releaseMessage(&message);
    }
    return values;
}

inline std::string hexFlags(int32_t flags)
{
    char text[16];
    snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(flags));
    return text;
}

// The canonical text of a list as a client receives it in FN_EVENT: ints in decimal except the
// flags (element 1) in hex, strings in quotes: [3, 0x10000002, 42, 7].
inline std::string describeEventList(ArrayList* list)
{
    std::string text = "[";
    for (int32_t i = 0; i < list->count; ++i) {
        const DataHolder* holder = mixedArrayHolder(list, i);
        text += i == 0 ? "" : ", ";
        if (holder == nullptr) {
            text += "?";
        } else if (holder->type == TYPE_INT) {
            text += i == 1 ? hexFlags(holder->value.intValue) : std::to_string(holder->value.intValue);
        } else if (holder->type == TYPE_STRING) {
            text += std::string("\"") + holder->value.stringValue + "\"";
        } else {
            text += "type" + std::to_string(holder->type);
        }
    }
    return text + "]";
}

// Every message that has arrived, in order: confirmations as "c:<value>", event reports as their
// list's text.
inline std::vector<std::string> takeMessages(Peer& peer)
{
    std::vector<std::string> texts;
    int remaining = 0;
    while (remaining > 0 || peerHasBytes(peer)) {
        Message* message = getMessage(peer.getter, &remaining);
        if (message == nullptr) {
            break;
        }
        if (message->functionID == FN_CONFIRMATION && getMessageType(message) == TYPE_INT) {
            texts.push_back("c:" + std::to_string(*static_cast<int32_t*>(getDataHolderData(message->holder))));
        } else if (message->functionID == FN_EVENT && getMessageType(message) == TYPE_ARRAYLIST) {
            texts.push_back(describeEventList(static_cast<ArrayList*>(getDataHolderData(message->holder))));
        } else {
            texts.push_back("unexpected function " + std::to_string(message->functionID));
        }
        releaseMessage(&message);
    }
    return texts;
}

// True when the service closed its end of the connection (the client was removed).
inline bool peerClosed(const Peer& peer)
{
    char byte;
    const ssize_t received = recv(peer.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return received == 0;
}

// Builders of the messages a client sends.
using MessageBuilder = std::function<Message*()>;

inline Message* withFunction(Message* message, int function)
{
    setMessageFunction(message, function);
    return message;
}

inline MessageBuilder protocolRequest(int8_t version)
{
    return [version] { return withFunction(createMessage(TYPE_BYTE, &version), FN_PROTOCOL); };
}

inline MessageBuilder intRequest(int function, int32_t value)
{
    return [function, value] {
        const int32_t resolved = function == FN_REGISTER_CLIENT ? resolvePid(value) : value;
        return withFunction(createMessage(TYPE_INT, &resolved), function);
    };
}

inline MessageBuilder registerEventRequest(int32_t flags, const std::string& path)
{
    return [flags, path] {
        ArrayList* list = createMixedArrayList(2);
        addToMixedArrayList(list, TYPE_INT, &flags);
        addToMixedArrayList(list, TYPE_STRING, path.c_str());
        Message* message = createMessage(TYPE_ARRAYLIST, list);
        releaseArrayList(&list);
        return withFunction(message, FN_REGISTER_EVENT);
    };
}

// A fixed-type list of ints.
inline MessageBuilder intListRequest(int function, std::vector<int32_t> elements)
{
    return [function, elements] {
        ArrayList* list = createArrayList(TYPE_INT, elements.data(), static_cast<int32_t>(elements.size()));
        Message* message = createMessage(TYPE_ARRAYLIST, list);
        releaseArrayList(&list);
        return withFunction(message, function);
    };
}

inline MessageBuilder modifyEventRequest(std::vector<int32_t> elements)
{
    return intListRequest(FN_MODIFY_EVENT, std::move(elements));
}

// A message of the given function whose value is a string: the wrong type for every request.
inline MessageBuilder stringRequest(int function, const std::string& text)
{
    return [function, text] { return withFunction(createMessage(TYPE_STRING, text.c_str()), function); };
}

// A mixed list of the given elements (ints, then one string when `path` is not empty).
inline MessageBuilder mixedListRequest(int function, std::vector<int32_t> ints, const std::string& path)
{
    return [function, ints, path] {
        ArrayList* list = createMixedArrayList(4);
        for (const int32_t& value : ints) {
            addToMixedArrayList(list, TYPE_INT, &value);
        }
        if (!path.empty()) {
            addToMixedArrayList(list, TYPE_STRING, path.c_str());
        }
        Message* message = createMessage(TYPE_ARRAYLIST, list);
        releaseArrayList(&list);
        return withFunction(message, function);
    };
}

// "/a{2:0x3[1,3]} /b{5:0x1[4]} pids{self}": every path in order with its registrations (id,
// flags, the ids of their events), then the registered pids. Checks the registries' invariants
// on the way.
inline std::string describeRegistries()
{
    std::vector<std::string> paths;
    for (const auto& entry : pathIndex) {
        paths.push_back(entry.first);
    }
    std::sort(paths.begin(), paths.end());
    std::string text;
    size_t registrations = 0;
    size_t events = 0;
    for (const std::string& path : paths) {
        text += path + "{";
        const auto& list = pathIndex.at(path);
        EXPECT_FALSE(list.empty()) << "an empty list stays in pathIndex for " << path;
        for (size_t i = 0; i < list.size(); ++i) {
            const KernelRegistration* registration = list[i];
            ++registrations;
            EXPECT_EQ(kernelRegistrations.count(registration->id), 1u);
            EXPECT_EQ(registration->path, path);
            int32_t merged = 0;
            text += (i == 0 ? "" : " ") + std::to_string(registration->id) + ":" + hexFlags(registration->flags) + "[";
            for (size_t j = 0; j < registration->events.size(); ++j) {
                const ClientEvent* event = registration->events[j];
                ++events;
                merged |= event->flags;
                EXPECT_EQ(event->registration, registration);
                EXPECT_EQ(clientEvents.count(event->id), 1u);
                text += (j == 0 ? "" : ",") + std::to_string(event->id);
            }
            EXPECT_EQ(merged, registration->flags) << "registration " << registration->id;
            text += "]";
        }
        text += "} ";
    }
    EXPECT_EQ(registrations, kernelRegistrations.size());
    EXPECT_EQ(events, clientEvents.size());
    text += "pids{";
    bool first = true;
    for (const auto& entry : registeredPids) {
        text += first ? "" : ",";
        text += entry.first == getpid() ? std::string("self") : std::to_string(entry.first);
        first = false;
    }
    return text + "}";
}

// "6:r2 7:r2 9:2 53:12": the items of a queue in order; a registration item names the
// registration's id. The queue is emptied; registration holds are let go of.
inline std::string takeKernelItems(EventQueue* queue)
{
    std::string text;
    while (itemCount(queue) != 0) {
        const QueueItem item = pop(queue);
        if (!text.empty()) {
            text += " ";
        }
        text += std::to_string(item.code) + ":";
        if (item.code == FN_REGISTER_EVENT || item.code == FN_MODIFY_EVENT) {
            auto* registration = reinterpret_cast<KernelRegistration*>(static_cast<uintptr_t>(item.payload));
            text += "r" + std::to_string(registration->id);
            registryLock.lock();
            dropRegistration(registration);
            registryLock.unlock();
        } else {
            text += std::to_string(static_cast<int32_t>(item.payload));
        }
    }
    return text;
}

class AmbassadorTest : public ::testing::Test {
protected:
    EventQueue toKernel;
    EventQueue toClients;
    std::vector<Peer> peers;
    std::vector<ClientRecord*> clients;

    void SetUp() override
    {
        registryLock.lock();
        ASSERT_TRUE(clientEvents.empty() && kernelRegistrations.empty() && pathIndex.empty() &&
                    registeredPids.empty() && heldRegistrations.empty())
            << "an earlier test left records behind";
        for (ClientRecord* slot : clientSlots) {
            ASSERT_EQ(slot, nullptr);
        }
        clientSlots.clear();
        lastId = 0;
        setAmbassadorQueues(&toKernel, &toClients);
        ASSERT_EQ(createClientCodec(), 0);
        clearMessageGetter(clientGetter);
        registryLock.unlock();
    }

    void TearDown() override
    {
        registryLock.lock();
        for (ClientRecord* client : clientSlots) {
            if (client != nullptr) {
                removeClient(client);
            }
        }
        registryLock.unlock();
        discardQueuedItems(&toKernel, &toClients);
        registryLock.lock();
        EXPECT_TRUE(clientEvents.empty() && kernelRegistrations.empty() && pathIndex.empty() &&
                    registeredPids.empty() && heldRegistrations.empty())
            << "records outlive their clients";
        registryLock.unlock();
        for (Peer& peer : peers) {
            closePeer(peer);
        }
        setAmbassadorQueues(nullptr, nullptr);
    }

    // A connected client; its index names it in the helpers below.
    int connectClient()
    {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        EXPECT_EQ(prepareClientSocket(ends[0]), 0);
        registryLock.lock();
        clients.push_back(addClient(ends[0]));
        registryLock.unlock();
        peers.push_back(makePeer(ends[1]));
        return static_cast<int>(clients.size()) - 1;
    }

    // Null once the client was removed.
    ClientRecord* client(int index)
    {
        ClientRecord* record = clients[static_cast<size_t>(index)];
        registryLock.lock();
        bool present = std::find(clientSlots.begin(), clientSlots.end(), record) != clientSlots.end();
        registryLock.unlock();
        return present ? record : nullptr;
    }

    // Hands one request to the service as the client listener would, removing the client when the
    // answer says so. The verdict.
    ClientVerdict request(int index, const MessageBuilder& build)
    {
        ClientRecord* record = client(index);
        EXPECT_NE(record, nullptr) << "client " << index << " was removed already";
        if (record == nullptr) {
            return REMOVE_CLIENT;
        }
        Message* message = build();
        registryLock.lock();
        const ClientVerdict verdict = handleClientMessage(record, message);
        if (verdict == REMOVE_CLIENT) {
            removeClient(record);
        }
        registryLock.unlock();
        releaseMessage(&message);
        return verdict;
    }

    // A client that announced protocol 1 and registered the test's pid.
    int readyClient()
    {
        const int index = connectClient();
        EXPECT_EQ(request(index, protocolRequest(1)), KEEP_CLIENT);
        EXPECT_EQ(request(index, intRequest(FN_REGISTER_CLIENT, SELF)), KEEP_CLIENT);
        EXPECT_EQ(takeConfirmations(peers[static_cast<size_t>(index)]), std::vector<int32_t>{0});
        return index;
    }

    // Plays the kernel talker for every queued item: a 6 or 7 "sent" (or failed, which sets
    // confirmValue -1) passes its hold on to a confirmation item when a client asked; the others
    // are dropped. The items as takeKernelItems writes them.
    std::string kernelTalkerSends(bool sendsSucceed = true)
    {
        std::string text;
        while (itemCount(&toKernel) != 0) {
            const QueueItem item = pop(&toKernel);
            text += (text.empty() ? "" : " ") + std::to_string(item.code) + ":";
            if (item.code != FN_REGISTER_EVENT && item.code != FN_MODIFY_EVENT) {
                text += std::to_string(static_cast<int32_t>(item.payload));
                continue;
            }
            auto* registration = reinterpret_cast<KernelRegistration*>(static_cast<uintptr_t>(item.payload));
            text += "r" + std::to_string(registration->id);
            registryLock.lock();
            if (!sendsSucceed) {
                registration->confirmValue = -1;
            }
            if (registration->requestingClient != nullptr) {
                push(&toClients, QueueItem{ITEM_CONFIRMATION, item.payload});
            } else {
                dropRegistration(registration);
            }
            registryLock.unlock();
        }
        return text;
    }

    // Plays the client talker for every item of the to-clients queue.
    void clientTalkerHandles()
    {
        while (itemCount(&toClients) != 0) {
            const QueueItem item = pop(&toClients);
            registryLock.lock();
            handleClientItem(item);
            registryLock.unlock();
        }
    }

    std::string registries()
    {
        registryLock.lock();
        std::string text = describeRegistries();
        registryLock.unlock();
        return text;
    }
};

}  // namespace ambassador_test
