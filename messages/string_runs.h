/*
 * Internal to the codec: the bounded scan for the terminator of the short strings that the wire
 * carries (mostly paths of a few dozen bytes). Used by the sender's direct encoder and by the
 * getter, on their threads; no state. No read passes the bound it is given.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messages/limits.h"

namespace string_runs {

// The most bytes a string takes on the wire, its terminator included.
inline constexpr size_t LONGEST_STRING = static_cast<size_t>(MAX_STRING_SIZE) + 1;

// The string's length, or `bound` when no terminator lies within its first `bound` bytes.
inline size_t boundedLength(const char* string, size_t bound) {
    const void* terminator = memchr(string, 0, bound);
    return terminator == nullptr ? bound : static_cast<size_t>(static_cast<const char*>(terminator) - string);
}

}  // namespace string_runs
