// SPDX-License-Identifier: Apache-2.0
/*
 * The byte stream of the fuzz targets: the fuzzer's input played back through a getter's receive
 * callback in pieces of varying size, with an occasional receive that brings nothing, so that
 * values straddle receives and buffer refills. The piece sizes follow from the input itself, so
 * every run of one input is the same. Also what the targets that decode whole messages share:
 * the walk over the input's messages and the check that ends the run when a property breaks.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages/data_holder.h"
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

// Ends the run, naming what broke, unless `holds`.
inline void check(bool holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

// Reads the input message after message, the getter quiet, and hands each to `handle` until the
// input is spent or a message cannot be read.
template <typename Handle>
inline void forEachMessage(const uint8_t* data, size_t size, Handle handle) {
    InputStream stream = makeStream(data, size);
    MessageGetter* getter = createMessageGetter(bufferSizeFor(stream), BUFFER_LITTLE_ENDIAN, receiveInput);
    if (getter == nullptr) {
        return;
    }
    getter->context = reinterpret_cast<int64_t>(&stream);
    getter->quiet = true;
    while (!exhausted(stream)) {
        Message* message = getMessage(getter, nullptr);
        if (message == nullptr) {
            break;
        }
        handle(static_cast<const Message*>(message));
        releaseMessage(&message);
    }
    releaseMessageGetter(&getter);
}

}  // namespace fuzz
