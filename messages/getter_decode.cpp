// SPDX-License-Identifier: Apache-2.0
// The getter's decoding of values and lists. The peer may be hostile: every count is checked
// against the storage bound before anything is allocated, nesting is bounded, and whatever was
// decoded before a failure is released.

#include "messages/getter_decode.h"

#include <cstdarg>

#include <cstdlib>
#include <cstring>

#include "messages/array_list.h"
#include "messages/limits.h"
#include "messages/record_pool.h"
#include "messages/string_runs.h"

using getter_detail::getData;
using getter_detail::getList;
using getter_detail::getterLog;
using getter_detail::prefetch;
using getter_detail::readByte;
using getter_detail::readInt;
using getter_detail::readWide;

namespace {

int32_t undecoded(const Buffer* buffer)
{
    return buffer->limit - buffer->position;
}

// One call of the callback into the free part of the buffer (writing state). A callback that
// claims more than the room it was given counts as failed, as its bytes cannot be trusted.
int fetch(MessageGetter* getter)
{
    Buffer* buffer = getter->buffer;
    int32_t room = buffer->limit - buffer->position;
    int received = getter->receive(buffer->data + buffer->position, static_cast<size_t>(room), getter);
    if (received > room) {
        return -1;
    }
    if (received > 0) {
        setBufferPosition(buffer, buffer->position + received);
    }
    return received;
}

// Reads one number of type 2 to 7 into the value address, which has room for its width.
int readNumber(MessageGetter* getter, int type, void* value)
{
    switch (type) {
    case TYPE_BYTE:
        return readByte(getter, static_cast<int8_t*>(value));
    case TYPE_SHORT:
        return readWide<int16_t>(getter, value, "[Messages] ERROR: error prefetching short\n");
    case TYPE_INT:
        return readInt(getter, static_cast<int32_t*>(value));
    case TYPE_LONG:
        return readWide<int64_t>(getter, value, "[Messages] ERROR: error prefetching long\n");
    case TYPE_FLOAT:
        return readWide<float>(getter, value, "[Messages] ERROR: error prefetching float\n");
    case TYPE_DOUBLE:
        return readWide<double>(getter, value, "[Messages] ERROR: error prefetching double\n");
    default:
        return -1;
    }
}

// Width in bytes of one element of a received fixed-type list, or 0 for a type that no list may
// carry: opaque pointers never travel.
int32_t elementWidth(int type)
{
    return type == TYPE_ARBITRARY ? 0 : arrayElementWidth(type);
}

// Reads a terminated string of at most MAX_STRING_SIZE bytes. The buffered bytes are searched for
// the terminator a run at a time rather than byte by byte, and collected in a scratch area until
// the terminator comes.
[[gnu::noinline]] int getStringInPieces(MessageGetter* getter, char** out, int32_t* size)
{
    Buffer* buffer = getter->buffer;
    char scratch[MAX_STRING_SIZE + 1];
    int32_t length = 0;
    for (;;) {
        if (prefetch(getter, 1) != 0) {
            getterLog(getter, "%s", "[Messages] ERROR: error prefetching byte\n");
            return -1;
        }
        const char* start = reinterpret_cast<const char*>(buffer->data + buffer->position);
        int32_t available = undecoded(buffer);
        // Only the bytes that may still belong to the string, its terminator included, are looked at.
        int32_t window = MAX_STRING_SIZE + 1 - length;
        if (available < window) {
            window = available;
        }
        const auto* end = static_cast<const char*>(memchr(start, 0, static_cast<size_t>(window)));
        if (end != nullptr) {
            auto run = static_cast<int32_t>(end - start);
            const int32_t total = length + run;
            char* string;
            if (length == 0) {
                string = record_pool::takeString(static_cast<size_t>(run) + 1);
                if (string != nullptr) {
                    memcpy(string, start, static_cast<size_t>(run) + 1);
                }
            } else {
                memcpy(scratch + length, start, static_cast<size_t>(run) + 1);
                length += run;
                string = record_pool::takeString(static_cast<size_t>(length) + 1);
                if (string != nullptr) {
                    memcpy(string, scratch, static_cast<size_t>(length) + 1);
                }
            }
            if (string == nullptr) {
                getterLog(getter, "%s", "[Messages] ERROR: getString: cannot allocate the string\n");
                return -1;
            }
            setBufferPosition(buffer, buffer->position + run + 1);
            *out = string;
            *size = total + 1;
            return 0;
        }
        if (length + window > MAX_STRING_SIZE) {
            getterLog(getter,
                      "[Messages] ERROR: getData: string exceeded %d bytes, redefine MAX_STRING_SIZE in "
                      "header to allow larger value.\n",
                      MAX_STRING_SIZE);
            return -1;
        }
        memcpy(scratch + length, start, static_cast<size_t>(window));
        length += window;
        setBufferPosition(buffer, buffer->position + window);
    }
}

// Reads a terminated string as getStringInPieces does, and its size with the terminator. A string
// that lies whole in the buffer, as nearly every one does, is found and copied straight into its
// own storage here; any other is read in pieces from the start, which this path has not moved.
inline int getString(MessageGetter* getter, char** out, int32_t* size)
{
    Buffer* buffer = getter->buffer;
    const int32_t available = undecoded(buffer);
    if (available > 0) {
        const char* start = reinterpret_cast<const char*>(buffer->data + buffer->position);
        const size_t window = static_cast<size_t>(available) < string_runs::LONGEST_STRING
                                  ? static_cast<size_t>(available)
                                  : string_runs::LONGEST_STRING;
        const size_t run = string_runs::boundedLength(start, window);
        if (run < window) {
            char* string = record_pool::takeString(run + 1);
            if (string == nullptr) {
                getterLog(getter, "%s", "[Messages] ERROR: getString: cannot allocate the string\n");
                return -1;
            }
            string_runs::copyShort(string, start, run + 1);
            buffer->position += static_cast<int32_t>(run) + 1;
            *out = string;
            *size = static_cast<int32_t>(run) + 1;
            return 0;
        }
    }
    return getStringInPieces(getter, out, size);
}

// Lets go of the first `count` decoded elements of a list array and of the array itself.
void releaseElements(int type, void* elements, int32_t count)
{
    if (type == TYPE_STRING) {
        auto** strings = static_cast<char**>(elements);
        for (int32_t i = 0; i < count; ++i) {
            record_pool::giveString(strings[i]);
        }
    } else if (type == TYPE_ARRAYLIST) {
        auto** lists = static_cast<ArrayList**>(elements);
        for (int32_t i = 0; i < count; ++i) {
            releaseArrayList(&lists[i]);
        }
    }
    free(elements);
}

int getByteRun(MessageGetter* getter, uint8_t* bytes, int32_t count)
{
    Buffer* buffer = getter->buffer;
    int32_t chunk = buffer->capacity / 4;
    if (count < chunk) {
        chunk = count;
    }
    int32_t remaining = count;
    while (remaining > 0) {
        if (prefetch(getter, chunk) != 0) {
            getterLog(getter, "[Messages] ERROR: error prefetching %d bytes\n", remaining);
            return -1;
        }
        if (getBytes(buffer, bytes, 0, chunk) == nullptr) {
            return -1;
        }
        bytes += chunk;
        remaining -= chunk;
        if (remaining < chunk) {
            chunk = remaining;
        }
    }
    return 0;
}

}  // namespace

