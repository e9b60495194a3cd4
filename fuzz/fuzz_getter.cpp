// Feeds arbitrary bytes to getMessage and decodes message after message until the input is used
// up. Every decoded value is walked to its last element, so that a list whose count or storage
// does not match what was decoded shows up under the sanitizers.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_stream.h"
#include "messages/messages.h"

namespace {

// Reads every byte that a value owns; returns a checksum so that the reads are not optimised away.
uint64_t walkHolder(const DataHolder* holder);

uint64_t walkList(const ArrayList* list) {
    uint64_t sum = static_cast<uint64_t>(list->count);
    if (list->kind == LIST_MIXED) {
        auto* const* holders = static_cast<DataHolder* const*>(list->storage);
        for (int32_t i = 0; i < list->count; ++i) {
            sum += walkHolder(holders[i]);
        }
        return sum;
    }
    if (list->type == TYPE_STRING) {
        auto* const* strings = static_cast<char* const*>(list->storage);
        for (int32_t i = 0; i < list->count; ++i) {
            sum += strlen(strings[i]);
        }
    } else if (list->type == TYPE_ARRAYLIST) {
        auto* const* lists = static_cast<ArrayList* const*>(list->storage);
        for (int32_t i = 0; i < list->count; ++i) {
            sum += walkList(lists[i]);
        }
    } else {
        const auto* bytes = static_cast<const uint8_t*>(list->storage);
        size_t size = static_cast<size_t>(list->count) * static_cast<size_t>(arrayElementWidth(list->type));
        for (size_t i = 0; i < size; ++i) {
            sum += bytes[i];
        }
    }
    return sum;
}

uint64_t walkHolder(const DataHolder* holder) {
    switch (holder->type) {
    case TYPE_STRING:
        return strlen(holder->value.stringValue);
    case TYPE_ARRAYLIST:
        return walkList(holder->value.listValue);
    default:
        return static_cast<uint64_t>(holder->value.longValue);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputStream stream = fuzz::makeStream(data, size);
    MessageGetter* getter = createMessageGetter(fuzz::bufferSizeFor(stream), 0, fuzz::receiveInput);
    if (getter == nullptr) {
        return 0;
    }
    getter->context = reinterpret_cast<int64_t>(&stream);
    volatile uint64_t sink = 0;
    int remaining = 0;
    // Every read either consumes input or ends with the stream, so the loop ends.
    while (!fuzz::exhausted(stream) || remaining > 0) {
        remaining = 0;
        Message* message = getMessage(getter, &remaining);
        if (message == nullptr) {
            continue;
        }
        sink = sink + walkHolder(message->holder) + static_cast<uint64_t>(message->functionID);
        releaseMessage(&message);
    }
    releaseMessageGetter(&getter);
    return 0;
}
