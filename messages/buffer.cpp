// SPDX-License-Identifier: Apache-2.0
// The codec's byte buffer: region moves and typed puts and gets in a chosen byte order.

#include "messages/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

int32_t remainingOf(const Buffer* buffer)
{
    return buffer->limit - buffer->position;
}

// Stores the N bytes of an unsigned bit pattern at the position in the buffer's order. When the
// orders agree the bytes go as they lie in memory; otherwise they are laid out most significant
// first when the host is little-endian (nativeOrder 0), least significant first when it is not.
template <typename Bits>
void storeBits(Buffer* buffer, Bits bits)
{
    static_assert(std::is_unsigned_v<Bits>);
    constexpr int width = sizeof(Bits);
    uint8_t* at = buffer->data + buffer->position;
    if (buffer->order == buffer->nativeOrder) {
        std::memcpy(at, &bits, width);
    } else if (buffer->nativeOrder == 0) {
        for (int i = 0; i < width; ++i) {
            at[i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
        }
    } else {
        for (int i = 0; i < width; ++i) {
            at[i] = static_cast<uint8_t>(bits >> (8 * i));
        }
    }
    buffer->position += width;
}

template <typename Bits>
Bits loadBits(Buffer* buffer)
{
    static_assert(std::is_unsigned_v<Bits>);
    constexpr int width = sizeof(Bits);
    const uint8_t* at = buffer->data + buffer->position;
    Bits bits = 0;
    if (buffer->order == buffer->nativeOrder) {
        std::memcpy(&bits, at, width);
    } else if (buffer->nativeOrder == 0) {
        for (int i = 0; i < width; ++i) {
            bits = static_cast<Bits>((bits << 8) | at[i]);
        }
    } else {
        for (int i = width - 1; i >= 0; --i) {
            bits = static_cast<Bits>((bits << 8) | at[i]);
        }
    }
    buffer->position += width;
    return bits;
}

// Puts a value of any fixed width through its bit pattern, so that integers and IEEE 754 values
// share one path.
template <typename Bits, typename Value>
Buffer* putValue(Buffer* buffer, Value value, const char* name)
{
    static_assert(sizeof(Bits) == sizeof(Value));
    if (remainingOf(buffer) < static_cast<int32_t>(sizeof(Bits))) {
        fprintf(stderr, "[Messages] ERROR: %s(): less than %d bytes remaining\n", name, static_cast<int>(sizeof(Bits)));
        return nullptr;
    }
    Bits bits;
    std::memcpy(&bits, &value, sizeof(bits));
    storeBits(buffer, bits);
    return buffer;
}

template <typename Bits, typename Value>
int getValue(Buffer* buffer, Value* value, const char* name)
{
    static_assert(sizeof(Bits) == sizeof(Value));
    if (remainingOf(buffer) < static_cast<int32_t>(sizeof(Bits))) {
        fprintf(stderr, "[Messages] ERROR: %s(): less than %d bytes remaining\n", name, static_cast<int>(sizeof(Bits)));
        return -1;
    }
    Bits bits = loadBits<Bits>(buffer);
    std::memcpy(value, &bits, sizeof(bits));
    return 0;
}

}  // namespace

Buffer* createBuffer(int32_t capacity, uint32_t order)
{
    if (capacity < 0) {
        return nullptr;
    }
    auto* buffer = new (std::nothrow) Buffer{};
    if (buffer == nullptr) {
        return nullptr;
    }
    // One byte at least, so that a zero-capacity buffer still owns a block of its own.
    buffer->data = static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1));
    if (buffer->data == nullptr) {
        delete buffer;
        return nullptr;
    }
    buffer->order = order;
    buffer->nativeOrder = 0;
    buffer->position = 0;
    buffer->capacity = capacity;
    buffer->limit = capacity;
    buffer->mark = -1;
    return buffer;
}

uint32_t defaultByteOrder()
{
    return BUFFER_LITTLE_ENDIAN;
}

void releaseBuffer(Buffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    std::free(buffer->data);
    delete buffer;
}

Buffer* setBufferOrder(Buffer* buffer, uint32_t order)
{
    buffer->order = order;
    return buffer;
}

Buffer* clearBuffer(Buffer* buffer)
{
    buffer->position = 0;
    buffer->limit = buffer->capacity;
    buffer->mark = -1;
    return buffer;
}

Buffer* flipBuffer(Buffer* buffer)
{
    buffer->limit = buffer->position;
    buffer->position = 0;
    buffer->mark = -1;
    return buffer;
}

Buffer* rewindBuffer(Buffer* buffer)
{
    buffer->position = 0;
    buffer->mark = -1;
    return buffer;
}

Buffer* markBuffer(Buffer* buffer)
{
    buffer->mark = buffer->position;
    return buffer;
}

Buffer* resetBuffer(Buffer* buffer)
{
    if (buffer->mark == -1) {
        fprintf(stderr, "[Messages] ERROR: resetBuffer: mark hasn't been set!\n");
        return nullptr;
    }
    buffer->position = buffer->mark;
    return buffer;
}

