// SPDX-License-Identifier: Apache-2.0
/*
 * MessageGetter: reads messages in the wire format from a byte stream through a receive callback,
 * buffering what arrives; one receive may bring several messages or part of one. Input may come
 * from a hostile peer: counts, nesting and strings are bounded (messages/limits.h) and a refused
 * message leaves nothing allocated. No lock: one thread at a time. `context` belongs to the user.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages/buffer.h"
#include "messages/data_holder.h"
#include "messages/limits.h"

struct MessageGetter;

// Stores up to `room` bytes at `space`; returns their number, 0 to be called again, or negative
// on failure or end of stream.
using ReceiveCallback = int (*)(void* space, size_t room, MessageGetter* getter);

struct MessageGetter {
    Buffer* buffer;
    ReceiveCallback receive;
    int32_t refCount;
    int64_t context;
    // While set, the getter writes none of its lines: a caller that tries whether its bytes hold
    // a whole message yet, and decodes again aloud when they turn out to be no message at all.
    bool quiet;
    // Between reads, where the undecoded bytes begin in the buffer; they end at its position. The
    // getter moves them to the front only when a read needs more room behind them.
    int32_t start;
};

// New getter with refCount 1, or null (size below 128 is refused with its line).
MessageGetter* createMessageGetter(int size, int order, ReceiveCallback receive);
// A new message owned by the caller, or null. `remaining`, when given, receives the number of
// bytes of later messages already buffered.
Message* getMessage(MessageGetter* getter, int* remaining);
// Reads a fixed-type list message without function id of element type `type` into a new plain
// array (caller frees it, and its strings or lists); 0 or -1.
int getRawList(MessageGetter* getter, int type, void** elements, int* count);
// Reads one message and stores its number in the caller's variable of type `type`; 0 or -1.
int getMessageNumber(MessageGetter* getter, int type, void* out);
// The number of bytes received but not yet decoded: the start of later messages.
int bufferedMessageBytes(const MessageGetter* getter);
void clearMessageGetter(MessageGetter* getter);
void releaseMessageGetter(MessageGetter** getter);
