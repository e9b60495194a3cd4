// SPDX-License-Identifier: Apache-2.0
/*
 * Internal to the codec: the bounded scan for the terminator of the short strings that the wire
 * carries (mostly paths of a few dozen bytes), and their copy. Used by the sender's direct encoder
 * and by the getter, on their threads; no state. No read passes the bound it is given.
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
inline size_t boundedLength(const char* string, size_t bound)
{
    const void* terminator = memchr(string, 0, bound);
    return terminator == nullptr ? bound : static_cast<size_t>(static_cast<const char*>(terminator) - string);
}

// Copies n bytes, from Width up to twice Width, as a word at each end of the run (the two may
// overlap).
template <typename Word>
inline void copyEnds(unsigned char* d, const unsigned char* s, size_t n)
{
    Word head;
    Word tail;
    memcpy(&head, s, sizeof head);
    memcpy(&tail, s + n - sizeof tail, sizeof tail);
    memcpy(d, &head, sizeof head);
    memcpy(d + n - sizeof tail, &tail, sizeof tail);
}

// The longest run that copyShortest takes.
inline constexpr size_t SHORT_STRING = 64;

// Copies n bytes, at most SHORT_STRING, between blocks that do not overlap, reading and writing
// none outside them, without a call.
inline void copyShortest(void* to, const void* from, size_t n)
{
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (n >= 16) {
        for (size_t at = 0; at + 16 < n; at += 16) {
            memcpy(d + at, s + at, 16);
        }
        memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        copyEnds<uint64_t>(d, s, n);
    } else if (n >= 4) {
        copyEnds<uint32_t>(d, s, n);
    } else {
        for (size_t i = 0; i < n; ++i) {
            d[i] = s[i];
        }
    }
}

// Copies n bytes between blocks that do not overlap, reading and writing none outside them. The
// strings on the wire are mostly a few dozen bytes, for which a few overlapping word moves are
// cheaper than a call.
inline void copyShort(void* to, const void* from, size_t n)
{
    if (n > SHORT_STRING) {
        memcpy(to, from, n);
        return;
    }
    copyShortest(to, from, n);
}

}  // namespace string_runs
