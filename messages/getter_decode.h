// SPDX-License-Identifier: Apache-2.0
/*
 * Internal to the codec: the getter's decoding steps, shared by message_getter.cpp (the public
 * reads) and getter_decode.cpp (values and lists). Between reads the getter's buffer is in writing
 * state, the undecoded bytes between the getter's start and the position; while a message is
 * decoded it is in reading state, the undecoded bytes between position and limit. The bytes are
 * moved to the front of the buffer only when a refill finds the room behind them short, so a
 * receive that brings many messages costs no move per message. The fast paths are inline, as every decoded value goes through them; receiving more
 * is not. One thread at a time, as for the getter itself.
 */
#pragma once

#include <cstdint>
#include <cstdio>

#include "messages/buffer.h"
#include "messages/data_holder.h"
#include "messages/message_getter.h"
#include "messages/wire_bytes.h"

namespace getter_detail {

// Writes one of the getter's lines to standard error, unless the getter is quiet.
void getterLog(const MessageGetter* getter, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Receives until n undecoded bytes are buffered; -1 when the callback failed.
int refill(MessageGetter* getter, int32_t n);

// Makes sure that n undecoded bytes are buffered. n is never more than a quarter of the capacity
// (or 8), so the room for them always exists.
inline int prefetch(MessageGetter* getter, int32_t n)
{
    const Buffer* buffer = getter->buffer;
    return buffer->limit - buffer->position >= n ? 0 : refill(getter, n);
}

inline int readByte(MessageGetter* getter, int8_t* value)
{
    if (prefetch(getter, 1) != 0) {
        getterLog(getter, "%s", "[Messages] ERROR: error prefetching byte\n");
        return -1;
    }
    Buffer* buffer = getter->buffer;
    *value = static_cast<int8_t>(buffer->data[buffer->position++]);
    return 0;
}

// Reads a number wider than a byte into the value address, as the buffer's own get would, with
// the error line of its type when the bytes do not come.
template <typename Value>
inline int readWide(MessageGetter* getter, void* value, const char* failure)
{
    if (prefetch(getter, sizeof(Value)) != 0) {
        getterLog(getter, "%s", failure);
        return -1;
    }
    Buffer* buffer = getter->buffer;
    const auto v = wire::loadAt<Value>(buffer->data + buffer->position, wire::swapsBytes(buffer));
    buffer->position += static_cast<int32_t>(sizeof(Value));
    memcpy(value, &v, sizeof v);
    return 0;
}

inline int readInt(MessageGetter* getter, int32_t* value)
{
    return readWide<int32_t>(getter, value, "[Messages] ERROR: error prefetching int\n");
}

// Starts a read: receives once when nothing is buffered, then turns to reading state. -1, with no
// line of the getter's own, when that receive failed.
int beginRead(MessageGetter* getter);

// Ends a read that decoded a whole message: back to writing state, the bytes of later messages
// left where they are.
void endRead(MessageGetter* getter);

// Ends a refused read: the bytes buffered no longer line up with message boundaries, so they are
// dropped rather than decoded as the start of the next message.
void abandonRead(MessageGetter* getter);

// Decodes the value of the holder's type into the holder; `depth` is the number of lists around
// it. On failure the holder's value is left as it was and everything decoded on the way is
// released.
int getData(MessageGetter* getter, DataHolder* holder, int32_t depth);

// Decodes `count` elements of a fixed-type list into a new plain array from the system allocator
// (null for no elements); `depth` is the number of lists around the elements.
int getList(MessageGetter* getter, int type, void** out, int32_t count, int32_t depth);

}  // namespace getter_detail
