// SPDX-License-Identifier: Apache-2.0
// Fixed-type and mixed lists: creation, editing and release.
//
// Storage and string copies come from the system allocator, because a list made by
// createArrayListByRefWithFree takes over a heap array (and its strings) that the getter built.
// Records come from the thread's cache of freed records (record_pool.h); a small mixed list keeps
// its element holders inside its own record until it outgrows it.

#include "messages/array_list.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages/record_pool.h"
#include "messages/wire_bytes.h"

namespace {

char* copyString(const char* text)
{
    const size_t size = std::strlen(text) + 1;
    char* copy = record_pool::takeString(size);
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

bool holdsPointers(int8_t type)
{
    return type == TYPE_STRING || type == TYPE_ARRAYLIST || type == TYPE_ARBITRARY;
}

void** pointerSlots(ArrayList* list)
{
    return static_cast<void**>(list->storage);
}

uint8_t* byteSlot(ArrayList* list, int32_t index, int width)
{
    return static_cast<uint8_t*>(list->storage) + static_cast<size_t>(index) * width;
}

// Doubles the capacity and resizes the storage; false, with the list untouched, when the
// capacity cannot double or memory cannot be had. Storage inside the list's record (a mixed
// list's, slotSize being a holder pointer) grows in place while it can, and moves to a block of
// its own when it cannot.
bool growStorage(ArrayList* list, size_t slotSize)
{
    if (list->capacity > INT32_MAX / 2) {
        return false;
    }
    const int32_t capacity = list->capacity > 0 ? list->capacity * 2 : 1;
    void* storage;
    if (record_pool::hasInlineStorage(list)) {
        if (capacity <= record_pool::LIST_INLINE_SLOTS) {
            list->capacity = capacity;
            return true;
        }
        storage = std::malloc(static_cast<size_t>(capacity) * slotSize);
        if (storage != nullptr) {
            std::memcpy(storage, list->storage, static_cast<size_t>(list->count) * slotSize);
        }
    } else {
        storage = std::realloc(list->storage, static_cast<size_t>(capacity) * slotSize);
    }
    if (storage == nullptr) {
        return false;
    }
    list->storage = storage;
    list->capacity = capacity;
    return true;
}

ArrayList* newRecord(int8_t type, uint32_t kind, int32_t count, int32_t capacity)
{
    record_pool::ListRecord* record = record_pool::takeList();
    if (record == nullptr) {
        return nullptr;
    }
    ArrayList* list = &record->list;
    list->type = type;
    list->count = count;
    list->capacity = capacity;
    list->kind = kind;
    list->storage = nullptr;
    list->refCount = 1;
    return list;
}

// Lets go of a record from newRecord whose storage is already gone or was never there.
void freeRecord(ArrayList* list)
{
    record_pool::giveList(list);
}

ArrayList* createByRef(int type, void* array, int32_t count, uint32_t kind, const char* name)
{
    if (count <= 0) {
        fprintf(stderr, "[Messages] WARNING: %s: Cannot create list with less than one element!\n", name);
        return nullptr;
    }
    ArrayList* list = newRecord(static_cast<int8_t>(type), kind, count, count);
    if (list != nullptr) {
        list->storage = array;
    }
    return list;
}

// The list's share of an element it lets go of by removal or replacement.
void letGoOfElement(ArrayList* list, int32_t index)
{
    void*& slot = pointerSlots(list)[index];
    if (slot == nullptr) {
        return;
    }
    if (list->type == TYPE_ARRAYLIST) {
        auto* element = static_cast<ArrayList*>(slot);
        releaseArrayList(&element);
    } else {
        std::free(slot);
    }
    slot = nullptr;
}

bool appendHolder(ArrayList* list, DataHolder* holder)
{
    if (list->count == list->capacity && !growStorage(list, sizeof(DataHolder*))) {
        return false;
    }
    static_cast<DataHolder**>(list->storage)[list->count++] = holder;
    return true;
}

// Lets go of a mixed list's share of each element, as releaseDataHolder would, without a call per
// element: the records of holders that hold no string or list go straight into this thread's
// cache, its count kept in a local that is written back around every call that may use it.
void releaseMixedElements(ArrayList* list)
{
    auto** holders = static_cast<DataHolder**>(list->storage);
    const int32_t count = list->count;
    record_pool::Caches& cache = record_pool::caches;
    int32_t cached = cache.smallCount;
    int32_t room = cache.state == record_pool::CACHE_OPEN ? record_pool::SMALL_RECORDS_CACHED : 0;
    for (int32_t i = 0; i < count; ++i) {
        DataHolder* holder = holders[i];
        if (holder == nullptr || --holder->refCount > 0) {
            continue;
        }
        holders[i] = nullptr;
        if (cached < room && holder->type != TYPE_STRING && holder->type != TYPE_ARRAYLIST) [[likely]] {
            record_pool::hide(holder, record_pool::SMALL_RECORD_SIZE);
            cache.small[cached++] = holder;
            continue;
        }
        cache.smallCount = cached;
        {
            record_pool::SmallRun run;
            record_pool::destroyHolder(holder, run);
        }
        cached = cache.smallCount;
        room = cache.state == record_pool::CACHE_OPEN ? record_pool::SMALL_RECORDS_CACHED : 0;
    }
    cache.smallCount = cached;
}

}  // namespace

int arrayElementWidth(int type)
{
    const auto code = static_cast<int8_t>(type);
    if (code == TYPE_STRING || code == TYPE_ARRAYLIST || code == TYPE_ARBITRARY) {
        return static_cast<int>(sizeof(void*));
    }
    return wire::numberWidth(code);
}

ArrayList* createArrayList(int type, const void* source, int32_t count)
{
    if (count <= 0) {
        fprintf(stderr, "[Messages] WARNING: createArrayList: Cannot create list with less than one element!\n");
        return nullptr;
    }
    const auto code = static_cast<int8_t>(type);
    const int width = arrayElementWidth(code);
    if (width == 0) {
        fprintf(stderr, "[Messages] WARNING: createArrayList: Type %d unknown or not allowed here\n", code);
        return nullptr;
    }
    if (source == nullptr) {
        return nullptr;
    }
    ArrayList* list = newRecord(code, LIST_FIXED, count, count);
    if (list == nullptr) {
        return nullptr;
    }
    const size_t bytes = static_cast<size_t>(width) * count;
    list->storage = std::malloc(bytes);
    if (list->storage == nullptr) {
        freeRecord(list);
        return nullptr;
    }
    std::memcpy(list->storage, source, bytes);
    void** slots = pointerSlots(list);
    if (code == TYPE_STRING) {
        // A null source string stays a null element, which the list allows.
        for (int32_t i = 0; i < count; ++i) {
            if (slots[i] == nullptr) {
                continue;
            }
            slots[i] = copyString(static_cast<const char*>(slots[i]));
            if (slots[i] == nullptr) {
                for (int32_t j = 0; j < i; ++j) {
                    std::free(slots[j]);
                }
                std::free(list->storage);
                freeRecord(list);
                return nullptr;
            }
        }
    } else if (code == TYPE_ARRAYLIST) {
        for (int32_t i = 0; i < count; ++i) {
            if (slots[i] != nullptr) {
                static_cast<ArrayList*>(slots[i])->refCount++;
            }
        }
    }
    return list;
}

ArrayList* createArrayListByRef(int type, void* array, int32_t count)
{
    return createByRef(type, array, count, LIST_BY_REF, "createArrayListByRef");
}

ArrayList* createArrayListByRefWithFree(int type, void* array, int32_t count)
{
    return createByRef(type, array, count, LIST_BY_REF_WITH_FREE, "createArrayListByRefWithFree");
}

ArrayList* createEmptyArrayList(int type, int32_t capacity)
{
    if (capacity <= 0) {
        fprintf(stderr,
                "[Messages] WARNING: createEmptyArrayList: initial capacity set too low (%d), using default of 10\n",
                capacity);
        capacity = 10;
    }
    const auto code = static_cast<int8_t>(type);
    const int width = arrayElementWidth(code);
    if (width == 0) {
        fprintf(stderr, "[Messages] WARNING: createEmptyArrayList: Type %d unknown or not allowed here\n", code);
        return nullptr;
    }
    ArrayList* list = newRecord(code, LIST_FIXED, 0, capacity);
    if (list == nullptr) {
        return nullptr;
    }
    list->storage = std::calloc(static_cast<size_t>(capacity), width);
    if (list->storage == nullptr) {
        freeRecord(list);
        return nullptr;
    }
    return list;
}

ArrayList* createMixedArrayList(int32_t capacity)
{
    if (capacity <= 0) {
        fprintf(stderr,
                "[Messages] WARNING: createMixedArrayList: initial capacity set too low (%d), using default of 10\n\n",
                capacity);
        capacity = 10;
    }
    ArrayList* list = newRecord(LIST_TYPE_MIXED, LIST_MIXED, 0, capacity);
    if (list == nullptr) {
        return nullptr;
    }
    if (capacity <= record_pool::LIST_INLINE_SLOTS) {
        list->storage = record_pool::inlineSlots(list);
        return list;
    }
    list->storage = std::malloc(static_cast<size_t>(capacity) * sizeof(DataHolder*));
    if (list->storage == nullptr) {
        freeRecord(list);
        return nullptr;
    }
    return list;
}

int addToMixedArrayList(ArrayList* list, int type, const void* value)
{
    if (list->kind != LIST_MIXED) {
        fprintf(stderr, "[Messages] WARNING: addToMixedArrayList: not a mixed list!\n");
        return -1;
    }
    DataHolder* holder = createDataHolder(type, value);
    if (holder == nullptr) {
        return -1;
    }
    if (!appendHolder(list, holder)) {
        releaseDataHolder(&holder);
        return -1;
    }
    return 0;
}

int addDataHolderToMixedArrayList(ArrayList* list, DataHolder* holder)
{
    if (holder == nullptr) {
        return -1;
    }
    // A holder pointer stored into a fixed-type list would overrun or corrupt its packed storage.
    if (list->kind != LIST_MIXED) {
        fprintf(stderr, "[Messages] WARNING: addDataHolderToMixedArrayList: not a mixed list!\n");
        return -1;
    }
    if (!appendHolder(list, holder)) {
        return -1;
    }
    holder->refCount++;
    return 0;
}

void* getFromMixedArray(ArrayList* list, int32_t index)
{
    if (index < 0 || index >= list->count) {
        fprintf(stderr, "[Messages] ERROR: getFromMixedArray: bad index: %d\n", index);
        return nullptr;
    }
    // A received list may be fixed-type where a mixed one was expected; its packed elements must
    // never be taken for holder pointers.
    if (list->kind != LIST_MIXED) {
        fprintf(stderr, "[Messages] ERROR: getFromMixedArray: not a mixed list!\n");
        return nullptr;
    }
    return getDataHolderData(static_cast<DataHolder**>(list->storage)[index]);
}

DataHolder* mixedArrayHolder(const ArrayList* list, int32_t index)
{
    if (list == nullptr || list->kind != LIST_MIXED || index < 0 || index >= list->count) {
        return nullptr;
    }
    return static_cast<DataHolder* const*>(list->storage)[index];
}

int insertIntoArrayList(ArrayList* list, int32_t index, const void* value)
{
    if (index < 0 || index > list->count) {
        fprintf(stderr, "[Messages] WARNING: insertIntoArrayList: bad index\n");
        return -1;
    }
    if (list->kind != LIST_FIXED) {
        fprintf(stderr, "[Messages] WARNING: insertIntoArrayList: list must be fixed-type\n");
        return -1;
    }
    if (value == nullptr) {
        fprintf(stderr, "[Messages] WARNING: insertIntoArrayList: given NULL value!\n");
        return -1;
    }
    const int width = arrayElementWidth(list->type);
    if (width == 0) {
        fprintf(stderr, "[Messages] WARNING: insertIntoArrayList: Unknown Type %d\n", list->type);
        return -1;
    }
    // The string copy is made before anything moves, so that a failure leaves the list as it was.
    char* text = nullptr;
    if (list->type == TYPE_STRING) {
        text = copyString(static_cast<const char*>(value));
        if (text == nullptr) {
            return -1;
        }
    }
    // Growing when count + 1 reaches the capacity keeps one slot free after every insertion.
    if (list->count + 1 >= list->capacity && !growStorage(list, width)) {
        std::free(text);
        return -1;
    }
    std::memmove(byteSlot(list, index + 1, width), byteSlot(list, index, width),
                 static_cast<size_t>(list->count - index) * width);
    if (text != nullptr) {
        pointerSlots(list)[index] = text;
    } else if (list->type == TYPE_ARRAYLIST) {
        auto* element = static_cast<ArrayList*>(const_cast<void*>(value));
        element->refCount++;
        pointerSlots(list)[index] = element;
    } else if (list->type == TYPE_ARBITRARY) {
        pointerSlots(list)[index] = const_cast<void*>(value);
    } else {
        std::memcpy(byteSlot(list, index, width), value, width);
    }
    list->count++;
    return 0;
}

int addToArrayList(ArrayList* list, const void* value)
{
    if (list->kind != LIST_FIXED) {
        fprintf(stderr, "[Messages] WARNING: addToArrayList: can only insert into fixed-type list!\n");
        return -1;
    }
    if (insertIntoArrayList(list, list->count, value) != 0) {
        fprintf(stderr, "[Messages] WARNING: addToArrayList: couldn't add to arraylist\n");
        return -1;
    }
    return 0;
}

int setValueInArrayList(ArrayList* list, int32_t index, const void* value)
{
    if (index < 0 || index >= list->count) {
        fprintf(stderr, "[Messages] WARNING: setValueInArrayList: bad index\n");
        return -1;
    }
    if (list->kind != LIST_FIXED) {
        fprintf(stderr, "[Messages] WARNING: setValueInArrayList: list must be fixed-type\n");
        return -1;
    }
    const int8_t type = list->type;
    if (!holdsPointers(type)) {
        const int width = arrayElementWidth(type);
        if (width == 0) {
            return -1;
        }
        if (value == nullptr) {
            fprintf(stderr, "[Messages] WARNING: setValueInArrayList: given NULL value!\n");
            return -1;
        }
        std::memcpy(byteSlot(list, index, width), value, width);
        return 0;
    }
    void*& slot = pointerSlots(list)[index];
    if (type == TYPE_STRING) {
        // A fresh copy is made before the old string goes, so that a new value taken from the old
        // string itself stays readable while it is copied.
        char* text = nullptr;
        if (value != nullptr) {
            text = copyString(static_cast<const char*>(value));
            if (text == nullptr) {
                return -1;
            }
        }
        std::free(slot);
        slot = text;
    } else if (type == TYPE_ARRAYLIST) {
        // The new list gains its reference before the old one is let go, so that setting a slot to
        // the list it already holds cannot destroy that list.
        auto* element = static_cast<ArrayList*>(const_cast<void*>(value));
        if (element != nullptr) {
            element->refCount++;
        }
        if (slot != nullptr) {
            auto* old = static_cast<ArrayList*>(slot);
            releaseArrayList(&old);
        }
        slot = element;
    } else {
        // Replacing an opaque pointer with itself must not free it.
        if (slot != nullptr && slot != value) {
            std::free(slot);
        }
        slot = const_cast<void*>(value);
    }
    return 0;
}

int removeAtIndexFromArrayList(ArrayList* list, int32_t index)
{
    if (index < 0 || index >= list->count) {
        fprintf(stderr, "[Messages] WARNING: removeAtIndexFromArrayList: bad index\n");
        return -1;
    }
    if (list->kind != LIST_FIXED) {
        fprintf(stderr, "[Messages] WARNING: removeAtIndexFromArrayList: list must be fixed-type\n");
        return -1;
    }
    const int width = arrayElementWidth(list->type);
    if (width == 0) {
        return -1;
    }
    if (holdsPointers(list->type)) {
        letGoOfElement(list, index);
    }
    std::memmove(byteSlot(list, index, width), byteSlot(list, index + 1, width),
                 static_cast<size_t>(list->count - index - 1) * width);
    std::memset(byteSlot(list, list->count - 1, width), 0, width);
    list->count--;
    return 0;
}

void releaseArrayList(ArrayList** list)
{
    if (list == nullptr || *list == nullptr) {
        fprintf(stderr, "[Messages] WARNING: releaseArrayList: NULL!\n");
        return;
    }
    ArrayList* target = *list;
    if (--target->refCount > 0) {
        return;
    }
    if (target->kind == LIST_MIXED) {
        releaseMixedElements(target);
    } else if (target->kind == LIST_FIXED || target->kind == LIST_BY_REF_WITH_FREE) {
        if (target->storage != nullptr && (target->type == TYPE_STRING || target->type == TYPE_ARRAYLIST)) {
            void** slots = pointerSlots(target);
            for (int32_t i = 0; i < target->count; ++i) {
                if (slots[i] == nullptr) {
                    continue;
                }
                if (target->type == TYPE_STRING) {
                    record_pool::giveString(static_cast<char*>(slots[i]));
                } else {
                    auto* element = static_cast<ArrayList*>(slots[i]);
                    releaseArrayList(&element);
                }
            }
        }
    }
    if (target->kind != LIST_BY_REF && !record_pool::hasInlineStorage(target)) {
        std::free(target->storage);
    }
    freeRecord(target);
    *list = nullptr;
}
