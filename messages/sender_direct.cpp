// The sender's direct encoder: a whole message straight into the empty staging buffer, or nothing.
// Every function returns the address after what it wrote, or null to give the message up.

#include "messages/sender_direct.h"

#include <cstddef>
#include <cstring>

#include "messages/array_list.h"
#include "messages/limits.h"
#include "messages/wire_bytes.h"

namespace {

// The end of the free room, and whether numbers go most significant byte first.
struct DirectArea {
    uint8_t* end;
    bool swap;
};

template <typename Value>
inline uint8_t* directStore(uint8_t* at, DirectArea area, Value value) {
    return wire::storeAt(at, area.swap, value);
}

uint8_t* directNumber(uint8_t* at, DirectArea area, int type, const void* value) {
    if (area.end - at < wire::numberWidth(type)) {
        return nullptr;
    }
    switch (type) {
    case TYPE_BYTE:
        *at = *static_cast<const uint8_t*>(value);
        return at + 1;
    case TYPE_SHORT: {
        int16_t v;
        memcpy(&v, value, sizeof v);
        return directStore(at, area, v);
    }
    case TYPE_INT:
    case TYPE_FLOAT: {
        int32_t v;
        memcpy(&v, value, sizeof v);
        return directStore(at, area, v);
    }
    default: {
        int64_t v;
        memcpy(&v, value, sizeof v);
        return directStore(at, area, v);
    }
    }
}

uint8_t* directString(uint8_t* at, DirectArea area, const char* string) {
    if (string == nullptr) {
        return nullptr;
    }
    // The string is looked at only as far as it could still fit, terminator included.
    const auto room = static_cast<size_t>(area.end - at);
    const size_t longest = static_cast<size_t>(MAX_STRING_SIZE) + 1;
    const size_t bound = room < longest ? room : longest;
    const size_t length = strnlen(string, bound);
    if (length == bound) {
        return nullptr;
    }
    memcpy(at, string, length + 1);
    return at + length + 1;
}

uint8_t* directData(uint8_t* at, DirectArea area, const DataHolder* holder, bool withType);
uint8_t* directList(uint8_t* at, DirectArea area, const ArrayList* list);

uint8_t* directArray(uint8_t* at, DirectArea area, int8_t type, const void* elements, int32_t count) {
    if (area.end - at < 6) {
        return nullptr;
    }
    at[0] = 0;
    at[1] = static_cast<uint8_t>(type);
    at = directStore(at + 2, area, count);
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
        if ((area.end - at) / width < count) {
            return nullptr;
        }
        const auto* element = static_cast<const uint8_t*>(elements);
        if (!area.swap || width == 1) {
            memcpy(at, element, static_cast<size_t>(count) * static_cast<size_t>(width));
            return at + static_cast<ptrdiff_t>(count) * width;
        }
        for (int32_t i = 0; i < count; ++i, element += width) {
            at = directNumber(at, area, type, element);
        }
        return at;
    }
    case TYPE_STRING: {
        auto* const* strings = static_cast<char* const*>(elements);
        for (int32_t i = 0; i < count && at != nullptr; ++i) {
            at = directString(at, area, strings[i]);
        }
        return at;
    }
    case TYPE_ARRAYLIST: {
        auto* const* lists = static_cast<ArrayList* const*>(elements);
        for (int32_t i = 0; i < count && at != nullptr; ++i) {
            at = lists[i] != nullptr ? directList(at, area, lists[i]) : nullptr;
        }
        return at;
    }
    default:
        return nullptr;
    }
}

uint8_t* directList(uint8_t* at, DirectArea area, const ArrayList* list) {
    if (list->kind != LIST_MIXED) {
        return directArray(at, area, list->type, list->storage, list->count);
    }
    if (area.end - at < 5) {
        return nullptr;
    }
    *at = 1;
    at = directStore(at + 1, area, list->count);
    auto* const* holders = static_cast<DataHolder* const*>(list->storage);
    for (int32_t i = 0; i < list->count; ++i) {
        const DataHolder* holder = holders[i];
        // With room for a type byte and the widest number, a number needs no check of its own.
        const int8_t type = holder->type;
        if (area.end - at < 9) {
            at = directData(at, area, holder, true);
        } else if (type == TYPE_INT) {
            // The daemon's lists are mostly ints.
            *at = static_cast<uint8_t>(type);
            at = directStore(at + 1, area, holder->value.intValue);
        } else {
            *at++ = static_cast<uint8_t>(holder->type);
            switch (holder->type) {
            case TYPE_NULL:
                break;
            case TYPE_BYTE:
                *at++ = static_cast<uint8_t>(holder->value.byteValue);
                break;
            case TYPE_SHORT:
                at = directStore(at, area, holder->value.shortValue);
                break;
            case TYPE_INT:
            case TYPE_FLOAT:
                at = directStore(at, area, holder->value.intValue);
                break;
            case TYPE_LONG:
            case TYPE_DOUBLE:
                at = directStore(at, area, holder->value.longValue);
                break;
            case TYPE_STRING:
                at = directString(at, area, holder->value.stringValue);
                break;
            case TYPE_ARRAYLIST:
                at = directList(at, area, holder->value.listValue);
                break;
            default:
                return nullptr;
            }
        }
        if (at == nullptr) {
            return nullptr;
        }
    }
    return at;
}

uint8_t* directData(uint8_t* at, DirectArea area, const DataHolder* holder, bool withType) {
    if (withType) {
        if (at == area.end) {
            return nullptr;
        }
        *at++ = static_cast<uint8_t>(holder->type);
    }
    switch (holder->type) {
    case TYPE_NULL:
        return at;
    case TYPE_BYTE:
    case TYPE_SHORT:
    case TYPE_INT:
    case TYPE_LONG:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
        return directNumber(at, area, holder->type, &holder->value);
    case TYPE_STRING:
        return directString(at, area, holder->value.stringValue);
    case TYPE_ARRAYLIST:
        return directList(at, area, holder->value.listValue);
    default:
        return nullptr;
    }
}

DirectArea directAreaOf(const Buffer* buffer) {
    return DirectArea{buffer->data + buffer->limit, wire::swapsBytes(buffer)};
}

}  // namespace

bool sender_detail::encodeMessageDirect(Buffer* buffer, const Message* message) {
    const DirectArea area = directAreaOf(buffer);
    uint8_t* at = buffer->data;
    *at++ = message->header;
    if ((message->header & MESSAGE_HAS_FUNCTION) != 0) {
        at = directStore(at, area, message->functionID);
    }
    at = directData(at, area, message->holder, false);
    if (at == nullptr) {
        return false;
    }
    buffer->position = static_cast<int32_t>(at - buffer->data);
    return true;
}

bool sender_detail::encodeRawListDirect(Buffer* buffer, int8_t type, const void* elements, int32_t count) {
    const DirectArea area = directAreaOf(buffer);
    uint8_t* at = buffer->data;
    *at++ = TYPE_ARRAYLIST;
    at = directArray(at, area, type, elements, count);
    if (at == nullptr) {
        return false;
    }
    buffer->position = static_cast<int32_t>(at - buffer->data);
    return true;
}
