// SPDX-License-Identifier: Apache-2.0
// Typed values and messages with their reference counts.
//
// Strings come from the system allocator (malloc and free), because the getter hands over strings
// it has allocated itself and the lists free what they take over; short ones through the thread's
// cache of string blocks. Records come from the thread's cache of freed records (record_pool.h),
// which are blocks of the system allocator too.

#include "messages/data_holder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages/array_list.h"
#include "messages/record_pool.h"
#include "messages/wire_bytes.h"

namespace {

bool isKnownType(int8_t type)
{
    return type == TYPE_NULL || wire::numberWidth(type) > 0 || type == TYPE_STRING || type == TYPE_ARRAYLIST ||
           type == TYPE_ARBITRARY;
}

}  // namespace

DataHolder* createDataHolder(int type, const void* value)
{
    const auto code = static_cast<int8_t>(type);
    if (!isKnownType(code)) {
        fprintf(stderr, "[Messages] ERROR: createDataHolder: Unknown Type: %d\n", code);
        return nullptr;
    }
    // Numbers, strings and lists are read through the value address; without one there is
    // nothing to hold. An opaque pointer is never read, so a null one is kept as it is.
    if (value == nullptr && code != TYPE_NULL && code != TYPE_ARBITRARY) {
        fprintf(stderr, "[Messages] ERROR: createDataHolder: Cannot create holder of type %d with NULL value!\n", code);
        return nullptr;
    }
    DataHolder* holder = record_pool::newHolder(code);
    if (holder == nullptr) {
        return nullptr;
    }
    if (const int width = wire::numberWidth(code); width > 0) {
        std::memcpy(&holder->value, value, width);
    } else if (code == TYPE_STRING) {
        const auto* text = static_cast<const char*>(value);
        const size_t size = std::strlen(text) + 1;
        char* copy = record_pool::takeString(size);
        if (copy == nullptr) {
            record_pool::giveSmall(holder);
            return nullptr;
        }
        std::memcpy(copy, text, size);
        holder->value.stringValue = copy;
        // Longer strings are never sent, so a size that does not fit the field stays unknown.
        holder->stringSize = size <= static_cast<size_t>(INT32_MAX) ? static_cast<int32_t>(size) : 0;
    } else if (code == TYPE_ARRAYLIST) {
        auto* list = static_cast<ArrayList*>(const_cast<void*>(value));
        list->refCount++;
        holder->value.listValue = list;
    } else if (code == TYPE_ARBITRARY) {
        holder->value.pointerValue = const_cast<void*>(value);
    }
    return holder;
}

void releaseDataHolder(DataHolder** holder)
{
    if (holder == nullptr || *holder == nullptr) {
        fprintf(stderr, "[Messages] ERROR: releaseDataHolder: NULL!\n");
        return;
    }
    DataHolder* target = *holder;
    if (--target->refCount > 0) {
        return;
    }
    {
        record_pool::SmallRun run;
        record_pool::destroyHolder(target, run);
    }
    *holder = nullptr;
}

void* getDataHolderData(DataHolder* holder)
{
    const int8_t code = holder->type;
    if (code == TYPE_NULL) {
        return nullptr;
    }
    if (wire::numberWidth(code) > 0) {
        return &holder->value;
    }
    switch (code) {
    case TYPE_STRING:
        return holder->value.stringValue;
    case TYPE_ARRAYLIST:
        return holder->value.listValue;
    case TYPE_ARBITRARY:
        return holder->value.pointerValue;
    default:
        fprintf(stderr, "[Messages] ERROR: getDataHolderData: Unknown Type: %d\n", code);
        return nullptr;
    }
}

int getDataHolderNumber(DataHolder* holder, void* destination)
{
    const int width = wire::numberWidth(holder->type);
    if (width == 0) {
        fprintf(stderr, "[Messages] ERROR: getDataHolderNumber: Type %d not a number\n", holder->type);
        return -1;
    }
    std::memcpy(destination, &holder->value, width);
    return 0;
}

Message* createMessage(int type, const void* value)
{
    const auto code = static_cast<int8_t>(type);
    if (code != TYPE_NULL && value == nullptr) {
        fprintf(stderr, "[Messages] ERROR: createMessage: Cannot create message of type %d with NULL value!\n", code);
        return nullptr;
    }
    auto* message = static_cast<Message*>(record_pool::takeSmall());
    if (message == nullptr) {
        return nullptr;
    }
    message->holder = createDataHolder(code, value);
    if (message->holder == nullptr) {
        record_pool::giveSmall(message);
        return nullptr;
    }
    // TYPE_ARBITRARY (0x63) carries the function bit in its own code, so such a message reads as
    // one of type 35 with function id 0; the sender refuses it either way.
    message->header = static_cast<uint8_t>(code);
    message->functionID = 0;
    message->refCount = 1;
    return message;
}

void setMessageFunction(Message* message, int id)
{
    message->functionID = static_cast<int16_t>(id);
    message->header |= MESSAGE_HAS_FUNCTION;
}

int getMessageType(const Message* message)
{
    return static_cast<int8_t>(message->header & ~MESSAGE_HAS_FUNCTION);
}

void releaseMessage(Message** message)
{
    if (message == nullptr || *message == nullptr) {
        fprintf(stderr, "[Messages] ERROR: releaseMessage: NULL!\n");
        return;
    }
    Message* target = *message;
    if (--target->refCount > 0) {
        return;
    }
    if (target->holder != nullptr) {
        releaseDataHolder(&target->holder);
    }
    record_pool::giveSmall(target);
    *message = nullptr;
}
