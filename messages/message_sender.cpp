// SPDX-License-Identifier: Apache-2.0
// Encodes messages in the wire format and hands the bytes to the send callback. A message is first
// encoded whole into the empty staging buffer (sender_direct.cpp) and handed over in one run; one
// that does not fit, or that cannot be encoded, is staged here value by value, the buffer handed
// over whenever it fills, and the cause of a refusal logged.

#include "messages/message_sender.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "messages/array_list.h"
#include "messages/sender_direct.h"
#include "messages/wire_bytes.h"

namespace {

constexpr int32_t MIN_BUFFER_SIZE = 128;

int32_t room(const Buffer* buffer)
{
    return buffer->limit - buffer->position;
}

// Hands the bytes between position and limit to the callback until it has taken them all.
// Returns the number of bytes taken, or -1 when the callback failed. The position only moves
// forward within the limit, and the mark is never set while the sender stages, so the position is
// moved directly rather than through the buffer's checked setter.
inline int flushSender(MessageSender* sender)
{
    Buffer* buffer = sender->buffer;
    int total = 0;
    while (room(buffer) > 0) {
        int32_t pending = room(buffer);
        int sent = sender->send(buffer->data + buffer->position, static_cast<size_t>(pending), sender);
        // A callback that claims more than it was offered would move the position past the limit.
        if (sent < 0 || sent > pending) {
            return -1;
        }
        buffer->position += sent;
        total += sent;
    }
    return total;
}

// Sends what is staged until n bytes of room are free; -1 when a flush failed.
[[gnu::noinline]] int makeRoom(MessageSender* sender, int32_t n)
{
    Buffer* buffer = sender->buffer;
    while (room(buffer) < n) {
        flipBuffer(buffer);
        if (flushSender(sender) < 0) {
            return -1;
        }
        compactBuffer(buffer);
    }
    return 0;
}

// Makes room for n more bytes, sending what is staged when the buffer cannot take them. n is never
// more than a quarter of the capacity (or 8), so one flush always empties enough.
inline int prewrite(MessageSender* sender, int32_t n)
{
    return room(sender->buffer) >= n ? 0 : makeRoom(sender, n);
}

// Stores a value at the position once prewrite has made room for it, as the buffer's own put
// would. Every value staged goes through here, so it is kept inline rather than a checked call.
template <typename Value>
inline void store(Buffer* buffer, Value value)
{
    wire::storeAt(buffer->data + buffer->position, wire::swapsBytes(buffer), value);
    buffer->position += static_cast<int32_t>(sizeof value);
}

inline int writeByte(MessageSender* sender, int8_t value)
{
    if (prewrite(sender, 1) != 0) {
        fputs("[Messages] ERROR: error prewriting byte\n", stderr);
        return -1;
    }
    Buffer* buffer = sender->buffer;
    buffer->data[buffer->position++] = static_cast<uint8_t>(value);
    return 0;
}

// Writes one number of another width than a byte, with the error line of its type.
template <typename Value>
inline int writeWide(MessageSender* sender, Value value, const char* failure)
{
    if (prewrite(sender, sizeof value) != 0) {
        fputs(failure, stderr);
        return -1;
    }
    store(sender->buffer, value);
    return 0;
}

// Writes a run of bytes in chunks of at most a quarter of the buffer.
int writeBytes(MessageSender* sender, const void* bytes, int32_t length)
{
    const auto* source = static_cast<const uint8_t*>(bytes);
    int32_t chunk = sender->buffer->capacity / 4;
    if (length < chunk) {
        chunk = length;
    }
    int32_t remaining = length;
    while (remaining > 0) {
        if (prewrite(sender, chunk) != 0) {
            fprintf(stderr, "[Messages] ERROR: error prewriting %d bytes\n", remaining);
            return -1;
        }
        Buffer* buffer = sender->buffer;
        memcpy(buffer->data + buffer->position, source, static_cast<size_t>(chunk));
        buffer->position += chunk;
        source += chunk;
        remaining -= chunk;
        if (remaining < chunk) {
            chunk = remaining;
        }
    }
    return 0;
}

// Writes one number of type 2 to 7 from its value address.
int writeNumber(MessageSender* sender, int type, const void* value)
{
    switch (type) {
    case TYPE_BYTE: {
        int8_t v;
        memcpy(&v, value, sizeof v);
        return writeByte(sender, v);
    }
    case TYPE_SHORT: {
        int16_t v;
        memcpy(&v, value, sizeof v);
        return writeWide(sender, v, "[Messages] ERROR: error prewriting short\n");
    }
    case TYPE_INT: {
        int32_t v;
        memcpy(&v, value, sizeof v);
        return writeWide(sender, v, "[Messages] ERROR: error prewriting int\n");
    }
    case TYPE_LONG: {
        int64_t v;
        memcpy(&v, value, sizeof v);
        return writeWide(sender, v, "[Messages] ERROR: error prewriting long\n");
    }
    case TYPE_FLOAT: {
        float v;
        memcpy(&v, value, sizeof v);
        return writeWide(sender, v, "[Messages] ERROR: error prewriting float\n");
    }
    case TYPE_DOUBLE: {
        double v;
        memcpy(&v, value, sizeof v);
        return writeWide(sender, v, "[Messages] ERROR: error prewriting double\n");
    }
    default:
        return -1;
    }
}

// A string goes out as its bytes and a terminator; there is no length field, so the length is
// bounded here to what every getter accepts.
int writeString(MessageSender* sender, const char* string)
{
    size_t length = strlen(string);
    if (length > static_cast<size_t>(MAX_STRING_SIZE)) {
        fprintf(stderr,
                "[Messages] ERROR: MessageSender: string too big (%d bytes), must be less than "
                "MAX_STRING_SIZE (%d). \n",
                static_cast<int>(length), MAX_STRING_SIZE);
        return -1;
    }
    if (writeBytes(sender, string, static_cast<int32_t>(length)) != 0) {
        return -1;
    }
    return writeByte(sender, 0);
}

int sendData(MessageSender* sender, const DataHolder* holder, bool withType);
int sendArray(MessageSender* sender, int8_t type, const void* elements, int32_t count);

// A mixed list: the marker 1, the count, then every element with its own type byte.
int sendMixedList(MessageSender* sender, const ArrayList* list)
{
    if (writeByte(sender, 1) != 0) {
        return -1;
    }
    if (writeWide(sender, list->count, "[Messages] ERROR: error prewriting int\n") != 0) {
        return -1;
    }
    auto* const* holders = static_cast<DataHolder* const*>(list->storage);
    for (int32_t i = 0; i < list->count; ++i) {
        if (sendData(sender, holders[i], true) != 0) {
            return -1;
        }
    }
    return 0;
}

int sendList(MessageSender* sender, const ArrayList* list)
{
    if (list->kind == LIST_MIXED) {
        return sendMixedList(sender, list);
    }
    return sendArray(sender, list->type, list->storage, list->count);
}

int sendData(MessageSender* sender, const DataHolder* holder, bool withType)
{
    if (withType && writeByte(sender, holder->type) != 0) {
        return -1;
    }
    switch (holder->type) {
    case TYPE_NULL:
        return 0;
    case TYPE_BYTE:
    case TYPE_SHORT:
    case TYPE_INT:
    case TYPE_LONG:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
        return writeNumber(sender, holder->type, &holder->value);
    case TYPE_STRING:
        return writeString(sender, holder->value.stringValue);
    case TYPE_ARRAYLIST:
        return sendList(sender, holder->value.listValue);
    default:
        fprintf(stderr, "[Messages] ERROR: MessageSender: Unknown data type %d\n", holder->type);
        return -1;
    }
}

int sendArray(MessageSender* sender, int8_t type, const void* elements, int32_t count)
{
    if (writeByte(sender, 0) != 0 || writeByte(sender, type) != 0) {
        return -1;
    }
    if (writeWide(sender, count, "[Messages] ERROR: error prewriting int\n") != 0) {
        return -1;
    }
    switch (type) {
    case TYPE_BYTE:
        return count > 0 ? writeBytes(sender, elements, count) : 0;
    case TYPE_SHORT:
    case TYPE_INT:
    case TYPE_LONG:
    case TYPE_FLOAT:
    case TYPE_DOUBLE: {
        const auto* element = static_cast<const uint8_t*>(elements);
        const int width = wire::numberWidth(type);
        for (int32_t i = 0; i < count; ++i, element += width) {
            if (writeNumber(sender, type, element) != 0) {
                return -1;
            }
        }
        return 0;
    }
    case TYPE_STRING: {
        auto* const* strings = static_cast<char* const*>(elements);
        for (int32_t i = 0; i < count; ++i) {
            // A fixed-type list may hold null strings, which have no encoding.
            if (strings[i] == nullptr) {
                fprintf(stderr, "[Messages] ERROR: sendArray: element %d of type %d is NULL\n", i, type);
                return -1;
            }
            if (writeString(sender, strings[i]) != 0) {
                return -1;
            }
        }
        return 0;
    }
    case TYPE_ARRAYLIST: {
        auto* const* lists = static_cast<ArrayList* const*>(elements);
        for (int32_t i = 0; i < count; ++i) {
            if (lists[i] == nullptr) {
                fprintf(stderr, "[Messages] ERROR: sendArray: element %d of type %d is NULL\n", i, type);
                return -1;
            }
            // The element list is written without a type byte; a mixed one starts with its marker.
            if (sendList(sender, lists[i]) != 0) {
                return -1;
            }
        }
        return 0;
    }
    default:
        fprintf(stderr, "[Messages] ERROR: sendArray: Type %d unknown or not allowed here\n", type);
        return -1;
    }
}

// Hands over what is left of a complete message, staged from 0 to the position.
inline int sendStaged(MessageSender* sender, const char* failure)
{
    Buffer* buffer = sender->buffer;
    buffer->limit = buffer->position;
    buffer->position = 0;
    buffer->mark = -1;
    if (flushSender(sender) < 0) {
        if (!sender->quiet) {
            fputs(failure, stderr);
        }
        return -1;
    }
    return 0;
}

}  // namespace

