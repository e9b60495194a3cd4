/*
 * Internal to the codec: finding and copying the short terminated strings that the wire carries
 * (mostly paths of a few dozen bytes), for which a call of the C library's functions costs more
 * than the work itself. Used by the sender's direct encoder and by the getter, on their threads;
 * no state.
 *
 * The scans read a string in blocks of 16 bytes, as the C library's own string functions do, and
 * may therefore read up to 15 bytes past its terminator. Such a read never crosses a page
 * boundary, so it cannot fault; but those bytes lie outside the string as the sanitizers see it,
 * so the scanning functions are not instrumented. What they report is exact.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "messages/limits.h"

namespace string_runs {

// The most bytes a string takes on the wire, its terminator included.
inline constexpr size_t LONGEST_STRING = static_cast<size_t>(MAX_STRING_SIZE) + 1;

// Copies n bytes (n >= 1) with a few wide moves that may overlap each other but never reach
// outside the source or the destination run.
inline void copyShort(void* destination, const void* source, size_t n) {
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    if (n >= 16) {
        size_t done = 0;
        for (; done + 16 < n; done += 16) {
            memcpy(to + done, from + done, 16);
        }
        memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        uint64_t head;
        uint64_t tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head;
        uint32_t tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

#if defined(__SSE2__)

inline constexpr uintptr_t PAGE_SIZE_MIN = 4096;

// Copies the string 16 bytes at a time while a whole block fits into the `room` bytes at `to`,
// starts within the longest string, and can be loaded without crossing a page. True, with *done
// set to the string's length, once its terminator has been copied; false, with *done set to the
// number of bytes copied (all of them non-zero), when the rest must be copied byte-exactly. The
// bytes copied after the terminator are the rest of its block: they land inside the room, after
// the string.
__attribute__((no_sanitize("address", "thread")))  // reads past the terminator, see above
inline bool copyBlocks(uint8_t* to, size_t room, const char* from, size_t* done) {
    const __m128i zero = _mm_setzero_si128();
    // One bound on the blocks' ends covers the room, the longest string (a block may start at any
    // offset, a multiple of 16, below LONGEST_STRING) and the end of the page the string starts
    // in; what lies beyond that page is copied byte-exactly.
    constexpr size_t LONGEST_BLOCK_END = (LONGEST_STRING - 1) / 16 * 16 + 16;
    const size_t pageLeft = PAGE_SIZE_MIN - (reinterpret_cast<uintptr_t>(from) & (PAGE_SIZE_MIN - 1));
    size_t blockEnd = room < LONGEST_BLOCK_END ? room : LONGEST_BLOCK_END;
    blockEnd = blockEnd < pageLeft ? blockEnd : pageLeft;
    size_t copied = 0;
    if (blockEnd >= 16) {
        do {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + copied));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + copied), block);
            const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)));
            if (zeros != 0) {
                *done = copied + static_cast<size_t>(__builtin_ctz(zeros));
                return true;
            }
            copied += 16;
        } while (copied + 16 <= blockEnd);
    }
    *done = copied;
    return false;
}

// The length of the string, or `bound` when none of its first `bound` bytes is the terminator.
// Aligned blocks, so that no load crosses a page.
__attribute__((no_sanitize("address", "thread")))  // reads past the terminator, see above
inline size_t boundedLength(const char* string, size_t bound) {
    const auto address = reinterpret_cast<uintptr_t>(string);
    const size_t misalign = address & 15;
    const uintptr_t base = address - misalign;
    const __m128i zero = _mm_setzero_si128();
    // The blocks are loaded here and not in a helper, which would be instrumented.
    const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(base));
    unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, zero))) & (0xffffU << misalign);
    size_t offset = 0;
    while (zeros == 0) {
        offset += 16;
        // Every byte before this block has been looked at.
        if (offset - misalign >= bound) {
            return bound;
        }
        const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(base + offset));
        zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)));
    }
    const size_t length = offset + static_cast<size_t>(__builtin_ctz(zeros)) - misalign;
    return length < bound ? length : bound;
}

#else

inline bool copyBlocks(uint8_t*, size_t, const char*, size_t* done) {
    *done = 0;
    return false;
}

inline size_t boundedLength(const char* string, size_t bound) {
    return strnlen(string, bound);
}

#endif

}  // namespace string_runs