Buffer* setBufferLimit(Buffer* buffer, int32_t limit)
{
    if (limit < 0 || limit > buffer->capacity) {
        fprintf(stderr, "[Messages] ERROR: setBufferLimit(): bad value\n");
        return nullptr;
    }
    buffer->limit = limit;
    // A limit below the position pulls the position back to it, so that remaining never turns
    // negative.
    if (buffer->position > limit) {
        buffer->position = limit;
    }
    if (buffer->mark > limit) {
        buffer->mark = -1;
    }
    return buffer;
}

Buffer* setBufferPosition(Buffer* buffer, int32_t position)
{
    // The new position is held to the same bounds as the current one: a position past the limit
    // would let the next put or get run outside the readable region.
    if (buffer->position < 0 || buffer->position > buffer->limit || position < 0 || position > buffer->limit) {
        fprintf(stderr, "[Messages] ERROR: setBufferPosition(): bad b->position\n");
        return nullptr;
    }
    buffer->position = position;
    if (buffer->mark > position) {
        buffer->mark = -1;
    }
    return buffer;
}

Buffer* compactBuffer(Buffer* buffer)
{
    int32_t remaining = remainingOf(buffer);
    if (remaining > 0) {
        std::memmove(buffer->data, buffer->data + buffer->position, remaining);
    } else {
        remaining = 0;
    }
    buffer->position = remaining;
    buffer->limit = buffer->capacity;
    buffer->mark = -1;
    return buffer;
}

Buffer* putChar(Buffer* buffer, int8_t value)
{
    if (buffer->position >= buffer->limit) {
        fprintf(stderr, "[Messages] ERROR: putChar(): not enough room\n");
        return nullptr;
    }
    buffer->data[buffer->position++] = static_cast<uint8_t>(value);
    return buffer;
}

Buffer* putShort(Buffer* buffer, int16_t value)
{
    return putValue<uint16_t>(buffer, value, "putShort");
}

Buffer* putInt(Buffer* buffer, int32_t value)
{
    return putValue<uint32_t>(buffer, value, "putInt");
}

Buffer* putLong(Buffer* buffer, int64_t value)
{
    return putValue<uint64_t>(buffer, value, "putLong");
}

Buffer* putFloat(Buffer* buffer, float value)
{
    return putValue<uint32_t>(buffer, value, "putFloat");
}

Buffer* putDouble(Buffer* buffer, double value)
{
    return putValue<uint64_t>(buffer, value, "putDouble");
}

Buffer* putBytes(Buffer* buffer, const void* source, int32_t length)
{
    // A negative length is refused like one that does not fit: copying it would run wild.
    if (length < 0 || remainingOf(buffer) < length) {
        fprintf(stderr, "[Messages] ERROR: putChar(): not enough room in buffer!\n");
        return nullptr;
    }
    if (length > 0) {
        std::memcpy(buffer->data + buffer->position, source, length);
    }
    buffer->position += length;
    return buffer;
}

Buffer* putCharAt(Buffer* buffer, int32_t index, int8_t value)
{
    if (index < 0 || index >= buffer->limit) {
        fprintf(stderr, "[Messages] ERROR: putChar(): bad index: %d\n", index);
        return nullptr;
    }
    buffer->data[index] = static_cast<uint8_t>(value);
    return buffer;
}

int getChar(Buffer* buffer, int8_t* value)
{
    if (buffer->position >= buffer->limit) {
        fprintf(stderr, "[Messages] ERROR: getChar(): pos at limit\n");
        return -1;
    }
    *value = static_cast<int8_t>(buffer->data[buffer->position++]);
    return 0;
}

int getShort(Buffer* buffer, int16_t* value)
{
    return getValue<uint16_t>(buffer, value, "getShort");
}

int getInt(Buffer* buffer, int32_t* value)
{
    return getValue<uint32_t>(buffer, value, "getInt");
}

int getLong(Buffer* buffer, int64_t* value)
{
    return getValue<uint64_t>(buffer, value, "getLong");
}

int getFloat(Buffer* buffer, float* value)
{
    return getValue<uint32_t>(buffer, value, "getFloat");
}

int getDouble(Buffer* buffer, double* value)
{
    return getValue<uint64_t>(buffer, value, "getDouble");
}

Buffer* getBytes(Buffer* buffer, void* destination, int32_t offset, int32_t length)
{
    // Computed in 64 bits so that a large offset or length cannot wrap past the checks. A negative
    // length would copy without bound, and with a negative offset the advanced position must
    // still stay within the limit.
    const int64_t start = static_cast<int64_t>(buffer->position) + offset;
    if (length < 0 || start < 0 || start + length > buffer->limit ||
        static_cast<int64_t>(buffer->position) + length > buffer->limit) {
        fprintf(stderr, "[Messages] ERROR: getBytes(): can't copy %d bytes, space left is: %d\n", length,
                remainingOf(buffer));
        return nullptr;
    }
    if (length > 0) {
        std::memmove(destination, buffer->data + start, length);
    }
    buffer->position += length;
    return buffer;
}
