// SPDX-License-Identifier: Apache-2.0
/*
 * What the codec tests share: byte-string builders, memory streams for the sender and getter (a
 * sender's callback appends to a byte vector, a getter's callback plays back a script of chunks;
 * the callbacks reach their stream through the sender's or getter's `context`, which holds a
 * pointer to it), a message over a list, and a canonical text of a decoded value, so that tests
 * compare whole values at once.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "messages/messages.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

// "44 02 00" -> {0x44, 0x02, 0x00}; blanks are ignored.
inline Bytes hex(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Little-endian bytes of a 32-bit count, as every list header carries it.
inline Bytes countBytes(int32_t count)
{
    Bytes bytes(4);
    memcpy(bytes.data(), &count, 4);
    return bytes;
}

// A message over a list; the message keeps the only reference on it.
inline Message* listMessage(ArrayList* list)
{
    Message* message = createMessage(TYPE_ARRAYLIST, list);
    releaseArrayList(&list);
    return message;
}

// What a sender's callback received, and how it behaves.
struct SentStream {
    Bytes bytes;
    std::vector<size_t> offered;  // the length of every call
    size_t acceptAtMost = SIZE_MAX;
    int zeroReturnsLeft = 0;  // calls that accept nothing before bytes are taken
    int failOnCall = -1;      // index of the call that fails, or -1
};

inline int sendToMemory(const void* data, size_t length, MessageSender* sender)
{
    auto* stream = reinterpret_cast<SentStream*>(sender->context);
    int call = static_cast<int>(stream->offered.size());
    stream->offered.push_back(length);
    if (call == stream->failOnCall) {
        return -1;
    }
    if (stream->zeroReturnsLeft > 0) {
        --stream->zeroReturnsLeft;
        return 0;
    }
    size_t taken = length < stream->acceptAtMost ? length : stream->acceptAtMost;
    const auto* bytes = static_cast<const uint8_t*>(data);
    stream->bytes.insert(stream->bytes.end(), bytes, bytes + taken);
    return static_cast<int>(taken);
}

// Plays back chunks: each receive gives at most `room` bytes of the front chunk; an empty chunk
// makes one receive return 0; after the last chunk every receive reports the end of the stream.
struct ReceivedStream {
    std::deque<Bytes> chunks;
    int calls = 0;
};

inline int receiveFromMemory(void* space, size_t room, MessageGetter* getter)
{
    auto* stream = reinterpret_cast<ReceivedStream*>(getter->context);
    ++stream->calls;
    if (stream->chunks.empty()) {
        return -1;
    }
    Bytes& chunk = stream->chunks.front();
    size_t n = chunk.size() < room ? chunk.size() : room;
    if (n > 0) {
        memcpy(space, chunk.data(), n);
    }
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    if (chunk.empty()) {
        stream->chunks.pop_front();
    }
    return static_cast<int>(n);
}

inline MessageSender* memorySender(SentStream* stream, int size = 4096, int order = 0)
{
    MessageSender* sender = createMessageSender(size, order, sendToMemory);
    if (sender != nullptr) {
        sender->context = reinterpret_cast<int64_t>(stream);
    }
    return sender;
}

inline MessageGetter* memoryGetter(ReceivedStream* stream, int size = 4096, int order = 0)
{
    MessageGetter* getter = createMessageGetter(size, order, receiveFromMemory);
    if (getter != nullptr) {
        getter->context = reinterpret_cast<int64_t>(stream);
    }
    return getter;
}

// Bytes split into pieces of `piece` bytes, one receive each.
inline std::deque<Bytes> pieces(const Bytes& bytes, size_t piece)
{
    std::deque<Bytes> chunks;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t end = at + piece < bytes.size() ? at + piece : bytes.size();
        chunks.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(end));
    }
    return chunks;
}

inline std::string describeList(const ArrayList* list);

inline std::string describeNumber(int type, const void* value)
{
    char text[64];
    switch (type) {
    case TYPE_BYTE: {
        int8_t v;
        memcpy(&v, value, sizeof v);
        snprintf(text, sizeof text, "byte %d", v);
        break;
    }
    case TYPE_SHORT: {
        int16_t v;
        memcpy(&v, value, sizeof v);
        snprintf(text, sizeof text, "short %d", v);
        break;
    }
    case TYPE_INT: {
        int32_t v;
        memcpy(&v, value, sizeof v);
        snprintf(text, sizeof text, "int %d", v);
        break;
    }
    case TYPE_LONG: {
        int64_t v;
        memcpy(&v, value, sizeof v);
        snprintf(text, sizeof text, "long %lld", static_cast<long long>(v));
        break;
    }
    case TYPE_FLOAT: {
        float v;
        memcpy(&v, value, sizeof v);
        snprintf(text, sizeof text, "float %.9g", static_cast<double>(v));
        break;
    }
    case TYPE_DOUBLE: {
        double v;
        memcpy(&v, value, sizeof v);
        snprintf(text, sizeof text, "double %.17g", v);
        break;
    }
    default:
        snprintf(text, sizeof text, "type %d", type);
        break;
    }
    return text;
}

// "null", "int 5", "string \"abc\"", "mixed[int 5, string \"/tmp\"]", "fixed<4>[int 1, int 2]".
inline std::string describeHolder(const DataHolder* holder)
{
    switch (holder->type) {
    case TYPE_NULL:
        return "null";
    case TYPE_STRING:
        return "string \"" + std::string(holder->value.stringValue) + "\"";
    case TYPE_ARRAYLIST:
        return describeList(holder->value.listValue);
    default:
        return describeNumber(holder->type, &holder->value);
    }
}

inline std::string describeList(const ArrayList* list)
{
    if (list == nullptr) {
        return "NULL";
    }
    std::string text;
    if (list->kind == LIST_MIXED) {
        text = "mixed[";
        auto* const* holders = static_cast<DataHolder* const*>(list->storage);
        for (int32_t i = 0; i < list->count; ++i) {
            text += (i > 0 ? ", " : "") + describeHolder(holders[i]);
        }
        return text + "]";
    }
    text = "fixed<" + std::to_string(list->type) + ">[";
    const auto* storage = static_cast<const uint8_t*>(list->storage);
    for (int32_t i = 0; i < list->count; ++i) {
        text += i > 0 ? ", " : "";
        if (list->type == TYPE_STRING) {
            const char* string = static_cast<char* const*>(list->storage)[i];
            text += string != nullptr ? "string \"" + std::string(string) + "\"" : "NULL";
        } else if (list->type == TYPE_ARRAYLIST) {
            text += describeList(static_cast<ArrayList* const*>(list->storage)[i]);
        } else {
            text += describeNumber(list->type, storage + static_cast<ptrdiff_t>(i) * arrayElementWidth(list->type));
        }
    }
    return text + "]";
}

}  // namespace codec_test
