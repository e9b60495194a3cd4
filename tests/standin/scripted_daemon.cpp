// SPDX-License-Identifier: Apache-2.0
#include "scripted_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "messages/array_list.h"
#include "messages/buffer.h"
#include "messages/data_holder.h"
#include "platform/kernel_control.h"

namespace {

// Bounds one wait for bytes, not a whole message: the limit starts afresh with each call of
// receiveBytes.
constexpr int PART_LIMIT_MS = 5000;

// True means that a recv will not block, not that data is there: poll also wakes for a hangup or
// an error. sendClosedWithin relies on this.
bool readable(int fd, int limitMs)
{
    pollfd wait{fd, POLLIN, 0};
    int ready = 0;
    // A signal restarts the wait with the full limit.
    do {
        ready = poll(&wait, 1, limitMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

int receiveBytes(void* space, size_t room, MessageGetter* getter)
{
    const int fd = static_cast<int>(getter->context);
    if (!readable(fd, PART_LIMIT_MS)) {
        return -1;
    }
    const ssize_t got = recv(fd, space, room, 0);
    // End of stream (0) and errors both become -1, as a timeout does.
    return got > 0 ? static_cast<int>(got) : -1;
}

int sendBytes(const void* data, size_t length, MessageSender* sender)
{
    // Without MSG_NOSIGNAL, sending to a peer that has closed could raise SIGPIPE and end the test
    // process; this way it is a plain -1.
    const ssize_t sent = send(static_cast<int>(sender->context), data, length, MSG_NOSIGNAL);
    return sent > 0 ? static_cast<int>(sent) : -1;
}

int connectToControl()
{
    ControlAddress address{};
    const int fd = createControlSocket();
    if (fd < 0) {
        return -1;
    }
    if (lookupControl(fd, KEXT_CONTROL_NAME, &address) != 0 || connectControl(fd, &address) != 0) {
        // The descriptor passes to the caller only once connected; until then it is closed here.
        close(fd);
        return -1;
    }
    return fd;
}

int sendWithFunction(MessageSender* sender, int16_t function, int type, const void* value)
{
    Message* message = createMessage(type, value);
    if (message == nullptr) {
        return -1;
    }
    setMessageFunction(message, function);
    const int result = sendMessage(sender, message);
    releaseMessage(&message);
    return result;
}

// The index moves on only after a match. A missing or wrongly typed element leaves *out at its
// default, and the next call looks at the same element again.
bool takeInt(ArrayList* list, int32_t* index, int32_t* out)
{
    DataHolder* holder = mixedArrayHolder(list, *index);
    if (holder == nullptr || holder->type != TYPE_INT) {
        return false;
    }
    *out = holder->value.intValue;
    ++*index;
    return true;
}

}  // namespace

ScriptedDaemon::ScriptedDaemon()
{
    sender_ = createMessageSender(4096, defaultByteOrder(), sendBytes);
    sendGetter_ = createMessageGetter(4096, defaultByteOrder(), receiveBytes);
    receiveGetter_ = createMessageGetter(4096, defaultByteOrder(), receiveBytes);
}

ScriptedDaemon::~ScriptedDaemon()
{
    closeAll();
    releaseMessageSender(&sender_);
    releaseMessageGetter(&sendGetter_);
    releaseMessageGetter(&receiveGetter_);
}

void ScriptedDaemon::closeAll()
{
    if (sendSocket_ >= 0) {
        close(sendSocket_);
        // The -1 makes a second call harmless, as when a test disconnects before the destructor
        // runs.
        sendSocket_ = -1;
    }
    if (receiveSocket_ >= 0) {
        close(receiveSocket_);
        receiveSocket_ = -1;
    }
}

int ScriptedDaemon::connectSend()
{
    sendSocket_ = connectToControl();
    if (sendSocket_ < 0) {
        return -1;
    }
    // Both directions use this socket, since the handshake's replies come back on it.
    sender_->context = sendSocket_;
    sendGetter_->context = sendSocket_;
    return 0;
}

int ScriptedDaemon::handshake(uint32_t mask, int8_t* result, int32_t* challenge)
{
    const int32_t version = KEXT_PROTOCOL_VERSION;
    int32_t value = 0;
    if (sendWithFunction(sender_, FN_PROTOCOL, TYPE_INT, &version) != 0 ||
        getMessageNumber(sendGetter_, TYPE_INT, &value) != 0) {
        return -1;
    }
    if (challenge != nullptr) {
        *challenge = value;
    }
    const int32_t response = static_cast<int32_t>(static_cast<uint32_t>(value) | mask);
    if (sendWithFunction(sender_, FN_HANDSHAKE_RESPONSE, TYPE_INT, &response) != 0) {
        return -1;
    }
    Message* reply = getMessage(sendGetter_, nullptr);
    if (reply == nullptr) {
        return -1;
    }
    const bool isByte = getMessageType(reply) == TYPE_BYTE;
    *result = reply->holder->value.byteValue;
    releaseMessage(&reply);
    // The features come in the result's write, or not at all.
    features_ = 0;
    char byte = 0;
    if (isByte && *result == 1 &&
        (bufferedMessageBytes(sendGetter_) > 0 || recv(sendSocket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1)) {
        Message* features = getMessage(sendGetter_, nullptr);
        if (features != nullptr && (features->header & MESSAGE_HAS_FUNCTION) != 0 &&
            features->functionID == FN_KERNEL_FEATURES && getMessageType(features) == TYPE_INT) {
            features_ = features->holder->value.intValue;
        }
        if (features != nullptr) {
            releaseMessage(&features);
        }
    }
    return isByte ? 0 : -1;
}

int ScriptedDaemon::connectReceive()
{
    receiveSocket_ = connectToControl();
    if (receiveSocket_ < 0) {
        return -1;
    }
    receiveGetter_->context = receiveSocket_;
    return 0;
}

// Goes out on the first connection, although the reports then arrive on the second.
int ScriptedDaemon::installListener()
{
    return sendWithFunction(sender_, FN_INSTALL_LISTENER, TYPE_NULL, nullptr);
}

int ScriptedDaemon::connectFully()
{
    int8_t result = 0;
    // The order matters, and the first failure stops the chain. A handshake can return 0 and still
    // be a refusal, hence the check for 1. Sockets opened before a failure stay open until
    // closeAll.
    if (connectSend() != 0 || handshake(DEFAULT_HANDSHAKE_MASK, &result) != 0 || result != 1 ||
        connectReceive() != 0 || installListener() != 0) {
        return -1;
    }
    return 0;
}

int ScriptedDaemon::registerEvent(int32_t id, int32_t flags, const std::string& path)
{
    // Elements are told apart by position: id, flags, then path.
    ArrayList* list = createMixedArrayList(3);
    addToMixedArrayList(list, TYPE_INT, &id);
    addToMixedArrayList(list, TYPE_INT, &flags);
    addToMixedArrayList(list, TYPE_STRING, path.c_str());
    const int result = sendWithFunction(sender_, FN_REGISTER_EVENT, TYPE_ARRAYLIST, list);
    releaseArrayList(&list);
    return result;
}

int ScriptedDaemon::modifyEvent(int32_t id, int32_t flags)
{
    ArrayList* list = createMixedArrayList(2);
    addToMixedArrayList(list, TYPE_INT, &id);
    addToMixedArrayList(list, TYPE_INT, &flags);
    const int result = sendWithFunction(sender_, FN_MODIFY_EVENT, TYPE_ARRAYLIST, list);
    releaseArrayList(&list);
    return result;
}

int ScriptedDaemon::deregisterEvent(int32_t id)
{
    return sendWithFunction(sender_, FN_DEREGISTER_EVENT, TYPE_INT, &id);
}

// A 0 says only that the answer was sent, not that it decided anything.
int ScriptedDaemon::answer(int16_t function, int32_t authId)
{
    return sendWithFunction(sender_, function, TYPE_INT, &authId);
}

int ScriptedDaemon::sendIntMessage(int16_t function, int32_t value)
{
    return sendWithFunction(sender_, function, TYPE_INT, &value);
}

bool ScriptedDaemon::readReport(StandInReport* report, std::chrono::milliseconds limit)
{
    if (receiveSocket_ < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Message* message = nullptr;
    while (message == nullptr) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (receiveBuffered_ == 0 && !readable(receiveSocket_, static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
            return false;
        }
        message = getMessage(receiveGetter_, &receiveBuffered_);
        if (message == nullptr) {
            return false;
        }
        if ((message->header & MESSAGE_HAS_FUNCTION) != 0 && message->functionID == FN_REGISTRATION_RESULT &&
            getMessageType(message) == TYPE_ARRAYLIST) {
            ArrayList* list = message->holder->value.listValue;
            int32_t index = 0;
            int32_t id = 0;
            int32_t result = 0;
            takeInt(list, &index, &id);
            takeInt(list, &index, &result);
            results_.emplace_back(id, result);
            releaseMessage(&message);
        } else if ((message->header & MESSAGE_HAS_FUNCTION) != 0 && message->functionID == FN_KERNEL_HEARTBEAT) {
            ++heartbeats_;
            releaseMessage(&message);
        }
    }
    *report = StandInReport();
    report->function = (message->header & MESSAGE_HAS_FUNCTION) ? message->functionID : -1;
    if (report->function == FN_EVENT && getMessageType(message) == TYPE_ARRAYLIST) {
        ArrayList* list = message->holder->value.listValue;
        int32_t index = 0;
        takeInt(list, &index, &report->id);
        takeInt(list, &index, &report->flags);
        if (report->flags & EVENT_HAS_AUTH_ID) {
            takeInt(list, &index, &report->authId);
        }
        if (report->flags & EVENT_HAS_PROCESS) {
            takeInt(list, &index, &report->pid);
            takeInt(list, &index, &report->uid);
        }
        if (report->flags & EVENT_HAS_DETAILS) {
            takeInt(list, &index, &report->device);
            takeInt(list, &index, &report->inode);
            takeInt(list, &index, &report->mode);
        }
        if (report->flags & EVENT_HAS_PATH) {
            DataHolder* holder = mixedArrayHolder(list, index);
            if (holder != nullptr && holder->type == TYPE_STRING) {
                report->path = holder->value.stringValue;
            }
        }
        report->elements = list->count;
    }
    releaseMessage(&message);
    return true;
}

bool ScriptedDaemon::awaitResults(size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    StandInReport ignored;
    while (results_.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readReport(&ignored, left)) {
            return results_.size() >= count;
        }
    }
    return true;
}

// A report that does arrive is consumed and lost to later reads.
bool ScriptedDaemon::staysQuiet(std::chrono::milliseconds limit)
{
    StandInReport ignored;
    return !readReport(&ignored, limit);
}

bool ScriptedDaemon::sendClosedWithin(std::chrono::milliseconds limit)
{
    if (sendSocket_ < 0 || !readable(sendSocket_, static_cast<int>(limit.count()))) {
        return false;
    }
    char byte = 0;
    // Only an orderly close gives 0. Unread data gives 1, so the result is false and that byte is
    // gone.
    return recv(sendSocket_, &byte, 1, MSG_DONTWAIT) == 0;
}
