/*
 * Support for the kernel channel's in-process tests: a fixture that gives a fresh channel one end
 * of a socket pair as its send and receive socket (the test holds the other end as the kernel
 * extension), its sender and getter, two fresh queues, a pid set, stop requests and the daemon's
 * own pid; and builders of the kernel extension's messages. Everything runs on the test's thread unless a test starts a
 * kernel thread itself. Tests that reach the unload command enter a Sandbox first.
 */
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "core/client_pids.h"
#include "core/event_queue.h"
#include "core/protocol.h"
#include "core/stop_requests.h"
#include "e2e/harness/wire.h"
#include "kextcomm/kext_channel.h"
#include "kextcomm/kext_comm.h"
#include "messages/messages.h"

namespace kextcomm_test {

using e2e::Bytes;

// What the kernel extension's end has received so far, without waiting longer than `limitMs`
// for the first byte.
inline Bytes readAvailable(int fd, int limitMs = 2000)
{
    Bytes bytes;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, limitMs) != 1) {
        return bytes;
    }
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

inline std::vector<QueueItem> drainQueue(EventQueue* queue)
{
    std::vector<QueueItem> items;
    while (itemCount(queue) != 0) {
        items.push_back(pop(queue));
    }
    return items;
}

// One element of a mixed list: an int or a string.
using Element = std::variant<int32_t, std::string>;

// A message with the function id whose value is a mixed list of the elements.
inline Message* listMessage(int function, const std::vector<Element>& elements)
{
    ArrayList* list = createMixedArrayList(static_cast<int32_t>(elements.size() + 1));
    for (const Element& element : elements) {
        if (const auto* number = std::get_if<int32_t>(&element)) {
            addToMixedArrayList(list, TYPE_INT, number);
        } else {
            addToMixedArrayList(list, TYPE_STRING, std::get<std::string>(element).c_str());
        }
    }
    Message* message = createMessage(TYPE_ARRAYLIST, list);
    releaseArrayList(&list);
    setMessageFunction(message, function);
    return message;
}

using e2e::kNoFunction;

// An int message with the function id, or without one for kNoFunction.
inline Message* numberMessage(int function, int32_t value)
{
    Message* message = createMessage(TYPE_INT, &value);
    if (function != kNoFunction) {
        setMessageFunction(message, function);
    }
    return message;
}

// Builds a queue item of the code with an id.
inline QueueItem itemOf(int code, int32_t id)
{
    QueueItem item;
    item.code = static_cast<int8_t>(code);
    item.id = id;
    return item;
}

// The channel's state over a socket pair: fd[0] is the daemon's send and receive socket, owned by
// the channel; fd[1] the kernel extension's end.
class ChannelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        channel.sendSocket.reset(fd[0]);
        ASSERT_EQ(kextcomm::createChannelCodec(&channel), 0);
        channel.ownPid = static_cast<int32_t>(getpid());
    }

    void TearDown() override
    {
        if (fd[1] != -1) {
            close(fd[1]);
        }
    }

    void closePeer()
    {
        close(fd[1]);
        fd[1] = -1;
    }

    int fd[2] = {-1, -1};
    EventQueue toKernel;
    EventQueue toClients;
    ClientPidSet clientPids;
    StopRequests stops;
    KEXTComm channel{KEXTLinks{&toKernel, &toClients, &clientPids, &stops}};
};

}  // namespace kextcomm_test
