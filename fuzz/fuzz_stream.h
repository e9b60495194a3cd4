// SPDX-License-Identifier: Apache-2.0
/*
 * The byte stream of the fuzz targets: the fuzzer's input played back through a getter's receive
 * callback in pieces of varying size, with an occasional receive that brings nothing, so that
 * values straddle receives and buffer refills. The piece sizes follow from the input itself, so
 * every run of one input is the same.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messages/message_getter.h"

namespace fuzz {

struct InputStream {
    const uint8_t* data;
    size_t size;
    size_t offset;
    uint32_t state;  // drives the piece sizes
    bool zeroGiven;
};

inline uint32_t nextState(uint32_t state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

inline InputStream makeStream(const uint8_t* data, size_t size) {
    uint32_t seed = 2166136261U;
    for (size_t i = 0; i < size; ++i) {
        seed = (seed ^ data[i]) * 16777619U;
    }
    return InputStream{data, size, 0, seed | 1U, false};
}

inline bool exhausted(const InputStream& stream) {
    return stream.offset >= stream.size;
}

inline int receiveInput(void* space, size_t room, MessageGetter* getter) {
    auto* stream = reinterpret_cast<InputStream*>(getter->context);
    if (exhausted(*stream)) {
        return -1;
    }
    stream->state = nextState(stream->state);
    // About one receive in eight brings nothing, never twice in a row.
    if ((stream->state & 7U) == 0 && !stream->zeroGiven) {
        stream->zeroGiven = true;
        return 0;
    }
    stream->zeroGiven = false;
    size_t piece = 1 + (stream->state >> 8) % 300;
    size_t left = stream->size - stream->offset;
    size_t n = piece < room ? piece : room;
    n = n < left ? n : left;
    memcpy(space, stream->data + stream->offset, n);
    stream->offset += n;
    return static_cast<int>(n);
}

// The daemon's buffers are 4096 bytes; the smallest allowed size makes refills far more frequent.
inline int bufferSizeFor(const InputStream& stream) {
    return (stream.state & 0x100U) != 0 ? 128 : 4096;
}

}  // namespace fuzz
