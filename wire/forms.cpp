// SPDX-License-Identifier: Apache-2.0
#include "wire/forms.h"

// The phrases are string literals, so the caller may keep the pointer and must not free it. The
// switch has no default, which lets a compiler warn about a new enumerator without a phrase; the
// last return serves values outside the enumeration.
const char* describeWireError(WireError error)
{
    switch (error) {
    case WireError::NONE:
        return "no error";
    case WireError::NO_FUNCTION_ID:
        return "no function id";
    case WireError::WRONG_FUNCTION:
        return "another function id";
    case WireError::WRONG_TYPE:
        return "a value of the wrong type";
    case WireError::NOT_MIXED:
        return "not a mixed list";
    case WireError::SHORT_LIST:
        return "list too short";
    case WireError::LONG_LIST:
        return "list too long";
    case WireError::WRONG_ELEMENT:
        return "a list element of the wrong type";
    }
    return "unknown error";
}

WireError checkFunction(const Message* message, int16_t function)
{
    // Without the header bit the functionID field is not compared at all, so a leftover value
    // there cannot match.
    if ((message->header & MESSAGE_HAS_FUNCTION) == 0) {
        return WireError::NO_FUNCTION_ID;
    }
    return message->functionID == function ? WireError::NONE : WireError::WRONG_FUNCTION;
}

WireError readIntMessage(const Message* message, int32_t* value)
{
    if (message->holder == nullptr || message->holder->type != TYPE_INT) {
        return WireError::WRONG_TYPE;
    }
    *value = message->holder->value.intValue;
    return WireError::NONE;
}

// Sets *error on every path, NONE included. The returned list is borrowed from the message and
// must not be used after the message is released.
const ArrayList* mixedListOf(const Message* message, WireError* error)
{
    const DataHolder* holder = message->holder;
    if (holder == nullptr || holder->type != TYPE_ARRAYLIST || holder->value.listValue == nullptr) {
        *error = WireError::WRONG_TYPE;
        return nullptr;
    }
    if (holder->value.listValue->kind != LIST_MIXED) {
        *error = WireError::NOT_MIXED;
        return nullptr;
    }
    *error = WireError::NONE;
    return holder->value.listValue;
}

MixedListBuilder::~MixedListBuilder()
{
    // The builder keeps its own reference even after a successful finish(), so it is dropped here
    // in both cases. The list is null only if it could not be created.
    if (list != nullptr) {
        releaseArrayList(&list);
    }
}

void MixedListBuilder::add(int type, const void* value)
{
    // The short circuit keeps a failed or missing list from being touched again: a list that could
    // not be created spoils the builder at the first add.
    if (spoiled || list == nullptr || addToMixedArrayList(list, type, value) != 0) {
        spoiled = true;
    }
}

MessagePtr MixedListBuilder::finish(int16_t function)
{
    // The null test also covers a finish() without an earlier add, where nothing has set spoiled
    // yet.
    if (spoiled || list == nullptr) {
        return nullptr;
    }
    MessagePtr message(createMessage(TYPE_ARRAYLIST, list));
    if (message != nullptr && function != NO_FUNCTION) {
        setMessageFunction(message.get(), function);
    }
    return message;
}

// The value pointer is what createMessage takes for the type: callers pass the address of a
// number, but the characters or the list itself for a string or a list.
MessagePtr encodeNumberMessage(int16_t function, int type, const void* value)
{
    MessagePtr message(createMessage(type, value));
    if (message != nullptr && function != NO_FUNCTION) {
        setMessageFunction(message.get(), function);
    }
    return message;
}
