// SPDX-License-Identifier: Apache-2.0
// The sender's direct encoder: a whole message straight into the empty staging buffer, or nothing.
// Every function returns the address after what it wrote, or null to give the message up. The
// encoder is compiled once for each byte order, so that the order costs no test per value.

#include "messages/sender_direct.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messages/array_list.h"
#include "messages/message_sender.h"
#include "messages/string_runs.h"
#include "messages/wire_bytes.h"

namespace {

// Room for a type byte and the widest number: an element that is a number needs no bound check of
// its own once this much is free.
constexpr ptrdiff_t WIDEST_ELEMENT = 9;

template <bool Swap, typename Value>
inline uint8_t* directStore(uint8_t* at, Value value)
{
    return wire::storeAt(at, Swap, value);
}

// A number of type 2 to 7 from its value address; the caller has checked the room.
template <bool Swap>
inline uint8_t* directNumberUnchecked(uint8_t* at, int type, const void* value)
{
    switch (type) {
    case TYPE_BYTE:
        *at = *static_cast<const uint8_t*>(value);
        return at + 1;
    case TYPE_SHORT: {
        int16_t v;
        memcpy(&v, value, sizeof v);
        return directStore<Swap>(at, v);
    }
    case TYPE_INT:
    case TYPE_FLOAT: {
        int32_t v;
        memcpy(&v, value, sizeof v);
        return directStore<Swap>(at, v);
    }
    default: {
        int64_t v;
        memcpy(&v, value, sizeof v);
        return directStore<Swap>(at, v);
    }
    }
}

template <bool Swap>
inline uint8_t* directNumber(uint8_t* at, const uint8_t* end, int type, const void* value)
{
    if (end - at < wire::numberWidth(type)) {
        return nullptr;
    }
    return directNumberUnchecked<Swap>(at, type, value);
}

// Copies a string with its terminator; null when it does not fit into the room or is longer than
// a getter accepts. `size`, when not 0, is the string's size with its terminator as its holder
// keeps it; otherwise the source is searched, and read only as far as it could still fit.
inline uint8_t* directString(uint8_t* at, const uint8_t* end, const char* string, int32_t size = 0)
{
    if (string == nullptr) {
        return nullptr;
    }
    const auto room = static_cast<size_t>(end - at);
    size_t length;
    if (size > 0) {
        length = static_cast<size_t>(size) - 1;
        if (length >= room || length >= string_runs::LONGEST_STRING) {
            return nullptr;
        }
    } else {
        const size_t bound = room < string_runs::LONGEST_STRING ? room : string_runs::LONGEST_STRING;
        length = string_runs::boundedLength(string, bound);
        if (length == bound) {
            return nullptr;
        }
    }
    string_runs::copyShort(at, string, length + 1);
    return at + length + 1;
}

template <bool Swap>
uint8_t* directData(uint8_t* at, const uint8_t* end, const DataHolder* holder, bool withType);
template <bool Swap>
uint8_t* directList(uint8_t* at, const uint8_t* end, const ArrayList* list);

template <bool Swap>
uint8_t* directArray(uint8_t* at, const uint8_t* end, int8_t type, const void* elements, int32_t count)
{
    if (end - at < 6) {
        return nullptr;
    }
    at[0] = 0;
    at[1] = static_cast<uint8_t>(type);
    at = directStore<Swap>(at + 2, count);
    switch (type) {
    case TYPE_BYTE:
    case TYPE_SHORT:
    case TYPE_INT:
    case TYPE_LONG:
    case TYPE_FLOAT:
    case TYPE_DOUBLE: {
        if (count <= 0) {
            return at;
        }
        const int width = wire::numberWidth(type);
        if ((end - at) / width < count) {
            return nullptr;
        }
        const auto* element = static_cast<const uint8_t*>(elements);
        if (!Swap || width == 1) {
            memcpy(at, element, static_cast<size_t>(count) * static_cast<size_t>(width));
            return at + static_cast<ptrdiff_t>(count) * width;
        }
        for (int32_t i = 0; i < count; ++i, element += width) {
            at = directNumberUnchecked<Swap>(at, type, element);
        }
        return at;
    }
    case TYPE_STRING: {
        auto* const* strings = static_cast<char* const*>(elements);
        for (int32_t i = 0; i < count && at != nullptr; ++i) {
            at = directString(at, end, strings[i]);
        }
        return at;
    }
    case TYPE_ARRAYLIST: {
        auto* const* lists = static_cast<ArrayList* const*>(elements);
        for (int32_t i = 0; i < count && at != nullptr; ++i) {
            at = lists[i] != nullptr ? directList<Swap>(at, end, lists[i]) : nullptr;
        }
        return at;
    }
    default:
        return nullptr;
    }
}

// A mixed list: the marker, the count, and each element with its type byte. The list's fields and
// each holder's are read into locals before anything is stored, because a store through the byte
// pointer could otherwise alias them and force them to be read again.
template <bool Swap>
[[gnu::always_inline]] inline uint8_t* directMixed(uint8_t* at, const uint8_t* end, const ArrayList* list)
{
    const int32_t count = list->count;
    auto* const* holders = static_cast<DataHolder* const*>(list->storage);
    if (end - at < 5) {
        return nullptr;
    }
    *at = 1;
    at = directStore<Swap>(at + 1, count);
    // A room too small for even one number with its type byte takes every element through the
    // checked path.
    if (end - at < WIDEST_ELEMENT) [[unlikely]] {
        for (int32_t i = 0; i < count && at != nullptr; ++i) {
            at = directData<Swap>(at, end, holders[i], true);
        }
        return at;
    }
    // Up to this address, any number fits with its type byte.
    const uint8_t* const roomForNumber = end - WIDEST_ELEMENT;
    for (int32_t i = 0; i < count; ++i) {
        const DataHolder* holder = holders[i];
        const int8_t type = holder->type;
        const DataValue value = holder->value;
        if (at > roomForNumber) [[unlikely]] {
            at = directData<Swap>(at, end, holder, true);
            if (at == nullptr) {
                return nullptr;
            }
            continue;
        }
        // The daemon's lists are mostly ints, which therefore take the straight path.
        if (type == TYPE_INT) [[likely]] {
            *at = static_cast<uint8_t>(TYPE_INT);
            at = directStore<Swap>(at + 1, value.intValue);
            continue;
        }
        *at++ = static_cast<uint8_t>(type);
        if (type == TYPE_STRING) {
            at = directString(at, end, value.stringValue, holder->stringSize);
            if (at == nullptr) {
                return nullptr;
            }
            continue;
        }
        switch (type) {
        case TYPE_NULL:
            break;
        case TYPE_BYTE:
            *at++ = static_cast<uint8_t>(value.byteValue);
            break;
        case TYPE_SHORT:
            at = directStore<Swap>(at, value.shortValue);
            break;
        case TYPE_FLOAT:
            at = directStore<Swap>(at, value.intValue);
            break;
        case TYPE_LONG:
        case TYPE_DOUBLE:
            at = directStore<Swap>(at, value.longValue);
            break;
        case TYPE_ARRAYLIST:
            at = directList<Swap>(at, end, value.listValue);
            break;
        default:
            return nullptr;
        }
        if (at == nullptr) {
            return nullptr;
        }
    }
    return at;
}

template <bool Swap>
uint8_t* directList(uint8_t* at, const uint8_t* end, const ArrayList* list)
{
    if (list->kind != LIST_MIXED) {
        return directArray<Swap>(at, end, list->type, list->storage, list->count);
    }
    return directMixed<Swap>(at, end, list);
}

template <bool Swap>
uint8_t* directData(uint8_t* at, const uint8_t* end, const DataHolder* holder, bool withType)
{
    const int8_t type = holder->type;
    const DataValue value = holder->value;
    if (withType) {
        if (at == end) {
            return nullptr;
        }
        *at++ = static_cast<uint8_t>(type);
    }
    switch (type) {
    case TYPE_NULL:
        return at;
    case TYPE_BYTE:
    case TYPE_SHORT:
    case TYPE_INT:
    case TYPE_LONG:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
        return directNumber<Swap>(at, end, type, &value);
    case TYPE_STRING:
        return directString(at, end, value.stringValue, holder->stringSize);
    case TYPE_ARRAYLIST:
        return directList<Swap>(at, end, value.listValue);
    default:
        return nullptr;
    }
}

template <bool Swap>
[[gnu::always_inline]] inline uint8_t* encodeMessage(uint8_t* at, const uint8_t* end, const Message* message)
{
    const uint8_t header = message->header;
    const int16_t function = message->functionID;
    const DataHolder* holder = message->holder;
    // A header and a function id fit in every room the sender gives; a caller's may be smaller.
    if (end - at < ((header & MESSAGE_HAS_FUNCTION) != 0 ? 3 : 1)) {
        return nullptr;
    }
    *at++ = header;
    if ((header & MESSAGE_HAS_FUNCTION) != 0) {
        at = directStore<Swap>(at, function);
    }
    // The daemon's messages are mostly mixed lists, encoded here without a call of their own.
    const ArrayList* list = holder->value.listValue;
    if (holder->type == TYPE_ARRAYLIST && list->kind == LIST_MIXED) {
        return directMixed<Swap>(at, end, list);
    }
    return directData<Swap>(at, end, holder, false);
}

template <bool Swap>
bool encodeRawList(Buffer* buffer, int8_t type, const void* elements, int32_t count)
{
    uint8_t* at = buffer->data;
    const uint8_t* end = buffer->data + buffer->limit;
    *at++ = TYPE_ARRAYLIST;
    at = directArray<Swap>(at, end, type, elements, count);
    if (at == nullptr) {
        return false;
    }
    buffer->position = static_cast<int32_t>(at - buffer->data);
    return true;
}

// The daemon's commonest message, in the host's byte order: a mixed list of ints and of short
// strings whose holders keep their size, with room for all of it. Makes no call, so that it needs
// no registers saved; null for anything else, which the general encoder then encodes from the
// start.
inline uint8_t* encodeCommon(uint8_t* at, const uint8_t* end, const Message* message)
{
    const uint8_t header = message->header;
    const int16_t function = message->functionID;
    const DataHolder* holder = message->holder;
    if (holder->type != TYPE_ARRAYLIST || holder->value.listValue->kind != LIST_MIXED) {
        return nullptr;
    }
    const ArrayList* list = holder->value.listValue;
    const int32_t count = list->count;
    auto* const* holders = static_cast<DataHolder* const*>(list->storage);
    // The header, the function id, the marker and the count.
    if (end - at < 8 + WIDEST_ELEMENT) {
        return nullptr;
    }
    *at++ = header;
    if ((header & MESSAGE_HAS_FUNCTION) != 0) {
        at = directStore<false>(at, function);
    }
    *at = 1;
    at = directStore<false>(at + 1, count);
    const uint8_t* const roomForNumber = end - WIDEST_ELEMENT;
    for (int32_t i = 0; i < count; ++i) {
        const DataHolder* element = holders[i];
        const int8_t type = element->type;
        const DataValue value = element->value;
        if (at > roomForNumber) {
            return nullptr;
        }
        if (type == TYPE_INT) [[likely]] {
            *at = static_cast<uint8_t>(TYPE_INT);
            at = directStore<false>(at + 1, value.intValue);
            continue;
        }
        const int32_t size = element->stringSize;
        if (type != TYPE_STRING || size <= 0 || size > static_cast<int32_t>(string_runs::SHORT_STRING) ||
            value.stringValue == nullptr || end - at <= size) {
            return nullptr;
        }
        *at++ = static_cast<uint8_t>(TYPE_STRING);
        string_runs::copyShortest(at, value.stringValue, static_cast<size_t>(size));
        at += size;
    }
    return at;
}

}  // namespace

