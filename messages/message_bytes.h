// SPDX-License-Identifier: Apache-2.0
/*
 * MessageBytes: a growing byte buffer that messages are encoded onto the end of, for the
 * daemon's outboxes and its batch to the kernel. Growing it leaves the new bytes uninitialised
 * (the encoder writes them), so the encoder can be handed the free tail straight away.
 * appendMessage encodes into that tail when the message fits into it, and otherwise through
 * the sender's staging buffer and appendToMessageBytes as its callback (a long message goes in
 * pieces): the same bytes and the same lines either way. One thread at a time, like the sender.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "messages/message_sender.h"

// Bytes in one malloc block; growing leaves the new bytes as they are.
class MessageBytes {
public:
    MessageBytes() = default;
    MessageBytes(std::initializer_list<uint8_t> bytes) { append(bytes.begin(), bytes.size()); }
    MessageBytes(const MessageBytes&) = delete;
    MessageBytes& operator=(const MessageBytes&) = delete;
    ~MessageBytes() { free(block); }

    uint8_t* data() { return block; }
    const uint8_t* data() const { return block; }
    size_t size() const { return length; }
    size_t capacity() const { return room; }
    bool empty() const { return length == 0; }
    const uint8_t* begin() const { return block; }
    const uint8_t* end() const { return block + length; }
    void clear() { length = 0; }
    // Fewer bytes, or more whose values are whatever the memory held (the caller writes them).
    // Throws std::bad_alloc when the memory cannot be had, as a vector does.
    void resize(size_t size)
    {
        if (size > room) {
            reserve(size > 2 * room ? size : 2 * room);
        }
        length = size;
    }
    void reserve(size_t capacity)
    {
        if (capacity > room) {
            reallocate(capacity);
        }
    }
    void append(const void* bytes, size_t count)
    {
        const size_t before = length;
        resize(before + count);
        if (count != 0) {
            memcpy(block + before, bytes, count);
        }
    }
    // Drops the first `count` bytes.
    void dropFront(size_t count)
    {
        memmove(block, block + count, length - count);
        length -= count;
    }
    // Gives back capacity beyond the bytes held.
    void shrinkToFit()
    {
        if (length == 0) {
            free(block);
            block = nullptr;
            room = 0;
        } else if (length < room) {
            reallocate(length);
        }
    }

private:
    void reallocate(size_t capacity)
    {
        void* moved = realloc(block, capacity);
        if (moved == nullptr) {
            throw std::bad_alloc();
        }
        block = static_cast<uint8_t*>(moved);
        room = capacity;
    }

    uint8_t* block = nullptr;
    size_t length = 0;
    size_t room = 0;
};

// A sender's callback that appends to the MessageBytes its context points to.
inline int appendToMessageBytes(const void* data, size_t length, MessageSender* sender)
{
    auto* bytes = reinterpret_cast<MessageBytes*>(sender->context);
    bytes->append(data, length);
    return static_cast<int>(length);
}

// At least this much free tail is offered to the encoder (more when the buffer has it already).
inline constexpr size_t MESSAGE_BYTES_DIRECT_ROOM = 1024;

// Encodes `message` onto the end of `bytes`; `sender`'s callback must be appendToMessageBytes.
// 0, or -1 when it could not be encoded (the codec's line is written); what a failed encoding
// through the staging buffer appended stays, as with sendMessage.
inline int appendMessage(MessageSender* sender, Message* message, MessageBytes* bytes)
{
    const size_t before = bytes->size();
    const size_t spare = bytes->capacity() - before;
    const size_t room = spare > MESSAGE_BYTES_DIRECT_ROOM ? spare : MESSAGE_BYTES_DIRECT_ROOM;
    bytes->resize(before + room);
    const int count = encodeMessageInto(sender, message, bytes->data() + before, room);
    bytes->resize(before + (count > 0 ? static_cast<size_t>(count) : 0));
    if (count != 0) {
        return count > 0 ? 0 : -1;
    }
    sender->context = reinterpret_cast<int64_t>(bytes);
    return sendMessage(sender, message);
}