MessageSender* createMessageSender(int size, int order, SendCallback send)
{
    if (size < MIN_BUFFER_SIZE) {
        fputs("[Messages] ERROR: Buffer size must be at least 128 bytes. (4096 recommended)\n", stderr);
        return nullptr;
    }
    Buffer* buffer = createBuffer(size, static_cast<uint32_t>(order));
    if (buffer == nullptr) {
        return nullptr;
    }
    auto* sender = new (std::nothrow) MessageSender{buffer, send, 1, 0};
    if (sender == nullptr) {
        releaseBuffer(buffer);
        return nullptr;
    }
    return sender;
}

namespace {

// Stages the message value by value from the start of the buffer, handing it over whenever the
// buffer fills; the cause of a refusal is logged.
int sendMessageStaged(MessageSender* sender, const Message* message)
{
    if (writeByte(sender, static_cast<int8_t>(message->header)) != 0) {
        return -1;
    }
    if ((message->header & MESSAGE_HAS_FUNCTION) != 0) {
        if (writeWide(sender, message->functionID, "[Messages] ERROR: error prewriting short\n") != 0) {
            return -1;
        }
    }
    if (sendData(sender, message->holder, false) != 0) {
        return -1;
    }
    return sendStaged(sender, "[Messages] WARNING: sendMessage: error sending data\n");
}

// The callback of a sender that only counts what it is handed.
int countBytes(const void*, size_t length, MessageSender* sender)
{
    *reinterpret_cast<size_t*>(sender->context) += length;
    return static_cast<int>(length);
}

void resetStaging(Buffer* buffer)
{
    buffer->position = 0;
    buffer->limit = buffer->capacity;
    buffer->mark = -1;
}

}  // namespace

