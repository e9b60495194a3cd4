// SPDX-License-Identifier: Apache-2.0
/*
 * MessageSender: encodes one Message at a time in the wire format and hands the bytes to a send
 * callback, in one call when the message fits in the staging buffer. No lock: one thread at a
 * time (the kernel talker for the kernel channel; the client threads under registryLock for the
 * client service). `context` belongs to the sender's user.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages/buffer.h"
#include "messages/data_holder.h"
#include "messages/limits.h"

struct MessageSender;

// Returns the number of bytes accepted (1..length), 0 to be called again, or negative on failure.
using SendCallback = int (*)(const void* data, size_t length, MessageSender* sender);

struct MessageSender {
    Buffer* buffer;
    SendCallback send;
    int32_t refCount;
    int64_t context;
    // While set, a failed send writes no line: its user (the client library) says nothing itself
    // and reports the failure to its caller.
    bool quiet = false;
};

// New sender with refCount 1, or null (size below 128 is refused with its line).
MessageSender* createMessageSender(int size, int order, SendCallback send);
// 0 when the callback accepted every byte, -1 otherwise.
int sendMessage(MessageSender* sender, Message* message);
// Encodes the message in the sender's byte order straight into `destination`, as sendMessage
// would send it, without the staging buffer or the callback. Returns the number of bytes written
// (at most `room`, and never more than INT32_MAX); 0, with nothing logged, when they would not fit
// into `room` bytes (sendMessage sends such a message in pieces); -1 when the message cannot be
// encoded, after the line sendMessage writes for it.
int encodeMessageInto(MessageSender* sender, const Message* message, void* destination, size_t room);
// Sends a message without function id whose value is the fixed-type list of the given elements.
int sendRawList(MessageSender* sender, int type, const void* elements, int count);
// Builds, sends and releases a message without function id.
int sendValue(MessageSender* sender, int type, const void* value);
// For sendFunctionValue: the message carries no function id.
inline constexpr int NO_FUNCTION = -1;
// Builds, sends and releases a message with the function id (or none for NO_FUNCTION) whose
// value is `value` of `type` (a list is referenced, not copied). 0, or -1 when it could not be
// built or sent.
int sendFunctionValue(MessageSender* sender, int function, int type, const void* value);
void clearMessageSender(MessageSender* sender);
void releaseMessageSender(MessageSender** sender);