int getter_detail::getList(MessageGetter* getter, int type, void** out, int32_t count, int32_t depth)
{
    *out = nullptr;
    int32_t width = elementWidth(type);
    if (width == 0) {
        getterLog(getter, "[Messages] ERROR: getList: Type %d unknown or not allowed here\n", type);
        return -1;
    }
    if (count < 0) {
        getterLog(getter, "[Messages] ERROR: getList: negative element count %d\n", count);
        return -1;
    }
    if (static_cast<int64_t>(count) * width > MAX_LIST_STORAGE) {
        getterLog(getter, "[Messages] ERROR: getList: %d elements of type %d exceed the limit of %lld bytes\n", count,
                  type, static_cast<long long>(MAX_LIST_STORAGE));
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    void* elements = malloc(static_cast<size_t>(count) * static_cast<size_t>(width));
    if (elements == nullptr) {
        getterLog(getter, "[Messages] ERROR: getList: cannot allocate %d elements of type %d\n", count, type);
        return -1;
    }
    switch (type) {
    case TYPE_BYTE:
        if (getByteRun(getter, static_cast<uint8_t*>(elements), count) != 0) {
            getterLog(getter, "[Messages] ERROR: getList: Error return list containing type: %d\n", type);
            free(elements);
            return -1;
        }
        break;
    case TYPE_STRING: {
        auto** strings = static_cast<char**>(elements);
        for (int32_t i = 0; i < count; ++i) {
            int32_t size;
            if (getString(getter, &strings[i], &size) != 0) {
                releaseElements(type, elements, i);
                return -1;
            }
        }
        break;
    }
    case TYPE_ARRAYLIST: {
        auto** lists = static_cast<ArrayList**>(elements);
        for (int32_t i = 0; i < count; ++i) {
            DataHolder element{};
            element.type = TYPE_ARRAYLIST;
            if (getData(getter, &element, depth) != 0) {
                releaseElements(type, elements, i);
                return -1;
            }
            // The array takes over the only reference on the decoded list.
            lists[i] = element.value.listValue;
        }
        break;
    }
    default: {
        auto* element = static_cast<uint8_t*>(elements);
        for (int32_t i = 0; i < count; ++i, element += width) {
            if (readNumber(getter, type, element) != 0) {
                free(elements);
                return -1;
            }
        }
        break;
    }
    }
    *out = elements;
    return 0;
}

namespace {

// A mixed list: the count, then each element with its own type byte.
int getMixedList(MessageGetter* getter, ArrayList** out, int32_t depth)
{
    int32_t count;
    if (readInt(getter, &count) != 0) {
        return -1;
    }
    if (static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(DataHolder*)) > MAX_LIST_STORAGE) {
        getterLog(getter, "[Messages] ERROR: getData: mixed list of %d elements exceeds the limit of %lld bytes\n",
                  count, static_cast<long long>(MAX_LIST_STORAGE));
        return -1;
    }
    ArrayList* list = createMixedArrayList(count);
    if (list == nullptr) {
        return -1;
    }
    // The list was made with room for every element, so each decoded holder goes straight into
    // its slot, holding the list's reference only; the count covers the holders decoded so far,
    // which a failure releases with the list.
    auto** slots = static_cast<DataHolder**>(list->storage);
    Buffer* buffer = getter->buffer;
    const bool swap = wire::swapsBytes(buffer);
    // The buffer's position, the list's count and the record cache's count are kept in locals
    // while ints are taken, and written back before anything else may look at them.
    const uint8_t* data = buffer->data;
    int32_t position = buffer->position;
    int32_t limit = buffer->limit;
    int32_t decoded = 0;
    record_pool::SmallRun run;
    auto fail = [&]() {
        buffer->position = position;
        list->count = decoded;
        run.pause();
        releaseArrayList(&list);
        run.resume();
        return -1;
    };
    for (int32_t i = 0; i < count; ++i) {
        // An int whose bytes are all buffered, the commonest element, is taken in one step.
        if (limit - position >= 5 && data[position] == static_cast<uint8_t>(TYPE_INT)) [[likely]] {
            DataHolder* element = run.newHolder(TYPE_INT);
            if (element == nullptr) {
                return fail();
            }
            element->value.intValue = wire::loadAt<int32_t>(data + position + 1, swap);
            position += 5;
            slots[decoded++] = element;
            continue;
        }
        DataHolder* element = run.newHolder(TYPE_NULL);
        if (element == nullptr) {
            return fail();
        }
        buffer->position = position;
        run.pause();
        int8_t type;
        int result = readByte(getter, &type);
        if (result == 0) {
            element->type = type;
            result = type == TYPE_STRING ? getString(getter, &element->value.stringValue, &element->stringSize)
                                         : getData(getter, element, depth + 1);
        }
        if (result != 0) {
            // Whatever the element held is either complete and released by getData, or nothing.
            element->type = TYPE_NULL;
            releaseDataHolder(&element);
        }
        run.resume();
        position = buffer->position;
        limit = buffer->limit;
        if (result != 0) {
            return fail();
        }
        slots[decoded++] = element;
    }
    buffer->position = position;
    list->count = decoded;
    *out = list;
    return 0;
}

// A list value: the marker byte, then a fixed-type or a mixed list. `depth` is the number of lists
// that enclose this one.
int getListValue(MessageGetter* getter, DataHolder* holder, int32_t depth)
{
    if (depth >= MAX_LIST_DEPTH) {
        getterLog(getter, "[Messages] ERROR: getData: lists nested deeper than %d\n", MAX_LIST_DEPTH);
        return -1;
    }
    int8_t marker;
    if (readByte(getter, &marker) != 0) {
        return -1;
    }
    if (marker != 0) {
        return getMixedList(getter, &holder->value.listValue, depth);
    }
    int8_t type;
    int32_t count;
    if (readByte(getter, &type) != 0 || readInt(getter, &count) != 0) {
        return -1;
    }
    void* elements;
    if (getList(getter, type, &elements, count, depth + 1) != 0) {
        return -1;
    }
    ArrayList* list = createArrayListByRefWithFree(type, elements, count);
    if (list == nullptr) {
        releaseElements(type, elements, elements != nullptr ? count : 0);
        return -1;
    }
    holder->value.listValue = list;
    return 0;
}

}  // namespace

