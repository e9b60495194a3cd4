// SPDX-License-Identifier: Apache-2.0
// The getter's public reads: whole messages, raw lists and single numbers, over the decoding
// steps of getter_decode.cpp. A refused read leaves nothing allocated and an empty buffer behind.

#include "messages/message_getter.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "messages/getter_decode.h"
#include "messages/record_pool.h"
#include "messages/wire_bytes.h"

using getter_detail::abandonRead;
using getter_detail::beginRead;
using getter_detail::endRead;
using getter_detail::getData;
using getter_detail::getList;
using getter_detail::getterLog;
using getter_detail::readByte;
using getter_detail::readInt;
using getter_detail::readWide;

namespace {

// With this floor a quarter of the capacity is at least 32 bytes, so the decoding steps, which ask
// for at most a quarter of it or 8 bytes, find room for every request.
constexpr int32_t MIN_BUFFER_SIZE = 128;

// Goes through getterLog, so a quiet getter stays silent.
void warn(const MessageGetter* getter, const char* text)
{
    getter_detail::getterLog(getter, "[Messages] WARNING: %s\n", text);
}

// A range test, which relies on the integer types having consecutive codes from byte to long.
bool isIntegerType(int type)
{
    return type >= TYPE_BYTE && type <= TYPE_LONG;
}

// The caller must have checked isIntegerType first: any type other than byte, short or int is read
// as a long.
int64_t integerOf(int type, const DataValue& value)
{
    switch (type) {
    case TYPE_BYTE:
        return value.byteValue;
    case TYPE_SHORT:
        return value.shortValue;
    case TYPE_INT:
        return value.intValue;
    default:
        return value.longValue;
    }
}

// Stores a received number in a variable of the requested type. A value of that type is copied;
// a narrower integer is sign-extended and a float widened, both without loss. A wider value, or
// one of the other kind (integer against floating point), is refused: narrowing could turn a
// hostile value into an accepted one, and nothing may be written past the caller's variable.
int storeNumber(int received, const DataValue& value, int requested, void* out)
{
    if (received == requested) {
        // Copies only the width of the type, so a one-byte variable gets one byte; this relies on
        // each member of the value starting at its address.
        memcpy(out, &value, static_cast<size_t>(wire::numberWidth(received)));
        return 0;
    }
    // The strict comparison lets only narrower integers through. A short of -2 requested as an int
    // becomes -2 in 64 bits, then -2 in the four bytes written; a long requested as an int falls
    // through to the refusal.
    if (isIntegerType(received) && isIntegerType(requested) &&
        wire::numberWidth(received) < wire::numberWidth(requested)) {
        int64_t widened = integerOf(received, value);
        switch (requested) {
        case TYPE_SHORT: {
            auto v = static_cast<int16_t>(widened);
            memcpy(out, &v, sizeof v);
            return 0;
        }
        case TYPE_INT: {
            auto v = static_cast<int32_t>(widened);
            memcpy(out, &v, sizeof v);
            return 0;
        }
        // Only long is left here, since nothing is narrower than a byte and the other two have
        // their cases.
        default:
            memcpy(out, &widened, sizeof widened);
            return 0;
        }
    }
    if (received == TYPE_FLOAT && requested == TYPE_DOUBLE) {
        double widened = value.floatValue;
        memcpy(out, &widened, sizeof widened);
        return 0;
    }
    fprintf(stderr, "[Messages] ERROR: getMessageNumber: a value of type %d does not fit type %d\n", received,
            requested);
    return -1;
}

}  // namespace

// Returns null when the size is too small or an allocation fails. The caller gives the getter back
// through releaseMessageGetter.
MessageGetter* createMessageGetter(int size, int order, ReceiveCallback receive)
{
    if (size < MIN_BUFFER_SIZE) {
        fputs("[Messages] ERROR: Buffer size must be at least 128 bytes. (4096 recommended)\n", stderr);
        return nullptr;
    }
    Buffer* buffer = createBuffer(size, static_cast<uint32_t>(order));
    if (buffer == nullptr) {
        return nullptr;
    }
    auto* getter = new (std::nothrow) MessageGetter{buffer, receive, 1, 0, false, 0};
    if (getter == nullptr) {
        // No getter took the buffer over, so it would leak if not released here.
        releaseBuffer(buffer);
        return nullptr;
    }
    return getter;
}

