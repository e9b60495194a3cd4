// SPDX-License-Identifier: Apache-2.0
/*
 * Buffer: a bounded byte buffer with a position, a limit and a mark, typed puts and gets in a
 * chosen byte order, and the region moves (clear, flip, rewind, mark, reset, compact). Owned by one
 * MessageSender or MessageGetter and used by one thread at a time. Never allocates after creation.
 * Operations that change the buffer return it, or null after writing one "[Messages] ERROR" line;
 * value gets return 0, or -1 after their line. A failed operation leaves the buffer unchanged.
 */
#pragma once

#include <cstdint>

inline constexpr uint32_t BUFFER_LITTLE_ENDIAN = 0;
inline constexpr uint32_t BUFFER_BIG_ENDIAN = 1;

struct Buffer {
    uint32_t order;
    uint32_t nativeOrder;
    uint8_t* data;
    int32_t position;
    int32_t capacity;
    int32_t limit;
    int32_t mark;
};

Buffer* createBuffer(int32_t capacity, uint32_t order);
uint32_t defaultByteOrder();
void releaseBuffer(Buffer* buffer);

Buffer* setBufferOrder(Buffer* buffer, uint32_t order);
Buffer* clearBuffer(Buffer* buffer);
Buffer* flipBuffer(Buffer* buffer);
Buffer* rewindBuffer(Buffer* buffer);
Buffer* markBuffer(Buffer* buffer);
Buffer* resetBuffer(Buffer* buffer);
Buffer* setBufferLimit(Buffer* buffer, int32_t limit);
Buffer* setBufferPosition(Buffer* buffer, int32_t position);
Buffer* compactBuffer(Buffer* buffer);

Buffer* putChar(Buffer* buffer, int8_t value);
Buffer* putShort(Buffer* buffer, int16_t value);
Buffer* putInt(Buffer* buffer, int32_t value);
Buffer* putLong(Buffer* buffer, int64_t value);
Buffer* putFloat(Buffer* buffer, float value);
Buffer* putDouble(Buffer* buffer, double value);
Buffer* putBytes(Buffer* buffer, const void* source, int32_t length);
Buffer* putCharAt(Buffer* buffer, int32_t index, int8_t value);

int getChar(Buffer* buffer, int8_t* value);
int getShort(Buffer* buffer, int16_t* value);
int getInt(Buffer* buffer, int32_t* value);
int getLong(Buffer* buffer, int64_t* value);
int getFloat(Buffer* buffer, float* value);
int getDouble(Buffer* buffer, double* value);
Buffer* getBytes(Buffer* buffer, void* destination, int32_t offset, int32_t length);