int sendMessage(MessageSender* sender, Message* message)
{
    // Bytes a failed message left staged are dropped, so that they never precede this one.
    Buffer* buffer = sender->buffer;
    resetStaging(buffer);
    if (sender_detail::encodeMessageDirect(buffer, message)) {
        return sendStaged(sender, "[Messages] WARNING: sendMessage: error sending data\n");
    }
    return sendMessageStaged(sender, message);
}

int sender_detail::refuseOrMeasure(MessageSender* sender, const Message* message)
{
    // The staged encoder tells whether the message is only too long or not to be encoded at all,
    // with the line it writes for a message it refuses, while its bytes are only counted.
    size_t counted = 0;
    MessageSender counter{sender->buffer, countBytes, 1, reinterpret_cast<int64_t>(&counted)};
    resetStaging(sender->buffer);
    const int result = sendMessageStaged(&counter, message);
    resetStaging(sender->buffer);
    return result == 0 ? 0 : -1;
}

int sendRawList(MessageSender* sender, int type, const void* elements, int count)
{
    const char* const failure = "[Messages] WARNING: sendRawList: error sending data\n";
    clearBuffer(sender->buffer);
    if (sender_detail::encodeRawListDirect(sender->buffer, static_cast<int8_t>(type), elements, count)) {
        return sendStaged(sender, failure);
    }
    if (writeByte(sender, TYPE_ARRAYLIST) != 0) {
        return -1;
    }
    if (sendArray(sender, static_cast<int8_t>(type), elements, count) != 0) {
        return -1;
    }
    return sendStaged(sender, failure);
}

int sendValue(MessageSender* sender, int type, const void* value)
{
    return sendFunctionValue(sender, NO_FUNCTION, type, value);
}

int sendFunctionValue(MessageSender* sender, int function, int type, const void* value)
{
    Message* message = createMessage(type, value);
    if (message == nullptr) {
        return -1;
    }
    if (function != NO_FUNCTION) {
        setMessageFunction(message, function);
    }
    int result = sendMessage(sender, message);
    releaseMessage(&message);
    return result;
}

void clearMessageSender(MessageSender* sender)
{
    clearBuffer(sender->buffer);
}

void releaseMessageSender(MessageSender** sender)
{
    if (sender == nullptr) {
        fputs("[Messages] ERROR: releaseMessageSender: NULL!\n", stderr);
        return;
    }
    if (*sender == nullptr) {
        return;
    }
    if (--(*sender)->refCount > 0) {
        return;
    }
    releaseBuffer((*sender)->buffer);
    delete *sender;
    *sender = nullptr;
}