// Decodes in wire order: header byte, function number if the header flags one, then the value. The
// message is allocated before the buffer is touched, so a failed allocation consumes no input. The
// caller owns the result, and `remaining` may be null and is written only on success.
Message* getMessage(MessageGetter* getter, int* remaining)
{
    Message* message = record_pool::newNullMessage();
    if (message == nullptr) {
        return nullptr;
    }
    // The callback reports its own failures; an empty buffer has nothing to drop.
    if (beginRead(getter) != 0) {
        releaseMessage(&message);
        return nullptr;
    }
    int8_t header;
    if (readByte(getter, &header) != 0) {
        warn(getter, "getMessage: error reading type");
        releaseMessage(&message);
        abandonRead(getter);
        return nullptr;
    }
    message->header = static_cast<uint8_t>(header);
    message->holder->type = header;
    if ((message->header & MESSAGE_HAS_FUNCTION) != 0) {
        int16_t function;
        if (readWide<int16_t>(getter, &function, "[Messages] ERROR: error prefetching short\n") != 0) {
            warn(getter, "getMessage: couldn't get functionID");
            // The holder names a type but has no decoded value, so it is turned to null before the
            // release looks at it.
            message->holder->type = TYPE_NULL;
            releaseMessage(&message);
            abandonRead(getter);
            return nullptr;
        }
        setMessageFunction(message, function);
        // getData decodes by the holder's type, so the function flag must be masked off first.
        message->holder->type = static_cast<int8_t>(message->header & ~MESSAGE_HAS_FUNCTION);
    }
    if (getData(getter, message->holder, 0) != 0) {
        warn(getter, "getMessage: couldn't read data");
        message->holder->type = TYPE_NULL;
        releaseMessage(&message);
        abandonRead(getter);
        return nullptr;
    }
    // Must come before the count below, which measures from start to position and so holds only in
    // writing state.
    endRead(getter);
    if (remaining != nullptr) {
        *remaining = bufferedMessageBytes(getter);
    }
    return message;
}

// Reads a fixed-type list without building a message: header, mixed marker, element type and a
// four-byte count, seven bytes before the elements. On success the caller owns the array, null for
// an empty list. The count is stored before the elements are decoded, so it means something only
// when 0 is returned.
int getRawList(MessageGetter* getter, int type, void** elements, int* count)
{
    const auto requested = static_cast<int8_t>(type);
    const char* failure = nullptr;
    int8_t header = 0;
    int8_t marker = 0;
    int8_t received = 0;
    if (beginRead(getter) != 0) {
        warn(getter, "getRawList: couldn't read remaining data");
        return -1;
    }
    // Each condition consumes the next field, so the order of the chain is the wire order; the
    // first failure skips the rest and is reported once below.
    if (readByte(getter, &header) != 0) {
        failure = "getRawList: error reading message type";
    } else if ((header & ~MESSAGE_HAS_FUNCTION) != TYPE_ARRAYLIST) {
        // The flag is masked for the list check, so a list with a function gets its own message in
        // the next branch.
        failure = "getRawList: message is not a list!";
    } else if ((header & MESSAGE_HAS_FUNCTION) != 0) {
        failure = "getRawList: function not supported with getRawList, use getMessage instead!";
    } else if (readByte(getter, &marker) != 0) {
        failure = "getRawList: error getting mixed type";
    } else if (marker != 0) {
        failure = "getRawList: cannot receive mixed lists, use getMessage instead!";
    } else if (readByte(getter, &received) != 0) {
        failure = "getRawList: error getting list type";
    } else if (received != requested) {
        getterLog(getter, "[Messages] ERROR: getRawList: requested type (%d) and actual list type (%d) don't match!\n",
                  requested, received);
        abandonRead(getter);
        return -1;
    } else if (readInt(getter, count) != 0) {
        // Depth 1 counts this list itself as the one around the elements.
        failure = "getRawList: error reading num elements";
    } else if (getList(getter, requested, elements, *count, 1) != 0) {
        failure = "getRawList: couldn't read data";
    }
    if (failure != nullptr) {
        warn(getter, failure);
        abandonRead(getter);
        return -1;
    }
    endRead(getter);
    return 0;
}

// The type is checked before anything is received, so a bad request consumes no message. A message
// that decodes but does not fit is consumed all the same, and the next read starts at the one
// after it.
int getMessageNumber(MessageGetter* getter, int type, void* out)
{
    if (wire::numberWidth(type) == 0) {
        getterLog(getter, "[Messages] ERROR: getMessageNumber: Type %d not a number\n", type);
        return -1;
    }
    Message* message = getMessage(getter, nullptr);
    if (message == nullptr) {
        return -1;
    }
    DataValue value{};
    int result = getDataHolderNumber(message->holder, &value);
    if (result == 0) {
        result = storeNumber(message->holder->type, value, type, out);
    }
    releaseMessage(&message);
    return result;
}

int bufferedMessageBytes(const MessageGetter* getter)
{
    // A start beyond the position was cleared behind the getter, as beginRead takes it.
    const int32_t position = getter->buffer->position;
    // In writing state the position is the end of the bytes: start 40 and position 100 give 60,
    // while start 40 and position 12 give 12.
    return getter->start <= position ? position - getter->start : position;
}

void clearMessageGetter(MessageGetter* getter)
{
    clearBuffer(getter->buffer);
    // The start is an offset into the bytes just dropped, so it has to go back with them.
    getter->start = 0;
}

// Gives up one reference. The caller's pointer is set to null only when the last one goes; before
// that it stays as it was.
void releaseMessageGetter(MessageGetter** getter)
{
    if (getter == nullptr) {
        fputs("[Messages] ERROR: releaseMessageGetter: NULL!\n", stderr);
        return;
    }
    if (*getter == nullptr) {
        return;
    }
    if (--(*getter)->refCount > 0) {
        return;
    }
    releaseBuffer((*getter)->buffer);
    delete *getter;
    *getter = nullptr;
}
