// SPDX-License-Identifier: Apache-2.0
/*
 * MixedListReader: walks the elements of a received mixed list in order. Every read checks that
 * the element exists and has the expected type, so that a short or mistyped list is never read
 * past or through; a failed read leaves the position where it was. The list stays the caller's.
 */
#pragma once

#include <cstdint>
#include <string>

#include "messages/array_list.h"
#include "messages/data_holder.h"

class MixedListReader {
public:
    // A reader over `list`; a list that is null or not mixed has no elements.
    explicit MixedListReader(const ArrayList* list)
        : elements(list != nullptr && list->kind == LIST_MIXED ? list : nullptr)
    {}

    bool nextInt(int32_t* value)
    {
        const DataHolder* holder = next(TYPE_INT);
        if (holder == nullptr) {
            return false;
        }
        *value = holder->value.intValue;
        return true;
    }

    bool nextString(std::string* value)
    {
        const DataHolder* holder = next(TYPE_STRING);
        if (holder == nullptr || holder->value.stringValue == nullptr) {
            return false;
        }
        *value = holder->value.stringValue;
        return true;
    }

    // The number of elements read so far.
    int32_t position() const { return index; }

private:
    const DataHolder* next(int type)
    {
        if (elements == nullptr) {
            return nullptr;
        }
        const DataHolder* holder = mixedArrayHolder(elements, index);
        if (holder == nullptr || holder->type != type) {
            return nullptr;
        }
        ++index;
        return holder;
    }

    const ArrayList* elements;
    int32_t index = 0;
};
