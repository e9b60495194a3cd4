// SPDX-License-Identifier: Apache-2.0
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

#include <chrono>
#include <climits>
#include <thread>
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

template <typename Item>
std::vector<Item> drainQueue(WorkQueue<Item>* queue)
{
    std::vector<Item> items;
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

// True once the queue holds `count` items, within 5 s.
template <typename Item>
bool eventuallyCount(WorkQueue<Item>* queue, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (itemCount(queue) < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Builds a to-kernel item with an id: a withdrawal (9) or an answer (51, 52, 53).
inline ToKernelItem itemOf(int code, int32_t id)
{
    if (code == FN_DEREGISTER_EVENT) {
        return DeregisterItem{id};
    }
    return AnswerItem{static_cast<int8_t>(code), id};
}

// The function id a to-kernel item is sent with, and the id it carries (the registration's or
// the authorization's).
inline int codeOf(const ToKernelItem& item)
{
    switch (item.index()) {
    case 0:
        return FN_REGISTER_EVENT;
    case 1:
        return FN_MODIFY_EVENT;
    case 2:
        return FN_DEREGISTER_EVENT;
    default:
        return std::get<AnswerItem>(item).function;
    }
}
inline int32_t idOf(const ToKernelItem& item)
{
    if (const auto* registration = std::get_if<RegisterItem>(&item)) {
        return registration->id;
    }
    if (const auto* modification = std::get_if<ModifyItem>(&item)) {
        return modification->id;
    }
    if (const auto* withdrawal = std::get_if<DeregisterItem>(&item)) {
        return withdrawal->id;
    }
    return std::get<AnswerItem>(item).authId;
}

// The report a to-clients item carries; another kind fails the test (and gives an empty one).
inline EventReport reportOf(const ToClientsItem& item)
{
    const auto* report = std::get_if<EventReport>(&item);
    EXPECT_NE(report, nullptr) << "not an event report";
    return report != nullptr ? *report : EventReport{};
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
    ToKernelQueue toKernel;
    ToClientsQueue toClients;
    ClientPidSet clientPids;
    StopRequests stops;
    KEXTComm channel{KEXTLinks{&toKernel, &toClients, &clientPids, &stops}};
};

}  // namespace kextcomm_test
