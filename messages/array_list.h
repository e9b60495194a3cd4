// SPDX-License-Identifier: Apache-2.0
/*
 * ArrayList: the codec's container. A fixed-type list packs elements of one type (numbers inline,
 * strings, lists and opaque pointers as pointers) and is owned, borrowed (LIST_BY_REF) or taken
 * over (LIST_BY_REF_WITH_FREE); a mixed list holds one DataHolder per element. Plain reference
 * counts; one thread at a time. Warnings and errors go to stderr as "[Messages] ..." lines.
 */
#pragma once

#include <cstdint>

#include "messages/data_holder.h"

inline constexpr uint32_t LIST_MIXED = 0;
inline constexpr uint32_t LIST_FIXED = 1;
inline constexpr uint32_t LIST_BY_REF = 2;
inline constexpr uint32_t LIST_BY_REF_WITH_FREE = 3;
inline constexpr int8_t LIST_TYPE_MIXED = static_cast<int8_t>(0xFF);

struct ArrayList {
    int8_t type;
    int32_t count;
    int32_t capacity;
    uint32_t kind;
    void* storage;
    int32_t refCount;
};

// Width in bytes of one element of a fixed-type list of this type, or 0 when the type is not
// allowed as an element type.
int arrayElementWidth(int type);

ArrayList* createArrayList(int type, const void* source, int32_t count);
ArrayList* createArrayListByRef(int type, void* array, int32_t count);
ArrayList* createArrayListByRefWithFree(int type, void* array, int32_t count);
ArrayList* createEmptyArrayList(int type, int32_t capacity);
ArrayList* createMixedArrayList(int32_t capacity);

int addToMixedArrayList(ArrayList* list, int type, const void* value);
int addDataHolderToMixedArrayList(ArrayList* list, DataHolder* holder);
void* getFromMixedArray(ArrayList* list, int32_t index);
// The holder of a mixed list's element, or null when the index is out of range; logs nothing.
// For readers that must check an element's type before they use it.
DataHolder* mixedArrayHolder(const ArrayList* list, int32_t index);

int insertIntoArrayList(ArrayList* list, int32_t index, const void* value);
int addToArrayList(ArrayList* list, const void* value);
int setValueInArrayList(ArrayList* list, int32_t index, const void* value);
int removeAtIndexFromArrayList(ArrayList* list, int32_t index);

void releaseArrayList(ArrayList** list);