bool sender_detail::encodeMessageDirect(Buffer* buffer, const Message* message)
{
    const uint8_t* end = buffer->data + buffer->limit;
    const bool swap = wire::swapsBytes(buffer);
    uint8_t* after = swap ? nullptr : encodeCommon(buffer->data, end, message);
    if (after == nullptr) {
        after =
            swap ? encodeMessage<true>(buffer->data, end, message) : encodeMessage<false>(buffer->data, end, message);
    }
    if (after == nullptr) {
        return false;
    }
    buffer->position = static_cast<int32_t>(after - buffer->data);
    return true;
}

namespace {

// encodeMessageInto for every message, in either byte order.
[[gnu::noinline]] int encodeIntoAny(MessageSender* sender, const Message* message, uint8_t* begin, size_t room)
{
    const uint8_t* end = begin + (room < static_cast<size_t>(INT32_MAX) ? room : static_cast<size_t>(INT32_MAX));
    uint8_t* after = wire::swapsBytes(sender->buffer) ? encodeMessage<true>(begin, end, message)
                                                      : encodeMessage<false>(begin, end, message);
    if (after != nullptr) [[likely]] {
        return static_cast<int>(after - begin);
    }
    return sender_detail::refuseOrMeasure(sender, message);
}

}  // namespace

int encodeMessageInto(MessageSender* sender, const Message* message, void* destination, size_t room)
{
    auto* begin = static_cast<uint8_t*>(destination);
    if (!wire::swapsBytes(sender->buffer) && room <= static_cast<size_t>(INT32_MAX)) [[likely]] {
        uint8_t* after = encodeCommon(begin, begin + room, message);
        if (after != nullptr) [[likely]] {
            return static_cast<int>(after - begin);
        }
    }
    return encodeIntoAny(sender, message, begin, room);
}

bool sender_detail::encodeRawListDirect(Buffer* buffer, int8_t type, const void* elements, int32_t count)
{
    return wire::swapsBytes(buffer) ? encodeRawList<true>(buffer, type, elements, count)
                                    : encodeRawList<false>(buffer, type, elements, count);
}
