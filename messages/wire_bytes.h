// SPDX-License-Identifier: Apache-2.0
/*
 * Internal to the codec: the byte-level steps that the sender and the getter share to move a
 * number between memory and their buffer's storage without a checked call per value. Callers have
 * already made sure that the bytes fit (prewrite, prefetch). The layout is the one the buffer's
 * own puts and gets produce: the bytes as they lie in memory when the buffer's order equals the
 * host's, otherwise most significant first (the host's order code is 0, little-endian).
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messages/buffer.h"
#include "messages/data_holder.h"

namespace wire {

static_assert(std::endian::native == std::endian::little, "the codec's stores assume a little-endian host");

template <size_t Width>
struct BitsOf;
template <>
struct BitsOf<2> {
    using type = uint16_t;
};
template <>
struct BitsOf<4> {
    using type = uint32_t;
};
template <>
struct BitsOf<8> {
    using type = uint64_t;
};

inline uint16_t swapBytes(uint16_t bits)
{
    return __builtin_bswap16(bits);
}
inline uint32_t swapBytes(uint32_t bits)
{
    return __builtin_bswap32(bits);
}
inline uint64_t swapBytes(uint64_t bits)
{
    return __builtin_bswap64(bits);
}

// Whether the buffer's multi-byte values are laid out most significant first on this host.
inline bool swapsBytes(const Buffer* buffer)
{
    return buffer->order != buffer->nativeOrder && buffer->nativeOrder == 0;
}

// Stores a 2-, 4- or 8-byte value at `at`; returns the address after it.
template <typename Value>
inline uint8_t* storeAt(uint8_t* at, bool swap, Value value)
{
    typename BitsOf<sizeof(Value)>::type bits;
    memcpy(&bits, &value, sizeof bits);
    if (swap) {
        bits = swapBytes(bits);
    }
    memcpy(at, &bits, sizeof bits);
    return at + sizeof bits;
}

template <typename Value>
inline Value loadAt(const uint8_t* at, bool swap)
{
    typename BitsOf<sizeof(Value)>::type bits;
    memcpy(&bits, at, sizeof bits);
    if (swap) {
        bits = swapBytes(bits);
    }
    Value value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Width of a number of type 2 to 7, or 0 for every other type.
inline int numberWidth(int type)
{
    switch (type) {
    case TYPE_BYTE:
        return 1;
    case TYPE_SHORT:
        return 2;
    case TYPE_INT:
    case TYPE_FLOAT:
        return 4;
    case TYPE_LONG:
    case TYPE_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

}  // namespace wire
