// SPDX-License-Identifier: Apache-2.0
/*
 * Support for the client service's in-process tests: a fixture that gives every test its own
 * Ambassador with two fresh queues, a pid set and stop requests; clients whose connection is one
 * end of a socket pair (the test holds the other end as the client application) or, in memory, a
 * recording outbox; builders of request messages; and canonical texts of messages, of the
 * registries and of queued items, so that a case compares whole states at once. Everything here
 * runs on the test's thread and takes registryLock where the service would.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ambassador/ambassador.h"
#include "ambassador/outbox.h"
#include "ambassador/registries.h"
#include "ambassador/service.h"
#include "core/client_pids.h"
#include "core/event_queue.h"
#include "core/protocol.h"
#include "core/stop_requests.h"
#include "messages/messages.h"

namespace ambassador_test {

// The service's internal steps, which the tests drive directly.
using namespace ambassador;

// Stands for the test process's own pid, which is the peer pid of both ends of a socket pair.
inline constexpr int32_t SELF = -1000;

inline int32_t resolvePid(int32_t pid)
{
    return pid == SELF ? static_cast<int32_t>(getpid()) : pid;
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

// One message as a client receives it: a confirmation as "c:<value>", an event report as its
// list's text.
inline std::string describeMessage(Message* message)
{
    if (message->functionID == FN_CONFIRMATION && getMessageType(message) == TYPE_INT) {
        return "c:" + std::to_string(*static_cast<int32_t*>(getDataHolderData(message->holder)));
    }
    if (message->functionID == FN_EVENT && getMessageType(message) == TYPE_ARRAYLIST) {
        return describeEventList(static_cast<ArrayList*>(getDataHolderData(message->holder)));
    }
    return "unexpected function " + std::to_string(message->functionID);
}

// The confirmations' values among message texts; another message fails the test.
inline std::vector<int32_t> confirmationsIn(const std::vector<std::string>& texts)
{
    std::vector<int32_t> values;
    for (const std::string& text : texts) {
        EXPECT_EQ(text.rfind("c:", 0), 0u) << "not a confirmation: " << text;
        if (text.rfind("c:", 0) == 0) {
            values.push_back(std::stoi(text.substr(2)));
        }
    }
    return values;
}

// What an in-memory client has been sent, and whether its outbox still exists.
struct Mailbox {
    std::vector<std::string> messages;
    // While set, every send fails, as a send to a client whose connection broke.
    bool failing = false;
    // The outbox was destroyed: the service let go of the client.
    bool released = false;
};

// An outbox that keeps each message as the text describeMessage gives it.
class RecordingOutbox final : public ClientOutbox {
public:
    explicit RecordingOutbox(Mailbox* into) : box(into) {}
    ~RecordingOutbox() override { box->released = true; }

    int send(Message* message) override
    {
        if (box->failing) {
            fputs("[test] recording outbox: the client's connection is broken\n", stderr);
            return -1;
        }
        box->messages.push_back(describeMessage(message));
        return 0;
    }

private:
    Mailbox* box;
};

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

// Every message that has arrived, in order, as describeMessage writes it.
inline std::vector<std::string> takeMessages(Peer& peer)
{
    std::vector<std::string> texts;
    if (peer.fd == -1) {
        return texts;
    }
    int remaining = 0;
    while (remaining > 0 || peerHasBytes(peer)) {
        Message* message = getMessage(peer.getter, &remaining);
        if (message == nullptr) {
            break;  // The connection ended.
        }
        texts.push_back(describeMessage(message));
        releaseMessage(&message);
    }
    return texts;
}

// Every confirmation that has arrived, in order; another message ends the test with a failure.
inline std::vector<int32_t> takeConfirmations(Peer& peer)
{
    return confirmationsIn(takeMessages(peer));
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

// The three registration requests as the tests write them most: register a path, change a
// registration's flags, withdraw it.
inline MessageBuilder reg(int32_t flags, const std::string& path) { return registerEventRequest(flags, path); }
inline MessageBuilder modify(int32_t id, int32_t flags) { return modifyEventRequest({id, flags}); }
inline MessageBuilder dereg(int32_t id) { return intRequest(FN_DEREGISTER_EVENT, id); }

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
// on the way: every client in its slot, every event in the event map, in its client's list and
// in its registration's list exactly once, every registration in its path's list once with the
// merged flags of its events, no empty path entry. The caller holds registryLock.
inline std::string describeRegistries(const Registries& registries, const ClientPidSet& clientPids)
{
    std::vector<std::string> paths;
    for (const auto& entry : registries.pathIndex) {
        paths.push_back(entry.first);
    }
    std::sort(paths.begin(), paths.end());
    std::string text;
    size_t registrations = 0;
    size_t events = 0;
    for (const std::string& path : paths) {
        text += path + "{";
        const auto& list = registries.pathIndex.at(path);
        EXPECT_FALSE(list.empty()) << "an empty list stays in pathIndex for " << path;
        for (size_t i = 0; i < list.size(); ++i) {
            const KernelRegistration* registration = list[i];
            ++registrations;
            const auto owned = registries.kernelRegistrations.find(registration->id);
            EXPECT_TRUE(owned != registries.kernelRegistrations.end() && owned->second.get() == registration)
                << "registration " << registration->id << " is not the table's";
            EXPECT_EQ(std::count(list.begin(), list.end(), registration), 1) << "registration " << registration->id;
            EXPECT_EQ(registration->path, path);
            EXPECT_FALSE(registration->events.empty()) << "registration " << registration->id;
            int32_t merged = 0;
            text += i == 0 ? "" : " ";
            text += std::to_string(registration->id) + ":" + hexFlags(registration->flags) + "[";
            for (size_t j = 0; j < registration->events.size(); ++j) {
                const ClientEvent* event = registration->events[j];
                ++events;
                merged |= event->flags;
                EXPECT_EQ(event->registration, registration);
                const auto found = registries.clientEvents.find(event->id);
                EXPECT_TRUE(found != registries.clientEvents.end() && found->second == event) << "event " << event->id;
                text += j == 0 ? "" : ",";
                text += std::to_string(event->id);
            }
            EXPECT_EQ(merged, registration->flags) << "registration " << registration->id;
            text += "]";
        }
        text += "} ";
    }
    EXPECT_EQ(registrations, registries.kernelRegistrations.size());
    EXPECT_EQ(events, registries.clientEvents.size());

    size_t ownedEvents = 0;
    for (size_t slot = 0; slot < registries.clientSlots.size(); ++slot) {
        const ClientRecord* client = registries.clientSlots[slot].get();
        if (client == nullptr) {
            continue;
        }
        EXPECT_EQ(client->slot, static_cast<int32_t>(slot));
        for (const auto& event : client->events) {
            ++ownedEvents;
            EXPECT_EQ(event->client, client) << "event " << event->id;
            EXPECT_EQ(registries.clientEvents.count(event->id), 1u) << "event " << event->id;
        }
    }
    // A client that is leaving owns the events its removal has not reached yet.
    for (const auto& client : registries.leaving) {
        EXPECT_TRUE(client->leaving);
        for (const auto& event : client->events) {
            ++ownedEvents;
            EXPECT_EQ(event->client, client.get()) << "event " << event->id;
            EXPECT_EQ(registries.clientEvents.count(event->id), 1u) << "event " << event->id;
        }
    }
    EXPECT_EQ(ownedEvents, registries.clientEvents.size()) << "an event without its client or the reverse";

    std::vector<int32_t> pids = clientPids.pids();
    std::sort(pids.begin(), pids.end());
    text += "pids{";
    for (size_t i = 0; i < pids.size(); ++i) {
        text += i == 0 ? "" : ",";
        text += pids[i] == getpid() ? std::string("self") : std::to_string(pids[i]);
    }
    return text + "}";
}

// "6:r2" for a registration item (6 or 7) by the registration's id, "53:12" for an answer and
// "9:2" for a withdrawal by their id.
inline std::string describeItem(const ToKernelItem& item)
{
    if (const auto* registration = std::get_if<RegisterItem>(&item)) {
        return "6:r" + std::to_string(registration->id);
    }
    if (const auto* modification = std::get_if<ModifyItem>(&item)) {
        return "7:r" + std::to_string(modification->id);
    }
    if (const auto* withdrawal = std::get_if<DeregisterItem>(&item)) {
        return "9:" + std::to_string(withdrawal->id);
    }
    const auto& answer = std::get<AnswerItem>(item);
    return std::to_string(answer.function) + ":" + std::to_string(answer.authId);
}

// "6:r2 7:r2 9:2 53:12": the items of a queue in order, as describeItem writes them. The queue
// is emptied.
inline std::string takeKernelItems(ToKernelQueue* queue)
{
    std::string text;
    ToKernelItem item;
    while (queue->tryTake(&item)) {
        text += text.empty() ? "" : " ";
        text += describeItem(item);
    }
    return text;
}

// Empties the to-clients queue; the number of items it held.
inline size_t dropClientItems(ToClientsQueue* queue)
{
    size_t count = 0;
    ToClientsItem item;
    while (queue->tryTake(&item)) {
        ++count;
    }
    return count;
}

// What the kernel talker does with one item besides sending it: of an item that a client's
// confirmation waits for it says whether it went out.
inline void passOnAsKernelTalker(const ToKernelItem& item, ToClientsQueue* toClients, bool sendSucceeded = true)
{
    if (const OwedConfirmation* owed = owedBy(item)) {
        // A client service that has ended confirms nothing any more.
        (void)push(toClients, ToClientsItem(KernelOutcome{*owed, sendSucceeded}));
    }
}

inline ToClientsItem reportItem(const EventReport& report)
{
    return ToClientsItem(report);
}

// How many times `needle` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Runs `body` with the process's stderr sent to /dev/null (safe inside a captured stretch).
inline void withoutStderr(const std::function<void()>& body)
{
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null != -1) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
    body();
    fflush(stderr);
    if (saved != -1) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
}

// How a fixture's clients reach the service: over a socket pair, or in memory through a
// RecordingOutbox.
enum class Transport { SOCKET, MEMORY };

class AmbassadorTest : public ::testing::Test {
protected:
    ToKernelQueue toKernel;
    ToClientsQueue toClients;
    ClientPidSet clientPids;
    StopRequests stops;
    // The kernel port, up unless a test takes it down.
    KernelPortState port;
    bool portUp = (port.markUp(), true);
    // After the queues and the pid set, so that it goes first.
    Ambassador service{AmbassadorLinks{&toKernel, &toClients, &clientPids, &stops, &port}};

    Transport transport = Transport::SOCKET;
    // Per client index: the application's end (fd -1 for an in-memory client), the mailbox
    // (used by in-memory clients only), the record as added, the key that names it and how it
    // is connected.
    std::vector<Peer> peers;
    std::deque<Mailbox> mailboxes;
    std::vector<ClientRecord*> clients;
    std::vector<uint64_t> keys;
    std::vector<Transport> transports;

    void SetUp() override
    {
        PLockGuard guard(service.registryLock);
        ASSERT_EQ(createClientCodec(&service), 0);
    }

    void TearDown() override
    {
        {
            PLockGuard guard(service.registryLock);
            for (auto& slot : service.registries.clientSlots) {
                if (slot != nullptr) {
                    removeClient(&service, slot.get());
                }
            }
            finishRemovals(&service);
            const bool empty = service.registries.clientEvents.empty() &&
                               service.registries.kernelRegistrations.empty() && service.registries.pathIndex.empty();
            EXPECT_TRUE(empty) << "records outlive their clients";
        }
        EXPECT_TRUE(clientPids.pids().empty()) << "pids outlive their clients";
        takeKernelItems(&toKernel);
        dropClientItems(&toClients);
        for (Peer& peer : peers) {
            closePeer(peer);
        }
    }

    // A connected client of the fixture's transport; its index names it in the helpers below.
    int connectClient()
    {
        if (transport == Transport::MEMORY) {
            return connectMemoryClient();
        }
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        EXPECT_EQ(prepareClientSocket(ends[0]), 0);
        mailboxes.emplace_back();
        {
            PLockGuard guard(service.registryLock);
            remember(addClient(&service, UniqueFd(ends[0])));
        }
        peers.push_back(makePeer(ends[1]));
        return static_cast<int>(clients.size()) - 1;
    }

    // A client without a socket: its messages go to a RecordingOutbox. It has the test's pid as
    // its peer pid, like a socket-pair client.
    int connectMemoryClient()
    {
        mailboxes.emplace_back();
        Mailbox* box = &mailboxes.back();
        withoutStderr([&] {
            // The peer pid lookup of a client without a socket fails and is warned about.
            PLockGuard guard(service.registryLock);
            ClientRecord* record = addClient(&service, UniqueFd(), std::make_unique<RecordingOutbox>(box));
            record->peerPid = static_cast<int32_t>(getpid());
            remember(record);
        });
        peers.push_back(Peer{});
        return static_cast<int>(clients.size()) - 1;
    }

    void remember(ClientRecord* record) REQUIRES(service.registryLock)
    {
        clients.push_back(record);
        keys.push_back(clientKey(record));
        transports.push_back(record->socket ? Transport::SOCKET : Transport::MEMORY);
    }

    Transport transportOf(int index) const { return transports[static_cast<size_t>(index)]; }

    // Null once the client was removed.
    ClientRecord* client(int index)
    {
        PLockGuard guard(service.registryLock);
        return clientOfKey(&service.registries, keys[static_cast<size_t>(index)]);
    }

    // Every message the client has received since the last call, as describeMessage writes it.
    std::vector<std::string> messagesOf(int index)
    {
        if (transportOf(index) == Transport::MEMORY) {
            return std::exchange(mailboxes[static_cast<size_t>(index)].messages, {});
        }
        return takeMessages(peers[static_cast<size_t>(index)]);
    }

    std::vector<int32_t> confirmationsOf(int index) { return confirmationsIn(messagesOf(index)); }

    // True when the service let go of the client's connection.
    bool connectionClosed(int index)
    {
        if (transportOf(index) == Transport::MEMORY) {
            return mailboxes[static_cast<size_t>(index)].released;
        }
        return peerClosed(peers[static_cast<size_t>(index)]);
    }

    // From now on every send to the client fails.
    void breakConnection(int index)
    {
        if (transportOf(index) == Transport::MEMORY) {
            mailboxes[static_cast<size_t>(index)].failing = true;
        } else {
            closePeer(peers[static_cast<size_t>(index)]);
        }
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
        ClientVerdict verdict = KEEP_CLIENT;
        {
            PLockGuard guard(service.registryLock);
            verdict = handleClientMessage(&service, record, message);
            if (verdict == REMOVE_CLIENT) {
                removeClient(&service, record);
            }
        }
        releaseMessage(&message);
        return verdict;
    }

    // A client that announced protocol 1 and registered the test's pid.
    int readyClient()
    {
        const int index = connectClient();
        EXPECT_EQ(request(index, protocolRequest(1)), KEEP_CLIENT);
        EXPECT_EQ(request(index, intRequest(FN_REGISTER_CLIENT, SELF)), KEEP_CLIENT);
        EXPECT_EQ(confirmationsOf(index), std::vector<int32_t>{0});
        return index;
    }

    // Removes the client as the listener would on its end of file.
    void removeClientAt(int index)
    {
        ClientRecord* record = client(index);
        ASSERT_NE(record, nullptr) << "client " << index << " was removed already";
        PLockGuard guard(service.registryLock);
        removeClient(&service, record);
    }

    // Plays the kernel talker for every queued item: a 6 or 7 that a client's confirmation waits
    // for is reported "sent" (or failed, which makes its confirmation -1) to the client talker;
    // the others are dropped. The items as takeKernelItems writes them.
    std::string kernelTalkerSends(bool sendsSucceed = true)
    {
        std::string text;
        ToKernelItem item;
        while (toKernel.tryTake(&item)) {
            text += text.empty() ? "" : " ";
            text += describeItem(item);
            passOnAsKernelTalker(item, &toClients, sendsSucceed);
        }
        return text;
    }

    // Plays the client talker for every item of the to-clients queue.
    void clientTalkerHandles()
    {
        ToClientsItem item;
        while (toClients.tryTake(&item)) {
            PLockGuard guard(service.registryLock);
            handleClientItem(&service, item);
        }
    }

    // Both talkers, as often as it takes until neither queue holds anything.
    void talkersRun()
    {
        while (itemCount(&toKernel) != 0 || itemCount(&toClients) != 0) {
            kernelTalkerSends();
            clientTalkerHandles();
        }
    }

    // Dispatches a report as the client talker does.
    void dispatch(const EventReport& report)
    {
        PLockGuard guard(service.registryLock);
        handleClientItem(&service, reportItem(report));
    }

    std::string registries()
    {
        PLockGuard guard(service.registryLock);
        return describeRegistries(service.registries, clientPids);
    }

    // Runs body with stderr captured and dropped (refusals and unknown ids are logged).
    void quietly(const std::function<void()>& body)
    {
        testing::internal::CaptureStderr();
        body();
        testing::internal::GetCapturedStderr();
    }
};

}  // namespace ambassador_test
