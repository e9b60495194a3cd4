// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to getMessage and decodes message after message until the input is used
// up. Every decoded value is walked to its last element, so that a list whose count or storage
// does not match what was decoded shows up under the sanitizers. Every decoded message is also
// encoded again, through the send callback and straight into memory blocks of exactly the right
// size and one byte short, which must agree and stay within their rooms.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

int appendSent(const void* data, size_t length, MessageSender* sender) {
    auto* bytes = reinterpret_cast<std::vector<uint8_t>*>(sender->context);
    const auto* first = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), first, first + length);
    return static_cast<int>(length);
}

void encodeAgain(MessageSender* sender, const Message* message) {
    std::vector<uint8_t> sent;
    sender->context = reinterpret_cast<int64_t>(&sent);
    const int result = sendMessage(sender, const_cast<Message*>(message));
    // Exactly sized blocks on the heap, so that a byte written past the room is reported.
    std::vector<uint8_t> exact(sent.size());
    const int written = encodeMessageInto(sender, message, exact.data(), exact.size());
    if (result != 0) {
        if (written != -1) {
            __builtin_trap();
        }
        return;
    }
    if (written != static_cast<int>(sent.size()) || exact != sent) {
        __builtin_trap();
    }
    std::vector<uint8_t> shorter(sent.size() - 1);
    if (encodeMessageInto(sender, message, shorter.data(), shorter.size()) != 0) {
        __builtin_trap();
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
    MessageSender* sender = createMessageSender(fuzz::bufferSizeFor(stream), 0, appendSent);
    if (sender == nullptr) {
        releaseMessageGetter(&getter);
        return 0;
    }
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
        encodeAgain(sender, message);
        releaseMessage(&message);
    }
    releaseMessageSender(&sender);
    releaseMessageGetter(&getter);
    return 0;
}