int getter_detail::getData(MessageGetter* getter, DataHolder* holder, int32_t depth)
{
    switch (holder->type) {
    case TYPE_NULL:
        return 0;
    case TYPE_BYTE:
    case TYPE_SHORT:
    case TYPE_INT:
    case TYPE_LONG:
    case TYPE_FLOAT:
    case TYPE_DOUBLE: {
        DataValue value{};
        if (readNumber(getter, holder->type, &value) != 0) {
            return -1;
        }
        holder->value = value;
        return 0;
    }
    case TYPE_STRING:
        return getString(getter, &holder->value.stringValue, &holder->stringSize);
    case TYPE_ARRAYLIST:
        return getListValue(getter, holder, depth);
    default:
        getterLog(getter, "[Messages] ERROR: getData: Unknown data type: %d\n", holder->type);
        return -1;
    }
}

void getter_detail::getterLog(const MessageGetter* getter, const char* format, ...)
{
    if (getter->quiet) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
}

int getter_detail::refill(MessageGetter* getter, int32_t n)
{
    Buffer* buffer = getter->buffer;
    while (undecoded(buffer) < n) {
        // The undecoded bytes move to the front only when the room behind them is short; otherwise
        // the receive goes there. n is at most a quarter of the capacity, so either way the room
        // for n bytes exists.
        int32_t cursor = buffer->position;
        if (buffer->capacity - buffer->limit < buffer->capacity / 2) {
            compactBuffer(buffer);
            cursor = 0;
        } else {
            buffer->position = buffer->limit;
            buffer->limit = buffer->capacity;
        }
        int received = fetch(getter);
        buffer->limit = buffer->position;
        buffer->position = cursor;
        if (received < 0) {
            return -1;
        }
    }
    return 0;
}

int getter_detail::beginRead(MessageGetter* getter)
{
    Buffer* buffer = getter->buffer;
    // A start beyond the position is one the buffer's own calls have cleared behind the getter.
    if (getter->start > buffer->position) {
        getter->start = 0;
    }
    if (getter->start == buffer->position) {
        getter->start = 0;
        buffer->position = 0;
        buffer->limit = buffer->capacity;
        if (fetch(getter) < 0) {
            return -1;
        }
    }
    buffer->limit = buffer->position;
    buffer->position = getter->start;
    buffer->mark = -1;
    getter->start = 0;
    return 0;
}

void getter_detail::endRead(MessageGetter* getter)
{
    Buffer* buffer = getter->buffer;
    if (buffer->position == buffer->limit) {
        // Nothing left: the next receive starts at the front, which costs no move.
        getter->start = 0;
        buffer->position = 0;
    } else {
        getter->start = buffer->position;
        buffer->position = buffer->limit;
    }
    buffer->limit = buffer->capacity;
    buffer->mark = -1;
}

void getter_detail::abandonRead(MessageGetter* getter)
{
    clearBuffer(getter->buffer);
    getter->start = 0;
}
